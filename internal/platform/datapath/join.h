// StartJoin: the two ends of a proxied stream, copied both ways on the
// data-path loops; and the steps of a connection's set-up that the loops
// wait on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/net/buffered_reader.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"

namespace platform {

// How each direction of a join ended: success when its source ended its
// stream, else the read or write error that stopped it.
struct JoinResult {
  errors::Status a_to_b;
  errors::Status b_to_a;
};

// The bytes joins have delivered each way, counted as they go (not when a
// join ends): for whoever reports on traffic. Several joins may share one.
struct JoinCounts {
  std::atomic<uint64_t> a_to_b{0};
  std::atomic<uint64_t> b_to_a{0};
};

// Half-closes conn's sending side, or closes it fully where that fails.
void CloseWriteOrClose(Conn& conn);

// What a join calls once both directions have ended and both connections
// are closed: after their peers have acknowledged every byte they were sent
// (or reset them), at most kLingerLimit later. It runs on the join's loop
// (or, with a bridged side, on its pump's thread once that has written its
// last bytes out) and must not block.
using JoinEnd = std::function<void(JoinResult)>;

// Copies a -> b and b -> a until both directions have ended, returning at
// once. b is read through b_reader (whose source it must be), so the bytes
// it already holds reach a first. A clean end of a source is passed on as a
// half-close; a failed one as a reset, once the bytes before it are
// acknowledged; counts, when given, grow with every write. The join runs on a data-path loop (one per core: no thread
// per join; on Linux plain TCP is copied inside the kernel): the calling
// loop's when called on one (a set-up's last step), else the next in turn.
// A connection with no socket of ours under it is bridged onto one first
// (bridge.h). Nobody else may read, write or half-close a or b from here on
// (a Close from anywhere ends the join early). Fails only when no loop runs
// or a bridge cannot be made; both connections are closed then.
errors::Status StartJoin(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader, JoinEnd on_end,
                         std::shared_ptr<JoinCounts> counts = nullptr);

// Calls ready once reader, over conn, holds a whole line (or is full, or its
// source failed: ReadUntilLF then returns without waiting), or with
// errors::ErrTimeout once the deadline passes: the wait for a reply before a
// join, without a thread for it. On the data-path loops for TCP and TLS
// connections (ready runs on a loop's thread and must not block; nobody else
// may read conn meanwhile); otherwise ready runs at once on the calling
// thread, and the read that follows blocks within conn's own deadline.
void WhenLineReady(ConnPtr conn, std::shared_ptr<BufferedReader> reader, Deadline deadline,
                   std::function<void(errors::Status)> ready);

// Whether connections are set up on the data-path loops: once a loop runs
// (loops never stop; StartJoinLoops starts them). Without one the calls
// below wait on the calling thread.
bool SetUpOnLoops();

// Completes dial as dial.Finish() would, the connects waited on by a loop
// (done runs on its thread and must not block; the next set-up step the
// caller takes there stays on that loop). A connect that has already ended
// (on loopback, at once) is taken here: done then runs on this thread.
void FinishOnLoop(PendingDial dial, std::function<void(errors::Result<std::shared_ptr<TcpConn>>)> done);

// Calls done once tcp has bytes to read (or its peer ended or reset it), or
// with errors::ErrTimeout at the deadline: on a loop, like FinishOnLoop's.
void WhenReadable(std::shared_ptr<TcpConn> tcp, Deadline deadline, std::function<void(errors::Status)> done);

// Runs the handshake of conn (from TlsClient::Prepare or TlsServer::Prepare) on a loop,
// within the deadline and ctx: done runs on the loop's thread, like
// FinishOnLoop's.
void HandshakeOnLoop(const ContextPtr& ctx, Deadline deadline, std::shared_ptr<TlsConn> conn,
                     std::function<void(errors::Status)> done);

// Starts the data-path loops now rather than with the first join, once for
// the process; whether any runs.
bool StartJoinLoops();

// The loops' budget of bytes in flight (buffers and pipes), for the whole
// process: a share of the memory it may use.
size_t DataPathMemoryBudget();
// Sets that budget, for tests that show what a tight one does.
void SetDataPathMemoryBudget(size_t bytes);

}  // namespace platform
