// StopSignals: while it lives, the interrupt and terminate signals (SIGINT,
// SIGTERM) end a cancellation context instead of the process. Make it on the
// main thread before the threads that should not see the signals start; its
// destruction gives the signals their default effect back.
#pragma once

#include <memory>

#include "platform/context.h"
#include "platform/fd.h"
#include "platform/tasks.h"
#include "platform/wake_event.h"

namespace platform {

class StopSignals {
 public:
  // Registers for the signals; the returned context ends at the first one.
  static errors::Result<std::unique_ptr<StopSignals>> Register();
  ~StopSignals();  // ends the registration and cancels the context

  const ContextPtr& context() const { return ctx_; }
  // Ends at the second signal: for a caller that offers "press again to force".
  const ContextPtr& second() const { return second_; }

 private:
  StopSignals(ContextPtr ctx, ContextPtr second, UniqueFd signals, WakeEvent stop);
  void watch();

  ContextPtr ctx_;
  ContextPtr second_;
  UniqueFd signal_fd_;
  WakeEvent stop_;
  TaskGroup watcher_;
};

}  // namespace platform
