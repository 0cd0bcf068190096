#include "platform/clock/local_time.h"

namespace platform {

long RoundedUtcOffset(int64_t local_minus_utc_ticks) {
  constexpr int64_t kMinute = 60LL * 10'000'000;
  // Integer division truncates toward zero: round the magnitude, then sign.
  int64_t half = local_minus_utc_ticks >= 0 ? kMinute / 2 : -kMinute / 2;
  return static_cast<long>((local_minus_utc_ticks + half) / kMinute * 60);
}

}  // namespace platform
