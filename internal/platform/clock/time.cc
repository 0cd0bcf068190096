/*
 * Converts a monotonic deadline into a poll timeout.
 */
#include "platform/clock/time.h"

#include <climits>

namespace platform {

int PollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Now();
  if (left <= Duration::zero()) return 0;
  // With 0.2 ms left this gives 1; 0 would not wait.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace platform
