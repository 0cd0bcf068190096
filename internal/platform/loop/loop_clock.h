// LoopClock: where an event loop reads the time for its timers. The system's
// monotonic clock in the programs; a clock the test moves by hand in tests
// of timers, phases and limits that need no sockets.
#pragma once

#include "platform/clock/time.h"

namespace platform {

class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Deadline Now() const = 0;

  // The system's monotonic clock (platform::Now).
  static const LoopClock& System();
};

// A clock that stands still until Advance moves it; from one thread.
class ManualClock final : public LoopClock {
 public:
  explicit ManualClock(Deadline start = platform::Now()) : now_(start) {}
  Deadline Now() const override { return now_; }
  void Advance(Duration by) { now_ += by; }

 private:
  Deadline now_;
};

}  // namespace platform
