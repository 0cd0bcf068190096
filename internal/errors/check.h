// KORVALE_CHECK: an invariant of our own code, checked in every build. A
// broken one is our fault, not the input's, and going on would corrupt what
// the program carries (a join's state touched from two threads), so it ends
// the process at once with the place and the condition on standard error.
// assert(3) would compile out of the release build that users run.
#pragma once

#define KORVALE_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::errors::CheckFailed(#condition, __FILE__, __LINE__))

namespace errors {

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace errors
