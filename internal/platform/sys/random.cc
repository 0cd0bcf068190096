/*
 * Draws integers from one engine per process, seeded on first use and shared under a lock.
 */
#include "platform/sys/random.h"

#include <mutex>
#include <random>

namespace platform {

int64_t RandomBelow(int64_t bound) {
  if (bound <= 0) return 0;
  static std::mutex mu;  // guards engine
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  // Both ends are inclusive: bound 3 gives 0, 1 or 2.
  return std::uniform_int_distribution<int64_t>(0, bound - 1)(engine);
}

}  // namespace platform
