#include <cerrno>

#include "platform/clock/time.h"
#include "platform/socket/socket_ops.h"
#include "platform/socket/wake_event.h"

namespace platform {
namespace {

std::function<void(uint16_t)>& listenHook() {
  static std::function<void(uint16_t)> hook;
  return hook;
}

}  // namespace

void SetWakeEventListenHookForTests(std::function<void(uint16_t port)> hook) { listenHook() = std::move(hook); }

// A connected loopback pair: Signal sends a byte on one end, the other end
// turns readable. Winsock has no eventfd, and a wait can only watch sockets.
errors::Result<WakeEvent> WakeEvent::Create() {
  Socket listener(sockets::OpenStream(AF_INET));
  if (!listener.valid()) return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // A backlog of a few: a stranger's connection may come before ours.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  }
  if (listenHook()) listenHook()(ntohs(addr.sin_port));
  Socket writer(sockets::OpenStream(AF_INET));
  if (!writer.valid()) return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  if (::connect(writer.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 &&
      !sockets::WouldBlock(sockets::LastError())) {
    return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  }
  sockaddr_in mine{};
  int mine_len = sizeof mine;
  if (::getsockname(writer.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) {
    return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  }
  // The connection completes on loopback at once; accept waits for it
  // briefly, and takes ours only: another program may connect to the port
  // first. A security product that blocks loopback connections makes every
  // wait impossible: start-up ends here with this error instead of hanging.
  Deadline deadline = After(std::chrono::seconds(5));
  Socket reader;
  while (!reader.valid()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener.get(), &readable);
    int left = PollTimeoutMs(deadline);
    timeval limit{left / 1000, (left % 1000) * 1000};
    if (left <= 0 || ::select(0, &readable, nullptr, nullptr, &limit) != 1) {
      return errors::Fail(errors::Error::New(
          "wake event: the loopback connection to itself did not arrive (is loopback blocked by a security product?)"));
    }
    SocketAddress peer;
    Socket accepted(sockets::Accept(listener.get(), peer));
    if (!accepted.valid()) continue;
    const auto* from = reinterpret_cast<const sockaddr_in*>(peer.get());
    if (peer.family == AF_INET && from->sin_port == mine.sin_port && from->sin_addr.s_addr == mine.sin_addr.s_addr) {
      reader = std::move(accepted);
    }
  }
  BOOL on = TRUE;
  ::setsockopt(writer.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return WakeEvent(std::move(reader), std::move(writer));
}

void WakeEvent::Signal() const {
  char one = 1;
  // When the pipe is full the reader is readable anyway.
  sockets::Send(write_end_.get(), &one, 1);
}

void WakeEvent::Drain() const {
  char buf[64];
  while (sockets::Receive(read_end_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace platform
