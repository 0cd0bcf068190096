/*
 * Gives a non-blocking socket blocking reads and writes that a close or a new deadline can
 * interrupt. Read and Write try the system call first and turn to WaitReady only when the socket
 * would block; it sleeps on the socket and on a wake event for that direction. Close, Abort and
 * the deadline setters store the new state and then signal those events, so that a sleeper looks
 * at the state again. TryRead and TryWrite leave the waiting to their caller.
 */
#include "platform/net/tcp_conn.h"

#include <algorithm>
#include <cerrno>

#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"

namespace platform {
namespace {

// A deadline becomes a single integer, which a setter can store while another thread is waiting on
// it.
int64_t ToNs(Deadline d) { return d.time_since_epoch().count(); }

// How often a wait without a wake-up event looks at close and the deadline.
constexpr Duration kUnwakeableSlice = std::chrono::milliseconds(50);

}  // namespace

// Non-blocking mode is a precondition for the rest: a receive that slept inside the system call
// would notice neither a wake event nor a deadline.
errors::Result<std::shared_ptr<TcpConn>> TcpConn::Adopt(Socket socket, std::string peer) {
  if (auto set = sockets::SetNonBlocking(socket.get()); !set) return errors::Fail(set.error());
  return std::shared_ptr<TcpConn>(new TcpConn(std::move(socket), std::move(peer)));
}

TcpConn::TcpConn(Socket socket, std::string peer)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      read_deadline_(ToNs(kNoDeadline)),
      write_deadline_(ToNs(kNoDeadline)) {}

// GCC 12 for mingw-w64 sees a write past the end in the inlined destructor of
// the Result below (a false positive of -Wstringop-overflow on shared_ptr's
// atomic count).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
errors::Result<const WakeEvent*> TcpConn::wakeFor(Side side) {
  std::lock_guard lock(wake_mu_);
  // One event per direction, made on the first wait and kept, so the returned pointer outlives the
  // lock. With a shared event, a reader could drain a signal meant for the writer.
  std::optional<WakeEvent>& event = side == Side::kRead ? read_wake_ : write_wake_;
  if (!event) {
    auto made = WakeEvent::Create();
    if (!made) return errors::Fail(made.error());
    event.emplace(std::move(*made));
  }
  return &*event;
}
#pragma GCC diagnostic pop

// Callers store the new state before calling this. A missing event can be skipped: a waiter makes
// it under the same lock and checks the state afterwards, so it sees what was stored.
void TcpConn::signalWaiters(bool read_side, bool write_side) {
  std::lock_guard lock(wake_mu_);
  if (read_side && read_wake_) read_wake_->Signal();
  if (write_side && write_wake_) write_wake_->Signal();
}

errors::Error TcpConn::OpError(const char* op, errors::Error cause) const {
  return errors::Wrap(std::string(op) + " tcp " + peer_, std::move(cause));
}

errors::Status TcpConn::WaitReady(Readiness readiness, Side side, const char* op) {
  bool reading = side == Side::kRead;
  // Made before close and the deadline are looked at: a Close or a new
  // deadline after that look signals it. Out of descriptors, the wait looks
  // again every kUnwakeableSlice instead.
  auto made = wakeFor(side);
  const WakeEvent* wake = made ? *made : nullptr;
  for (;;) {
    if (closed()) return errors::Fail(OpError(op, errors::ErrClosed));
    Deadline deadline = reading ? read_deadline() : write_deadline();
    if (deadline != kNoDeadline && Now() >= deadline) return errors::Fail(OpError(op, errors::ErrTimeout));
    // Without a wake event and with a deadline 120 ms away, the waits last about 50, 50 and 20 ms,
    // with a look at close and the deadline after each.
    Deadline until = wake != nullptr ? deadline : std::min(deadline, After(kUnwakeableSlice));
    auto r = WaitSocket(socket_.get(), readiness, {wake}, until);
    if (!r) return errors::Fail(OpError(op, r.error()));
    if (*r == WaitResult::kReady) {
      // The socket may be ready because Close shut it down: report the close.
      if (closed()) return errors::Fail(OpError(op, errors::ErrClosed));
      return {};
    }
    // A signal left undrained could end the next wait at once. A wait that merely timed out also
    // loops, and the checks at the top decide whether the deadline has passed.
    if (*r == WaitResult::kWoken) wake->Drain();  // then look at close and deadline again
  }
}

errors::Result<size_t> TcpConn::Read(std::span<std::byte> buf) {
  // Returned early because a receive of 0 bytes means end of stream further down.
  if (buf.empty()) return 0;
  for (;;) {
    if (closed()) return errors::Fail(OpError("read", errors::ErrClosed));
    Deadline deadline = read_deadline();
    // Checked before the receive, so an expired deadline fails the read even when bytes are
    // waiting.
    if (deadline != kNoDeadline && Now() >= deadline) return errors::Fail(OpError("read", errors::ErrTimeout));
    long n = sockets::Receive(socket_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errors::Fail(errors::ErrEOF);
    int code = sockets::LastError();
    if (code == EINTR) continue;
    if (!sockets::WouldBlock(code)) return errors::Fail(OpError("read", sockets::Failure("", code)));
    if (auto ready = WaitReady(Readiness::kReadable, Side::kRead, "read"); !ready) return errors::Fail(ready.error());
  }
}

// One attempt that neither waits nor looks at the read deadline; only an interrupted call is
// repeated.
errors::Result<size_t> TcpConn::TryRead(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed()) return errors::Fail(OpError("read", errors::ErrClosed));
    long n = sockets::Receive(socket_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return errors::Fail(errors::ErrEOF);
    int code = sockets::LastError();
    if (code == EINTR) continue;
    // 0 means nothing to read yet; the end of the stream comes back as ErrEOF instead, so the two
    // stay distinct.
    if (sockets::WouldBlock(code)) return 0;
    return errors::Fail(OpError("read", sockets::Failure("", code)));
  }
}

errors::Result<size_t> TcpConn::TryWrite(std::span<const std::byte> data) {
  if (data.empty()) return 0;
  for (;;) {
    if (closed()) return errors::Fail(OpError("write", errors::ErrClosed));
    long n = sockets::Send(socket_.get(), data.data(), data.size());
    // May be fewer bytes than given; the caller must offer the rest again.
    if (n >= 0) return static_cast<size_t>(n);
    int code = sockets::LastError();
    if (code == EINTR) continue;
    if (sockets::WouldBlock(code)) return 0;
    return errors::Fail(OpError("write", sockets::Failure("", code)));
  }
}

errors::Status TcpConn::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (closed()) return errors::Fail(OpError("write", errors::ErrClosed));
    Deadline deadline = write_deadline();
    if (deadline != kNoDeadline && Now() >= deadline) return errors::Fail(OpError("write", errors::ErrTimeout));
    long n = sockets::Send(socket_.get(), data.data(), data.size());
    if (n >= 0) {
      // If 6000 of 10000 bytes are taken, the loop goes on with the last 4000, checking close and
      // the deadline first. When a later pass fails, the caller does not learn how much was
      // already sent.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    int code = sockets::LastError();
    if (code == EINTR) continue;
    if (!sockets::WouldBlock(code)) return errors::Fail(OpError("write", sockets::Failure("", code)));
    if (auto ready = WaitReady(Readiness::kWritable, Side::kWrite, "write"); !ready) return errors::Fail(ready.error());
  }
  return {};
}

errors::BestEffort TcpConn::Close() {
  // The exchange lets just one call of Close or Abort do the work; later ones get ErrClosed.
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return errors::Fail(OpError("close", errors::ErrClosed));
  }
  signalWaiters(true, true);
  // Sends FIN now; the descriptor itself goes when the last owner lets go.
  sockets::ShutdownBoth(socket_.get());
  return {};
}

errors::BestEffort TcpConn::Abort() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return errors::Fail(OpError("close", errors::ErrClosed));
  }
  // With no shutdown to make the socket ready, a blocked read or write depends on this signal, or
  // on its next slice if it has no event.
  signalWaiters(true, true);
  // No shutdown: that would send the end of stream first.
  if (sockets::ResetOnClose(socket_.get()) < 0) {
    sockets::ShutdownBoth(socket_.get());
    return errors::Fail(OpError("close", sockets::Failure("", sockets::LastError())));
  }
  return {};
}

bool TcpConn::HasUnread() const { return sockets::Unread(socket_.get()) > 0; }

// Leaves closed_ unset, so reads carry on.
errors::BestEffort TcpConn::CloseWrite() {
  if (closed()) return errors::Fail(OpError("close-write", errors::ErrClosed));
  if (sockets::ShutdownSend(socket_.get()) < 0) {
    return errors::Fail(OpError("close-write", sockets::Failure("", sockets::LastError())));
  }
  return {};
}

errors::BestEffort TcpConn::SetDeadline(Deadline deadline) {
  read_deadline_.store(ToNs(deadline));
  write_deadline_.store(ToNs(deadline));
  // Signalled after both stores, so a woken waiter computes its next wait from the new deadline,
  // whether that is earlier or later.
  signalWaiters(true, true);
  return {};
}

errors::BestEffort TcpConn::SetReadDeadline(Deadline deadline) {
  read_deadline_.store(ToNs(deadline));
  // Only the reader is woken; a blocked write keeps its own deadline.
  signalWaiters(true, false);
  return {};
}

errors::BestEffort TcpConn::SetWriteDeadline(Deadline deadline) {
  write_deadline_.store(ToNs(deadline));
  signalWaiters(false, true);
  return {};
}

}  // namespace platform
