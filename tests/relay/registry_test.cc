// A node's part of the fleet's registry, against a real etcd: what it keeps
// for an agent's grace goes with that grace, and a tunnel another node has
// taken over stays that node's, whatever the first node writes after.
#include "relay/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/etcd.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(Registry, WhatANodeLeavesForTheGraceNeverUndoesATakeOver) {
  testsupport::Etcd etcd;
  ASSERT_TRUE(etcd.ok());
  auto start = [&](const std::string& node) {
    relay::FleetOptions options;
    options.Cluster = {etcd.endpoint()};
    options.Node = node;
    options.NodeLink = "127.0.0.1:1";
    options.PublicHost = "games.test";
    return relay::Registry::Start(options, logging::Default(), [](bool) {});
  };
  auto a = start("a"), b = start("b");
  ASSERT_TRUE(a && b);
  auto client = relay::EtcdClient::Create({etcd.endpoint()});
  ASSERT_TRUE(client);
  auto claims = [&] {
    return (*client)->Get("/korvale/names/alpha").value_or("?").value_or("none") + " " +
           (*client)->Get("/korvale/ports/games.test/31000").value_or("?").value_or("none");
  };
  relay::TunnelRecord at_a{"t1", "alpha", "games.test", 31000, "a", true};
  relay::TunnelRecord at_b = at_a;
  at_b.node = "b";
  for (auto* node : {&*a, &*b}) {  // a, and then b with the same token
    ASSERT_EQ((*node)->ClaimName("alpha", "h1").value_or(false), true);
    ASSERT_EQ((*node)->ClaimPort(31000, "h1").value_or(false), true);
    ASSERT_TRUE((*node)->Hold("h1", node == &*a ? at_a : at_b));
  }

  // a learns late that its agent left.
  (*a)->Release("h1", at_a, 1s);
  (*a)->Forget("h1", at_a);
  (*a)->Flush(10s);
  auto held = (*b)->Find("h1");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->node, "b");
  EXPECT_TRUE((*held)->online);
  std::this_thread::sleep_for(2s);  // past a's grace lease, had the claims moved to it
  EXPECT_EQ(claims(), "h1 h1");

  // b's agent leaves: its record and claims live for the grace, and go.
  (*b)->Release("h1", at_b, 1s);
  (*b)->Flush(10s);
  held = (*b)->Find("h1");
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE((*held)->online);
  EXPECT_TRUE(testsupport::WaitFor([&] { return claims() == "none none"; })) << claims();
  auto gone = (*b)->Find("h1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value()) << "the record outlived its grace";
}

}  // namespace
