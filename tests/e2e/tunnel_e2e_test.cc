// End to end with real processes: players -> relay -> korvale-tunnel -> game server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <regex>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/tcp_listener.h"
#include "platform/sys/files.h"
#include "protocol/message.h"
#include "support/process.h"
#include "support/test_data.h"
#include "support/wait.h"
#include "relay/tunnel_state.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using platform::Context;
using testsupport::Process;

// Read fails at end of stream as well as on any other error, so both end the loop and the bytes
// read so far are returned. No deadline is set here: the call blocks until the peer closes its
// side or a deadline set earlier on the connection runs out.
std::string readAll(platform::Conn& c) {
  std::string out;
  std::byte buf[65536];
  while (auto n = c.Read(buf)) out.append(reinterpret_cast<const char*>(buf), *n);
  return out;
}

// Each test gets a fresh temp directory and its own sample game server, and starts the relay and
// agents itself. The order is fixed: startRelay stores relay_address_, which startAgent passes on,
// so an agent can only be started after a relay.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    server_ = std::make_unique<Process>(std::vector<std::string>{KORVALE_SAMPLE_SERVER, "127.0.0.1:0"});
    // The server is given port 0, so its real address is known only from the line it prints;
    // capturing before a whole line is out could miss it or cut it.
    ASSERT_TRUE(server_->WaitForOutput("\n"));
    server_address_ = testsupport::FirstCapture(server_->out(), "listening on (\\S+)");
  }

  // Flags in `extra` go after the common ones. Each call overwrites relay_address_ with the
  // address from the log, so agents started later go to the newest relay. The one second heartbeat
  // and the port range are relied on by RelayAnswersHello.
  std::unique_ptr<Process> startRelay(const std::string& listen = "127.0.0.1:0", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {KORVALE_RELAY, "--listen", listen, "--heartbeat", "1", "--ports", "31200-31299"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = std::make_unique<Process>(args);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(relay->WaitForError("msg=\"relay listening\"")) << relay->err();
    relay_address_ = testsupport::FirstCapture(relay->err(), "addr=(\\S+)");
    return relay;
  }
  // Agents started with the same token_file share one token, which is how a second agent can claim
  // the first one's tunnel. An empty `local` means the fixture's sample server.
  std::unique_ptr<Process> startAgent(const std::string& local = "", const std::string& token_file = "token") {
    return std::make_unique<Process>(std::vector<std::string>{KORVALE_TUNNEL, "-server", relay_address_, "-local",
                                                              local.empty() ? server_address_ : local, "-token-file",
                                                              dir_ + "/" + token_file});
  }
  testsupport::TempDir tmp_;
  std::string dir_, server_address_, relay_address_;
  // Declared after tmp_, so the server is stopped before the temp directory is destroyed.
  std::unique_ptr<Process> server_;
};

// One player: sends `body`, half-closes, and reads the echo to the end.
std::string playRoundTrip(const std::string& address, const std::string& body) {
  // A failed dial comes back as text in place of the echo, so the caller's comparison fails and
  // prints the reason.
  auto conn = platform::DialTcp(Context::Background(), address, 5s);
  if (!conn) return "dial failed: " + conn.error().Text();
  // Writing runs on its own thread because the echo starts coming back before a large body is
  // fully sent. With nobody reading it, the buffers along the way could fill and both sides would
  // wait for each other.
  auto writer = std::async(std::launch::async, [&] {
    bool ok = (*conn)->Write(AsBytes(body)).has_value();
    (*conn)->CloseWrite();
    return ok;
  });
  std::string back = readAll(**conn);
  // The write's result is not looked at, since a short write shows up as a short echo. Waiting
  // here also keeps `body` and `conn`, which the writer uses by reference, alive until it is done.
  writer.get();
  return back;
}

TEST_F(Tunnel, PlayersRoundTripWithHalfCloseSeveralAtOnce) {
  auto relay = startRelay();
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty()) << agent->out() << agent->err();
  std::vector<std::future<std::string>> players;
  // All four connections run at the same time, and each player passes its own number to Pattern,
  // so that bytes crossing from one connection to another show up as a mismatch.
  for (int i = 0; i < 4; ++i) {
    players.push_back(
        std::async(std::launch::async, [&, i] { return playRoundTrip(address, testsupport::Pattern(1 << 20, i)); }));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(players[i].wait_for(60s), std::future_status::ready);
    std::string back = players[i].get();
    // The first 80 bytes are printed because a failed dial is returned as a short message instead
    // of the 1048576 bytes.
    EXPECT_EQ(back.size(), size_t{1} << 20) << back.substr(0, 80);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte
    // each.
    EXPECT_TRUE(back == testsupport::Pattern(1 << 20, i)) << "player " << i << " got other bytes back";
  }
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(), 0) << agent->err();
}

// Stopping the agent while players are attached and mid-stream: it ends at
// once with status 0, and each player sees its connection end rather than
// hang.
TEST_F(Tunnel, StopWithPlayersAttachedEndsTheirConnections) {
  auto relay = startRelay("127.0.0.1:0", {"--max-conns-per-player", "6"});  // six players from one address
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty()) << agent->out() << agent->err();
  std::vector<platform::ConnPtr> players;
  for (int i = 0; i < 6; ++i) {
    auto conn = platform::DialTcp(Context::Background(), address, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    std::string hello = "player " + std::to_string(i) + "\n";
    ASSERT_TRUE((*conn)->Write(AsBytes(hello)).has_value());
    std::byte buf[64];
    auto n = (*conn)->Read(buf);  // the echo: attached and flowing
    ASSERT_TRUE(n.has_value());
    // Keeps the connection open past the end of the loop, so that all six are still attached when
    // the agent is stopped.
    players.push_back(*conn);
  }
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
  for (auto& player : players) {
    // The deadline turns a hang into a timeout error, the one outcome that fails the test. An
    // orderly end and a reset are both accepted.
    player->SetReadDeadline(platform::After(10s));
    std::byte buf[64];
    auto n = player->Read(buf);
    while (n) n = player->Read(buf);  // whatever was in flight, then the end
    EXPECT_FALSE(errors::IsTimeout(n.error())) << "a player's connection outlived the agent";
  }
}

// Both agents use the default token file, so the second presents the token the first one left
// there, and the relay, still running, answers with the same public address.
TEST_F(Tunnel, RestartedAgentGetsItsTunnelBack) {
  auto relay = startRelay();
  auto first = startAgent();
  std::string address = testsupport::PublicAddress(*first);
  ASSERT_FALSE(address.empty());
  first->Signal(SIGINT);
  // The first agent has to be gone before the second starts, or two agents would hold the same
  // token at once.
  ASSERT_EQ(first->Wait(), 0) << first->err();
  auto second = startAgent();
  EXPECT_EQ(testsupport::PublicAddress(*second), address);
  EXPECT_EQ(playRoundTrip(address, "again"), "again");
}

TEST_F(Tunnel, AnAbandonedTunnelIsForgottenAfterItsGracePeriod) {
  // A grace period of one second keeps the wait for the port to close short.
  auto relay = startRelay("127.0.0.1:0", {"--grace", "1"});
  auto first = startAgent();
  std::string address = testsupport::PublicAddress(*first);
  ASSERT_FALSE(address.empty());
  first->Signal(SIGINT);
  ASSERT_EQ(first->Wait(), 0) << first->err();
  // The port is let go after the grace period, and with it the token.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !platform::DialTcp(Context::Background(), address, 1s); }, 10s));
  auto second = startAgent();
  // The second agent still finds the old token in the shared file, so it is first refused and then
  // asks for a new tunnel. The new address is only checked for not being empty, since it may or
  // may not be the old port.
  EXPECT_TRUE(second->WaitForError("msg=\"relay does not know our token; requesting a new tunnel\"")) << second->err();
  EXPECT_FALSE(testsupport::PublicAddress(*second).empty()) << second->err();
  second->Signal(SIGINT);
  EXPECT_EQ(second->Wait(), 0) << second->err();
}

TEST_F(Tunnel, RelayShutdownLetsPlayersFinishAndTheAgentReconnects) {
  auto relay = startRelay();
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty());
  auto player = platform::DialTcp(Context::Background(), address, 5s);
  ASSERT_TRUE(player.has_value());
  ASSERT_TRUE((*player)->Write(AsBytes("before|")).has_value());
  std::string got;
  std::byte buf[64];
  // TCP may deliver the echo in pieces, so read until all 7 bytes of "before|" are back. This also
  // proves that the player is attached before the relay is stopped.
  while (got.size() < 7) {
    auto n = (*player)->Read(buf);
    ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  relay->Signal(SIGINT);  // bye to the agent; the player stays
  // Waiting for this line makes sure that "after" is sent once the shutdown has begun, not before
  // it.
  ASSERT_TRUE(relay->WaitForError("msg=\"relay stopping\""));
  ASSERT_TRUE((*player)->Write(AsBytes("after")).has_value());
  (*player)->CloseWrite();
  EXPECT_EQ(got + readAll(**player), "before|after");
  // Checked only after the player has read to its end, because the relay stays up for the players
  // it still has.
  EXPECT_EQ(relay->Wait(), 0) << relay->err();

  std::string old_address = relay_address_;
  // The running agent was started with this address and dials it again, so the new relay must
  // listen on the same port rather than on one picked by the system.
  auto again = startRelay(old_address);
  // The agent dials again within its backoff and is welcomed a second time.
  ASSERT_TRUE(agent->WaitForOutputCount("Tunnel online: ", 2, 30s)) << agent->out() << agent->err();
  // Shows that the agent was told of the shutdown and did not merely see its connection drop.
  EXPECT_NE(agent->err().find("relay is shutting down"), std::string::npos) << agent->err();
}

// With --state-file a restarted relay knows the agent's token again and
// gives it its old public address; the file holds no token in the clear.
TEST_F(Tunnel, RestartedRelayGivesTheAgentItsAddressBack) {
  const std::string state = dir_ + "/tunnels";
  auto relay = startRelay("127.0.0.1:0", {"--state-file", state});
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty()) << agent->err();
  // Only the relay stops. The agent keeps running and will dial again, so its output later holds
  // two announcements.
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(), 0) << relay->err();
  auto token = platform::ReadFile(dir_ + "/token");
  auto saved = platform::ReadFile(state);
  ASSERT_TRUE(token.has_value() && saved.has_value());
  // The token is picked out by its form, 32 hex digits, so that the search below looks for the
  // bare token without whatever surrounds it in the file.
  std::string token_text = testsupport::FirstCapture(*token, "([0-9a-f]{32})");
  ASSERT_FALSE(token_text.empty()) << *token;
  EXPECT_EQ(saved->find(token_text), std::string::npos) << "the token is stored in the clear";
  // The port must stand in the saved line as its own field: for a public address ending in :31200
  // the text looked for is " 31200 -" and a newline.
  EXPECT_NE(saved->find(" " + platform::SplitHostPort(address)->port + " -\n"), std::string::npos) << *saved;

  // Passing relay_address_ itself is fine although startRelay overwrites it, because the argument
  // is copied into the command line first.
  auto again = startRelay(relay_address_, {"--state-file", state});
  EXPECT_TRUE(again->WaitForError("msg=\"tunnels restored\"")) << again->err();
  // The 2 asks for the second announcement; the first is already in this agent's output and would
  // match at once.
  EXPECT_EQ(testsupport::PublicAddress(*agent, 2, 30s), address) << agent->out() << agent->err();
  EXPECT_EQ(playRoundTrip(address, "after the restart"), "after the restart");
}

// A state file that is not whole is reported and moved aside; the relay
// starts without it and the agent gets a new tunnel.
TEST_F(Tunnel, DamagedRelayStateIsSetAside) {
  const std::string state = dir_ + "/tunnels";
  ASSERT_TRUE(platform::WriteFileSynced(state, "korvale-relay tunnels 1\n" + std::string(64, 'a') + " 01 312", 0600)
                  .has_value());
  auto relay = startRelay("127.0.0.1:0", {"--state-file", state});
  // Read without waiting, which relies on the relay reporting the state file before the "relay
  // listening" line that startRelay waits for.
  EXPECT_NE(relay->err().find("msg=\"tunnel state unusable; starting without it\""), std::string::npos) << relay->err();
  EXPECT_NE(relay->err().find("line 2: cut short"), std::string::npos) << relay->err();
  auto aside = platform::ReadFile(state + ".corrupt");
  ASSERT_TRUE(aside.has_value()) << "the damaged file was not kept";
  auto agent = startAgent();
  EXPECT_FALSE(testsupport::PublicAddress(*agent).empty()) << agent->err();
  // The new tunnel is saved in a new file.
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform::ReadFile(state).has_value(); }, 10s));
  // Decoding shows that the new file is whole and not merely present.
  EXPECT_TRUE(relay::DecodeTunnels(*platform::ReadFile(state)).has_value());
}

// The test plays the agent's part by hand, with one connection for control and a second one for
// the attach, so that it can send a token no real agent would.
TEST_F(Tunnel, AttachWithAWrongTokenIsRefused) {
  auto relay = startRelay("127.0.0.1:0", {"--attach-window", "1"});
  auto control = platform::DialTcp(Context::Background(), relay_address_, 5s);
  ASSERT_TRUE(control.has_value());
  protocol::Message hello;
  hello.Type = "hello";
  hello.Version = 1;
  ASSERT_TRUE(protocol::WriteMessage(**control, hello).has_value());
  // This one reader must serve the whole control connection: it may already hold bytes that follow
  // the welcome, and a second reader would miss them.
  platform::BufferedReader reader(*control);
  auto welcome = protocol::ReadMessage(reader);
  ASSERT_TRUE(welcome.has_value());
  ASSERT_EQ(welcome->Type, "welcome");
  std::string public_address = "127.0.0.1:" + std::to_string(welcome->PublicPort);
  auto player = platform::DialTcp(Context::Background(), public_address, 5s);
  ASSERT_TRUE(player.has_value());
  protocol::Message open;
  // Other messages, such as heartbeats at one second intervals, may come before the "open" that
  // the player's arrival causes, so they are skipped.
  do {
    auto m = protocol::ReadMessage(reader);
    ASSERT_TRUE(m.has_value());
    open = *m;
  } while (open.Type != "open");

  auto data = platform::DialTcp(Context::Background(), relay_address_, 5s);
  ASSERT_TRUE(data.has_value());
  protocol::Message attach;
  attach.Type = "attach";
  attach.Version = 1;
  // Everything else in the attach is right, including the tunnel and connection ids, so the token
  // alone can be the cause of the refusal.
  attach.Token = "not-the-token";
  attach.TunnelID = welcome->TunnelID;
  attach.ConnID = open.ConnID;
  ASSERT_TRUE(protocol::WriteMessage(**data, attach).has_value());
  platform::BufferedReader data_reader(*data);
  auto reply = protocol::ReadMessage(data_reader);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Type, "error");
  EXPECT_EQ(reply->Code, "bad_token");
  EXPECT_EQ(readAll(**player), "") << "the player is let go when nobody attaches in time";
}

TEST_F(Tunnel, RelayAnswersHello) {
  auto relay = startRelay();
  // The first three fields are sent in the hello; the last three are expected in the reply.
  struct Case {
    int64_t version;
    std::string token, name;
    std::string type, code, name_status;
  };
  // An unknown token is an error rather than a silent new tunnel, while a name the relay cannot
  // give still gets a welcome, with the refusal in its name status.
  const Case cases[] = {
      {2, "", "", "error", "unsupported_version", ""},
      {1, "nope", "", "error", "unknown_token", ""},
      {1, "", "myworld", "welcome", "", "unsupported"},
  };
  for (const Case& c : cases) {
    auto control = platform::DialTcp(Context::Background(), relay_address_, 5s);
    ASSERT_TRUE(control.has_value());
    protocol::Message hello;
    hello.Type = "hello";
    hello.Version = c.version;
    hello.Token = c.token;
    hello.Name = c.name;
    ASSERT_TRUE(protocol::WriteMessage(**control, hello).has_value());
    platform::BufferedReader reader(*control);
    auto reply = protocol::ReadMessage(reader);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->Type, c.type);
    EXPECT_EQ(reply->Code, c.code);
    EXPECT_EQ(reply->NameStatus, c.name_status);
    if (c.type == "welcome") {
      EXPECT_EQ(reply->Token.size(), 32u);  // 128 bits in hex
      EXPECT_FALSE(reply->TunnelID.empty());
      // The lower end of the range that startRelay passes with --ports; the heartbeat below comes
      // from there too.
      EXPECT_GE(reply->PublicPort, 31200);
      EXPECT_EQ(reply->HeartbeatInterval, 1);
      EXPECT_EQ(reply->MaxIPs, 8);
    }
  }
}

// The port of a connected socket's own address.
int localPort(const platform::Conn& conn) {
  // sockaddr_storage has room for either address family; which one it holds is known only after
  // the call.
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  auto fd = dynamic_cast<const platform::TcpConn&>(conn).native();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length) < 0) return -1;
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// For 31200, which is 0x79e0, this gives the bytes 0x79 and 0xe0. The braces build the string from
// two characters, so a zero byte is kept. The value must fit in 16 bits.
std::string bigEndian16(int value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)}; }

// The header as published: version 1's text line, version 2's binary block.
std::string expectedProxyHeader(const std::string& version, bool ipv6, int player_port, int public_port) {
  if (version == "v1") {
    std::string loopback = ipv6 ? "::1" : "127.0.0.1";
    return std::string("PROXY ") + (ipv6 ? "TCP6 " : "TCP4 ") + loopback + " " + loopback + " " +
           std::to_string(player_port) + " " + std::to_string(public_port) + "\r\n";
  }
  // The explicit length is needed because the fifth byte is zero; without it the string would end
  // after four bytes.
  std::string header("\x0d\x0a\x0d\x0a\x00\x0d\x0a\x51\x55\x49\x54\x0a", 12);
  header += '\x21';  // version 2, PROXY
  std::string loopback = ipv6 ? std::string(15, '\0') + '\x01' : std::string("\x7f\x00\x00\x01", 4);
  // The last two bytes are the length of what follows: 12 for IPv4 (4 + 4 + 2 + 2) and 36, or
  // 0x24, for IPv6 (16 + 16 + 2 + 2).
  header += ipv6 ? std::string("\x21\x00\x24", 3) : std::string("\x11\x00\x0c", 3);
  return header + loopback + loopback + bigEndian16(player_port) + bigEndian16(public_port);
}

// With --proxy-protocol the game server's first bytes are the header naming
// the player's address and the public address it reached, then the player's
// own bytes, unchanged by the agent.
TEST_F(Tunnel, ProxyProtocolHeaderComesFirstByteForByte) {
  struct Case {
    std::string version;
    bool ipv6;
  };
  // The IPv4 cases come first because the skip for a missing IPv6 loopback leaves the whole test,
  // and by then they have run.
  const Case cases[] = {{"v1", false}, {"v2", false}, {"v1", true}, {"v2", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.ipv6 ? " IPv6" : " IPv4"));
    std::string loopback = c.ipv6 ? "::1" : "127.0.0.1";
    // A bare listener stands in for the sample server, so the test sees the raw bytes the agent
    // delivers.
    auto game = platform::TcpListener::Listen(platform::JoinHostPort(loopback, "0"));
    if (!game && c.ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(game.has_value()) << game.error().Text();
    auto relay = startRelay(platform::JoinHostPort(loopback, "0"),
                            {"--proxy-protocol", c.version, "--public-host", loopback});
    // Each case has a new relay, which would not know a token from an earlier one, so each gets
    // its own token file.
    auto agent = startAgent((*game)->address(), "token-" + c.version + loopback);
    std::string address = testsupport::PublicAddress(*agent);
    ASSERT_FALSE(address.empty()) << agent->err();
    auto player = platform::DialTcp(Context::Background(), address, 5s);
    ASSERT_TRUE(player.has_value()) << player.error().Text();
    const std::string bytes = "player's own bytes";
    ASSERT_TRUE((*player)->Write(AsBytes(bytes)).has_value());

    int public_port = std::stoi(platform::SplitHostPort(address)->port);
    // The player's own local port is what the relay sees as the source port, so the header can be
    // predicted exactly.
    std::string expected = expectedProxyHeader(c.version, c.ipv6, localPort(**player), public_port) + bytes;
    auto served = (*game)->Accept(platform::After(10s));
    ASSERT_TRUE(served.has_value()) << served.error().Text();
    (*served)->SetReadDeadline(platform::After(10s));
    std::string got;
    std::byte buf[256];
    while (got.size() < expected.size()) {
      auto n = (*served)->Read(buf);
      // On an error or a timeout the comparison below still runs and shows what did arrive.
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, expected);
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(), 0) << agent->err();
  }
}

// The script's output is matched in fragments that stop before the port numbers, as those differ
// from run to run.
TEST(Demo, RunsToTheEnd) {
  Process demo({"/bin/bash", KORVALE_SOURCE_DIR "/scripts/demo.sh", KORVALE_BUILD_DIR});
  auto status = demo.Wait(60s);
  ASSERT_TRUE(status.has_value()) << demo.out() << demo.err();
  EXPECT_EQ(*status, 0) << demo.out() << demo.err();
  EXPECT_NE(demo.out().find("demo: player got back 'hello from a player"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("Tunnel online: myworld.play.localhost:"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("in its handshake at 127.0.0.1:"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("and got its bytes back: True"), std::string::npos) << demo.out();
  EXPECT_NE(demo.out().find("stopped by SIGINT with exit status 0"), std::string::npos) << demo.out();
}

}  // namespace
