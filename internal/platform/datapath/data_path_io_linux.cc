// The data path's single calls: reads and writes on a plain or TLS endpoint.
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/datapath/data_path_linux.h"

namespace platform::datapath {

namespace {

// The error of a failed TLS call on ep, named like the connection's own.
errors::Error tlsFailure(const Endpoint& ep, const char* op, int code, int sys_errno) {
  // errno describes a socket-level failure best; when it is 0, the library's error queue gives the
  // reason, or the fixed text if that is empty.
  if (code == SSL_ERROR_SYSCALL && sys_errno != 0) return ep.tcp->OpError(op, errors::FromErrno("", sys_errno));
  char reason[256] = "connection failed";
  if (unsigned long e = ERR_peek_last_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
  return ep.tcp->OpError(op, errors::Error::New(std::string("tls: ") + reason));
}

}  // namespace

Step readSome(Endpoint& ep, char* to, size_t n, size_t& got, std::optional<errors::Error>& err) {
  assert(OnLoopThread());
  if (ep.ssl != nullptr) {
    // SSL_get_error also consults this thread's error queue, so an entry left by an earlier call,
    // even on another connection, could make this one look failed. errno is zeroed so that
    // tlsFailure does not report a stale value.
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ep.ssl, to, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Step::kMoved;
    }
    int code = SSL_get_error(ep.ssl, r);
    if (code == SSL_ERROR_ZERO_RETURN) return Step::kEnded;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return Step::kBlocked;
    err = tlsFailure(ep, "read", code, errno);
    return Step::kFailed;
  }
  for (;;) {
    ssize_t r = ::recv(ep.fd(), to, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Step::kMoved;
    }
    // n must be above 0: recv with no room also returns 0, which would pass for the end of the
    // stream.
    if (r == 0) return Step::kEnded;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Cleared on EAGAIN alone; a short read leaves it as it was.
      ep.readable = false;
      return Step::kBlocked;
    }
    err = ep.tcp->OpError("read", errors::FromErrno("", errno));
    return Step::kFailed;
  }
}

Step writeSome(Endpoint& ep, const char* from, size_t n, size_t& put, std::optional<errors::Error>& err) {
  assert(OnLoopThread());
  if (ep.ssl != nullptr) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_write(ep.ssl, from, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
    if (r > 0) {
      put = static_cast<size_t>(r);
      return Step::kMoved;
    }
    int code = SSL_get_error(ep.ssl, r);
    // OpenSSL expects the retry to carry the same bytes, by default from the same buffer, so the
    // caller must keep them in place after kBlocked.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return Step::kBlocked;
    err = tlsFailure(ep, "write", code, errno);
    return Step::kFailed;
  }
  for (;;) {
    // With MSG_NOSIGNAL, a send to a closed peer fails with EPIPE and ends in kFailed, where
    // SIGPIPE would by default kill the process.
    ssize_t r = ::send(ep.fd(), from, n, MSG_NOSIGNAL);
    if (r >= 0) {
      put = static_cast<size_t>(r);
      return Step::kMoved;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      ep.writable = false;
      return Step::kBlocked;
    }
    err = ep.tcp->OpError("write", errors::FromErrno("", errno));
    return Step::kFailed;
  }
}

}  // namespace platform::datapath
