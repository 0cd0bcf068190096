// The joins of a data-path loop. Plain TCP on both sides is copied inside
// the kernel, socket -> pipe -> socket, the pipe filling and draining at
// once; TLS on either side goes through a user-space buffer, the library
// called from the loop's thread only. Pipes and buffers are taken from the
// loop's spares while bytes are in flight and handed back once a direction
// has nothing pending, so an idle join costs its two sockets and no more.
#include "platform/datapath/join_engine.h"

#include <algorithm>
#include <cerrno>

#include "errors/check.h"
#include "platform/tls/tls.h"

namespace platform::datapath {

namespace {

// Rounds (a fill of the pipe or buffer, then its drain) one direction may run
// per turn of the loop: a bulk transfer yields to the other joins' events
// after two pipes or buffers full (1-2 MiB), and carries on in the next turn.
constexpr int kRoundsPerTurn = 2;
// How often joins waiting for room in the memory budget try again.
constexpr Duration kRoomCheck = 10ms;
// After joins end, what they freed goes back to the system this much later:
// at most one trim a second however many end.
constexpr Duration kTrimDelay = 1s;
// Spares that no direction took for this long are freed.
constexpr Duration kSparesCheck = 1s;

// Closes conn with a reset: its stream was cut.
void Abort(Conn& conn) {
  if (TcpConn* tcp = SocketOf(conn)) {
    tcp->Abort();
  } else {
    conn.Close();
  }
}

}  // namespace

bool MayMove(Phase from, Phase to) {
  switch (to) {
    case Phase::kCopying: return false;
    case Phase::kDraining: return from == Phase::kCopying;
    case Phase::kClosingWrite: return from == Phase::kDraining;
    case Phase::kDone: return from == Phase::kClosingWrite;
    case Phase::kFailed: return from != Phase::kDone && from != Phase::kFailed;
  }
  return false;
}

bool MayMove(JoinState from, JoinState to) {
  switch (to) {
    case JoinState::kMoving: return from == JoinState::kStarved;
    case JoinState::kStarved: return from == JoinState::kMoving;
    case JoinState::kFinished: return from != JoinState::kFinished;
  }
  return false;
}

void JoinEngine::Add(std::unique_ptr<Join> join) {
  loop_.QueueInLoop([this, j = join.release()] { adopt(j); });
}

void JoinEngine::adopt(Join* j) {
  loop_.AssertInLoopThread();
  ++joins_;
  for (Endpoint* ep : {&j->a, &j->b}) {
    ep->Enter(j, &spares_, [this, j](uint32_t ready) {
      if (j->state == JoinState::kFinished) return;
      // A reset side is gone, though a direction too full to read from it
      // would not find out: what is left is bounded from now on.
      if (ready & Ready::kFailed) boundTheRest(*j);
      progress(*j);
    });
  }
  for (Endpoint* ep : {&j->a, &j->b}) {
    if (auto added = loop_.Add(ep->watch()); !added) {
      // Unwatched, the join cannot move: end it, both ways failed, once.
      auto err = ep->OpError("watch", added.error());
      for (Direction* d : {&j->a_to_b, &j->b_to_a}) fail(*d, err);
      break;
    }
  }
  progress(*j);
}

void JoinEngine::progress(Join& j) {
  loop_.AssertInLoopThread();
  bool more = false;
  j.found_no_room = false;
  try {
    more = pump(j.a_to_b);
    more = pump(j.b_to_a) || more;
  } catch (const std::bad_alloc&) {
    // Out of memory in the middle of a move: this join ends, the others go on.
    auto err = j.a.OpError("copy", errors::FromErrno("", ENOMEM));
    for (Direction* d : {&j.a_to_b, &j.b_to_a}) {
      if (!d->ended()) fail(*d, err);
    }
  }
  more = discardInputOfFailed(j.a_to_b, j.b_to_a) || more;
  more = discardInputOfFailed(j.b_to_a, j.a_to_b) || more;
  if (j.a_to_b.ended() && j.b_to_a.ended()) {
    finish(j);
    return;
  }
  if (more && !j.continuing) {
    j.continuing = true;
    if (ready_.empty()) loop_.QueueInLoop([this] { continueReady(); });
    ready_.push_back(&j);
  }
  if (j.found_no_room && j.state == JoinState::kMoving) {
    moveTo(j, JoinState::kStarved);
    spares_.Clear();  // idle, they hold room the budget lacks
    if (!room_check_) {
      room_check_ = loop_.RunAfter(kRoomCheck, [this] {
        room_check_.reset();
        retryStarved();
      });
    }
    starved_.push_back(&j);
  }
}

// Tries the joins that found no room in the budget again, now and then:
// room freed by any loop of the process is not announced.
void JoinEngine::retryStarved() {
  std::vector<Join*> starved;
  starved.swap(starved_);
  for (Join* j : starved) {
    moveTo(*j, JoinState::kMoving);
    progress(*j);
  }
}

// The joins that used up their turn with work left, in the order they did.
void JoinEngine::continueReady() {
  std::vector<Join*> ready;
  ready.swap(ready_);
  for (Join* j : ready) {
    j->continuing = false;
    progress(*j);
  }
}

// A direction whose destination failed still empties its source while the
// other direction has bytes to deliver: a peer whose socket is full of
// bytes that nobody here will read might never read what we send it (two
// data paths facing each other, each with a dead end beyond it).
// True when its turn ended with more to read.
bool JoinEngine::discardInputOfFailed(Direction& d, const Direction& other) {
  if (d.phase != Phase::kFailed || other.ended()) return false;
  thread_local char scratch[16 * 1024];  // bytes that are dropped
  for (int calls = 0; d.src->MayRead(); ++calls) {
    if (calls == 64) return true;
    std::optional<errors::Error> err;
    size_t got = 0;
    if (d.src->Read(scratch, sizeof scratch, got, err) != Step::kMoved) return false;
  }
  return false;
}

// Moves what the direction can until it must wait for an event, or until
// its turn is used up (then true: it has more to do). Reads while there is
// room, then writes while there is something to write, so that each write
// carries as much as the source had.
bool JoinEngine::pump(Direction& d) {
  for (int round = 0; !d.ended(); ++round) {
    if (round == kRoundsPerTurn) return true;
    bool moved = false;
    while (d.phase == Phase::kCopying && !d.full && d.src->MayRead()) {
      if (fill(d) == Step::kBlocked) break;
      moved = true;
    }
    while (d.pending() > 0 && d.dst->MayWrite()) {
      if (drain(d) != Step::kMoved) break;
      moved = true;
    }
    if (d.phase == Phase::kDraining && d.pending() == 0) moveTo(d, Phase::kClosingWrite);
    if (d.phase == Phase::kClosingWrite) {
      closeWrite(d);
      return false;
    }
    if (!moved) break;
  }
  giveBackIdle(d);
  return false;
}

// Writes pending bytes: the held ones first, then the pipe or buffer.
Step JoinEngine::drain(Direction& d) {
  std::optional<errors::Error> err;
  size_t put = 0;
  Step s = Step::kBlocked;
  if (d.held_sent < d.held.size()) {
    s = d.dst->Write(d.held.data() + d.held_sent, d.held.size() - d.held_sent, put, err);
    d.held_sent += put;
  } else if (d.in_pipe > 0) {
    s = d.dst->SpliceOut(d.pipe->out.get(), d.in_pipe, put, err);
    d.in_pipe -= put;
  } else if (d.end > d.start) {
    s = d.dst->Write(d.buf->data() + d.start, d.end - d.start, put, err);
    d.start += put;
    if (d.start == d.end) d.start = d.end = 0;
  } else {
    s = d.dst->SendOut(err);
  }
  if (s == Step::kMoved) {
    d.full = false;
    if (d.delivered != nullptr) d.delivered->fetch_add(put, std::memory_order_relaxed);
  }
  if (s == Step::kFailed) fail(d, *err);
  return s;
}

// Reads what fits in the pipe or buffer; kEnded at end of stream. Without
// room in the budget for a pipe or buffer, kBlocked until there is some.
Step JoinEngine::fill(Direction& d) {
  std::optional<errors::Error> err;
  Step s = Step::kBlocked;
  if (d.in_kernel && !d.pipe) {
    Took took = spares_.TakePipe(d.pipe);
    if (took == Took::kNoRoom) return wantRoom(d);
    if (took == Took::kFailed) d.in_kernel = false;  // out of descriptors: the buffer still works
  }
  if (d.in_kernel) {
    size_t room = d.pipe->capacity - d.in_pipe;
    if (room == 0 && spares_.GrowPipe(*d.pipe)) room = d.pipe->capacity - d.in_pipe;
    size_t got = 0;
    s = room == 0 ? Step::kBlocked : d.src->SpliceIn(d.pipe->in.get(), room, d.in_pipe == 0, got, err);
    d.in_pipe += got;
    // A part-full pipe that takes no more may be out of slots rather than
    // bytes (a small pipe has 16, and a socket's bytes may come in pieces
    // smaller than a page): drain it before trying again. One that holds a
    // quarter of its size by then carries a bulk transfer, and grows.
    if (s == Step::kBlocked && d.in_pipe > 0) {
      d.full = true;
      if (d.in_pipe >= d.pipe->capacity / 4) spares_.GrowPipe(*d.pipe);
    }
  } else {
    if (!d.buf) {
      // Bytes read must find room all the way: a TLS destination's outbox
      // comes first, so that they can always be sealed and sent.
      // While the direction holds bytes, a TLS source's library holds its
      // read buffer too: that is counted with them.
      Took took = d.dst->TakeOutbox();
      if (took == Took::kTaken && d.src->tls() &&
          !d.read_ahead.Take(d.src->readsAhead() ? kTlsReadAheadBytes : kTlsRecordBytes)) {
        took = Took::kNoRoom;
      }
      if (took == Took::kTaken) took = spares_.TakeBuffer(d.busy ? kBufferBytes : kSmallBufferBytes, d.buf);
      if (took != Took::kTaken) {
        d.read_ahead.Release();
        d.dst->GiveBackOutbox();
      }
      if (took == Took::kNoRoom) return wantRoom(d);
      if (took == Took::kFailed) {
        fail(d, d.src->OpError("read", errors::FromErrno("buffer", ENOMEM)));
        return Step::kFailed;
      }
    }
    if (d.end == d.buf->size()) {
      if (!d.busy) becomeBusy(d);
      spares_.MoveToFront(d.buf, d.start, d.end);
    }
    size_t size = d.buf->size();
    if (d.end == size) {
      d.full = true;  // wait for a drain
      return Step::kBlocked;
    }
    size_t got = 0;
    s = d.src->Read(d.buf->data() + d.end, size - d.end, got, err);
    d.end += got;
  }
  if (s == Step::kEnded) moveTo(d, Phase::kDraining);
  if (s == Step::kFailed) sourceFailed(d, *err);
  return s;
}

// A direction that filled its buffer takes a large one next, and a TLS
// source reads ahead from then on, when the budget has room for it.
void JoinEngine::becomeBusy(Direction& d) {
  d.busy = true;
  if (d.src->tls() && d.read_ahead.Take(kTlsReadAheadBytes)) d.src->StartReadingAhead();
}

// The budget has no room for the direction now: it reads nothing until the
// loop tries again.
Step JoinEngine::wantRoom(Direction& d) {
  d.src->join().found_no_room = true;
  return Step::kBlocked;
}

// A failed read ends the source, not the bytes it gave: they still go on,
// then the end (a game server's last line before its reset reaches the
// player), within the limits for the rest.
void JoinEngine::sourceFailed(Direction& d, errors::Error err) {
  d.result = errors::Fail(std::move(err));
  moveTo(d, Phase::kDraining);
  boundTheRest(d.src->join());
}

// One side is gone: only what it already gave is left to deliver, bounded
// like a lingering socket (a peer that stopped reading will not take the
// rest).
void JoinEngine::boundTheRest(Join& j) {
  if (j.other_side_limit) return;
  j.other_side_limit.emplace();
  checkLingerSoon();
  half_gone_.push_back(&j);
}

// A failed write (or a join that cannot move) stops the direction: what is
// in flight is dropped, and the destination is reset when the join ends
// (an end of stream would tell its peer that it has everything).
void JoinEngine::fail(Direction& d, errors::Error err) {
  boundTheRest(d.src->join());
  d.result = errors::Fail(std::move(err));
  moveTo(d, Phase::kFailed);
  d.dst_end = DestinationEnd::kReset;
  d.held.clear();
  d.held_sent = 0;
  d.start = d.end = 0;
  if (d.pipe) {
    // Bytes left in it cannot be taken back: the pipe is not reused.
    d.pipe.reset();
    d.in_pipe = 0;
  }
  d.dst->DropUnsent();
}

// Passes the end of stream on; a TLS close-notify may have to wait for room.
void JoinEngine::closeWrite(Direction& d) {
  if (!d.result) return passFailureOn(d);
  if (d.dst->CloseWrite() == Step::kBlocked) return;  // on the next event
  moveTo(d, Phase::kDone);
  giveBackIdle(d);
}

// The source failed (a reset, a failed read) and what it gave is delivered.
// Its side is gone, so the join ends: the other direction, towards it,
// stops, and the destination is reset once it has acknowledged those bytes,
// rather than told that the stream ended.
void JoinEngine::passFailureOn(Direction& d) {
  moveTo(d, Phase::kDone);
  d.dst_end = DestinationEnd::kResetWhenAcknowledged;
  giveBackIdle(d);
  Join& j = d.src->join();
  Direction& towards_gone = &d == &j.a_to_b ? j.b_to_a : j.a_to_b;
  if (!towards_gone.ended()) fail(towards_gone, d.result.error());
}

void JoinEngine::moveTo(Direction& d, Phase to) {
  KORVALE_CHECK(MayMove(d.phase, to));
  d.phase = to;
}

void JoinEngine::moveTo(Join& j, JoinState to) {
  KORVALE_CHECK(MayMove(j.state, to));
  j.state = to;
}

void JoinEngine::finish(Join& j) {
  loop_.AssertInLoopThread();
  if (j.continuing) {
    std::erase(ready_, &j);
    j.continuing = false;
  }
  if (j.state == JoinState::kStarved) std::erase(starved_, &j);
  moveTo(j, JoinState::kFinished);
  if (j.other_side_limit) std::erase(half_gone_, &j);
  for (Endpoint* ep : {&j.a, &j.b}) loop_.Remove(ep->watch());
  checkSparesSoon();  // leaving, the endpoints give their buffers back
  // Both sending sides are closed already; the receiving sides stay open
  // while the peers acknowledge (a socket that shut its reading side is
  // reset by the next bytes that arrive, and its queue dropped).
  Finished done{j.a.Leave(),         j.b.Leave(), {std::move(j.a_to_b.result), std::move(j.b_to_a.result)},
                std::move(j.on_end), {},          j.b_to_a.dst_end,
                j.a_to_b.dst_end};
  // Bytes were dropped on the way to these: they are reset now, their
  // acknowledgements of no use.
  for (auto [conn, end] : {std::pair{done.a.get(), done.a_end}, std::pair{done.b.get(), done.b_end}}) {
    if (end == DestinationEnd::kReset) Abort(*conn);
  }
  if (finished_.empty()) loop_.QueueInLoop([this] { freeFinished(); });
  finished_.push_back(&j);
  --joins_;
  if (unacknowledged(done) > 0) {  // the common case needs no more
    checkLingerSoon();
    lingering_.push_back(std::move(done));
    return;
  }
  release(done);
  released();
}

void JoinEngine::freeFinished() {
  for (Join* j : finished_) delete j;
  finished_.clear();
}

// Memory freed by ended joins (the spares, and what the TLS library
// freed) goes back to the system: at once when the loop is idle, else soon.
void JoinEngine::released() {
  if (joins_ == 0 && lingering_.empty()) {
    trim();
  } else if (!trim_) {
    trim_ = loop_.RunAfter(kTrimDelay, [this] { trim(); });
  }
}

void JoinEngine::trim() {
  if (trim_) loop_.Cancel(*trim_);
  trim_.reset();
  spares_.Clear();
  ReturnFreeMemory();
}

// The loop lets go of the connections (their sockets close) before it
// reports the end, so that whoever hears of it may free what they share (a
// TLS context).
void JoinEngine::release(Finished& done) {
  for (auto [conn, end] : {std::pair{done.a.get(), done.a_end}, std::pair{done.b.get(), done.b_end}}) {
    if (end == DestinationEnd::kHalfClose) {
      conn->Close();
    } else {
      Abort(*conn);  // a second time for a reset one: harmless
    }
  }
  done.a.reset();
  done.b.reset();
  done.on_end(std::move(done.result));
}

// What the peers of a finished join have yet to acknowledge, but for the
// ones reset already.
size_t JoinEngine::unacknowledged(Finished& done) {
  size_t unacked = 0;
  if (done.a_end != DestinationEnd::kReset) unacked += Unacknowledged(*done.a);
  if (done.b_end != DestinationEnd::kReset) unacked += Unacknowledged(*done.b);
  return unacked;
}

// Kept sockets and joins with a side gone are looked at every kLingerCheck
// while there are any: the system tells no one when the last
// acknowledgement arrives.
void JoinEngine::checkLingerSoon() {
  if (linger_check_) return;
  linger_check_ = loop_.RunAfter(kLingerCheck, [this] {
    linger_check_.reset();
    releaseAcknowledged();
    if (!lingering_.empty() || !half_gone_.empty()) checkLingerSoon();
  });
}

// Ends the joins with one side gone whose other direction stopped moving.
void JoinEngine::endStalledHalves() {
  std::vector<Join*> stalled;
  for (Join* j : half_gone_) {
    if (!j->other_side_limit->KeepWaiting(j->a_to_b.pending() + j->b_to_a.pending())) stalled.push_back(j);
  }
  for (Join* j : stalled) {
    for (Direction* d : {&j->a_to_b, &j->b_to_a}) {
      if (!d->ended()) fail(*d, j->a.OpError("copy", errors::ErrTimeout));
    }
    progress(*j);  // both directions close their destinations now, and the join ends
  }
}

// Lets go of the kept joins whose peers have acknowledged everything, or
// that waited as long as Linger allows.
void JoinEngine::releaseAcknowledged() {
  endStalledHalves();
  size_t released_now = std::erase_if(lingering_, [&](Finished& done) {
    if (done.linger.KeepWaiting(unacknowledged(done))) return false;
    release(done);
    return true;
  });
  if (released_now > 0) released();
}

// While the loop keeps spares, the ones not taken since the last look are
// freed: the room they hold may be what another loop waits for.
void JoinEngine::checkSparesSoon() {
  if (spares_check_) return;
  spares_check_ = loop_.RunAfter(kSparesCheck, [this] {
    spares_check_.reset();
    if (spares_.FreeUntaken()) checkSparesSoon();
  });
}

void JoinEngine::giveBackIdle(Direction& d) {
  if (d.pipe && d.in_pipe == 0) {
    d.full = false;
    spares_.Give(std::move(d.pipe));
    d.pipe.reset();
  }
  if (d.buf && d.start == d.end) {
    d.full = false;
    spares_.Give(std::move(d.buf));
    d.buf.reset();
    d.read_ahead.Release();
  }
  if (!d.buf) d.dst->GiveBackOutbox();
  checkSparesSoon();
}
}  // namespace platform::datapath
