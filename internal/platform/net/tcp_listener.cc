/*
 * Opens, waits on and closes a listening TCP socket. Listen binds the first resolved address and
 * reads back what the system bound, so address and port are real even when port 0 was asked for.
 * Accept and TryAccept share one scheme: look at closed_, try a non-blocking accept, then sort the
 * failure. They differ when nothing is queued: Accept waits on the socket and wake_ together,
 * TryAccept returns at once. Close sets closed_ before it signals wake_, so a woken Accept finds
 * it set.
 */
#include "platform/net/tcp_listener.h"

#include <cerrno>

#include "platform/net/address.h"
#include "platform/net/resolve.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"
#include "platform/socket/socket_options.h"

namespace platform {

errors::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return errors::Fail(errors::Wrap("listen " + address, split.error()));
  auto addrs = Resolve(Context::Background(), split->host, split->port);
  if (!addrs) return errors::Fail(errors::Wrap("listen " + address, addrs.error()));
  const SocketAddress& addr = addrs->front();
  Socket fd(sockets::OpenStream(addr.family));
  if (!fd.valid()) return errors::Fail(sockets::Failure("listen " + address, sockets::LastError()));
  int on = 1;
  SocketAddress bound;
  bound.family = addr.family;
  socklen_t bound_length = sizeof bound.storage;
  // The first call that fails stops the chain, so LastError below belongs to it. SO_REUSEADDR has
  // to come before bind to count, and getsockname after it, when the port is known.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) < 0 ||
      ::bind(fd.get(), addr.get(), static_cast<socklen_t>(addr.length)) < 0 || ::listen(fd.get(), SOMAXCONN) < 0 ||
      ::getsockname(fd.get(), bound.get(), &bound_length) < 0) {
    return errors::Fail(sockets::Failure("listen " + address, sockets::LastError()));
  }
  bound.length = bound_length;
  auto wake = WakeEvent::Create();
  if (!wake) return errors::Fail(wake.error());
  std::string text = bound.ToString();
  // The last colon is the one before the port, also with IPv6: "[::1]:8080" gives 8080.
  int port = std::stoi(text.substr(text.rfind(':') + 1));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), std::move(*wake), text, port));
}

errors::Result<std::shared_ptr<TcpConn>> TcpListener::Accept(Deadline deadline) {
  for (;;) {
    if (closed_) return errors::Fail(errors::Wrap("accept " + address_, errors::ErrClosed));
    SocketAddress from;
    Socket fd(sockets::Accept(fd_.get(), from));
    if (fd.valid()) {
      // A connection that cannot take the options (reset before we got to it)
      // is not worth serving: drop it and take the next.
      if (!SetStreamOptions(fd.get())) continue;
      return TcpConn::Adopt(std::move(fd), from.ToString());
    }
    int code = sockets::LastError();
    // An interrupted call or a connection dropped while queued says nothing about the listener, so
    // try again.
    if (code == EINTR || code == ECONNABORTED) continue;
    if (!sockets::WouldBlock(code)) {
      // Out of descriptors and the like: report it; the caller decides whether to go on.
      return errors::Fail(sockets::Failure("accept " + address_, code));
    }
    // Being woken is not handled here: the loop goes round and the check of closed_ reports
    // ErrClosed.
    auto waited = WaitSocket(fd_.get(), Readiness::kReadable, {&wake_}, deadline);
    if (!waited) return errors::Fail(waited.error());
    if (*waited == WaitResult::kTimedOut) return errors::Fail(errors::Wrap("accept " + address_, errors::ErrTimeout));
  }
}

errors::Result<std::shared_ptr<TcpConn>> TcpListener::TryAccept() {
  for (;;) {
    if (closed_) return errors::Fail(errors::Wrap("accept " + address_, errors::ErrClosed));
    SocketAddress from;
    Socket fd(sockets::Accept(fd_.get(), from));
    if (fd.valid()) {
      if (!SetStreamOptions(fd.get())) continue;  // reset before we got to it
      return TcpConn::Adopt(std::move(fd), from.ToString());
    }
    int code = sockets::LastError();
    if (code == EINTR || code == ECONNABORTED) continue;
    // An empty queue is a success holding a null pointer, so callers must test the pointer as well
    // as the result.
    if (sockets::WouldBlock(code)) return std::shared_ptr<TcpConn>();
    return errors::Fail(sockets::Failure("accept " + address_, code));
  }
}

void TcpListener::Close() {
  // exchange lets only the first call through; later ones do nothing.
  if (closed_.exchange(true)) return;
  wake_.Signal();
  sockets::ShutdownBoth(fd_.get());
}

}  // namespace platform
