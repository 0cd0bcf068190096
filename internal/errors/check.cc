/*
 * Prints the failed condition with its place to standard error, flushes it, and aborts.
 */
#include "errors/check.h"

#include <cstdio>
#include <cstdlib>

namespace errors {

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "korvale: invariant broken at %s:%d: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace errors
