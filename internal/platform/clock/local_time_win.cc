/*
 * Converts the clock reading to UTC ticks, lets Windows apply the local time zone, and derives the
 * offset by comparing the two.
 */
#include <windows.h>

#include "platform/clock/local_time.h"

namespace platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point now) {
  // FILETIME counts 100 ns steps from 1601; the system clock counts from 1970.
  constexpr int64_t kEpochDifference = 116444736000000000LL;
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100 +
               kEpochDifference;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_parts{}, local{};
  ::FileTimeToSystemTime(&utc, &utc_parts);
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc_parts, &local);
  FILETIME local_ft{};
  ::SystemTimeToFileTime(&local, &local_ft);
  int64_t local_ticks = (static_cast<int64_t>(local_ft.dwHighDateTime) << 32) | local_ft.dwLowDateTime;
  // local_ticks lost its part below a millisecond in SYSTEMTIME while ticks kept it, so the
  // difference can miss a whole minute slightly; RoundedUtcOffset absorbs that.
  return {local.wYear,   local.wMonth,  local.wDay,          local.wHour,
          local.wMinute, local.wSecond, local.wMilliseconds, RoundedUtcOffset(local_ticks - ticks)};
}

}  // namespace platform
