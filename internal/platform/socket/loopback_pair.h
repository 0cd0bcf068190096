// A connected pair of loopback TCP sockets, for code that must hand bytes
// to something that waits on sockets only (a wake-up event on Windows, a
// connection bridged onto the data path).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "errors/error.h"
#include "platform/socket/socket.h"

namespace platform {

// Both ends non-blocking, not inherited, with no delay. The pair connects
// through a listener of its own on 127.0.0.1 that takes our connection only
// (another program may connect to its port first); it fails rather than
// waits past a few seconds when loopback connections are blocked (a
// security product).
errors::Result<std::pair<Socket, Socket>> LoopbackPair();

// For tests: called with the port a new pair listens on, before the pair
// connects to it.
void SetLoopbackPairListenHookForTests(std::function<void(uint16_t port)> hook);

}  // namespace platform
