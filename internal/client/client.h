// The tunnel client: the object shared by every task it starts. It keeps the
// tunnel up (Run), one control session at a time (Session), and sets up a data
// connection for each player the relay announces.
//
// Threads: New runs once. The control session and the reconnect loop run on
// one thread; a worker starts the local dials in the order of the opens; the
// data-path loops set up data connections concurrently (a few set-up workers
// shared by the process take a relay name's lookup and a Config.Dial);
// attached data connections move on the loops and keep the client alive
// until they end (it is always held by shared_ptr).
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/config.h"
#include "client/local_dials.h"
#include "client/player_set_up.h"
#include "client/relay_gate.h"
#include "client/server_error.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "platform/sys/system.h"
#include "platform/task/context.h"
#include "protocol/message.h"

namespace platform {
class PendingDial;
class TcpConn;
class TlsClient;
class Workers;
struct JoinResult;
}  // namespace platform

namespace client {

using namespace std::chrono_literals;

// How long a relay dial may take, name resolution and TLS handshake included.
inline constexpr platform::Duration kRelayDialTimeout = 10s;
// How long connecting to the local server may take.
inline constexpr platform::Duration kLocalDialTimeout = 5s;
// How long the attach exchange of a data connection may take.
inline constexpr platform::Duration kAttachTimeout = 10s;

// How long after its open the relay waits for the attach: a set-up that has
// not started by then is refused at once rather than dialled.
inline constexpr platform::Duration kOpenWindow = 10s;
// The time limits above, as one client uses them. The program always runs
// with these defaults; tests that wait for a limit to pass set short ones.
struct TimeLimits {
  platform::Duration relay_dial = kRelayDialTimeout;
  platform::Duration local_dial = kLocalDialTimeout;
  platform::Duration attach = kAttachTimeout;
  platform::Duration open_window = kOpenWindow;
};

// Local dials under way at once, started in the order of the opens: a local
// server slow to accept holds these, never the relay dials or the rejects.
// The data-path loops wait on the connects; the opens start on the control
// thread, and this many threads start those that wait for a turn or need a
// name lookup.
inline constexpr int kLocalDialWorkers = 4;
// Threads that look up the relay's name for the players whose local
// connection is up, however many players arrive at once, and call a
// Config.Dial (which may block).
inline constexpr int kSetupWorkers = 3;
// Relay connections under way at once before the relay has answered their
// attach line, where the loops set them up (see RelayGate).
inline constexpr int kRelaySetUpsAtOnce = 16;

// Open-file descriptors one player is counted for: its two sockets, and one
// for the moments of its set-up (a dial's time limit). Splice pipes are
// borrowed only while bytes are in flight; without one to spare, the bytes
// go through user space instead.
inline constexpr uint64_t kDescriptorsPerPlayer = 3;
using platform::kReservedDescriptors;

// How many players fit in an open-file limit.
inline int64_t PlayerBudget(uint64_t open_file_limit) {
  if (open_file_limit <= kReservedDescriptors) return 0;
  uint64_t players = (open_file_limit - kReservedDescriptors) / kDescriptorsPerPlayer;
  return players > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(players);
}

// "relay is shutting down": the session's end on a bye.
extern const errors::Error& ErrRelayShuttingDown;

struct SessionResult {
  bool established = false;  // the relay's reply passed the welcome's acceptance test
  errors::Error err;         // why the session ended; never absent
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

  const Config& config() const { return cfg_; }
  logging::Logger& log() const { return *log_; }
  // Before the client is first used.
  void SetTimeLimitsForTests(const TimeLimits& limits) { limits_ = limits; }
  // Before the client is first used: hears each player's set-up enter a
  // stage, on the thread where it does.
  using StageObserver = std::function<void(const std::string& conn_id, SetUpStage stage)>;
  void SetStageObserverForTests(StageObserver observer) { stage_observer_ = std::move(observer); }

  // The steps below are the client's own; they are public so that tests can
  // drive each one alone.

  // Sets the token, then stores it in the token file through its ".tmp"
  // sibling and a rename. Errors are the platform's, unwrapped; the token in
  // memory has changed whatever happens on disk, and the file counts as
  // stale until a later save succeeds.
  errors::Status saveToken(const std::string& token);
  // A save failed: the file does not hold the token in memory.
  bool tokenFileStale() const { return token_file_stale_.load(); }

  // Opens a connection to the relay: Config.Dial, plain TCP or TLS.
  errors::Result<platform::ConnPtr> dialRelay(const platform::ContextPtr& ctx);
  // dialRelay on the data-path loops (a name's lookup, or a Config.Dial,
  // on a set-up worker): done runs on a loop's thread or a set-up worker
  // (it must not block), or on this one when the dial fails before any
  // connect. connected, when given, hears that a TLS dial's connect is
  // done and its handshake begins.
  using RelayDialEnd = std::function<void(errors::Result<platform::ConnPtr>)>;
  void dialRelayOnLoops(const platform::ContextPtr& ctx, const RelayDialEnd& done,
                        const std::function<void()>& connected = {});

  // Sets up one data connection: local server, relay, attach; then hands both
  // connections to the data path and returns without waiting for bytes.
  errors::Status forward(const platform::ContextPtr& ctx, const std::string& tunnel_id, const std::string& conn_id);

 private:
  friend class PlayerSetUp;
  explicit Client(Config cfg);
  errors::Result<std::shared_ptr<platform::TlsClient>> tlsClient();

  // Session steps, in order.
  errors::Result<protocol::Message> handshake(platform::Conn& control, platform::BufferedReader& reader);
  errors::Status acceptWelcome(SessionShared& shared, const protocol::Message& reply);
  errors::Error serveControl(const platform::ContextPtr& ctx, const std::shared_ptr<SessionShared>& shared,
                             platform::BufferedReader& reader);
  errors::Status answerPing(SessionShared& shared, const protocol::Message& ping);
  // Whether one more player fits in the descriptor budget.
  bool roomForPlayer() const { return active_.load() + opening_.load() < player_budget_; }
  // The set-up's three stages have threads of their own, shared by every
  // client of the process and never stopped (a task may hold the last
  // reference to its client).
  static platform::Workers& localDialWorkers();
  static platform::Workers& setupWorkers();
  static platform::Workers& rejectWorker();
  // Logs "forward failed" and sends the reject.
  void rejectOpen(SessionShared& shared, const protocol::Message& open, const errors::Error& err);
  void logForwardFailed(const protocol::Message& open, const errors::Error& err);

  // The local dial's end, its error named as forward's.
  errors::Result<platform::ConnPtr> finishLocalDial(platform::PendingDial dial);
  errors::Result<platform::ConnPtr> localDialResult(errors::Result<std::shared_ptr<platform::TcpConn>> dialled);
  void handshakeOnLoops(const platform::ContextPtr& ctx, platform::Deadline limit,
                        const std::shared_ptr<platform::TcpConn>& tcp, const RelayDialEnd& done);
  // The name the relay's certificate must carry.
  errors::Result<std::string> relayServerName() const;
  // The attach line on a fresh relay connection.
  errors::Result<std::shared_ptr<platform::BufferedReader>> sendAttach(const platform::ConnPtr& relay,
                                                                       platform::Deadline deadline,
                                                                       const std::string& tunnel_id,
                                                                       const std::string& conn_id);
  // Hands both connections of an attached player to the data path.
  errors::Status startJoin(const platform::ConnPtr& local, const platform::ConnPtr& relay,
                           const std::shared_ptr<platform::BufferedReader>& reader, const std::string& conn_id);
  void logDataEnd(const std::string& conn_id, const platform::JoinResult& ended);

  const Config cfg_;
  TimeLimits limits_;
  const std::shared_ptr<logging::Logger> log_;
  mutable std::mutex token_mu_;  // guards token_ for callers on other threads
  std::string token_;
  std::atomic<bool> token_file_stale_{false};
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> opening_{0};  // open tasks not yet ended
  const int64_t player_budget_;      // from the open-file limit at New
  LocalDials local_dials_{kLocalDialWorkers};
  RelayGate relay_gate_;
  StageObserver stage_observer_;
  std::mutex tls_mu_;  // guards tls_, made on the first TLS dial
  std::shared_ptr<platform::TlsClient> tls_;
};

}  // namespace client
