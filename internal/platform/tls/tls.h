// TLS client connections over TcpConn (OpenSSL).
//
// TlsClient holds the settings shared by every handshake: TLS 1.2 at least,
// peer verification against the system's roots or a given CertPool.
// TlsConn keeps the Conn contract: one SSL object, its calls serialised by a
// mutex, the socket waited on outside the lock, so one thread may read while
// another writes. CloseWrite sends the close-notify alert and reading goes on.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/tcp_conn.h"
#include "platform/task/context.h"
#include "platform/tls/cert_pool.h"

namespace platform {

// What a connection's reads take from the socket at once: the library holds
// that much while records it read ahead wait to be taken.
inline constexpr size_t kTlsReadAheadBytes = size_t{128} * 1024;
// The largest record and its overhead: what the library holds at least to
// read one, or to keep one it sealed until there is room for it.
inline constexpr size_t kTlsRecordBytes = size_t{18} * 1024;

// Owners of the library's objects, freed with the library's own functions.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

class TlsClient {
 public:
  // roots: null for the system's roots.
  static errors::Result<std::shared_ptr<TlsClient>> Create(std::shared_ptr<const CertPool> roots);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() = default;

  // Runs the handshake on tcp under ctx (its time limit and end). The peer's
  // certificate must be valid for server_name (a host name or IP address).
  // Does not close tcp on failure.
  errors::Result<std::shared_ptr<class TlsConn>> Handshake(const ContextPtr& ctx, std::shared_ptr<TcpConn> tcp,
                                                           const std::string& server_name) const;
  // The connection before its handshake, for a caller that drives it with
  // TlsConn::HandshakeStep as the socket allows.
  errors::Result<std::shared_ptr<class TlsConn>> Prepare(std::shared_ptr<TcpConn> tcp,
                                                         const std::string& server_name) const;

 private:
  explicit TlsClient(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  const SslCtxPtr ctx_;
};

// TlsServer: the server side, for the local relay and tests.
class TlsServer {
 public:
  static errors::Result<std::shared_ptr<TlsServer>> Create(const std::string& cert_file, const std::string& key_file);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() = default;
  // Runs the server handshake on tcp under ctx; does not close tcp on failure.
  errors::Result<std::shared_ptr<class TlsConn>> Handshake(const ContextPtr& ctx, std::shared_ptr<TcpConn> tcp) const;
  // The connection before its handshake, for a caller that drives it with
  // TlsConn::HandshakeStep as the socket allows.
  errors::Result<std::shared_ptr<class TlsConn>> Prepare(std::shared_ptr<TcpConn> tcp) const;

 private:
  explicit TlsServer(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  const SslCtxPtr ctx_;
};

class TlsConn : public Conn {
 public:
  TlsConn(std::shared_ptr<TcpConn> tcp, SslPtr ssl) : tcp_(std::move(tcp)), ssl_(std::move(ssl)) {}
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn() override = default;

  errors::Result<size_t> Read(std::span<std::byte> buf) override;
  errors::Status Write(std::span<const std::byte> data) override;
  errors::BestEffort Close() override { return tcp_->Close(); }
  errors::BestEffort SetDeadline(Deadline d) override { return tcp_->SetDeadline(d); }
  errors::BestEffort SetReadDeadline(Deadline d) override { return tcp_->SetReadDeadline(d); }
  errors::BestEffort SetWriteDeadline(Deadline d) override { return tcp_->SetWriteDeadline(d); }
  // One read or write that never waits on the socket (see TcpConn's):
  // 0 when the library needs the socket readable or writable first. A write
  // that returned 0 must be tried again with at least as many bytes, the
  // same ones first.
  errors::Result<size_t> TryRead(std::span<std::byte> buf);
  errors::Result<size_t> TryWrite(std::span<const std::byte> data);
  errors::BestEffort CloseWrite() override;

  // One step of the handshake of a connection from TlsClient::Prepare or
  // TlsServer::Prepare, without waiting: its result once done or failed, nothing while it waits
  // for the socket (readable or writable: try again on either).
  std::optional<errors::Status> HandshakeStep();
  // The same handshake, waiting for the socket, within the deadline and ctx.
  errors::Status RunHandshake(const ContextPtr& ctx, Deadline deadline);

  // The negotiated protocol version, such as TLS1_3_VERSION.
  int version() const;
  // The negotiated cipher suite's standard name, such as "TLS_AES_128_GCM_SHA256".
  std::string cipher() const;

  // For a data-path loop that has taken the connection over: it calls the
  // library from its one thread, without the lock.
  SSL* ssl() const { return ssl_.get(); }
  const std::shared_ptr<TcpConn>& tcp() const { return tcp_; }

 private:
  // Runs op under the lock until it succeeds or fails; waits outside the
  // lock, or (without wait) returns 0 where it would.
  template <class Op>
  errors::Result<int> retry(Op op, TcpConn::Side side, const char* what, bool wait = true);

  const std::shared_ptr<TcpConn> tcp_;
  const SslPtr ssl_;
  mutable std::mutex ssl_mu_;  // guards every call on ssl_
};

// Dials address and runs the TLS handshake, both within one `timeout` and
// under ctx. The TCP connection is closed when the handshake fails.
errors::Result<std::shared_ptr<TlsConn>> DialTls(const ContextPtr& ctx, std::string_view address, Duration timeout,
                                                 const TlsClient& client, const std::string& server_name);

}  // namespace platform
