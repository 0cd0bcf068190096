/*
 * Waits on a socket and its wake-up events with one WSAPoll call. The socket, when there is one,
 * takes slot 0 and is looked at first, which is how kReady wins over kWoken.
 */
#include <climits>

#include "platform/poll.h"
#include "platform/socket_ops.h"

namespace platform {

errors::Result<WaitResult> WaitSocket(NativeSocket socket, Readiness readiness,
                                      std::initializer_list<const WakeEvent*> wakes, Deadline deadline) {
  WSAPOLLFD fds[4];
  ULONG n = 0;
  bool has_socket = socket != kNoSocket;
  SHORT events = readiness == Readiness::kReadable ? POLLRDNORM : POLLWRNORM;
  if (has_socket) fds[n++] = WSAPOLLFD{socket, events, 0};
  // 1 with a socket, 0 without, so the scan for wake-ups never takes the socket for an event.
  ULONG first_wake = n;
  for (const WakeEvent* w : wakes) {
    if (w != nullptr && n < 4) fds[n++] = WSAPOLLFD{w->waitable(), POLLRDNORM, 0};
  }
  for (;;) {
    int timeout = PollTimeoutMs(deadline);
    if (n == 0) {  // nothing to watch: only the deadline
      ::Sleep(timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
      return WaitResult::kTimedOut;
    }
    int r = ::WSAPoll(fds, n, timeout);
    if (r < 0) return errors::Fail(sockets::Failure("poll", sockets::LastError()));
    if (has_socket && fds[0].revents != 0) return WaitResult::kReady;
    for (ULONG i = first_wake; i < n; ++i) {
      if (fds[i].revents != 0) return WaitResult::kWoken;
    }
    // PollTimeoutMs caps long waits, so a poll that ran out may still be ahead of the deadline.
    if (r == 0 && Now() >= deadline) return WaitResult::kTimedOut;
  }
}

}  // namespace platform
