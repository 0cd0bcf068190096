// Data connections: one per player, the local server joined to a fresh relay
// connection claimed with attach/attached, bytes copied both ways.
#include <future>

#include "client/client.h"
#include "client/player_set_up.h"
#include "platform/datapath/join.h"
#include "platform/net/dial.h"
#include "platform/sys/system.h"
#include "protocol/vocabulary.h"

namespace client {

errors::Status Client::forward(const platform::ContextPtr& ctx, const std::string& tunnel_id,
                               const std::string& conn_id) {
  auto local = finishLocalDial(platform::PendingDial::Start(ctx, cfg_.Local, limits_.local_dial));
  if (!local) return errors::Fail(local.error());
  std::promise<errors::Status> outcome;
  auto ended = outcome.get_future();
  if (!platform::StartJoinLoops()) {
    (*local)->Close();
    return errors::Fail(errors::Error::New("no data-path loop runs"));
  }
  PlayerSetUp::FromLocal(shared_from_this(), ctx, *local, tunnel_id, conn_id,
                         [&outcome](errors::Status status) { outcome.set_value(std::move(status)); });
  return ended.get();
}

errors::Result<platform::ConnPtr> Client::finishLocalDial(platform::PendingDial dial) {
  return localDialResult(dial.Finish());
}

errors::Result<platform::ConnPtr> Client::localDialResult(errors::Result<std::shared_ptr<platform::TcpConn>> dialled) {
  if (!dialled) return errors::Fail(errors::Wrap("dial local server " + cfg_.Local, dialled.error()));
  return platform::ConnPtr(*dialled);
}

errors::Status Client::startJoin(const platform::ConnPtr& local, const platform::ConnPtr& relay,
                                 const std::shared_ptr<platform::BufferedReader>& reader, const std::string& conn_id) {
  active_.fetch_add(1);
  // A data connection outlives the session that opened it and ends only when
  // both its directions have. It holds the client alive.
  auto started = platform::StartJoin(local, relay, reader,
                                     [self = shared_from_this(), conn_id](const platform::JoinResult& ended) {
                                       self->logDataEnd(conn_id, ended);
                                       self->active_.fetch_add(-1);
                                     });
  if (!started) {
    active_.fetch_add(-1);
    return errors::Fail(started.error());
  }
  return {};
}

// A player whose copy failed for want of our own resources is a WARN; any
// other end (the player or the server leaving, resets) is routine and leaves
// no record.
void Client::logDataEnd(const std::string& conn_id, const platform::JoinResult& ended) {
  for (const errors::Status* direction : {&ended.a_to_b, &ended.b_to_a}) {
    if (direction->has_value() || !platform::IsOutOfResources(direction->error())) continue;
    log_->Log(logging::kWarn, "data connection failed", {{"conn", conn_id}, {"err", direction->error()}});
    return;
  }
}

// Writes attach, with the deadline for the whole exchange. The reader will
// keep whatever arrives behind the reply: the player's first bytes.
errors::Result<std::shared_ptr<platform::BufferedReader>> Client::sendAttach(const platform::ConnPtr& relay,
                                                                             platform::Deadline deadline,
                                                                             const std::string& tunnel_id,
                                                                             const std::string& conn_id) {
  relay->SetDeadline(deadline);
  protocol::Message attach = protocol::NewMessage(protocol::Kind::kAttach);
  attach.Version = protocol::kProtocolVersion;
  attach.Token = Token();
  attach.TunnelID = tunnel_id;
  attach.ConnID = conn_id;
  if (auto sent = protocol::WriteMessage(*relay, attach); !sent) return errors::Fail(sent.error());
  return std::make_shared<platform::BufferedReader>(relay);
}

}  // namespace client
