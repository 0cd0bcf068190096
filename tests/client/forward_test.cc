/*
 * Drives Client::forward between a scripted relay and a real loopback listener that plays the
 * local server. A call dials the local server, then the relay, sends the attach line and waits for
 * the reply; after "attached" it returns and the bytes are piped in the background. The tests
 * therefore look at the result of forward first, then at what each end received, and poll Active()
 * to learn that piping is over. Failure cases check that both connections are closed and that no
 * descriptor stays open.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#endif

#include <future>

#include "client/client.h"
#include "platform/datapath/join.h"
#include "platform/net/dial.h"
#include "support/captured_log.h"
#include "support/certs.h"
#include "support/fake_relay.h"
#include "support/loopback.h"
#include "support/test_data.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using client::Client;
using client::Config;
using platform::AsBytes;
using platform::Context;
using protocol::Message;
using testsupport::FakeRelay;
using testsupport::Line;
using testsupport::Peer;
using testsupport::WaitFor;

// The one reply that makes forward succeed. The newline belongs to it, as the client reads a whole
// line.
constexpr const char* kAttached = "{\"type\":\"attached\"}\n";

// With tls set, the client gets the test CA as its root, so that it accepts the fake relay's
// certificate.
std::shared_ptr<Client> makeClient(const std::string& server, const std::string& local, bool tls = false,
                                   std::string token = "tok") {
  Config c;
  c.Server = server;
  c.Local = local;
  c.Token = std::move(token);
  c.TLS = tls;
  if (tls) c.RootCAs = testsupport::Certs().CaPool();
  auto made = Client::New(std::move(c));
  EXPECT_TRUE(made.has_value());
  return *made;
}

// Reads the attach line and keeps it for the test.
struct AttachLog {
  // The relay's handler adds lines while the test body reads them, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

// A half-close must end one direction and leave the other working. Each order is run plain and
// over TLS, with megabytes each way, so bytes cut off at a close would show.
TEST(Forward, BytesBothWaysAndBothHalfCloseOrders) {
  struct Case {
    const char* name;
    bool tls;
    bool relay_ends_first;
  };
  const Case cases[] = {
      {"plain, relay ends first", false, true},
      {"plain, local ends first", false, false},
      {"TLS, relay ends first", true, true},
      {"TLS, local ends first", true, false},
  };
  // 3 << 20 is 3,145,728 bytes and the other direction has 2,097,152, so mixed-up directions
  // already fail the size checks.
  const std::string to_local = testsupport::Pattern(3 << 20, 1);  // player -> relay -> local server
  const std::string to_relay = testsupport::Pattern(2 << 20, 2);  // local server -> relay -> player
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> relay_got;
    FakeRelay relay({.tls = c.tls}, [&](Peer& p) {
      if (!p.ReadMessage()) return;
      p.Write(kAttached);
      if (c.relay_ends_first) {
        // Here the relay ends its side before it reads anything. The local server answers only
        // after seeing that end, so its 2 MiB must cross a connection that is already half closed.
        p.Write(to_local);
        p.CloseWrite();
        relay_got.set_value(p.ReadAll());
      } else {
        // In the other order ReadAll returns only once the local server's half-close has come
        // through, and the 3 MiB follow after it.
        relay_got.set_value(p.ReadAll());
        p.Write(to_local);
        p.CloseWrite();
      }
    });
    testsupport::Listener local;
    auto cl = makeClient(relay.address(), local.address(), c.tls);
    ASSERT_TRUE(cl->forward(Context::Background(), "t1", "c1").has_value());
    auto server = local.Accept();
    ASSERT_TRUE(server);
    // forward has returned but piping goes on, so the connection still counts.
    EXPECT_EQ(cl->Active(), 1);

    std::string local_got;
    if (c.relay_ends_first) {
      auto reading = std::async(std::launch::async, [&] { return testsupport::ReadAll(*server); });
      local_got = reading.get();  // ends with the relay's half-close, passed on
      ASSERT_TRUE(server->Write(AsBytes(to_relay)).has_value());
      server->CloseWrite();
    } else {
      ASSERT_TRUE(server->Write(AsBytes(to_relay)).has_value());
      server->CloseWrite();
      local_got = testsupport::ReadAll(*server);
    }
    auto from_local = relay_got.get_future();
    // The time limit turns an end that never reaches the relay into a failure instead of a hang.
    ASSERT_EQ(from_local.wait_for(30s), std::future_status::ready);
    std::string got = from_local.get();
    EXPECT_EQ(got.size(), to_relay.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the strings on a mismatch, and
    // these are megabytes long.
    EXPECT_TRUE(got == to_relay) << "bytes to the relay differ";
    EXPECT_EQ(local_got.size(), to_local.size());
    EXPECT_TRUE(local_got == to_local) << "bytes to the local server differ";
    // The count drops in the background after both directions have ended, so it is polled.
    EXPECT_TRUE(WaitFor([&] { return cl->Active() == 0; })) << "active stayed " << cl->Active();
  }
}

// Checks the exact attach line with and without a token, and that bytes sent right behind the
// relay's reply reach the local server first and in order.
TEST(Forward, AttachLineAndEarlyBytes) {
  AttachLog log;
  FakeRelay relay([&](Peer& p) {
    auto line = p.ReadLine();
    if (!line) return;
    log.add(*line);
    // The client may read EARLY into its buffer together with the reply line. Piping that started
    // from the socket instead of that buffer would deliver only LATER.
    p.Write(std::string(kAttached) + "EARLY");  // one segment
    p.Write("LATER");
    p.CloseWrite();
    p.ReadAll();
  });
  testsupport::Listener local;
  // The empty token must drop the "token" key from the line altogether, not send an empty value.
  for (std::string token : {"tok", ""}) {
    auto cl = makeClient(relay.address(), local.address(), false, token);
    ASSERT_TRUE(cl->forward(Context::Background(), "tun-1", "conn-9").has_value());
    auto server = local.Accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(testsupport::ReadAll(*server), "EARLYLATER");
    // Ends the other direction as well, so the handler's ReadAll can return.
    server->Close();
  }
  std::lock_guard lock(log.mu);
  // The handler logs its line before it replies, and forward succeeds only after the reply, so
  // both lines are present and in call order.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], R"({"type":"attach","version":1,"token":"tok","tunnel_id":"tun-1","conn_id":"conn-9"})");
  EXPECT_EQ(log.lines[1], R"({"type":"attach","version":1,"tunnel_id":"tun-1","conn_id":"conn-9"})");
}

// Each way an attach can go wrong must give its own error text, close both connections and leave
// the active count at zero.
TEST(Forward, FailedAttachClosesBothAndLeavesActiveAlone) {
  struct Case {
    const char* name;
    std::string reply;  // written after the attach line; then the relay waits
    bool close_after;
    std::string error;  // the whole error text, or a prefix ending in "..."
  };
  // A reply that is neither "attached" nor an error still becomes a relay error, with empty code
  // and message, hence "relay error : ". The 5000 characters have no newline: the client must give
  // up past 4096 bytes, not wait for the line to end. A close before any byte is EOF, a close
  // within a line is unexpected EOF.
  const Case cases[] = {
      {"error reply", Line(R"({"type":"error","code":"no_such_conn","message":"unknown connection"})"), false,
       "attach: relay error no_such_conn: unknown connection"},
      {"other type", Line(R"({"type":"ping","ts":3})"), false, "attach: relay error : "},
      {"case differs", Line(R"({"type":"Attached"})"), false, "attach: relay error : "},
      {"garbage", "garbage\n", false, "attach: protocol: invalid json: ..."},
      {"over-long line", std::string(5000, 'x'), false, "attach: protocol: line exceeds 4096 bytes"},
      {"end of stream", "", true, "attach: EOF"},
      {"cut line", "{\"type\":", true, "attach: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> relay_saw_close;
    FakeRelay relay([&](Peer& p) {
      p.ReadLine();
      p.Write(c.reply);
      if (c.close_after) {
        p.Close();
        // The relay closed first here, so there is no close by the client to observe and the check
        // below is simply satisfied.
        relay_saw_close.set_value(true);
        return;
      }
      // The relay keeps its side open in these cases, so the close it sees has to come from the
      // client.
      relay_saw_close.set_value(p.WaitClosed());
    });
    testsupport::Listener local;
    auto cl = makeClient(relay.address(), local.address());
    auto fwd = cl->forward(Context::Background(), "t", "c");
    ASSERT_FALSE(fwd.has_value());
    std::string text = fwd.error().Text();
    // Drops the three dots and compares the rest as a prefix, which leaves the JSON parser's own
    // wording out of the test.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    if (c.reply.starts_with("{\"type\":\"error")) {
      // The relay's error must still be found by type beneath the "attach: " prefix, so that
      // callers can act on its code.
      auto* relay_error = errors::As<client::ServerError>(fwd.error());
      ASSERT_NE(relay_error, nullptr);
      EXPECT_EQ(relay_error->Code, "no_such_conn");
    }
    EXPECT_EQ(cl->Active(), 0);
    // The local server is dialled before the relay, so a connection waits here even though forward
    // failed.
    auto server = local.Accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(testsupport::ReadAll(*server), "") << "the local connection must be closed";
    EXPECT_TRUE(relay_saw_close.get_future().get()) << "the relay connection must be closed";
  }
}

// The two dials fail one at a time, which also fixes their order: local server first, relay
// second.
TEST(Forward, DialFailures) {
  // Listening and then closing yields a loopback address where a connect is refused.
  testsupport::Listener gone;
  std::string gone_address = gone.address();
  gone.Close();

  FakeRelay relay([](Peer&) {});
  auto no_local = makeClient(relay.address(), gone_address)->forward(Context::Background(), "t", "c");
  ASSERT_FALSE(no_local.has_value());
  EXPECT_EQ(no_local.error().Text(),
            "dial local server " + gone_address + ": dial tcp " + gone_address + ": connect: connection refused");
  // Without a local server the relay must not be bothered at all.
  EXPECT_EQ(relay.accepted(), 0) << "no relay connection may be tried";

  testsupport::Listener local;
  auto no_relay = makeClient(gone_address, local.address())->forward(Context::Background(), "t", "c");
  ASSERT_FALSE(no_relay.has_value());
  EXPECT_TRUE(no_relay.error().Text().starts_with("dial relay for data: dial tcp ")) << no_relay.error().Text();
  // The local dial had succeeded by the time the relay's failed, so that connection has to be
  // given up again.
  auto server = local.Accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(testsupport::ReadAll(*server), "") << "the local connection must be closed";
}

TEST(Forward, SilentRelayFailsOnTheAttachDeadline) {
  // Takes the attach line and never answers; ReadAll returns when the client hangs up.
  FakeRelay relay([](Peer& p) { p.ReadAll(); });
  testsupport::Listener local;
  // Only the attach limit is named; the others keep their defaults.
  const client::TimeLimits limits{.attach = 1s};  // the program's is 10 s
  auto cl = makeClient(relay.address(), local.address());
  cl->SetTimeLimitsForTests(limits);
  auto started = platform::Now();
  auto fwd = cl->forward(Context::Background(), "t", "c");
  ASSERT_FALSE(fwd.has_value());
  EXPECT_TRUE(errors::IsTimeout(fwd.error())) << fwd.error().Text();
  EXPECT_TRUE(fwd.error().Text().starts_with("attach: "));
  // Shows that the deadline ended the wait and not some earlier error. There is no upper bound, so
  // a slow machine does not fail the test.
  EXPECT_GE(platform::Now() - started, limits.attach);
}

// A connection from a custom dialer that has no half-close.
class NoHalfClose : public platform::Conn {
 public:
  // Each override hands its call to the inner connection unchanged. There is none for CloseWrite,
  // and that is the point of the class.
  explicit NoHalfClose(platform::ConnPtr inner) : inner_(std::move(inner)) {}
  errors::Result<size_t> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  errors::Status Write(std::span<const std::byte> d) override { return inner_->Write(d); }
  errors::BestEffort Close() override { return inner_->Close(); }
  errors::BestEffort SetDeadline(platform::Deadline d) override { return inner_->SetDeadline(d); }
  errors::BestEffort SetReadDeadline(platform::Deadline d) override { return inner_->SetReadDeadline(d); }
  errors::BestEffort SetWriteDeadline(platform::Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  platform::ConnPtr inner_;
};

// When the local server ends its side, the client cannot pass a half-close on to this relay
// connection. It must deliver the bytes and then close the connection fully, which ends the other
// direction too.
TEST(Forward, ConnectionWithoutHalfCloseIsClosedFully) {
  std::promise<std::string> relay_got;
  FakeRelay relay([&](Peer& p) {
    p.ReadLine();
    p.Write(kAttached);
    relay_got.set_value(p.ReadAll());  // ends when the client closes the connection fully
  });
  testsupport::Listener local;
  Config c;
  c.Server = relay.address();
  c.Local = local.address();
  // A custom dialer replaces the client's own relay dial, which lets the test wrap the connection.
  c.Dial = [&](const platform::ContextPtr& ctx) -> errors::Result<platform::ConnPtr> {
    auto conn = platform::DialTcp(ctx, relay.address(), 5s);
    if (!conn) return errors::Fail(conn.error());
    return std::make_shared<NoHalfClose>(*conn);
  };
  auto cl = *Client::New(c);
  ASSERT_TRUE(cl->forward(Context::Background(), "t", "c").has_value());
  auto server = local.Accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->Write(AsBytes("bye")).has_value());
  server->CloseWrite();
  auto got = relay_got.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "bye");
  EXPECT_EQ(testsupport::ReadAll(*server), "");  // the other direction ends too
  EXPECT_TRUE(WaitFor([&] { return cl->Active() == 0; }));
}

// A relay connection that takes the attach line, then fails every write with
// the system out of memory: a failure of our own, not the peer's.
class StarvedAfterAttach : public NoHalfClose {
 public:
  using NoHalfClose::NoHalfClose;
  errors::Status Write(std::span<const std::byte> d) override {
    // The first write is the attach line: writes_ is 0, so it passes and the count becomes 1. Any
    // later write carries piped bytes and fails with ENOMEM.
    if (writes_++ == 0) return NoHalfClose::Write(d);
    return errors::Fail(errors::FromErrno("write", ENOMEM));
  }

 private:
  // Atomic because the attach line and the piped bytes may be written on different threads.
  std::atomic<int> writes_{0};
};

// An ordinary end must leave no log record, while a failure of this machine must leave exactly one
// warning that names the connection and the cause.
TEST(Forward, TheEndOfADataConnectionIsLoggedByItsCause) {
  struct Case {
    const char* name;
    bool starved;
    std::string record;  // the one record the connection leaves; empty: none
  };
  const Case cases[] = {
      {"both ends close", false, ""},
      {"out of memory", true, R"(level=WARN msg="data connection failed" conn=c1 err="write: cannot allocate memory")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay([&](Peer& p) {
      p.ReadLine();
      p.Write(kAttached);
      // The relay ends its direction at once, so only the local server's bytes can meet the
      // failing write.
      p.CloseWrite();
      p.ReadAll();
    });
    testsupport::Listener local;
    testsupport::CapturedLog log;
    Config cfg;
    cfg.Server = relay.address();
    cfg.Local = local.address();
    cfg.Logger = log.logger;
    cfg.Dial = [&](const platform::ContextPtr& ctx) -> errors::Result<platform::ConnPtr> {
      auto conn = platform::DialTcp(ctx, relay.address(), 5s);
      if (!conn) return errors::Fail(conn.error());
      if (c.starved) return std::make_shared<StarvedAfterAttach>(*conn);
      return *conn;
    };
    auto cl = *Client::New(cfg);
    ASSERT_TRUE(cl->forward(Context::Background(), "t", "c1").has_value());
    auto server = local.Accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->Write(AsBytes("game bytes")).has_value());
    server->CloseWrite();
    testsupport::ReadAll(*server);
    // The log is read only once the count is back at 0; the test relies on any record being
    // written by then.
    ASSERT_TRUE(WaitFor([&] { return cl->Active() == 0; }));
    auto lines = log.Lines();
    if (c.record.empty()) {
      EXPECT_TRUE(lines.empty()) << log.Text();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    // Comparing the end leaves out whatever the logger puts before the level.
    EXPECT_TRUE(lines[0].ends_with(c.record)) << lines[0];
  }
}

// Cancelling the context given to forward, or dropping the last outside handle, must not cut a
// player off. The client has to stay alive through the connection alone and go away when that
// ends.
TEST(Forward, PipingOutlivesTheContextAndTheClientHandle) {
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeRelay relay([&, released](Peer& p) {
    p.ReadLine();
    p.Write(kAttached);
    // Holds the relay's bytes back until the context is cancelled and the handle dropped, so the
    // checks in between run while piping is under way.
    released.wait();
    p.Write("still here");
    p.CloseWrite();
    p.ReadAll();
  });
  testsupport::Listener local;
  auto ctx = *Context::WithCancel(Context::Background());
  auto cl = makeClient(relay.address(), local.address());
  ASSERT_TRUE(cl->forward(ctx, "t", "c").has_value());
  // A weak pointer observes the client without keeping it alive itself.
  std::weak_ptr<Client> weak = cl;
  ctx->Cancel();
  cl.reset();
  EXPECT_FALSE(weak.expired()) << "the data connection keeps the client alive";
  EXPECT_EQ(weak.lock()->Active(), 1);
  release.set_value();
  auto server = local.Accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(testsupport::ReadAll(*server), "still here");
  // Closing the local side ends the remaining direction, after which nothing holds the client any
  // more.
  server->Close();
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); })) << "the client must go once piping has ended";
}

#ifndef _WIN32  // counts descriptors in /proc
// The count includes the descriptor that opendir itself holds. It is in every count alike, so
// comparisons are not affected. The names "." and ".." are skipped.
int openDescriptors() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

// Repeats four failures: an attach refused by the relay, a relay that cannot be dialled, and a TLS
// relay with the wrong CA, reached through forward and through dialRelay alone.
TEST(Forward, NoDescriptorLeftOpenOnFailurePaths) {
  FakeRelay refusing([](Peer& p) {
    p.ReadLine();
    p.Write(Line(R"({"type":"error","code":"x","message":"no"})"));
    p.WaitClosed();
  });
  FakeRelay tls_relay({.tls = true}, [](Peer&) {});
  testsupport::Listener local;
  testsupport::Listener gone;
  std::string gone_address = gone.address();
  gone.Close();

  auto refused_attach = makeClient(refusing.address(), local.address());
  auto no_relay = makeClient(gone_address, local.address());
  Config untrusted;
  untrusted.Server = tls_relay.address();
  untrusted.Local = local.address();
  untrusted.TLS = true;
  // A different pool from the one makeClient uses, so the relay's certificate does not verify.
  untrusted.RootCAs = testsupport::Certs().OtherCaPool();
  auto bad_tls = *Client::New(untrusted);

  // Warm up lazily made state (the TLS context, the timer thread, the
  // data-path loops) first.
  (void)bad_tls->forward(Context::Background(), "t", "c");
  // Started by hand because none of these failing calls gets as far as piping.
  platform::StartJoinLoops();
  // Takes the connection left by the warm-up off the queue, so that it is not part of the starting
  // count.
  while (local.Accept(0ms)) {
  }
  int before = openDescriptors();
  // A single descriptor lost per round would add 100, far too many to pass unnoticed.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(refused_attach->forward(Context::Background(), "t", "c").has_value());
    EXPECT_FALSE(no_relay->forward(Context::Background(), "t", "c").has_value());
    EXPECT_FALSE(bad_tls->forward(Context::Background(), "t", "c").has_value());
    EXPECT_FALSE(bad_tls->dialRelay(Context::Background()).has_value());
    // Three of the four calls dial the local server first, so up to three connections wait here
    // after each round; left alone, they would pile up in the listener's queue.
    while (auto accepted = local.Accept(0ms)) {
    }  // accepted sockets of the test's local server close at once
  }
  // The fake relays run in this process too: give their handlers time to let go.
  EXPECT_TRUE(WaitFor([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " open, " << before << " before";
}
#endif

}  // namespace
