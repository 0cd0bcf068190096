#include <windows.h>
#include <bcrypt.h>

#include <random>

#include "platform/sys/random.h"

namespace platform {

void FillRandom(std::span<unsigned char> out) {
  if (::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    return;
  std::random_device rd;  // never expected; still better than a fixed value
  for (auto& b : out) b = static_cast<unsigned char>(rd());
}

}  // namespace platform
