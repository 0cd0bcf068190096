/*
 * Writes bytes as two hex digits each, high half first, so RandomHex(16) draws 16 random bytes and
 * returns 32 characters.
 */
#include "relay/ids.h"

#include <vector>

#include "platform/sys/random.h"

namespace relay {

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  platform::FillRandom(raw);
  return Hex(raw.data(), raw.size());
}

}  // namespace relay
