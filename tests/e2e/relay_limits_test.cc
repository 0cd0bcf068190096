// The relay facing strangers, end to end with the real relay process: limits
// per source, players counted by address, the door that serves whoever
// speaks, a stale hello that loses to a newer connection, careless settings,
// and the certificate reloaded on SIGHUP. Sources are told apart by their
// loopback address (127.0.0.x).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/tcp_conn.h"
#include "platform/sys/files.h"
#include "platform/tls/tls.h"
#include "protocol/message.h"
#include "support/certs.h"
#include "support/process.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using testsupport::Process;

// A TCP connection to address from the loopback address `from`.
platform::ConnPtr dialFrom(const std::string& from, const std::string& address) {
  auto target = platform::SplitHostPort(address);
  if (!target) return nullptr;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  inet_pton(AF_INET, target->host.c_str(), &remote.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(std::stoi(target->port)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) {
    ::close(fd);
    return nullptr;
  }
  auto conn = platform::TcpConn::Adopt(platform::Socket(fd), address);
  return conn ? *conn : nullptr;
}

// Writes body to conn and reads as many bytes back: what an echo returns, or
// the error that ended it.
std::string echoOf(platform::Conn& conn, const std::string& body) {
  if (auto wrote = conn.Write(AsBytes(body)); !wrote) return "write: " + wrote.error().Text();
  conn.SetReadDeadline(platform::After(10s));
  std::string back(body.size(), '\0');
  for (size_t got = 0; got < back.size();) {
    auto n = conn.Read(std::as_writable_bytes(std::span(back)).subspan(got));
    if (!n) return "read: " + n.error().Text();
    got += *n;
  }
  return back;
}

protocol::Message helloWith(const std::string& token) {
  protocol::Message hello;
  hello.Type = "hello";
  hello.Version = 1;
  hello.Token = token;
  return hello;
}

// The reply to a hello sent from `from`; the connection stays open in *kept.
protocol::Message sayHello(const std::string& from, const std::string& relay, const std::string& token = "",
                           platform::ConnPtr* kept = nullptr,
                           std::shared_ptr<platform::BufferedReader>* kept_reader = nullptr) {
  auto conn = dialFrom(from, relay);
  if (!conn) return {};
  if (!protocol::WriteMessage(*conn, helloWith(token))) return {};
  conn->SetReadDeadline(platform::After(10s));
  auto reader = std::make_shared<platform::BufferedReader>(conn);
  auto reply = protocol::ReadMessage(*reader);
  if (kept) *kept = conn;
  if (kept_reader) *kept_reader = reader;
  return reply.value_or(protocol::Message{});
}

class RelayLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Process>(std::vector<std::string>{KORVALE_SAMPLE_SERVER, "127.0.0.1:0"});
    ASSERT_TRUE(server_->WaitForOutput("\n"));
    server_address_ = testsupport::FirstCapture(server_->out(), "listening on (\\S+)");
  }
  std::unique_ptr<Process> startRelay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {KORVALE_RELAY, "--listen", "127.0.0.1:0", "--heartbeat",
                                     "1",           "--ports",  "31300-31399"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = std::make_unique<Process>(args);
    EXPECT_TRUE(relay->WaitForError("msg=\"relay listening\"")) << relay->err();
    relay_address_ = testsupport::FirstCapture(relay->err(), "addr=(\\S+)");
    return relay;
  }
  std::unique_ptr<Process> startAgent() {
    return std::make_unique<Process>(std::vector<std::string>{KORVALE_TUNNEL, "-server", relay_address_, "-local",
                                                              server_address_, "-token-file", dir_.path() + "/token"});
  }
  testsupport::TempDir dir_;
  std::string server_address_, relay_address_;
  std::unique_ptr<Process> server_;
};

// One source that says hello and goes, over and over: it is held to its
// share of tunnels and its rate of hellos, and another source, or a token
// the relay holds, still gets in.
TEST_F(RelayLimits, HelloThenCloseFromOneSourceIsHeldToItsShare) {
  auto relay = startRelay({"--max-tunnels-per-source", "3", "--hello-burst", "5", "--hellos-per-minute", "6"});
  std::vector<platform::ConnPtr> held;
  std::string token;
  std::map<std::string, int> replies;
  for (int i = 0; i < 8; ++i) {
    platform::ConnPtr conn;
    auto reply = sayHello("127.0.0.2", relay_address_, "", &conn);
    ++replies[reply.Type == "error" ? reply.Code : reply.Type];
    if (reply.Type == "welcome" && token.empty()) token = reply.Token;
    held.push_back(conn);  // held open: each counts while it lasts
  }
  EXPECT_EQ(replies["welcome"], 3);
  EXPECT_EQ(replies["too_many_tunnels"], 2) << "the burst still had hellos";
  EXPECT_EQ(replies["rate_limited"], 3);
  EXPECT_EQ(sayHello("127.0.0.3", relay_address_).Type, "welcome") << "another source is not held back";
  held.clear();
  // Its connection gone, and the rate spent: a token the relay holds always
  // gets its tunnel back.
  auto back = sayHello("127.0.0.2", relay_address_, token);
  EXPECT_EQ(back.Type, "welcome") << back.Code << " " << back.Message;
}

// Idle connections from one host to a tunnel's public port take that host's
// few seats, not the tunnel's: players from other hosts still get in.
TEST_F(RelayLimits, IdlePlayersFromOneHostLeaveTheOthersTheirSeats) {
  auto relay = startRelay({"--max-players", "3", "--max-conns-per-player", "2"});
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty()) << agent->err();
  std::vector<platform::ConnPtr> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(dialFrom("127.0.0.2", address));
  std::vector<platform::ConnPtr> playing;
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    auto player = playing.emplace_back(dialFrom(from, address));
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(echoOf(*player, "ping\n"), "ping\n") << from;
  }
  auto fourth = dialFrom("127.0.0.5", address);
  ASSERT_NE(fourth, nullptr);
  fourth->SetReadDeadline(platform::After(10s));
  std::byte buf[1];
  auto n = fourth->Read(buf);
  ASSERT_FALSE(n.has_value()) << "a fourth source is over --max-players 3 and is closed at once";
  EXPECT_FALSE(errors::IsTimeout(n.error())) << n.error().Text();
  EXPECT_TRUE(relay->WaitForError("msg=\"player refused: tunnel full\" remote=127.0.0.")) << relay->err();
}

// Silent connections from the agent's own address fill that address's
// share of the door; the agent's data connections speak at once and push
// the silent ones out, so every player still gets through.
TEST_F(RelayLimits, SilentConnectionsFromTheAgentsAddressDoNotHoldItsDataBack) {
  auto relay = startRelay();
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty()) << agent->err();
  std::vector<platform::ConnPtr> silent;
  for (int i = 0; i < 40; ++i) {
    auto conn = platform::DialTcp(platform::Context::Background(), relay_address_, 5s);
    ASSERT_TRUE(conn.has_value());
    silent.push_back(*conn);
  }
  for (int i = 0; i < 10; ++i) {
    auto conn = platform::DialTcp(platform::Context::Background(), address, 5s);
    ASSERT_TRUE(conn.has_value());
    std::string body = "player " + std::to_string(i) + "\n";
    ASSERT_TRUE((*conn)->Write(AsBytes(body)));
    (*conn)->CloseWrite();
    (*conn)->SetReadDeadline(platform::After(10s));
    std::string back;
    std::byte buf[256];
    while (auto n = (*conn)->Read(buf)) {
      if (*n == 0) break;
      back.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(back, body) << "player " << i;
  }
  EXPECT_TRUE(relay->WaitForError("msg=\"pushed out of the door\"")) << relay->err();
}

// A hello read late, on a connection older than the tunnel's live one (a
// relay that was stopped, an agent that gave up and connected again), does
// not push the live agent off.
TEST_F(RelayLimits, AStaleHelloLosesToTheNewerConnection) {
  auto relay = startRelay();
  auto first = sayHello("127.0.0.2", relay_address_);
  ASSERT_EQ(first.Type, "welcome");
  // The stale connection is accepted first and says nothing yet.
  auto stale = dialFrom("127.0.0.2", relay_address_);
  ASSERT_NE(stale, nullptr);
  platform::ConnPtr live;
  std::shared_ptr<platform::BufferedReader> live_reader;
  ASSERT_EQ(sayHello("127.0.0.2", relay_address_, first.Token, &live, &live_reader).Type, "welcome");
  ASSERT_TRUE(protocol::WriteMessage(*stale, helloWith(first.Token)));
  stale->SetReadDeadline(platform::After(10s));
  platform::BufferedReader stale_reader(stale);
  auto reply = protocol::ReadMessage(stale_reader);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Type, "error");
  EXPECT_EQ(reply->Code, "replaced");
  // The live one is still the tunnel's: it keeps getting pings.
  live->SetReadDeadline(platform::After(10s));
  for (int pings = 0; pings < 2;) {
    auto m = protocol::ReadMessage(*live_reader);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_NE(m->Type, "error") << m->Code;
    pings += m->Type == "ping";
  }
}

// Settings that would start a relay nobody can reach, or one that would
// keep nothing, end the start with status 2 and a line that says why;
// those that give tokens away start with a warning.
TEST_F(RelayLimits, CarelessSettingsAreRefusedOrNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;        // -1: it starts
    std::string said;  // a part of standard error
  };
  const auto& certs = testsupport::Certs();
  const Case cases[] = {
      {"public listen, loopback public host", {"--listen", "0.0.0.0:0"}, 2, "--public-host"},
      {"public listen without TLS",
       {"--listen", "0.0.0.0:0", "--public-host", "relay.example.org"},
       -1,
       "level=WARN msg=\"--listen 0.0.0.0:0 without TLS: agents' tokens cross the network in the clear"},
      {"state file in a missing directory",
       {"--state-file", dir_.path() + "/missing/tunnels"},
       2,
       "its directory " + dir_.path() + "/missing does not exist"},
      {"a certificate about to expire",
       {"--tls-cert", certs.server_pem, "--tls-key", certs.server_key},
       -1,
       "expires soon: valid from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {KORVALE_RELAY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process relay(args);
    if (c.status >= 0) {
      EXPECT_EQ(relay.Wait(), c.status);
    } else {
      ASSERT_TRUE(relay.WaitForError("msg=\"relay listening\"")) << relay.err();
      relay.Signal(SIGTERM);
      EXPECT_EQ(relay.Wait(), 0);
    }
    EXPECT_NE(relay.err().find(c.said), std::string::npos) << relay.err();
  }
}

// SIGHUP reads the certificate and key again: a pair that loads serves the
// next agent, one that does not keeps the old pair and says why; nothing
// connected is dropped, and a plain agent is told the relay takes TLS.
TEST_F(RelayLimits, SighupReloadsTheCertificateAndKeepsWhatIsConnected) {
  const auto& certs = testsupport::Certs();
  std::string cert = dir_.path() + "/cert.pem", key = dir_.path() + "/key.pem";
  std::filesystem::copy_file(certs.server_pem, cert);
  std::filesystem::copy_file(certs.server_key, key);
  auto relay = startRelay({"--tls-cert", cert, "--tls-key", key});
  auto client = platform::TlsClient::Create(certs.CaPool());
  ASSERT_TRUE(client.has_value());
  auto tlsHello = [&]() -> std::string {
    auto tcp = platform::DialTcp(platform::Context::Background(), relay_address_, 5s);
    if (!tcp) return "dial: " + tcp.error().Text();
    auto tls = (*client)->Handshake(platform::Context::Background(), *tcp, "localhost");
    if (!tls) return "tls: " + tls.error().Text();
    if (!protocol::WriteMessage(**tls, helloWith(""))) return "write failed";
    (*tls)->SetReadDeadline(platform::After(10s));
    platform::BufferedReader reader(*tls);
    auto reply = protocol::ReadMessage(reader);
    return reply ? reply->Type : reply.error().Text();
  };
  ASSERT_EQ(tlsHello(), "welcome");
  auto connected = platform::DialTcp(platform::Context::Background(), relay_address_, 5s);
  ASSERT_TRUE(connected.has_value());

  std::filesystem::copy_file(certs.inter_chain_pem, cert, std::filesystem::copy_options::overwrite_existing);
  relay->Signal(SIGHUP);  // the new chain with the old key: it does not load
  ASSERT_TRUE(relay->WaitForError("reload failed; the old certificate stays")) << relay->err();
  EXPECT_EQ(tlsHello(), "welcome") << "the old pair still serves";

  std::filesystem::copy_file(certs.inter_server_key, key, std::filesystem::copy_options::overwrite_existing);
  relay->Signal(SIGHUP);
  ASSERT_TRUE(relay->WaitForError("msg=\"certificate reloaded\"")) << relay->err();
  EXPECT_EQ(tlsHello(), "welcome") << "the new pair serves";

  // A plain agent at the TLS port gets one plain line that says so.
  ASSERT_TRUE(protocol::WriteMessage(**connected, helloWith("")));
  (*connected)->SetReadDeadline(platform::After(10s));
  platform::BufferedReader reader(*connected);
  auto reply = protocol::ReadMessage(reader);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Code, "tls_required");
  EXPECT_NE(reply->Message.find("-tls"), std::string::npos) << reply->Message;
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(), 0) << relay->err();
}

int threadsOf(pid_t pid) {
  std::string status = platform::ReadRegularFile("/proc/" + std::to_string(pid) + "/status", 1 << 16).value_or("");
  return std::atoi(testsupport::FirstCapture(status, "Threads:\\s+(\\d+)").c_str());
}

// Agents cost the relay no thread of their own, nor do their tunnels' public
// ports: its thread count with forty agents connected (each pinged, each
// with a port open) is what it was with one.
TEST_F(RelayLimits, ThreadsDoNotGrowWithAgents) {
  auto relay = startRelay({"--max-tunnels-per-source", "100", "--hello-burst", "100"});
  std::vector<platform::ConnPtr> agents;
  std::vector<std::shared_ptr<platform::BufferedReader>> readers;
  auto connect = [&] {
    platform::ConnPtr conn;
    std::shared_ptr<platform::BufferedReader> reader;
    EXPECT_EQ(sayHello("127.0.0.2", relay_address_, "", &conn, &reader).Type, "welcome");
    // The first ping, sent with the welcome: the session is the hub's by now.
    auto ping = protocol::ReadMessage(*reader);
    EXPECT_TRUE(ping.has_value() && ping->Type == "ping");
    agents.push_back(conn);
    readers.push_back(reader);
  };
  connect();
  int with_one = threadsOf(relay->pid());
  for (int i = 0; i < 40; ++i) connect();
  EXPECT_EQ(threadsOf(relay->pid()), with_one);
}

// A closed relay takes only the agents added to its file: their tokens get
// tunnels; no token, or any other, gets "forbidden", never "unknown_token"
// (which would make an agent clear the token its owner gave it); an agent
// taken out and the file read again on SIGHUP is refused at its next hello.
TEST_F(RelayLimits, AClosedRelayTakesOnlyItsAgents) {
  std::string agents = dir_.path() + "/agents";
  auto added = Process({KORVALE_RELAY, "agent", "add", "alice", "--agents", agents});
  ASSERT_EQ(added.Wait(), 0) << added.err();
  std::string token = added.out().substr(0, added.out().find('\n'));
  ASSERT_EQ(token.size(), 32u) << added.out();
  EXPECT_EQ(platform::ReadRegularFile(agents, 1 << 20).value_or("").find(token), std::string::npos)
      << "the file keeps only the token's hash";

  auto relay = startRelay({"--agents", agents});
  ASSERT_TRUE(platform::ReplaceFile(dir_.path() + "/token", token + "\n", 0600));
  auto agent = startAgent();
  std::string address = testsupport::PublicAddress(*agent);
  ASSERT_FALSE(address.empty()) << agent->err() << relay->err();
  auto player = dialFrom("127.0.0.2", address);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(echoOf(*player, "hi\n"), "hi\n");
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_EQ(platform::ReadRegularFile(dir_.path() + "/token", 1 << 20).value_or(""), token + "\n")
      << "the agent keeps the token it was given";

  for (const std::string& other : {std::string(), std::string(32, 'a')}) {
    auto reply = sayHello("127.0.0.3", relay_address_, other);
    EXPECT_EQ(reply.Type, "error") << other;
    EXPECT_EQ(reply.Code, "forbidden") << other;
    EXPECT_NE(reply.Message.find("agent add"), std::string::npos) << reply.Message;
  }
  EXPECT_EQ(sayHello("127.0.0.3", relay_address_, token).Type, "welcome");

  auto removed = Process({KORVALE_RELAY, "agent", "remove", "alice", "--agents", agents});
  ASSERT_EQ(removed.Wait(), 0) << removed.err();
  relay->Signal(SIGHUP);
  ASSERT_TRUE(relay->WaitForError("msg=\"agents reloaded\"")) << relay->err();
  EXPECT_EQ(sayHello("127.0.0.3", relay_address_, token).Code, "forbidden");
}

}  // namespace
