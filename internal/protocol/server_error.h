// The wire's "error" line as an error value, the same on both sides: the
// relay refuses with one, and the agent finds one in a chain with
// errors::As.
#pragma once

#include <string>

#include "errors/error.h"
#include "protocol/message.h"

namespace protocol {

// An error line's code and message. Text: "relay error CODE: MESSAGE".
class ServerError : public errors::Node {
 public:
  ServerError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Text() const override { return "relay error " + Code + ": " + Message; }

  std::string Code;
  std::string Message;
};

// The error an error line m carries.
errors::Error ServerErrorOf(const Message& m);

// The error line for err: its ServerError's code and message, else no code
// and err's text.
Message ErrorLineFor(const errors::Error& err);

}  // namespace protocol
