#include <gtest/gtest.h>

#include "client/client.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"
#include "support/certs.h"
#include "support/fake_relay.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using client::Client;
using client::Config;
using platform::Context;
using testsupport::Certs;
using testsupport::FakeRelay;
using testsupport::Peer;

std::shared_ptr<Client> makeClient(Config c) {
  if (c.Local.empty()) c.Local = "127.0.0.1:1";
  auto made = Client::New(std::move(c));
  EXPECT_TRUE(made.has_value());
  return *made;
}

void greet(Peer& p) { p.Write("hi"); }

bool saysHi(const platform::ConnPtr& conn) {
  std::byte buf[2];
  auto n = conn->Read(buf);
  return n && *n > 0;
}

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

TEST(DialRelay, PlainTcpIgnoresTlsSettings) {
  FakeRelay relay(greet);
  Config c;
  c.Server = relay.address();
  c.TLSServerName = "relay.example";
  c.RootCAs = Certs().OtherCaPool();
  auto conn = makeClient(c)->dialRelay(Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(std::dynamic_pointer_cast<platform::TlsConn>(*conn), nullptr);
  EXPECT_TRUE(saysHi(*conn));
}

TEST(DialRelay, TlsServerNames) {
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
    cfg.Server = c.server.substr(0, c.server.find("PORT")) + std::to_string(relay.port());
    cfg.TLS = true;
    cfg.TLSServerName = c.server_name;
    cfg.RootCAs = Certs().CaPool();
    auto conn = makeClient(cfg)->dialRelay(Context::Background());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    EXPECT_NE(std::dynamic_pointer_cast<platform::TlsConn>(*conn), nullptr);
    EXPECT_TRUE(saysHi(*conn));
  }
}

TEST(DialRelay, TlsFailures) {
  FakeRelay relay({.tls = true}, greet);
  Config base;
  base.Server = relay.address();
  base.TLS = true;
  base.RootCAs = Certs().CaPool();

  Config untrusted = base;
  untrusted.RootCAs = Certs().OtherCaPool();
  Config mismatched = base;
  mismatched.TLSServerName = "relay.example";
  Config system_roots = base;
  system_roots.RootCAs = nullptr;
  for (const Config& c : {untrusted, mismatched, system_roots}) {
    auto conn = makeClient(c)->dialRelay(Context::Background());
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Text().find("certificate verify failed"), std::string::npos) << conn.error().Text();
  }
}

TEST(DialRelay, AddressWithoutPortUnderTls) {
  Config c;
  c.Server = "127.0.0.1";
  c.TLS = true;
  auto split = makeClient(c)->dialRelay(Context::Background());
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().Text(), "address 127.0.0.1: missing port in address");  // unwrapped: no dial

  c.TLSServerName = "localhost";
  auto dialled = makeClient(c)->dialRelay(Context::Background());
  ASSERT_FALSE(dialled.has_value());
  EXPECT_EQ(dialled.error().Text(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(DialRelay, HandshakeThatNeverCompletesFailsAtTheDialLimitCountedFromItsStart) {
  FakeRelay relay({.tls = true, .handshake = false}, [](Peer&) {});
  Config c;
  c.Server = relay.address();
  c.TLS = true;
  c.RootCAs = Certs().CaPool();
  const client::TimeLimits limits{.relay_dial = 2s};  // the program's is 10 s
  auto cl = makeClient(c);
  cl->SetTimeLimitsForTests(limits);
  auto started = platform::Now();
  auto conn = cl->dialRelay(Context::Background());
  auto took = platform::Now() - started;
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::IsTimeout(conn.error())) << conn.error().Text();
  EXPECT_GE(took, limits.relay_dial);
  EXPECT_LT(took, limits.relay_dial + 5s) << "the limit must count from the dial's start";
}

}  // namespace
