/*
 * Splits a system-clock reading into local calendar fields; the zone's UTC offset comes from the
 * same localtime_r call.
 */
#include "platform/clock/local_time.h"

#include <ctime>

namespace platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // A reading of -1 ms gives secs 0 and millis -1, which become second -1 and 999.
  if (millis < 0) {  // before 1970: keep the remainder positive
    millis += 1000;
    secs -= 1;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
          local.tm_min,         local.tm_sec,     millis,        local.tm_gmtoff};
}

}  // namespace platform
