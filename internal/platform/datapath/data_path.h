// A join on a data-path loop: its two endpoints and the two directions
// between them, and a socket a loop waits on while a connection is set up. Include
// only from the data path's own files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/datapath/endpoint.h"
#include "platform/datapath/join.h"
#include "platform/datapath/linger.h"
#include "platform/datapath/spares.h"
#include "platform/loop/watch.h"
#include "platform/net/buffered_reader.h"
#include "platform/task/context.h"

namespace platform::datapath {

// Where a direction is in its life. Each step only goes forward; kFailed
// may come from any step before the end.
enum class Phase {
  kCopying,       // the source is open: read, then write on
  kDraining,      // the source ended (or a read failed): deliver the rest
  kClosingWrite,  // all delivered: pass the end on (a TLS close-notify may wait for room)
  kDone,          // the end is passed on, or the destination's reset awaits the join's end
  // A write failed, or the join cannot go on: what was in flight is dropped
  // and the destination will be reset.
  kFailed,
};

// Whether a direction may go from one phase to another.
bool MayMove(Phase from, Phase to);

// How a direction's destination learns of its end. A stream that was cut
// must not look complete: only a clean end of the source is passed on as
// an end of stream.
enum class DestinationEnd {
  kHalfClose,              // the source ended its stream
  kResetWhenAcknowledged,  // the source failed: a reset once the bytes it gave are acknowledged
  kReset,                  // bytes were dropped: a reset when the join ends
};

struct Direction {
  Endpoint* src = nullptr;
  Endpoint* dst = nullptr;
  Phase phase = Phase::kCopying;
  errors::Status result;   // why the source ended, when it failed
  bool in_kernel = false;  // splice through a pipe, else the buffer
  std::string held;        // bytes the source's reader held: they go first
  size_t held_sent = 0;
  BufferPtr buf;    // while bytes are in flight
  Room read_ahead;  // a TLS source's read buffer, counted while buf is held
  size_t start = 0, end = 0;
  bool busy = false;           // it filled its buffer: the next one is large
  std::unique_ptr<Pipe> pipe;  // while bytes are in flight
  size_t in_pipe = 0;
  bool full = false;  // the last fill found no room: drain first
  DestinationEnd dst_end = DestinationEnd::kHalfClose;
  std::atomic<uint64_t>* delivered = nullptr;  // the join's counts of this way, if any

  bool ended() const { return phase == Phase::kDone || phase == Phase::kFailed; }
  size_t pending() const {
    return phase == Phase::kFailed ? 0 : held.size() - held_sent + (end - start) + in_pipe + dst->unsent();
  }
};

// Where a join is in its life, and so on which of its loop's lists.
enum class JoinState {
  kMoving,    // its directions move as their sockets report
  kStarved,   // it found no room in the budget: on the loop's list to try again
  kFinished,  // both directions ended: its end is reported, it is freed soon
};

// Whether a join may go from one state to another.
bool MayMove(JoinState from, JoinState to);

struct Join {
  Endpoint a, b;
  Direction a_to_b, b_to_a;
  JoinEnd on_end;
  std::shared_ptr<JoinCounts> counts;  // kept while the directions count into it
  JoinState state = JoinState::kMoving;
  bool continuing = false;     // used up its turn: on the loop's list to continue
  bool found_no_room = false;  // in this progress, a direction found no room in the budget
  // Once a direction failed: how long the other may take to deliver the rest.
  std::optional<Linger> other_side_limit;
};

// One step of a connection's set-up that a loop waits on: a connect, a TLS
// handshake, a reply line. step runs on the loop's thread when the wait
// starts (ready 0) and on each report about fd until it returns a result;
// done then runs once with it. Or done runs with errors::ErrTimeout at the
// deadline, or with ctx's error once ctx ends, whichever comes first. A step
// that returns no result tells the watch what it waits for (a poller that
// is level-triggered waits for that alone). fd is watched from the start to
// the end of the wait only: the caller keeps the connection.
struct SocketWait {
  NativeSocket fd = kNoSocket;
  ContextPtr ctx;  // null: only the deadline ends the wait early
  Deadline deadline = kNoDeadline;
  std::function<std::optional<errors::Status>(Watch& watch, uint32_t ready)> step;
  std::function<void(errors::Status)> done;
};

// Hands a wait to a loop: the caller's own when it runs on one, else the
// next. Only where SetUpOnLoops().
void AddWait(std::unique_ptr<SocketWait> wait);

}  // namespace platform::datapath
