/*
 * Holds the two waits for Windows. WaitSocket polls the socket and its wake-up events together
 * until one reports or the deadline passes. WaitConnect uses select in short slices instead and
 * asks the socket for its error after each one, so a failed connect is found even when no
 * readiness is reported.
 */
#include <atomic>
#include <climits>

#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"

namespace platform {

errors::Result<WaitResult> WaitSocket(NativeSocket socket, Readiness readiness,
                                      std::initializer_list<const WakeEvent*> wakes, Deadline deadline) {
  WSAPOLLFD fds[4];
  ULONG n = 0;
  bool has_socket = socket != kNoSocket;
  SHORT events = readiness == Readiness::kReadable ? POLLRDNORM : POLLWRNORM;
  if (has_socket) fds[n++] = WSAPOLLFD{socket, events, 0};
  // Without a socket the events start at slot 0, with one at slot 1.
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
    // A timeout alone is not enough: PollTimeoutMs caps long waits, so the clock decides.
    if (r == 0 && Now() >= deadline) return WaitResult::kTimedOut;
  }
}

namespace {

std::atomic<bool> blind_to_connects{false};

}  // namespace

void SetConnectWaitBlind(bool blind) { blind_to_connects = blind; }
bool ConnectWaitBlind() { return blind_to_connects; }

errors::Result<WaitResult> WaitConnect(NativeSocket socket, const WakeEvent* wake, Deadline deadline) {
  // select reports a failed connect in the exception set, where WSAPoll may
  // report nothing; and the socket's error is looked at after every slice,
  // in case neither does.
  constexpr int kSliceMs = 100;
  for (;;) {
    // select overwrites the sets with its answer, so they are filled afresh on each pass.
    fd_set writable, failed, woken;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_ZERO(&woken);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    if (wake != nullptr) FD_SET(wake->waitable(), &woken);
    int left = PollTimeoutMs(deadline);
    // No deadline (-1) or 250 ms left gives a slice of 100; 30 ms left gives 30. Below a second,
    // the slice fits in the microseconds field alone.
    int slice = left < 0 || left > kSliceMs ? kSliceMs : left;
    timeval timeout{0, slice * 1000};
    int r = ::select(0, &woken, &writable, &failed, &timeout);
    if (r < 0) return errors::Fail(sockets::Failure("select", sockets::LastError()));
    bool seen = !blind_to_connects && (FD_ISSET(socket, &writable) || FD_ISSET(socket, &failed));
    // The error is asked for even when blind_to_connects hides the sets, which is the path the
    // tests exercise. Coming before the wake check, it also lets kReady win.
    if (seen || sockets::ConnectError(socket) != 0) return WaitResult::kReady;
    if (wake != nullptr && FD_ISSET(wake->waitable(), &woken)) return WaitResult::kWoken;
    if (Now() >= deadline) return WaitResult::kTimedOut;
  }
}

}  // namespace platform
