#include "platform/sys/random.h"

#include <sys/random.h>

#include <random>

namespace platform {

void FillRandom(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < out.size()) {  // never expected on Linux; still better than a fixed value
    std::random_device rd;
    for (size_t i = got; i < out.size(); ++i) out[i] = static_cast<unsigned char>(rd());
  }
}

}  // namespace platform
