/*
 * Builds socket addresses from text and compares ProxyHeader's output byte for byte, in versions 1
 * and 2 and switched off. Each row goes through the three modes with the same two ports, so both
 * versions are held to the same choice of family.
 */
#include "relay/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using relay::ProxyProtocol;

sockaddr_storage endpoint(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in.sin_addr), 1) << ip;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
  }
  return ss;
}

// The explicit 12 is needed because the signature has a NUL in it.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Headers the end-to-end test does not reach: a dual-stack listener's mapped
// addresses, and ends of different families.
TEST(ProxyHeader, MappedAddressesAndMixedFamilies) {
  struct Case {
    const char* name;
    std::string source, destination;
    std::string v1, v2;
  };
  // Mapped ends are written as plain IPv4, 12 bytes of addresses: 4 + 4 + 2 + 2. Real IPv6 takes
  // 36. The ports close both: 0x9c40 is 40000, 0x7531 is 30001. Mixed families fit neither form
  // and give a header without addresses, length 0.
  const Case cases[] = {
      {"IPv4 mapped into IPv6 on both ends", "::ffff:198.51.100.7", "::ffff:203.0.113.1",
       "PROXY TCP4 198.51.100.7 203.0.113.1 40000 30001\r\n",
       kV2Signature + std::string("\x21\x11\x00\x0c\xc6\x33\x64\x07\xcb\x00\x71\x01\x9c\x40\x75\x31", 16)},
      {"plain IPv6", "2001:db8::7", "2001:db8::1", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 30001\r\n",
       kV2Signature + std::string("\x21\x21\x00\x24", 4) + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
           "\x07" + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" + "\x9c\x40\x75\x31"},
      {"different families", "198.51.100.7", "2001:db8::1", "PROXY UNKNOWN\r\n",
       kV2Signature + std::string("\x21\x00\x00\x00", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = endpoint(c.source, 40000), dst = endpoint(c.destination, 30001);
    EXPECT_EQ(relay::ProxyHeader(ProxyProtocol::kV1, src, dst), c.v1);
    EXPECT_EQ(relay::ProxyHeader(ProxyProtocol::kV2, src, dst), c.v2);
    EXPECT_EQ(relay::ProxyHeader(ProxyProtocol::kOff, src, dst), "");
  }
}

}  // namespace
