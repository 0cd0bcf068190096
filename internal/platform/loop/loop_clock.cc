#include "platform/loop/loop_clock.h"

namespace platform {

namespace {

class SystemClock final : public LoopClock {
 public:
  Deadline Now() const override { return platform::Now(); }
};

}  // namespace

const LoopClock& LoopClock::System() {
  // Never destroyed: loops run until the process exits, reading it.
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace platform
