// The JSON parser refuses two things that the protocol's rules accept: a
// number beyond a double's range (fine under a key that is skipped) and an
// escaped lone surrogate (valid JSON syntax). This pass rewrites both, byte
// for byte in place, before the parser sees the line.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// What a number beyond a double's range becomes, padded with spaces to the
// number's length: a float the decoder recognises, so that a known field with
// such a number is still refused.
inline constexpr std::string_view kOutOfRangeNumber = "-0E-0";

// line with every valid JSON number outside a double's range replaced by
// kOutOfRangeNumber and every escaped lone surrogate by \ufffd. Anything that
// is not valid JSON is left as it is, for the parser to refuse.
std::string PrepareLine(std::string_view line);

}  // namespace protocol
