// Players: accepted on a tunnel's public port, announced to its agent with
// "open", joined to the agent's data connection once it attaches.
#include <thread>

#include "client/client.h"
#include "ids.h"
#include "platform/sleep.h"
#include "platform/timer_queue.h"
#include "relay.h"
#include "tunnel.h"

namespace relay {

void Relay::acceptPlayers(std::shared_ptr<Tunnel> t, std::shared_ptr<platform::TcpListener> listener) {
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      if (errors::Is(accepted.error(), errors::ErrClosed)) return;
      platform::SleepFor(platform::Context::Background(), 100ms);
      continue;
    }
    platform::ConnPtr player = *accepted;
    std::string conn_id = RandomHex(8);
    std::shared_ptr<ControlSession> control;
    {
      std::lock_guard lock(t->mu);
      bool full = t->playing + static_cast<int64_t>(t->waiting.size()) >= opt_.max_players;
      if (t->control && !full) {
        control = t->control;
        t->waiting[conn_id] = player;
      }
    }
    if (!control) {  // no agent, or the tunnel is full
      player->Close();
      continue;
    }
    protocol::Message open;
    open.Type = "open";
    open.ConnID = conn_id;
    open.RemoteAddr = (*accepted)->peer();
    bool sent = control->Send(open).has_value();
    // A player the agent does not attach in time (or could not be told of) is let go.
    std::weak_ptr<Tunnel> weak = t;
    auto drop = [weak, conn_id] {
      auto tunnel = weak.lock();
      if (!tunnel) return;
      platform::ConnPtr waiting;
      {
        std::lock_guard lock(tunnel->mu);
        if (auto it = tunnel->waiting.find(conn_id); it != tunnel->waiting.end()) {
          waiting = it->second;
          tunnel->waiting.erase(it);
        }
      }
      if (waiting) waiting->Close();
    };
    if (!sent) {
      drop();
    } else {
      platform::TimerQueue::Instance().Schedule(platform::After(kAttachWindow), drop);
    }
  }
}

void Relay::serveData(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                      const protocol::Message& attach) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(attach.TunnelID); it != by_id_.end()) t = it->second;
  }
  platform::ConnPtr player;
  std::string refusal = "unknown_tunnel";
  if (t) {
    std::lock_guard lock(t->mu);
    if (attach.Token != t->token) {
      refusal = "bad_token";
    } else if (auto it = t->waiting.find(attach.ConnID); it == t->waiting.end()) {
      refusal = "unknown_connection";
    } else {
      player = it->second;
      t->waiting.erase(it);
      ++t->playing;
    }
  }
  if (!player) {
    protocol::Message err;
    err.Type = "error";
    err.Code = refusal;
    err.Message = "attach refused";
    protocol::WriteMessage(*conn, err);
    opt_.log->Log(logging::kWarn, "attach refused", {{"conn", attach.ConnID}, {"reason", refusal}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    playing_.insert(player);
  }
  protocol::Message attached;
  attached.Type = "attached";
  if (protocol::WriteMessage(*conn, attached)) {
    // The agent's bytes after its attach line are the player's; the copy
    // starts from the reader so that none are lost.
    client::pipe(player, conn, reader);
  } else {
    player->Close();
  }
  {
    std::lock_guard lock(t->mu);
    --t->playing;
  }
  std::lock_guard lock(mu_);
  playing_.erase(player);
  players_gone_.notify_all();
}

}  // namespace relay
