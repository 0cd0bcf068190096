// The reconnect loop's choice of delay, as a pure function of its inputs.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/clock/time.h"

namespace client {

using namespace std::chrono_literals;

inline constexpr platform::Duration kFirstBackoff = 1s;
inline constexpr platform::Duration kMaxBackoff = 60s;
inline constexpr platform::Duration kCapacityFloor = 30s;
inline constexpr platform::Duration kLongSession = 30s;

struct DelayChoice {
  platform::Duration delay;  // before jitter
  platform::Duration next_backoff;
};

// code: the relay's error code found in the session's error, empty when none.
// "unknown_token" gives 0, the capacity codes at least kCapacityFloor, others
// the backoff; an established session that lasted more than kLongSession gives
// 1 s and resets the backoff, overriding all of these.
DelayChoice ChooseDelay(std::string_view code, platform::Duration backoff, bool established, platform::Duration lasted);

// Extra random delay is drawn from [0, JitterBound(delay)).
inline platform::Duration JitterBound(platform::Duration delay) { return delay / 4; }

// The delay rounded to the nearest millisecond, a half rounding up.
platform::Duration RoundToMillisecond(platform::Duration d);

}  // namespace client
