/*
 * Works out the wait before the next session and the backoff to pass in after that.
 */
#include "client/delay.h"

#include <algorithm>

#include "protocol/vocabulary.h"

namespace client {

DelayChoice ChooseDelay(std::string_view code, platform::Duration backoff, bool established,
                        platform::Duration lasted) {
  platform::Duration delay = backoff;
  using namespace protocol::code;
  if (code == kUnknownToken) {
    delay = platform::Duration::zero();
  } else if (code == kRateLimited || code == kTooManyTunnels || code == kNoPorts) {
    delay = std::max(backoff, platform::Duration(kCapacityFloor));
  }
  if (established && lasted > kLongSession) return {kFirstBackoff, kFirstBackoff};
  // Doubles the backoff, not the delay, so a zero delay still grows it; 32 s is capped at 60 s.
  return {delay, std::min(backoff * 2, platform::Duration(kMaxBackoff))};
}

platform::Duration RoundToMillisecond(platform::Duration d) {
  using namespace std::chrono;
  // The cast truncates: 1500 us plus 500 us gives 2 ms.
  return duration_cast<milliseconds>(d + 500us);
}

}  // namespace client
