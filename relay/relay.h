// Relay: a small relay for trying the agent on one machine and for end-to-end
// tests. One listening address takes control and data connections (the first
// line decides which); each tunnel gets a public port for players.
//
// Threads: one accepts agents, one handles each agent connection, one
// accepts players per tunnel, one sends pings per control session. Shared
// state is guarded by the relay's mutex and each tunnel's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "logging/logger.h"
#include "platform/tcp_listener.h"
#include "platform/tls.h"
#include "protocol/message.h"

namespace relay {

using namespace std::chrono_literals;

struct Options {
  std::string listen = "127.0.0.1:7000";
  std::string public_host = "127.0.0.1";
  int first_port = 30000, last_port = 30999;  // public ports handed out
  platform::Duration heartbeat = 15s;
  int64_t max_players = 8;
  platform::Duration grace = 60s;   // a silent tunnel's port is kept this long for its token
  platform::Duration drain = 30s;   // how long shutdown waits for players
  std::shared_ptr<platform::TlsServer> tls;  // null: plain TCP
  std::shared_ptr<logging::Logger> log;
};

// How long an agent has to attach a player's data connection.
inline constexpr platform::Duration kAttachWindow = 10s;

struct Tunnel;
struct ControlSession;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static errors::Result<std::shared_ptr<Relay>> Start(Options options);

  const std::string& address() const { return listener_->address(); }

  // Stops taking agents and players, says bye to every agent, waits for the
  // players' connections to end (at most the drain time, or until `force`
  // ends), then closes what is left.
  void Shutdown(const platform::ContextPtr& force);

 private:
  explicit Relay(Options options) : opt_(std::move(options)) {}
  void acceptAgents();
  void serveAgent(platform::ConnPtr conn);
  void serveControl(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                    const protocol::Message& hello);
  void serveData(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                 const protocol::Message& attach);
  void acceptPlayers(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<platform::TcpListener> listener);
  errors::Result<std::shared_ptr<Tunnel>> tunnelFor(const std::string& token);
  errors::Status openPublicPort(Tunnel& tunnel);
  void endControl(const std::shared_ptr<Tunnel>& tunnel, const std::shared_ptr<ControlSession>& session);

  const Options opt_;
  std::unique_ptr<platform::TcpListener> listener_;

  std::mutex mu_;  // guards everything below
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Tunnel>> by_token_, by_id_;
  std::set<platform::ConnPtr> playing_;  // players attached to an agent
  std::condition_variable players_gone_;
};

}  // namespace relay
