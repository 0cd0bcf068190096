/*
 * Feeds hand-built byte strings to ReadFirstBytes and FindPing and checks what each makes of them:
 * a route, a wait for more, or a refusal. The builders at the top wrap the support library's, and
 * read() turns a string into the byte span the parser takes. A table covers good and bad openings
 * of each protocol; later tests cut good ones at every length and push past the size bounds,
 * because bytes from a socket may be unfinished without being wrong. The last test does the same
 * for the packets after a status handshake. The tests share no state.
 */
#include "relay/first_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/game_bytes.h"

namespace relay {
namespace {

using State = FirstBytes::State;

using testsupport::BigEndian16;
using testsupport::BigEndian24;

// The defaults make a login handshake, next state 2; the table passes 1 for a status request and 4
// for a state that is refused.
std::string handshake(const std::string& address, int next_state = 2, int version = 767) {
  return testsupport::GameHandshake(address, next_state, version);
}
std::string varInt(uint32_t value) { return testsupport::VarInt(value); }
std::string be16(size_t v) { return BigEndian16(v); }
std::string be24(size_t v) { return BigEndian24(v); }
std::string clientHello(const std::vector<std::string>& names) { return testsupport::ClientHello(names); }
std::string records(const std::string& message, size_t pieces = 1) { return testsupport::TlsRecords(message, pieces); }

// The ClientHello without its last n bytes, its own length mended: the
// lengths inside it now run past its end.
std::string cutHello(const std::string& hello, size_t n) {
  // A handshake message starts with one type byte and a three-byte length. Those four are dropped
  // here and written anew below, so the outer length agrees with the shortened body and only the
  // inner ones are wrong.
  std::string body = hello.substr(4, hello.size() - 4 - n);
  std::string message("\x01");  // appended: GCC 12 warns of char* + string (-Wrestrict)
  return message.append(be24(body.size())).append(body);
}

// The span only views the string, which lives until the call returns; that is enough even for the
// temporaries the tests pass.
FirstBytes read(const std::string& bytes) { return ReadFirstBytes(std::as_bytes(std::span(bytes))); }

TEST(FirstBytes, Table) {
  // A malformed row leaves the fields after state at their defaults, since they are compared for
  // routed rows only.
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    Speaks speaks = Speaks::kGame;
    std::string host = "";
    int next_state = 0;
  };
  // One letter over the limit of 255. Together with the accented address, which is longer in bytes
  // yet accepted, it shows that the limit counts code points.
  const std::string long_address(256, 'a');
  std::string accented;
  for (int i = 0; i < 255; ++i) accented += "\xc3\xa9";  // 255 code points, 510 bytes
  // Hosts come out ready for lookup: lower case, without port, brackets, surrounding spaces,
  // trailing dot or whatever follows a NUL. The length rows probe the varint, seven bits a byte:
  // the fifth byte may only add bits 28 to 31, so 0x1f, which also sets bit 32, is refused, and so
  // is a fifth byte that announces a sixth. In the row with the overlong address, packet id,
  // version and address length take five of the packet's six bytes, leaving one for an address of
  // 200.
  const Case cases[] = {
      {"game: login", handshake("myworld.play.example.net"), State::kRouted, Speaks::kGame, "myworld.play.example.net",
       2},
      {"game: status", handshake("myworld.play.example.net", 1), State::kRouted, Speaks::kGame,
       "myworld.play.example.net", 1},
      {"game: a mod loader's marker", handshake(std::string("MyWorld.Play.Example.Net.\0FML3\0", 32)), State::kRouted,
       Speaks::kGame, "myworld.play.example.net", 2},
      {"game: 22 bytes long, as a TLS record's first byte", handshake("abcdefghij.example"), State::kRouted,
       Speaks::kGame, "abcdefghij.example", 2},
      {"game: more packets behind", handshake("a.example") + "\x05\x00more", State::kRouted, Speaks::kGame, "a.example",
       2},
      {"game: 255 code points", handshake(accented), State::kRouted, Speaks::kGame, accented, 2},
      {"game: 256 code points", handshake(long_address), State::kMalformed},
      {"game: next state 4", handshake("a.example", 4), State::kMalformed},
      {"game: a packet length over the bound", varInt(5000) + std::string(10, '\0'), State::kMalformed},
      {"game: a negative length", varInt(0xFFFFFFFF) + std::string(10, '\0'), State::kMalformed},
      {"game: a 5-byte length with bits past 32", std::string("\xff\xff\xff\xff\x1f", 5), State::kMalformed},
      {"game: a 6-byte length", std::string("\x80\x80\x80\x80\x80\x01", 6), State::kMalformed},
      {"game: the address longer than the packet", varInt(6) + varInt(0) + varInt(767) + varInt(200) + "ab",
       State::kMalformed},
      {"game: not packet 0", std::string("\x03\x01\x00\x00", 4), State::kMalformed},
      {"game: legacy ping", std::string("\xfe\x01\xfa", 3), State::kRouted, Speaks::kLegacyPing},
      {"tls: one record", records(clientHello({"MyWorld.play.example.net"})), State::kRouted, Speaks::kTls,
       "myworld.play.example.net"},
      {"tls: over two records", records(clientHello({"b.example"}), 2), State::kRouted, Speaks::kTls, "b.example"},
      {"tls: over five records", records(clientHello({"b.example"}), 5), State::kRouted, Speaks::kTls, "b.example"},
      {"tls: no server_name", records(clientHello({})), State::kRouted, Speaks::kTls, ""},
      {"tls: several names: the first", records(clientHello({"first.example", "second.example"})), State::kRouted,
       Speaks::kTls, "first.example"},
      {"tls: a record that is not a handshake",
       std::string("\x16\x03\x01").append(be16(3)).append("abc\x17\x03\x03").append(be16(1)).append("x"),
       State::kMalformed},
      {"tls: not a ClientHello", records(std::string("\x02").append(be24(4)).append("abcd")), State::kMalformed},
      {"tls: a ClientHello whose extensions are cut", records(cutHello(clientHello({"c.example"}), 5)),
       State::kMalformed},
      {"http: Host with a port", "GET / HTTP/1.1\r\nHost: MyWorld.Play.Example.Net:8080\r\n\r\n", State::kRouted,
       Speaks::kHttp, "myworld.play.example.net"},
      {"http: host in any case", "POST /x HTTP/1.0\r\nUser-Agent: t\r\nhOsT:  d.example \r\n\r\n", State::kRouted,
       Speaks::kHttp, "d.example"},
      {"http: an IPv6 host", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", State::kRouted, Speaks::kHttp,
       "2001:db8::1"},
      {"http: no Host", "GET / HTTP/1.0\r\n\r\n", State::kRouted, Speaks::kHttp, ""},
      {"http: a head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", State::kMalformed},
      {"http: not HTTP/1", "GET / SPDY/3\r\nHost: a\r\n\r\n", State::kMalformed},
      {"neither", std::string("\x01\x02\x03", 3), State::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstBytes got = read(c.bytes);
    // ASSERT ends the test at the first wrong state, as the fields below would then mean little;
    // why carries the parser's reason into the message.
    ASSERT_EQ(got.state, c.state) << got.why;
    if (c.state != State::kRouted) continue;
    EXPECT_EQ(got.speaks, c.speaks);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.next_state, c.next_state);
  }
}

// However the first bytes are cut, each prefix asks for more, and the whole
// gives the route: a packet may arrive a byte at a time.
TEST(FirstBytes, EveryPrefixAsksForMore) {
  // Each entry has boundaries worth cutting at: a length that is itself split after one byte,
  // record headers in the middle of a message, a head whose blank line is still to come.
  const std::string whole[] = {
      handshake("myworld.play.example.net"),
      handshake(std::string(300, 'a').substr(0, 200)),  // a two-byte length
      records(clientHello({"e.example"}), 3),
      "GET / HTTP/1.1\r\nHost: f.example\r\n\r\n",
  };
  for (const std::string& bytes : whole) {
    // Starting at 0 includes the empty input, which is also a wait and not an error.
    for (size_t n = 0; n < bytes.size(); ++n) {
      FirstBytes got = read(bytes.substr(0, n));
      ASSERT_EQ(got.state, State::kNeedMore) << "cut at " << n << " of " << bytes.size() << ": " << got.why;
    }
    EXPECT_EQ(read(bytes).state, State::kRouted);
  }
}

TEST(FirstBytes, MoreThanTheBoundIsMalformed) {
  // The request line alone is 16 bytes, so the filler carries the head past kMaxHttpHead with no
  // blank line in sight. Such a head is refused, not waited for.
  std::string endless_http = "GET / HTTP/1.1\r\n" + std::string(kMaxHttpHead, 'h');
  EXPECT_EQ(read(endless_http).state, State::kMalformed);
  // The record header announces 8192 bytes and only 100 follow: few bytes so far are no reason to
  // refuse.
  std::string big_record = "\x16\x03\x01" + be16(8 * 1024) + std::string(100, '\x01');
  EXPECT_EQ(read(big_record).state, State::kNeedMore) << "a record within the bound waits";
  // Only nine bytes are here, so the refusal rests on the lengths they announce and comes before
  // the rest has been received.
  std::string over = "\x16\x03\x01" + be16(0x4100) + "\x01" + be24(kMaxFirstBytes + 1);
  EXPECT_EQ(read(over).state, State::kMalformed);
}

// A status client's request and ping after its handshake: the ping is found
// whole, waited for while cut, and anything else is refused.
TEST(FindPing, RequestThenPing) {
  // Length 1, then packet id 0; the explicit size keeps the NUL.
  const std::string request("\x01\x00", 2);
  // The length 9 counts the id byte and the eight bytes of payload, so the whole packet is ten
  // bytes.
  const std::string ping = varInt(9) + varInt(1) + "12345678";
  struct Case {
    const char* name;
    std::string bytes;
    PingFound found;
  };
  // The request may be missing, but what follows it must be a ping. Cutting the ping to five of
  // its ten bytes gives a wait, while a wrong id or a length of 65 is refused.
  const Case cases[] = {
      {"request and ping", request + ping, PingFound::kFound},
      {"the ping alone", ping, PingFound::kFound},
      {"nothing yet", "", PingFound::kNeedMore},
      {"the ping cut", request + ping.substr(0, 5), PingFound::kNeedMore},
      {"another packet", request + varInt(2) + "\x02x", PingFound::kMalformed},
      {"a packet too long for status", varInt(65) + std::string(65, '\0'), PingFound::kMalformed},
      {"a 6-byte length", std::string("\x80\x80\x80\x80\x80\x01", 6), PingFound::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pong;
    EXPECT_EQ(FindPing(std::as_bytes(std::span(c.bytes)), pong), c.found);
    if (c.found == PingFound::kFound) {
      // The answer is the ping packet itself, length and id included, ready to be sent back as it
      // is. For other outcomes pong is not looked at.
      EXPECT_EQ(pong, ping);
    }
  }
}

}  // namespace
}  // namespace relay
