#include "platform/sleep.h"

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace platform {

bool SleepFor(const ContextPtr& ctx, Duration delay) {
  Deadline now = Now();
  Deadline until = delay >= kNoDeadline - now ? kNoDeadline : now + delay;  // no overflow for "forever"
  pollfd p{ctx->EventFd(), POLLIN, 0};  // a negative descriptor is skipped
  for (;;) {
    if (ctx->Done()) return true;
    int timeout = PollTimeoutMs(until);
    if (timeout == 0 && Now() >= until) return false;
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return ctx->Done();
  }
}

int64_t RandomBelow(int64_t bound) {
  if (bound <= 0) return 0;
  static std::mutex mu;  // guards engine
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, bound - 1)(engine);
}

}  // namespace platform
