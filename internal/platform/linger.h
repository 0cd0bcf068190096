// Letting go of a finished connection only once its peer has what it was
// sent. Closing a socket with bytes still queued is a gamble: a host short of
// TCP memory resets such an orphan and drops its queue, and the peer's stream
// arrives short. So a join keeps its sockets until the peer has acknowledged
// everything (or reset the connection), within kLingerLimit.
#pragma once

#include <chrono>

#include "platform/conn.h"
#include "platform/time.h"

namespace platform {

class TcpConn;

using namespace std::chrono_literals;

// How long a finished connection is kept for its peer's acknowledgement.
inline constexpr Duration kLingerLimit = 30s;
// How often a kept connection is looked at: the system tells no one when the
// last acknowledgement arrives.
inline constexpr Duration kLingerCheck = 20ms;

// The TCP socket under conn (plain or TLS), or null for other connections.
TcpConn* SocketOf(Conn& conn);

// Whether conn's peer has yet to acknowledge bytes it was sent.
bool AwaitingAck(Conn& conn);

// Blocks until conn no longer awaits an acknowledgement, or until give_up:
// for code with a thread of its own.
void AwaitAck(Conn& conn, Deadline give_up = After(kLingerLimit));

}  // namespace platform
