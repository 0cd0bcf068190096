// A relay fleet end to end: two real relay nodes on one real etcd, agents
// and players. A name is the fleet's, not a node's; an agent that leaves one
// node gets its tunnel back at another; a node cut off from etcd ends its
// tunnels within the lease's TTL; a dead node's claims go by themselves.
// The nodes are told apart by their loopback addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/net/dial.h"
#include "relay/etcd_client.h"
#include "relay/node_link.h"
#include "support/etcd.h"
#include "platform/net/address.h"
#include "support/game_bytes.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/relay_probe.h"
#include "support/round_robin.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using testsupport::AdminGet;
using testsupport::LoggedAt;
using testsupport::Process;

constexpr auto kLease = 5s;  // the nodes' lease TTL

// What conn sends until text has arrived (or 10 s).
std::string readUntil(platform::Conn& conn, const std::string& text) {
  conn.SetReadDeadline(platform::After(10s));
  std::string seen;
  std::byte buf[4096];
  while (seen.find(text) == std::string::npos) {
    auto n = conn.Read(buf);
    if (!n) break;
    seen.append(reinterpret_cast<const char*>(buf), *n);
  }
  return seen;
}

struct Node {
  std::unique_ptr<Process> process;
  std::string control, names, admin;
};

class Fleet : public ::testing::Test {
 protected:
  // How many members the fleet's etcd has.
  virtual int members() const { return 1; }
  void SetUp() override {
    etcd_ = std::make_unique<testsupport::Etcd>(members());
    ASSERT_TRUE(etcd_->ok());
    echo_ = std::make_unique<Process>(std::vector<std::string>{KORVALE_SAMPLE_SERVER, "127.0.0.1:0"});
    ASSERT_TRUE(echo_->WaitForOutput("\n"));
    echo_address_ = testsupport::FirstCapture(echo_->out(), "listening on (\\S+)");
    secret_file_ = dir_.Write("secret", "a fleet's shared secret\n");
  }
  // A node on the loopback address host, its own public host.
  Node startNode(const std::string& name, const std::string& host, const std::vector<std::string>& more = {}) {
    Node n;
    std::vector<std::string> args{KORVALE_RELAY,
                                  "--listen",
                                  host + ":0",
                                  "--public-host",
                                  host,
                                  "--ports",
                                  "31600-31699",
                                  "--heartbeat",
                                  "1",
                                  "--domain",
                                  "play.test",
                                  "--name-listen",
                                  host + ":0",
                                  "--admin",
                                  host + ":0",
                                  "--cluster",
                                  etcd_->cluster(),
                                  "--node",
                                  name,
                                  "--node-link",
                                  host + ":0",
                                  "--node-secret",
                                  secret_file_};
    args.insert(args.end(), more.begin(), more.end());
    n.process = std::make_unique<Process>(args);
    EXPECT_TRUE(n.process->WaitForError("msg=\"fleet node registered\"")) << n.process->err();
    n.control = testsupport::FirstCapture(n.process->err(), "relay listening\" addr=(\\S+)");
    n.names = testsupport::FirstCapture(n.process->err(), "names listening\" addr=(\\S+)");
    n.admin = testsupport::FirstCapture(n.process->err(), "admin listening\" addr=(\\S+)");
    return n;
  }
  std::unique_ptr<Process> startAgent(const Node& node, const std::string& token, const std::string& name) {
    return std::make_unique<Process>(std::vector<std::string>{KORVALE_TUNNEL, "-server", node.control, "-local",
                                                              echo_address_, "-token-file", dir_.path() + "/" + token,
                                                              "-name", name});
  }
  // What a player by name at node gets back from the echo server, once node
  // knows where the name is (it looks at the registry every third of the
  // lease): "echoed", or what came back at the last try.
  std::string playByNameOnceRouted(const Node& node, const std::string& host) {
    std::string last;
    testsupport::WaitFor([&] { return (last = playByName(node, host)) == "echoed"; });
    return last;
  }
  // What a player by name at node gets back from the echo server.
  std::string playByName(const Node& node, const std::string& host) {
    std::string back = testsupport::PlayByName(node.names, host);
    return back == testsupport::PlayerHello(host) ? "echoed" : "got " + std::to_string(back.size()) + " bytes";
  }

  std::unique_ptr<testsupport::Etcd> etcd_;
  testsupport::TempDir dir_;
  std::unique_ptr<Process> echo_;
  std::string echo_address_, secret_file_;
};

// A name is the fleet's: held at one node, it is taken at the other; its
// agent, gone from the first node, gets it back at the second, and players
// by name reach it there.
TEST_F(Fleet, ANameIsTheFleetsAndFollowsItsTokenToAnotherNode) {
  Node a = startNode("a", "127.0.0.1"), b = startNode("b", "127.0.0.2");
  auto holder = startAgent(a, "holder", "alpha");
  ASSERT_TRUE(holder->WaitForOutput("Tunnel online: alpha.play.test:")) << holder->out() << holder->err();
  EXPECT_EQ(playByName(a, "alpha.play.test"), "echoed");

  auto other = startAgent(b, "other", "alpha");
  EXPECT_TRUE(other->WaitForOutput("The name \"alpha\" is taken by another tunnel")) << other->out();
  EXPECT_EQ(other->out().find("alpha.play.test"), std::string::npos) << other->out();

  holder->Signal(SIGINT);
  ASSERT_EQ(holder->Wait(), 0);
  auto moved = startAgent(b, "holder", "alpha");
  ASSERT_TRUE(moved->WaitForOutput("Tunnel online: alpha.play.test:")) << moved->out() << moved->err();
  EXPECT_EQ(playByName(b, "alpha.play.test"), "echoed");
  EXPECT_TRUE(b.process->WaitForError("tunnel taken over from another node")) << b.process->err();
  std::string tunnels = AdminGet(b.admin, "/tunnels");
  EXPECT_TRUE(std::regex_search(tunnels, std::regex(R"("name": "alpha.play.test",\s+"node": "b")"))) << tunnels;
}

// A player by name at a node without the tunnel is passed on, one hop, to
// the node that holds it: the game server sees the player's own address
// and the bytes as sent, and each node counts the player as forwarded.
TEST_F(Fleet, APlayerByNameAtAnyNodeReachesTheAgentWhereverItIs) {
  Node a = startNode("a", "127.0.0.1"), b = startNode("b", "127.0.0.2", {"--proxy-protocol", "v1"});
  testsupport::Listener game_server;
  Process agent({KORVALE_TUNNEL, "-server", b.control, "-local", game_server.address(), "-token-file",
                 dir_.path() + "/token", "-name", "alpha"});
  ASSERT_TRUE(agent.WaitForOutput("Tunnel online: alpha.play.test:")) << agent.out();
  const std::string hello = testsupport::PlayerHello("alpha.play.test");
  // Node a learns where alpha is at its next look at the registry: until
  // then a player is told there is no such server, and tries again.
  std::shared_ptr<platform::TcpConn> player, served;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto conn = platform::DialTcp(platform::Context::Background(), a.names, 5s);
    if (!conn || !(*conn)->Write(AsBytes(hello))) return false;
    served = game_server.Accept(500ms);
    player = *conn;
    return served != nullptr;
  })) << "no player by name at node a reached the game server behind node b";
  std::string seen = readUntil(*served, "login start");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(player->native(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  std::string proxy_line = "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(ntohs(local.sin_port)) + " " +
                           platform::SplitHostPort(a.names)->port + "\r\n";
  EXPECT_EQ(seen, proxy_line + hello) << "the player's own address and bytes, as sent";
  ASSERT_TRUE(served->Write(AsBytes(std::string("back"))));
  EXPECT_EQ(readUntil(*player, "back"), "back");
  EXPECT_TRUE(std::regex_search(AdminGet(a.admin, "/metrics"),
                                std::regex(R"(\nkorvale_relay_players_total\{via="forwarded_out"\} [1-9])")));
  EXPECT_TRUE(std::regex_search(AdminGet(b.admin, "/metrics"),
                                std::regex(R"(\nkorvale_relay_players_total\{via="forwarded_in"\} 1\n)")));
  std::string a_metrics = AdminGet(a.admin, "/metrics");
  EXPECT_NE(a_metrics.find("\nkorvale_relay_fleet_nodes 1\n"), std::string::npos) << a_metrics;
  EXPECT_NE(a_metrics.find("\nkorvale_relay_node_link_up{node=\"b\"} 1\n"), std::string::npos) << a_metrics;
}

// An agent behind a load balancer that sends each connection to the next
// node in turn: its data connections land at either node, and one that
// reached the node without its player goes over to the one with it.
TEST_F(Fleet, ADataConnectionAtAnotherNodeGoesToItsPlayersNode) {
  Node a = startNode("a", "127.0.0.1"), b = startNode("b", "127.0.0.2");
  testsupport::RoundRobin balancer({a.control, b.control});
  Process agent(
      {KORVALE_TUNNEL, "-server", balancer.address(), "-local", echo_address_, "-token-file", dir_.path() + "/token"});
  std::string address = testsupport::PublicAddress(agent);
  ASSERT_FALSE(address.empty()) << agent.err();
  for (int i = 0; i < 4; ++i) {
    std::string body = std::string("player ") + std::to_string(i);
    SCOPED_TRACE(body);
    auto player = platform::DialTcp(platform::Context::Background(), address, 5s);
    ASSERT_TRUE(player.has_value());
    ASSERT_TRUE((*player)->Write(AsBytes(body)));
    EXPECT_EQ(readUntil(**player, body), body);
  }
  EXPECT_GE(balancer.sentTo(1), 2) << "no data connection went to node b";
  std::string b_metrics = AdminGet(b.admin, "/metrics");
  EXPECT_EQ(b_metrics.find("reason=\"unknown_tunnel\""), std::string::npos) << b_metrics;
}

// A node killed outright: its agent, coming through a balancer, is back
// online at the other node with its name (the dead node's claims are its
// token's), and players by name reach it there.
TEST_F(Fleet, AnAgentWhoseNodeDiedComesBackAtAnotherWithItsName) {
  Node a = startNode("a", "127.0.0.1"), b = startNode("b", "127.0.0.2");
  testsupport::RoundRobin balancer({a.control, b.control});  // the first connection goes to a
  Process agent({KORVALE_TUNNEL, "-server", balancer.address(), "-local", echo_address_, "-token-file",
                 dir_.path() + "/token", "-name", "alpha"});
  ASSERT_TRUE(agent.WaitForOutput("Tunnel online: alpha.play.test:")) << agent.out();
  ASSERT_EQ(balancer.sentTo(0), 1);
  a.process->Signal(SIGKILL);
  ASSERT_TRUE(agent.WaitForOutputCount("Tunnel online: alpha.play.test:", 2, 60s)) << agent.out() << agent.err();
  EXPECT_TRUE(b.process->WaitForError("tunnel taken over from another node")) << b.process->err();
  EXPECT_EQ(playByNameOnceRouted(b, "alpha.play.test"), "echoed");
}

// Cut off from etcd, a node ends its tunnels within the lease's TTL and
// says why on /ready; once etcd answers again it takes tunnels again.
TEST_F(Fleet, ANodeCutOffFromEtcdEndsItsTunnelsWithinTheLease) {
  Node a = startNode("a", "127.0.0.1");
  auto agent = startAgent(a, "token", "alpha");
  ASSERT_TRUE(agent->WaitForOutput("Tunnel online: alpha.play.test:")) << agent->out();
  EXPECT_EQ(AdminGet(a.admin, "/ready"), "200 ready\n");

  etcd_->Pause();
  auto cut = std::chrono::system_clock::now();
  ASSERT_TRUE(a.process->WaitForError("cluster lease lost", kLease + 10s)) << a.process->err();
  // By the node's own clock: etcd gives the lease up no sooner than TTL after
  // the last renewal, which came before the cut.
  auto lost = LoggedAt(a.process->err(), "cluster lease lost");
  EXPECT_LE(lost - cut, kLease) << "the node served past its lease";
  EXPECT_TRUE(a.process->WaitForError("tunnels ended: no cluster lease")) << a.process->err();
  EXPECT_EQ(AdminGet(a.admin, "/ready"), "503 not ready: no cluster lease: etcd is out of reach\n");
  EXPECT_NE(playByName(a, "alpha.play.test"), "echoed") << "a fenced node still routed by name";
  EXPECT_TRUE(std::regex_search(AdminGet(a.admin, "/metrics"), std::regex("\nkorvale_relay_cluster_lease 0\n")));

  etcd_->Resume();
  EXPECT_TRUE(a.process->WaitForError("cluster lease held again", 30s)) << a.process->err();
  EXPECT_EQ(AdminGet(a.admin, "/ready"), "200 ready\n");
  EXPECT_TRUE(agent->WaitForOutputCount("Tunnel online: alpha.play.test:", 2, 90s)) << agent->out();
  EXPECT_EQ(playByName(a, "alpha.play.test"), "echoed");
}

// A node killed outright loses its claims when its lease expires: the
// other node then grants its name to whoever asks.
TEST_F(Fleet, ADeadNodesClaimsGoWithItsLease) {
  Node a = startNode("a", "127.0.0.1"), b = startNode("b", "127.0.0.2");
  auto first = startAgent(b, "first", "alpha");
  ASSERT_TRUE(first->WaitForOutput("Tunnel online: alpha.play.test:")) << first->out();
  b.process->Signal(SIGKILL);
  // A player by name at a, for the name a last saw at b, is not passed on to
  // the dead node: it is closed, and a counts the failed hop.
  std::string metrics;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    EXPECT_NE(playByName(a, "alpha.play.test"), "echoed");
    metrics = AdminGet(a.admin, "/metrics");
    return std::regex_search(metrics, std::regex(R"(\nkorvale_relay_node_link_failures_total\{node="b"\} [1-9])"));
  })) << metrics;
  EXPECT_NE(metrics.find("\nkorvale_relay_node_link_up{node=\"b\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("reason=\"node_link_down\""), std::string::npos) << metrics;
  // Still held while the dead node's lease runs.
  auto second = startAgent(a, "second", "alpha");
  ASSERT_TRUE(second->WaitForOutput("Tunnel online: ")) << second->out();
  EXPECT_TRUE(second->WaitForOutput("The name \"alpha\" is taken by another tunnel")) << second->out();
  second->Signal(SIGINT);
  ASSERT_EQ(second->Wait(), 0);
  auto etcd = relay::EtcdClient::Create(etcd_->endpoints());
  ASSERT_TRUE(etcd.has_value());
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return (*etcd)->Get("/korvale/names/alpha").value_or("still there") == std::nullopt; }, kLease + 10s))
      << "the dead node's claim outlived its lease";
  auto third = startAgent(a, "third", "alpha");
  EXPECT_TRUE(third->WaitForOutput("Tunnel online: alpha.play.test:")) << third->out();
  EXPECT_EQ(playByName(a, "alpha.play.test"), "echoed");
}

// A player passed on by a node whose look at the registry is older than the
// tunnel's move: the node it reaches answers it in the game's own words,
// as at its own name port. The test forwards as a node of the fleet would.
TEST_F(Fleet, AForwardedPlayerForANameNotOnlineHereIsAnsweredInItsOwnProtocol) {
  Node a = startNode("a", "127.0.0.1");
  auto agent = startAgent(a, "token", "alpha");
  ASSERT_TRUE(agent->WaitForOutput("Tunnel online: alpha.play.test:")) << agent->out();
  agent->Signal(SIGINT);
  ASSERT_EQ(agent->Wait(), 0);  // alpha is offline at a, in its grace
  auto etcd = relay::EtcdClient::Create(etcd_->endpoints());
  ASSERT_TRUE(etcd.has_value());
  auto registered = (*etcd)->Get("/korvale/nodes/a");
  ASSERT_TRUE(registered && *registered);
  std::string link = nlohmann::json::parse(**registered).value("link", "");

  struct Case {
    std::string name, answer;
  };
  for (const Case& c : {Case{"alpha", "alpha is offline"}, Case{"ghost", "no server named ghost here"}}) {
    SCOPED_TRACE(c.name);
    auto conn = platform::DialTcp(platform::Context::Background(), link, 5s);
    ASSERT_TRUE(conn.has_value());
    auto proxy = relay::ProxyHeaderFor(relay::ProxyProtocol::kV2, static_cast<int>((*conn)->native()));
    ASSERT_TRUE(proxy.has_value());
    relay::ForwardLine line{"player", c.name, "b", static_cast<int64_t>(std::time(nullptr)), *proxy, "", 0};
    std::string hello = testsupport::PlayerHello(c.name + ".play.test");
    ASSERT_TRUE((*conn)->Write(AsBytes(relay::EncodeForward(line, "a fleet's shared secret") + hello)));
    std::string back = readUntil(**conn, c.answer);
    EXPECT_NE(back.find(c.answer), std::string::npos) << back;
  }
}

// The full fleet: three etcd members and three nodes. Players by name at
// every node reach the agent at the third; one etcd member killed changes
// nothing: no node loses its lease, and new names are claimed and routed.
class FleetOnThreeMembers : public Fleet {
 protected:
  int members() const override { return 3; }
};

TEST_F(FleetOnThreeMembers, PlayersReachTheAgentFromEveryNodeAndAMembersDeathChangesNothing) {
  Node a = startNode("a", "127.0.0.1"), b = startNode("b", "127.0.0.2"), c = startNode("c", "127.0.0.3");
  auto alpha = startAgent(c, "alpha", "alpha");
  ASSERT_TRUE(alpha->WaitForOutput("Tunnel online: alpha.play.test:")) << alpha->out();
  for (Node* node : {&a, &b, &c}) {
    SCOPED_TRACE(node->names);
    EXPECT_EQ(playByNameOnceRouted(*node, "alpha.play.test"), "echoed");
  }

  etcd_->Kill(0);
  auto beta = startAgent(a, "beta", "beta");
  ASSERT_TRUE(beta->WaitForOutput("Tunnel online: beta.play.test:", 20s)) << beta->out() << a.process->err();
  EXPECT_EQ(playByNameOnceRouted(b, "beta.play.test"), "echoed");
  EXPECT_EQ(playByNameOnceRouted(c, "alpha.play.test"), "echoed");
  for (Node* node : {&a, &b, &c}) {
    EXPECT_EQ(AdminGet(node->admin, "/ready"), "200 ready\n") << node->process->err();
    EXPECT_EQ(node->process->err().find("cluster lease lost"), std::string::npos) << node->process->err();
  }
}

}  // namespace
