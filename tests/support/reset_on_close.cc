// A test mode, loaded with LD_PRELOAD, that does to the processes of a test
// what a host short of TCP memory does to every process: a TCP socket closed
// with more than a few KiB still unacknowledged is reset and its queue
// dropped. Code that closes a socket before its peer has the bytes loses
// them under this shim, as it would on such a host, without the test
// touching the machine's real TCP memory (a limit every process shares).
#include <dlfcn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// Roughly what the kernel lets an orphaned socket keep under pressure
// (SOCK_MIN_SNDBUF).
constexpr int kQueuedLimit = 4608;

bool isTcp(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && (domain == AF_INET || domain == AF_INET6);
}

}  // namespace

extern "C" int close(int fd) {
  using CloseFn = int (*)(int);
  static CloseFn real_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
  int saved_errno = errno;  // the probes must not leave theirs behind
  int queued = 0;
  if (isTcp(fd) && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > kQueuedLimit) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  errno = saved_errno;
  return real_close(fd);
}
