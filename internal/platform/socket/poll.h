// Waiting for a socket together with wake-up events, until a deadline.
#pragma once

#include <initializer_list>

#include "errors/error.h"
#include "platform/clock/time.h"
#include "platform/socket/socket.h"
#include "platform/socket/wake_event.h"

namespace platform {

enum class Readiness { kReadable, kWritable };
enum class WaitResult { kReady, kWoken, kTimedOut };

// Waits until socket is ready as asked, one of the wake events is signalled,
// or the deadline passes. kNoSocket waits for the events alone; null events
// are ignored. kReady wins over kWoken when both happen; errors and hang-ups
// on the socket count as ready (the next call on it reports them).
errors::Result<WaitResult> WaitSocket(NativeSocket socket, Readiness readiness,
                                      std::initializer_list<const WakeEvent*> wakes, Deadline deadline);

// Waits until the non-blocking connect of socket has ended, connected or
// failed (kReady: ConnectError tells which), wake is signalled, or the
// deadline passes. Windows' poll does not report a failed connect on some
// versions (Windows 10 before 2004, Server 2016 and 2019): there the wait
// also watches the exception set and looks at the socket's error now and
// then.
errors::Result<WaitResult> WaitConnect(NativeSocket socket, const WakeEvent* wake, Deadline deadline);

#ifdef _WIN32
// For tests: WaitConnect's readiness wait reports nothing, as poll on those
// Windows versions reports nothing for a failed connect.
void SetConnectWaitBlind(bool blind);
bool ConnectWaitBlind();
#endif

}  // namespace platform
