// The full fleet in network namespaces made by the test: three etcd
// members, three relay nodes and a namespace of players and agents, each on
// an address of its own on one segment, so that a node can be cut off from
// etcd or from another node by an nftables rule in its namespace. No packet
// of the test leaves those namespaces.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "platform/net/dial.h"
#include "support/etcd.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/relay_probe.h"
#include "support/round_robin.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetnsLan;
using testsupport::Process;

constexpr auto kLease = 5s;  // the nodes' lease TTL
// Where each part sits: etcd members, nodes, and the players' and agents' namespace.
constexpr size_t kEtcdSpots[] = {0, 1, 2};
constexpr size_t kNodeSpots[] = {3, 4, 5};
constexpr size_t kOutside = 6;
constexpr const char* kAdmin = "127.0.0.1:9100";  // in each node's own namespace
// The name port is the game's own, so agents show a name without a port,
// then its address by port: "Tunnel online: alpha.play.test (or HOST:PORT)".

struct Node {
  std::unique_ptr<Process> process;
  size_t spot = 0;
  std::string control, names;
};

class FleetInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lan_ = NetnsLan::Make(kOutside + 1, &why);
    if (!lan_) GTEST_SKIP() << why;
    etcd_ = std::make_unique<testsupport::Etcd>(*lan_,
                                                std::vector<size_t>(std::begin(kEtcdSpots), std::end(kEtcdSpots)),
                                                kOutside);
    ASSERT_TRUE(etcd_->ok());
    echo_ = std::make_unique<Process>(lan_->In(kOutside, {KORVALE_SAMPLE_SERVER, "127.0.0.1:0"}));
    ASSERT_TRUE(echo_->WaitForOutput("\n"));
    echo_address_ = testsupport::FirstCapture(echo_->out(), "listening on (\\S+)");
    secret_file_ = dir_.Write("secret", "a fleet's shared secret\n");
    for (size_t i = 0; i < 3; ++i) nodes_[i] = startNode(std::string(1, static_cast<char>('a' + i)), kNodeSpots[i]);
  }

  // The host a node's agents are told: by default its own address.
  virtual std::string publicHost(size_t spot) const { return NetnsLan::Address(spot); }

  Node startNode(const std::string& name, size_t spot) {
    Node n;
    n.spot = spot;
    std::string host = NetnsLan::Address(spot);
    n.control = host + ":7000";
    n.names = host + ":25565";
    n.process = std::make_unique<Process>(lan_->In(spot, {KORVALE_RELAY,
                                                          "--listen",
                                                          n.control,
                                                          "--public-host",
                                                          publicHost(spot),
                                                          "--ports",
                                                          "31600-31699",
                                                          "--heartbeat",
                                                          "1",
                                                          "--domain",
                                                          "play.test",
                                                          "--name-listen",
                                                          n.names,
                                                          "--admin",
                                                          kAdmin,
                                                          "--cluster",
                                                          etcd_->cluster(),
                                                          "--node",
                                                          name,
                                                          "--node-link",
                                                          host + ":7100",
                                                          "--node-secret",
                                                          secret_file_}));
    EXPECT_TRUE(n.process->WaitForError("msg=\"fleet node registered\"")) << n.process->err();
    return n;
  }
  // An agent in the outside namespace, with its token file of that name.
  std::unique_ptr<Process> startAgent(const std::string& server, const std::string& token, const std::string& name) {
    return std::make_unique<Process>(lan_->In(kOutside, {KORVALE_TUNNEL, "-server", server, "-local", echo_address_,
                                                         "-token-file", dir_.path() + "/" + token, "-name", name}));
  }
  // GET path at node's admin listener, from inside its namespace.
  std::string admin(const Node& node, const std::string& path) {
    std::string page = "not asked";
    EXPECT_TRUE(lan_->RunIn(node.spot, [&] { page = testsupport::AdminGet(kAdmin, path); }));
    return page;
  }
  // What a player by name at node gets back: "echoed" when the echo server
  // behind the tunnel answered, else the bytes.
  std::string play(const Node& node, const std::string& host) {
    std::string back = "not played";
    EXPECT_TRUE(lan_->RunIn(kOutside, [&] { back = testsupport::PlayByName(node.names, host); }));
    return back == testsupport::PlayerHello(host) ? "echoed" : back;
  }
  // The same once node has had time to learn where the name is (it looks
  // at the registry every third of the lease).
  std::string playOnceRouted(const Node& node, const std::string& host) {
    std::string last;
    testsupport::WaitFor([&] { return (last = play(node, host)) == "echoed"; });
    return last;
  }
  // A balancer in the outside namespace in front of every node's control port.
  std::unique_ptr<testsupport::RoundRobin> balancer() {
    std::unique_ptr<testsupport::RoundRobin> made;
    EXPECT_TRUE(lan_->RunIn(kOutside, [&] {
      made = std::make_unique<testsupport::RoundRobin>(
          std::vector<std::string>{nodes_[0].control, nodes_[1].control, nodes_[2].control});
    }));
    return made;
  }
  // What a player at node's port gets back from the echo server behind it.
  std::string echoAt(const Node& node, int port) {
    std::string back = "not played";
    EXPECT_TRUE(lan_->RunIn(kOutside, [&] {
      std::string address = NetnsLan::Address(node.spot) + ":" + std::to_string(port);
      auto conn = platform::DialTcp(platform::Context::Background(), address, 5s);
      if (!conn) {
        back = "no connection";
        return;
      }
      if (!(*conn)->Write(platform::AsBytes(std::string("ping")))) {
        back = "write failed";
        return;
      }
      back = testsupport::ReadUpTo(**conn, 4);
    }));
    return back;
  }
  // The node that holds host's tunnel online, by the nodes' own /tunnels;
  // -1 for none.
  int holderOf(const std::string& host) {
    for (int i = 0; i < 3; ++i) {
      std::string page = admin(nodes_[i], "/tunnels");
      auto json = nlohmann::json::parse(page.substr(page.find(' ') + 1), nullptr, false);
      if (!json.is_object()) continue;  // a node killed
      for (const auto& t : json["tunnels"]) {
        if (t["name"] == host && t["online"] == true) return i;
      }
    }
    return -1;
  }

  // An agent for alpha that reaches the nodes through the balancer, online;
  // *holder is the node it reached (-1: none).
  std::unique_ptr<Process> alphaBehindTheBalancer(int* holder) {
    balancer_ = balancer();
    if (!balancer_) return nullptr;
    auto agent = startAgent(balancer_->address(), "token", "alpha");
    EXPECT_TRUE(agent->WaitForOutput("Tunnel online: alpha.play.test (or ")) << agent->out() << agent->err();
    *holder = holderOf("alpha.play.test");
    return agent;
  }
  // The agent of alpha, whose node `gone` was lost, online again at another
  // node, and players by name at both others reach it there.
  void expectBackElsewhere(Process& agent, int gone) {
    ASSERT_TRUE(agent.WaitForOutputCount("Tunnel online: alpha.play.test (or ", 2, 60s)) << agent.out() << agent.err();
    int now = -1;
    ASSERT_TRUE(testsupport::WaitFor([&] { return (now = holderOf("alpha.play.test")) >= 0; }));
    EXPECT_NE(now, gone);
    for (int i = 0; i < 3; ++i) {
      if (i == gone) continue;
      SCOPED_TRACE(nodes_[i].names);
      EXPECT_EQ(playOnceRouted(nodes_[i], "alpha.play.test"), "echoed");
    }
  }

  // Declared first, so that it goes last: everything below runs inside it.
  std::unique_ptr<NetnsLan> lan_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Etcd> etcd_;
  std::unique_ptr<testsupport::RoundRobin> balancer_;
  std::unique_ptr<Process> echo_;
  std::string echo_address_, secret_file_;
  Node nodes_[3];
};

// Players by name at every node reach the agent at the third; one etcd
// member killed changes nothing: no node loses its lease, and a new name is
// claimed and routed.
TEST_F(FleetInNamespaces, PlayersReachTheAgentFromEveryNodeAndAMembersDeathChangesNothing) {
  auto& [a, b, c] = nodes_;
  auto alpha = startAgent(c.control, "alpha", "alpha");
  ASSERT_TRUE(alpha->WaitForOutput("Tunnel online: alpha.play.test (or ")) << alpha->out() << alpha->err();
  for (Node* node : {&a, &b, &c}) {
    SCOPED_TRACE(node->names);
    EXPECT_EQ(playOnceRouted(*node, "alpha.play.test"), "echoed");
  }

  etcd_->Kill(0);
  auto beta = startAgent(a.control, "beta", "beta");
  ASSERT_TRUE(beta->WaitForOutput("Tunnel online: beta.play.test (or ", 20s)) << beta->out() << a.process->err();
  EXPECT_EQ(playOnceRouted(b, "beta.play.test"), "echoed");
  EXPECT_EQ(playOnceRouted(c, "alpha.play.test"), "echoed");
  for (Node* node : {&a, &b, &c}) {
    EXPECT_EQ(admin(*node, "/ready"), "200 ready\n") << node->process->err();
    EXPECT_EQ(node->process->err().find("cluster lease lost"), std::string::npos) << node->process->err();
  }
}

// The node holding an agent killed outright: the agent, through the
// balancer, is back online at another node with its name, and players by
// name at both others reach it there.
TEST_F(FleetInNamespaces, AnAgentWhoseNodeIsKilledComesBackAtAnotherWithItsName) {
  int first = -1;
  auto agent = alphaBehindTheBalancer(&first);
  ASSERT_GE(first, 0);
  nodes_[first].process->Signal(SIGKILL);
  expectBackElsewhere(*agent, first);
}

// A node cut off from every etcd member ends its tunnels within the lease's
// TTL of the cut, by its own log's clock; the agent comes back at another
// node with its name, and the cut-off node serves none of it. Healed, the
// node takes its lease again and forwards players to the new holder.
TEST_F(FleetInNamespaces, ANodeCutOffFromEtcdEndsItsTunnelsAndAnotherTakesThem) {
  int cut = -1;
  auto agent = alphaBehindTheBalancer(&cut);
  ASSERT_GE(cut, 0);
  Node& node = nodes_[cut];

  std::vector<std::string> members;
  for (size_t spot : kEtcdSpots) members.push_back(NetnsLan::Address(spot));
  auto when = std::chrono::system_clock::now();
  ASSERT_TRUE(lan_->Cut(node.spot, members));
  ASSERT_TRUE(node.process->WaitForError("cluster lease lost", kLease + 10s)) << node.process->err();
  EXPECT_LE(testsupport::LoggedAt(node.process->err(), "cluster lease lost") - when, kLease)
      << "the node served past its lease";
  EXPECT_TRUE(node.process->WaitForError("tunnels ended: no cluster lease")) << node.process->err();
  EXPECT_EQ(admin(node, "/ready"), "503 not ready: no cluster lease: etcd is out of reach\n");

  expectBackElsewhere(*agent, cut);
  EXPECT_NE(play(node, "alpha.play.test"), "echoed") << "a fenced node still served the name";

  ASSERT_TRUE(lan_->Heal(node.spot));
  EXPECT_TRUE(node.process->WaitForError("cluster lease held again", 30s)) << node.process->err();
  EXPECT_EQ(admin(node, "/ready"), "200 ready\n");
  EXPECT_EQ(playOnceRouted(node, "alpha.play.test"), "echoed");
}

// A node cut off from the node holding an agent passes nothing on: its
// player by name is told, in the game's own words, that the server cannot
// be reached from there, and the node counts the failed hop. The third node
// forwards as before, and the healed link carries players again.
TEST_F(FleetInNamespaces, ANodeCutOffFromAnotherRefusesItsPlayersCleanly) {
  auto& [a, b, c] = nodes_;
  auto agent = startAgent(b.control, "token", "alpha");
  ASSERT_TRUE(agent->WaitForOutput("Tunnel online: alpha.play.test (or ")) << agent->out() << agent->err();
  EXPECT_EQ(playOnceRouted(a, "alpha.play.test"), "echoed");

  ASSERT_TRUE(lan_->Cut(a.spot, {NetnsLan::Address(b.spot)}));
  std::string refused = play(a, "alpha.play.test");
  EXPECT_NE(refused.find("alpha cannot be reached from here right now"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("login start"), std::string::npos) << "the player's bytes came back";
  std::string metrics = admin(a, "/metrics");
  EXPECT_NE(metrics.find("\nkorvale_relay_node_link_up{node=\"b\"} 0\n"), std::string::npos) << metrics;
  EXPECT_TRUE(std::regex_search(metrics, std::regex(R"(\nkorvale_relay_node_link_failures_total\{node="b"\} [1-9])")))
      << metrics;
  EXPECT_TRUE(
      std::regex_search(metrics, std::regex(R"(\nkorvale_relay_refusals_total\{reason="node_link_down"\} [1-9])")))
      << metrics;
  EXPECT_EQ(admin(a, "/ready"), "200 ready\n") << "a node cut off from another still holds its lease";
  EXPECT_EQ(play(c, "alpha.play.test"), "echoed");

  ASSERT_TRUE(lan_->Heal(a.spot));
  EXPECT_EQ(playOnceRouted(a, "alpha.play.test"), "echoed");
}

// Nodes that share one public host, as behind a load balancer that sends
// each player to any node: a player at any node's port reaches the tunnel
// that holds that port wherever it is, and a token whose node died gets its
// port back at the next.
class FleetSharingAPublicHost : public FleetInNamespaces {
 protected:
  std::string publicHost(size_t) const override { return "games.play.test"; }
};

TEST_F(FleetSharingAPublicHost, APlayerAtAnyNodesPortReachesItsTunnelAndATokenKeepsItsPort) {
  int first = -1;
  auto agent = alphaBehindTheBalancer(&first);
  ASSERT_GE(first, 0);
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_TRUE(address.starts_with("games.play.test:")) << agent->out() << agent->err();
  int port = std::stoi(address.substr(address.find(':') + 1));
  for (Node& node : nodes_) {
    SCOPED_TRACE(node.names);
    EXPECT_TRUE(testsupport::WaitFor([&] { return echoAt(node, port) == "ping"; })) << echoAt(node, port);
  }
  std::string metrics = admin(nodes_[(first + 1) % 3], "/metrics");
  EXPECT_TRUE(std::regex_search(metrics, std::regex(R"(\nkorvale_relay_players_total\{via="forwarded_out"\} [1-9])")))
      << metrics;

  nodes_[first].process->Signal(SIGKILL);
  ASSERT_EQ(testsupport::PublicAddress(*agent, 2, 60s), address) << agent->out() << agent->err();
  for (int i = 0; i < 3; ++i) {
    if (i == first) continue;
    SCOPED_TRACE(nodes_[i].names);
    EXPECT_TRUE(testsupport::WaitFor([&] { return echoAt(nodes_[i], port) == "ping"; })) << echoAt(nodes_[i], port);
  }
}

// An agent that leaves one node for another keeps its port; the node it
// left lets its copy go at its next look at the registry, not at the end
// of the grace, and passes that port's players on to the new node.
TEST_F(FleetSharingAPublicHost, ANodeAnAgentLeftPassesItsPortsPlayersOn) {
  auto& [a, b, c] = nodes_;
  auto first = startAgent(a.control, "token", "alpha");
  std::string address = testsupport::PublicAddress(*first);
  ASSERT_FALSE(address.empty()) << first->out() << first->err();
  int port = std::stoi(address.substr(address.find(':') + 1));
  first->Signal(SIGINT);
  ASSERT_EQ(first->Wait(), 0);

  auto moved = startAgent(b.control, "token", "alpha");
  EXPECT_EQ(testsupport::PublicAddress(*moved), address) << moved->out() << moved->err();
  EXPECT_TRUE(a.process->WaitForError("tunnel handed over to another node")) << a.process->err();
  for (Node* node : {&a, &b, &c}) {
    SCOPED_TRACE(node->names);
    EXPECT_TRUE(testsupport::WaitFor([&] { return echoAt(*node, port) == "ping"; })) << echoAt(*node, port);
  }
}

}  // namespace
