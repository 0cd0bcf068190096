// Data connections: one per player, the local server joined to a fresh relay
// connection claimed with attach/attached, bytes copied both ways.
#include <optional>

#include "client/client.h"
#include "platform/dial.h"
#include "platform/join.h"
#include "platform/system.h"
#include "protocol/vocabulary.h"

namespace client {

errors::Status Client::forward(const platform::ContextPtr& ctx, const std::string& tunnel_id,
                               const std::string& conn_id) {
  return finishForward(ctx, platform::PendingDial::Start(ctx, cfg_.Local, kLocalDialTimeout), tunnel_id, conn_id);
}

errors::Status Client::finishForward(const platform::ContextPtr& ctx, platform::PendingDial local_dial,
                                     const std::string& tunnel_id, const std::string& conn_id) {
  auto local = local_dial.Finish();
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

  auto reader = attach(relay_conn, tunnel_id, conn_id);
  if (!reader) return give_up(reader.error());

  active_.fetch_add(1);
  // A data connection outlives the session that opened it and ends only when
  // both its directions have. It holds the client alive.
  auto started = platform::StartJoin(local_conn, relay_conn, *reader,
                                     [self = shared_from_this(), conn_id](platform::JoinResult ended) {
                                       self->logDataEnd(conn_id, ended);
                                       self->active_.fetch_add(-1);
                                     });
  if (!started) {
    active_.fetch_add(-1);
    return give_up(errors::Wrap("start data connection", started.error()));
  }
  return {};
}

// A player whose copy failed for want of our own resources is a WARN; any
// other end (the player or the server leaving, resets) is routine.
void Client::logDataEnd(const std::string& conn_id, const platform::JoinResult& ended) {
  std::optional<errors::Error> first;
  for (const errors::Status* direction : {&ended.a_to_b, &ended.b_to_a}) {
    if (direction->has_value()) continue;
    if (platform::IsOutOfResources(direction->error())) {
      log_->Log(logging::kWarn, "data connection failed", {{"conn", conn_id}, {"err", direction->error()}});
      return;
    }
    if (!first) first = direction->error();
  }
  if (first) {
    log_->Log(logging::kDebug, "data connection closed", {{"conn", conn_id}, {"err", *first}});
  } else {
    log_->Log(logging::kDebug, "data connection closed", {{"conn", conn_id}});
  }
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
