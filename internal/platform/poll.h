// Waiting for a socket together with wake-up events, until a deadline.
#pragma once

#include <initializer_list>

#include "errors/error.h"
#include "platform/socket.h"
#include "platform/time.h"
#include "platform/wake_event.h"

namespace platform {

enum class Readiness { kReadable, kWritable };
enum class WaitResult { kReady, kWoken, kTimedOut };

// Waits until socket is ready as asked, one of the wake events is signalled,
// or the deadline passes. kNoSocket waits for the events alone; null events
// are ignored. kReady wins over kWoken when both happen; errors and hang-ups
// on the socket count as ready (the next call on it reports them).
errors::Result<WaitResult> WaitSocket(NativeSocket socket, Readiness readiness,
                                      std::initializer_list<const WakeEvent*> wakes, Deadline deadline);

}  // namespace platform
