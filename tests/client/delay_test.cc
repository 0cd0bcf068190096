/*
 * Checks how ChooseDelay turns an error code, the current backoff and the last session's length
 * into a wait and the next backoff. A table tests single calls, a second test feeds each next
 * backoff into the following call, and the last checks rounding and the jitter bound.
 */
#include "client/delay.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using client::ChooseDelay;
using platform::Duration;

TEST(ChooseDelay, Table) {
  struct Case {
    const char* name;
    std::string code;
    Duration backoff;
    bool established;
    Duration lasted;
    // delay is the wait before the next try, next the backoff to pass in after that.
    Duration delay, next;
  };
  // The backoff doubles up to 60 s, so 32 s gives 60 s, not 64 s. A floor raises only the delay:
  // too_many_tunnels at 16 s waits 30 s, yet its next backoff is 32 s.
  const Case cases[] = {
      {"plain failure", "", 1s, false, 0s, 1s, 2s},
      {"other code", "bad_request", 4s, true, 5s, 4s, 8s},
      {"doubling caps at 60 s", "", 32s, false, 0s, 32s, 60s},
      {"at the cap", "", 60s, false, 0s, 60s, 60s},
      {"rate_limited floor", "rate_limited", 1s, false, 0s, 30s, 2s},
      {"too_many_tunnels floor", "too_many_tunnels", 16s, false, 0s, 30s, 32s},
      {"no_ports above floor", "no_ports", 32s, false, 0s, 32s, 60s},
      {"unknown_token", "unknown_token", 8s, false, 0s, 0s, 16s},
      {"long session", "", 32s, true, 31s, 1s, 1s},
      {"long session overrides the floor", "rate_limited", 4s, true, 31s, 1s, 1s},
      {"long session overrides unknown_token", "unknown_token", 4s, true, 31s, 1s, 1s},
      {"exactly 30 s is not long", "", 4s, true, 30s, 4s, 8s},
      {"just over 30 s is long", "", 4s, true, 30s + 1ns, 1s, 1s},
      {"long but never established", "", 4s, false, 45s, 4s, 8s},
      {"case matters", "Rate_Limited", 1s, false, 0s, 1s, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = ChooseDelay(c.code, c.backoff, c.established, c.lasted);
    EXPECT_EQ(choice.delay, c.delay);
    EXPECT_EQ(choice.next_backoff, c.next);
  }
}

TEST(ChooseDelay, QuickFailuresAndCapacityRuns) {
  const Duration plain[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // The backoff grows 1, 2, 4, 8, 16 beneath the 30 s floor, so the sixth wait is the first to
  // exceed it.
  const Duration capacity[] = {30s, 30s, 30s, 30s, 30s, 32s, 60s, 60s};
  Duration backoff = client::kFirstBackoff, cap_backoff = client::kFirstBackoff;
  for (int i = 0; i < 8; ++i) {
    auto p = ChooseDelay("", backoff, false, 0s);
    EXPECT_EQ(p.delay, plain[i]) << i;
    backoff = p.next_backoff;
    auto c = ChooseDelay("no_ports", cap_backoff, false, 0s);
    EXPECT_EQ(c.delay, capacity[i]) << i;
    cap_backoff = c.next_backoff;
  }
}

TEST(RoundToMillisecond, HalfRoundsUp) {
  using std::chrono::nanoseconds;
  // One nanosecond short of the half still rounds down.
  EXPECT_EQ(client::RoundToMillisecond(nanoseconds(1'249'499'999)), 1249ms);
  EXPECT_EQ(client::RoundToMillisecond(nanoseconds(1'249'500'000)), 1250ms);
  EXPECT_EQ(client::RoundToMillisecond(0ns), 0ms);
  EXPECT_EQ(client::JitterBound(1s), 250ms);
}

}  // namespace
