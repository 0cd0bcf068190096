/*
 * Checks the rules for names: CheckName returns the name with its ASCII letters lowered, together
 * with a verdict of ok, invalid or reserved. The name comes back even when it is refused. Form is
 * judged before reservation, so a name that is too short is invalid and never reserved.
 */
#include "protocol/names.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckName, Table) {
  struct Case {
    std::string input;
    std::string name;
    std::string result;
  };
  // Lengths 3 to 32 pass. A double hyphen is refused as the third and fourth characters, as in
  // "ab--cd", but not in "a--b". Some three-letter codes are reserved alone or followed by digits
  // only: "nyc1" is caught, "nyc-1", "nycx" and "sfo1a" are not. The explicit length 5 keeps the
  // NUL byte, at which a plain literal would end.
  const std::vector<Case> cases = {
      {"abc", "abc", "ok"},
      {"ab", "ab", "invalid"},
      {"", "", "invalid"},
      {std::string(32, 'a'), std::string(32, 'a'), "ok"},
      {std::string(33, 'a'), std::string(33, 'a'), "invalid"},
      {"-abc", "-abc", "invalid"},
      {"abc-", "abc-", "invalid"},
      {"a-b", "a-b", "ok"},
      {"a--b", "a--b", "ok"},
      {"xn--abc", "xn--abc", "invalid"},
      {"ab--cd", "ab--cd", "invalid"},
      {"MyServer", "myserver", "ok"},
      {"WWW", "www", "reserved"},
      {"ns", "ns", "invalid"},
      {"mc", "mc", "invalid"},
      {"ns1", "ns1", "reserved"},
      {"web-fallback", "web-fallback", "reserved"},
      {"korvale-cloud", "korvale-cloud", "reserved"},
      {"nyc", "nyc", "reserved"},
      {"nyc1", "nyc1", "reserved"},
      {"fra123", "fra123", "reserved"},
      {"LON7", "lon7", "reserved"},
      {"nyc-1", "nyc-1", "ok"},
      {"nycx", "nycx", "ok"},
      {"london", "london", "ok"},
      {"torch", "torch", "ok"},
      {"sfo1a", "sfo1a", "ok"},
      {"a_b", "a_b", "invalid"},
      {"a.b", "a.b", "invalid"},
      {"my world", "my world", "invalid"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "invalid"},
      {"\xC3\x89tude", "\xC3\x89tude", "invalid"},
      {"myworld\n", "myworld\n", "invalid"},
      {std::string("abc\0d", 5), std::string("abc\0d", 5), "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto check = protocol::CheckName(c.input);
    EXPECT_EQ(check.name, c.name);
    EXPECT_EQ(check.result, c.result);
  }
}

TEST(CheckName, EveryReservedNameIsRefused) {
  const char* reserved[] = {
      "www",     "api",      "admin",      "relay",     "tunnel",        "tunnels",      "mail",      "smtp",
      "imap",    "pop",      "ftp",        "ns1",       "ns2",           "dns",          "status",    "health",
      "healthz", "metrics",  "selfhosted", "korvale",   "brindlex",      "panel",        "cloud",     "support",
      "help",    "docs",     "root",       "localhost", "play",          "minecraft",    "test",      "dev",
      "staging", "app",      "auth",       "login",     "account",       "billing",      "static",    "cdn",
      "assets",  "edge",     "sites",      "web",       "web-fallback",  "website",      "relays",    "node",
      "nodes",   "official", "security",   "abuse",     "postmaster",    "hostmaster",   "webmaster", "noc",
      "email",   "ns3",      "ns4",        "acme",      "korvale-relay", "korvale-cloud"};
  // EXPECT lets the loop go on, so one run reports all the names that are missing.
  for (const char* name : reserved) {
    EXPECT_EQ(protocol::CheckName(name).result, "reserved") << name;
  }
}

TEST(LowerASCII, TouchesOnlyASCIILetters) {
  EXPECT_EQ(protocol::LowerASCII("AbZ-09\xC3\x89"), "abz-09\xC3\x89");
  // These four are the neighbours of A to Z and a to z in ASCII. A range one too wide would show:
  // '@' plus 32 is '`', and '[' plus 32 is '{'.
  EXPECT_EQ(protocol::LowerASCII("@[`{"), "@[`{");
}

}  // namespace
