// The poller on Linux: epoll, edge-triggered. A socket is registered once for
// every kind of readiness, so a watch's blocked marks cost no system call:
// each change is reported once, and its owner calls until it finds the
// socket not ready again.
#include <sys/epoll.h>

#include <cerrno>

#include "platform/loop/poller.h"
#include "platform/sys/fd.h"

namespace platform {

namespace {

constexpr int kReportsPerWait = 256;

class EpollPoller final : public Poller {
 public:
  explicit EpollPoller(UniqueFd epoll) : epoll_(std::move(epoll)) {}

  errors::Status Add(Watch& watch) override {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &watch;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watch.socket(), &ev) < 0) {
      return errors::Fail(errors::FromErrno("", errno));
    }
    return {};
  }

  void Remove(Watch& watch) override { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch.socket(), nullptr); }

  errors::Status Wait(int timeout_ms, std::vector<Report>& reports) override {
    epoll_event events[kReportsPerWait];
    int n = ::epoll_wait(epoll_.get(), events, kReportsPerWait, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return {};
      return errors::Fail(errors::FromErrno("epoll_wait", errno));
    }
    for (int i = 0; i < n; ++i) {
      uint32_t e = events[i].events;
      uint32_t ready = 0;
      if (e & (EPOLLIN | EPOLLRDHUP)) ready |= Ready::kReadable;
      if (e & EPOLLOUT) ready |= Ready::kWritable;
      if (e & EPOLLHUP) ready |= Ready::kHungUp;
      if (e & EPOLLERR) ready |= Ready::kFailed;
      reports.push_back({static_cast<Watch*>(events[i].data.ptr), ready});
    }
    return {};
  }

 private:
  UniqueFd epoll_;
};

}  // namespace

errors::Result<std::unique_ptr<Poller>> Poller::Create() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return errors::Fail(errors::FromErrno("epoll_create1", errno));
  return std::unique_ptr<Poller>(new EpollPoller(std::move(epoll)));
}

}  // namespace platform
