#include "platform/loop/loop_clock.h"

namespace platform {

namespace {

class SystemClock final : public LoopClock {
 public:
  Deadline Now() const override { return platform::Now(); }
};

}  // namespace

const LoopClock& LoopClock::System() {
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
