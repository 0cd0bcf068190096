// TcpListener: a listening TCP socket. Accept blocks until a connection
// arrives or Close is called from another thread (then it fails with
// errors::ErrClosed).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/clock/time.h"
#include "platform/net/tcp_conn.h"
#include "platform/socket/socket.h"
#include "platform/socket/wake_event.h"

namespace platform {

class TcpListener {
 public:
  // Listens on "host:port" (an IP literal host; port 0 picks a free one).
  static errors::Result<std::unique_ptr<TcpListener>> Listen(const std::string& address);

  // The next connection, with no-delay and keep-alive like dialled ones;
  // errors::ErrTimeout once the deadline passes.
  errors::Result<std::shared_ptr<TcpConn>> Accept(Deadline deadline = kNoDeadline);
  // The next connection when one waits, else null: for a caller with a
  // poller of its own (the listening socket is native()).
  errors::Result<std::shared_ptr<TcpConn>> TryAccept();
  void Close();
  NativeSocket native() const { return fd_.get(); }

  // The bound "host:port", IPv6 in brackets.
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  TcpListener(Socket fd, WakeEvent wake, std::string address, int port)
      : fd_(std::move(fd)), wake_(std::move(wake)), address_(std::move(address)), port_(port) {}
  Socket fd_;
  WakeEvent wake_;
  std::string address_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace platform
