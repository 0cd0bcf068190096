// TcpConn: a connected TCP socket behind the Conn contract.
//
// The socket is non-blocking. A blocked Read polls it with the read wake-up
// event, a blocked Write with the write wake-up event, each with a timeout to
// its deadline. Close and the deadline setters signal those events, so a
// blocked call wakes and looks again. Each event is made on the first wait of
// its side: a connection that never blocks (one moved by the data-path loops)
// costs one descriptor. The descriptors are released only in the destructor,
// when no call can still use them, so a close never races with the reuse of a
// descriptor number.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/conn.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket.h"
#include "platform/socket/wake_event.h"

namespace platform {

class TcpConn : public Conn {
 public:
  // Takes a connected socket; sets it non-blocking. `peer` names it in errors.
  static errors::Result<std::shared_ptr<TcpConn>> Adopt(Socket socket, std::string peer);

  errors::Result<size_t> Read(std::span<std::byte> buf) override;
  errors::Status Write(std::span<const std::byte> data) override;
  errors::BestEffort Close() override;
  errors::BestEffort SetDeadline(Deadline deadline) override;
  errors::BestEffort SetReadDeadline(Deadline deadline) override;
  errors::BestEffort SetWriteDeadline(Deadline deadline) override;
  errors::BestEffort CloseWrite() override;
  // Closes with a reset rather than an end of stream, for a stream that was
  // cut: the peer's next call fails, and what is still queued is dropped.
  // The reset goes out when the last owner lets go of the connection.
  errors::BestEffort Abort();

  // For code that waits on the socket itself (the TLS layer, zero-copy moves).
  NativeSocket native() const { return socket_.get(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  Deadline read_deadline() const { return Deadline(Duration(read_deadline_.load())); }
  Deadline write_deadline() const { return Deadline(Duration(write_deadline_.load())); }
  const std::string& peer() const { return peer_; }
  // Whether the peer has sent bytes that nobody has read yet.
  bool HasUnread() const;

  // One read or write that never waits, for a caller with a poller of its
  // own: 0 when there is nothing to read (no room to write); a read fails
  // with errors::ErrEOF at the end of the stream. Deadlines do not apply.
  errors::Result<size_t> TryRead(std::span<std::byte> buf);
  errors::Result<size_t> TryWrite(std::span<const std::byte> data);

  enum class Side { kRead, kWrite };
  // Waits until the socket is ready as asked, honouring
  // close and the deadline and wake-up event of the calling side. Only the one
  // reader (kRead) or the one writer (kWrite) may call it.
  errors::Status WaitReady(Readiness readiness, Side side, const char* op);
  // Error for op on this connection: "read tcp PEER: cause".
  errors::Error OpError(const char* op, errors::Error cause) const;

 private:
  TcpConn(Socket socket, std::string peer);
  // The side's wake-up event, made on first use.
  errors::Result<const WakeEvent*> wakeFor(Side side);
  // Signals the events made so far.
  void signalWaiters(bool read_side, bool write_side);

  const Socket socket_;
  const std::string peer_;
  std::mutex wake_mu_;  // guards making the events; once made they stay
  std::optional<WakeEvent> read_wake_;
  std::optional<WakeEvent> write_wake_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_;  // nanoseconds since the clock's epoch
  std::atomic<int64_t> write_deadline_;
};

}  // namespace platform
