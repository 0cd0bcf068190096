// PROXY protocol headers: the first bytes of a player's stream, telling the
// game server behind the tunnel who the player is (source) and which public
// address it reached (destination). Version 1 is a text line, version 2 a
// binary block; both as published by the protocol's authors.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace relay {

enum class ProxyProtocol { kOff, kV1, kV2 };

// "off", "v1" or "v2".
std::optional<ProxyProtocol> ParseProxyProtocol(std::string_view text);

// The header for a TCP connection from source to destination. IPv4 addresses
// mapped into IPv6 count as IPv4; two addresses of different families, or of
// another family, give the header for an unknown connection ("PROXY UNKNOWN",
// or version 2's AF_UNSPEC), which tells the server to use the connection's
// own addresses. Empty for kOff.
std::string ProxyHeader(ProxyProtocol version, const sockaddr_storage& source, const sockaddr_storage& destination);

// The header for the accepted connection fd: its peer is the source, its own
// address the destination.
errors::Result<std::string> ProxyHeaderFor(ProxyProtocol version, int fd);

// A connection's two ends, as a PROXY header tells them.
struct ConnAddresses {
  sockaddr_storage source{}, destination{};
};

// The addresses of a whole version 2 header of a TCP connection (IPv4 or
// IPv6, command PROXY); nothing for any other bytes.
std::optional<ConnAddresses> ParseProxyV2(std::string_view header);
// "host:port" of an address, IPv6 in brackets.
std::string AddressText(const sockaddr_storage& address);

}  // namespace relay
