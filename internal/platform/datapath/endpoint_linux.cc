// An endpoint's single calls: reads, writes and half-closes on a plain or TLS
// socket, each made once and reporting what the socket allowed.
#include "platform/datapath/endpoint_linux.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "errors/check.h"
#include "platform/datapath/join.h"
#include "platform/tls/tls.h"

namespace platform::datapath {

bool Endpoint::Adopt(const ConnPtr& conn) {
  if (auto* tcp = dynamic_cast<TcpConn*>(conn.get())) {
    tcp_ = tcp;
  } else if (auto* tls = dynamic_cast<TlsConn*>(conn.get())) {
    tcp_ = tls->tcp().get();
    ssl_ = tls->ssl();
    // Records go out as they fill, and a retried write may come from a moved buffer.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  } else {
    return false;
  }
  conn_ = conn;
  watch_.emplace(tcp_->native(), nullptr);
  return true;
}

void Endpoint::Enter(Join* join, Spares* spares, Watch::OnReady on_ready) {
  AssertInLoopThread();
  join_ = join;
  spares_ = spares;
  watch_->SetOnReady(std::move(on_ready));
  if (tls()) {
    openOutbox();
    SSL_set_default_read_buffer_len(ssl_, kTlsRecordBytes);  // until it is busy
  }
}

ConnPtr Endpoint::Leave() {
  closeOutbox();
  tcp_ = nullptr;
  ssl_ = nullptr;
  return std::move(conn_);
}

errors::Error Endpoint::tlsFailure(const char* op, int code, int sys_errno) const {
  if (code == SSL_ERROR_SYSCALL && sys_errno != 0) return OpError(op, errors::FromErrno("", sys_errno));
  char reason[256] = "connection failed";
  if (unsigned long e = ERR_peek_last_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
  return OpError(op, errors::Error::New(std::string("tls: ") + reason));
}

Step Endpoint::tlsStep(int r, bool reading, size_t& moved, std::optional<errors::Error>& err) {
  if (r > 0) {
    moved = static_cast<size_t>(r);
    return Step::kMoved;
  }
  int code = SSL_get_error(ssl_, r);
  if (code == SSL_ERROR_ZERO_RETURN && reading) return endOfStream(err);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return Step::kBlocked;
  if (code == SSL_ERROR_SYSCALL && errno == ECONNRESET) reset_ = true;
  err = tlsFailure(reading ? "read" : "write", code, errno);
  return Step::kFailed;
}

template <class Call>
Step Endpoint::socketStep(Call call, Step on_zero, void (Watch::*blocked)(), const char* op, size_t& moved,
                          std::optional<errors::Error>& err) {
  for (;;) {
    ssize_t r = call();
    if (r > 0) {
      moved = static_cast<size_t>(r);
      return Step::kMoved;
    }
    if (r == 0) return on_zero == Step::kEnded ? endOfStream(err) : on_zero;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (blocked != nullptr) ((*watch_).*blocked)();
      return Step::kBlocked;
    }
    if (errno == ECONNRESET) reset_ = true;
    err = OpError(op, errors::FromErrno("", errno));
    return Step::kFailed;
  }
}

// The system reports a reset once, to whichever call comes first: when that
// was a write, the read that follows finds only the end of the stream.
Step Endpoint::endOfStream(std::optional<errors::Error>& err) const {
  if (!reset_) return Step::kEnded;
  err = OpError("read", errors::FromErrno("", ECONNRESET));
  return Step::kFailed;
}

Step Endpoint::Read(char* to, size_t n, size_t& got, std::optional<errors::Error>& err) {
  AssertInLoopThread();
  if (tls()) {
    ERR_clear_error();
    errno = 0;
    return tlsStep(SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(n, INT32_MAX))), true, got, err);
  }
  return socketStep([&] { return ::recv(fd(), to, n, 0); }, Step::kEnded, &Watch::BlockedOnRead, "read", got, err);
}

Step Endpoint::Write(const char* from, size_t n, size_t& put, std::optional<errors::Error>& err) {
  AssertInLoopThread();
  if (tls()) {
    ERR_clear_error();
    errno = 0;
    return tlsStep(SSL_write(ssl_, from, static_cast<int>(std::min<size_t>(n, INT32_MAX))), false, put, err);
  }
  return socketStep([&] { return ::send(fd(), from, n, MSG_NOSIGNAL); }, Step::kMoved, &Watch::BlockedOnWrite, "write",
                    put, err);
}

Step Endpoint::SpliceIn(int pipe_in, size_t room, bool pipe_empty, size_t& got, std::optional<errors::Error>& err) {
  AssertInLoopThread();
  KORVALE_CHECK(!tls());
  // An empty pipe that takes nothing means an empty socket; a part-full one
  // may be out of slots rather than bytes.
  return socketStep([&] { return ::splice(fd(), nullptr, pipe_in, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); },
                    Step::kEnded, pipe_empty ? &Watch::BlockedOnRead : nullptr, "read", got, err);
}

Step Endpoint::SpliceOut(int pipe_out, size_t n, size_t& put, std::optional<errors::Error>& err) {
  AssertInLoopThread();
  KORVALE_CHECK(!tls());
  return socketStep([&] { return ::splice(pipe_out, nullptr, fd(), nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK); },
                    Step::kBlocked, &Watch::BlockedOnWrite, "write", put, err);
}

Step Endpoint::CloseWrite() {
  AssertInLoopThread();
  if (!tls()) {
    CloseWriteOrClose(*conn_);
    return Step::kMoved;
  }
  if (!close_notify_sealed_) {
    ERR_clear_error();
    int r = SSL_shutdown(ssl_);
    int code = r < 0 ? SSL_get_error(ssl_, r) : SSL_ERROR_NONE;
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) return Step::kBlocked;
    if (code != SSL_ERROR_NONE) {
      conn_->Close();
      return Step::kMoved;
    }
    close_notify_sealed_ = true;
  }
  Step sent = flushOutbox();
  if (sent == Step::kBlocked) return sent;
  if (sent == Step::kFailed) conn_->Close();
  return Step::kMoved;
}

void Endpoint::AbortWrite() {
  if (CloseWrite() != Step::kBlocked) return;
  // The peer takes nothing now: the records waiting for it are dropped, and
  // the socket's sending side closed under the session.
  out_start_ = out_end_ = 0;
  GiveBackOutbox();
  CloseWriteOrClose(*tcp_);
}

void Endpoint::StartReadingAhead() {
  reads_ahead_ = true;
  SSL_set_default_read_buffer_len(ssl_, kTlsReadAheadBytes);
}

}  // namespace platform::datapath
