#include "client/text.h"

#include <cstdint>

namespace client {
namespace {

bool isUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence of `len` bytes at pos; 0xFFFFFFFF when it is not one.
uint32_t decode(std::string_view s, size_t pos, size_t len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFFFFFF;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
  }
  uint32_t c = 0xFFFFFFFF;
  if (len == 2 && (b(0) & 0xE0) == 0xC0) c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (len == 3 && (b(0) & 0xF0) == 0xE0) c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  // Overlong forms are not characters; no white space needs four bytes.
  if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return 0xFFFFFFFF;
  return c;
}

// Length of the white-space character starting at pos, or 0.
size_t spaceAt(std::string_view s, size_t pos) {
  for (size_t len = 1; len <= 3 && pos + len <= s.size(); ++len) {
    uint32_t c = decode(s, pos, len);
    if (c != 0xFFFFFFFF) return isUnicodeSpace(c) ? len : 0;
  }
  return 0;
}

// Length of the white-space character ending at end, or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    uint32_t c = decode(s, end - len, len);
    if (c != 0xFFFFFFFF) return isUnicodeSpace(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace client
