#include "ids.h"

#include <sys/random.h>

#include <cstdio>
#include <random>
#include <vector>

namespace relay {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes) {  // never expected on Linux; still better than a fixed value
    std::random_device rd;
    for (size_t i = got; i < bytes; ++i) raw[i] = static_cast<unsigned char>(rd());
  }
  std::string hex;
  char two[3];
  for (unsigned char b : raw) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace relay
