#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

errors::Status SetStreamOptions(int fd) {
  int on = 1;
  int idle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0) {
    return errors::Fail(errors::FromErrno("setsockopt", errno));
  }
  return {};
}

}  // namespace platform
