// ControlHub: every agent's control connection, and every tunnel's public
// port, on one thread of the relay's with a poller of its own, so that the
// relay's threads do not grow with its agents. A session reads its agent's
// lines, sends a ping every heartbeat, and writes lines without ever
// waiting for the agent: what the socket does not take waits in the
// session's outbox, and an agent that leaves more than kControlOutboxLimit
// unread, or is silent for three heartbeats, is ended. Callbacks run on the
// hub's thread and must not block.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/time.h"
#include "platform/net/conn.h"
#include "platform/net/tcp_listener.h"
#include "platform/socket/wake_event.h"
#include "protocol/message.h"

namespace relay {

// Unsent bytes a control session may hold: far more than an agent that
// reads leaves (a line is at most 4 KiB, and the socket takes many).
inline constexpr size_t kControlOutboxLimit = size_t{256} * 1024;

class ControlHub;

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  struct Events {
    std::function<void(const protocol::Message&)> line;  // each line the agent sends
    // Once, when the session is over.
    std::function<void(const std::shared_ptr<ControlSession>&, const errors::Error&)> ended;
  };

  // Queues m as one line and writes what the socket takes; never waits.
  // Fails when the session is over, or is ended now because its agent has
  // left too much unread.
  errors::Status Send(const protocol::Message& m);
  // Sends last, then half-closes: the agent's own close ends the session
  // (its read time limit, one that never does).
  void Finish(const protocol::Message& last);
  // Pings every period from now on, the first at once.
  void StartPings(platform::Duration every);
  // Ends the session now: its connection is closed, ended runs on the hub.
  void End(const errors::Error& why);

  const platform::ConnPtr& conn() const { return conn_; }

 private:
  friend class ControlHub;
  ControlSession(ControlHub& hub, uint64_t id, platform::ConnPtr conn, platform::Duration read_limit, Events events);

  // The hub's side, on its thread.
  void readAll();                     // what the socket holds, line by line
  void tick(platform::Deadline now);  // pings and the read time limit
  void flushLocked();                 // writes the outbox as far as the socket takes it
  void pingLocked(platform::Deadline now);
  errors::Result<size_t> tryRead(std::span<std::byte> buf);
  errors::Result<size_t> tryWrite(std::span<const std::byte> data);
  void endLocked(const errors::Error& why);

  ControlHub& hub_;
  const uint64_t id_;
  const platform::ConnPtr conn_;
  const platform::Duration read_limit_;
  const Events events_;

  std::mutex mu_;  // guards everything below
  std::string outbox_;
  size_t tls_retry_ = 0;  // a TLS write that returned 0: tried again with this many bytes
  bool finishing_ = false, closed_write_ = false, ended_ = false;
  bool wants_write_ = false;  // the poller watches for room
  std::optional<errors::Error> end_error_;
  platform::Duration ping_every_{0};
  platform::Deadline next_ping_ = platform::Deadline::max();
  platform::Deadline read_deadline_;

  // The hub thread's own.
  std::string inbox_;
};

class ControlHub {
 public:
  static errors::Result<std::unique_ptr<ControlHub>> Start();
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;
  ~ControlHub();

  // A session on conn, whose first read_ahead bytes were read already (what
  // followed the hello). It starts reading at once.
  std::shared_ptr<ControlSession> Add(platform::ConnPtr conn, std::span<const std::byte> read_ahead,
                                      platform::Duration read_limit, ControlSession::Events events);

  // Hands each connection accepted on listener to accepted, on the hub's
  // thread, until RemoveListener.
  uint64_t AddListener(std::shared_ptr<platform::TcpListener> listener,
                       std::function<void(std::shared_ptr<platform::TcpConn>)> accepted);
  void RemoveListener(uint64_t id);

 private:
  friend class ControlSession;
  ControlHub(int epoll_fd, platform::WakeEvent wake);
  void run();
  void watch(uint64_t id, int fd, bool write);
  void armListenerLocked(uint64_t id, int fd);
  void unwatch(int fd);
  // From any thread: the session's end runs on the hub thread.
  void queueEnd(uint64_t id);
  void acceptAll(uint64_t id);

  const int epoll_fd_;
  platform::WakeEvent wake_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_id_{1};

  struct Listening {
    std::shared_ptr<platform::TcpListener> listener;
    std::function<void(std::shared_ptr<platform::TcpConn>)> accepted;
  };
  mutable std::mutex mu_;  // guards everything below
  std::map<uint64_t, std::shared_ptr<ControlSession>> sessions_;
  std::map<uint64_t, Listening> listeners_;
  std::vector<uint64_t> ending_;                                  // sessions whose end the hub thread runs next
  std::vector<uint64_t> read_ahead_;                              // sessions with bytes to read before the socket's
  std::vector<std::pair<platform::Deadline, uint64_t>> resting_;  // listeners armed again then
};

}  // namespace relay
