// A tunnel's state inside the relay.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/tcp_listener.h"
#include "relay/control_hub.h"
#include "relay/proxy_header.h"

namespace relay {

// A player announced to the agent, not yet attached.
struct WaitingPlayer {
  platform::ConnPtr conn;
  std::string source;            // where it came from (see source.h)
  std::string remote;            // its address
  std::string first_bytes;       // read before it was routed (the name port's), still to pass on
  platform::Deadline announced;  // when its open went out
  // A player forwarded by another node: its own addresses, as that node's
  // PROXY header told them (its connection here is from that node).
  std::optional<ConnAddresses> addresses;
};

struct Tunnel {
  std::string id;
  std::string token_hash;  // the token itself is known only to its agent
  int port = 0;            // the public port it had last; kept for its token
  std::string source;      // whose hello made it: it counts against that source's tunnels
  std::string name;        // the name it holds (without the domain), or empty; guarded by the relay's mutex
  int admitting = 0;       // hellos being admitted for it, to their install; guarded by the relay's mutex

  std::mutex mu;                                    // guards everything below
  std::shared_ptr<platform::TcpListener> listener;  // null while released
  uint64_t listener_id = 0;                         // its place in the control hub
  std::shared_ptr<ControlSession> control;          // null while no agent is connected
  uint64_t control_order = 0;                       // the control connection's place in the accept order
  uint64_t generation = 0;                          // bumped by each control change
  bool proven = false;                              // an agent has answered on it: it keeps its grace
  std::map<std::string, WaitingPlayer> waiting;     // players announced, not yet attached
  int64_t playing = 0;                              // players attached
  std::map<std::string, int64_t> player_sources;    // connections waiting or attached, by source
  // When it last went online or offline (or was made).
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();

  // A player connection from source has gone: one seat of its source is free.
  void UnseatLocked(const std::string& player_source) {
    if (auto it = player_sources.find(player_source); it != player_sources.end() && --it->second <= 0) {
      player_sources.erase(it);
    }
  }
};

}  // namespace relay
