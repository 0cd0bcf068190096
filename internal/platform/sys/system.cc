/*
 * Sorts errors by errno value; one that carries no SystemError is never counted as exhaustion.
 */
#include "platform/sys/system.h"

#include <cerrno>

namespace platform {

bool IsOutOfResources(const errors::Error& err) {
  const auto* sys = errors::As<errors::SystemError>(err);
  if (sys == nullptr) return false;
  switch (sys->code()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    // Thread creation reports its limit with this code.
    case EAGAIN: return true;
    default: return false;
  }
}

}  // namespace platform
