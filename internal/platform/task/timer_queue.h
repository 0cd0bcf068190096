// TimerQueue: one process-wide thread that runs callbacks at points in time.
// Schedule and Cancel may be called from any thread, also from a callback.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/clock/time.h"

namespace platform {

class TimerQueue {
 public:
  using Id = uint64_t;

  static TimerQueue& Instance();

  // Runs fn on the timer thread at `when` (at once if it has passed).
  Id Schedule(Deadline when, std::function<void()> fn);
  // Drops the timer if it has not started; never waits for a running one.
  void Cancel(Id id);

 private:
  TimerQueue() = default;
  void loop();
};

}  // namespace platform
