// A tunnel's state inside the relay.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/tcp_listener.h"
#include "protocol/send.h"

namespace relay {

// One agent's control connection; lines go out whole under its lock.
using ControlSession = protocol::LineSender;

// A player announced to the agent, not yet attached.
struct WaitingPlayer {
  platform::ConnPtr conn;
  platform::Deadline announced;  // when its open went out
};

struct Tunnel {
  std::string id;
  std::string token_hash;  // the token itself is known only to its agent
  int port = 0;            // the public port it had last; kept for its token

  std::mutex mu;                                    // guards everything below
  std::shared_ptr<platform::TcpListener> listener;  // null while released
  std::shared_ptr<ControlSession> control;          // null while no agent is connected
  uint64_t generation = 0;                          // bumped by each control change
  std::map<std::string, WaitingPlayer> waiting;     // players announced, not yet attached
  int64_t playing = 0;                              // players attached
};

}  // namespace relay
