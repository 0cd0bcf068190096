#include "platform/loop/event_loop.h"

#include <algorithm>
#include <climits>

#include "errors/check.h"

namespace platform {

namespace {

thread_local EventLoop* t_current = nullptr;

}  // namespace

errors::Result<std::unique_ptr<EventLoop>> EventLoop::Create(const LoopClock& clock) {
  auto poller = Poller::Create();
  if (!poller) return errors::Fail(poller.error());
  auto wake = WakeEvent::Create();
  if (!wake) return errors::Fail(wake.error());
  std::unique_ptr<EventLoop> loop(new EventLoop(clock, std::move(*poller), std::move(*wake)));
  if (auto added = loop->poller_->Add(loop->wake_watch_); !added) return errors::Fail(added.error());
  return loop;
}

EventLoop::EventLoop(const LoopClock& clock, std::unique_ptr<Poller> poller, WakeEvent wake)
    : clock_(clock),
      poller_(std::move(poller)),
      wake_(std::move(wake)),
      wake_watch_(wake_.waitable(), [this](uint32_t) {
        wake_.Drain();
        wake_watch_.BlockedOnRead();
      }) {
  wake_watch_.BlockedOnRead();  // it is only ever waited on
}

EventLoop::~EventLoop() {
  poller_->Remove(wake_watch_);
  if (t_current == this) t_current = nullptr;
}

EventLoop* EventLoop::Current() { return t_current; }

void EventLoop::AssertInLoopThread() const { KORVALE_CHECK(IsInLoopThread()); }

void EventLoop::enterThread() {
  // A thread runs one loop, and a loop one thread.
  KORVALE_CHECK(t_current == nullptr || t_current == this);
  t_current = this;
}

void EventLoop::Run() {
  enterThread();
  while (!stopped_.load(std::memory_order_acquire)) RunOnce(Duration::max());
}

void EventLoop::Stop() {
  stopped_.store(true, std::memory_order_release);
  wake_.Signal();
}

void EventLoop::RunOnce(Duration max_wait) {
  enterThread();
  reports_.clear();
  if (auto waited = poller_->Wait(timeoutMs(max_wait), reports_); !waited) {
    // Nothing to hear this turn (out of memory in the kernel): the timers
    // and queued work still run, and the next turn tries again.
    reports_.clear();
  }
  for (next_report_ = 0; next_report_ < reports_.size(); ++next_report_) {
    auto [watch, ready] = reports_[next_report_];
    if (watch != nullptr) watch->Report(ready);
  }
  reports_.clear();
  runDueTimers();
  runQueued();
}

int EventLoop::timeoutMs(Duration max_wait) {
  {
    std::lock_guard lock(mu_);
    if (!queued_.empty()) return 0;
  }
  Duration wait = max_wait;
  if (!timers_.empty()) wait = std::min(wait, timers_.begin()->first - Now());
  if (wait == Duration::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void EventLoop::RunInLoop(std::function<void()> fn) {
  if (IsInLoopThread()) return fn();
  QueueInLoop(std::move(fn));
}

void EventLoop::QueueInLoop(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = queued_.empty();
    queued_.push_back(std::move(fn));
  }
  // The loop's own thread looks at the queue before it waits again.
  if (first && !IsInLoopThread()) wake_.Signal();
}

void EventLoop::runQueued() {
  std::vector<std::function<void()>> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(queued_);
  }
  // What these queue runs in the next turn, after its reports.
  for (auto& fn : queued) fn();
}

EventLoop::TimerId EventLoop::RunAt(Deadline when, std::function<void()> fn) {
  AssertInLoopThread();
  TimerId id = next_timer_++;
  timer_index_.emplace(id, timers_.emplace(when, Timer{id, std::move(fn)}));
  return id;
}

void EventLoop::Cancel(TimerId id) {
  AssertInLoopThread();
  auto it = timer_index_.find(id);
  if (it == timer_index_.end()) return;
  timers_.erase(it->second);
  timer_index_.erase(it);
}

void EventLoop::runDueTimers() {
  Deadline now = Now();
  // One at a time, as each may cancel others; those set meanwhile wait for
  // the next turn, even when already due.
  TimerId set_before = next_timer_;
  for (auto it = timers_.begin(); it != timers_.end() && it->first <= now;) {
    if (it->second.id >= set_before) {
      ++it;
      continue;
    }
    std::function<void()> fn = std::move(it->second.fn);
    timer_index_.erase(it->second.id);
    timers_.erase(it);
    fn();
    it = timers_.begin();
  }
}

errors::Status EventLoop::Add(Watch& watch) {
  AssertInLoopThread();
  return poller_->Add(watch);
}

void EventLoop::Remove(Watch& watch) {
  AssertInLoopThread();
  poller_->Remove(watch);
  for (size_t i = next_report_ + 1; i < reports_.size(); ++i) {
    if (reports_[i].watch == &watch) reports_[i].watch = nullptr;
  }
}

}  // namespace platform
