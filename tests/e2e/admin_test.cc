// The relay's admin listener end to end: /ready, /metrics and /tunnels of
// a real relay with a named tunnel, players by port and by name, and a
// refused attach.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "protocol/message.h"
#include "support/game_bytes.h"
#include "support/process.h"
#include "support/relay_probe.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using testsupport::AdminPage;
using testsupport::AdminRequest;
using testsupport::MetricSample;
using testsupport::Process;

// Writes body and reads as many bytes back (the echo server's answer).
std::string echo(platform::Conn& conn, const std::string& body) {
  // Failures are returned as text in angle brackets, so the caller's comparison fails and prints
  // the reason.
  if (!conn.Write(AsBytes(body))) return "<write failed>";
  // Set once, before the loop: the ten seconds cover the whole answer, not each read.
  conn.SetReadDeadline(platform::After(10s));
  std::string back(body.size(), '\0');
  for (size_t got = 0; got < back.size();) {
    // A read may return only part of the answer, so the next one continues behind the bytes
    // already received.
    auto n = conn.Read(std::as_writable_bytes(std::span(back)).subspan(got));
    if (!n) return back.substr(0, got) + "<" + n.error().Text() + ">";
    got += *n;
  }
  return back;
}

// The metric checks expect exact totals, so another player, attach or echoed byte added before
// them changes the expected numbers.
TEST(Admin, PagesTellWhatTheRelayHolds) {
  testsupport::TempDir dir;
  Process echo_server({KORVALE_SAMPLE_SERVER, "127.0.0.1:0"});
  // The newline shows that the line with the address is complete before it is parsed.
  ASSERT_TRUE(echo_server.WaitForOutput("\n"));
  std::string echo_address = testsupport::FirstCapture(echo_server.out(), "listening on (\\S+)");
  Process relay({KORVALE_RELAY, "--listen", "127.0.0.1:0", "--ports", "31500-31599", "--domain", "play.test",
                 "--name-listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"});
  // The three addresses below are taken from the log as it stands after this wait, so the relay
  // and names lines have to be logged before the admin one.
  ASSERT_TRUE(relay.WaitForError("msg=\"admin listening\"")) << relay.err();
  std::string relay_address = testsupport::FirstCapture(relay.err(), "relay listening\" addr=(\\S+)");
  std::string name_address = testsupport::FirstCapture(relay.err(), "names listening\" addr=(\\S+)");
  std::string admin = testsupport::FirstCapture(relay.err(), "admin listening\" addr=(\\S+)");

  AdminPage ready = AdminRequest(admin, "GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_EQ(AdminRequest(admin, "GET", "/nothing").status, 404);
  EXPECT_EQ(AdminRequest(admin, "POST", "/ready").status, 405);
  AdminPage head = AdminRequest(admin, "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // The relay runs with the domain play.test, so the name "alpha" is reached as alpha.play.test.
  Process agent({KORVALE_TUNNEL, "-server", relay_address, "-local", echo_address, "-token-file", dir.path() + "/token",
                 "-name", "alpha"});
  std::string by_port_address = testsupport::PublicAddress(agent);
  ASSERT_FALSE(by_port_address.empty()) << agent.err();

  // This connection and the one by name stay open until the end of the metric and tunnel checks,
  // which expect two current players.
  auto by_port = platform::DialTcp(platform::Context::Background(), by_port_address, 5s);
  ASSERT_TRUE(by_port.has_value());
  EXPECT_EQ(echo(**by_port, "by port"), "by port");
  auto by_name = platform::DialTcp(platform::Context::Background(), name_address, 5s);
  ASSERT_TRUE(by_name.has_value());
  // The echo must include the handshake itself: the relay reads the host name from it and still
  // has to pass those bytes on to the server.
  std::string hello = testsupport::GameHandshake("alpha.play.test") + "login start";
  EXPECT_EQ(echo(**by_name, hello), hello);

  // An attach for a tunnel the relay does not hold is refused.
  auto stranger = platform::DialTcp(platform::Context::Background(), relay_address, 5s);
  ASSERT_TRUE(stranger.has_value());
  protocol::Message attach;
  attach.Type = "attach";
  attach.Version = 1;
  attach.TunnelID = "no-such-tunnel";
  attach.ConnID = "c1";
  attach.Token = "t";
  // The reply is not read; the refusal is observed through its counter below.
  ASSERT_TRUE(protocol::WriteMessage(**stranger, attach));

  std::string page;
  // The counter may lag behind the attach, so the page is polled. The checks that follow use the
  // page that satisfied this wait, a single snapshot.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    page = AdminRequest(admin, "GET", "/metrics").body;
    return MetricSample(page, R"(korvale_relay_refusals_total{reason="unknown_tunnel"})") == 1;
  })) << page;
  EXPECT_EQ(MetricSample(page, "korvale_relay_ready"), 1);
  EXPECT_EQ(MetricSample(page, "korvale_relay_tunnels"), 1);
  EXPECT_EQ(MetricSample(page, "korvale_relay_agents"), 1);
  EXPECT_EQ(MetricSample(page, "korvale_relay_players"), 2);
  EXPECT_EQ(MetricSample(page, R"(korvale_relay_players_total{via="port"})"), 1);
  EXPECT_EQ(MetricSample(page, R"(korvale_relay_players_total{via="name"})"), 1);
  EXPECT_EQ(MetricSample(page, "korvale_relay_player_set_up_seconds_count"), 2);
  // Both ways: the bytes each player sent, and their echoes.
  double each_way = static_cast<double>(hello.size() + 7);
  EXPECT_EQ(MetricSample(page, R"(korvale_relay_bytes_total{direction="to_agent"})"), each_way);
  EXPECT_EQ(MetricSample(page, R"(korvale_relay_bytes_total{direction="to_player"})"), each_way);

  // With exceptions turned off, malformed JSON yields a discarded value, which the contains check
  // then reports as an ordinary test failure.
  auto tunnels = nlohmann::json::parse(AdminRequest(admin, "GET", "/tunnels").body, nullptr, false);
  ASSERT_TRUE(tunnels.contains("tunnels")) << tunnels.dump();
  ASSERT_EQ(tunnels["tunnels"].size(), 1u) << tunnels.dump();
  // Refers into the parsed document, so it must not be used after tunnels is assigned again
  // further down.
  const auto& t = tunnels["tunnels"][0];
  EXPECT_EQ(t["name"], "alpha.play.test");
  EXPECT_EQ(t["port"], std::stoi(platform::SplitHostPort(by_port_address)->port));
  EXPECT_EQ(t["online"], true);
  EXPECT_EQ(t["players"], 2);
  // The whole string has to match: UTC to the second with a final Z, without fractions or a
  // numeric offset.
  EXPECT_TRUE(std::regex_match(t["since"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << t.dump();

  // The agent gone: its tunnel waits offline, and the players are let go.
  (*by_port)->Close();
  (*by_name)->Close();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  // Both gauges must read zero on the same page, as they need not drop at the same moment.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    page = AdminRequest(admin, "GET", "/metrics").body;
    return MetricSample(page, "korvale_relay_agents") == 0 && MetricSample(page, "korvale_relay_players") == 0;
  })) << page;
  // The tunnel outlives its agent: still counted here, and listed below with online false.
  EXPECT_EQ(MetricSample(page, "korvale_relay_tunnels"), 1);
  tunnels = nlohmann::json::parse(AdminRequest(admin, "GET", "/tunnels").body, nullptr, false);
  EXPECT_EQ(tunnels["tunnels"][0]["online"], false) << tunnels.dump();

  // The relay must exit with status 0 even though it still holds the offline tunnel.
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(), 0);
}

}  // namespace
