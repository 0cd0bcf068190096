// Rules for the hostname a tunnel may request from the relay.
#pragma once

#include <string>
#include <string_view>

#include "protocol/vocabulary.h"

namespace protocol {

struct NameCheck {
  std::string name;    // the requested name after LowerASCII
  std::string result;  // one of name_check: kOk, kInvalid or kReserved
};

// Classifies a requested hostname. Thread-safe; changes nothing.
NameCheck CheckName(std::string_view requested);

// s with 'A'..'Z' lowered; every other byte, non-ASCII included, unchanged.
// A text without upper-case letters comes back as it went in, not copied.
std::string LowerASCII(std::string s);

}  // namespace protocol
