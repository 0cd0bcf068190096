// The options every TCP connection gets, dialled or accepted.
#pragma once

#include <chrono>

#include "errors/error.h"
#include "platform/clock/time.h"
#include "platform/socket/socket.h"

namespace platform {

using namespace std::chrono_literals;

// Idle time before keep-alive probing starts.
inline constexpr Duration kKeepAliveIdle = 15s;

// No-delay on, keep-alive on with kKeepAliveIdle. Fails with "setsockopt: CAUSE".
errors::Status SetStreamOptions(NativeSocket s);

}  // namespace platform
