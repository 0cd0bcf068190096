// The poller on Windows: WSAPoll, level-triggered, so each wait asks only
// for what a watch is blocked on. Some Windows versions' WSAPoll never
// reports a failed connect (Windows 10 before 2004, Server 2016 and 2019):
// while a watch has a connect under way the wait is sliced, and the socket's
// error looked at after every slice.
#include <algorithm>
#include <vector>

#include "platform/loop/poller.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"

namespace platform {

namespace {

constexpr int kConnectSliceMs = 100;

class WsaPoller final : public Poller {
 public:
  errors::Status Add(Watch& watch) override {
    watches_.push_back(&watch);
    return {};
  }

  void Remove(Watch& watch) override { std::erase(watches_, &watch); }

  errors::Status Wait(int timeout_ms, std::vector<Report>& reports) override {
    fds_.clear();
    bool connecting = false;
    for (Watch* w : watches_) {
      SHORT events = 0;
      if (!w->readable()) events |= POLLRDNORM;
      if (!w->writable()) events |= POLLWRNORM;
      fds_.push_back(WSAPOLLFD{w->socket(), events, 0});
      connecting = connecting || w->connecting();
    }
    if (connecting && (timeout_ms < 0 || timeout_ms > kConnectSliceMs)) timeout_ms = kConnectSliceMs;
    int r = ::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), timeout_ms);
    if (r < 0) return errors::Fail(sockets::Failure("poll", sockets::LastError()));
    bool blind = ConnectWaitBlind();
    for (size_t i = 0; i < fds_.size(); ++i) {
      Watch* w = watches_[i];
      SHORT e = fds_[i].revents;
      if (w->connecting() && blind) e = 0;
      uint32_t ready = 0;
      if (e & POLLRDNORM) ready |= Ready::kReadable;
      if (e & POLLWRNORM) ready |= Ready::kWritable;
      if (e & POLLHUP) ready |= Ready::kHungUp;
      if (e & (POLLERR | POLLNVAL)) ready |= Ready::kFailed;
      if (ready == 0 && w->connecting() && sockets::ConnectError(w->socket()) != 0) ready = Ready::kFailed;
      if (ready != 0) reports.push_back({w, ready});
    }
    return {};
  }

 private:
  std::vector<Watch*> watches_;
  std::vector<WSAPOLLFD> fds_;
};

}  // namespace

errors::Result<std::unique_ptr<Poller>> Poller::Create() { return std::unique_ptr<Poller>(new WsaPoller); }

}  // namespace platform
