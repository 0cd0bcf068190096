// A data connection's set-up on the data-path loops once its local connection
// is up: the relay connect, its TLS handshake and the attach reply each
// complete as their socket reports (a step that is done at once goes on where
// it is, with no hop), so a burst of players waits for no thread. Only a relay
// name's lookup and a Config.Dial run on a set-up worker: they block. The
// attach line is written on the loop too: a fresh connection's send buffer
// takes it whole, so that write never waits.
#include "client/client.h"
#include "platform/datapath/join.h"
#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/task/workers.h"
#include "platform/tls/tls.h"

namespace client {

void Client::attachOnLoops(const platform::ContextPtr& ctx, const platform::ConnPtr& local_conn,
                           const std::string& tunnel_id, const std::string& conn_id, SetUpEnd done) {
  relay_gate_.Run([self = shared_from_this(), ctx, local_conn, tunnel_id, conn_id, done = std::move(done)] {
    // Through the gate until the relay has answered: only its answer tells
    // that it has read the attach line.
    auto answered = [self, done](errors::Status attached) {
      self->passRelayGate();
      done(std::move(attached));
    };
    self->dialRelayOnLoops(ctx,
                           [self, local_conn, tunnel_id, conn_id, answered](errors::Result<platform::ConnPtr> relay) {
                             if (!relay) {
                               local_conn->Close();
                               return answered(errors::Fail(errors::Wrap("dial relay for data", relay.error())));
                             }
                             self->attachOver(local_conn, *relay, tunnel_id, conn_id, answered);
                           });
  });
}

void Client::passRelayGate() {
  std::function<void()> next = relay_gate_.Done();
  if (!next) return;
  if (auto posted = setupWorkers().Post([] {}, next); !posted) next();
}

void Client::dialRelayOnLoops(const platform::ContextPtr& ctx, const RelayDialEnd& done) {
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
  auto connect = [self = shared_from_this(), ctx, done](platform::PendingDial dial) {
    platform::Deadline limit = dial.deadline();  // for the handshake too
    platform::FinishOnLoop(std::move(dial),
                           [self, ctx, limit, done](errors::Result<std::shared_ptr<platform::TcpConn>> tcp) {
                             if (!tcp) return done(errors::Fail(tcp.error()));
                             if (!self->cfg_.TLS) return done(platform::ConnPtr(*tcp));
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
