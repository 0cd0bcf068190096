// Faults around a running korvale-tunnel, with real processes: a relay that
// dies, stops reading, falls silent or vanishes from the network; a local
// server that refuses, resets or stops reading; the agent itself killed while
// it saves its token. After each, the agent must hold no more descriptors or
// threads than it did idle, and every byte a player got back must be the one
// it sent.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <linux/sockios.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/sys/files.h"
#include "protocol/message.h"
#include "protocol/send.h"
#include "protocol/vocabulary.h"
#include "support/certs.h"
#include "support/fake_relay.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/proc_usage.h"
#include "support/process.h"
#include "support/streaming_player.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using protocol::Kind;
using testsupport::FakeRelay;
using testsupport::NetnsPair;
using testsupport::Peer;
using testsupport::Process;
using testsupport::ProcessUsage;
using testsupport::StreamingPlayer;
using Clock = std::chrono::steady_clock;

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;
// What the agent's control reads allow: three heartbeat periods.
constexpr int kMissedHeartbeats = 3;
// Room on top of a deadline for the agent to act on it and for the test to see it.
constexpr auto kSlack = 5s;
// How long SIGINT may take to end the agent.
constexpr auto kPromptly = 5s;

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The first line of text that holds `what`, or "".
std::string lineWith(const std::string& text, const std::string& what) {
  size_t at = text.find(what);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

const std::string kDisconnected = "msg=\"tunnel disconnected\"";

// Events between a scripted peer's threads and the test, by name. A wait that
// the test's end must cut short also names "stop", which StopOnExit raises.
class Events {
 public:
  void Raise(const std::string& name) {
    std::lock_guard lock(mu_);
    raised_.insert(name);
    changed_.notify_all();
  }
  // Waits until one of `names` has been raised.
  bool Wait(std::initializer_list<std::string> names, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] {
      for (const std::string& n : names) {
        if (raised_.contains(n)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> raised_;
};

// Declared after a scripted peer, so that its waits end before the peer joins them.
struct StopOnExit {
  std::shared_ptr<Events> events;
  ~StopOnExit() { events->Raise("stop"); }
};

// Whether a socket of this machine's bound to 127.0.0.1:port holds input its
// program has not read (the receive queue of /proc/net/tcp).
bool holdsUnreadInput(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    size_t colon = queues.find(':');
    if (local_address == local && state == "01" && colon != std::string::npos &&
        std::stoul(queues.substr(colon + 1), nullptr, 16) > 0) {
      return true;
    }
  }
  return false;
}

protocol::Message welcomeLine(const std::string& token, int64_t heartbeat_seconds) {
  protocol::Message m = protocol::NewMessage(Kind::kWelcome);
  m.TunnelID = "tun-fault";
  m.Token = token;
  m.PublicHost = "127.0.0.1";
  m.PublicPort = 40000;
  m.MaxIPs = 8;
  m.HeartbeatInterval = heartbeat_seconds;
  return m;
}

protocol::Message errorLine(std::string_view code) {
  protocol::Message m = protocol::NewMessage(Kind::kError);
  m.Code = std::string(code);
  m.Message = "scripted refusal";
  return m;
}

// Waits up to `bound` for the peer to end its side, without reading from it.
bool peerGoneWithin(Peer& p, std::chrono::milliseconds bound) {
  pollfd pf{p.fd(), POLLRDHUP, 0};
  return ::poll(&pf, 1, static_cast<int>(bound.count())) > 0;
}

// Sends a ping every heartbeat period (one second) until one of `names` is
// raised, so that the agent keeps the session meanwhile. False on "stop" or
// when the agent has gone.
bool keepAliveUntil(Peer& p, Events& events, const std::string& name) {
  protocol::Message ping = protocol::NewMessage(Kind::kPing);
  for (;;) {
    if (events.Wait({name, "stop"}, 1s)) return !events.Wait({"stop"}, 0ms);
    ++ping.TS;
    if (!p.WriteMessage(ping) || !p.ReadLine()) return false;  // the pong
  }
}

// Writes ping lines and never reads, until the agent has closed the
// connection. Calls on_stalled once the agent has taken nothing for a while:
// the bytes we have sent and it has not acknowledged stay the same, so its
// receive window is shut and it no longer reads, because its own write of a
// pong is stuck behind everything we do not read.
void floodPings(Peer& p, const std::function<void()>& on_stalled) {
  constexpr auto kStillFor = 1500ms;
  protocol::Message ping = protocol::NewMessage(Kind::kPing);
  ping.TS = 1;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += protocol::Encode(ping).value();
  size_t at = 0;
  bool told = false;
  int unacknowledged = -1;
  auto still_since = Clock::now();
  for (;;) {
    ssize_t n = ::send(p.fd(), lines.data() + at, lines.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % lines.size();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the agent has gone
    pollfd pf{p.fd(), POLLOUT | POLLRDHUP, 0};
    if (::poll(&pf, 1, 100) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    int queued = 0;
    ::ioctl(p.fd(), SIOCOUTQ, &queued);
    if (queued != unacknowledged) {
      unacknowledged = queued;
      still_since = Clock::now();
    } else if (!told && Clock::now() - still_since >= kStillFor) {
      told = true;
      on_stalled();
    }
  }
}

// A local game server whose every connection does what its first byte says:
// 'E' echoes to the end, 'R' echoes kResetAfter bytes and then resets the
// connection (SO_LINGER 0), 'S' never reads and is held until ReleaseStalled.
class ScriptedServer {
 public:
  static constexpr size_t kResetAfter = 1 * kMiB;
  static constexpr std::string_view kKickLine = "kicked: server full\n";

  ScriptedServer() : acceptor_([this] { acceptLoop(); }) {}
  ~ScriptedServer() {
    stopping_ = true;
    acceptor_.join();
    ReleaseStalled();
    {
      std::lock_guard lock(mu_);
      for (auto& weak : live_) {
        if (auto conn = weak.lock()) conn->Close();
      }
    }
    for (std::thread& t : handlers_) t.join();
  }

  const std::string& address() const { return listener_.address(); }

  // Waits until a stalled connection has at least n bytes that it did not read.
  bool WaitStalled(size_t n, std::chrono::milliseconds bound) {
    return testsupport::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          for (auto& conn : stalled_) {
            int unread = 0;
            if (::ioctl(conn->native(), SIOCINQ, &unread) == 0 && static_cast<size_t>(unread) >= n) return true;
          }
          return false;
        },
        bound);
  }

  // Closes the stalled connections; with their bytes unread, the peer sees a reset.
  void ReleaseStalled() {
    std::vector<std::shared_ptr<platform::TcpConn>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(stalled_);
    }
    for (auto& conn : held) conn->Close();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      auto conn = listener_.Accept(50ms);
      if (!conn) continue;
      std::lock_guard lock(mu_);
      live_.push_back(conn);
      // The handler holds the only reference: its end closes the socket.
      handlers_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
    }
  }

  void serve(std::shared_ptr<platform::TcpConn> conn) {
    std::byte what[1];
    if (!conn->Read(what)) return;
    switch (static_cast<char>(what[0])) {
      case 'S': {
        std::lock_guard lock(mu_);
        stalled_.push_back(conn);
        return;
      }
      case 'K': {
        // A full server: it reads no further, says so and closes; with the
        // player's bytes unread, its close sends a reset right behind the line.
        int unread = 0;
        testsupport::WaitFor([&] { return ::ioctl(conn->native(), SIOCINQ, &unread) == 0 && unread > 0; });
        (void)conn->Write(platform::AsBytes(std::string(kKickLine)));
        return;
      }
      case 'R':
        if (echo(*conn, kResetAfter)) {
          linger l{1, 0};
          ::setsockopt(conn->native(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        return;  // the last owner goes: close(2) with linger 0 sends the reset
      default:
        if (echo(*conn, std::numeric_limits<size_t>::max())) conn->CloseWrite();
        std::byte sink[1];
        while (conn->Read(sink)) {
        }
        conn->Close();
    }
  }

  // Echoes until `limit` bytes or the end of the stream; false on an error.
  static bool echo(platform::TcpConn& conn, size_t limit) {
    std::vector<std::byte> buf(64 * kKiB);
    for (size_t done = 0; done < limit;) {
      auto n = conn.Read(std::span(buf.data(), std::min(buf.size(), limit - done)));
      if (!n) return errors::Is(n.error(), errors::ErrEOF);
      if (!conn.Write(std::span(buf.data(), *n))) return false;
      done += *n;
    }
    return true;
  }

  testsupport::Listener listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards the three below
  std::vector<std::weak_ptr<platform::TcpConn>> live_;
  std::vector<std::shared_ptr<platform::TcpConn>> stalled_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

class Fault : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // `prefix` runs the program some other way (inside a network namespace).
  static std::vector<std::string> command(const std::vector<std::string>& prefix, std::vector<std::string> argv) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
  }

  std::unique_ptr<Process> startSampleServer(std::string* address, const std::vector<std::string>& prefix = {}) {
    auto server = std::make_unique<Process>(command(prefix, {KORVALE_SAMPLE_SERVER, "127.0.0.1:0"}));
    EXPECT_TRUE(server->WaitForOutput("\n")) << server->err();
    *address = testsupport::FirstCapture(server->out(), "listening on (\\S+)");
    return server;
  }

  std::unique_ptr<Process> startRelay(std::string* address, const std::string& listen,
                                      std::vector<std::string> extra = {},
                                      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = {KORVALE_RELAY, "--listen", listen, "--heartbeat", "1", "--ports", "31300-31399"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = std::make_unique<Process>(command(prefix, args));
    EXPECT_TRUE(relay->WaitForError("msg=\"relay listening\"")) << relay->err();
    *address = testsupport::FirstCapture(relay->err(), "addr=(\\S+)");
    return relay;
  }

  std::unique_ptr<Process> startAgent(const std::string& server, const std::string& local,
                                      std::vector<std::string> extra = {},
                                      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = {KORVALE_TUNNEL, "-server",     server,         "-local",
                                     local,          "-token-file", dir_ + "/token"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(command(prefix, args));
  }

  static platform::ConnPtr dial(const std::string& address) {
    auto conn = platform::DialTcp(Context::Background(), address, 5s);
    EXPECT_TRUE(conn.has_value()) << address << ": " << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  // The agent's descriptors and threads come back down to its idle reading.
  static void expectSettles(Process& agent, const ProcessUsage& idle) {
    ProcessUsage last;
    EXPECT_TRUE(testsupport::SettlesWithin(agent.pid(), idle, 10s, &last))
        << "idle " << idle << ", now " << last << "\n"
        << testsupport::DescribeFds(agent.pid()) << agent.err();
  }

  static void expectStopsOnSigint(Process& agent) {
    agent.Signal(SIGINT);
    auto status = agent.Wait(kPromptly);
    EXPECT_TRUE(status.has_value()) << "SIGINT did not end the agent\n" << agent.err();
    EXPECT_EQ(status.value_or(-1), 0) << agent.err();
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

// The relay process dies (SIGKILL) while a player's bytes flow through it; a
// new relay comes up on the same address and the agent carries on with it.
TEST_F(Fault, RelayKilledMidTransfer) {
  std::string local, relay_address;
  auto server = startSampleServer(&local);
  auto relay = startRelay(&relay_address, "127.0.0.1:0");
  auto agent = startAgent(relay_address, local);
  std::string address = testsupport::PublicAddress(*agent, 1);
  ASSERT_FALSE(address.empty());
  ProcessUsage idle = testsupport::SteadyUsageOf(agent->pid());

  auto conn = dial(address);
  ASSERT_TRUE(conn);
  auto player = std::make_unique<StreamingPlayer>(conn, 1);
  ASSERT_TRUE(player->WaitReceived(512 * kKiB, 10s));
  relay->Signal(SIGKILL);
  ASSERT_EQ(relay->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(player->WaitEnded(10s)) << "the player's connection outlived the relay";
  EXPECT_TRUE(player->intact()) << "bytes came back wrong before the relay died";
  ASSERT_TRUE(agent->WaitForError(kDisconnected)) << agent->err();

  std::string successor_address;
  auto successor = startRelay(&successor_address, relay_address);
  ASSERT_EQ(successor_address, relay_address);
  std::string again = testsupport::PublicAddress(*agent, 2, 30s);
  ASSERT_FALSE(again.empty()) << agent->err();
  // The new relay has never heard of the old token: the agent asks for a new tunnel.
  EXPECT_NE(agent->err().find("relay does not know our token"), std::string::npos) << agent->err();

  auto next_conn = dial(again);
  ASSERT_TRUE(next_conn);
  StreamingPlayer next(next_conn, 2, 4 * kMiB);
  EXPECT_TRUE(next.WaitEnded(30s));
  EXPECT_TRUE(next.RoundTripped()) << "sent " << next.sent() << ", got back " << next.received();

  player.reset();
  expectSettles(*agent, idle);
  expectStopsOnSigint(*agent);
}

// A relay that stops reading: the agent's writes on the control connection
// stall. The session must still end within the write time limit, with
// players' rejects coming up while it is stalled; with a data connection
// waiting for its "attached" (which the first SIGINT waits for, within the
// attach time limit), a second SIGINT must end the agent at once.
TEST_F(Fault, RelayThatStopsReading) {
  auto events = std::make_shared<Events>();
  auto sessions = std::make_shared<std::atomic<int>>(0);
  FakeRelay::Options narrow;  // the agent's writes stall after thousands of pongs rather than a hundred thousand
  narrow.max_segment = 536;
  narrow.receive_buffer = 4096;
  FakeRelay relay(narrow, [events, sessions](Peer& p) {
    auto first = p.ReadMessage();
    if (!first) return;
    if (protocol::KindOf(first->Type) == Kind::kAttach) {
      if (first->ConnID == "never") {
        events->Wait({"stop"}, 60s);  // accepted and never answered
      } else {
        // Refused once the control connection has stalled, so that the
        // agent's reject comes while its pong is stuck.
        events->Wait({"stalled-1", "stop"}, 60s);
        p.WriteMessage(errorLine(protocol::code::kUnknownConnection));
      }
      return;
    }
    int n = ++*sessions;
    p.WriteMessage(welcomeLine("tok-stall", 1));
    if (!keepAliveUntil(p, *events, n == 1 ? "go-1" : "go-2")) return;
    std::vector<std::string> conn_ids = {"refused-1", "refused-2", "refused-3"};
    if (n > 1) conn_ids = {"never"};
    for (const std::string& id : conn_ids) {
      protocol::Message open = protocol::NewMessage(Kind::kOpen);
      open.ConnID = id;
      open.RemoteAddr = "127.0.0.1:5555";
      p.WriteMessage(open);
    }
    floodPings(p, [&] { events->Raise("stalled-" + std::to_string(n)); });
  });
  StopOnExit stop{events};
  testsupport::Listener local;  // takes connections into its backlog, never reads them

  auto agent = startAgent(relay.address(), local.address());
  ASSERT_TRUE(agent->WaitForOutput("Tunnel online: ")) << agent->err();
  ProcessUsage idle = testsupport::SteadyUsageOf(agent->pid());
  events->Raise("go-1");

  ASSERT_TRUE(events->Wait({"stalled-1"}, 30s)) << "the agent never stopped reading";
  // The stuck pong has the write time limit, and the three rejects queued
  // behind it must not stretch the session past it (each with a limit of its
  // own, one after the other, would take three). The clock starts when the
  // stall is seen here, and the agent's own write blocks a little later, when
  // its send buffer is full: later still on a slow build (ThreadSanitizer,
  // beside another test it took more than 15 s), so the bound is twice the limit.
  ASSERT_TRUE(agent->WaitForError(kDisconnected,
                                  2 * std::chrono::duration_cast<std::chrono::milliseconds>(protocol::kSendTimeout)))
      << "the control session outlived its write time limit\n"
      << agent->err();
  EXPECT_NE(lineWith(agent->err(), kDisconnected).find("i/o timeout"), std::string::npos) << agent->err();
  EXPECT_EQ(occurrences(agent->err(), "msg=\"forward failed\""), 3) << agent->err();

  // The rejected players left nothing behind. The next session stalls the
  // same way, with a player's attach unanswered.
  ASSERT_TRUE(agent->WaitForOutputCount("Tunnel online: ", 2)) << agent->err();
  expectSettles(*agent, idle);
  events->Raise("go-2");
  ASSERT_TRUE(events->Wait({"stalled-2"}, 30s));
  agent->Signal(SIGINT);
  agent->Wait(300ms);  // still waiting for the attach, or already gone
  expectStopsOnSigint(*agent);
}

// A relay that answers the hello and then says nothing: the agent must find
// the dead connection after three heartbeat periods of silence, counted from
// the last line it got, and dial again.
TEST_F(Fault, SilentRelayIsLeftAfterThreeHeartbeats) {
  struct Case {
    const char* name;
    int pings;  // lines the relay sends, one heartbeat apart, before it falls silent
  };
  const Case cases[] = {{"silent from the welcome on", 0}, {"silent after three pings", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<Events>();
    auto sessions = std::make_shared<std::atomic<int>>(0);
    auto last_line = std::make_shared<std::atomic<Clock::rep>>(0);
    FakeRelay relay([&c, events, sessions, last_line](Peer& p) {
      if (!p.ReadLine()) return;
      int n = ++*sessions;
      p.WriteMessage(welcomeLine("tok-silent", 1));
      last_line->store(Clock::now().time_since_epoch().count());
      for (int i = 0; n == 1 && i < c.pings; ++i) {
        if (peerGoneWithin(p, 1s)) break;  // one heartbeat period, unless the agent leaves early
        protocol::Message ping = protocol::NewMessage(Kind::kPing);
        ping.TS = i + 1;
        p.WriteMessage(ping);
        last_line->store(Clock::now().time_since_epoch().count());
        if (!p.ReadLine()) break;  // the pong
      }
      if (n == 1) {
        events->Raise("silent");
        p.WaitClosed(30s);
      } else {
        keepAliveUntil(p, *events, "stop");  // a healthy relay from then on
      }
    });
    StopOnExit stop{events};

    auto agent = startAgent(relay.address(), "127.0.0.1:9");
    ASSERT_TRUE(agent->WaitForOutput("Tunnel online: ")) << agent->err();
    ProcessUsage idle = testsupport::SteadyUsageOf(agent->pid());
    ASSERT_TRUE(events->Wait({"silent"}, 30s));
    const auto deadline = std::chrono::seconds(kMissedHeartbeats);
    ASSERT_TRUE(agent->WaitForError(kDisconnected, deadline + kSlack)) << agent->err();
    auto silent_for = Clock::now() - Clock::time_point(Clock::duration(last_line->load()));
    EXPECT_GE(silent_for, deadline) << "left a relay that was silent for less than three heartbeats";
    EXPECT_NE(lineWith(agent->err(), kDisconnected).find("i/o timeout"), std::string::npos) << agent->err();

    ASSERT_TRUE(agent->WaitForOutputCount("Tunnel online: ", 2)) << "no second dial\n" << agent->err();
    expectSettles(*agent, idle);
    expectStopsOnSigint(*agent);
  }
}

// The relay vanishes from the network: packets between the agent's network
// namespace and the relay's are dropped without an answer. The agent must
// find out within three heartbeats, get back once the network heals (the
// player's bytes, held up meanwhile, all arrive), and stop on SIGINT while it
// is dialing into the void.
TEST_F(Fault, BlackholedRelay) {
  std::string why;
  auto net = NetnsPair::Make(&why);
  if (!net) GTEST_SKIP() << why;
  const auto in_a = net->In(net->a(), {}), in_b = net->In(net->b(), {});

  std::string local, relay_address;
  auto server = startSampleServer(&local, in_a);
  ASSERT_FALSE(local.empty()) << server->err();
  std::string listen = std::string(NetnsPair::kAddressB) + ":0";
  auto relay = startRelay(&relay_address, listen, {"--public-host", NetnsPair::kAddressB}, in_b);
  ASSERT_FALSE(relay_address.empty()) << relay->err();
  auto agent = startAgent(relay_address, local, {}, in_a);
  std::string address = testsupport::PublicAddress(*agent, 1);
  ASSERT_FALSE(address.empty()) << agent->err();
  ProcessUsage idle = testsupport::SteadyUsageOf(agent->pid());

  // The player sits next to the relay; its path to the game server crosses the cut.
  platform::ConnPtr conn;
  ASSERT_TRUE(NetnsPair::RunIn(net->b(), [&] { conn = dial(address); }));
  ASSERT_TRUE(conn);
  StreamingPlayer player(conn, 3);
  ASSERT_TRUE(player.WaitReceived(256 * kKiB, 60s)) << "the stream never got going";  // a bound, not a pace

  ASSERT_TRUE(net->Blackhole(true));
  // The last ping may have come up to one heartbeat before the cut.
  ASSERT_TRUE(agent->WaitForError(kDisconnected, std::chrono::seconds(kMissedHeartbeats) + kSlack))
      << "the agent did not notice the relay was gone\n"
      << agent->err();
  EXPECT_NE(lineWith(agent->err(), kDisconnected).find("i/o timeout"), std::string::npos) << agent->err();
  ASSERT_TRUE(net->Blackhole(false));

  // Dials into the void run into their own time limit; one after the heal gets through.
  ASSERT_TRUE(agent->WaitForOutputCount("Tunnel online: ", 2, 30s)) << agent->err();
  EXPECT_EQ(testsupport::PublicAddress(*agent, 2), address) << "the relay kept the tunnel for its token";
  player.FinishSending();
  EXPECT_TRUE(player.WaitEnded(20s));
  EXPECT_TRUE(player.RoundTripped()) << "sent " << player.sent() << ", got back " << player.received()
                                     << (player.intact() ? "" : ", not intact");
  expectSettles(*agent, idle);

  ASSERT_TRUE(net->Blackhole(true));
  ASSERT_TRUE(testsupport::WaitFor([&] { return occurrences(agent->err(), kDisconnected) >= 2; },
                                   std::chrono::seconds(kMissedHeartbeats) + kSlack))
      << agent->err();
  expectStopsOnSigint(*agent);
}

class LocalServerFault : public Fault {
 protected:
  // A relay and an agent for the local server at `local`, online and idle.
  void start(const std::string& local) {
    relay_ = startRelay(&relay_address_, "127.0.0.1:0");
    agent_ = startAgent(relay_address_, local);
    address_ = testsupport::PublicAddress(*agent_, 1);
    ASSERT_FALSE(address_.empty()) << agent_->err();
    idle_ = testsupport::SteadyUsageOf(agent_->pid());
  }

  std::unique_ptr<StreamingPlayer> player(int seed, size_t limit, const std::string& greeting) {
    auto conn = dial(address_);
    return conn ? std::make_unique<StreamingPlayer>(conn, seed, limit, greeting) : nullptr;
  }

  // Nothing in the agent's log or the relay's says the tunnel went down.
  void expectTunnelStayedUp() {
    EXPECT_EQ(agent_->err().find(kDisconnected), std::string::npos) << agent_->err();
    EXPECT_EQ(relay_->err().find("msg=\"control closed\""), std::string::npos) << relay_->err();
  }

  std::string relay_address_, address_;
  std::unique_ptr<Process> relay_, agent_;
  ProcessUsage idle_;
};

// Nothing listens on the local address: each player is rejected and let go.
TEST_F(LocalServerFault, Refusing) {
  testsupport::Listener gone;
  std::string local = gone.address();
  gone.Close();
  ASSERT_NO_FATAL_FAILURE(start(local));

  std::vector<std::unique_ptr<StreamingPlayer>> players;
  for (int i = 0; i < 3; ++i) {
    players.push_back(player(10 + i, 64 * kKiB, ""));
    ASSERT_TRUE(players.back());
  }
  for (auto& p : players) {
    EXPECT_TRUE(p->WaitEnded(15s)) << "a rejected player was kept waiting";
    EXPECT_EQ(p->received(), 0u);
  }
  ASSERT_TRUE(agent_->WaitForError("msg=\"forward failed\"")) << agent_->err();
  EXPECT_NE(lineWith(agent_->err(), "msg=\"forward failed\"").find("connection refused"), std::string::npos)
      << agent_->err();
  EXPECT_TRUE(relay_->WaitForError("msg=\"player rejected\"")) << relay_->err();
  expectTunnelStayedUp();
  players.clear();
  expectSettles(*agent_, idle_);
  expectStopsOnSigint(*agent_);
}

// The local server resets one player's connection while bytes flow both ways:
// that player's stream ends, a player streaming beside it carries on intact,
// and new players still get through.
TEST_F(LocalServerFault, ResettingMidStream) {
  ScriptedServer server;
  ASSERT_NO_FATAL_FAILURE(start(server.address()));

  auto steady = player(20, StreamingPlayer::kEndless, "E");
  ASSERT_TRUE(steady);
  ASSERT_TRUE(steady->WaitReceived(256 * kKiB, 10s));
  auto doomed = player(21, StreamingPlayer::kEndless, "R");
  ASSERT_TRUE(doomed);
  EXPECT_TRUE(doomed->WaitEnded(15s)) << "the reset did not reach the player";
  EXPECT_TRUE(doomed->WaitSendingStopped(15s)) << "the player could still send into a reset connection";
  EXPECT_TRUE(doomed->intact());
  EXPECT_LE(doomed->received(), ScriptedServer::kResetAfter);

  auto fresh = player(22, 1 * kMiB, "E");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->WaitEnded(30s));
  EXPECT_TRUE(fresh->RoundTripped()) << "sent " << fresh->sent() << ", got back " << fresh->received();
  steady->FinishSending();
  EXPECT_TRUE(steady->WaitEnded(30s));
  EXPECT_TRUE(steady->RoundTripped()) << "sent " << steady->sent() << ", got back " << steady->received();

  expectTunnelStayedUp();
  steady.reset();
  doomed.reset();
  fresh.reset();
  expectSettles(*agent_, idle_);
  expectStopsOnSigint(*agent_);
}

// The game server is killed while a player's bytes back up into it (the
// player sends and does not read its echo yet, so the server holds input it
// has not read): the system resets the server's connections, and the player
// must get every byte the server sent, then that reset, not a clean end of
// a stream that was cut. Once the server is up again, the next player gets
// through.
TEST_F(LocalServerFault, GameServerKilledMidTransfer) {
  std::string local;
  auto server = startSampleServer(&local);
  ASSERT_FALSE(local.empty());
  ASSERT_NO_FATAL_FAILURE(start(local));

  auto doomed = std::dynamic_pointer_cast<platform::TcpConn>(dial(address_));
  ASSERT_TRUE(doomed);
  const std::string chunk = testsupport::Pattern(64 * kKiB, 25);
  // The path is up: the first chunk comes back.
  ASSERT_TRUE(doomed->Write(platform::AsBytes(chunk)));
  std::string first(chunk.size(), '\0');
  for (size_t got = 0; got < first.size();) {
    auto n = doomed->Read(std::as_writable_bytes(std::span(first.data() + got, first.size() - got)));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    got += *n;
  }
  ASSERT_EQ(first, chunk);
  // Bytes wait in the player's own socket and the server holds input it has
  // not read, so that its death resets its connection (with nothing unread
  // it would end the stream cleanly). No thread writes meanwhile: the reset
  // is the reader's to see.
  const int local_port = std::stoi(local.substr(local.rfind(':') + 1));
  size_t sent = 0;  // after the first chunk
  EXPECT_TRUE(testsupport::WaitFor([&] {
    size_t at = sent % chunk.size();
    ssize_t n = ::send(doomed->native(), chunk.data() + at, chunk.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    int queued = 0;
    return ::ioctl(doomed->native(), SIOCOUTQ, &queued) == 0 && queued > static_cast<int>(256 * kKiB) &&
           holdsUnreadInput(local_port);
  })) << "the player's bytes never backed up into the server";
  server->Signal(SIGKILL);
  server->Wait();
  auto seen = testsupport::ReadToEnd(*doomed);
  EXPECT_GT(seen.bytes.size(), 0u);
  EXPECT_LE(seen.bytes.size(), sent);
  size_t intact = 0;
  while (intact < seen.bytes.size() && seen.bytes[intact] == chunk[intact % chunk.size()]) ++intact;
  EXPECT_EQ(intact, seen.bytes.size()) << "the echo differs from what was sent";
  EXPECT_FALSE(seen.end.has_value()) << "the player saw a clean end of a cut stream";
  doomed->Close();

  auto again = std::make_unique<Process>(std::vector<std::string>{KORVALE_SAMPLE_SERVER, local});
  ASSERT_TRUE(again->WaitForOutput("listening on")) << again->err();
  auto fresh = player(24, 1 * kMiB, "");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->WaitEnded(30s));
  EXPECT_TRUE(fresh->RoundTripped()) << "sent " << fresh->sent() << ", got back " << fresh->received();

  expectTunnelStayedUp();
  doomed.reset();
  fresh.reset();
  expectSettles(*agent_, idle_);
  expectStopsOnSigint(*agent_);
}

// A full server writes its kick line and closes with the player's bytes
// unread, so a reset follows the line at once: every player gets the line.
TEST_F(LocalServerFault, KickLineBeforeAReset) {
  ScriptedServer server;
  ASSERT_NO_FATAL_FAILURE(start(server.address()));
  constexpr int kRounds = 20;
  int got_line = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto conn = dial(address_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(platform::AsBytes("Klet me in\n")));
    std::string got;
    std::byte buf[256];
    while (auto n = conn->Read(buf)) got.append(reinterpret_cast<const char*>(buf), *n);
    if (got == ScriptedServer::kKickLine) ++got_line;
  }
  EXPECT_EQ(got_line, kRounds) << "players that got the server's last line";
  expectTunnelStayedUp();
  expectSettles(*agent_, idle_);
  expectStopsOnSigint(*agent_);
}

// The local server accepts one player and never reads: that player's bytes
// back up to it, while other players and the control session carry on.
TEST_F(LocalServerFault, AcceptingWithoutReading) {
  ScriptedServer server;
  ASSERT_NO_FATAL_FAILURE(start(server.address()));

  auto stuck = player(30, StreamingPlayer::kEndless, "S");
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(server.WaitStalled(64 * kKiB, 10s)) << "the stalled player's bytes never reached the server";

  auto other = player(31, 4 * kMiB, "E");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->WaitEnded(30s)) << "a stalled player held up another";
  EXPECT_TRUE(other->RoundTripped()) << "sent " << other->sent() << ", got back " << other->received();
  // New players are still announced and attached: the control session is alive.
  auto later = player(32, 64 * kKiB, "E");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->WaitEnded(15s));
  EXPECT_TRUE(later->RoundTripped()) << "sent " << later->sent() << ", got back " << later->received();
  expectTunnelStayedUp();

  server.ReleaseStalled();
  EXPECT_TRUE(stuck->WaitEnded(15s)) << "the player outlived its server's connection";
  EXPECT_EQ(stuck->received(), 0u);
  stuck.reset();
  other.reset();
  later.reset();
  expectSettles(*agent_, idle_);
  expectStopsOnSigint(*agent_);
}

// Opens connections to a relay from the given source addresses and sends
// nothing, opening a new one for each the relay closes, until destroyed.
class Slowloris {
 public:
  Slowloris(const std::string& relay, std::vector<std::string> sources, int per_source)
      : worker_([=, this] { run(relay, sources, per_source); }) {}
  ~Slowloris() {
    stop_ = true;
    worker_.join();
  }
  // Connections opened so far.
  int opened() const { return opened_.load(); }

 private:
  void run(const std::string& relay, const std::vector<std::string>& sources, int per_source) {
    auto target = platform::SplitHostPort(relay);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(target->port)));
    ::inet_pton(AF_INET, target->host.c_str(), &to.sin_addr);
    std::vector<pollfd> conns;
    std::vector<size_t> source_of;
    auto open = [&](size_t source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, sources[source].c_str(), &from.sin_addr);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        ::close(fd);
        return;
      }
      ++opened_;
      conns.push_back({fd, POLLIN, 0});
      source_of.push_back(source);
    };
    for (size_t s = 0; s < sources.size(); ++s) {
      for (int i = 0; i < per_source; ++i) open(s);
    }
    while (!stop_) {
      if (::poll(conns.data(), conns.size(), 20) <= 0) continue;
      for (size_t i = conns.size(); i-- > 0;) {
        if (conns[i].revents == 0) continue;
        ::close(conns[i].fd);  // the relay let it go: another takes its place
        size_t source = source_of[i];
        conns.erase(conns.begin() + static_cast<long>(i));
        source_of.erase(source_of.begin() + static_cast<long>(i));
        open(source);
      }
    }
    for (auto& c : conns) ::close(c.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread worker_;
};

// Connections that never say what they are, from one address or from many,
// kept up as the relay lets them go, with the relay in plain TCP and in TLS:
// the agent's data connections still get through the relay's door, every
// player is served, and the silent connections wait without a thread each.
TEST_F(Fault, SilentConnectionsAtTheRelayDoor) {
  struct Case {
    const char* name;
    int sources, per_source;
    bool tls;
  };
  // Many addresses, each at its cap, more than the door holds: the relay
  // keeps pushing them out, and they keep coming back.
  const Case cases[] = {{"one address", 1, 300, false},
                        {"many addresses", 40, 32, false},
                        {"many addresses, TLS", 40, 32, true}};
  const testsupport::TestCerts& certs = testsupport::Certs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string server_address, relay_address;
    auto server = startSampleServer(&server_address);
    std::vector<std::string> relay_tls, agent_tls;
    if (c.tls) {
      relay_tls = {"--tls-cert", certs.server_pem, "--tls-key", certs.server_key};
      agent_tls = {"-tls-ca", certs.ca_pem};
    }
    auto relay = startRelay(&relay_address, "127.0.0.1:0", relay_tls);
    auto agent = startAgent(relay_address, server_address, agent_tls);
    std::string address = testsupport::PublicAddress(*agent, 1);
    ASSERT_FALSE(address.empty()) << agent->err();
    auto serve = [&](int players) {
      int served = 0;
      for (int i = 0; i < players; ++i) {
        auto player = dial(address);
        if (!player) continue;
        const std::string hello = "player " + std::to_string(i) + "\n";
        if (!player->Write(platform::AsBytes(hello)) || !player->CloseWrite()) continue;
        std::string echo;
        std::byte buf[256];
        while (auto n = player->Read(buf)) echo.append(reinterpret_cast<const char*>(buf), *n);
        if (echo == hello) ++served;
      }
      return served;
    };
    ASSERT_EQ(serve(1), 1) << agent->err() << relay->err();  // whatever a first player starts is there
    ProcessUsage quiet = testsupport::SteadyUsageOf(relay->pid());
    std::vector<std::string> sources;
    for (int i = 0; i < c.sources; ++i) sources.push_back("127.0.1." + std::to_string(i + 1));
    Slowloris noise(relay_address, sources, c.per_source);
    ASSERT_TRUE(testsupport::WaitFor([&] { return noise.opened() >= c.sources * c.per_source; }));
    EXPECT_EQ(serve(30), 30) << agent->err() << relay->err();
    // The relay has taken every silent connection in by now: it accepts in
    // order, and the agent's data connections came after them.
    EXPECT_LE(testsupport::UsageOf(relay->pid()).threads, quiet.threads + 2);
    expectStopsOnSigint(*agent);
  }
}

// A relay that hands out a new token on every session and then ends it with
// "unknown_token", so that the agent clears its token and dials again at once:
// the agent saves a token over and over. One connection at a time; it
// remembers each hello's display name and token, and can hold a session
// after its hello so that the test can look at the agent meanwhile.
class TokenChurnRelay {
 public:
  struct Hello {
    std::string name, token;
  };

  TokenChurnRelay() : thread_([this] { serve(); }) {}
  ~TokenChurnRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  const std::string& address() const { return listener_.address(); }

  // Holds the session with this number (1-based) once its hello is read.
  void HoldAt(int session) {
    std::lock_guard lock(mu_);
    hold_at_ = session;
  }
  bool WaitHeld(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return held_; });
  }
  void Resume() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a welcome has gone out to an agent whose display name is `name`.
  bool WaitWelcomed(const std::string& name, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return welcomed_.contains(name); });
  }
  std::vector<Hello> hellos() const {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  bool Issued(const std::string& token) const {
    std::lock_guard lock(mu_);
    return issued_.contains(token);
  }

 private:
  void serve() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      auto conn = listener_.Accept(50ms);
      if (!conn) continue;
      conn->SetDeadline(platform::After(5s));
      platform::BufferedReader reader(conn);
      auto hello = protocol::ReadMessage(reader);
      if (!hello) continue;  // an agent killed before its hello was out
      std::string token;
      {
        std::unique_lock lock(mu_);
        hellos_.push_back({hello->LocalName, hello->Token});
        if (static_cast<int>(hellos_.size()) == hold_at_) {
          held_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, 30s, [&] { return !held_ || stopping_; });
        }
        token = "tok-" + std::to_string(hellos_.size());
        issued_.insert(token);  // before it goes out: the agent may save it at once
      }
      if (protocol::WriteMessage(*conn, welcomeLine(token, 15))) {
        std::lock_guard lock(mu_);
        welcomed_.insert(hello->LocalName);
        changed_.notify_all();
      }
      (void)protocol::WriteMessage(*conn, errorLine(protocol::code::kUnknownToken));
      conn->Close();
    }
  }

  testsupport::Listener listener_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false, held_ = false;
  int hold_at_ = 0;
  std::vector<Hello> hellos_;
  std::set<std::string> issued_, welcomed_;
  std::thread thread_;
};

// The agent is killed (SIGKILL) at random moments while it saves tokens over
// and over. The token file must always hold one whole line: a token the relay
// handed out, or the empty token the agent writes when the relay forgets it;
// never an empty file or a cut one, always mode 0600. The next agent must
// start from exactly what the file holds.
TEST_F(Fault, AgentKilledWhileSavingTokens) {
  constexpr int kRounds = 30;
  TokenChurnRelay relay;
  const std::string token_file = dir_ + "/config/token";
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::optional<std::string> held;  // the file's content after the last round; nothing while there was none

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string name = "round-" + std::to_string(round);
    Process agent({KORVALE_TUNNEL, "-server", relay.address(), "-local", "127.0.0.1:9", "-token-file", token_file,
                   "-display-name", name, "-log-level", "error"});
    ASSERT_TRUE(relay.WaitWelcomed(name, 10s)) << agent.err();
    // A random moment in the next few saves: each one waits for the disk.
    auto kill_at = Clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random));
    while (Clock::now() < kill_at) {
    }
    agent.Signal(SIGKILL);
    ASSERT_EQ(agent.Wait(5s), 128 + SIGKILL) << agent.err();

    // The agent of this round started from what the last round left.
    std::string first_token = "(no hello)";
    for (const auto& hello : relay.hellos()) {
      if (hello.name == name) {
        first_token = hello.token;
        break;
      }
    }
    std::string expected_start = held ? held->substr(0, held->size() - 1) : "";
    EXPECT_EQ(first_token, expected_start);

    struct stat st {};
    if (::stat(token_file.c_str(), &st) != 0) {
      EXPECT_FALSE(held.has_value()) << "the token file went away";
      continue;
    }
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string content = platform::ReadFile(token_file).value_or("(unreadable)");
    ASSERT_FALSE(content.empty()) << "an empty token file";
    ASSERT_EQ(content.find('\n'), content.size() - 1) << "not one whole line: '" << content << "'";
    std::string token = content.substr(0, content.size() - 1);
    EXPECT_TRUE(token.empty() || relay.Issued(token)) << "a token the relay never handed out: '" << token << "'";
    held = content;
  }
  ASSERT_TRUE(held.has_value()) << "no round got as far as saving a token";
}

// Sessions one after another, each saving a token, leave nothing behind: with
// the agent waiting for a welcome, it holds as much after a hundred more
// sessions as before them.
TEST_F(Fault, SessionsOneAfterAnotherLeaveNothingBehind) {
  constexpr int kFirst = 10, kLater = 110;
  TokenChurnRelay relay;
  relay.HoldAt(kFirst);
  auto agent = startAgent(relay.address(), "127.0.0.1:9", {"-log-level", "error"});
  ASSERT_TRUE(relay.WaitHeld(30s)) << agent->err();
  ProcessUsage before = testsupport::SteadyUsageOf(agent->pid());
  relay.HoldAt(kLater);
  relay.Resume();
  ASSERT_TRUE(relay.WaitHeld(60s)) << agent->err();
  expectSettles(*agent, before);
  relay.Resume();
  expectStopsOnSigint(*agent);
}

}  // namespace
