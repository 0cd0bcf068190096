// The line that opens a hop between fleet nodes, and the PROXY v2 header it
// carries: only a line signed with the fleet's secret, recent, of a known
// kind, is taken; the header gives back the addresses it was made from.
#include "relay/node_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

// sockaddr_storage has room for either family, so callers pass one type and the family field tells
// which it holds. It is zeroed first, and the port is stored in network byte order.
sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return ss;
}

sockaddr_storage v6(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return ss;
}

TEST(NodeLink, OnlyASignedRecentLineOfAKnownKindIsTaken) {
  const std::string secret = "the fleet's shared secret";
  const int64_t now = 1'800'000'000;
  // The proxy field holds bytes that are not printable text, as a binary header would, and has to
  // come through the one-line JSON form unchanged.
  relay::ForwardLine sent{"player", "alpha", "a", now, "\x01\x02 header", "", 0};
  std::string line = relay::EncodeForward(sent, secret);
  ASSERT_TRUE(line.ends_with("\n"));
  auto taken = relay::DecodeForward(line, secret, now + 5);
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_EQ(taken->kind, "player");
  EXPECT_EQ(taken->name, "alpha");
  EXPECT_EQ(taken->node, "a");
  EXPECT_EQ(taken->proxy, sent.proxy);

  // Edits the encoded line and leaves its mac as it was. If the text to replace is missing, for
  // instance after a change of the JSON layout, replace throws, so a row cannot pass on an
  // unedited line.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = line;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* what;
    std::string line, secret;
    int64_t now;
    const char* why;
  };
  // Name, kind, tunnel and port are altered one at a time, the last two from empty and 0, which
  // shows that the mac covers fields even when unused. The two time rows carry a good mac and are
  // one second outside the window, on either side, so clocks may differ both ways. Each row
  // expects its own reason, so a refusal for the wrong cause fails.
  const Case refused[] = {
      {"another secret", line, "another secret", now, "the mac does not match"},
      {"another name", replaced("\"alpha\"", "\"gamma\""), secret, now, "the mac does not match"},
      {"another kind", replaced("\"player\"", "\"data\""), secret, now, "the mac does not match"},
      {"another tunnel", replaced("\"tunnel\":\"\"", "\"tunnel\":\"0123\""), secret, now, "the mac does not match"},
      {"another port", replaced("\"port\":0", "\"port\":31000"), secret, now, "the mac does not match"},
      {"too old", line, secret, now + relay::kForwardWindowSeconds + 1, "s from ours"},
      {"from the future", line, secret, now - relay::kForwardWindowSeconds - 1, "s from ours"},
      {"not JSON", "hello\n", secret, now, "not a forward line"},
      {"not hex", replaced("\"mac\":\"", "\"mac\":\"zz"), secret, now, "not hex"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto got = relay::DecodeForward(c.line, c.secret, c.now);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << got.error().Text();
  }
  // Signed with the right secret and dated now, this line leaves the kind as the only reason to
  // refuse it. A good mac is therefore not enough.
  relay::ForwardLine odd{"other", "", "a", now, "", "", 0};
  auto unknown = relay::DecodeForward(relay::EncodeForward(odd, secret), secret, now);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().Text().find("no such kind"), std::string::npos);
}

// Goes through text to compare addresses, as the unused bytes of a sockaddr_storage need not
// match. The IPv6 text has brackets to set the port's colon apart.
TEST(NodeLink, ProxyV2GivesBackItsAddresses) {
  struct Case {
    sockaddr_storage source, destination;
    const char* source_text;
  };
  const Case cases[] = {
      {v4("203.0.113.7", 51000), v4("198.51.100.1", 25565), "203.0.113.7:51000"},
      {v6("2001:db8::7", 51001), v6("2001:db8::1", 443), "[2001:db8::7]:51001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_text);
    std::string header = relay::ProxyHeader(relay::ProxyProtocol::kV2, c.source, c.destination);
    auto parsed = relay::ParseProxyV2(header);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(relay::AddressText(parsed->source), c.source_text);
    EXPECT_EQ(relay::AddressText(parsed->destination), relay::AddressText(c.destination));
    // The length must fit exactly: one byte less or one more than the header is refused, so
    // nothing can trail it unnoticed.
    EXPECT_FALSE(relay::ParseProxyV2(header.substr(0, header.size() - 1)).has_value()) << "a cut header";
    EXPECT_FALSE(relay::ParseProxyV2(header + "x").has_value()) << "bytes past the header";
  }
  // Zeroed storage has no address family, so ProxyHeader writes the form for an unknown
  // connection, and the parser reports failure instead of empty addresses.
  std::string unknown = relay::ProxyHeader(relay::ProxyProtocol::kV2, sockaddr_storage{}, sockaddr_storage{});
  EXPECT_FALSE(relay::ParseProxyV2(unknown).has_value()) << "an unknown connection has no addresses";
  EXPECT_FALSE(relay::ParseProxyV2("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n").has_value()) << "version 1";
}

}  // namespace
