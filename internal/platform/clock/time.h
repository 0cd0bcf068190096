// Durations and deadlines. Durations are signed 64-bit nanosecond counts;
// deadlines are points on the monotonic clock, kNoDeadline meaning none.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline Now() { return Clock::now(); }
inline Deadline After(Duration d) { return Now() + d; }

// Milliseconds to wait for poll(2) until the deadline: -1 for none, rounded up
// so that a wait never ends before the deadline, capped to fit an int.
int PollTimeoutMs(Deadline deadline);

}  // namespace platform
