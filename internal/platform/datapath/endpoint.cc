// An endpoint's single calls: reads, writes and half-closes on a plain or TLS
// socket, each made once and reporting what the socket allowed.
#include "platform/datapath/endpoint.h"

#include <openssl/err.h>
#ifdef __linux__
#include <fcntl.h>  // splice
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "errors/check.h"
#include "platform/datapath/join.h"
#include "platform/socket/socket_ops.h"
#include "platform/tls/tls.h"

namespace platform::datapath {

bool Endpoint::CanAdopt(const Conn& conn) {
  return dynamic_cast<const TcpConn*>(&conn) != nullptr || dynamic_cast<const TlsConn*>(&conn) != nullptr;
}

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
  if (code == SSL_ERROR_SYSCALL && sys_errno != 0) return OpError(op, sockets::Failure("", sys_errno));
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
  // A read waits for the socket, which a level-triggered poller must be
  // told. A write waits for the outbox: it tells the watch itself when the
  // socket refuses its bytes, and otherwise waits for room in the budget.
  if (code == SSL_ERROR_WANT_READ) {
    watch_->BlockedOnRead();
    return Step::kBlocked;
  }
  if (code == SSL_ERROR_WANT_WRITE) return Step::kBlocked;
  // A failed write failed in the outbox, which keeps its reason; a read, in
  // the socket's own BIO.
  int sys_errno = !reading && out_errno_ != 0 ? out_errno_ : sockets::LastError();
  if (code == SSL_ERROR_SYSCALL && sys_errno == ECONNRESET) reset_ = true;
  err = tlsFailure(reading ? "read" : "write", code, sys_errno);
  return Step::kFailed;
}

template <class Call>
Step Endpoint::socketStep(Call call, Step on_zero, void (Watch::*blocked)(), const char* op, size_t& moved,
                          std::optional<errors::Error>& err) {
  for (;;) {
    auto r = call();
    if (r > 0) {
      moved = static_cast<size_t>(r);
      return Step::kMoved;
    }
    if (r == 0) return on_zero == Step::kEnded ? endOfStream(err) : on_zero;
    int code = sockets::LastError();
    if (code == EINTR) continue;
    if (sockets::WouldBlock(code)) {
      if (blocked != nullptr) ((*watch_).*blocked)();
      return Step::kBlocked;
    }
    if (code == ECONNRESET) reset_ = true;
    err = OpError(op, sockets::Failure("", code));
    return Step::kFailed;
  }
}

// The system reports a reset once, to whichever call comes first: when that
// was a write, the read that follows finds only the end of the stream. And a
// read may find the end before the reset behind it (a splice does, or a
// read of a socket whose peer died with input unread): the socket's pending
// error tells.
Step Endpoint::endOfStream(std::optional<errors::Error>& err) {
  if (!reset_ && sockets::ConnectError(fd()) == ECONNRESET) reset_ = true;
  if (!reset_) return Step::kEnded;
  err = OpError("read", sockets::Failure("", ECONNRESET));
  return Step::kFailed;
}

Step Endpoint::Read(char* to, size_t n, size_t& got, std::optional<errors::Error>& err) {
  AssertInLoopThread();
  if (tls()) {
    ERR_clear_error();
    sockets::ClearError();
    return tlsStep(SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(n, INT32_MAX))), true, got, err);
  }
  return socketStep([&] { return sockets::Receive(fd(), to, n); }, Step::kEnded, &Watch::BlockedOnRead, "read", got,
                    err);
}

Step Endpoint::Write(const char* from, size_t n, size_t& put, std::optional<errors::Error>& err) {
  AssertInLoopThread();
  if (tls()) {
    ERR_clear_error();
    sockets::ClearError();
    return tlsStep(SSL_write(ssl_, from, static_cast<int>(std::min<size_t>(n, INT32_MAX))), false, put, err);
  }
  return socketStep([&] { return sockets::Send(fd(), from, n); }, Step::kMoved, &Watch::BlockedOnWrite, "write", put,
                    err);
}

#ifdef __linux__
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
#else
// No system call moves bytes between sockets here: directions go through
// their buffers (kSpliceSockets is false).
Step Endpoint::SpliceIn(int, size_t, bool, size_t&, std::optional<errors::Error>& err) {
  err = OpError("read", errors::ErrUnsupported);
  return Step::kFailed;
}

Step Endpoint::SpliceOut(int, size_t, size_t&, std::optional<errors::Error>& err) {
  err = OpError("write", errors::ErrUnsupported);
  return Step::kFailed;
}
#endif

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
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
      if (code == SSL_ERROR_WANT_READ) watch_->BlockedOnRead();
      return Step::kBlocked;  // an outbox that could not send has told the watch
    }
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

void Endpoint::DropUnsent() {
  out_start_ = out_end_ = 0;
  GiveBackOutbox();
}

void Endpoint::StartReadingAhead() {
  reads_ahead_ = true;
  SSL_set_default_read_buffer_len(ssl_, kTlsReadAheadBytes);
}

}  // namespace platform::datapath
