#include "platform/tls/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"
#include "platform/sys/sigpipe.h"
#include "platform/tls/system_roots.h"
#include "platform/tls/tls_library.h"
#include "platform/tls/tls_pem.h"

namespace platform {
namespace {

errors::Error tlsError(std::string text) { return errors::Error::New("tls: " + std::move(text)); }

// Reads take every record the socket holds at once, rather than a header
// and then a body per record: half the calls on a bulk transfer.
void readAhead(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadAheadBytes);
}

// Whether this processor has AES instructions (and the carry-less multiply
// that GCM's hash needs): then AES-GCM is the cheapest cipher, else ChaCha20.
bool hasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return true;  // elsewhere the library picks its fastest code either way
#endif
}

// The TLS 1.3 suites in the order the client offers them, the cheapest here
// first: with AES instructions AES-128-GCM (AES-256 takes 14 rounds to its 10,
// and the library's own order puts it first), without them ChaCha20. All
// three stay on offer, so any relay finds one it takes.
const char* cipherSuites() {
  return hasAesInstructions() ? "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"
                              : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
}

// One call of SSL_connect or SSL_accept: done (kNone), waiting for the
// socket to become readable or writable, or failed.
enum class Wants { kNone, kRead, kWrite };
errors::Result<Wants> handshakeOnce(SSL* ssl) {
  ERR_clear_error();
  bool accept = SSL_is_server(ssl) == 1;
  int r = accept ? SSL_accept(ssl) : SSL_connect(ssl);
  if (r == 1) return Wants::kNone;
  int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) return Wants::kRead;
  if (err == SSL_ERROR_WANT_WRITE) return Wants::kWrite;
  long verify = SSL_get_verify_result(ssl);
  if (!accept && verify != X509_V_OK) {
    return errors::Fail(
        errors::Error::New(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)));
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    return errors::Fail(errors::Error::New("connection closed by peer"));
  return errors::Fail(errors::Error::New(TakeTlsErrorReason("handshake failed")));
}

// Drives the handshake on the non-blocking socket until it is done, fails,
// the deadline passes or ctx ends (its time limit included).
errors::Status runHandshake(const ContextPtr& ctx, Deadline deadline, TcpConn& tcp, SSL* ssl) {
  deadline = std::min(deadline, ctx->deadline());
  for (;;) {
    auto wants = handshakeOnce(ssl);
    if (!wants) return errors::Fail(wants.error());
    if (*wants == Wants::kNone) return {};
    auto waited = WaitSocket(tcp.native(), *wants == Wants::kRead ? Readiness::kReadable : Readiness::kWritable,
                             {ctx->event()}, deadline);
    if (!waited) return errors::Fail(waited.error());
    if (*waited != WaitResult::kReady) return errors::Fail(ctx->Err().value_or(errors::ErrTimeout));
  }
}

}  // namespace

errors::Result<std::shared_ptr<TlsClient>> TlsClient::Create(std::shared_ptr<const CertPool> roots) {
  InitTlsLibrary();
  IgnoreSigpipe();  // the library writes to the socket without MSG_NOSIGNAL
  SslCtxPtr owned(SSL_CTX_new(TLS_client_method()));
  if (!owned) return errors::Fail(tlsError(TakeTlsErrorReason("cannot make a TLS context")));
  SSL_CTX* ctx = owned.get();
  std::shared_ptr<TlsClient> client(new TlsClient(std::move(owned)));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that drops the connection without close-notify ends the stream
  // like one that sends it: the data path has its own framing upstream. No
  // renegotiation: it would let a read consume what a blocked write waits for.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_ciphersuites(ctx, cipherSuites()) != 1) {
    return errors::Fail(tlsError(TakeTlsErrorReason("cannot set the cipher suites")));
  }
  readAhead(ctx);
  if (roots) {
    // Every certificate of a given bundle is trusted, not only self-signed
    // roots: an intermediate or the relay's own certificate may end a chain.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    roots->AddTo(store);
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  } else if (!TrustSystemRoots(ctx)) {
    return errors::Fail(tlsError(TakeTlsErrorReason("cannot load the system's trusted roots")));
  }
  return client;
}

errors::Result<std::shared_ptr<TlsConn>> TlsClient::Prepare(std::shared_ptr<TcpConn> tcp,
                                                            const std::string& server_name) const {
  SslPtr owned(SSL_new(ctx_.get()));
  if (!owned) return errors::Fail(tlsError(TakeTlsErrorReason("cannot make a TLS session")));
  SSL* ssl = owned.get();
  auto conn = std::make_shared<TlsConn>(tcp, std::move(owned));
  // An empty name would switch the name check off: refuse it.
  if (server_name.empty()) return errors::Fail(tlsError("no server name to check the certificate against"));
  bool named = IsIpLiteral(server_name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) == 1
                                        : (SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT),
                                           SSL_set1_host(ssl, server_name.c_str()) == 1) &&
                                              SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
  if (!named || SSL_set_fd(ssl, static_cast<int>(tcp->native())) != 1) {
    return errors::Fail(tlsError("cannot use server name " + server_name));
  }
  return conn;
}

errors::Result<std::shared_ptr<TlsConn>> TlsClient::Handshake(const ContextPtr& ctx, std::shared_ptr<TcpConn> tcp,
                                                              const std::string& server_name) const {
  auto conn = Prepare(tcp, server_name);
  if (!conn) return errors::Fail(conn.error());
  if (auto done = (*conn)->RunHandshake(ctx, kNoDeadline); !done) return errors::Fail(done.error());
  return conn;
}

errors::Status TlsConn::RunHandshake(const ContextPtr& ctx, Deadline deadline) {
  std::lock_guard lock(ssl_mu_);
  return runHandshake(ctx, deadline, *tcp_, ssl_.get());
}

std::optional<errors::Status> TlsConn::HandshakeStep() {
  std::lock_guard lock(ssl_mu_);
  auto wants = handshakeOnce(ssl_.get());
  if (!wants) return errors::Fail(wants.error());
  if (*wants != Wants::kNone) return std::nullopt;
  return errors::Status{};
}

int TlsConn::version() const {
  std::lock_guard lock(ssl_mu_);
  return SSL_version(ssl_.get());
}

std::string TlsConn::cipher() const {
  std::lock_guard lock(ssl_mu_);
  const char* name = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl_.get()));
  return name != nullptr ? name : "";
}

template <class Op>
errors::Result<int> TlsConn::retry(Op op, TcpConn::Side side, const char* what, bool wait) {
  for (;;) {
    if (tcp_->closed()) return errors::Fail(tcp_->OpError(what, errors::ErrClosed));
    int r = 0, err = 0, sys_errno = 0;
    std::string reason;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      sockets::ClearError();
      r = op();
      if (r > 0) return r;
      sys_errno = sockets::LastError();
      err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) reason = TakeTlsErrorReason("connection failed");
    }
    switch (err) {
      case SSL_ERROR_ZERO_RETURN: return errors::Fail(errors::ErrEOF);
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        if (!wait) return 0;
        Readiness readiness = err == SSL_ERROR_WANT_READ ? Readiness::kReadable : Readiness::kWritable;
        if (auto ready = tcp_->WaitReady(readiness, side, what); !ready) return errors::Fail(ready.error());
        continue;
      }
      case SSL_ERROR_SYSCALL:
        if (sys_errno != 0 && sys_errno != EAGAIN) {
          return errors::Fail(tcp_->OpError(what, sockets::Failure("", sys_errno)));
        }
        [[fallthrough]];
      default:
        if (tcp_->closed()) return errors::Fail(tcp_->OpError(what, errors::ErrClosed));
        return errors::Fail(tcp_->OpError(what, tlsError(reason)));
    }
  }
}

errors::Result<size_t> TlsConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  auto n = retry([&] { return SSL_read(ssl_.get(), buf.data(), len); }, TcpConn::Side::kRead, "read");
  if (!n) return errors::Fail(n.error());
  return static_cast<size_t>(*n);
}

errors::Result<size_t> TlsConn::TryRead(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  int len = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  auto n = retry([&] { return SSL_read(ssl_.get(), buf.data(), len); }, TcpConn::Side::kRead, "read", false);
  if (!n) return errors::Fail(n.error());
  return static_cast<size_t>(*n);
}

errors::Result<size_t> TlsConn::TryWrite(std::span<const std::byte> data) {
  if (data.empty()) return 0;
  int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  auto n = retry([&] { return SSL_write(ssl_.get(), data.data(), len); }, TcpConn::Side::kWrite, "write", false);
  if (!n) return errors::Fail(n.error());
  return static_cast<size_t>(*n);
}

errors::Status TlsConn::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    int len = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    auto n = retry([&] { return SSL_write(ssl_.get(), data.data(), len); }, TcpConn::Side::kWrite, "write");
    if (!n) return errors::Fail(n.error());
    data = data.subspan(static_cast<size_t>(*n));
  }
  return {};
}

errors::BestEffort TlsConn::CloseWrite() {
  // SSL_shutdown returns 0 once our close-notify is out; the peer's is not awaited.
  auto sent = retry([&] { return SSL_shutdown(ssl_.get()) >= 0 ? 1 : -1; }, TcpConn::Side::kWrite, "close-write");
  if (!sent) return errors::Fail(sent.error());
  return {};
}

errors::Result<std::shared_ptr<TlsConn>> DialTls(const ContextPtr& parent, std::string_view address, Duration timeout,
                                                 const TlsClient& client, const std::string& server_name) {
  // One limit for connect and handshake together.
  auto ctx = Context::WithTimeout(parent, timeout);
  if (!ctx) return errors::Fail(ctx.error());
  auto tcp = DialTcpWithin(*ctx, address);
  if (!tcp) return errors::Fail(tcp.error());
  auto tls = client.Handshake(*ctx, *tcp, server_name);
  if (!tls) {
    (*tcp)->Close();
    return errors::Fail(errors::Wrap("tls handshake with " + (*tcp)->peer(), tls.error()));
  }
  return tls;
}

errors::Result<std::shared_ptr<TlsServer>> TlsServer::Create(const std::string& cert_file,
                                                             const std::string& key_file) {
  InitTlsLibrary();
  IgnoreSigpipe();
  SslCtxPtr owned(SSL_CTX_new(TLS_server_method()));
  if (!owned) return errors::Fail(tlsError(TakeTlsErrorReason("cannot make a TLS context")));
  SSL_CTX* ctx = owned.get();
  std::shared_ptr<TlsServer> server(new TlsServer(std::move(owned)));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 only with forward secrecy and an AEAD: no CBC, no static RSA.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    return errors::Fail(tlsError(TakeTlsErrorReason("cannot set the TLS 1.2 ciphers")));
  }
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  readAhead(ctx);
  if (auto used = UseCertificateAndKey(ctx, cert_file, key_file); !used)
    return errors::Fail(tlsError(used.error().Text()));
  return server;
}

errors::Result<std::shared_ptr<TlsConn>> TlsServer::Handshake(const ContextPtr& ctx,
                                                              std::shared_ptr<TcpConn> tcp) const {
  auto conn = Prepare(tcp);
  if (!conn) return errors::Fail(conn.error());
  if (auto done = (*conn)->RunHandshake(ctx, kNoDeadline); !done) return errors::Fail(done.error());
  return conn;
}

errors::Result<std::shared_ptr<TlsConn>> TlsServer::Prepare(std::shared_ptr<TcpConn> tcp) const {
  SslPtr owned(SSL_new(ctx_.get()));
  if (!owned) return errors::Fail(tlsError(TakeTlsErrorReason("cannot make a TLS session")));
  SSL* ssl = owned.get();
  auto conn = std::make_shared<TlsConn>(tcp, std::move(owned));
  if (SSL_set_fd(ssl, static_cast<int>(tcp->native())) != 1) return errors::Fail(tlsError("cannot use the socket"));
  SSL_set_accept_state(ssl);
  return conn;
}

}  // namespace platform
