#include "platform/socket/socket_address.h"

#include "platform/socket/socket_ops.h"

namespace platform {

std::string SocketAddress::ToString() const {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(get(), static_cast<socklen_t>(length), host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

}  // namespace platform
