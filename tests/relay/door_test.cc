#include "relay/door.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/loopback.h"

namespace relay {
namespace {

// Which connection a full door pushes out for a newcomer: the oldest silent
// one, so that a connection whose first bytes are there (seen by its loop or
// only by the socket) outlives the noise around it.
TEST(Door, FullDoorPushesOutTheOldestSilentConnection) {
  enum class First { kSilent, kSentUnseen, kSpoke };
  struct Case {
    const char* name;
    First oldest, second;
    bool every_one_spoke;
    int pushed_out;  // index into the admitted connections
  };
  const Case cases[] = {
      {"all silent", First::kSilent, First::kSilent, false, 0},
      {"oldest sent bytes nobody read yet", First::kSentUnseen, First::kSilent, false, 1},
      {"oldest seen to speak", First::kSpoke, First::kSilent, false, 1},
      {"two oldest spoke", First::kSpoke, First::kSentUnseen, false, 2},
      {"every one spoke", First::kSpoke, First::kSilent, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Door door;
    std::vector<testsupport::ConnPair> conns;
    std::vector<Door::Ticket> tickets;
    for (size_t i = 0; i < kMaxUnidentified; ++i) {
      conns.push_back(testsupport::MakeConnPair());
      // Many addresses: the cap per address is not what is tested here.
      tickets.push_back(door.Admit(conns.back().server, "10.0.0." + std::to_string(i)).ticket);
      ASSERT_NE(tickets.back(), nullptr);
    }
    for (size_t i = 0; i < 2; ++i) {
      First first = i == 0 ? c.oldest : c.second;
      if (first == First::kSentUnseen) {
        ASSERT_TRUE(conns[i].client->Write(platform::AsBytes(std::string("x"))));
      }
      if (first == First::kSpoke) {
        ASSERT_TRUE(door.Spoke(tickets[i]));
      }
    }
    if (c.every_one_spoke) {
      for (auto& t : tickets) door.Spoke(t);
    }
    auto newcomer = testsupport::MakeConnPair();
    auto admitted = door.Admit(newcomer.server, "10.0.1.1");
    ASSERT_NE(admitted.ticket, nullptr);
    EXPECT_EQ(admitted.pushed_out, "10.0.0." + std::to_string(c.pushed_out));
    for (size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i].server->closed(), static_cast<int>(i) == c.pushed_out) << "connection " << i;
    }
    EXPECT_EQ(door.waiting(), kMaxUnidentified);
    EXPECT_FALSE(door.Spoke(tickets[c.pushed_out])) << "a pushed-out connection is told to go";
  }
}

// A source at its cap makes room from its own silent connections, so that
// a connection of its that speaks at once (an agent's data connection
// beside noise from the same address) always gets in; only when all of its
// connections have spoken is the newcomer turned away. Other sources are
// never touched.
TEST(Door, ASourceAtItsCapPushesOutItsOwnOldestSilentConnection) {
  Door door;
  auto other = testsupport::MakeConnPair();
  ASSERT_NE(door.Admit(other.server, "10.0.0.2").ticket, nullptr);
  std::vector<testsupport::ConnPair> conns;
  std::vector<Door::Ticket> tickets;
  for (int i = 0; i < kMaxUnidentifiedPerSource; ++i) {
    conns.push_back(testsupport::MakeConnPair());
    tickets.push_back(door.Admit(conns.back().server, "10.0.0.1").ticket);
    ASSERT_NE(tickets.back(), nullptr);
  }
  ASSERT_TRUE(door.Spoke(tickets[0]));  // in its handshake: it stays

  auto newcomer = testsupport::MakeConnPair();
  auto admitted = door.Admit(newcomer.server, "10.0.0.1");
  ASSERT_NE(admitted.ticket, nullptr);
  EXPECT_EQ(admitted.pushed_out, "10.0.0.1");
  EXPECT_FALSE(conns[0].server->closed()) << "a connection that spoke stays";
  EXPECT_TRUE(conns[1].server->closed()) << "the source's oldest silent one made room";
  EXPECT_FALSE(other.server->closed()) << "another source's connection is not touched";
  EXPECT_EQ(door.waiting(), size_t{kMaxUnidentifiedPerSource} + 1);

  for (auto& t : tickets) door.Spoke(t);
  door.Spoke(admitted.ticket);
  auto extra = testsupport::MakeConnPair();
  EXPECT_EQ(door.Admit(extra.server, "10.0.0.1").ticket, nullptr) << "every one of the source's has spoken";
  EXPECT_FALSE(extra.server->closed()) << "the caller closes what the door turns away";
  EXPECT_NE(door.Admit(extra.server, "10.0.0.3").ticket, nullptr);
  door.Leave(tickets[0]);
  auto after = testsupport::MakeConnPair();
  EXPECT_NE(door.Admit(after.server, "10.0.0.1").ticket, nullptr) << "a place left is free again";
}

}  // namespace
}  // namespace relay
