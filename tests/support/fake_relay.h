// FakeRelay: a scriptable relay for tests. It accepts connections on loopback
// (plain or TLS) and runs the test's handler for each on a thread of its own;
// the handler plays whatever lines and bytes the test needs. Every wait of a
// peer is bounded in time and ends when the relay goes, so a handler never
// hangs a test.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket/poll.h"
#include "platform/socket/socket.h"
#include "platform/socket/wake_event.h"
#include "platform/tls/tls.h"
#include "protocol/message.h"

namespace testsupport {

using namespace std::chrono_literals;

// A line as a peer writes it: the text and its LF. Written Line(R"(...)")
// rather than R"(...)" "\n", which formatting would split over two lines.
inline std::string Line(std::string_view text) { return std::string(text) + '\n'; }

class Peer {
 public:
  // stop: signalled when the relay goes, waking every wait.
  Peer(platform::Socket fd, platform::SslPtr ssl, const platform::WakeEvent* stop);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One line without its LF; nothing at end of stream, error or time-out.
  std::optional<std::string> ReadLine();
  std::optional<protocol::Message> ReadMessage();
  // Up to max bytes from the buffer and the socket; empty at end or error.
  std::string ReadSome(size_t max = 65536);
  // Everything until the peer ends its stream.
  std::string ReadAll();
  bool Write(std::string_view bytes);
  bool WriteMessage(const protocol::Message& m);
  void CloseWrite();  // FIN, or close-notify on TLS
  void Close();
  // Waits until the peer has gone: a read sees end of stream or an error.
  bool WaitClosed(std::chrono::milliseconds bound = 10s);
  // Waits (bounded) until the agent has acknowledged every byte written: a
  // socket closed with bytes queued may be reset, its queue dropped. Runs
  // after every handler.
  void AwaitAcks();
  // The socket itself, for handlers that must write without blocking or watch
  // the connection without reading from it.
  platform::NativeSocket fd() const { return fd_.get(); }

 private:
  friend class FakeRelay;
  long readRaw(char* buf, size_t n);
  long writeRaw(std::string_view bytes);
  // Waits until the socket is ready as asked; false on time-out or stop.
  bool wait(platform::Readiness readiness);
  // After an SSL call failed: waits as it asks; false when it cannot go on.
  bool waitForTls(int result);
  platform::Socket fd_;
  platform::SslPtr ssl_;  // null: plain TCP
  const platform::WakeEvent* stop_;
  std::string buffered_;
};

class FakeRelay {
 public:
  struct Options {
    bool tls = false;
    std::string host = "127.0.0.1";
    int max_tls_version = 0;    // 0: the library's highest
    bool handshake = true;      // false: accept TCP, never answer TLS
    bool intermediate = false;  // serve the chain through the intermediate CA
    // When not 0, the listener's TCP_MAXSEG and SO_RCVBUF: a small segment
    // size and window keep what an agent can have in flight small, so that
    // a handler that stops reading soon stalls the agent's writes.
    int max_segment = 0;
    int receive_buffer = 0;
    // When set, runs on each connection's thread after its accept and
    // before its TLS handshake: a relay slow to answer TLS.
    std::function<void()> before_handshake = nullptr;
  };
  using Handler = std::function<void(Peer&)>;

  FakeRelay(Options options, Handler handler);
  explicit FakeRelay(Handler handler) : FakeRelay(Options{}, std::move(handler)) {}
  ~FakeRelay();  // unblocks and joins every handler
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void serve(platform::Socket fd);

  Options options_;
  Handler handler_;
  platform::SslCtxPtr ssl_ctx_;  // null: plain TCP
  platform::Socket listener_;
  std::string address_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::optional<platform::WakeEvent> stop_;
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
