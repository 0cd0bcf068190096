// Loopback helpers for tests: a listening socket on an ephemeral port and a
// connected pair of TcpConns.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/tcp_conn.h"
#include "platform/net/tcp_listener.h"

namespace testsupport {

using namespace std::chrono_literals;

class Listener {
 public:
  // Listens on host (an IP literal) at an ephemeral port; aborts the test on failure.
  explicit Listener(const std::string& host = "127.0.0.1");

  // "host:port" to dial, IPv6 in brackets.
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // Accepts one connection, waiting at most `timeout`; null on timeout.
  std::shared_ptr<platform::TcpConn> Accept(std::chrono::milliseconds timeout = 10s);
  void Close();

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  std::string address_;
  int port_ = 0;
};

struct ConnPair {
  std::shared_ptr<platform::TcpConn> client;  // dialled
  std::shared_ptr<platform::TcpConn> server;  // accepted
};

ConnPair MakeConnPair();

// Bytes as a string, for comparing.
std::string ReadAll(platform::Reader& r);

// Everything r gives until it ends, and how: success at a clean end of
// stream, else the error of the read that failed (a reset).
struct Stream {
  std::string bytes;
  errors::Status end;
};
Stream ReadToEnd(platform::Reader& r);

}  // namespace testsupport
