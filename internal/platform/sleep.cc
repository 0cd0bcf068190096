/*
 * Sleeps by polling the context's descriptor with the delay as timeout, so a cancel ends the sleep
 * early.
 */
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
    // Looked at before the timeout, so an ended context wins even over a zero delay.
    if (ctx->Done()) return true;
    int timeout = PollTimeoutMs(until);
    if (timeout == 0 && Now() >= until) return false;
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return ctx->Done();
  }
}

}  // namespace platform
