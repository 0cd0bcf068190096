// Letting go of a finished connection only once its peer has what it was
// sent. Closing a socket with bytes still queued is a gamble: a host short of
// TCP memory resets such an orphan and drops its queue, and the peer's stream
// arrives short. So a join keeps its sockets while their peers acknowledge
// what they hold (or until they reset the connections): for kLingerLimit at
// most, and no longer than kLingerStall after the last progress (a peer that
// stopped reading will not take the rest).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/clock/time.h"
#include "platform/net/conn.h"

namespace platform {

class TcpConn;

using namespace std::chrono_literals;

inline constexpr Duration kLingerLimit = 30s;
inline constexpr Duration kLingerStall = 3s;
// How often a kept connection is looked at: the system tells no one when the
// last acknowledgement arrives.
inline constexpr Duration kLingerCheck = 20ms;

// The TCP socket under conn (plain or TLS), or null for other connections.
TcpConn* SocketOf(Conn& conn);

// Bytes (and the FIN) conn's peer has yet to acknowledge; 0 once it has
// them all, or reset the connection, or where the system cannot tell.
size_t Unacknowledged(Conn& conn);
inline bool AwaitingAck(Conn& conn) { return Unacknowledged(conn) > 0; }

// The wait of one finished join for its peers.
class Linger {
 public:
  // Whether to go on waiting, now that the peers have unacked bytes left.
  bool KeepWaiting(size_t unacked);

 private:
  Deadline give_up_ = After(kLingerLimit);
  Deadline stalled_at_ = After(kLingerStall);
  size_t unacked_ = SIZE_MAX;
};

// Blocks while a's and b's peers acknowledge what they hold, as Linger
// allows: for code with a thread of its own. b may be null.
void AwaitAcks(Conn& a, Conn* b = nullptr);

}  // namespace platform
