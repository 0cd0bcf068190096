#include "platform/socket/socket_ops.h"

#include "platform/socket/socket_options.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace platform {

void CloseSocket(NativeSocket s) { ::close(s); }

namespace sockets {}  // namespace sockets

errors::Status SetStreamOptions(NativeSocket s) {
  int on = 1;
  int idle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ||
      ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0) {
    return errors::Fail(errors::FromErrno("setsockopt", errno));
  }
  return {};
}

namespace sockets {

int LastError() { return errno; }
void ClearError() { errno = 0; }

errors::Error Failure(std::string op, int code) { return errors::FromErrno(std::move(op), code); }

std::string LookupFailure(int status) {
  std::string reason = ::gai_strerror(status);  // glibc's texts are constant
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS; }

NativeSocket OpenStream(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

errors::Status SetNonBlocking(NativeSocket s) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return errors::Fail(errors::FromErrno("fcntl", errno));
  return {};
}

NativeSocket Accept(NativeSocket listener, SocketAddress& peer) {
  socklen_t len = sizeof peer.storage;
  NativeSocket s = ::accept4(listener, peer.get(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s >= 0) {
    peer.length = len;
    peer.family = peer.get()->sa_family;
  }
  return s;
}

int ConnectError(NativeSocket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

long Receive(NativeSocket s, void* buf, size_t len) { return ::recv(s, buf, len, 0); }
long Send(NativeSocket s, const void* buf, size_t len) { return ::send(s, buf, len, MSG_NOSIGNAL); }
int ShutdownSend(NativeSocket s) { return ::shutdown(s, SHUT_WR); }
int ShutdownBoth(NativeSocket s) { return ::shutdown(s, SHUT_RDWR); }

int ResetOnClose(NativeSocket s) {
  linger hard{1, 0};
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

size_t Unacknowledged(NativeSocket s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) < 0 || info.tcpi_state == TCP_CLOSE) return 0;
  int queued = 0;
  if (::ioctl(s, SIOCOUTQ, &queued) < 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

size_t Unread(NativeSocket s) {
  int waiting = 0;
  if (::ioctl(s, FIONREAD, &waiting) < 0 || waiting < 0) return 0;
  return static_cast<size_t>(waiting);
}

}  // namespace sockets
}  // namespace platform
