// Why the relay turns an agent or a data connection away: the code and message
// of the "error" line it answers with.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "protocol/message.h"

namespace relay {

class Refusal : public errors::Node {
 public:
  Refusal(std::string_view code, std::string message) : Code(code), Message(std::move(message)) {}
  std::string Text() const override { return Code + ": " + Message; }

  std::string Code;
  std::string Message;
};

inline errors::Error Refuse(std::string_view code, std::string message) {
  return errors::Error::Make<Refusal>(code, std::move(message));
}

// The "error" line for err: its Refusal's code and message.
protocol::Message ErrorLine(const errors::Error& err);

}  // namespace relay
