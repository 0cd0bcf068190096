/*
 * Fills a buffer with random bytes and writes each as two hex digits, so RandomHex(8) gives 16
 * characters.
 */
#include "ids.h"

#include <cstdio>
#include <vector>

#include "platform/sys/random.h"

namespace relay {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  platform::FillRandom(raw);
  std::string hex;
  char two[3];
  for (unsigned char b : raw) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace relay
