// A relay's refusal as an error value, found in a chain with errors::As.
#pragma once

#include <string>

#include "errors/error.h"

namespace client {

// The code and message of a relay's "error" line (or of a refused attach).
// Text: "relay error CODE: MESSAGE".
class ServerError : public errors::Node {
 public:
  ServerError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Text() const override { return "relay error " + Code + ": " + Message; }

  std::string Code;
  std::string Message;
};

}  // namespace client
