/*
 * Runs the TLS client against a relay on loopback and checks which servers it trusts, what it
 * offers, how its connections end and what the server side says about unusable certificate files.
 * A dial takes a client made from a pool of trusted certificates, the relay's address and the name
 * the certificate must carry; the connection it returns then behaves like a TCP one, with
 * deadlines, Close and a half-close. The relay's options choose its version, its chain and whether
 * it answers the handshake, and a handler plays its side of the conversation.
 */
#include "platform/tls/tls.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <future>
#include <thread>

#include "platform/sys/files.h"
#include "support/certs.h"
#include "support/fake_relay.h"
#include "support/test_data.h"

namespace {

using namespace std::chrono_literals;
using platform::AsBytes;
using platform::Context;
using testsupport::Certs;
using testsupport::FakeRelay;
using testsupport::Peer;
using testsupport::TestCerts;

// key_pem (PEM) encrypted with passphrase.
std::string encryptedKey(const std::string& key_pem, const std::string& passphrase) {
  // The BIO reads the string in place without a copy, so key_pem must stay alive until it is
  // freed.
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), passphrase.data(), static_cast<int>(passphrase.size()),
                                nullptr, nullptr);
  // Points into the BIO's own memory, which has no closing zero byte, so the text is copied by
  // length before BIO_free.
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(in);
  return text;
}

std::shared_ptr<platform::TlsClient> clientTrusting(std::shared_ptr<const platform::CertPool> pool) {
  auto c = platform::TlsClient::Create(std::move(pool));
  EXPECT_TRUE(c.has_value());
  return *c;
}

errors::Result<std::shared_ptr<platform::TlsConn>> dial(const FakeRelay& relay, const std::string& name,
                                                        std::shared_ptr<const platform::CertPool> pool,
                                                        platform::Duration timeout = 10s) {
  // The client is a temporary that lives until DialTls returns. Tests that go on to use the
  // connection therefore also rely on it working after its client is gone.
  return platform::DialTls(Context::Background(), relay.address(), timeout, *clientTrusting(std::move(pool)), name);
}

TEST(Tls, TrustMatrix) {
  const std::string ca = Certs().ca_pem, other = Certs().other_ca_pem;
  struct Case {
    const char* name;
    std::string server_name;
    std::string trusted;  // the bundle: one PEM file
    int max_version;
    const char* error;          // part of the error text; null when the dial succeeds
    bool intermediate = false;  // the relay's chain runs through the intermediate CA
  };
  // A wrong name fails with the same text as an unknown CA, since both are part of verifying the
  // certificate. An empty name is refused outright; going on without one would leave nothing to
  // compare with the certificate. Trusting the relay's own certificate replaces the chain but not
  // the name check, as the "wrong name" row shows.
  const Case cases[] = {
      {"host name", "localhost", ca, 0, nullptr},
      {"IP address", "127.0.0.1", ca, 0, nullptr},
      {"TLS 1.2 server", "localhost", ca, TLS1_2_VERSION, nullptr},
      {"untrusted CA", "localhost", other, 0, "certificate verify failed"},
      {"name mismatch", "relay.example", ca, 0, "certificate verify failed"},
      {"IP mismatch", "127.0.0.2", ca, 0, "certificate verify failed"},
      {"TLS 1.1 server", "localhost", ca, TLS1_1_VERSION, "tls handshake with"},
      {"empty name", "", ca, 0, "no server name"},
      // Any certificate of the bundle may end the chain.
      {"root of an intermediate chain", "localhost", ca, 0, nullptr, true},
      {"bundle of only the intermediate", "localhost", Certs().intermediate_pem, 0, nullptr, true},
      {"bundle of only the relay's own certificate", "localhost", Certs().server_pem, 0, nullptr},
      {"own certificate, wrong name", "relay.example", Certs().server_pem, 0, "certificate verify failed"},
      {"intermediate chain, other CA", "localhost", other, 0, "certificate verify failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, because version and chain are fixed when it is made.
    FakeRelay relay({.tls = true, .max_tls_version = c.max_version, .intermediate = c.intermediate},
                    [](Peer& p) { p.Write("hi"); });
    auto conn = dial(relay, c.server_name, Certs().PoolOf(c.trusted));
    if (c.error == nullptr) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      EXPECT_GE((*conn)->version(), TLS1_2_VERSION);
      std::byte buf[2];
      // The handshake alone does not show that data gets through, so the greeting is read as well.
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
    }
  }
}

// The client offers the cheapest cipher first (AES-128-GCM, or ChaCha20
// without AES instructions), and a relay that follows the client's order, as
// the library's servers do, never lands on the library's own first choice,
// AES-256-GCM, which costs a third more per byte.
TEST(Tls, ClientOffersTheCheapestCipherFirst) {
  FakeRelay relay({.tls = true}, [](Peer& p) { p.Write("hi"); });
  auto conn = dial(relay, "localhost", Certs().CaPool());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Both names below are TLS 1.3 suites; under TLS 1.2 the cipher would have another name and the
  // check would say nothing about the order.
  ASSERT_EQ((*conn)->version(), TLS1_3_VERSION);
  std::string cipher = (*conn)->cipher();
  // Which of the two it is depends on the processor the test runs on.
  EXPECT_TRUE(cipher == "TLS_AES_128_GCM_SHA256" || cipher == "TLS_CHACHA20_POLY1305_SHA256") << cipher;
}

// A relay's certificate or key that cannot be used is reported with its cause.
TEST(Tls, ServerCertificateErrorsNameTheCause) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  const TestCerts& certs = Certs();
  // Returns the path, so the table below can name the file both as input and within the expected
  // error.
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(platform::WriteFileSynced(path, text, 0600).has_value());
    return path;
  };
  const std::string cert_text = *platform::ReadFile(certs.server_pem);
  const std::string key_text = *platform::ReadFile(certs.server_key);
  const std::string encrypted_key = write("encrypted.key", encryptedKey(key_text, "secret"));
  const std::string empty = write("empty.pem", "");
  const std::string garbage = write("garbage.pem", "not PEM at all\n");
  // Works for both arguments only if each loader skips the blocks meant for the other.
  const std::string both = write("both.pem", cert_text + key_text);
  // The first certificate is good, so a loader that stopped after it would miss the damage and
  // serve an incomplete chain.
  const std::string broken_chain = write("broken-chain.pem",
                                         cert_text + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Nothing creates this file.
  const std::string missing = dir + "/missing.pem";
  struct Case {
    const char* name;
    std::string cert, key;
    std::string error;  // the whole error text; empty when the files work
  };
  // An error names the file at fault and says whether it was used as certificate or key. With the
  // key of another certificate each file is fine by itself, so only a comparison finds the
  // mismatch, and the text names both paths. The encrypted key needs its own message: it is a
  // private key, but one that cannot be read without the passphrase.
  const Case cases[] = {
      {"good", certs.server_pem, certs.server_key, ""},
      {"chain with intermediate", certs.inter_chain_pem, certs.inter_server_key, ""},
      {"certificate and key in one file", both, both, ""},
      {"no certificate file", missing, certs.server_key, "tls: certificate " + missing + ": no such file or directory"},
      {"a directory", dir, certs.server_key, "tls: certificate " + dir + ": is a directory"},
      {"empty certificate file", empty, certs.server_key, "tls: certificate " + empty + ": no certificate in it"},
      {"key given as certificate", certs.server_key, certs.server_key,
       "tls: certificate " + certs.server_key + ": no certificate in it"},
      {"garbage", garbage, certs.server_key, "tls: certificate " + garbage + ": no certificate in it"},
      {"broken second certificate", broken_chain, certs.server_key, "tls: certificate " + broken_chain + ": "},
      {"no key file", certs.server_pem, missing, "tls: key " + missing + ": no such file or directory"},
      {"certificate given as key", certs.server_pem, certs.server_pem,
       "tls: key " + certs.server_pem + ": no private key in it"},
      {"key of another certificate", certs.server_pem, certs.inter_server_key,
       "tls: key " + certs.inter_server_key + ": does not match certificate " + certs.server_pem},
      {"encrypted key", certs.server_pem, encrypted_key, "tls: key " + encrypted_key + ": encrypted with a passphrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = platform::TlsServer::Create(c.cert, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(server.has_value()) << server.error().Text();
    } else {
      ASSERT_FALSE(server.has_value());
      // The text starts with the expected one (the broken chain's reason is the library's).
      EXPECT_EQ(server.error().Text().substr(0, c.error.size()), c.error) << server.error().Text();
    }
  }
}

TEST(Tls, IPv6Relay) {
  // The name to verify is the bare address, without the brackets it has next to a port, and must
  // match an IP address in the certificate.
  FakeRelay relay({.tls = true, .host = "::1"}, [](Peer& p) { p.Write("hi"); });
  if (relay.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto conn = dial(relay, "::1", Certs().CaPool());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
}

TEST(Tls, HandshakeThatNeverCompletesEndsAtTheDialLimit) {
  // The relay takes the TCP connection but leaves the handshake unanswered. The connect therefore
  // succeeds, and the limit only works if it covers the handshake too.
  FakeRelay relay({.tls = true, .handshake = false}, [](Peer&) {});
  auto started = platform::Now();
  auto conn = dial(relay, "localhost", Certs().CaPool(), 300ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::IsTimeout(conn.error())) << conn.error().Text();
  // Rules out a dial that failed early for some other reason, such as the relay hanging up.
  EXPECT_GE(platform::Now() - started, 300ms);
}

TEST(Tls, HandshakeEndsWhenTheContextEnds) {
  FakeRelay relay({.tls = true, .handshake = false}, [](Peer&) {});
  auto ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(ctx.has_value());
  // Kept in a local here, not made by the helper, because the dial on the other thread refers to
  // it until it ends.
  auto tls = clientTrusting(Certs().CaPool());
  auto dialing = std::async(std::launch::async,
                            [&] { return platform::DialTls(*ctx, relay.address(), 1h, *tls, "localhost"); });
  // After 100 ms the dial is still pending; with a limit of an hour, only the cancel can end it in
  // time.
  EXPECT_EQ(dialing.wait_for(100ms), std::future_status::timeout);
  (*ctx)->Cancel();
  ASSERT_EQ(dialing.wait_for(10s), std::future_status::ready);
  auto conn = dialing.get();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::IsCanceled(conn.error())) << conn.error().Text();
}

// The relay echoes until the client's close-notify, then sends its own.
TEST(Tls, OneReaderAndOneWriterAtOnceAndCloseNotifyAsHalfClose) {
  // An empty ReadSome is the end of the client's stream. The relay can still write after that,
  // since a close-notify ends one direction only.
  FakeRelay relay({.tls = true}, [](Peer& p) {
    for (;;) {
      std::string some = p.ReadSome();
      if (some.empty()) break;
      if (!p.Write(some)) return;
    }
    p.Write("after close-notify");
    p.CloseWrite();
  });
  auto conn = dial(relay, "localhost", Certs().CaPool());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  std::shared_ptr<platform::TlsConn> c = *conn;
  // 8 MiB, more than the buffers on the way are likely to hold. Writing it all before reading
  // would stall: the relay stops reading once its echo finds no reader, and then the write blocks
  // too. Hence the writer on its own thread.
  const std::string sent = testsupport::Pattern(8 << 20);
  auto writer = std::async(std::launch::async, [&] {
    auto w = c->Write(AsBytes(sent));
    // Must follow the whole write. It is what ends the relay's echo loop, and without it the read
    // loop below would never see the end.
    auto h = c->CloseWrite();
    return w.has_value() && h.has_value();
  });
  std::string got;
  std::byte buf[16384];
  for (;;) {
    auto n = c->Read(buf);
    if (!n) {
      // A clean end needs the relay's own close-notify. Any other error means that the stream
      // broke off, and the bytes so far could be incomplete.
      EXPECT_TRUE(errors::Is(n.error(), errors::ErrEOF)) << n.error().Text();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  // "after close-notify" has 18 characters, so 8,388,608 + 18 bytes are due.
  EXPECT_EQ(got.size(), sent.size() + 18);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of them, on
  // a failure.
  EXPECT_TRUE(got == sent + "after close-notify") << "the echoed bytes differ";
}

TEST(Tls, CloseFromAnotherThreadAndDeadlinesWakeABlockedRead) {
  // The relay only reads and never sends, so the client's read has nothing to return until the
  // test ends it.
  FakeRelay relay({.tls = true}, [](Peer& p) { p.ReadAll(); });
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "deadline");
    auto conn = dial(relay, "localhost", Certs().CaPool());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    std::shared_ptr<platform::TlsConn> c = *conn;
    // The task holds its own reference, so the connection outlives the blocked read.
    auto read = std::async(std::launch::async, [c] {
      std::byte buf[1];
      return c->Read(buf);
    });
    EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
    if (by_close) {
      c->Close();
    } else {
      c->SetReadDeadline(platform::After(10ms));
    }
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r.has_value());
    // The two ways to wake a read must stay distinguishable: a local close gives ErrClosed, a
    // deadline gives a timeout.
    EXPECT_TRUE(by_close ? errors::Is(r.error(), errors::ErrClosed) : errors::IsTimeout(r.error())) << r.error().Text();
    // After the deadline round the connection is still open; closing it lets the relay's ReadAll
    // finish. After the close round it is a second close, which does no harm.
    c->Close();
  }
}

}  // namespace
