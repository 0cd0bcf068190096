// EventLoop: one thread's loop over its sockets, timers and queued work. A
// turn waits for the poller (no longer than the nearest timer, not at all
// when work is queued), tells each reported watch, runs the timers that are
// due by the loop's clock, then the work queued so far. Everything but
// RunInLoop, QueueInLoop and Stop is for the loop's own thread: the thread
// that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "platform/clock/time.h"
#include "platform/loop/loop_clock.h"
#include "platform/loop/poller.h"
#include "platform/loop/watch.h"
#include "platform/socket/wake_event.h"

namespace platform {

class EventLoop {
 public:
  using TimerId = uint64_t;

  // A loop reading clock, which must outlive it.
  static errors::Result<std::unique_ptr<EventLoop>> Create(const LoopClock& clock = LoopClock::System());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // The loop whose turn is running on this thread, or null.
  static EventLoop* Current();

  // Turns until Stop. The calling thread becomes the loop's.
  void Run();
  // From any thread: Run returns after the turn under way.
  void Stop();
  // One turn, waiting at most max_wait for a report (tests drive a loop with
  // a ManualClock this way). The calling thread becomes the loop's.
  void RunOnce(Duration max_wait);

  // From any thread: fn runs on the loop's thread, at once when called
  // there, else in its next turn.
  void RunInLoop(std::function<void()> fn);
  // From any thread: fn runs on the loop's thread once the current turn's
  // reports and timers have been handled.
  void QueueInLoop(std::function<void()> fn);

  // fn runs in the first turn at or after when; Cancel drops it before.
  TimerId RunAt(Deadline when, std::function<void()> fn);
  TimerId RunAfter(Duration delay, std::function<void()> fn) { return RunAt(Now() + delay, std::move(fn)); }
  void Cancel(TimerId id);

  // Reports on the watch's socket reach it from now until Remove, which may
  // be called from its own callback: no later report of the same turn
  // reaches it.
  errors::Status Add(Watch& watch);
  void Remove(Watch& watch);

  Deadline Now() const { return clock_.Now(); }
  bool IsInLoopThread() const { return Current() == this; }
  // Ends the process (in every build) when called off the loop's thread.
  void AssertInLoopThread() const;

 private:
  EventLoop(const LoopClock& clock, std::unique_ptr<Poller> poller, WakeEvent wake);
  void enterThread();
  int timeoutMs(Duration max_wait);
  void runDueTimers();
  void runQueued();

  const LoopClock& clock_;
  std::unique_ptr<Poller> poller_;
  WakeEvent wake_;
  Watch wake_watch_;
  std::atomic<bool> stopped_{false};

  std::mutex mu_;  // guards queued_
  std::vector<std::function<void()>> queued_;

  // The loop thread's own:
  std::vector<Poller::Report> reports_;  // this turn's, nulled by Remove
  size_t next_report_ = 0;
  struct Timer {
    TimerId id;
    std::function<void()> fn;
  };
  std::multimap<Deadline, Timer> timers_;
  std::unordered_map<TimerId, std::multimap<Deadline, Timer>::iterator> timer_index_;
  TimerId next_timer_ = 1;
};

}  // namespace platform
