// Name resolution that a cancellation context can abandon. The system resolver
// blocks and cannot be interrupted, so a host name is looked up on a thread of
// its own while the caller waits for the result or the end of the context.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/context.h"

namespace platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // Numeric "ip:port", IPv6 in brackets.
  std::string ToString() const;
};

// The addresses of host and port for a TCP connection, IP literals without a
// lookup. An empty host means this machine. Fails with "lookup HOST: reason",
// or with the context's error when it ends first.
errors::Result<std::vector<SocketAddress>> Resolve(const ContextPtr& ctx, const std::string& host, const std::string& port);

}  // namespace platform
