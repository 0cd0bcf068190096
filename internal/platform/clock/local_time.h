// The wall clock in the machine's local time zone.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

struct LocalTime {
  int year, month, day;  // month 1-12
  int hour, minute, second, millisecond;
  long utc_offset_seconds;  // east of UTC is positive
};

// now in local time, truncated to the millisecond.
LocalTime ToLocalTime(std::chrono::system_clock::time_point now);

// The offset of local time from UTC, in whole minutes (as seconds), from the
// difference between two readings of the same instant in 100 ns steps, one of
// them truncated to the millisecond: rounded to the nearest minute either
// side of UTC.
long RoundedUtcOffset(int64_t local_minus_utc_ticks);

}  // namespace platform
