// Data connections: one per player, the local server joined to a fresh relay
// connection claimed with attach/attached, bytes copied both ways.
#include "client/client.h"
#include "platform/dial.h"
#include "platform/join.h"
#include "platform/tasks.h"
#include "protocol/vocabulary.h"

namespace client {

errors::Status Client::forward(const platform::ContextPtr& ctx, const std::string& tunnel_id,
                               const std::string& conn_id) {
  auto local = platform::DialTcp(ctx, cfg_.Local, kLocalDialTimeout);
  if (!local) return errors::Fail(errors::Wrap("dial local server " + cfg_.Local, local.error()));
  platform::ConnPtr local_conn = *local;

  auto relay = dialRelay(ctx);
  if (!relay) {
    local_conn->Close();
    return errors::Fail(errors::Wrap("dial relay for data", relay.error()));
  }
  platform::ConnPtr relay_conn = *relay;
  auto give_up = [&](errors::Error err) {
    local_conn->Close();
    relay_conn->Close();
    return errors::Fail(std::move(err));
  };

  // The attach exchange waits for the relay only until the context ends: a
  // stop closes the connection rather than let the session, which waits for
  // this task, sit out the attach time limit.
  platform::Registration stop_hook = ctx->OnDone([relay_conn] { relay_conn->Close(); });
  auto reader = attach(relay_conn, tunnel_id, conn_id);
  if (!stop_hook.Stop()) return give_up(ctx->Err().value_or(errors::ErrCanceled));  // closed by the stop
  if (!reader) return give_up(reader.error());

  active_.fetch_add(1);
  // Detached: a data connection outlives the session that opened it and ends
  // only when both its directions have. It holds the client alive.
  auto started = platform::Go([self = shared_from_this(), local_conn, relay_conn, reader = *reader] {
    platform::JoinConns(local_conn, relay_conn, reader);
    self->active_.fetch_add(-1);
  });
  if (!started) {
    active_.fetch_add(-1);
    return give_up(errors::Wrap("start data connection", started.error()));
  }
  return {};
}

// Writes attach and reads the reply within kAttachTimeout. The reader keeps
// whatever arrived behind "attached": the player's first bytes.
errors::Result<std::shared_ptr<platform::BufferedReader>> Client::attach(const platform::ConnPtr& relay,
                                                                          const std::string& tunnel_id,
                                                                          const std::string& conn_id) {
  relay->SetDeadline(platform::After(kAttachTimeout));
  protocol::Message attach = protocol::NewMessage(protocol::Kind::kAttach);
  attach.Version = protocol::kProtocolVersion;
  attach.Token = Token();
  attach.TunnelID = tunnel_id;
  attach.ConnID = conn_id;
  if (auto sent = protocol::WriteMessage(*relay, attach); !sent) return errors::Fail(sent.error());

  auto reader = std::make_shared<platform::BufferedReader>(relay);
  auto reply = protocol::ReadMessage(*reader);
  if (!reply) return errors::Fail(errors::Wrap("attach", reply.error()));
  if (protocol::KindOf(reply->Type) != protocol::Kind::kAttached) {
    return errors::Fail(errors::Wrap("attach", errors::Error::Make<ServerError>(reply->Code, reply->Message)));
  }
  relay->SetDeadline(platform::kNoDeadline);
  return reader;
}

}  // namespace client
