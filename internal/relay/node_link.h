// The line that opens a hop between two nodes of a fleet, for a player or
// for an agent's data connection. The node a player reached by name, whose
// tunnel another node holds, dials that node's link address and sends one
// line, then the player's bytes:
//
//   {"type":"forward","kind":"player","name":NAME,"tunnel":ID,"node":FROM,"time":UNIX,"proxy":HEX,"mac":HEX}
//
// A player who reached a port of a public host the nodes share, held by
// another node's tunnel, goes over the same way, with that tunnel's id and
// the port ("tunnel":ID,"port":PORT) and no name.
// proxy is a PROXY version 2 header of the player's own addresses, so that
// its real address survives the hop. An agent's data connection that
// reached a node other than its player's (conn ids name the node that
// announced them) goes over the same way, kind "data", its attach line and
// bytes behind. mac is HMAC-SHA256, keyed with the fleet's shared secret,
// over the other fields, so that only the fleet's nodes can forward (a
// stranger could otherwise choose the address the game server is told). A
// line is taken within kForwardWindow of its time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/clock/time.h"
#include "relay/proxy_header.h"

namespace relay {

using namespace std::chrono_literals;

inline constexpr int64_t kForwardWindowSeconds = 30;
// How long a link connection has for its line.
inline constexpr platform::Duration kForwardLineTimeout = 5s;

inline constexpr std::string_view kForwardPlayer = "player";
inline constexpr std::string_view kForwardData = "data";

struct ForwardLine {
  std::string kind;    // kForwardPlayer or kForwardData
  std::string name;    // a player's tunnel's name, without the domain
  std::string node;    // the node that forwards
  int64_t time = 0;    // seconds since the epoch, when it was sent
  std::string proxy;   // a player's PROXY v2 header (bytes)
  std::string tunnel;  // for a player by a shared port, instead of name: its tunnel's id
  int port = 0;        // and that port, which the tunnel must still hold
};

// Conn ids in a fleet: the announcing node's name, '/', and the id proper.
std::string FleetConnId(const std::string& node, const std::string& id);
// The node a conn id names; empty for one of a single relay.
std::string NodeOfConnId(std::string_view conn_id);

// The line, newline included.
std::string EncodeForward(const ForwardLine& line, std::string_view secret);
// The line's fields, once its mac checks out and its time is within the
// window of now; or why not.
errors::Result<ForwardLine> DecodeForward(std::string_view line, std::string_view secret, int64_t now);

}  // namespace relay
