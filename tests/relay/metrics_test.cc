// The admin listener's pieces on their own: the Prometheus page and the
// request line.
#include <gtest/gtest.h>

#include "relay/admin_server.h"
#include "relay/metrics.h"

namespace {

using namespace std::chrono_literals;

// The added newline pins the end of the line: a wanted value of 1 does not match a 10. The start
// is not pinned.
bool has(const std::string& page, const std::string& line) { return page.find(line + "\n") != std::string::npos; }

// Buckets are cumulative, a bound holds what equals it, and the count is
// the +Inf bucket's.
TEST(Metrics, HistogramBucketsAreCumulative) {
  // Two samples are at or below 0.001, as 1 ms equals the bound. The next bucket adds none, 3 ms
  // makes three by 0.005, and 2 s makes four by 2.5. The 20 s sample is above the largest finite
  // bound checked and shows only in +Inf. The sum is in seconds: 0.0005 + 0.001 + 0.003 + 2 + 20 =
  // 22.0045.
  relay::Metrics m;
  for (platform::Duration took : {platform::Duration(500us), platform::Duration(1ms), platform::Duration(3ms),
                                  platform::Duration(2s), platform::Duration(20s)}) {
    m.SetUp(took);
  }
  std::string page = m.Text({});
  const char* lines[] = {
      R"(korvale_relay_player_set_up_seconds_bucket{le="0.001"} 2)",
      R"(korvale_relay_player_set_up_seconds_bucket{le="0.0025"} 2)",
      R"(korvale_relay_player_set_up_seconds_bucket{le="0.005"} 3)",
      R"(korvale_relay_player_set_up_seconds_bucket{le="1"} 3)",
      R"(korvale_relay_player_set_up_seconds_bucket{le="2.5"} 4)",
      R"(korvale_relay_player_set_up_seconds_bucket{le="10"} 4)",
      R"(korvale_relay_player_set_up_seconds_bucket{le="+Inf"} 5)",
      R"(korvale_relay_player_set_up_seconds_sum 22.0045)",
      R"(korvale_relay_player_set_up_seconds_count 5)",
  };
  for (const char* line : lines) EXPECT_TRUE(has(page, line)) << line << "\n" << page;
}

// The page has two sources: totals that the object gathers through its calls, and present values,
// such as tunnels and players, that are handed to Text when the page is made.
TEST(Metrics, PageCountsWhatHappenedAndWhatIs) {
  relay::Metrics m;
  m.PlayerCame(relay::Via::kName);
  m.PlayerCame(relay::Via::kName);
  m.PlayerCame(relay::Via::kPort);
  m.Refused("forbidden");
  m.Refused("forbidden");
  m.Refused("tunnel_full");
  m.PushedOut();
  // bytes() hands out the live counters themselves, so whoever moves data adds to them directly.
  // On the page a_to_b is the direction to the agent and b_to_a the one to the player.
  m.bytes()->a_to_b += 10;
  m.bytes()->b_to_a += 20;
  std::string page = m.Text({.tunnels = 3, .agents = 2, .players = 1, .ready = true, .lease = -1, .nodes = {}});
  const char* lines[] = {
      "korvale_relay_ready 1",
      "korvale_relay_tunnels 3",
      "korvale_relay_agents 2",
      "korvale_relay_players 1",
      R"(korvale_relay_players_total{via="port"} 1)",
      R"(korvale_relay_players_total{via="name"} 2)",
      R"(korvale_relay_bytes_total{direction="to_agent"} 10)",
      R"(korvale_relay_bytes_total{direction="to_player"} 20)",
      R"(korvale_relay_refusals_total{reason="forbidden"} 2)",
      R"(korvale_relay_refusals_total{reason="tunnel_full"} 1)",
      "korvale_relay_door_push_outs_total 1",
      "# TYPE korvale_relay_player_set_up_seconds histogram",
  };
  for (const char* line : lines) EXPECT_TRUE(has(page, line)) << line << "\n" << page;
  // Every sample's family is declared before it, once.
  for (const char* family : {"korvale_relay_refusals_total", "korvale_relay_bytes_total"}) {
    std::string type = std::string("# TYPE ") + family + " counter";
    size_t declared = page.find(type);
    ASSERT_NE(declared, std::string::npos) << family;
    EXPECT_EQ(page.find(type, declared + 1), std::string::npos) << family << " declared twice";
    // The brace after the name finds the first sample, because in the TYPE line a space follows
    // the name.
    EXPECT_LT(declared, page.find(std::string(family) + "{")) << family;
  }
}

// A fleet node's lines: its lease, and each other node's link as the last
// hop found it, names quoted as the format wants.
TEST(Metrics, FleetLinks) {
  relay::Metrics m;
  // Two failures, then a success: the link is up again, since the last use decides, but the
  // failure count stays at 2.
  m.LinkUsed("b", false);
  m.LinkUsed("b", false);
  m.LinkUsed("b", true);
  // The name is c"x with a bare quote; the backslash here belongs to C++. In the raw strings below
  // it is part of the page, where a label value has to escape its quote.
  m.LinkUsed("c\"x", false);
  // Node d is in the list but no hop to it was noted: it still gets both lines, counted as up and
  // with 0 failures, so a node shows before its first use.
  std::string page = m.Text(
      {.tunnels = 0, .agents = 0, .players = 0, .ready = true, .lease = 1, .nodes = {"b", "c\"x", "d"}});
  const char* lines[] = {
      "korvale_relay_cluster_lease 1",
      "korvale_relay_fleet_nodes 3",
      R"(korvale_relay_node_link_up{node="b"} 1)",
      R"(korvale_relay_node_link_up{node="c\"x"} 0)",
      R"(korvale_relay_node_link_up{node="d"} 1)",
      R"(korvale_relay_node_link_failures_total{node="b"} 2)",
      R"(korvale_relay_node_link_failures_total{node="c\"x"} 1)",
      R"(korvale_relay_node_link_failures_total{node="d"} 0)",
  };
  for (const char* line : lines) EXPECT_TRUE(has(page, line)) << line << "\n" << page;
  // With a default argument the family is left out altogether instead of being shown as 0.
  EXPECT_EQ(relay::Metrics().Text({}).find("korvale_relay_fleet_nodes"), std::string::npos)
      << "a single relay has no fleet lines";
}

TEST(AdminServer, RequestLines) {
  struct Case {
    const char* head;
    const char* method;  // null: not a request line
    const char* path;
  };
  // The path loses its query, and bare newlines end a line as well as CRLF does. A path without
  // its leading slash, a missing version and HTTP/2 are each refused.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/metrics"},
      {"HEAD /ready?verbose=1 HTTP/1.0\n\n", "HEAD", "/ready"},
      {"GET metrics HTTP/1.1\r\n\r\n", nullptr, nullptr},
      {"GET /metrics\r\n\r\n", nullptr, nullptr},
      {"GET /metrics HTTP/2\r\n\r\n", nullptr, nullptr},
      {"\x16\x03\x01 tls", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto line = relay::ParseRequestLine(c.head);
    // The continue also keeps the null method and path out of the string comparisons below.
    if (c.method == nullptr) {
      EXPECT_FALSE(line.has_value());
      continue;
    }
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(line->method, c.method);
    EXPECT_EQ(line->path, c.path);
  }
}

}  // namespace
