// The tunnel client: its configuration, the client object shared by every task
// it starts, the relay's refusal as an error value, and the token file.
//
// Threads: New runs once. The control session and the reconnect loop run on
// one thread; open tasks call forward concurrently; each attached data
// connection runs on threads of its own that keep the client alive (it is
// always held by shared_ptr).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "errors/error.h"
#include "logging/logger.h"
#include "platform/cert_pool.h"
#include "platform/conn.h"
#include "platform/context.h"
#include "protocol/message.h"

namespace platform {
class TlsClient;
}

namespace client {

using namespace std::chrono_literals;

// How long a relay dial may take, name resolution and TLS handshake included.
inline constexpr platform::Duration kRelayDialTimeout = 10s;
// How long connecting to the local server may take.
inline constexpr platform::Duration kLocalDialTimeout = 5s;
// How long the attach exchange of a data connection may take.
inline constexpr platform::Duration kAttachTimeout = 10s;

struct Config {
  std::string Server;         // relay "host:port"
  std::string Local;          // local game server "host:port"
  std::string Name;           // display name, sent as local_name
  std::string Subdomain;      // requested hostname, sent as name
  bool TLS = false;
  std::string TLSServerName;  // empty: the host part of Server
  std::shared_ptr<const platform::CertPool> RootCAs;  // null: the system's roots
  std::string TokenFile;      // empty: the token lives in memory only
  std::shared_ptr<logging::Logger> Logger;            // null: the default logger
  std::function<void(protocol::Message)> OnWelcome;   // may be empty
  std::string Token;          // used when no token file exists
  // Replaces the client's own relay dial, for control and data alike.
  std::function<errors::Result<platform::ConnPtr>(const platform::ContextPtr&)> Dial;
};

// A relay's refusal: its code and message. Text: "relay error CODE: MESSAGE".
class ServerError : public errors::Node {
 public:
  ServerError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Text() const override { return "relay error " + Code + ": " + Message; }

  std::string Code;
  std::string Message;
};

struct SessionShared;

// "relay is shutting down": the session's end on a bye.
extern const errors::Error& ErrRelayShuttingDown;

struct SessionResult {
  bool established;  // the relay's reply passed the welcome's acceptance test
  errors::Error err; // why the session ended; never absent
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Builds a client and loads the token file. Fails with "server and local
  // addresses are required" or "read token file: CAUSE".
  static errors::Result<std::shared_ptr<Client>> New(Config cfg);

  std::string Token() const;
  void SetToken(std::string token);
  // Data connections currently piping bytes.
  int64_t Active() const { return active_.load(); }

  // Keeps the tunnel up: sessions one after another with backoff between
  // them. Returns the context's error once it ends, an "unsupported_version"
  // relay error unchanged, or "clear token: CAUSE".
  errors::Error Run(const platform::ContextPtr& ctx);

  // One control session, from dialing to its end.
  SessionResult Session(const platform::ContextPtr& ctx);

  // Sets the token, then stores it in the token file through its ".tmp"
  // sibling and a rename. Errors are the platform's, unwrapped; the token in
  // memory has changed whatever happens on disk.
  errors::Status saveToken(std::string token);

  // Opens a connection to the relay: Config.Dial, plain TCP or TLS.
  errors::Result<platform::ConnPtr> dialRelay(const platform::ContextPtr& ctx);

  // Sets up one data connection: local server, relay, attach; then hands both
  // connections to a joining task and returns without waiting for bytes.
  errors::Status forward(const platform::ContextPtr& ctx, const std::string& tunnel_id, const std::string& conn_id);

  const Config& config() const { return cfg_; }
  logging::Logger& log() const { return *log_; }

 private:
  explicit Client(Config cfg);
  errors::Result<std::shared_ptr<platform::TlsClient>> tlsClient();
  // An open message's task: forward, or log "forward failed" and reject.
  void openTask(const platform::ContextPtr& ctx, SessionShared& shared, const protocol::Message& open);
  void rejectOpen(SessionShared& shared, const protocol::Message& open, const errors::Error& err);

  const Config cfg_;
  const std::shared_ptr<logging::Logger> log_;
  mutable std::mutex token_mu_;  // guards token_ for callers on other threads
  std::string token_;
  std::atomic<int64_t> active_{0};
  std::mutex tls_mu_;  // guards tls_, made on the first TLS dial
  std::shared_ptr<platform::TlsClient> tls_;
};

// Copies both ways between an attached data connection's two ends, passing
// each end of stream on as a half-close; closes both when both have ended.
void pipe(platform::ConnPtr local, platform::ConnPtr relay, std::shared_ptr<platform::BufferedReader> relay_reader);

// Half-closes conn's sending side, or closes it fully where that fails.
void closeWrite(platform::Conn& conn);

}  // namespace client
