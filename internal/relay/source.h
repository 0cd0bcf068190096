// Where a connection comes from, as the relay's limits count it: an IPv4
// address, or an IPv6 /64 (the block one home or one host is handed, so
// that a host cannot take a fresh address for each connection). Both
// prefix lengths are settings.
#pragma once

#include <string>
#include <string_view>

namespace relay {

struct SourcePrefixes {
  int v4 = 32;
  int v6 = 64;
};

// The source of host (an address literal, without brackets or port): the
// address cut to its prefix, as "203.0.113.7", "203.0.113.0/24" or
// "2001:db8:1:2::/64". An IPv4 address mapped into IPv6 counts as IPv4.
// Anything that is not an address literal is its own source.
std::string SourceOf(std::string_view host, const SourcePrefixes& prefixes);

// The source of a connection's peer ("host:port").
std::string SourceOfPeer(std::string_view peer, const SourcePrefixes& prefixes);

}  // namespace relay
