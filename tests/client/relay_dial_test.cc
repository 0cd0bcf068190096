/*
 * Dials a relay on loopback through the client and checks what comes back: a plain or a TLS
 * connection, or an error whose text or kind is compared. The parameterised tests run the same
 * body twice, once through the blocking dialRelay and once through dialRelayOnLoops, so both paths
 * must give the same results and the same error texts. The relay greets first, so one read on the
 * dialled connection shows that it carries data. No session is started here; the connections are
 * used directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "client/client.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"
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
using testsupport::Certs;
using testsupport::FakeRelay;
using testsupport::Peer;

// Config comes by value, so the default Local set here does not reach the caller's copy. The tests
// in this file dial only the relay, so nothing connects to that address.
std::shared_ptr<Client> makeClient(Config c) {
  if (c.Local.empty()) c.Local = "127.0.0.1:1";
  auto made = Client::New(std::move(c));
  EXPECT_TRUE(made.has_value());
  return *made;
}

void greet(Peer& p) { p.Write("hi"); }

// One read may bring only part of the greeting, so one byte is enough and the content is not
// compared.
bool saysHi(const platform::ConnPtr& conn) {
  std::byte buf[2];
  auto n = conn->Read(buf);
  return n && *n > 0;
}

// The relay dial both ways the client makes it: waiting on the calling
// thread, and on the data-path loops (where the platform has none, the same
// steps on the calling thread).
class DialRelayBothWays : public testing::TestWithParam<bool> {
 protected:
  // Turns the callback form into a blocking call. The callback refers to the promise on this stack
  // frame, which stays valid because get() does not return before the value is set. It must run
  // exactly once: a second set_value would throw.
  static errors::Result<platform::ConnPtr> dial(Client& cl, const platform::ContextPtr& ctx) {
    if (!GetParam()) return cl.dialRelay(ctx);
    std::promise<errors::Result<platform::ConnPtr>> dialled;
    cl.dialRelayOnLoops(ctx,
                        [&dialled](errors::Result<platform::ConnPtr> conn) { dialled.set_value(std::move(conn)); });
    return dialled.get_future().get();
  }
};
INSTANTIATE_TEST_SUITE_P(DialRelay, DialRelayBothWays, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Loops" : "Waiting"; });

// The override's result is passed on as it is, connection or error. TLS is on, yet no TlsConn
// comes back, and Server has no port, yet no address error appears.
TEST(DialRelay, DialOverrideIsUsedForEverythingWithTheContext) {
  testsupport::Listener listener;
  auto ctx = *Context::WithCancel(Context::Background());
  int calls = 0;
  Config c;
  c.Server = "no-port";  // never looked at
  c.TLS = true;
  c.Dial = [&](const platform::ContextPtr& given) -> errors::Result<platform::ConnPtr> {
    ++calls;
    EXPECT_EQ(given, ctx);
    // The first call connects and the second fails, so one client shows both outcomes.
    if (calls == 2) return errors::Fail(errors::Error::New("custom failure"));
    auto conn = platform::DialTcp(given, listener.address(), 5s);
    if (!conn) return errors::Fail(conn.error());
    return *conn;
  };
  auto cl = makeClient(c);
  auto first = cl->dialRelay(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<platform::TlsConn>(*first), nullptr);
  auto second = cl->dialRelay(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "custom failure");
  EXPECT_EQ(calls, 2);
}

// Either setting would make a handshake fail, as TlsFailures shows, so a working connection means
// neither is consulted while TLS is off.
TEST_P(DialRelayBothWays, PlainTcpIgnoresTlsSettings) {
  FakeRelay relay(greet);
  Config c;
  c.Server = relay.address();
  c.TLSServerName = "relay.example";
  c.RootCAs = Certs().OtherCaPool();
  auto conn = dial(*makeClient(c), Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(std::dynamic_pointer_cast<platform::TlsConn>(*conn), nullptr);
  EXPECT_TRUE(saysHi(*conn));
}

// The name checked against the certificate is the host part of Config.Server, without port or
// brackets, unless TLSServerName replaces it.
TEST_P(DialRelayBothWays, TlsServerNames) {
  struct Case {
    const char* name;
    std::string host;         // where the relay listens
    std::string server;       // Config.Server; PORT is replaced
    std::string server_name;  // Config.TLSServerName
  };
  const Case cases[] = {
      {"IP literal from the address", "127.0.0.1", "127.0.0.1:PORT", ""},
      {"host name from the address", "127.0.0.1", "localhost:PORT", ""},
      {"IPv6 literal without brackets", "::1", "[::1]:PORT", ""},
      {"override", "127.0.0.1", "127.0.0.1:PORT", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay({.tls = true, .host = c.host}, greet);
    if (relay.port() == 0) continue;  // no IPv6 here
    Config cfg;
    // Keeps what precedes PORT and appends the real port: "[::1]:PORT" with port 5000 becomes
    // "[::1]:5000".
    cfg.Server = c.server.substr(0, c.server.find("PORT")) + std::to_string(relay.port());
    cfg.TLS = true;
    cfg.TLSServerName = c.server_name;
    cfg.RootCAs = Certs().CaPool();
    auto conn = dial(*makeClient(cfg), Context::Background());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    EXPECT_NE(std::dynamic_pointer_cast<platform::TlsConn>(*conn), nullptr);
    EXPECT_TRUE(saysHi(*conn));
  }
}

TEST_P(DialRelayBothWays, TlsFailures) {
  FakeRelay relay({.tls = true}, greet);
  Config base;
  base.Server = relay.address();
  base.TLS = true;
  base.RootCAs = Certs().CaPool();

  Config untrusted = base;
  untrusted.RootCAs = Certs().OtherCaPool();
  Config mismatched = base;
  mismatched.TLSServerName = "relay.example";
  // Without a pool of its own the client still verifies, and still rejects the test CA's
  // certificate.
  Config system_roots = base;
  system_roots.RootCAs = nullptr;
  for (const Config& c : {untrusted, mismatched, system_roots}) {
    auto conn = dial(*makeClient(c), Context::Background());
    ASSERT_FALSE(conn.has_value());
    // A wrong name ends in the same phrase as an unknown CA, so one check serves the three
    // configs.
    EXPECT_NE(conn.error().Text().find("certificate verify failed"), std::string::npos) << conn.error().Text();
  }
}

// Without TLSServerName the host must first be split off the address to get the name to verify,
// and that fails before a dial. With a name given no split is needed, so the missing port only
// shows in the dial and its error carries the "dial tcp" prefix.
TEST_P(DialRelayBothWays, AddressWithoutPortUnderTls) {
  Config c;
  c.Server = "127.0.0.1";
  c.TLS = true;
  auto split = dial(*makeClient(c), Context::Background());
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().Text(), "address 127.0.0.1: missing port in address");  // unwrapped: no dial

  c.TLSServerName = "localhost";
  auto dialled = dial(*makeClient(c), Context::Background());
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().Text(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// The relay accepts the TCP connection but never takes up the handshake, so only the time limit
// can end this dial.
TEST_P(DialRelayBothWays, HandshakeThatNeverCompletesFailsAtTheDialLimitCountedFromItsStart) {
  FakeRelay relay({.tls = true, .handshake = false}, [](Peer&) {});
  Config c;
  c.Server = relay.address();
  c.TLS = true;
  c.RootCAs = Certs().CaPool();
  const client::TimeLimits limits{.relay_dial = 2s};  // the program's is 10 s
  auto cl = makeClient(c);
  cl->SetTimeLimitsForTests(limits);
  auto started = platform::Now();
  auto conn = dial(*cl, Context::Background());
  auto took = platform::Now() - started;
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::IsTimeout(conn.error())) << conn.error().Text();
  EXPECT_GE(took, limits.relay_dial);
  EXPECT_LT(took, limits.relay_dial + 5s) << "the limit must count from the dial's start";
}

// The stop signal ends a dial at once, wherever it waits: the TLS handshake
// (a relay that never answers TLS) or the connect (one that never answers it).
TEST_P(DialRelayBothWays, EndedContextStopsTheDial) {
  FakeRelay silent_tls({.tls = true, .handshake = false}, [](Peer&) {});
  struct Case {
    const char* name;
    std::string server;
    bool tls;
    std::function<bool()> under_way;  // true once the dial waits where the case says
  };
  std::vector<Case> cases = {{"TLS handshake", silent_tls.address(), true, [&] { return silent_tls.accepted() > 0; }}};
#ifndef _WIN32
  testsupport::FullListener unanswered;
  cases.push_back({"connect", unanswered.address(), false, [&] { return unanswered.Waiting() > 0; }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Server = c.server;
    cfg.TLS = c.tls;
    cfg.RootCAs = Certs().CaPool();
    auto cl = makeClient(cfg);
    auto ctx = *Context::WithCancel(Context::Background());
    auto dialled = std::async(std::launch::async, [&] { return dial(*cl, ctx); });
    // A cancel sent before the dial has reached its wait could end it earlier, and the case would
    // say nothing about the stage it names.
    ASSERT_TRUE(testsupport::WaitFor(c.under_way));
    ctx->Cancel();
    auto conn = dialled.get();
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(errors::IsCanceled(conn.error())) << conn.error().Text();
  }
}

}  // namespace
