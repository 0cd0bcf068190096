/*
 * Ignores SIGPIPE once per process; later calls leave the signal's handling alone.
 */
#include "platform/sys/sigpipe.h"

#include <csignal>
#include <mutex>

namespace platform {

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace platform
