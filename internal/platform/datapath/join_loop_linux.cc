// The data-path loops: one thread per core, each with an epoll set, moving
// the bytes of every join it holds. Both directions of a join advance as
// their sockets allow, so a slow side holds back only its own direction.
//
// Plain TCP on both sides is copied inside the kernel, socket -> pipe ->
// socket, the pipe filling and draining at once; TLS on either side goes
// through a user-space buffer, the library called from the loop's thread
// only. Pipes and buffers are taken from the loop's spares while bytes are in
// flight and handed back once a direction has nothing pending, so an idle
// join costs its two sockets and no more.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "errors/check.h"
#include "platform/datapath/data_path_linux.h"
#include "platform/datapath/linger.h"
#include "platform/sys/sigpipe.h"
#include "platform/task/tasks.h"
#include "platform/tls/tls.h"

namespace platform {
namespace {

using namespace datapath;

constexpr unsigned kMaxLoops = 4;
constexpr int kEventsPerWait = 256;
// Rounds (a fill of the pipe or buffer, then its drain) one direction may run
// per turn of the loop: a bulk transfer yields to the other joins' events
// after two pipes or buffers full (1-2 MiB), and carries on in the next turn.
constexpr int kRoundsPerTurn = 2;
// How often joins waiting for room in the memory budget try again.
constexpr Duration kRoomCheck = 10ms;
// After joins end, what they freed goes back to the system this much later:
// at most one trim a second however many end.
constexpr Duration kTrimDelay = 1s;

// The loop whose thread this is; null on every other thread.
thread_local class Loop* t_loop = nullptr;

// What epoll reports on: a join's endpoint (untagged), a set-up's socket
// wait (tag 1), a context that set-ups wait under (tag 2: its address is only
// looked up, never followed) or, as null, the loop's wake-up event. All are
// aligned, so the tag lives in the pointer's low bits: these casts are the
// point.
enum Tag : uintptr_t { kEndpoint = 0, kSocketWait = 1, kContext = 2, kTagBits = 3 };
void* tagged(const void* p, Tag tag) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) | tag);  // NOLINT(performance-no-int-to-ptr)
}
Tag tagOf(void* p) { return static_cast<Tag>(reinterpret_cast<uintptr_t>(p) & kTagBits); }
template <class T>
T* untagged(void* p) {
  uintptr_t bits = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kTagBits};
  return reinterpret_cast<T*>(bits);  // NOLINT(performance-no-int-to-ptr)
}

// A finished join, its end not yet reported.
struct Finished {
  ConnPtr a, b;
  JoinResult result;
  JoinEnd on_end;
  Linger linger;
};

class Loop {
 public:
  static std::unique_ptr<Loop> Create() {
    std::unique_ptr<Loop> loop(new Loop);
    loop->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    loop->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!loop->epoll_.valid() || !loop->wake_.valid()) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(loop->epoll_.get(), EPOLL_CTL_ADD, loop->wake_.get(), &ev) < 0) return nullptr;
    return loop;
  }

  // From any thread.
  void Add(std::unique_ptr<Join> join) { hand(incoming_, std::move(join)); }

  // From any thread.
  void AddWait(std::unique_ptr<SocketWait> wait) { hand(incoming_waits_, std::move(wait)); }

  void Run() {
    t_loop = this;
    epoll_event events[kEventsPerWait];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, ready_.empty() ? timeoutMs() : 0);
      for (int i = 0; i < n; ++i) {
        void* p = events[i].data.ptr;
        if (tagOf(p) == kSocketWait) {
          auto* w = untagged<SocketWait>(p);
          if (!w->finished) runStep(*w, events[i].events);
          continue;
        }
        if (tagOf(p) == kContext) {
          contextEnded(untagged<const Context>(p));
          continue;
        }
        auto* ep = static_cast<Endpoint*>(p);
        if (ep == nullptr) {
          adoptIncoming();
          continue;
        }
        if (ep->join().finished) continue;
        ep->Notice(events[i].events);
        progress(ep->join());
      }
      continueReady();
      retryStarved();
      expireWaits();
      releaseAcknowledged();
      trimIfDue();
      // Freed only now: later events of the same wait may name them.
      for (Join* j : finished_) delete j;
      finished_.clear();
      for (SocketWait* w : finished_waits_) delete w;
      finished_waits_.clear();
    }
  }

 private:
  Loop() = default;

  // Queues work for the loop's thread and wakes it.
  template <class T>
  void hand(std::vector<std::unique_ptr<T>>& queue, std::unique_ptr<T> work) {
    {
      std::lock_guard lock(mu_);
      queue.push_back(std::move(work));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  // The loop's own state is touched from its thread only.
  void assertOwnThread() const { KORVALE_CHECK(t_loop == this); }

  void adoptIncoming() {
    assertOwnThread();
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    std::vector<std::unique_ptr<Join>> joins;
    std::vector<std::unique_ptr<SocketWait>> waits;
    {
      std::lock_guard lock(mu_);
      joins.swap(incoming_);
      waits.swap(incoming_waits_);
    }
    for (auto& owned : waits) startWait(owned.release());
    for (auto& owned : joins) {
      Join* j = owned.release();
      ++joins_;
      for (Endpoint* ep : {&j->a, &j->b}) ep->Enter(j, &spares_);
      for (Endpoint* ep : {&j->a, &j->b}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = ep;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ep->fd(), &ev) < 0) {
          // Unwatched, the join cannot move: end it, both ways failed, once.
          auto err = ep->OpError("watch", errors::FromErrno("", errno));
          for (Direction* d : {&j->a_to_b, &j->b_to_a}) fail(*d, err);
          break;
        }
      }
      progress(*j);
    }
  }

  // Watches the wait's socket and its context, then takes its first step.
  void startWait(SocketWait* w) {
    assertOwnThread();
    w->timer = timers_.emplace(w->deadline, w);
    if (w->ctx) watchContext(w->ctx);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = tagged(w, kSocketWait);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, w->fd, &ev) < 0) {
      return finishWait(*w, errors::Fail(errors::FromErrno("watch", errno)));
    }
    if (w->ctx) {
      if (auto ended = w->ctx->Err()) return finishWait(*w, errors::Fail(*ended));
    }
    runStep(*w, 0);
  }

  void runStep(SocketWait& w, uint32_t events) {
    if (auto result = w.step(events)) finishWait(w, std::move(*result));
  }

  void expireWaits() {
    Deadline now = Now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      finishWait(*timers_.begin()->second, errors::Fail(errors::ErrTimeout));
    }
  }

  void finishWait(SocketWait& w, errors::Status status) {
    w.finished = true;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.fd, nullptr);
    timers_.erase(w.timer);
    if (w.ctx) unwatchContext(w.ctx);
    finished_waits_.push_back(&w);
    // What the steps held goes before the caller hears: a caller that ends
    // the program next must not find a connection still being freed here.
    w.step = nullptr;
    w.done(std::move(status));
  }

  // A context's descriptor is watched once however many waits it has, and
  // for as long as it has one.
  void watchContext(const ContextPtr& ctx) {
    if (ctx->event() == nullptr) return;  // it never ends
    auto [it, added] = contexts_.try_emplace(ctx.get(), ContextWatch{ctx, 0});
    ++it->second.waits;
    if (!added) return;
    epoll_event ev{};
    ev.events = EPOLLIN;  // level: it stays readable once ended
    ev.data.ptr = tagged(ctx.get(), kContext);
    // Unwatched, the waits under it still end at their deadlines.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, static_cast<int>(ctx->event()->waitable()), &ev);
  }

  void unwatchContext(const ContextPtr& ctx) {
    auto it = contexts_.find(ctx.get());
    if (it == contexts_.end() || --it->second.waits > 0) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, static_cast<int>(ctx->event()->waitable()), nullptr);
    contexts_.erase(it);
  }

  // Ends every wait under a context that has ended, with its error.
  void contextEnded(const Context* ctx) {
    auto it = contexts_.find(ctx);
    if (it == contexts_.end()) return;  // its waits ended earlier in this turn
    std::optional<errors::Error> err = it->second.ctx->Err();
    if (!err) return;
    std::vector<SocketWait*> under;
    for (auto& [deadline, w] : timers_) {
      if (w->ctx.get() == ctx) under.push_back(w);
    }
    for (SocketWait* w : under) finishWait(*w, errors::Fail(*err));
  }

  // Until the nearest socket wait's deadline, look at kept sockets, retry for
  // room or trim; -1 without any.
  int timeoutMs() const {
    std::optional<Deadline> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (!lingering_.empty() || !half_gone_.empty())
      next = std::min(next.value_or(next_linger_check_), next_linger_check_);
    if (!starved_.empty()) next = std::min(next.value_or(next_room_check_), next_room_check_);
    if (trim_at_) next = std::min(next.value_or(*trim_at_), *trim_at_);
    if (!next) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
  }

  void progress(Join& j) {
    assertOwnThread();
    bool more = false;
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
    if (more && !j.ready) {
      j.ready = true;
      ready_.push_back(&j);
    }
    if (j.wants_room && !j.starved) {
      j.starved = true;
      if (starved_.empty()) next_room_check_ = After(kRoomCheck);
      starved_.push_back(&j);
    }
  }

  // Tries the joins that found no room in the budget again, now and then:
  // room freed by any loop of the process is not announced.
  void retryStarved() {
    if (starved_.empty() || Now() < next_room_check_) return;
    std::vector<Join*> starved;
    starved.swap(starved_);
    for (Join* j : starved) {
      j->starved = false;
      j->wants_room = false;
      progress(*j);
    }
    next_room_check_ = After(kRoomCheck);
  }

  // A direction whose destination failed still empties its source while the
  // other direction has bytes to deliver: a peer whose socket is full of
  // bytes that nobody here will read might never read what we send it (two
  // data paths facing each other, each with a dead end beyond it).
  // True when its turn ended with more to read.
  bool discardInputOfFailed(Direction& d, const Direction& other) {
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

  // The joins that used up their turn with work left, in the order they did.
  void continueReady() {
    std::vector<Join*> ready;
    ready.swap(ready_);
    for (Join* j : ready) {
      j->ready = false;
      progress(*j);
    }
  }

  // Moves what the direction can until it must wait for an event, or until
  // its turn is used up (then true: it has more to do). Reads while there is
  // room, then writes while there is something to write, so that each write
  // carries as much as the source had.
  bool pump(Direction& d) {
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
      if (d.phase == Phase::kDraining && d.pending() == 0) d.phase = Phase::kClosingWrite;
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
  Step drain(Direction& d) {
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
    if (s == Step::kMoved) d.full = false;
    if (s == Step::kFailed) fail(d, *err);
    return s;
  }

  // Reads what fits in the pipe or buffer; kEnded at end of stream. Without
  // room in the budget for a pipe or buffer, kBlocked until there is some.
  Step fill(Direction& d) {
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
      // bytes: drain it before trying again.
      if (s == Step::kBlocked && d.in_pipe > 0) d.full = true;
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
    if (s == Step::kEnded) d.phase = Phase::kDraining;
    if (s == Step::kFailed) sourceFailed(d, *err);
    return s;
  }

  // A direction that filled its buffer takes a large one next, and a TLS
  // source reads ahead from then on, when the budget has room for it.
  void becomeBusy(Direction& d) {
    d.busy = true;
    if (d.src->tls() && d.read_ahead.Take(kTlsReadAheadBytes)) d.src->StartReadingAhead();
  }

  // The budget has no room for the direction now: it reads nothing until the
  // loop tries again.
  Step wantRoom(Direction& d) {
    d.src->join().wants_room = true;
    return Step::kBlocked;
  }

  // A failed read ends the source, not the bytes it gave: they still go on,
  // then the end (a game server's last line before its reset reaches the
  // player).
  void sourceFailed(Direction& d, errors::Error err) {
    d.result = errors::Fail(std::move(err));
    d.phase = Phase::kDraining;
  }

  // A failed write (or a join that cannot move) stops the direction: what is
  // in flight is dropped, and the destination's sending side is closed now.
  void fail(Direction& d, errors::Error err) {
    Join& j = d.src->join();
    if (!j.other_side_limit) {
      // One side is gone: the other direction's source is that side, so only
      // what it already gave is left to deliver. Bounded like a lingering
      // socket: a peer that stopped reading will not take the rest.
      j.other_side_limit.emplace();
      if (lingering_.empty() && half_gone_.empty()) next_linger_check_ = After(kLingerCheck);
      half_gone_.push_back(&j);
    }
    d.result = errors::Fail(std::move(err));
    d.phase = Phase::kFailed;
    d.held.clear();
    d.held_sent = 0;
    d.start = d.end = 0;
    if (d.pipe) {
      // Bytes left in it cannot be taken back: the pipe is not reused.
      d.pipe.reset();
      d.in_pipe = 0;
    }
    d.dst->AbortWrite();
  }

  // Passes the end of stream on; a TLS close-notify may have to wait for room.
  void closeWrite(Direction& d) {
    if (d.dst->CloseWrite() == Step::kBlocked) return;  // on the next event
    d.phase = Phase::kDone;
    giveBackIdle(d);
  }

  void finish(Join& j) {
    assertOwnThread();
    j.finished = true;
    if (j.ready) {
      std::erase(ready_, &j);
      j.ready = false;
    }
    if (j.starved) {
      std::erase(starved_, &j);
      j.starved = false;
    }
    if (j.other_side_limit) std::erase(half_gone_, &j);
    for (Endpoint* ep : {&j.a, &j.b}) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, ep->fd(), nullptr);
    // Both sending sides are closed already; the receiving sides stay open
    // while the peers acknowledge (a socket that shut its reading side is
    // reset by the next bytes that arrive, and its queue dropped).
    Finished done{
        j.a.Leave(), j.b.Leave(), {std::move(j.a_to_b.result), std::move(j.b_to_a.result)}, std::move(j.on_end), {}};
    finished_.push_back(&j);
    --joins_;
    if (AwaitingAck(*done.a) || AwaitingAck(*done.b)) {  // the common case needs no more
      if (lingering_.empty()) next_linger_check_ = After(kLingerCheck);
      lingering_.push_back(std::move(done));
      return;
    }
    release(done);
    released();
  }

  // Memory freed by ended joins (the spares, and what the TLS library
  // freed) goes back to the system: at once when the loop is idle, else soon.
  void released() {
    if (joins_ == 0 && lingering_.empty()) {
      trim();
    } else if (!trim_at_) {
      trim_at_ = After(kTrimDelay);
    }
  }

  void trimIfDue() {
    if (trim_at_ && Now() >= *trim_at_) trim();
  }

  void trim() {
    spares_.Clear();
    ::malloc_trim(0);
    trim_at_.reset();
  }

  // The loop lets go of the connections (their sockets close) before it
  // reports the end, so that whoever hears of it may free what they share (a
  // TLS context).
  void release(Finished& done) {
    done.a->Close();
    done.b->Close();
    done.a.reset();
    done.b.reset();
    done.on_end(std::move(done.result));
  }

  // Ends the joins with one side gone whose other direction stopped moving.
  void endStalledHalves() {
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
  void releaseAcknowledged() {
    if ((lingering_.empty() && half_gone_.empty()) || Now() < next_linger_check_) return;
    endStalledHalves();
    size_t released_now = std::erase_if(lingering_, [&](Finished& done) {
      if (done.linger.KeepWaiting(Unacknowledged(*done.a) + Unacknowledged(*done.b))) return false;
      release(done);
      return true;
    });
    if (released_now > 0) released();
    next_linger_check_ = After(kLingerCheck);
  }

  void giveBackIdle(Direction& d) {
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
  }

  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mu_;  // guards incoming_ and incoming_waits_
  std::vector<std::unique_ptr<Join>> incoming_;
  std::vector<std::unique_ptr<SocketWait>> incoming_waits_;
  // The loop thread's own:
  size_t joins_ = 0;
  std::vector<Join*> finished_;
  std::multimap<Deadline, SocketWait*> timers_;
  std::vector<SocketWait*> finished_waits_;
  struct ContextWatch {
    ContextPtr ctx;
    size_t waits;
  };
  std::map<const Context*, ContextWatch> contexts_;
  std::vector<Join*> ready_;  // joins to continue in the next turn
  // Finished joins whose sockets wait for their peers' acknowledgement.
  std::vector<Finished> lingering_;
  Deadline next_linger_check_;
  std::vector<Join*> starved_;    // joins waiting for room in the budget
  std::vector<Join*> half_gone_;  // joins with a side gone, still delivering to the other
  Deadline next_room_check_;
  std::optional<Deadline> trim_at_;  // when freed memory goes back to the system
  Spares spares_;
};

// The process's loops, started on first use and never stopped: joins may be
// running when the process exits.
class Loops {
 public:
  static Loops& Get() {
    static Loops* loops = new Loops;
    return *loops;
  }

  // Whether any loop runs (starting them on first use).
  bool Running() {
    std::call_once(started_, [this] { start(); });
    return !loops_.empty();
  }

  // A loop for the next join, round robin; null when none could start.
  Loop* Next() {
    if (!Running()) return nullptr;
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }

 private:
  void start() {
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLoops);
    for (unsigned i = 0; i < count; ++i) {
      std::unique_ptr<Loop> loop = Loop::Create();
      if (!loop) break;
      Loop* raw = loop.get();
      if (!Go([raw] { raw->Run(); })) break;
      loops_.push_back(loop.release());
    }
  }

  std::once_flag started_;
  std::vector<Loop*> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace

bool datapath::OnLoopThread() { return t_loop != nullptr; }
void datapath::AssertInLoopThread() { KORVALE_CHECK(t_loop != nullptr); }

void StartJoinLoops() { Loops::Get().Running(); }

bool SetUpOnLoops() { return Loops::Get().Running(); }

size_t DataPathMemoryBudget() { return MemoryBudget::Get().limit(); }
void SetDataPathMemoryBudget(size_t bytes) { MemoryBudget::Get().SetLimit(bytes); }

void datapath::AddWait(std::unique_ptr<SocketWait> wait) {
  // A set-up's next step stays on the loop that took its last one.
  Loop* loop = t_loop != nullptr ? t_loop : Loops::Get().Next();
  KORVALE_CHECK(loop != nullptr);  // the caller saw SetUpOnLoops(), and loops never stop
  loop->AddWait(std::move(wait));
}

errors::Status StartJoin(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader, JoinEnd on_end) {
  auto join = std::make_unique<Join>();
  Loop* loop = nullptr;
  if (join->a.Adopt(a) && join->b.Adopt(b) && &b_reader->source() == b.get()) {
    // A join that ends a set-up on a loop stays there: the set-up's first
    // wait took the next loop in turn, and taking another here would pair
    // each set-up's loop with the one after it, every join on one loop.
    loop = t_loop != nullptr ? t_loop : Loops::Get().Next();
  }
  if (loop == nullptr) return StartJoinThread(std::move(a), std::move(b), std::move(b_reader), std::move(on_end));

  IgnoreSigpipe();  // a splice into a socket whose peer has gone raises it
  bool plain = !join->a.tls() && !join->b.tls();
  for (auto [d, src, dst] :
       {std::tuple{&join->a_to_b, &join->a, &join->b}, std::tuple{&join->b_to_a, &join->b, &join->a}}) {
    d->src = src;
    d->dst = dst;
    d->in_kernel = plain;
  }
  auto held = b_reader->Peek();
  join->b_to_a.held.assign(reinterpret_cast<const char*>(held.data()), held.size());
  b_reader->Consume(held.size());
  join->on_end = std::move(on_end);
  loop->Add(std::move(join));
  return {};
}

}  // namespace platform
