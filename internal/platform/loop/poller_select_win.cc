// The poller on Windows: select, level-triggered, so each wait asks only for
// what a watch is blocked on. Not WSAPoll: it reports a half-closed socket
// (the peer's end of stream, a player's half-close) as hung up on every
// call, whatever was asked, so a loop beside one would never sleep while the
// other direction runs. select has no such state, and reports a failed
// connect in its exception set, where some Windows versions' WSAPoll report
// nothing (Windows 10 before 2004, Server 2016 and 2019); a connect under way
// also has its socket's error looked at after every slice, in case neither
// does. The sets are sized to the watches: no FD_SETSIZE limit.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "platform/loop/poller.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"

namespace platform {

namespace {

constexpr int kConnectSliceMs = 100;

// Sockets in the layout select reads (fd_set: a count, then the sockets),
// as many as needed.
class SocketSet {
 public:
  static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET));

  void Clear() { words_.assign(1, 0); }
  void Add(SOCKET s) { words_.push_back(s); }
  bool empty() const { return words_.size() == 1; }
  // For select: the count written into the header.
  fd_set* get() {
    header().fd_count = static_cast<u_int>(words_.size() - 1);
    return empty() ? nullptr : &header();
  }
  // After select: the sockets it left in the set.
  size_t count() { return empty() ? 0 : header().fd_count; }
  SOCKET at(size_t i) { return header().fd_array[i]; }

 private:
  fd_set& header() { return *reinterpret_cast<fd_set*>(words_.data()); }
  std::vector<SOCKET> words_{0};
};

class SelectPoller final : public Poller {
 public:
  errors::Status Add(Watch& watch) override {
    if (!by_socket_.try_emplace(watch.socket(), &watch).second) {
      return errors::Fail(errors::Error::New("already watched"));
    }
    return {};
  }

  void Remove(Watch& watch) override {
    auto it = by_socket_.find(watch.socket());
    if (it != by_socket_.end() && it->second == &watch) by_socket_.erase(it);
  }

  errors::Status Wait(int timeout_ms, std::vector<Report>& reports) override {
    readable_.Clear();
    writable_.Clear();
    failed_.Clear();
    connecting_.clear();
    for (auto [socket, w] : by_socket_) {
      if (!w->readable()) readable_.Add(socket);
      if (!w->writable()) writable_.Add(socket);
      if (w->connecting()) {
        failed_.Add(socket);
        connecting_.push_back(w);
      }
    }
    if (!connecting_.empty() && (timeout_ms < 0 || timeout_ms > kConnectSliceMs)) timeout_ms = kConnectSliceMs;
    if (readable_.empty() && writable_.empty() && failed_.empty()) {
      ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
      return {};
    }
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = ::select(0, readable_.get(), writable_.get(), failed_.get(), timeout_ms < 0 ? nullptr : &timeout);
    if (r < 0) return errors::Fail(sockets::Failure("select", sockets::LastError()));

    std::unordered_map<Watch*, uint32_t> ready;
    auto mark = [&](SocketSet& set, uint32_t bit) {
      for (size_t i = 0; i < set.count(); ++i) {
        if (auto it = by_socket_.find(set.at(i)); it != by_socket_.end()) ready[it->second] |= bit;
      }
    };
    mark(readable_, Ready::kReadable);
    mark(writable_, Ready::kWritable);
    mark(failed_, Ready::kFailed);
    if (ConnectWaitBlind()) {  // tests: as a poll that misses failed connects
      for (Watch* w : connecting_) ready.erase(w);
    }
    for (Watch* w : connecting_) {
      if (!ready.contains(w) && sockets::ConnectError(w->socket()) != 0) ready[w] = Ready::kFailed;
    }
    for (auto [w, bits] : ready) reports.push_back({w, bits});
    return {};
  }

 private:
  std::unordered_map<SOCKET, Watch*> by_socket_;
  SocketSet readable_, writable_, failed_;
  std::vector<Watch*> connecting_;
};

}  // namespace

errors::Result<std::unique_ptr<Poller>> Poller::Create() { return std::unique_ptr<Poller>(new SelectPoller); }

}  // namespace platform
