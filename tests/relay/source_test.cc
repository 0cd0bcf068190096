/*
 * Checks how a client's address is reduced to the source it counts under: an IPv4 address as it is
 * and an IPv6 one by its /64, unless other prefix lengths are given. One test goes through bare
 * hosts, the other through peers written with a port.
 */
#include "relay/source.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(Source, AddressesCountByTheirPrefix) {
  struct Case {
    const char* host;
    SourcePrefixes prefixes;
    const char* source;
  };
  // With 56 bits kept, the fourth group 2ff loses its low byte and becomes 200, while a plain 2
  // becomes 0 and vanishes into the "::".
  const Case cases[] = {
      {"203.0.113.7", {}, "203.0.113.7"},
      {"203.0.113.7", {24, 64}, "203.0.113.0/24"},
      {"203.0.113.7", {0, 64}, "0.0.0.0/0"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", {}, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", {}, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", {}, "2001:db8:1:3::/64"},
      {"2001:db8:1:2::1", {32, 48}, "2001:db8:1::/48"},
      {"2001:db8:1:2::1", {32, 56}, "2001:db8:1::/56"},
      {"2001:db8:1:2ff::1", {32, 56}, "2001:db8:1:200::/56"},
      {"2001:db8::1", {32, 128}, "2001:db8::1"},
      {"::ffff:198.51.100.9", {}, "198.51.100.9"},
      {"fe80::1%eth0", {}, "fe80::/64"},
      {"not-an-address", {}, "not-an-address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceOf(c.host, c.prefixes), c.source) << c.host << " /" << c.prefixes.v4 << " /" << c.prefixes.v6;
  }
}

TEST(Source, PeersLoseTheirPort) {
  EXPECT_EQ(SourceOfPeer("203.0.113.7:40000", {}), "203.0.113.7");
  EXPECT_EQ(SourceOfPeer("[2001:db8:1:2::9]:40000", {}), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace relay
