/*
 * Decodes and encodes UTF-8 one character at a time and builds trimming and upper-casing on that.
 * Forward loops step by the len DecodeRune returns, which is 1 even for a bad byte, so they finish
 * on broken input and keep its bytes. The graphic and upper-case lookups are binary searches over
 * the included tables, which must stay sorted by code.
 */
#include "text/utf8.h"

#include <algorithm>

namespace text {
namespace {

struct CaseMapping {
  uint32_t code, upper;
};
struct CodeRange {
  uint32_t first, last;
};
#include "text/unicode_tables.inc"

}  // namespace

bool IsGraphic(uint32_t code) {
  // Finds the first range that starts past code, so only the range before it can hold code. With
  // none before it, code lies below the whole table.
  auto it = std::upper_bound(std::begin(kGraphic), std::end(kGraphic), code,
                             [](uint32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(kGraphic) && code <= std::prev(it)->last;
}

uint32_t ToUpper(uint32_t code) {
  auto it = std::lower_bound(std::begin(kUpperCase), std::end(kUpperCase), code,
                             [](const CaseMapping& m, uint32_t c) { return m.code < c; });
  return it != std::end(kUpperCase) && it->code == code ? it->upper : code;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      AppendRune(out, ToUpper(r.code));
    } else {
      out += s[i];
    }
    i += r.len;
  }
  return out;
}

// The size of c picks the length: U+20AC takes three bytes, E2 82 AC, from its top 4, middle 6 and
// low 6 bits. c is not checked, so it must be a valid code point.
void AppendRune(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  // C0 and C1 are left out because they could only start overlong forms. cont checks the bounds
  // before b reads, so a sequence cut short falls through to the invalid result.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2, true};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return {c, 1, false};
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white-space character ending at end, or 0. White space is
// never longer than three bytes.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    Rune r = DecodeRune(s, end - len);
    // For U+3000 (E3 80 80) the starts one and two bytes back are bare continuation bytes and
    // invalid; the third decodes with length 3 and matches.
    if (r.valid && r.len == len) return IsSpace(r.code) ? len : 0;
    if (r.valid) return 0;  // a whole character ends earlier: s[end-1] is not a character's end
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    Rune r = DecodeRune(s, begin);
    if (!r.valid || !IsSpace(r.code)) break;
    begin += r.len;
  }
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace text
