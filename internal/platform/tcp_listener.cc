/*
 * Opens a listening TCP socket and hands out accepted connections as TcpConn objects. Accept tries
 * the non-blocking socket first and sleeps only when no connection is queued. Close sets the flag
 * before signalling, so an Accept that wakes sees it and returns ErrClosed.
 */
#include "platform/tcp_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/address.h"
#include "platform/socket_options.h"
#include "platform/poll.h"
#include "platform/resolve.h"

namespace platform {

errors::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return errors::Fail(errors::Wrap("listen " + address, split.error()));
  auto addrs = Resolve(Context::Background(), split->host, split->port);
  if (!addrs) return errors::Fail(errors::Wrap("listen " + address, addrs.error()));
  // Only the first resolved address is bound, even when the host has several.
  const SocketAddress& addr = addrs->front();
  Socket fd(::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errors::Fail(errors::FromErrno("listen " + address, errno));
  int on = 1;
  SocketAddress bound;
  bound.family = addr.family;
  socklen_t bound_length = sizeof bound.storage;
  // Address reuse must be set before bind to affect it. getsockname comes after bind, so a request
  // for port 0 yields the port the system chose. The chain stops at the first failure, which
  // leaves that call's errno for the report.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(fd.get(), addr.get(), addr.length) < 0 || ::listen(fd.get(), SOMAXCONN) < 0 ||
      ::getsockname(fd.get(), bound.get(), &bound_length) < 0) {
    return errors::Fail(errors::FromErrno("listen " + address, errno));
  }
  bound.length = bound_length;
  auto wake = WakeEvent::Create();
  if (!wake) return errors::Fail(wake.error());
  std::string text = bound.ToString();
  // Searches from the right because an IPv6 host has colons of its own: "[::1]:8080" gives 8080.
  int port = std::stoi(text.substr(text.rfind(':') + 1));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), std::move(*wake), text, port));
}

errors::Result<std::shared_ptr<TcpConn>> TcpListener::Accept() {
  for (;;) {
    if (closed_) return errors::Fail(errors::Wrap("accept " + address_, errors::ErrClosed));
    SocketAddress from;
    socklen_t len = sizeof from.storage;
    // The accepted socket is still blocking here; TcpConn::Adopt switches it over.
    Socket fd(::accept4(fd_.get(), from.get(), &len, SOCK_CLOEXEC));
    if (fd.valid()) {
      // A connection that cannot take the options (reset before we got to it)
      // is not worth serving: drop it and take the next.
      if (!SetStreamOptions(fd.get())) continue;
      from.length = len;
      from.family = from.get()->sa_family;
      return TcpConn::Adopt(std::move(fd), from.ToString());
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Out of descriptors and the like: report it; the caller decides whether to go on.
      return errors::Fail(errors::FromErrno("accept " + address_, errno));
    }
    // There is no deadline, so an idle listener sleeps until a connection or Close. The wake event
    // is not drained, since closed_ is never reset and the next pass returns.
    auto waited = WaitSocket(fd_.get(), Readiness::kReadable, {&wake_}, kNoDeadline);
    if (!waited) return errors::Fail(waited.error());
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  wake_.Signal();
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace platform
