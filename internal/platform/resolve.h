// Name resolution that a cancellation context can abandon. The system resolver
// blocks and cannot be interrupted, so a host name is looked up on a thread of
// its own while the caller waits for the result or the end of the context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/context.h"

struct sockaddr;

namespace platform {

// One IPv4 or IPv6 address with its port, as the system's socket calls take it.
struct SocketAddress {
  alignas(8) unsigned char storage[128]{};  // room for any sockaddr
  uint32_t length = 0;                       // of the sockaddr in storage
  int family = 0;                            // AF_INET or AF_INET6

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(storage); }
  // Numeric "ip:port", IPv6 in brackets.
  std::string ToString() const;
};

// The addresses of host and port for a TCP connection, IP literals without a
// lookup. An empty host means this machine. Fails with "lookup HOST: reason",
// or with the context's error when it ends first.
errors::Result<std::vector<SocketAddress>> Resolve(const ContextPtr& ctx, const std::string& host, const std::string& port);

}  // namespace platform
