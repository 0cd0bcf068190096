// Connecting to the relay: Config.Dial when given, else TCP, with TLS on top
// when configured; waiting on the calling thread, or on the data-path loops
// (the connect and the TLS handshake complete as their socket reports, so a
// burst of players waits for no thread; only a relay name's lookup and a
// Config.Dial run on a set-up worker: they block). Errors pass through
// unwrapped.
#include "client/client.h"
#include "platform/datapath/join.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/tls/cert_pool.h"
#include "platform/tls/tls.h"
#include "platform/task/workers.h"

namespace client {

errors::Result<std::shared_ptr<platform::TlsClient>> Client::tlsClient() {
  std::lock_guard lock(tls_mu_);
  if (!tls_) {
    auto made = platform::TlsClient::Create(cfg_.RootCAs);
    if (!made) return errors::Fail(made.error());
    tls_ = *made;
  }
  return tls_;
}

errors::Result<std::string> Client::relayServerName() const {
  if (!cfg_.TLSServerName.empty()) return cfg_.TLSServerName;
  auto split = platform::SplitHostPort(cfg_.Server);
  if (!split) return errors::Fail(split.error());
  return split->host;
}

errors::Result<platform::ConnPtr> Client::dialRelay(const platform::ContextPtr& ctx) {
  if (cfg_.Dial) return cfg_.Dial(ctx);
  if (!cfg_.TLS) {
    auto tcp = platform::DialTcp(ctx, cfg_.Server, limits_.relay_dial);
    if (!tcp) return errors::Fail(tcp.error());
    return *tcp;
  }
  auto server_name = relayServerName();
  if (!server_name) return errors::Fail(server_name.error());
  auto tls = tlsClient();
  if (!tls) return errors::Fail(tls.error());
  auto conn = platform::DialTls(ctx, cfg_.Server, limits_.relay_dial, **tls, *server_name);
  if (!conn) return errors::Fail(conn.error());
  return *conn;
}

void Client::dialRelayOnLoops(const platform::ContextPtr& ctx, const RelayDialEnd& done,
                              const std::function<void()>& connected) {
  // A Config.Dial may block, and so may the attach over what it returns
  // (no socket of ours for a loop to wait on): the rest of this set-up runs
  // on the worker, and the join bridges the connection onto the loops.
  if (cfg_.Dial) {
    auto posted = setupWorkers().Post([] {}, [self = shared_from_this(), ctx, done] { done(self->cfg_.Dial(ctx)); });
    if (!posted) done(errors::Fail(errors::Wrap("start open task", posted.error())));
    return;
  }
  // What dialRelay would refuse before a connect, refused here too.
  if (cfg_.TLS) {
    if (auto name = relayServerName(); !name) return done(errors::Fail(name.error()));
    if (auto tls = tlsClient(); !tls) return done(errors::Fail(tls.error()));
  }
  auto connect = [self = shared_from_this(), ctx, done, connected](platform::PendingDial dial) {
    platform::Deadline limit = dial.deadline();  // for the handshake too
    platform::FinishOnLoop(std::move(dial),
                           [self, ctx, limit, done, connected](errors::Result<std::shared_ptr<platform::TcpConn>> tcp) {
                             if (!tcp) return done(errors::Fail(tcp.error()));
                             if (!self->cfg_.TLS) return done(platform::ConnPtr(*tcp));
                             if (connected) connected();
                             self->handshakeOnLoops(ctx, limit, *tcp, done);
                           });
  };
  if (!platform::NeedsLookup(cfg_.Server)) {
    return connect(platform::PendingDial::Start(ctx, cfg_.Server, limits_.relay_dial));
  }
  auto posted = setupWorkers().Post(
      [] {}, [self = shared_from_this(), ctx,
              connect] { connect(platform::PendingDial::Start(ctx, self->cfg_.Server, self->limits_.relay_dial)); });
  if (!posted) done(errors::Fail(errors::Wrap("start open task", posted.error())));
}

void Client::handshakeOnLoops(const platform::ContextPtr& ctx, platform::Deadline limit,
                              const std::shared_ptr<platform::TcpConn>& tcp, const RelayDialEnd& done) {
  auto failed = [tcp](const errors::Error& err) {
    tcp->Close();
    return errors::Fail(errors::Wrap("tls handshake with " + tcp->peer(), err));
  };
  auto name = relayServerName();
  if (!name) return done(failed(name.error()));
  auto client = tlsClient();
  if (!client) return done(failed(client.error()));
  auto conn = (*client)->Prepare(tcp, *name);
  if (!conn) return done(failed(conn.error()));
  platform::HandshakeOnLoop(ctx, limit, *conn, [conn = *conn, failed, done](errors::Status shaken) mutable {
    if (!shaken) {
      conn.reset();  // freed before the caller hears
      return done(failed(shaken.error()));
    }
    done(platform::ConnPtr(std::move(conn)));
  });
}

}  // namespace client
