// The line that opens a player's hop between two nodes of a fleet. The node
// a player reached by name, whose tunnel another node holds, dials that
// node's link address and sends one line, then the player's bytes:
//
//   {"type":"forward","name":NAME,"node":FROM,"time":UNIX,"proxy":HEX,"mac":HEX}
//
// proxy is a PROXY version 2 header of the player's own addresses, so that
// its real address survives the hop; mac is HMAC-SHA256, keyed with the
// fleet's shared secret, over the other fields, so that only the fleet's
// nodes can forward (a stranger could otherwise choose the address the game
// server is told). A line is taken within kForwardWindow of its time.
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

struct ForwardLine {
  std::string name;   // the tunnel's name, without the domain
  std::string node;   // the node that forwards
  int64_t time = 0;   // seconds since the epoch, when it was sent
  std::string proxy;  // the PROXY v2 header (bytes)
};

// The line, newline included.
std::string EncodeForward(const ForwardLine& line, std::string_view secret);
// The line's fields, once its mac checks out and its time is within the
// window of now; or why not.
errors::Result<ForwardLine> DecodeForward(std::string_view line, std::string_view secret, int64_t now);

}  // namespace relay
