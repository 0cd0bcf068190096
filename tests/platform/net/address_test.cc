/*
 * Pins down how "host:port" text is split and put back together, down to the exact error wording:
 * splitting takes off the brackets that joining puts around a host with colons.
 */
#include "platform/net/address.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;  // null when the split succeeds
  };
  // An empty host or port is accepted as long as the colon is there: "host:" gives "host" and "".
  // In failing rows host and port are fillers, not compared. The error quotes the input, except
  // when that is empty.
  const Case cases[] = {
      {"relay.example:7000", "relay.example", "7000", nullptr},
      {"127.0.0.1:25565", "127.0.0.1", "25565", nullptr},
      {"[::1]:7000", "::1", "7000", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":7000", "", "7000", nullptr},
      {"host:", "host", "", nullptr},
      {"relay.example", "", "", "address relay.example: missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:7000", "", "", "address ::1:7000: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = platform::SplitHostPort(c.in);
    // The ASSERTs guard the accesses below them, and a failed one leaves the whole test, skipping
    // later rows.
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(platform::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(platform::JoinHostPort("a.b", "80"), "a.b:80");
  // No colon in the host, so no brackets; the split table takes the same form in ":7000".
  EXPECT_EQ(platform::JoinHostPort("", "80"), ":80");
}

}  // namespace
