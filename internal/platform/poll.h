// Waiting for a socket together with wake-up descriptors, until a deadline.
#pragma once

#include <poll.h>

#include <initializer_list>

#include "errors/error.h"
#include "platform/time.h"

namespace platform {

enum class WaitResult { kReady, kWoken, kTimedOut };

// Waits until fd has one of events, one of the wake descriptors is readable,
// or the deadline passes. Wake descriptors below 0 are ignored. kReady wins
// over kWoken when both happen; EINTR is retried.
errors::Result<WaitResult> WaitFd(int fd, short events, std::initializer_list<int> wakes, Deadline deadline);

}  // namespace platform
