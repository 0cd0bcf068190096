// Data connections: one per player, the local server joined to a fresh relay
// connection claimed with attach/attached, bytes copied both ways.
#include <system_error>
#include <thread>

#include "client/client.h"
#include "platform/copy.h"
#include "platform/dial.h"

namespace client {

void closeWrite(platform::Conn& conn) {
  if (conn.CloseWrite()) return;
  conn.Close();
}

void pipe(platform::ConnPtr local, platform::ConnPtr relay, std::shared_ptr<platform::BufferedReader> relay_reader) {
  // Local to relay on a thread of its own; relay to local (the bytes held
  // behind "attached" first) on this one. Joining the thread is the wait for
  // both directions.
  std::thread local_to_relay;
  try {
    local_to_relay = std::thread([local, relay] {
      platform::Copy(*relay, *local);
      closeWrite(*relay);
    });
  } catch (const std::system_error&) {
    // No thread to be had: give the player up rather than half-serve it.
    local->Close();
    relay->Close();
    return;
  }
  platform::Copy(*local, *relay_reader);
  closeWrite(*local);
  local_to_relay.join();
  local->Close();
  relay->Close();
}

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

  relay_conn->SetDeadline(platform::After(kAttachTimeout));
  protocol::Message attach;
  attach.Type = "attach";
  attach.Version = protocol::kProtocolVersion;
  attach.Token = Token();
  attach.TunnelID = tunnel_id;
  attach.ConnID = conn_id;
  if (auto sent = protocol::WriteMessage(*relay_conn, attach); !sent) return give_up(sent.error());

  auto reader = std::make_shared<platform::BufferedReader>(relay_conn);
  auto reply = protocol::ReadMessage(*reader);
  if (!reply) return give_up(errors::Wrap("attach", reply.error()));
  if (reply->Type != "attached") {
    return give_up(errors::Wrap("attach", errors::Error::Make<ServerError>(reply->Code, reply->Message)));
  }
  relay_conn->SetDeadline(platform::kNoDeadline);

  active_.fetch_add(1);
  try {
    std::thread([self = shared_from_this(), local_conn, relay_conn, reader] {
      pipe(local_conn, relay_conn, reader);
      self->active_.fetch_add(-1);
    }).detach();
  } catch (const std::system_error& e) {
    active_.fetch_add(-1);
    return give_up(errors::Wrap("start data connection", errors::FromErrno("", e.code().value())));
  }
  return {};
}

}  // namespace client
