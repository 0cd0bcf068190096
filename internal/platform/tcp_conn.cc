/*
 * Gives callers blocking reads and writes on a non-blocking socket: Read and Write try the socket
 * first and sleep in WaitReady only when it would block. Reading and writing each have their own
 * deadline and wake event, so one of each can wait at the same time. Close and the deadline
 * setters store the new state first and signal afterwards, so a woken waiter finds it when it
 * looks again.
 */
#include "platform/tcp_conn.h"

#include <cerrno>

#include "platform/poll.h"
#include "platform/socket_ops.h"

namespace platform {
namespace {

int64_t ToNs(Deadline d) { return d.time_since_epoch().count(); }

}  // namespace

// Non-blocking mode is a precondition for the rest: on a blocking descriptor Read and Write would
// sleep inside the system call, where neither a deadline nor a wake event reaches them.
errors::Result<std::shared_ptr<TcpConn>> TcpConn::Adopt(Socket socket, std::string peer) {
  if (auto set = sockets::SetNonBlocking(socket.get()); !set) return errors::Fail(set.error());
  auto read_wake = WakeEvent::Create();
  if (!read_wake) return errors::Fail(read_wake.error());
  auto write_wake = WakeEvent::Create();
  if (!write_wake) return errors::Fail(write_wake.error());
  return std::shared_ptr<TcpConn>(
      new TcpConn(std::move(socket), std::move(*read_wake), std::move(*write_wake), std::move(peer)));
}

TcpConn::TcpConn(Socket socket, WakeEvent read_wake, WakeEvent write_wake, std::string peer)
    : socket_(std::move(socket)),
      read_wake_(std::move(read_wake)),
      write_wake_(std::move(write_wake)),
      peer_(std::move(peer)),
      read_deadline_(ToNs(kNoDeadline)),
      write_deadline_(ToNs(kNoDeadline)) {}

errors::Error TcpConn::OpError(const char* op, errors::Error cause) const {
  return errors::Wrap(std::string(op) + " tcp " + peer_, std::move(cause));
}

// The side picks the deadline and wake event, independently of readiness, because a TLS read may
// have to wait until the socket is writable.
errors::Status TcpConn::WaitReady(Readiness readiness, Side side, const char* op) {
  bool reading = side == Side::kRead;
  const WakeEvent& wake = reading ? read_wake_ : write_wake_;
  for (;;) {
    if (closed()) return errors::Fail(OpError(op, errors::ErrClosed));
    Deadline deadline = reading ? read_deadline() : write_deadline();
    // A wait that ran out of time loops back to this check, which turns it into ErrTimeout.
    if (deadline != kNoDeadline && Now() >= deadline) return errors::Fail(OpError(op, errors::ErrTimeout));
    auto r = WaitSocket(socket_.get(), readiness, {&wake}, deadline);
    if (!r) return errors::Fail(OpError(op, r.error()));
    if (*r == WaitResult::kReady) {
      // The socket may be ready because Close shut it down: report the close.
      if (closed()) return errors::Fail(OpError(op, errors::ErrClosed));
      return {};
    }
    // Undrained, the event would end the next wait at once and the loop would spin.
    if (*r == WaitResult::kWoken) wake.Drain();  // then look at close and deadline again
  }
}

errors::Result<size_t> TcpConn::Read(std::span<std::byte> buf) {
  // A zero-length receive also returns 0, which would be taken for end of stream below.
  if (buf.empty()) return 0;
  for (;;) {
    if (closed()) return errors::Fail(OpError("read", errors::ErrClosed));
    Deadline deadline = read_deadline();
    // Checked before receiving, so an expired deadline fails the read even when data is waiting.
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

errors::Status TcpConn::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (closed()) return errors::Fail(OpError("write", errors::ErrClosed));
    Deadline deadline = write_deadline();
    if (deadline != kNoDeadline && Now() >= deadline) return errors::Fail(OpError("write", errors::ErrTimeout));
    long n = sockets::Send(socket_.get(), data.data(), data.size());
    if (n >= 0) {
      // A send may be partial: if 4 of 10 bytes go out, the loop carries on with the other 6.
      // After an error the caller is not told how many were sent.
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

errors::Status TcpConn::Close() {
  // The exchange lets one caller through; later ones get ErrClosed.
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return errors::Fail(OpError("close", errors::ErrClosed));
  }
  read_wake_.Signal();
  write_wake_.Signal();
  // Sends FIN now; the descriptor itself goes when the last owner lets go.
  sockets::ShutdownBoth(socket_.get());
  return {};
}

// Leaves closed_ unset, so reads can go on after the sending half is shut.
errors::Status TcpConn::CloseWrite() {
  if (closed()) return errors::Fail(OpError("close-write", errors::ErrClosed));
  if (sockets::ShutdownSend(socket_.get()) < 0) {
    return errors::Fail(OpError("close-write", sockets::Failure("", sockets::LastError())));
  }
  return {};
}

errors::Status TcpConn::SetDeadline(Deadline deadline) {
  read_deadline_.store(ToNs(deadline));
  write_deadline_.store(ToNs(deadline));
  // Wakes a reader still sleeping on the old deadline, so that it waits again with the new one.
  read_wake_.Signal();
  write_wake_.Signal();
  return {};
}

errors::Status TcpConn::SetReadDeadline(Deadline deadline) {
  read_deadline_.store(ToNs(deadline));
  read_wake_.Signal();
  return {};
}

errors::Status TcpConn::SetWriteDeadline(Deadline deadline) {
  write_deadline_.store(ToNs(deadline));
  write_wake_.Signal();
  return {};
}

}  // namespace platform
