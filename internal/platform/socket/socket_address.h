// SocketAddress: one address as the system's socket calls take it.
#pragma once

#include <cstdint>
#include <string>

struct sockaddr;

namespace platform {

// One IPv4 or IPv6 address with its port, as the system's socket calls take it.
struct SocketAddress {
  alignas(8) unsigned char storage[128]{};  // room for any sockaddr
  uint32_t length = 0;                      // of the sockaddr in storage
  int family = 0;                           // AF_INET or AF_INET6

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(storage); }
  // Numeric "ip:port", IPv6 in brackets.
  std::string ToString() const;
};

}  // namespace platform
