// Joins in the background (the data path): many at once, plain and TLS, with
// both half-close orders, back-pressure, and a slow reader.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/datapath/join.h"
#include "platform/datapath/linger.h"
#ifdef __linux__
#include "platform/datapath/endpoint.h"
#endif
#include "platform/socket/socket_ops.h"
#include "platform/tls/tls.h"
#include "support/certs.h"
#include "support/loopback.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using platform::Context;
using platform::ConnPtr;

// One player on the data path: the agent's two connections joined, and the
// far ends the test drives: the local server's and the relay's.
struct Player {
  ConnPtr local_server;  // the game server's end of the local connection
  ConnPtr relay;         // the relay's end of the data connection (TLS when asked)
  std::promise<platform::JoinResult> ended;
  std::future<platform::JoinResult> ended_future = ended.get_future();
};

// The relay's end and the agent's end of a connection, TLS on both when asked.
std::pair<ConnPtr, ConnPtr> relayConnection(bool tls) {
  auto pair = testsupport::MakeConnPair();
  if (!tls) return {pair.server, pair.client};
  static auto server = *platform::TlsServer::Create(testsupport::Certs().server_pem, testsupport::Certs().server_key);
  static auto client = *platform::TlsClient::Create(testsupport::Certs().CaPool());
  auto accepted = std::async(std::launch::async, [&] { return server->Handshake(Context::Background(), pair.server); });
  auto dialled = client->Handshake(Context::Background(), pair.client, "localhost");
  auto relay_end = accepted.get();
  EXPECT_TRUE(dialled.has_value() && relay_end.has_value());
  if (!dialled || !relay_end) return {};
  return {*relay_end, *dialled};
}

// How the agent's local connection reaches the join: its own socket, or
// through a bridge, as a connection with no socket of ours under it (one a
// Config.Dial returns) does.
enum class Joiner { kSocket, kBridged };

// A connection the loops cannot watch: everything goes to the one inside.
class Opaque final : public platform::Conn {
 public:
  explicit Opaque(ConnPtr inner) : inner_(std::move(inner)) {}
  errors::Result<size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  errors::Status Write(std::span<const std::byte> data) override { return inner_->Write(data); }
  errors::BestEffort Close() override { return inner_->Close(); }
  errors::BestEffort CloseWrite() override { return inner_->CloseWrite(); }
  errors::BestEffort SetDeadline(platform::Deadline d) override { return inner_->SetDeadline(d); }
  errors::BestEffort SetReadDeadline(platform::Deadline d) override { return inner_->SetReadDeadline(d); }
  errors::BestEffort SetWriteDeadline(platform::Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  ConnPtr inner_;
};

// A joined player; `held` are bytes the agent's reader already holds from the
// relay (they must reach the local server first). `small_towards_relay`
// shrinks the agent's send buffer towards the relay, so that the agent itself
// holds what it reads from the local server while the relay does not read.
std::unique_ptr<Player> joinPlayer(bool tls, const std::string& held = "", Joiner joiner = Joiner::kSocket,
                                   bool small_towards_relay = false) {
  auto player = std::make_unique<Player>();
  auto local = testsupport::MakeConnPair();
  auto [relay_end, agent_end] = relayConnection(tls);
  if (!local.server || !relay_end) return nullptr;
  player->local_server = local.server;
  player->relay = relay_end;
  auto reader = std::make_shared<platform::BufferedReader>(agent_end);
  if (!held.empty()) {
    // A reply line and the bytes behind it in one write: reading the line
    // leaves them in the reader's buffer, as an attach reply does.
    EXPECT_TRUE(relay_end->Write(AsBytes("reply\n" + held)));
    auto line = reader->ReadUntilLF();
    EXPECT_EQ(line.outcome, platform::BufferedReader::Outcome::kFound);
  }
  if (small_towards_relay) {
    int small = 4096;
    ::setsockopt(platform::SocketOf(*agent_end)->native(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
                 sizeof small);
  }
  Player* p = player.get();
  ConnPtr local_end = local.client;
  if (joiner == Joiner::kBridged) local_end = std::make_shared<Opaque>(local_end);
  auto started = platform::StartJoin(local_end, agent_end, reader,
                                     [p](platform::JoinResult result) { p->ended.set_value(std::move(result)); });
  EXPECT_TRUE(started.has_value());
  return player;
}

// Writes body and ends the stream.
void send(platform::Conn& conn, const std::string& body) {
  EXPECT_TRUE(conn.Write(AsBytes(body)).has_value());
  EXPECT_TRUE(conn.CloseWrite().has_value());
}

void expectEndedCleanly(Player& p) {
  ASSERT_EQ(p.ended_future.wait_for(20s), std::future_status::ready) << "the join never ended";
  auto result = p.ended_future.get();
  EXPECT_TRUE(result.a_to_b.has_value()) << result.a_to_b.error().Text();
  EXPECT_TRUE(result.b_to_a.has_value()) << result.b_to_a.error().Text();
}

// One table of join cases: plain and TLS towards the relay, the local
// connection on its own socket or bridged.
class StartJoinTest : public ::testing::TestWithParam<std::tuple<bool, Joiner>> {
 protected:
  bool tls() const { return std::get<0>(GetParam()); }
  Joiner joiner() const { return std::get<1>(GetParam()); }
  std::unique_ptr<Player> join(const std::string& held = "") { return joinPlayer(tls(), held, joiner()); }
};

std::string joinName(const ::testing::TestParamInfo<std::tuple<bool, Joiner>>& info) {
  return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
         (std::get<1>(info.param) == Joiner::kSocket ? "Sockets" : "Bridged");
}

INSTANTIATE_TEST_SUITE_P(Joins, StartJoinTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Joiner::kSocket, Joiner::kBridged)),
                         joinName);

// Many players at once; half of them end the local server's stream first, the
// others the relay's, and each stream must arrive whole while the other
// direction is still open.
TEST_P(StartJoinTest, ManyPlayersBothHalfCloseOrders) {
  constexpr int kPlayers = 24;
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < kPlayers; ++i) {
    players.push_back(join());
    ASSERT_NE(players.back(), nullptr);
  }
  std::vector<std::future<void>> runs;
  for (int i = 0; i < kPlayers; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      Player& p = *players[i];
      bool local_first = i % 2 == 0;
      platform::Conn& first = local_first ? *p.local_server : *p.relay;
      platform::Conn& second = local_first ? *p.relay : *p.local_server;
      const std::string one = testsupport::Pattern(300 * 1024 + i, i),
                        two = testsupport::Pattern(200 * 1024 + i, 100 + i);
      auto got_one = std::async(std::launch::async, [&] { return testsupport::ReadAll(second); });
      send(first, one);
      EXPECT_TRUE(got_one.get() == one) << "player " << i << ": first stream differs";
      auto got_two = std::async(std::launch::async, [&] { return testsupport::ReadAll(first); });
      send(second, two);
      EXPECT_TRUE(got_two.get() == two) << "player " << i << ": second stream differs";
      expectEndedCleanly(p);
    }));
  }
  for (auto& run : runs) run.get();
}

// Bytes the agent's reader held behind the attach reply reach the local
// server before any that follow.
// Set-ups that end on the loops, one after another, each with a join: every
// join stays on the loop that ran its set-up, so joins spread over the loops
// as set-ups do, rather than all landing on the loop after theirs.
TEST(StartJoin, AJoinStartedOnALoopStaysOnIt) {
  ASSERT_TRUE(platform::StartJoinLoops());
  struct Ran {
    std::thread::id set_up, join;
  };
  std::vector<Ran> ran(8);
  for (size_t i = 0; i < ran.size(); ++i) {
    auto local = testsupport::MakeConnPair();
    auto relay = testsupport::MakeConnPair();
    ASSERT_TRUE(relay.server->Write(AsBytes(std::string("attached\n"))));
    auto reader = std::make_shared<platform::BufferedReader>(relay.client);
    std::promise<void> joined;
    std::promise<void> ended;
    platform::WhenLineReady(relay.client, reader, platform::After(10s), [&, i, reader](errors::Status ready) {
      EXPECT_TRUE(ready);
      ran[i].set_up = std::this_thread::get_id();
      auto started = platform::StartJoin(local.client, relay.client, reader, [&, i](const platform::JoinResult&) {
        ran[i].join = std::this_thread::get_id();
        ended.set_value();
      });
      EXPECT_TRUE(started);
      joined.set_value();
    });
    ASSERT_EQ(joined.get_future().wait_for(10s), std::future_status::ready);
    local.server->Close();
    relay.server->Close();
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran[i].join, ran[i].set_up) << "player " << i;
  }
}

TEST_P(StartJoinTest, HeldBytesGoFirst) {
  auto p = join("held line\n");
  ASSERT_NE(p, nullptr);
  auto got = std::async(std::launch::async, [&] { return testsupport::ReadAll(*p->local_server); });
  send(*p->relay, "and the rest");
  EXPECT_EQ(got.get(), "held line\nand the rest");
  send(*p->local_server, "");
  EXPECT_EQ(testsupport::ReadAll(*p->relay), "");
  expectEndedCleanly(*p);
}

// A local server that stops reading holds the relay's writes back after a
// bounded amount, and the other players keep flowing meanwhile.
TEST_P(StartJoinTest, BackPressureIsBoundedAndSparesOtherPlayers) {
  auto stuck = join();
  ASSERT_NE(stuck, nullptr);
  const std::string chunk = testsupport::Pattern(64 * 1024);
  std::atomic<bool> stop{false};
  std::atomic<size_t> accepted{0};
  // Writes until told to stop; blocks once nothing more is taken.
  auto flood = std::async(std::launch::async, [&] {
    while (!stop) {
      if (!stuck->relay->Write(AsBytes(chunk))) return;
      accepted += chunk.size();
    }
    stuck->relay->CloseWrite();
  });
  // Players that share the loops with the stuck one.
  for (int i = 0; i < 4; ++i) {
    auto other = join();
    ASSERT_NE(other, nullptr);
    const std::string body = testsupport::Pattern(2 << 20, 7);
    auto got = std::async(std::launch::async, [&] { return testsupport::ReadAll(*other->local_server); });
    send(*other->relay, body);
    EXPECT_TRUE(got.get() == body) << "player " << i;
    send(*other->local_server, "");
    EXPECT_EQ(testsupport::ReadAll(*other->relay), "");
    expectEndedCleanly(*other);
  }
  // What the data path took in stays within its pipe or buffers and the
  // sockets' buffers: the flood stalls.
  size_t settled = 0;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    size_t now = accepted.load();
    std::this_thread::sleep_for(300ms);
    settled = now;
    return accepted.load() == now;
  }));
  EXPECT_LT(settled, size_t{48} << 20) << "the data path kept taking bytes the local server did not read";
  // Once the server reads, every byte arrives, in order.
  stop = true;
  std::string got = testsupport::ReadAll(*stuck->local_server);
  flood.get();
  EXPECT_EQ(got.size(), accepted.load());
  bool intact = got.size() % chunk.size() == 0;
  for (size_t at = 0; at < got.size() && intact; at += chunk.size()) intact = got.compare(at, chunk.size(), chunk) == 0;
  EXPECT_TRUE(intact);
  send(*stuck->local_server, "");
  EXPECT_EQ(testsupport::ReadAll(*stuck->relay), "");
  expectEndedCleanly(*stuck);
}

// A budget of bytes in flight with room for a few buffers only: directions
// wait for room and carry on as others free it; every byte of every player
// arrives, both ways at once.
TEST_P(StartJoinTest, TightMemoryBudgetDelaysButLosesNothing) {
  const size_t saved = platform::DataPathMemoryBudget();
  ASSERT_GT(saved, 0u);
  platform::SetDataPathMemoryBudget(256 * 1024);
  constexpr int kPlayers = 12;
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < kPlayers; ++i) {
    players.push_back(join());
    ASSERT_NE(players.back(), nullptr);
  }
  std::vector<std::future<void>> runs;
  for (int i = 0; i < kPlayers; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      Player& p = *players[i];
      const std::string up = testsupport::Pattern(1 << 20, i), down = testsupport::Pattern(1 << 20, 50 + i);
      auto got_up = std::async(std::launch::async, [&] { return testsupport::ReadAll(*p.relay); });
      auto got_down = std::async(std::launch::async, [&] { return testsupport::ReadAll(*p.local_server); });
      auto sending = std::async(std::launch::async, [&] { send(*p.relay, down); });
      send(*p.local_server, up);
      sending.get();
      EXPECT_TRUE(got_up.get() == up) << "player " << i << ": stream to the relay differs";
      EXPECT_TRUE(got_down.get() == down) << "player " << i << ": stream to the server differs";
      expectEndedCleanly(p);
    }));
  }
  for (auto& run : runs) run.get();
  platform::SetDataPathMemoryBudget(saved);
}

// Reads exactly n bytes from conn.
std::string readExactly(platform::Conn& conn, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto r = conn.Read(std::as_writable_bytes(std::span(got)).subspan(have));
    if (!r || *r == 0) break;
    have += *r;
  }
  got.resize(have);
  return got;
}

// A join that moved a burst and went quiet leaves its loop with spare
// buffers, charged to the budget. They must not hold back the players of
// the other loops for as long as that join stays open.
TEST_P(StartJoinTest, QuietJoinsSparesDoNotStarveOtherLoops) {
  const size_t saved = platform::DataPathMemoryBudget();
  platform::SetDataPathMemoryBudget(256 * 1024);
  auto quiet = join();
  ASSERT_NE(quiet, nullptr);
  const std::string burst = testsupport::Pattern(200 * 1024, 1);
  ASSERT_TRUE(quiet->local_server->Write(AsBytes(burst)));
  ASSERT_TRUE(quiet->relay->Write(AsBytes(burst)));
  EXPECT_TRUE(readExactly(*quiet->relay, burst.size()) == burst);
  EXPECT_TRUE(readExactly(*quiet->local_server, burst.size()) == burst);

  // The loops are taken in turn: these land on the others.
  for (int i = 0; i < 4; ++i) {
    auto p = join();
    ASSERT_NE(p, nullptr);
    const std::string up = testsupport::Pattern(256 * 1024, 10 + i), down = testsupport::Pattern(256 * 1024, 20 + i);
    auto got_up = std::async(std::launch::async, [&] { return testsupport::ReadAll(*p->relay); });
    auto got_down = std::async(std::launch::async, [&] { return testsupport::ReadAll(*p->local_server); });
    auto sending = std::async(std::launch::async, [&] { send(*p->relay, down); });
    send(*p->local_server, up);
    sending.get();
    EXPECT_TRUE(got_up.get() == up) << "player " << i;
    EXPECT_TRUE(got_down.get() == down) << "player " << i;
    expectEndedCleanly(*p);
  }
  send(*quiet->local_server, "");
  send(*quiet->relay, "");
  EXPECT_EQ(testsupport::ReadAll(*quiet->relay), "");
  EXPECT_EQ(testsupport::ReadAll(*quiet->local_server), "");
  expectEndedCleanly(*quiet);
  platform::SetDataPathMemoryBudget(saved);
}

// A fast writer on one side and a reader that takes small bites slowly on
// the other: every byte arrives, in order.
TEST_P(StartJoinTest, SlowReaderFastWriter) {
  auto p = join();
  ASSERT_NE(p, nullptr);
  const std::string body = testsupport::Pattern(1 << 20, 3);
  auto writer = std::async(std::launch::async, [&] { send(*p->local_server, body); });
  std::string got;
  std::byte bite[3000];
  for (;;) {
    auto n = p->relay->Read(bite);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(bite), *n);
    if (got.size() % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  writer.get();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  send(*p->relay, "");
  EXPECT_EQ(testsupport::ReadAll(*p->local_server), "");
  expectEndedCleanly(*p);
}

#ifndef _WIN32  // wine ends a lingerless close with FIN rather than RST
// Closes conn with a reset, its queue and any unread input dropped.
void resetAndClose(ConnPtr& conn) {
  linger hard{1, 0};
  ::setsockopt(platform::SocketOf(*conn)->native(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
               sizeof hard);
  conn.reset();
}

// Plain and TLS, on the loops and on a thread of their own.
class LastBytesBeforeReset : public ::testing::TestWithParam<std::tuple<bool, Joiner>> {};

INSTANTIATE_TEST_SUITE_P(Joins, LastBytesBeforeReset,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Joiner::kSocket, Joiner::kBridged)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
                                  (std::get<1>(info.param) == Joiner::kSocket ? "Sockets" : "Bridged");
                         });

// A game server sends its last words and resets (it closed with input
// unread) while the agent still holds earlier bytes, the relay not reading
// yet: every byte reaches the player, then the reset, not an end of stream.
TEST_P(LastBytesBeforeReset, Arrive) {
  auto [tls, joiner] = GetParam();
  auto p = joinPlayer(tls, "", joiner, true);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->relay->Write(AsBytes("player input\n")));  // the server will not read it
  // Bytes the agent holds: over TLS, more than a direction's buffer and
  // outbox take together, so they wait in both; plain, part of a pipe.
  size_t held = tls ? 900 * 1024 : 300 * 1024;
  const std::string earlier = testsupport::Pattern(held, 5);
  ASSERT_TRUE(p->local_server->Write(AsBytes(earlier)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::AwaitingAck(*p->local_server); }))
      << "the agent never took the server's bytes";
  const std::string last_words = "kicked: server full\n";
  ASSERT_TRUE(p->local_server->Write(AsBytes(last_words)));
  // In the agent's hands (a thread that reads slowly may have closed its
  // window: the bytes would then die with the server's own queue).
  ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::AwaitingAck(*p->local_server); }));
  resetAndClose(p->local_server);
  auto seen = testsupport::ReadToEnd(*p->relay);
  EXPECT_TRUE(seen.bytes == earlier + last_words) << "bytes before the reset were lost";
#ifndef _WIN32  // wine ends a lingerless close with FIN rather than RST
  EXPECT_FALSE(seen.end.has_value()) << "the player saw a clean end of a cut stream";
#endif
  ASSERT_EQ(p->ended_future.wait_for(20s), std::future_status::ready);
  auto ended = p->ended_future.get();
  EXPECT_FALSE(ended.a_to_b.has_value()) << "the reset is the direction's end; b_to_a: "
                                         << (ended.b_to_a ? std::string("ok") : ended.b_to_a.error().Text());
}

// The relay stops reading while the agent holds bytes for it, and the game
// server goes (a reset), whether or not the player still sends: the join
// ends anyway, the bytes towards the relay dropped once they have stopped
// moving. With nothing to send to the server, the join hears of the reset
// only from the socket's report (it reads nothing from a side whose bytes
// cannot move on). Over TLS the records already sealed for the relay, and
// the close-notify behind them, must not keep the join waiting.
TEST_P(StartJoinTest, EndsWhenOneSideIsGoneAndTheOtherStopsReading) {
  for (bool player_sends : {true, false}) {
    SCOPED_TRACE(player_sends ? "the player still sends" : "the player says nothing");
    auto p = joinPlayer(tls(), "", joiner(), true);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->local_server->Write(AsBytes(testsupport::Pattern(1536 * 1024, 7))));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::AwaitingAck(*p->local_server); }))
        << "the agent never took the server's bytes";
    resetAndClose(p->local_server);
    if (player_sends) {
      ASSERT_TRUE(p->relay->Write(AsBytes("still here\n")));  // to a server that is gone
    }
    ASSERT_EQ(p->ended_future.wait_for(60s), std::future_status::ready) << "the join never ended";
    EXPECT_FALSE(p->ended_future.get().b_to_a.has_value()) << "the direction towards the gone server ended well";
  }
}
#endif

// A reset on one side ends its direction with the error and is passed on
// as a reset: the side is gone, so the join ends without waiting for the
// other direction.
TEST_P(StartJoinTest, ResetLocalServerEndsItsDirectionWithTheError) {
  auto p = join();
  ASSERT_NE(p, nullptr);
  auto tcp = std::dynamic_pointer_cast<platform::TcpConn>(p->local_server);
  ASSERT_NE(tcp, nullptr);
  linger hard{1, 0};  // close sends RST
  ::setsockopt(tcp->native(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  p->local_server.reset();
  tcp.reset();
  auto seen = testsupport::ReadToEnd(*p->relay);
  EXPECT_EQ(seen.bytes, "");
#ifdef _WIN32
  // Wine ends a lingerless close with FIN rather than RST: the join sees a
  // clean end there, and waits for the relay's.
  send(*p->relay, "");
#endif
  ASSERT_EQ(p->ended_future.wait_for(20s), std::future_status::ready);
  auto result = p->ended_future.get();
#ifndef _WIN32
  EXPECT_FALSE(seen.end.has_value()) << "the relay saw a clean end of a cut stream";
  EXPECT_FALSE(result.a_to_b.has_value()) << "the local server's reset is an error";
#endif
}

#ifdef __linux__
// A join's state is touched on its loop's thread only, without locks: off
// it, the check ends the process in every build rather than race.
TEST(LoopThreadDeathTest, TouchingLoopStateElsewhereEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(platform::datapath::OnLoopThread());
  EXPECT_DEATH(platform::datapath::AssertInLoopThread(), "invariant broken at .*: OnLoopThread\\(\\)");
}
#endif

}  // namespace
