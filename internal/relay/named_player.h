// A player on the shared name port, until its first bytes say which tunnel
// it wants: read on the data-path loops as they come, within kMaxFirstBytes
// and kFirstBytesTimeout, while it holds a place in the name port's door.
// Then it is announced to that tunnel's agent with the bytes read so far
// (they reach the game server first), answered in its own protocol when the
// tunnel is away or the name unknown, or closed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/net/tcp_conn.h"
#include "relay/door.h"
#include "relay/first_bytes.h"
#include "relay/relay.h"

namespace relay {

inline constexpr platform::Duration kFirstBytesTimeout = 5s;

class NamedPlayer : public std::enable_shared_from_this<NamedPlayer> {
 public:
  static void Start(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Door::Ticket ticket,
                    Arrival arrival);
  // A player another node passed on by name, with the bytes it sent first,
  // for a tunnel this node does not hold online (known: it holds it
  // offline): answered as at this node's own name port.
  static void Refuse(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Arrival arrival,
                     std::string bytes, const std::string& name, bool known);

 private:
  NamedPlayer(std::shared_ptr<Relay> relay, std::shared_ptr<platform::TcpConn> tcp, Arrival arrival);
  void waitForBytes();
  void readSome();
  void route(const FirstBytes& first);
  // The tunnel is away or the name unknown: the game's own answer.
  void answer(const FirstBytes& first, const std::string& text, bool known);
  void waitForPing();
  // Sends the last bytes, half-closes, and lets the player close first
  // (a reset would drop what it was not shown yet).
  void finish(const std::string& last);
  void close();

  const std::shared_ptr<Relay> relay_;
  const std::shared_ptr<platform::TcpConn> tcp_;
  const Arrival arrival_;
  const platform::Deadline deadline_;
  std::optional<Door::Place> place_;
  std::string bytes_;     // what the player has sent so far
  size_t handshake_ = 0;  // a status client's handshake, before its request and ping
};

// The name host asks for under domain: its one label before the domain, or
// empty when it is not NAME.domain.
std::string NameUnder(const std::string& host, const std::string& domain);

}  // namespace relay
