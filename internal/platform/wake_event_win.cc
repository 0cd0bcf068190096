#include <cerrno>

#include "platform/socket_ops.h"
#include "platform/wake_event.h"

namespace platform {

// A connected loopback pair: Signal sends a byte on one end, the other end
// turns readable. Winsock has no eventfd, and a wait can only watch sockets.
errors::Result<WakeEvent> WakeEvent::Create() {
  Socket listener(sockets::OpenStream(AF_INET));
  if (!listener.valid()) return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  }
  Socket writer(sockets::OpenStream(AF_INET));
  if (!writer.valid()) return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  if (::connect(writer.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 &&
      !sockets::WouldBlock(sockets::LastError())) {
    return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
  }
  // The connection completes on loopback at once; accept waits for it briefly.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener.get(), &readable);
  timeval limit{5, 0};
  if (::select(0, &readable, nullptr, nullptr, &limit) != 1) {
    return errors::Fail(errors::Error::New("wake event: loopback connection did not arrive"));
  }
  SocketAddress peer;
  Socket reader(sockets::Accept(listener.get(), peer));
  if (!reader.valid()) return errors::Fail(sockets::Failure("wake event", sockets::LastError()));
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
