/*
 * Waits with poll on the socket and up to three wake-up events. Slot 0 stays the socket's even
 * when there is none, so the events start at 1, and checking slot 0 first makes kReady win.
 */
#include "platform/socket/poll.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace platform {

errors::Result<WaitResult> WaitSocket(NativeSocket socket, Readiness readiness,
                                      std::initializer_list<const WakeEvent*> wakes, Deadline deadline) {
  pollfd fds[4];
  nfds_t n = 0;
  short events = readiness == Readiness::kReadable ? POLLIN : POLLOUT;
  fds[n++] = pollfd{socket, events, 0};  // poll skips a negative descriptor
  for (const WakeEvent* w : wakes) {
    if (w != nullptr && n < 4) fds[n++] = pollfd{w->waitable(), POLLIN, 0};
  }
  for (;;) {
    int r = ::poll(fds, n, PollTimeoutMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno("poll", errno));
    }
    if (fds[0].revents != 0) return WaitResult::kReady;
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents != 0) return WaitResult::kWoken;
    }
    // The timeout is capped at INT_MAX milliseconds, about 24.8 days: with a deadline 30 days off
    // the first poll runs out early and the loop polls again.
    if (r == 0 && Now() >= deadline) return WaitResult::kTimedOut;
  }
}

errors::Result<WaitResult> WaitConnect(NativeSocket socket, const WakeEvent* wake, Deadline deadline) {
  return WaitSocket(socket, Readiness::kWritable, {wake}, deadline);  // poll reports failures as ready
}

}  // namespace platform
