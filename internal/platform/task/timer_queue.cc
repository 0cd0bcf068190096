#include "platform/task/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/task/tasks.h"

namespace platform {
namespace {

struct State {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<std::pair<Deadline, TimerQueue::Id>, std::function<void()>> timers;
  std::map<TimerQueue::Id, Deadline> when_by_id;
  TimerQueue::Id next_id = 1;
  bool started = false;
};

// Never destroyed: the timer thread may outlive static destruction at exit.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

TimerQueue& TimerQueue::Instance() {
  static TimerQueue* q = new TimerQueue;
  return *q;
}

TimerQueue::Id TimerQueue::Schedule(Deadline when, std::function<void()> fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Id id = s.next_id++;
  s.timers.emplace(std::make_pair(when, id), std::move(fn));
  s.when_by_id.emplace(id, when);
  if (!s.started) {
    // Detached: the queue is process-wide and serves until the process ends.
    // Without a thread now, the next Schedule tries again.
    s.started = Go([this] { loop(); }).has_value();
  }
  s.changed.notify_one();
  return id;
}

void TimerQueue::Cancel(Id id) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.when_by_id.find(id);
  if (it == s.when_by_id.end()) return;
  s.timers.erase(std::make_pair(it->second, id));
  s.when_by_id.erase(it);
}

void TimerQueue::loop() {
  State& s = state();
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.timers.empty()) {
      s.changed.wait(lock);
      continue;
    }
    auto first = s.timers.begin();
    Deadline when = first->first.first;  // a copy: Cancel may erase the node while we wait
    if (when > Now()) {
      s.changed.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second);
    s.when_by_id.erase(first->first.second);
    s.timers.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;  // release what it captured before taking the lock again
    lock.lock();
  }
}

}  // namespace platform
