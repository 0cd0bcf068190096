/*
 * Plays the relay's side of a control session, and of the data connections it leads to, and checks
 * how Client::Session ends, what it sends, logs and saves, and how players are set up. The flow
 * under test is hello, welcome, then opens; for each open the client dials the local server, dials
 * the relay again, sends an attach and waits for the attached line before data flows. A step that
 * fails is answered with a reject on the control connection. Handlers, client and test run on
 * different threads, so they meet through promises, atomics and WaitFor. Several tests hold a step
 * back on purpose to see what else goes on meanwhile.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>

#include "client/client.h"
#include "platform/datapath/join.h"
#include "platform/net/dial.h"
#include "platform/sys/files.h"
#include "support/captured_log.h"
#include "support/certs.h"
#include "support/fake_relay.h"
#ifndef _WIN32
#include "support/full_listener.h"
#endif
#include "support/loopback.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using client::Client;
using client::Config;
using platform::Context;
using protocol::Message;
using testsupport::FakeRelay;
using testsupport::Line;
using testsupport::Peer;

// The defaults make a welcome the client accepts; WaysOut empties one field at a time to get one
// it refuses. The heartbeat is in seconds.
std::string welcomeLine(std::string token = "tok-1", int64_t port = 41234, int64_t heartbeat = 0,
                        std::string tunnel = "tun-1") {
  Message m;
  m.Type = "welcome";
  m.TunnelID = tunnel;
  m.Token = token;
  m.PublicHost = "203.0.113.7";
  m.PublicPort = port;
  m.HeartbeatInterval = heartbeat;
  return *protocol::Encode(m);
}

// Joins a scripted relay, a local server and a captured log with a Config that points at them.
// Tests change cfg before they call client(), since the client is made from cfg as it then stands,
// and each call makes a new one. Members are destroyed in reverse order, so the relay goes before
// the local server and the log.
struct Fixture {
  explicit Fixture(FakeRelay::Handler handler) : Fixture({}, std::move(handler)) {}
  Fixture(FakeRelay::Options options, FakeRelay::Handler handler) : relay(std::move(options), std::move(handler)) {
    cfg.Server = relay.address();
    cfg.Local = local.address();
    cfg.Name = "box";
    cfg.Logger = log.logger;
  }
  std::shared_ptr<Client> client() {
    auto made = Client::New(cfg);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  testsupport::CapturedLog log;
  testsupport::Listener local;
  FakeRelay relay;
  Config cfg;
};

// The welcome splits the ways out in two. Before a complete one is accepted the session is not
// established and errors speak of the reply or of reading the welcome; after it they carry
// "control: ", unless the relay itself said bye or sent an error. OnWelcome runs once for the
// established cases and not at all for the others.
TEST(Session, WaysOut) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // sent after reading hello; then the relay closes
    bool established;
    std::string error;  // whole text, or a prefix ending in "..."
  };
  // How the bytes stop matters: a close after a whole line is "EOF", one after "{\"type\"" is
  // "unexpected EOF". The 5000 characters carry no line end, so the 4096-byte limit has to stop
  // the read.
  const Case cases[] = {
      {"error reply",
       {Line(R"({"type":"error","code":"rate_limited","message":"slow down"})")},
       false,
       "relay error rate_limited: slow down"},
      {"welcome without port", {welcomeLine("t", 0)}, false, "unexpected reply \"welcome\" to hello"},
      {"welcome without token", {welcomeLine("")}, false, "unexpected reply \"welcome\" to hello"},
      {"welcome without tunnel", {welcomeLine("t", 1, 0, "")}, false, "unexpected reply \"welcome\" to hello"},
      {"ping first", {Line(R"({"type":"ping","ts":1})")}, false, "unexpected reply \"ping\" to hello"},
      {"closed before reply", {}, false, "read welcome: EOF"},
      {"garbage reply", {"garbage\n"}, false, "read welcome: protocol: invalid json: ..."},
      {"bye", {welcomeLine(), Line(R"({"type":"bye"})")}, true, "relay is shutting down"},
      {"error later",
       {welcomeLine(), Line(R"({"type":"error","code":"kicked","message":"bye now"})")},
       true,
       "relay error kicked: bye now"},
      {"closed between lines", {welcomeLine()}, true, "control: EOF"},
      {"closed inside a line", {welcomeLine(), "{\"type\""}, true, "control: unexpected EOF"},
      {"line without type", {welcomeLine(), "{}\n"}, true, "control: protocol: message without type"},
      {"over-long line", {welcomeLine(), std::string(5000, 'x')}, true, "control: protocol: line exceeds 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](Peer& p) {
      p.ReadLine();
      for (const std::string& line : c.lines) p.Write(line);
      // The lines sent before this still count: after a bye the session reports the shutdown and
      // not the EOF that follows.
      p.Close();
    });
    int welcomed = 0;
    f.cfg.OnWelcome = [&](Message) { ++welcomed; };
    auto result = f.client()->Session(Context::Background());
    EXPECT_EQ(result.established, c.established);
    std::string text = result.err.Text();
    if (c.error.ends_with("...")) {
      // Drops the three dots, so that "invalid json: ..." is compared up to the space after the
      // colon and the parser's own wording stays open.
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(welcomed, c.established ? 1 : 0);
  }
}

// Session adds no prefix to a dial error, so the text is that of the dial itself and names the
// address once.
TEST(Session, DialFailureIsReturnedUnchanged) {
  testsupport::Listener gone;
  Config cfg;
  cfg.Server = gone.address();
  cfg.Local = "127.0.0.1:1";
  gone.Close();
  auto result = (*Client::New(cfg))->Session(Context::Background());
  EXPECT_FALSE(result.established);
  EXPECT_EQ(result.err.Text(), "dial tcp " + cfg.Server + ": connect: connection refused");
}

TEST(Session, ByeIsTheSentinel) {
  Fixture f([](Peer& p) {
    p.ReadLine();
    // Both lines go out in one write, so the bye may already be buffered when the welcome is
    // parsed. It must not be lost between the two reads.
    p.Write(welcomeLine() + Line(R"({"type":"bye"})"));
    p.WaitClosed();
  });
  auto result = f.client()->Session(Context::Background());
  EXPECT_TRUE(errors::Is(result.err, client::ErrRelayShuttingDown));
}

// Whole lines are compared, which fixes the field order and shows that absent values are left out:
// the first hello has no token field, and a ping without ts gets a pong without ts.
TEST(Session, HelloLinesAndPongs) {
  std::promise<std::vector<std::string>> seen;
  Fixture f([&](Peer& p) {
    std::vector<std::string> lines;
    lines.push_back(p.ReadLine().value_or(""));
    p.Write(welcomeLine("tok-1"));
    p.Write(Line(R"({"type":"ping","ts":7})") + Line(R"({"type":"ping"})"));
    lines.push_back(p.ReadLine().value_or(""));
    lines.push_back(p.ReadLine().value_or(""));
    p.Write(Line(R"({"type":"bye"})"));
    seen.set_value(lines);
    p.WaitClosed();
  });
  // Config.Subdomain travels as "name", with its capitals kept, while Config.Name travels as
  // "local_name".
  f.cfg.Subdomain = "MyWorld";
  auto cl = f.client();
  cl->Session(Context::Background());
  auto lines = seen.get_future().get();
  EXPECT_EQ(lines[0], R"({"type":"hello","version":1,"local_name":"box","name":"MyWorld"})");
  EXPECT_EQ(lines[1], R"({"type":"pong","ts":7})");
  EXPECT_EQ(lines[2], R"({"type":"pong"})");
  // The token from the welcome is kept in memory even when no token file is configured.
  EXPECT_EQ(cl->Token(), "tok-1");
}

TEST(Session, HugeHeartbeatStillAnswersPings) {
  std::promise<std::string> pong;
  Fixture f([&](Peer& p) {
    p.ReadLine();
    // The read limit is three heartbeats: 3 x 3074457000 s is 9223371000 s, or about 9.223371e18
    // ns. That is just under the largest int64, about 9.223372e18, so adding it to a clock reading
    // counted in nanoseconds can overflow. The ping checks that the session does not take the
    // result for a deadline already past.
    p.Write(welcomeLine("tok-1", 41234, 3074457000) + Line(R"({"type":"ping","ts":5})"));
    pong.set_value(p.ReadLine().value_or("<none>"));
    p.Write(Line(R"({"type":"bye"})"));
    p.WaitClosed();
  });
  auto result = f.client()->Session(Context::Background());
  EXPECT_TRUE(errors::Is(result.err, client::ErrRelayShuttingDown)) << result.err.Text();
  EXPECT_EQ(pong.get_future().get(), R"({"type":"pong","ts":5})");
}

TEST(Session, NewTokenIsSavedBeforeTheWelcomeCallbackAndAnEqualOneIsNot) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("korvale-session-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  Fixture f([](Peer& p) {
    p.ReadLine();
    p.Write(welcomeLine("tok-2") + Line(R"({"type":"bye"})"));
    p.WaitClosed();
  });
  f.cfg.TokenFile = dir + "/token";
  std::string at_welcome;
  f.cfg.OnWelcome = [&](Message m) {
    EXPECT_EQ(m.PublicPort, 41234);
    // Reading the file inside the callback is what shows the order: the save has to be complete
    // before OnWelcome is called.
    at_welcome = platform::ReadFile(dir + "/token").value_or("<none>");
  };
  auto cl = f.client();
  EXPECT_TRUE(errors::Is(cl->Session(Context::Background()).err, client::ErrRelayShuttingDown));
  EXPECT_EQ(at_welcome, "tok-2\n");

  // With the file gone, a second write would show as a new file. The relay sends tok-2 again,
  // which equals the token the client holds, so the save is skipped.
  std::filesystem::remove(dir + "/token");
  cl->Session(Context::Background());  // same token again: nothing written
  EXPECT_FALSE(std::filesystem::exists(dir + "/token"));
  std::filesystem::remove_all(dir);
}

// A new token that cannot be saved ends the session; the same token again,
// still unsaved, is tried again without a record and the session goes on;
// once the disk takes it, the next welcome writes it.
TEST(Session, FailedTokenSaveEndsTheSessionEstablishedAndIsRetriedAtTheNextWelcome) {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("korvale-blocked-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  Fixture f([](Peer& p) {
    p.ReadLine();
    p.Write(welcomeLine("tok-3") + Line(R"({"type":"bye"})"));
    p.WaitClosed();
  });
  f.cfg.TokenFile = dir + "/token";
  bool welcomed = false;
  f.cfg.OnWelcome = [&](Message) { welcomed = true; };
  auto cl = f.client();
  // A plain file under the directory's name makes the mkdir before the save fail, while the client
  // itself has already been made.
  ASSERT_TRUE(platform::WriteFileSynced(dir, "x", 0600).has_value());  // the directory cannot be made now
  auto result = cl->Session(Context::Background());
  // The welcome was accepted, so the session counts as established although the failed save ended
  // it before OnWelcome.
  EXPECT_TRUE(result.established);
  EXPECT_TRUE(result.err.Text().starts_with("save token: mkdir ")) << result.err.Text();
  EXPECT_FALSE(welcomed);
  // The token stays in memory, so the next welcome can be recognised as bringing the same one.
  EXPECT_EQ(cl->Token(), "tok-3");

  // The same token comes back while the file still cannot be written: the
  // tunnel stays up.
  result = cl->Session(Context::Background());
  EXPECT_TRUE(errors::Is(result.err, client::ErrRelayShuttingDown)) << result.err.Text();
  EXPECT_TRUE(welcomed);
  EXPECT_TRUE(f.log.Lines().empty()) << f.log.Text();  // no record beyond the program's four
  // This state is what gets an equal token written at a later welcome. Without it the client would
  // skip the save, as the test above shows for a token already on disk.
  EXPECT_TRUE(cl->tokenFileStale());

  // The disk has room again: saved at the next welcome.
  welcomed = false;
  // Here dir is still the plain file that stood in the way; the client makes the real directory
  // when it saves.
  std::filesystem::remove(dir);
  result = cl->Session(Context::Background());
  EXPECT_TRUE(welcomed);
  EXPECT_EQ(platform::ReadFile(dir + "/token").value_or("<none>"), "tok-3\n");
  EXPECT_FALSE(cl->tokenFileStale());
  std::filesystem::remove_all(dir);
}

#ifndef _WIN32  // the open-file limit is a POSIX one
TEST(Session, PlayersBeyondTheDescriptorBudgetAreRejected) {
  // The budget is what the limit leaves after the reserved descriptors, divided by the cost of one
  // player. A limit equal to the reserve therefore leaves room for none.
  EXPECT_EQ(client::PlayerBudget(client::kReservedDescriptors), 0);
  EXPECT_EQ(client::PlayerBudget(1024), (1024 - client::kReservedDescriptors) / client::kDescriptorsPerPlayer);
  EXPECT_GT(client::PlayerBudget(UINT64_MAX), int64_t{1} << 60);  // no limit: no practical cap

  std::promise<std::string> reject;
  Fixture f([&](Peer& p) {
    p.ReadLine();
    p.Write(welcomeLine());
    p.Write(Line(R"({"type":"open","conn_id":"c1","remote_addr":"198.51.100.2:5000"})"));
    reject.set_value(p.ReadLine().value_or(""));
    p.Write(Line(R"({"type":"bye"})"));
    p.WaitClosed();
  });
  // A client made under an open-file limit that leaves no room for players.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without special rights.
  low.rlim_cur = client::kReservedDescriptors;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The budget is fixed when the client is made, so the low limit is needed only around this call.
  // Restoring it before the session leaves descriptors for the sockets of the test itself, while
  // the client goes on with a budget of 0.
  auto made = Client::New(f.cfg);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(made.has_value());

  auto result = (*made)->Session(Context::Background());
  EXPECT_TRUE(errors::Is(result.err, client::ErrRelayShuttingDown)) << result.err.Text();
  EXPECT_EQ(
      reject.get_future().get(),
      R"x({"type":"reject","conn_id":"c1","message":"no descriptors left for another player (0 fit in the open-file limit)"})x");
  EXPECT_EQ(f.log.WithMessage("forward failed").size(), 1u) << f.log.Text();
  EXPECT_EQ(f.local.Accept(100ms), nullptr) << "nothing is dialled for a player over the budget";
}

#endif
TEST(Session, OtherTypesAreIgnoredAndRenewTheHeartbeatDeadline) {
  std::atomic<int64_t> last_sent_ns{0};
  Fixture f([&](Peer& p) {
    p.ReadLine();
    p.Write(welcomeLine("tok-1", 41234, 1));  // heartbeat 1 s: 3 s per read
    for (const char* line : {R"({"type":"pong"})", R"({"type":"whatever","x":[1]})", R"({"type":"welcome"})",
                             R"({"type":"attached"})", R"({"type":"pong"})", R"({"type":"status"})"}) {
      std::this_thread::sleep_for(800ms);  // the relay's pacing, not synchronisation
      if (!p.Write(std::string(line) + "\n")) return;
      last_sent_ns = platform::Now().time_since_epoch().count();
    }
    // Waits far longer than the 3 s limit, so it is the client that ends the silence and the error
    // is its timeout and not an EOF.
    p.WaitClosed(20s);
  });
  auto started = platform::Now();
  auto result = f.client()->Session(Context::Background());
  auto ended = platform::Now();
  EXPECT_TRUE(result.established);
  EXPECT_TRUE(errors::IsTimeout(result.err)) << result.err.Text();
  EXPECT_TRUE(result.err.Text().starts_with("control: ")) << result.err.Text();
  EXPECT_GE(ended - started, 4800ms) << "an ignored line must not end the session";
  auto last = platform::Deadline(platform::Duration(last_sent_ns.load()));
  // The time is noted after the write returns, by when the client may already have read the line.
  // The measured gap can thus fall a little short of 3 s, which the 100 ms allow for.
  EXPECT_GE(ended - last, 2900ms) << "the deadline is three heartbeats after the last line";
}

TEST(Session, ContextEndingWhileReadingClosesAtOnce) {
  std::promise<bool> relay_saw_close;
  Fixture f([&](Peer& p) {
    p.ReadLine();
    p.Write(welcomeLine());
    relay_saw_close.set_value(p.WaitClosed());
  });
  auto ctx = *Context::WithCancel(Context::Background());
  std::promise<void> welcomed;
  f.cfg.OnWelcome = [&](Message) { welcomed.set_value(); };
  auto cl = f.client();
  auto session = std::async(std::launch::async, [&] { return cl->Session(ctx); });
  // After the welcome the session is past its hello, so the cancel meets it in the control loop
  // and the result is an established one.
  ASSERT_EQ(welcomed.get_future().wait_for(10s), std::future_status::ready);
  ctx->Cancel();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  auto result = session.get();
  EXPECT_TRUE(result.established);
  // Compared for equality: the cancellation comes back as it is, without the "control: " prefix
  // that read errors get.
  EXPECT_EQ(result.err, errors::ErrCanceled) << result.err.Text();
  EXPECT_TRUE(relay_saw_close.get_future().get());
}

// Players reach the local server in the order their opens came, however the
// set-ups that follow interleave: a server may tell a client's streams apart
// by the order they arrive in.
TEST(Session, LocalConnectionsArriveInTheOrderOfTheOpens) {
  constexpr int kOpens = 24;
  Fixture f([&](Peer& p) {
    auto first = p.ReadMessage();
    if (!first) return;
    // One handler serves both kinds of connection, told apart by their first line: an attach opens
    // a data connection, anything else is taken as the control connection's hello. The reply below
    // sends the attached line and the player's first bytes in one write, so the client must pass
    // on whatever it has read beyond that line.
    if (first->Type == "attach") {
      // The player's first bytes name it.
      p.Write(Line(R"({"type":"attached"})") + Line(first->ConnID));
      p.WaitClosed();
      return;
    }
    p.Write(welcomeLine());
    std::string opens;
    for (int i = 0; i < kOpens; ++i) {
      opens += Line(R"({"type":"open","conn_id":")" + std::to_string(i) + R"(","remote_addr":"198.51.100.2:5000"})");
    }
    // One write for all the opens brings them to the client close together, which gives their
    // set-ups the chance to overlap.
    p.Write(opens);
    p.WaitClosed(30s);
  });
  auto cl = f.client();
  auto ctx = *Context::WithCancel(Context::Background());
  auto session = std::async(std::launch::async, [&] { return cl->Session(ctx); });
  // Accepts in arrival order and reads the id that came through the tunnel, so connection i must
  // deliver i and a line end. An id from another player means two local dials changed places.
  for (int i = 0; i < kOpens; ++i) {
    auto conn = f.local.Accept(10s);
    ASSERT_NE(conn, nullptr) << "player " << i << " never reached the local server";
    platform::BufferedReader reader(conn);
    auto line = reader.ReadUntilLF();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.bytes.data()), line.bytes.size()),
              std::to_string(i) + "\n")
        << "the local server's connection " << i << " belongs to another player";
  }
  ctx->Cancel();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  // The players' connections end (and log their end) before the log goes.
  EXPECT_TRUE(testsupport::WaitFor([&] { return cl->Active() == 0; }, 30s)) << "active stayed " << cl->Active();
}

// The stages one player's set-up passed through, as its client reports them.
class StageLog {
 public:
  // The function holds a pointer to this object, so the StageLog must outlive the last report; the
  // tests declare it before their client. It locks because the client may report from other
  // threads while the test is asking.
  client::Client::StageObserver observer() {
    return [this](const std::string&, client::SetUpStage stage) {
      std::lock_guard lock(mu_);
      stages_.push_back(stage);
    };
  }
  // Looks at the last stage only, since a refusal closes the list.
  bool refused() const {
    std::lock_guard lock(mu_);
    return !stages_.empty() && stages_.back() == client::SetUpStage::kRefused;
  }
  // Searches the whole list, so it stays true after the set-up has moved on. That suits a poll
  // that might miss a short stage.
  bool reached(client::SetUpStage stage) const {
    std::lock_guard lock(mu_);
    return std::find(stages_.begin(), stages_.end(), stage) != stages_.end();
  }
  // The stage the set-up was refused in.
  std::string refusedIn() const {
    // The refusal is recorded as a stage of its own, so the one before it is where the set-up
    // failed: {kDialingLocal, kRefused} gives the name of kDialingLocal. With fewer than two
    // entries, or another last stage, the text returned makes a failed comparison readable.
    std::lock_guard lock(mu_);
    if (stages_.size() < 2 || stages_.back() != client::SetUpStage::kRefused) return "not refused";
    return std::string(client::StageName(stages_[stages_.size() - 2]));
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::SetUpStage> stages_;
};

// A set-up that fails ends in the stage where it failed, logged and rejected
// with its cause, whichever step failed and wherever it ran.
TEST(Session, FailedSetUpsAreRejectedWithTheirCause) {
  using client::SetUpStage;
  testsupport::Listener gone;
  const std::string gone_address = gone.address();
  gone.Close();
#ifndef _WIN32
  testsupport::FullListener slow_local;  // never answers a connect
#endif
  struct Case {
    const char* name;
    std::string local;         // Config.Local; empty: the fixture's server
    bool refuse_data = false;  // a Config.Dial that refuses every data connection
    bool tls = false;          // TLS to the relay, whose data handshakes never answer
    std::string attach_reply;  // the relay's answer to attach; empty: none
    SetUpStage failed_in;
    std::string reject;  // the reject's message, or how it starts
  };
  const Case cases[] = {
      {"local server refuses", gone_address, false, false, "", SetUpStage::kDialingLocal,
       "dial local server " + gone_address + ": dial tcp " + gone_address + ": connect: connection refused"},
#ifndef _WIN32
      {"local server slow", slow_local.address(), false, false, "", SetUpStage::kDialingLocal,
       "dial local server " + slow_local.address() + ": "},
#endif
      {"relay refuses the connection", "", true, false, "", SetUpStage::kDialingRelay,
       "dial relay for data: data dial refused"},
      {"tls fails", "", false, true, "", SetUpStage::kTls, "dial relay for data: tls handshake with 127.0.0.1:"},
      {"reply late", "", false, false, "", SetUpStage::kAwaitingAttached, "attach: "},
      {"relay refuses the attach", "", false, false, Line(R"({"type":"error","code":"no_such_conn","message":"gone"})"),
       SetUpStage::kAwaitingAttached, "attach: relay error no_such_conn: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> reject;
    std::promise<void> end_of_case;
    // A shared future, because several handshake hooks may wait on the same end of the case.
    std::shared_future<void> ended = end_of_case.get_future().share();
    std::atomic<int> handshakes{0};
    FakeRelay::Options options{.tls = c.tls};
    if (c.tls) {
      options.before_handshake = [&handshakes, ended] {
        // fetch_add returns the old count, so the control connection sees 0 and passes. Later
        // handshakes are held until the case ends, and the client's data dial runs into its own
        // limit.
        if (handshakes.fetch_add(1) > 0) ended.wait();  // the first is the control connection
      };
    }
    Fixture f(options, [&](Peer& p) {
      auto first = p.ReadMessage();
      if (!first) return;
      if (first->Type == "attach") {
        if (!c.attach_reply.empty()) p.Write(c.attach_reply);
        p.WaitClosed();
        return;
      }
      p.Write(welcomeLine());
      p.Write(Line(R"({"type":"open","conn_id":"c1","remote_addr":"198.51.100.2:5000"})"));
      // The bye goes out only after the reject has been read, so the set-up fails in a running
      // session and not because the session is ending.
      reject.set_value(p.ReadLine().value_or(""));
      p.Write(Line(R"({"type":"bye"})"));
      p.WaitClosed();
    });
    if (!c.local.empty()) f.cfg.Local = c.local;
    if (c.tls) {
      f.cfg.TLS = true;
      f.cfg.RootCAs = testsupport::Certs().CaPool();
    }
    std::atomic<int> dials{0};
    if (c.refuse_data) {
      f.cfg.Dial = [&](const platform::ContextPtr& ctx) -> errors::Result<platform::ConnPtr> {
        // Counts as the handshake hook does: dial 0 is the control connection and goes through,
        // the ones after it are refused.
        if (dials.fetch_add(1) > 0) return errors::Fail(errors::Error::New("data dial refused"));
        auto tcp = platform::DialTcp(ctx, f.relay.address(), 5s);
        if (!tcp) return errors::Fail(tcp.error());
        return platform::ConnPtr(*tcp);
      };
    }
    StageLog stages;
    auto cl = f.client();
    // The three limits cover the cases in which the other side stays silent: a connect to the
    // local server, a TLS handshake and an attach without an answer. Each must fail by its own
    // limit, since nothing else ends it.
    cl->SetTimeLimitsForTests({.relay_dial = 300ms, .local_dial = 300ms, .attach = 300ms});
    cl->SetStageObserverForTests(stages.observer());
    auto result = cl->Session(Context::Background());
    // Must come before the fixture is destroyed, because a handshake hook may still be waiting for
    // it on the relay's side.
    end_of_case.set_value();
    EXPECT_TRUE(errors::Is(result.err, client::ErrRelayShuttingDown)) << result.err.Text();
    EXPECT_TRUE(reject.get_future().get().starts_with(R"({"type":"reject","conn_id":"c1","message":")" + c.reject));
    EXPECT_EQ(stages.refusedIn(), client::StageName(c.failed_in));
    EXPECT_EQ(f.log.WithMessage("forward failed").size(), 1u) << f.log.Text();
  }
}

// A set-up the stop signal ends is refused without a reject or a WARN: the
// program is stopping, not failing.
TEST(Session, StopSignalEndsASetUpWithoutAReject) {
  Fixture f([&](Peer& p) {
    auto first = p.ReadMessage();
    if (!first) return;
    if (first->Type == "attach") {  // never answered
      p.WaitClosed();
      return;
    }
    p.Write(welcomeLine());
    p.Write(Line(R"({"type":"open","conn_id":"c1","remote_addr":"198.51.100.2:5000"})"));
    p.WaitClosed();
  });
  StageLog stages;
  auto cl = f.client();
  cl->SetTimeLimitsForTests({.attach = 300ms});
  cl->SetStageObserverForTests(stages.observer());
  auto ctx = *Context::WithCancel(Context::Background());
  auto session = std::async(std::launch::async, [&] { return cl->Session(ctx); });
  // A cancel before this stage could end the set-up in one of the dials, and refusedIn would name
  // that stage instead.
  ASSERT_TRUE(testsupport::WaitFor([&] { return stages.reached(client::SetUpStage::kAwaitingAttached); }));
  ctx->Cancel();
  ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(session.get().err, errors::ErrCanceled));
  // Asked without waiting: Session is expected to return only after its set-ups have ended, so the
  // refusal is already recorded.
  EXPECT_TRUE(stages.refused());
  EXPECT_EQ(stages.refusedIn(), client::StageName(client::SetUpStage::kAwaitingAttached));
  EXPECT_EQ(f.log.WithMessage("forward failed").size(), 0u) << f.log.Text();
}

// Players' set-ups wait on the relay side by side, however many: a relay
// slow to answer TLS holds each set-up, never the next player's.
TEST(Session, SetUpsWaitForASlowRelaySideBySide) {
  // The set-ups are expected to wait for the relay on these loops, so they must be running before
  // the session opens a data connection.
  ASSERT_TRUE(platform::StartJoinLoops());
  // Three more than the workers: if a waiting set-up kept a worker to itself, the last three could
  // not reach their handshake and the count would stop short of kOpens.
  constexpr int kOpens = client::kSetupWorkers + 3;
  std::atomic<int> handshakes{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeRelay::Options options{.tls = true};
  options.before_handshake = [&] {
    // The time limit on the wait lets the relay's threads finish even if the test stops before the
    // release.
    if (handshakes.fetch_add(1) > 0) released.wait_for(30s);  // the first is the control connection
  };
  Fixture f(options, [&](Peer& p) {
    auto first = p.ReadMessage();
    if (!first) return;
    if (first->Type == "attach") {
      p.Write(Line(R"({"type":"attached"})"));
      // The relay's side ends right after the attached line. The players still count as active
      // below, because their local side stays open until the test closes it.
      p.Close();
      return;
    }
    p.Write(welcomeLine());
    for (int i = 0; i < kOpens; ++i) {
      p.Write(Line(R"({"type":"open","conn_id":"c)" + std::to_string(i) + R"(","remote_addr":"198.51.100.2:5000"})"));
    }
    p.WaitClosed(30s);
  });
  f.cfg.TLS = true;
  f.cfg.RootCAs = testsupport::Certs().CaPool();
  auto cl = f.client();
  auto ctx = *Context::WithCancel(Context::Background());
  auto session = std::async(std::launch::async, [&] { return cl->Session(ctx); });
  // One handshake for the control connection plus one for each player, all in progress together.
  // EXPECT and not ASSERT, so that a failure still gets to the release that frees the held
  // handshakes.
  EXPECT_TRUE(testsupport::WaitFor([&] { return handshakes.load() == 1 + kOpens; }))
      << "set-ups in the relay's handshake at once: " << handshakes.load() - 1 << " of " << kOpens;
  release.set_value();
  std::vector<std::shared_ptr<platform::TcpConn>> players;
  for (int i = 0; i < kOpens; ++i) {
    auto conn = f.local.Accept(10s);
    ASSERT_NE(conn, nullptr) << "player " << i << " never reached the local server";
    // Keeping the connection here holds the local side open, so that Active() can reach kOpens and
    // stay there until the loop below closes them.
    players.push_back(conn);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return cl->Active() == kOpens; })) << "active: " << cl->Active();
  for (auto& conn : players) conn->Close();
  ctx->Cancel();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testsupport::WaitFor([&] { return cl->Active() == 0; }, 30s)) << "active stayed " << cl->Active();
  EXPECT_TRUE(f.log.WithMessage("forward failed").empty()) << f.log.Text();
}

// A relay that holds its answers to attach lines: the client keeps no more
// relay connections unanswered than kRelaySetUpsAtOnce, since a relay caps
// the connections one address holds before it has read their first line.
TEST(Session, UnansweredAttachesStayWithinTheRelaysDoor) {
  ASSERT_TRUE(platform::StartJoinLoops());
  // More than twice the bound, so set-ups are still queued after two full rounds and the bound is
  // tested while places are being freed as well as at the first rush.
  constexpr int kOpens = client::kRelaySetUpsAtOnce * 2 + 8;
  std::mutex mu;
  std::condition_variable changed;
  int unanswered = 0, most_unanswered = 0;
  bool answer = false;
  Fixture f([&](Peer& p) {
    auto first = p.ReadMessage();
    if (!first) return;
    if (first->Type == "attach") {
      std::unique_lock lock(mu);
      // The count and its peak change under one lock, so a short overshoot cannot slip past
      // between two polls of the test.
      most_unanswered = std::max(most_unanswered, ++unanswered);
      // Waiting gives up the mutex, which lets the other handlers count themselves in. Once answer
      // is true, later arrivals pass straight through.
      changed.wait_for(lock, 30s, [&] { return answer; });
      --unanswered;
      // The reply is written without the lock, so a slow write does not hold up the other handlers
      // or the test's own checks.
      lock.unlock();
      p.Write(Line(R"({"type":"attached"})"));
      p.Close();
      return;
    }
    p.Write(welcomeLine());
    for (int i = 0; i < kOpens; ++i) {
      p.Write(Line(R"({"type":"open","conn_id":"c)" + std::to_string(i) + R"(","remote_addr":"198.51.100.2:5000"})"));
    }
    p.WaitClosed(30s);
  });
  auto cl = f.client();
  auto ctx = *Context::WithCancel(Context::Background());
  auto session = std::async(std::launch::async, [&] { return cl->Session(ctx); });
  std::vector<std::shared_ptr<platform::TcpConn>> players;
  // All the local connections arrive while the relay still holds its answers: the local dial comes
  // before the relay dial and does not count towards the bound.
  for (int i = 0; i < kOpens; ++i) {
    auto conn = f.local.Accept(10s);
    ASSERT_NE(conn, nullptr) << "player " << i << " never reached the local server";
    players.push_back(conn);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard lock(mu);
    return unanswered == client::kRelaySetUpsAtOnce;
  }));
  // Any connection past the bound would have come by now: each one's local
  // connection is up, and nothing else holds it back.
  std::this_thread::sleep_for(200ms);
  // This counts connections accepted, not attach lines read, so it would also show one opened
  // beyond the bound that has not sent its attach yet.
  EXPECT_EQ(f.relay.accepted(), 1 + client::kRelaySetUpsAtOnce) << "the control connection and the set-ups";
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so a handler that has just found it false cannot miss the notify before
    // it starts to wait.
    answer = true;
    changed.notify_all();
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return cl->Active() == kOpens; })) << "active: " << cl->Active();
  {
    std::lock_guard lock(mu);
    // Checked after all the players are up, so the peak also covers the set-ups that took the
    // places freed by the first answers.
    EXPECT_LE(most_unanswered, client::kRelaySetUpsAtOnce);
  }
  for (auto& conn : players) conn->Close();
  ctx->Cancel();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testsupport::WaitFor([&] { return cl->Active() == 0; }, 30s)) << "active stayed " << cl->Active();
  EXPECT_TRUE(f.log.WithMessage("forward failed").empty()) << f.log.Text();
}

// A Dial override: the control connection is real, data dials wait for a
// release and then fail.
struct HeldDataDials {
  std::string relay_address;
  std::promise<void> release;
  // Built from release, which must therefore stay declared above it: members are initialised in
  // the order of their declaration.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> control_dials{0}, data_dials{0};

  // The first call, the control connection, is dialled for real. Later calls may come from several
  // threads at once; each waits for the release, or at most 20 s, and then returns the refusal
  // that the client puts into its reject.
  errors::Result<platform::ConnPtr> dial(const platform::ContextPtr& ctx) {
    if (control_dials.fetch_add(1) == 0) {
      auto conn = platform::DialTcp(ctx, relay_address, 5s);
      if (!conn) return errors::Fail(conn.error());
      return *conn;
    }
    // Counted before the wait, so a test can tell that a dial is under way while it is still held.
    ++data_dials;
    released.wait_for(20s);
    return errors::Fail(errors::Error::New("data dial refused"));
  }
};

TEST(Session, ByeWaitsForOpenTasksWhoseRejectsStillArrive) {
  HeldDataDials held;
  std::promise<std::vector<std::string>> rejects;
  Fixture f([&](Peer& p) {
    p.ReadLine();
    p.Write(welcomeLine());
    p.Write(Line(R"({"type":"open","conn_id":"c1","remote_addr":"198.51.100.2:5000"})"));
    p.Write(Line(R"({"type":"open","conn_id":"c2","remote_addr":"198.51.100.3:5000"})"));
    // Sent behind two opens whose dials are held: the pong can come back first only if set-ups do
    // not block the reading of the control connection.
    p.Write(Line(R"({"type":"ping","ts":99})"));
    std::vector<std::string> lines;
    lines.push_back(p.ReadLine().value_or(""));  // the pong, while both opens wait
    // Both set-ups under way (a bye refuses those not yet started).
    testsupport::WaitFor([&] { return held.data_dials.load() == 2; });
    p.Write(Line(R"({"type":"bye"})"));
    lines.push_back(p.ReadLine().value_or(""));
    lines.push_back(p.ReadLine().value_or(""));
    rejects.set_value(lines);
    p.WaitClosed();
  });
  // The relay's port is known only once the fixture exists, so the address is filled in here,
  // before a session can call dial().
  held.relay_address = f.relay.address();
  f.cfg.Dial = [&](const platform::ContextPtr& ctx) { return held.dial(ctx); };
  auto cl = f.client();
  auto session = std::async(std::launch::async, [&] { return cl->Session(Context::Background()); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return held.data_dials.load() == 2; })) << "the opens must run side by side";
  // The bye has been sent or is about to be, and both dials are still held. A session that
  // returned now would close the control connection before the rejects could be written.
  EXPECT_EQ(session.wait_for(300ms), std::future_status::timeout) << "the session must wait for its open tasks";
  held.release.set_value();
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(errors::Is(session.get().err, client::ErrRelayShuttingDown));

  auto lines = rejects.get_future().get();
  EXPECT_EQ(lines[0], R"({"type":"pong","ts":99})");
  // The two set-ups finish in either order. Sorting from the second element keeps the pong in
  // front, where it has to be.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1], R"({"type":"reject","conn_id":"c1","message":"dial relay for data: data dial refused"})");
  EXPECT_EQ(lines[2], R"({"type":"reject","conn_id":"c2","message":"dial relay for data: data dial refused"})");

  auto records = f.log.WithMessage("forward failed");
  ASSERT_EQ(records.size(), 2u);
  std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
    // Compares from " conn=" onwards, so that whatever stands before it in a record does not
    // decide the order.
    return a.substr(a.find(" conn=")) < b.substr(b.find(" conn="));
  });
  EXPECT_TRUE(records[0].ends_with(
      R"(level=WARN msg="forward failed" conn=c1 remote=198.51.100.2:5000 err="dial relay for data: data dial refused")"))
      << records[0];
}

#ifndef _WIN32  // a full accept queue drops new connections on Linux
// Opens beyond the local dials in flight wait for a worker. A bye refuses them
// at once and the session waits for the dials under way, whose rejects still
// arrive; the stop signal ends them all without a reject or a WARN.
TEST(Session, SetUpsNotStartedAtTheEnd) {
  // Two opens more than there are workers, so exactly two are still queued when the session ends.
  constexpr int kOpens = client::kLocalDialWorkers + 2;
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "bye");
    testsupport::FullListener local;  // every local dial waits until its time limit
    auto ctx = *Context::WithCancel(Context::Background());
    std::promise<std::vector<std::string>> seen;
    Fixture f([&](Peer& p) {
      p.ReadLine();
      p.Write(welcomeLine());
      for (int i = 0; i < kOpens; ++i) {
        p.Write(Line(R"({"type":"open","conn_id":"c)" + std::to_string(i) + R"(","remote_addr":"198.51.100.2:5000"})"));
      }
      // Once every worker is inside a connect that gets no answer, the remaining two opens cannot
      // have started, and the end of the session finds both kinds.
      EXPECT_TRUE(testsupport::WaitFor([&] { return local.Waiting() == client::kLocalDialWorkers; }));
      std::vector<std::string> lines;
      if (stop) {
        // Cancelled from the relay's handler, because the test's own thread is inside Session at
        // this moment. No lines are read in this case, since no reject is due.
        ctx->Cancel();
      } else {
        p.Write(Line(R"({"type":"bye"})"));
        // One reject is due for each open, so the number of lines is known and no end marker is
        // needed.
        for (int i = 0; i < kOpens; ++i) lines.push_back(p.ReadLine().value_or(""));
      }
      seen.set_value(lines);
      p.WaitClosed();
    });
    f.cfg.Local = local.address();
    auto cl = f.client();
    auto result = cl->Session(ctx);
    auto lines = seen.get_future().get();
    if (stop) {
      EXPECT_TRUE(errors::IsCanceled(result.err)) << result.err.Text();
      EXPECT_TRUE(f.log.WithMessage("forward failed").empty()) << f.log.Text();
      continue;
    }
    EXPECT_TRUE(errors::Is(result.err, client::ErrRelayShuttingDown)) << result.err.Text();
    // The opens never started are refused first, then the dials time out.
    int refused = 0, timed_out = 0;
    for (const std::string& line : lines) {
      if (line.find("set-up not started: the control session ended") != std::string::npos) ++refused;
      if (line.find("dial local server " + local.address()) != std::string::npos) ++timed_out;
    }
    EXPECT_EQ(refused, kOpens - client::kLocalDialWorkers);
    EXPECT_EQ(timed_out, client::kLocalDialWorkers);
    // With two opens over the number of workers, lines[0] and lines[1] must be the refusals; the
    // rejects of the timed-out dials can only follow.
    for (int i = 0; i < kOpens - client::kLocalDialWorkers; ++i) {
      EXPECT_NE(lines[i].find("not started"), std::string::npos) << lines[i];
    }
    // An open that never started is logged as a failure too, so a bye leaves one record for each
    // open.
    EXPECT_EQ(f.log.WithMessage("forward failed").size(), size_t{kOpens}) << f.log.Text();
  }
}
#endif

}  // namespace
