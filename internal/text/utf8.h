// UTF-8 and the Unicode properties the program needs: decoding one character,
// white space, trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// One decoded character. An invalid sequence (overlong, a surrogate, above
// U+10FFFF, cut short) decodes as its first byte alone, with valid false.
struct Rune {
  uint32_t code;
  size_t len;
  bool valid;
};

// The character that starts at s[i]; i must be inside s.
Rune DecodeRune(std::string_view s, size_t i);

// Unicode white space: tab, LF, VT, FF, CR, space, NEL, no-break space and the
// other space separators, line and paragraph separators.
bool IsSpace(uint32_t code);

// s without leading and trailing white space.
std::string TrimSpace(std::string_view s);

// The simple upper-case mapping of a character (Unicode's, one character to
// one): 'a' -> 'A', U+0131 dotless i -> 'I'; code itself when it has none.
uint32_t ToUpper(uint32_t code);

// s with every character upper-cased by ToUpper; bytes that are not UTF-8
// stay as they are.
std::string ToUpper(std::string_view s);

// Whether a character is graphic: a letter, mark, number, punctuation or
// symbol (not a space, control, format, private-use or unassigned one).
bool IsGraphic(uint32_t code);

// The UTF-8 bytes of a character.
void AppendRune(std::string& out, uint32_t code);

}  // namespace text
