/*
 * Runs a relay's control connections and public listeners on one epoll thread. Add and AddListener
 * register under ids, which epoll reports back and run looks up anew each time. Senders on other
 * threads append to a session's outbox and try the write themselves; the hub thread writes what is
 * left, reads lines, sends due pings and accepts players. A session that ends is queued, and its
 * ended callback comes later from run. A session's lock may be held while taking the hub's, so hub
 * code must never take a session's lock while holding its own.
 */
#include "relay/control_hub.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/net/tcp_conn.h"
#include "platform/tls/tls.h"
#include "protocol/vocabulary.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// How often the hub looks at pings due and read time limits.
constexpr platform::Duration kTickEvery = 100ms;
// After a failed accept (out of descriptors), a listener rests this long.
constexpr platform::Duration kAcceptPause = 100ms;
// A session or listener must not get this id: run would drain the wake event instead of looking it
// up.
constexpr uint64_t kWakeId = 0;

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Control connections are TCP, or TLS over TCP.
const platform::TcpConn& tcpOf(const platform::Conn& conn) {
  // TLS is tried first, for the socket beneath it; a connection of neither kind makes the
  // reference cast below throw std::bad_cast.
  if (const auto* tls = dynamic_cast<const platform::TlsConn*>(&conn)) return *tls->tcp();
  return dynamic_cast<const platform::TcpConn&>(conn);
}

int nativeOf(const platform::Conn& conn) { return static_cast<int>(tcpOf(conn).native()); }

}  // namespace

// The read limit counts from here, so an agent that says nothing after its hello is timed out too.
ControlSession::ControlSession(ControlHub& hub, uint64_t id, platform::ConnPtr conn, platform::Duration read_limit,
                               Events events)
    : hub_(hub),
      id_(id),
      conn_(std::move(conn)),
      read_limit_(read_limit),
      events_(std::move(events)),
      read_deadline_(platform::After(read_limit)) {}

// A result of 0 means nothing is ready now, not the end of the stream; readAll relies on that.
errors::Result<size_t> ControlSession::tryRead(std::span<std::byte> buf) {
  if (auto* tls = dynamic_cast<platform::TlsConn*>(conn_.get())) return tls->TryRead(buf);
  return static_cast<platform::TcpConn&>(*conn_).TryRead(buf);
}

errors::Result<size_t> ControlSession::tryWrite(std::span<const std::byte> data) {
  if (auto* tls = dynamic_cast<platform::TlsConn*>(conn_.get())) return tls->TryWrite(data);
  return static_cast<platform::TcpConn&>(*conn_).TryWrite(data);
}

// Success means the line is queued, not that the agent has it. Whole lines are appended under mu_,
// so those of several threads do not mix.
errors::Status ControlSession::Send(const protocol::Message& m) {
  auto line = protocol::Encode(m);
  if (!line) return errors::Fail(line.error());
  std::lock_guard lock(mu_);
  if (ended_ || finishing_) return errors::Fail(errors::ErrClosed);
  // An agent that stops reading costs its session rather than blocking the sender or growing the
  // outbox without bound.
  if (outbox_.size() + line->size() > kControlOutboxLimit) {
    endLocked(errors::Error::New("the agent has left " + std::to_string(outbox_.size()) + " bytes unread"));
    return errors::Fail(errors::ErrClosed);
  }
  outbox_ += *line;
  flushLocked();
  // The flush may have met a write error. The caller sees ErrClosed; the real cause reaches the
  // ended callback through end_error_.
  if (ended_) return errors::Fail(errors::ErrClosed);
  return {};
}

// Send comes first because it refuses once finishing_ is set. The second flush closes the write
// side if the outbox is already empty; otherwise the flush that empties it does.
void ControlSession::Finish(const protocol::Message& last) {
  if (!Send(last)) return;
  std::lock_guard lock(mu_);
  finishing_ = true;
  flushLocked();
}

void ControlSession::StartPings(platform::Duration every) {
  std::lock_guard lock(mu_);
  ping_every_ = every;
  pingLocked(platform::Now());  // the first one goes at once
}

void ControlSession::End(const errors::Error& why) {
  std::lock_guard lock(mu_);
  endLocked(why);
}

// Needs mu_ held. The first reason wins and later calls do nothing, so a session is queued once.
// The callback is left to the hub thread, so it never runs under the sender's locks.
void ControlSession::endLocked(const errors::Error& why) {
  if (ended_) return;
  ended_ = true;
  end_error_ = why;
  conn_->Close();
  hub_.queueEnd(id_);
}

void ControlSession::flushLocked() {
  while (!ended_ && !outbox_.empty()) {
    // At most 16 KiB goes per write: 40000 bytes leave as 16384, 16384 and 7232 if each is taken
    // whole. A TLS write that took nothing is repeated at its old length: after 300 bytes failed
    // and 200 were added, 300 are tried again, not 500.
    size_t length = tls_retry_ != 0 ? tls_retry_ : std::min<size_t>(outbox_.size(), size_t{16} * 1024);
    auto n = tryWrite(std::as_bytes(std::span(outbox_.data(), length)));
    if (!n) return endLocked(n.error());
    if (*n == 0) {
      if (dynamic_cast<platform::TlsConn*>(conn_.get()) != nullptr) tls_retry_ = length;
      if (!wants_write_) hub_.watch(id_, nativeOf(*conn_), true);
      wants_write_ = true;
      return;
    }
    tls_retry_ = 0;
    outbox_.erase(0, *n);
  }
  if (ended_) return;
  // A socket with room is reported writable on every wait, so leaving EPOLLOUT on with nothing to
  // send would spin the hub thread.
  if (wants_write_) hub_.watch(id_, nativeOf(*conn_), false);
  wants_write_ = false;
  // Only with the outbox empty, so that the last line goes out before the end of the stream.
  if (finishing_ && !closed_write_) {
    closed_write_ = true;
    (void)conn_->CloseWrite();
  }
}

// Runs on the hub thread only, which is why inbox_ is used without mu_; Add fills it before the
// session can be found.
void ControlSession::readAll() {
  std::byte buf[16 * 1024];
  for (;;) {
    auto n = tryRead(buf);
    if (!n) return End(n.error());
    // Nothing new, yet a whole line may be there already: bytes read along with the hello.
    // Returning then would leave it until the agent sent more.
    if (*n == 0 && inbox_.find('\n') == std::string::npos) return;
    inbox_.append(reinterpret_cast<const char*>(buf), *n);
    for (size_t end = inbox_.find('\n'); end != std::string::npos; end = inbox_.find('\n')) {
      // The limit counts the newline: with a limit of 100, one at index 99 passes and one at index
      // 100 ends the session.
      if (end + 1 > protocol::kMaxLineBytes) return End(protocol::ErrLineTooLong);
      auto m = protocol::DecodeLine(std::string_view(inbox_).substr(0, end));
      inbox_.erase(0, end + 1);
      if (!m) return End(m.error());
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        // Moved only by a whole line that decodes, so bytes trickling in without a newline do not
        // keep a session alive.
        read_deadline_ = platform::After(read_limit_);
      }
      // Called without mu_, so the callback may use Send or Finish, which take it.
      events_.line(*m);
    }
    // No newline yet, and one more byte would already pass the limit.
    if (inbox_.size() >= protocol::kMaxLineBytes) return End(protocol::ErrLineTooLong);
    if (*n == 0) return;
  }
}

void ControlSession::tick(platform::Deadline now) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  // Checked before the ping, so a session past its limit gets no further one.
  if (now >= read_deadline_) return endLocked(tcpOf(*conn_).OpError("read", errors::ErrTimeout));
  if (now >= next_ping_) pingLocked(now);
}

void ControlSession::pingLocked(platform::Deadline now) {
  if (ended_ || finishing_) return;
  // Counted from now, not from the time it was due, so a late tick does not cause a burst of
  // pings.
  next_ping_ = now + ping_every_;
  protocol::Message ping = protocol::NewMessage(protocol::Kind::kPing);
  ping.TS = unixMillis();
  auto line = protocol::Encode(ping);
  if (!line) return;
  if (outbox_.size() + line->size() > kControlOutboxLimit) {
    return endLocked(errors::Error::New("the agent has left " + std::to_string(outbox_.size()) + " bytes unread"));
  }
  outbox_ += *line;
  flushLocked();
}

errors::Result<std::unique_ptr<ControlHub>> ControlHub::Start() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::FromErrno("epoll_create1", errno));
  auto wake = platform::WakeEvent::Create();
  if (!wake) {
    ::close(fd);
    return errors::Fail(wake.error());
  }
  // From here the hub owns fd, and an early return closes it through the destructor; before this
  // it has to be closed by hand.
  std::unique_ptr<ControlHub> hub(new ControlHub(fd, std::move(*wake)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(fd, EPOLL_CTL_ADD, static_cast<int>(hub->wake_.waitable()), &ev) < 0) {
    return errors::Fail(errors::FromErrno("epoll_ctl", errno));
  }
  try {
    hub->thread_ = std::thread([h = hub.get()] { h->run(); });
  } catch (const std::system_error& e) {
    return errors::Fail(errors::FromErrno("start thread", e.code().value()));
  }
  return hub;
}

ControlHub::ControlHub(int epoll_fd, platform::WakeEvent wake) : epoll_fd_(epoll_fd), wake_(std::move(wake)) {}

// The signal cuts the wait short, and the join must precede the close because run still uses the
// descriptor. Sessions still listed when run stops get no ended call.
ControlHub::~ControlHub() {
  stopping_ = true;
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
  ::close(epoll_fd_);
}

std::shared_ptr<ControlSession> ControlHub::Add(platform::ConnPtr conn, std::span<const std::byte> read_ahead,
                                                platform::Duration read_limit, ControlSession::Events events) {
  uint64_t id = next_id_++;
  std::shared_ptr<ControlSession> session(
      new ControlSession(*this, id, std::move(conn), read_limit, std::move(events)));
  session->inbox_.assign(reinterpret_cast<const char*>(read_ahead.data()), read_ahead.size());
  {
    std::lock_guard lock(mu_);
    sessions_[id] = session;
    // Epoll does not report bytes already taken off the socket, so run is told to look at this
    // session itself.
    if (!read_ahead.empty()) read_ahead_.push_back(id);
  }
  watch(id, nativeOf(*session->conn()), false);
  if (!read_ahead.empty()) wake_.Signal();
  return session;
}

uint64_t ControlHub::AddListener(std::shared_ptr<platform::TcpListener> listener,
                                 std::function<void(std::shared_ptr<platform::TcpConn>)> accepted) {
  uint64_t id = next_id_++;
  std::lock_guard lock(mu_);
  int fd = static_cast<int>(listener->native());
  listeners_[id] = {std::move(listener), std::move(accepted)};
  armListenerLocked(id, fd);
  return id;
}

void ControlHub::RemoveListener(uint64_t id) {
  // Held across unwatch and erase, so acceptAll cannot arm the listener again in between.
  std::lock_guard lock(mu_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  unwatch(static_cast<int>(it->second.listener->native()));
  listeners_.erase(it);
}

void ControlHub::watch(uint64_t id, int fd, bool write) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  // Changing first and adding on ENOENT lets one call serve both new and known descriptors.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) < 0 && errno == ENOENT) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

// Listeners are watched one report at a time (EPOLLONESHOT) and armed again
// once drained, so that one out of descriptors can rest; under mu_, so that
// none is armed again once removed.
void ControlHub::armListenerLocked(uint64_t id, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) < 0 && errno == ENOENT) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void ControlHub::unwatch(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void ControlHub::queueEnd(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    ending_.push_back(id);
  }
  wake_.Signal();
}

void ControlHub::acceptAll(uint64_t id) {
  Listening listening;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    // A copy keeps the listener and its callback alive if RemoveListener runs meanwhile, and lets
    // the callback run without mu_.
    listening = it->second;
  }
  for (;;) {
    {
      // Taken out meanwhile (a listener handed to a new owner): the new
      // registration accepts the rest.
      std::lock_guard lock(mu_);
      if (!listeners_.contains(id)) return;
    }
    auto conn = listening.listener->TryAccept();
    if (!conn) {
      // Closed: it goes with RemoveListener. Anything else (out of
      // descriptors): armed again after a rest.
      if (!errors::Is(conn.error(), errors::ErrClosed)) {
        std::lock_guard lock(mu_);
        resting_.emplace_back(platform::After(kAcceptPause), id);
      }
      return;
    }
    // Null means no connection is waiting: drained, so it can be armed again.
    if (!*conn) break;
    listening.accepted(*conn);
  }
  std::lock_guard lock(mu_);
  if (listeners_.contains(id)) armListenerLocked(id, static_cast<int>(listening.listener->native()));
}

void ControlHub::run() {
  epoll_event events[256];
  platform::Deadline next_tick = platform::After(kTickEvery);
  while (!stopping_) {
    // Rounded up: 0.4 ms left waits 1 ms, where rounding down would spin on waits of 0. The clamp
    // turns an overdue tick into 0, as a negative timeout could wait forever.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next_tick - platform::Now()).count();
    int n = ::epoll_wait(epoll_fd_, events, 256, static_cast<int>(std::clamp<int64_t>(wait_ms, 0, 1000)));
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        wake_.Drain();
        continue;
      }
      std::shared_ptr<ControlSession> session;
      bool listener = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = sessions_.find(id); it != sessions_.end()) session = it->second;
        listener = listeners_.contains(id);
      }
      if (listener) {
        acceptAll(id);
        continue;
      }
      if (!session) continue;
      if (events[i].events & EPOLLOUT) {
        std::lock_guard lock(session->mu_);
        session->flushLocked();
      }
      // Hangups and errors go to the read as well, whose failure ends the session with its cause.
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) session->readAll();
    }
    std::vector<std::shared_ptr<ControlSession>> ahead, ended, all;
    {
      std::lock_guard lock(mu_);
      for (uint64_t id : std::exchange(read_ahead_, {})) {
        if (auto it = sessions_.find(id); it != sessions_.end()) ahead.push_back(it->second);
      }
    }
    for (auto& s : ahead) s->readAll();
    platform::Deadline now = platform::Now();
    if (now >= next_tick) {
      next_tick = now + kTickEvery;
      std::vector<uint64_t> rested;
      {
        std::lock_guard lock(mu_);
        // Copied so that tick runs without the hub's lock: a session ending there calls queueEnd,
        // which takes it.
        for (auto& [id, s] : sessions_) all.push_back(s);
        std::erase_if(resting_, [&](const auto& r) {
          if (r.first > now) return false;
          rested.push_back(r.second);
          return true;
        });
      }
      for (auto& s : all) s->tick(now);
      for (uint64_t id : rested) acceptAll(id);
    }
    {
      std::lock_guard lock(mu_);
      // Last in the pass, so sessions timed out by the tick above are reported in this same pass.
      for (uint64_t id : std::exchange(ending_, {})) {
        if (auto it = sessions_.find(id); it != sessions_.end()) {
          ended.push_back(it->second);
          sessions_.erase(it);
        }
      }
    }
    for (auto& s : ended) {
      unwatch(nativeOf(*s->conn()));
      std::optional<errors::Error> why;
      {
        std::lock_guard lock(s->mu_);
        why = s->end_error_;
      }
      // No lock is held here, and s keeps the session alive though it has left sessions_.
      s->events_.ended(s, why.value_or(errors::ErrClosed));
    }
  }
}

}  // namespace relay
