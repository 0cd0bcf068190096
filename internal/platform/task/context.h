// Context: a cancellation context. It ends once, with an error: "context
// canceled" when cancelled (or when its parent ends that way), "i/o timeout"
// when its own time limit passes. When it ends, its event descriptor becomes
// readable (poll it next to a socket) and its callbacks start, each on a thread
// of its own. All methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "errors/error.h"
#include "platform/clock/time.h"
#include "platform/socket/wake_event.h"
#include "platform/task/timer_queue.h"

namespace platform {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Handle of a callback registered with Context::OnDone.
class Registration {
 public:
  Registration() = default;
  // Unregisters the callback. True when it had not started and now never will;
  // false when it has already started (this does not wait for it) or ran.
  bool Stop();

  struct Entry;  // defined with Context

 private:
  friend class Context;
  Registration(std::weak_ptr<Context> ctx, std::shared_ptr<Entry> entry)
      : ctx_(std::move(ctx)), entry_(std::move(entry)) {}
  std::weak_ptr<Context> ctx_;
  std::shared_ptr<Entry> entry_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends and has no event descriptor.
  static ContextPtr Background();
  // Ends when Cancel is called or when parent ends.
  static errors::Result<ContextPtr> WithCancel(const ContextPtr& parent);
  // Also ends, with the timeout error, once `limit` has passed.
  static errors::Result<ContextPtr> WithTimeout(const ContextPtr& parent, Duration limit);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with the cancellation error; later calls do nothing.
  void Cancel();
  bool Done() const;
  // The error it ended with, or nothing while it runs.
  std::optional<errors::Error> Err() const;
  // Readable once the context has ended; null for a context that never ends.
  const WakeEvent* event() const { return event_ ? &*event_ : nullptr; }
  // The time limit of this context or its nearest limited ancestor.
  Deadline deadline() const { return deadline_; }

  // Runs fn on a thread of its own when the context ends, at once if it has.
  Registration OnDone(std::function<void()> fn);

 private:
  friend class Registration;
  Context(ContextPtr parent, std::optional<WakeEvent> event, Deadline deadline);
  static errors::Result<ContextPtr> derive(const ContextPtr& parent, Deadline deadline);
  void end(const errors::Error& err);
  void remove(uint64_t callback_id);

  const ContextPtr parent_;
  const std::optional<WakeEvent> event_;
  const Deadline deadline_;
  std::atomic<bool> done_{false};
  uint64_t parent_link_ = 0;  // our callback id in the parent, 0 when none
  TimerQueue::Id timer_ = 0;  // our time limit, 0 when none

  mutable std::mutex mu_;  // guards err_, callbacks_, next_id_
  std::optional<errors::Error> err_;
  std::map<uint64_t, std::shared_ptr<Registration::Entry>> callbacks_;
  uint64_t next_id_ = 1;
};

}  // namespace platform
