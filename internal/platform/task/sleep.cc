/*
 * Fixes the end time once, so early wakeups do not lengthen the sleep, and checks the context
 * before the clock on each pass.
 */
#include "platform/task/sleep.h"

#include "platform/socket/poll.h"

namespace platform {

bool SleepFor(const ContextPtr& ctx, Duration delay) {
  Deadline now = Now();
  Deadline until = delay >= kNoDeadline - now ? kNoDeadline : now + delay;  // no overflow for "forever"
  for (;;) {
    if (ctx->Done()) return true;
    if (Now() >= until) return false;
    auto waited = WaitSocket(kNoSocket, Readiness::kReadable, {ctx->event()}, until);
    if (!waited) return ctx->Done();
  }
}

}  // namespace platform
