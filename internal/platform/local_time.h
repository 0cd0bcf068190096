// The wall clock in the machine's local time zone.
#pragma once

#include <chrono>

namespace platform {

struct LocalTime {
  int year, month, day;  // month 1-12
  int hour, minute, second, millisecond;
  long utc_offset_seconds;  // east of UTC is positive
};

// now in local time, truncated to the millisecond.
LocalTime ToLocalTime(std::chrono::system_clock::time_point now);

}  // namespace platform
