#include "platform/poll.h"

#include <cerrno>
#include <climits>

namespace platform {

int PollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

errors::Result<WaitResult> WaitFd(int fd, short events, std::initializer_list<int> wakes, Deadline deadline) {
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = pollfd{fd, events, 0};
  for (int w : wakes) {
    if (n < 4) fds[n++] = pollfd{w, POLLIN, 0};  // negative fds are skipped by poll
  }
  for (;;) {
    int timeout = PollTimeoutMs(deadline);
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno("poll", errno));
    }
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    if (fds[0].revents != 0) return WaitResult::kReady;
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents != 0) return WaitResult::kWoken;
    }
    if (r == 0 && Now() >= deadline) return WaitResult::kTimedOut;
  }
}

}  // namespace platform
