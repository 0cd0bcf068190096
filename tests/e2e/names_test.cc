// Names end to end, with the real relay and agents: players on the one
// shared name port reach each tunnel's own game server by the game's
// handshake, TLS SNI or HTTP Host; a held name is taken for others and
// comes back to its token; players of a tunnel that is away are answered in
// their own protocol.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "support/game_bytes.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/test_data.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using testsupport::GameHandshake;
using testsupport::Process;

constexpr const char* kDomain = "play.test";

// Everything conn sends until it ends (at most 10 s).
std::string readToEnd(platform::Conn& conn) {
  conn.SetReadDeadline(platform::After(10s));
  std::string out;
  std::byte buf[4096];
  while (auto n = conn.Read(buf)) out.append(reinterpret_cast<const char*>(buf), *n);
  return out;
}

std::string readSome(platform::Conn& conn, size_t size) {
  conn.SetReadDeadline(platform::After(10s));
  std::string out(size, '\0');
  for (size_t got = 0; got < size;) {
    auto n = conn.Read(std::as_writable_bytes(std::span(out)).subspan(got));
    if (!n) return out.substr(0, got) + "<" + n.error().Text() + ">";
    got += *n;
  }
  return out;
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_ = std::make_unique<Process>(std::vector<std::string>{KORVALE_SAMPLE_SERVER, "127.0.0.1:0"});
    ASSERT_TRUE(echo_->WaitForOutput("\n"));
    echo_address_ = testsupport::FirstCapture(echo_->out(), "listening on (\\S+)");
  }
  std::unique_ptr<Process> startRelay(const std::string& listen = "127.0.0.1:0",
                                      const std::string& name_listen = "127.0.0.1:0") {
    auto relay = std::make_unique<Process>(std::vector<std::string>{KORVALE_RELAY, "--listen", listen, "--heartbeat",
                                                                    "1", "--ports", "31400-31499", "--domain", kDomain,
                                                                    "--name-listen", name_listen, "--state-file",
                                                                    dir_.path() + "/tunnels"});
    EXPECT_TRUE(relay->WaitForError("msg=\"names listening\"")) << relay->err();
    relay_address_ = testsupport::FirstCapture(relay->err(), "relay listening\" addr=(\\S+)");
    name_address_ = testsupport::FirstCapture(relay->err(), "names listening\" addr=(\\S+)");
    return relay;
  }
  std::unique_ptr<Process> startAgent(const std::string& name, const std::string& local, const std::string& token) {
    return std::make_unique<Process>(std::vector<std::string>{KORVALE_TUNNEL, "-server", relay_address_, "-local",
                                                              local, "-token-file", dir_.path() + "/" + token, "-name",
                                                              name});
  }
  platform::ConnPtr player() {
    auto conn = platform::DialTcp(platform::Context::Background(), name_address_, 5s);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : nullptr;
  }
  testsupport::TempDir dir_;
  std::string echo_address_, relay_address_, name_address_;
  std::unique_ptr<Process> echo_;
};

// Two named tunnels on one shared port: each player reaches its own game
// server, its first bytes passed on as it sent them, however it named the
// host.
TEST_F(Names, EachPlayerReachesItsOwnTunnelByName) {
  auto relay = startRelay();
  testsupport::Listener beta_server;  // the second tunnel's game server: the test reads what arrives
  auto alpha = startAgent("alpha", echo_address_, "alpha.token");
  auto beta = startAgent("Beta", beta_server.address(), "beta.token");
  std::string alpha_address = testsupport::PublicAddress(*alpha);
  ASSERT_NE(alpha->out().find("Tunnel online: alpha.play.test:" + platform::SplitHostPort(name_address_)->port),
            std::string::npos)
      << alpha->out();
  ASSERT_FALSE(testsupport::PublicAddress(*beta).empty()) << beta->err();
  EXPECT_NE(beta->out().find("Tunnel online: beta.play.test:"), std::string::npos) << beta->out();

  struct Case {
    const char* name;
    std::string first;
    bool to_alpha;
  };
  const Case cases[] = {
      {"the game's handshake", GameHandshake("alpha.play.test") + "login start", true},
      {"a mod loader's marker, upper case, a trailing dot",
       GameHandshake(std::string("BETA.Play.Test.\0FML3\0", 20), 2) + "login start", false},
      {"TLS in two records", testsupport::TlsRecords(testsupport::ClientHello({"beta.play.test"}), 2), false},
      {"HTTP", "GET / HTTP/1.1\r\nHost: Alpha.play.test:25565\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = player();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Write(AsBytes(c.first)));
    if (c.to_alpha) {
      EXPECT_EQ(readSome(*conn, c.first.size()), c.first) << "the echo of the bytes as sent";
      continue;
    }
    auto server_side = beta_server.Accept();
    ASSERT_NE(server_side, nullptr) << "beta's game server saw no player";
    EXPECT_EQ(readSome(*server_side, c.first.size()), c.first);
    ASSERT_TRUE(server_side->Write(AsBytes(std::string("back"))));
    EXPECT_EQ(readSome(*conn, 4), "back");
  }
  // The port-based path still works beside it.
  auto by_port = platform::DialTcp(platform::Context::Background(), alpha_address, 5s);
  ASSERT_TRUE(by_port.has_value());
  ASSERT_TRUE((*by_port)->Write(AsBytes(std::string("by port"))));
  EXPECT_EQ(readSome(**by_port, 7), "by port");
}

// A name is its token's: another agent asking for it is told it is taken;
// the holder gets it back after its own restart and after the relay's.
TEST_F(Names, ANameIsHeldForItsToken) {
  auto relay = startRelay();
  auto holder = startAgent("alpha", echo_address_, "alpha.token");
  ASSERT_FALSE(testsupport::PublicAddress(*holder).empty()) << holder->err();
  auto other = startAgent("alpha", echo_address_, "other.token");
  ASSERT_FALSE(testsupport::PublicAddress(*other).empty()) << other->err();
  EXPECT_TRUE(other->WaitForOutput("The name \"alpha\" is taken by another tunnel")) << other->out();
  EXPECT_EQ(other->out().find("alpha.play.test"), std::string::npos) << other->out();
  other->Signal(SIGINT);
  EXPECT_EQ(other->Wait(), 0);

  holder->Signal(SIGINT);
  EXPECT_EQ(holder->Wait(), 0);
  auto again = startAgent("alpha", echo_address_, "alpha.token");
  EXPECT_TRUE(again->WaitForOutput("Tunnel online: alpha.play.test:")) << again->out();
  again->Signal(SIGINT);
  EXPECT_EQ(again->Wait(), 0);

  std::string name_address = name_address_;
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(), 0) << relay->err();
  auto restarted = startRelay(relay_address_, name_address);
  auto after = startAgent("alpha", echo_address_, "alpha.token");
  EXPECT_TRUE(after->WaitForOutput("Tunnel online: alpha.play.test:")) << after->out() << restarted->err();
  auto conn = player();
  ASSERT_NE(conn, nullptr);
  std::string first = GameHandshake("alpha.play.test") + "after the restart";
  ASSERT_TRUE(conn->Write(AsBytes(first)));
  EXPECT_EQ(readSome(*conn, first.size()), first);
}

// A tunnel that asks for another name gives its old one up, to anyone; and
// with the PROXY header on, a player by name gets it ahead of its first
// bytes, as one by port does.
TEST_F(Names, ANewNameFreesTheOldOneAndTheProxyHeaderComesFirst) {
  auto relay = std::make_unique<Process>(
      std::vector<std::string>{KORVALE_RELAY, "--listen", "127.0.0.1:0", "--heartbeat", "1", "--ports", "31400-31499",
                               "--domain", kDomain, "--name-listen", "127.0.0.1:0", "--proxy-protocol", "v1"});
  ASSERT_TRUE(relay->WaitForError("msg=\"names listening\"")) << relay->err();
  relay_address_ = testsupport::FirstCapture(relay->err(), "relay listening\" addr=(\\S+)");
  name_address_ = testsupport::FirstCapture(relay->err(), "names listening\" addr=(\\S+)");
  testsupport::Listener server;
  auto first = startAgent("alpha", server.address(), "first.token");
  EXPECT_TRUE(first->WaitForOutput("Tunnel online: alpha.play.test:")) << first->out();
  first->Signal(SIGINT);
  ASSERT_EQ(first->Wait(), 0);
  auto renamed = startAgent("gamma", server.address(), "first.token");
  EXPECT_TRUE(renamed->WaitForOutput("Tunnel online: gamma.play.test:")) << renamed->out();
  auto other = startAgent("alpha", server.address(), "other.token");
  EXPECT_TRUE(other->WaitForOutput("Tunnel online: alpha.play.test:")) << "alpha was given up: " << other->out();

  auto conn = player();
  ASSERT_NE(conn, nullptr);
  std::string hello = GameHandshake("gamma.play.test") + "login start";
  ASSERT_TRUE(conn->Write(AsBytes(hello)));
  auto server_side = server.Accept();
  ASSERT_NE(server_side, nullptr);
  std::string header = readSome(*server_side, 6);
  EXPECT_EQ(header, "PROXY ");
  std::string rest;
  std::byte buf[1];
  while (rest.empty() || rest.back() != '\n') {
    auto n = server_side->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    rest += static_cast<char>(buf[0]);
  }
  EXPECT_TRUE(rest.starts_with("TCP4 127.0.0.1 127.0.0.1 ")) << rest;
  EXPECT_EQ(readSome(*server_side, hello.size()), hello) << "the first bytes follow the header unchanged";
}

// A name whose agent is away, or no tunnel's, is answered in the player's
// own protocol: the status list shows the text and the ping is answered, a
// login is told why it cannot join, HTTP gets 503 or 404, TLS is closed.
TEST_F(Names, PlayersOfATunnelThatIsAwayAreAnswered) {
  auto relay = startRelay();
  auto agent = startAgent("alpha", echo_address_, "alpha.token");
  ASSERT_FALSE(testsupport::PublicAddress(*agent).empty()) << agent->err();
  agent->Signal(SIGINT);
  ASSERT_EQ(agent->Wait(), 0);
  ASSERT_TRUE(relay->WaitForError("msg=\"control closed\"")) << relay->err();

  const std::string ping = testsupport::VarInt(9) + testsupport::VarInt(1) + "12345678";
  struct Case {
    const char* name;
    std::string first;
    std::string contains;  // what the answer holds
    std::string ends;      // how it ends
  };
  const Case cases[] = {
      {"status of a tunnel that is away", GameHandshake("alpha.play.test", 1) + std::string("\x01\x00", 2) + ping,
       "\"description\":{\"text\":\"alpha is offline\"}", ping},
      {"status of an unknown name", GameHandshake("nobody.play.test", 1) + std::string("\x01\x00", 2) + ping,
       "no server named nobody here", ping},
      {"login of a tunnel that is away", GameHandshake("alpha.play.test", 2) + "login start",
       "{\"text\":\"alpha is offline\"}", "{\"text\":\"alpha is offline\"}"},
      {"HTTP of a tunnel that is away", "GET / HTTP/1.1\r\nHost: alpha.play.test\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable", "alpha is offline\n"},
      {"HTTP of an unknown name", "GET / HTTP/1.1\r\nHost: nobody.play.test\r\n\r\n", "HTTP/1.1 404 Not Found",
       "no server named nobody here\n"},
      {"HTTP of a host not under the domain", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", "HTTP/1.1 404 Not Found",
       "\n"},
      {"login for a host not under the domain", GameHandshake("mc.example.org", 2),
       "no server named mc.example.org here", "}"},
      {"TLS of a tunnel that is away", testsupport::TlsRecords(testsupport::ClientHello({"alpha.play.test"})), "", ""},
      {"the game's legacy ping", std::string("\xfe\x01\xfa", 3), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = player();
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Write(AsBytes(c.first)));
    std::string answer = readToEnd(*conn);
    EXPECT_NE(answer.find(c.contains), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(c.ends)) << answer;
    if (c.contains.empty()) {
      EXPECT_EQ(answer, "") << "closed without a word";
    }
  }
}

}  // namespace
