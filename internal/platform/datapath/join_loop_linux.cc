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
#include <fcntl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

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
thread_local const class Loop* t_loop = nullptr;

// What epoll reports on: a join's endpoint, a line wait (the pointer's low
// bit set: both are aligned) or, as null, the loop's wake-up event.
void* tagged(LineWait* w) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(w) | 1); }
LineWait* asLineWait(void* p) {
  auto bits = reinterpret_cast<uintptr_t>(p);
  return (bits & 1) != 0 ? reinterpret_cast<LineWait*>(bits & ~uintptr_t{1}) : nullptr;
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
  void AddWait(std::unique_ptr<LineWait> wait) { hand(incoming_waits_, std::move(wait)); }

  void Run() {
    t_loop = this;
    epoll_event events[kEventsPerWait];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, ready_.empty() ? timeoutMs() : 0);
      for (int i = 0; i < n; ++i) {
        if (LineWait* w = asLineWait(events[i].data.ptr)) {
          if (!w->finished) readLine(*w);
          continue;
        }
        auto* ep = static_cast<Endpoint*>(events[i].data.ptr);
        if (ep == nullptr) {
          adoptIncoming();
          continue;
        }
        if (ep->join->finished) continue;
        uint32_t what = events[i].events;
        if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ep->readable = true;
        if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ep->writable = true;
        progress(*ep->join);
      }
      continueReady();
      retryStarved();
      expireWaits();
      releaseAcknowledged();
      trimIfDue();
      // Freed only now: later events of the same wait may name them.
      for (Join* j : finished_) delete j;
      finished_.clear();
      for (LineWait* w : finished_waits_) delete w;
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
  void assertOwnThread() const { assert(t_loop == this); }

  void adoptIncoming() {
    assertOwnThread();
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    std::vector<std::unique_ptr<Join>> joins;
    std::vector<std::unique_ptr<LineWait>> waits;
    {
      std::lock_guard lock(mu_);
      joins.swap(incoming_);
      waits.swap(incoming_waits_);
    }
    for (auto& owned : waits) {
      LineWait* w = owned.release();
      w->timer = timers_.emplace(w->deadline, w);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = tagged(w);
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, w->ep.fd(), &ev) < 0) {
        w->reader->CommitError(w->ep.tcp->OpError("watch", errors::FromErrno("", errno)));
      }
      readLine(*w);
    }
    for (auto& owned : joins) {
      Join* j = owned.release();
      ++joins_;
      for (Endpoint* ep : {&j->a, &j->b}) {
        ep->spares = &spares_;
        if (ep->ssl != nullptr) {
          openOutbox(*ep);
          SSL_set_default_read_buffer_len(ep->ssl, kTlsRecordBytes);  // until it is busy
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = ep;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ep->fd(), &ev) < 0) {
          // Unwatched, the join cannot move: end it, both ways failed.
          auto err = ep->tcp->OpError("watch", errors::FromErrno("", errno));
          for (Direction* d : {&j->a_to_b, &j->b_to_a}) fail(*d, err);
        }
      }
      progress(*j);
    }
  }

  // Reads what the socket holds into the reader until a line is there.
  void readLine(LineWait& w) {
    assertOwnThread();
    while (!w.reader->LineReady()) {
      std::span<std::byte> room = w.reader->Room();
      std::optional<errors::Error> err;
      size_t got = 0;
      Step s = readSome(w.ep, reinterpret_cast<char*>(room.data()), room.size(), got, err);
      if (s == Step::kBlocked) return;
      if (s == Step::kMoved) w.reader->Commit(got);
      if (s == Step::kEnded) w.reader->CommitError(errors::ErrEOF);
      if (s == Step::kFailed) w.reader->CommitError(*err);
    }
    finishWait(w, {});
  }

  void expireWaits() {
    Deadline now = Now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      LineWait& w = *timers_.begin()->second;
      finishWait(w, errors::Fail(w.ep.tcp->OpError("read", errors::ErrTimeout)));
    }
  }

  void finishWait(LineWait& w, errors::Status status) {
    w.finished = true;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.ep.fd(), nullptr);
    w.ep.conn.reset();  // the caller keeps its own: ours goes before it hears
    w.ep.tcp = nullptr;
    w.ep.ssl = nullptr;
    timers_.erase(w.timer);
    finished_waits_.push_back(&w);
    w.ready(std::move(status));
  }

  // Until the nearest line wait's deadline, look at kept sockets, retry for
  // room or trim; -1 without any.
  int timeoutMs() const {
    std::optional<Deadline> next;
    if (!timers_.empty()) next = timers_.begin()->first;
    if (!lingering_.empty() || !half_gone_.empty()) next = std::min(next.value_or(next_linger_check_), next_linger_check_);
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
      auto err = j.a.tcp->OpError("copy", errors::FromErrno("", ENOMEM));
      for (Direction* d : {&j.a_to_b, &j.b_to_a}) {
        if (!d->done) {
          fail(*d, err);
          d->done = true;
        }
      }
    }
    more = discardInputOfFailed(j.a_to_b, j.b_to_a) || more;
    more = discardInputOfFailed(j.b_to_a, j.a_to_b) || more;
    if (j.a_to_b.done && j.b_to_a.done) {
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
    if (!d.failed || other.done) return false;
    thread_local char scratch[16 * 1024];  // bytes that are dropped
    for (int calls = 0; d.src->mayRead(); ++calls) {
      if (calls == 64) return true;
      std::optional<errors::Error> err;
      size_t got = 0;
      if (readSome(*d.src, scratch, sizeof scratch, got, err) != Step::kMoved) return false;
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
    for (int round = 0; !d.done; ++round) {
      if (round == kRoundsPerTurn) return true;
      bool moved = false;
      while (!d.src_ended && !d.full && d.src->mayRead()) {
        Step s = fill(d);
        if (s == Step::kBlocked) break;
        moved = true;
      }
      while (d.pending() > 0 && d.dst->mayWrite()) {
        if (drain(d) != Step::kMoved) break;
        moved = true;
      }
      if (d.src_ended && d.pending() == 0) {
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
    Step s;
    if (d.held_sent < d.held.size()) {
      s = writeSome(*d.dst, d.held.data() + d.held_sent, d.held.size() - d.held_sent, put, err);
      d.held_sent += put;
    } else if (d.in_pipe > 0) {
      ssize_t r = ::splice(d.pipe->out.get(), nullptr, d.dst->fd(), nullptr, d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (r > 0) {
        d.in_pipe -= static_cast<size_t>(r);
        s = Step::kMoved;
      } else if (r == 0 || errno == EAGAIN || errno == EINTR) {
        if (r < 0 && errno == EAGAIN) d.dst->writable = false;
        s = Step::kBlocked;
      } else {
        err = d.dst->tcp->OpError("write", errors::FromErrno("", errno));
        s = Step::kFailed;
      }
    } else if (d.end > d.start) {
      s = writeSome(*d.dst, d.buf->data() + d.start, d.end - d.start, put, err);
      d.start += put;
      if (d.start == d.end) d.start = d.end = 0;
    } else {
      s = sendOut(*d.dst);
      if (s == Step::kFailed) err = d.dst->tcp->OpError("write", errors::FromErrno("", d.dst->out_errno));
    }
    if (s == Step::kMoved) d.full = false;
    if (s == Step::kFailed) fail(d, *err);
    return s;
  }

  // Reads what fits in the pipe or buffer; kEnded at end of stream. Without
  // room in the budget for a pipe or buffer, kBlocked until there is some.
  Step fill(Direction& d) {
    std::optional<errors::Error> err;
    Step s;
    if (d.in_kernel && !d.pipe) {
      Took took = spares_.TakePipe(d.pipe);
      if (took == Took::kNoRoom) return wantRoom(d);
      if (took == Took::kFailed) d.in_kernel = false;  // out of descriptors: the buffer still works
    }
    if (d.in_kernel) {
      size_t room = d.pipe->capacity - d.in_pipe;
      if (room == 0 && spares_.GrowPipe(*d.pipe)) room = d.pipe->capacity - d.in_pipe;
      ssize_t r = room == 0 ? -1 : ::splice(d.src->fd(), nullptr, d.pipe->in.get(), nullptr, room,
                                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (room == 0 || (r < 0 && errno == EAGAIN)) {
        // An empty pipe means an empty socket; a part-full one may be out of
        // slots rather than bytes: drain it before trying again.
        if (d.in_pipe == 0) {
          d.src->readable = false;
        } else {
          d.full = true;
        }
        s = Step::kBlocked;
      } else if (r > 0) {
        d.in_pipe += static_cast<size_t>(r);
        s = Step::kMoved;
      } else if (r == 0) {
        s = Step::kEnded;
      } else if (errno == EINTR) {
        s = Step::kBlocked;
      } else {
        err = d.src->tcp->OpError("read", errors::FromErrno("", errno));
        s = Step::kFailed;
      }
    } else {
      if (!d.buf) {
        // Bytes read must find room all the way: a TLS destination's outbox
        // comes first, so that they can always be sealed and sent.
        // While the direction holds bytes, a TLS source's library holds its
        // read buffer too: that is counted with them.
        Took took = d.dst->ssl != nullptr ? takeOutbox(*d.dst) : Took::kTaken;
        if (took == Took::kTaken && d.src->ssl != nullptr &&
            !d.read_ahead.Take(d.src->reads_ahead ? kTlsReadAheadBytes : kTlsRecordBytes)) {
          took = Took::kNoRoom;
        }
        if (took == Took::kTaken) took = spares_.TakeBuffer(d.busy ? kBufferBytes : kSmallBufferBytes, d.buf);
        if (took != Took::kTaken) {
          d.read_ahead.Release();
          giveBackOutbox(*d.dst);
        }
        if (took == Took::kNoRoom) return wantRoom(d);
        if (took == Took::kFailed) {
          fail(d, d.src->tcp->OpError("read", errors::FromErrno("buffer", ENOMEM)));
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
      s = readSome(*d.src, d.buf->data() + d.end, size - d.end, got, err);
      d.end += got;
    }
    if (s == Step::kEnded) d.src_ended = true;
    if (s == Step::kFailed) sourceFailed(d, *err);
    return s;
  }

  // A direction that filled its buffer takes a large one next, and a TLS
  // source reads ahead from then on, when the budget has room for it.
  void becomeBusy(Direction& d) {
    d.busy = true;
    if (d.src->ssl != nullptr && d.read_ahead.Take(kTlsReadAheadBytes)) {
      d.src->reads_ahead = true;
      SSL_set_default_read_buffer_len(d.src->ssl, kTlsReadAheadBytes);
    }
  }

  // The budget has no room for the direction now: it reads nothing until the
  // loop tries again.
  Step wantRoom(Direction& d) {
    d.src->join->wants_room = true;
    return Step::kBlocked;
  }

  // A failed read ends the source, not the bytes it gave: they still go on,
  // then the end (a game server's last line before its reset reaches the
  // player).
  void sourceFailed(Direction& d, errors::Error err) {
    d.result = errors::Fail(std::move(err));
    d.src_ended = true;
  }

  // A failed write (or a join that cannot move) stops the direction: what is
  // in flight is dropped, and the destination's sending side is closed next.
  void fail(Direction& d, errors::Error err) {
    Join& j = *d.src->join;
    if (!j.other_side_limit) {
      // One side is gone: the other direction's source is that side, so only
      // what it already gave is left to deliver. Bounded like a lingering
      // socket: a peer that stopped reading will not take the rest.
      j.other_side_limit.emplace();
      if (lingering_.empty() && half_gone_.empty()) next_linger_check_ = After(kLingerCheck);
      half_gone_.push_back(&j);
    }
    d.result = errors::Fail(std::move(err));
    d.src_ended = true;
    d.failed = true;
    d.held.clear();
    d.held_sent = 0;
    d.start = d.end = 0;
    if (d.pipe) {
      // Bytes left in it cannot be taken back: the pipe is not reused.
      d.pipe.reset();
      d.in_pipe = 0;
    }
  }

  // Passes the end of stream on; a TLS close-notify may have to wait for room.
  void closeWrite(Direction& d) {
    Endpoint& dst = *d.dst;
    if (dst.ssl == nullptr) {
      CloseWriteOrClose(*dst.conn);
    } else {
      if (!d.shutdown_sent) {
        ERR_clear_error();
        int r = SSL_shutdown(dst.ssl);
        int code = r < 0 ? SSL_get_error(dst.ssl, r) : SSL_ERROR_NONE;
        if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) return;  // on the next event
        d.shutdown_sent = code == SSL_ERROR_NONE;
        if (!d.shutdown_sent) dst.conn->Close();
      }
      if (d.shutdown_sent) {
        Step sent = sendOut(dst);
        if (sent == Step::kBlocked) return;
        if (sent == Step::kFailed) dst.conn->Close();
      }
    }
    d.done = true;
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
    for (Endpoint* ep : {&j.a, &j.b}) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, ep->fd(), nullptr);
      closeOutbox(*ep);
    }
    // Both sending sides are closed already; the receiving sides stay open
    // while the peers acknowledge (a socket that shut its reading side is
    // reset by the next bytes that arrive, and its queue dropped).
    Finished done{std::move(j.a.conn), std::move(j.b.conn), {std::move(j.a_to_b.result), std::move(j.b_to_a.result)},
                  std::move(j.on_end), {}};
    for (Endpoint* ep : {&j.a, &j.b}) {
      ep->tcp = nullptr;
      ep->ssl = nullptr;
    }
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
        if (!d->done) fail(*d, j->a.tcp->OpError("copy", errors::ErrTimeout));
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
    if (!d.buf && d.dst->ssl != nullptr) giveBackOutbox(*d.dst);
  }

  UniqueFd epoll_;
  UniqueFd wake_;
  std::mutex mu_;  // guards incoming_ and incoming_waits_
  std::vector<std::unique_ptr<Join>> incoming_;
  std::vector<std::unique_ptr<LineWait>> incoming_waits_;
  // The loop thread's own:
  size_t joins_ = 0;
  std::vector<Join*> finished_;
  std::multimap<Deadline, LineWait*> timers_;
  std::vector<LineWait*> finished_waits_;
  std::vector<Join*> ready_;  // joins to continue in the next turn
  // Finished joins whose sockets wait for their peers' acknowledgement.
  std::vector<Finished> lingering_;
  Deadline next_linger_check_;
  std::vector<Join*> starved_;  // joins waiting for room in the budget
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

  // A loop for the next join, round robin; null when none could start.
  Loop* Next() {
    std::call_once(started_, [this] { start(); });
    if (loops_.empty()) return nullptr;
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

// The socket and TLS session under conn, when a loop can move it.
bool endpointFor(const ConnPtr& conn, Endpoint& ep) {
  if (auto* tcp = dynamic_cast<TcpConn*>(conn.get())) {
    ep.tcp = tcp;
  } else if (auto* tls = dynamic_cast<TlsConn*>(conn.get())) {
    ep.tcp = tls->tcp().get();
    ep.ssl = tls->ssl();
    // Records go out as they fill, and a retried write may come from a moved buffer.
    SSL_set_mode(ep.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  } else {
    return false;
  }
  ep.conn = conn;
  return true;
}

}  // namespace

bool datapath::OnLoopThread() { return t_loop != nullptr; }

void StartJoinLoops() { Loops::Get().Next(); }

size_t DataPathMemoryBudget() { return MemoryBudget::Get().limit(); }
void SetDataPathMemoryBudget(size_t bytes) { MemoryBudget::Get().SetLimit(bytes); }

void WhenLineReady(ConnPtr conn, std::shared_ptr<BufferedReader> reader, Deadline deadline,
                   std::function<void(errors::Status)> ready) {
  auto wait = std::make_unique<LineWait>();
  Loop* loop = nullptr;
  if (endpointFor(conn, wait->ep) && &reader->source() == conn.get()) loop = Loops::Get().Next();
  if (loop == nullptr) {
    ready({});
    return;
  }
  wait->reader = std::move(reader);
  wait->deadline = deadline;
  wait->ready = std::move(ready);
  loop->AddWait(std::move(wait));
}

errors::Status StartJoin(ConnPtr a, ConnPtr b, std::shared_ptr<BufferedReader> b_reader, JoinEnd on_end) {
  auto join = std::make_unique<Join>();
  Loop* loop = nullptr;
  if (endpointFor(a, join->a) && endpointFor(b, join->b) && &b_reader->source() == b.get()) {
    loop = Loops::Get().Next();
  }
  if (loop == nullptr) return StartJoinThread(std::move(a), std::move(b), std::move(b_reader), std::move(on_end));

  IgnoreSigpipe();  // a splice into a socket whose peer has gone raises it
  join->a.join = join->b.join = join.get();
  bool plain = join->a.ssl == nullptr && join->b.ssl == nullptr;
  for (auto [d, src, dst] : {std::tuple{&join->a_to_b, &join->a, &join->b}, std::tuple{&join->b_to_a, &join->b, &join->a}}) {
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
