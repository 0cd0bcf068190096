/*
 * Compares the tunnel command's user-visible output with exact strings. One table drives
 * OnlineReport, which turns the relay's welcome message, the local address and the requested name
 * into the text shown to the player host. The other tests drive DerivedTokenFile, which turns a
 * config directory and a relay address into a token path, with a separate set of expectations for
 * Windows. Both functions are called with plain values, so no relay or file is needed.
 */
#include "report.h"

#include <gtest/gtest.h>

#include "front_end.h"

namespace {

// The defaults describe a welcome without a name, so a row spells out only what it varies. The
// default of 8 for max_ips is where "players at once: 8" in the expected texts comes from.
protocol::Message welcome(std::string host, int64_t port, std::string name = "", int64_t name_port = 0,
                          int64_t max_ips = 8, std::string status = "") {
  protocol::Message m;
  m.Type = "welcome";
  m.PublicHost = std::move(host);
  m.PublicPort = port;
  m.PublicName = std::move(name);
  m.NamePort = name_port;
  m.MaxIPs = max_ips;
  m.NameStatus = std::move(status);
  return m;
}

TEST(OnlineReport, Table) {
  const std::string online = "Tunnel online: ";
  struct Case {
    const char* name;
    // Shares its name with the helper function above; the rows below still reach the function,
    // because the member's name is scoped to the struct.
    protocol::Message welcome;
    // Shows up only in the lines about a name that was not granted: the "ok" row requests MyWorld
    // and expects no mention of it.
    std::string requested;
    std::string text;
  };
  // A host or name with a colon gets brackets when a port follows, so "a:b" with port 2 becomes
  // "[a:b]:2". A name port of 0 means no port is printed, and a name port without a name is
  // ignored. Statuses match case-sensitively: "ok" adds nothing, while "OK" is reported as a
  // refusal.
  const Case cases[] = {
      {"plain", welcome("203.0.113.7", 41234), "",
       online + "203.0.113.7:41234 -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"IPv6 host", welcome("2001:db8::7", 41234), "",
       online + "[2001:db8::7]:41234 -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"empty host", welcome("", 41234), "", online + ":41234 -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"name with port", welcome("203.0.113.7", 41234, "myworld.example", 25565), "",
       online + "myworld.example:25565 (or 203.0.113.7:41234) -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"name without port", welcome("203.0.113.7", 41234, "myworld.example"), "",
       online + "myworld.example (or 203.0.113.7:41234) -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"name with a colon", welcome("h", 1, "a:b", 2), "",
       online + "[a:b]:2 (or h:1) -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"name port without name", welcome("h", 1, "", 2), "", online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"no max_ips", welcome("h", 1, "", 0, 0), "", online + "h:1 -> 127.0.0.1:25565 (players at once: 0)\n"},
      {"ok", welcome("h", 1, "", 0, 8, "ok"), "MyWorld", online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"taken", welcome("h", 1, "", 0, 8, "taken"), "MyWorld",
       online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\n"
                "The name \"MyWorld\" is taken by another tunnel; pick another --name.\n"},
      {"taken without request", welcome("h", 1, "", 0, 8, "taken"), "",
       online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\n"
                "The name \"\" is taken by another tunnel; pick another --name.\n"},
      {"unsupported", welcome("h", 1, "", 0, 8, "unsupported"), "x",
       online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\n"
                "This relay has no hostname routing; players use the address above.\n"},
      {"OK in capitals", welcome("h", 1, "", 0, 8, "OK"), "MyWorld",
       online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\nThe relay refused the name \"MyWorld\" (OK).\n"},
      {"reserved", welcome("h", 1, "", 0, 8, "reserved"), "www",
       online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\nThe relay refused the name \"www\" (reserved).\n"},
      // What the relay sends is shown with control and other unprintable characters escaped.
      {"forged line in the host", welcome("h\nTunnel online evil", 1), "",
       online + "h\\nTunnel online evil:1 -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"escape sequences in the name", welcome("h", 1, "\x1b]0;owned\x07\x1b[2J", 2), "",
       online + "\\x1b]0;owned\\a\\x1b[2J:2 (or h:1) -> 127.0.0.1:25565 (players at once: 8)\n"},
      {"bad bytes and bidi override in the status", welcome("h", 1, "", 0, 8, "no\xff\u202e\r"), "x",
       online + "h:1 -> 127.0.0.1:25565 (players at once: 8)\n"
                "The relay refused the name \"x\" (no\\xff\\u202e\\r).\n"},
      {"printable text unchanged", welcome("h\\\"\u00e9\u4e16", 1, "na\u00efve", 0, 8, "r\u00e9serv\u00e9"), "x",
       online + "na\u00efve (or h\\\"\u00e9\u4e16:1) -> 127.0.0.1:25565 (players at once: 8)\n"
                "The relay refused the name \"x\" (r\u00e9serv\u00e9).\n"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    EXPECT_EQ(frontend::OnlineReport(c.welcome, "127.0.0.1:25565", c.requested), c.text) << c.name;
  }
}

#ifdef _WIN32
TEST(DerivedTokenFile, ReplacesAndCleansWithWindowsSeparators) {
  EXPECT_EQ(frontend::DerivedTokenFile("C:\\Users\\J\u00fcrgen\\AppData\\Roaming", "[2001:db8::1]:7000"),
            "C:\\Users\\J\u00fcrgen\\AppData\\Roaming\\korvale-tunnel\\token-2001_db8__1_7000");
  // Forward slashes in the directory come out as backslashes, and doubled, "." and trailing
  // separators disappear.
  EXPECT_EQ(frontend::DerivedTokenFile("C:/x//y/./z\\", "Relay/a\\b:1"),
            "C:\\x\\y\\z\\korvale-tunnel\\token-Relay_a_b_1");
}
#else
TEST(DerivedTokenFile, ReplacesAndCleans) {
  // The brackets are dropped and each colon becomes an underscore, so "::" gives two and "]:7000"
  // ends as "_7000".
  EXPECT_EQ(frontend::DerivedTokenFile("/home/u/.config", "[2001:db8::1]:7000"),
            "/home/u/.config/korvale-tunnel/token-2001_db8__1_7000");
  EXPECT_EQ(frontend::DerivedTokenFile("/home/u/.config/", "relay.example:7000"),
            "/home/u/.config/korvale-tunnel/token-relay.example_7000");
  // The backslash in the relay address is replaced here too, although it is no separator on this
  // platform.
  EXPECT_EQ(frontend::DerivedTokenFile("/x//y/./z", "Relay/a\\b:1"), "/x/y/z/korvale-tunnel/token-Relay_a_b_1");
  // With the slash replaced, the dots are just part of one file name and the path stays inside
  // korvale-tunnel.
  EXPECT_EQ(frontend::DerivedTokenFile("/x", "../..:1"), "/x/korvale-tunnel/token-.._.._1");
}
#endif

}  // namespace
