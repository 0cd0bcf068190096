// Name resolution that a cancellation context can abandon. The system resolver
// blocks and cannot be interrupted, so a host name is looked up on a thread of
// its own while the caller waits for the result or the end of the context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/socket/socket_address.h"
#include "platform/task/context.h"

namespace platform {

// The addresses of host and port for a TCP connection, IP literals without a
// lookup. An empty host means this machine. Fails with "lookup HOST: reason",
// or with the context's error when it ends first.
errors::Result<std::vector<SocketAddress>> Resolve(const ContextPtr& ctx, const std::string& host,
                                                   const std::string& port);

}  // namespace platform
