// Players: accepted on a tunnel's public port, announced to its agent with
// "open", joined to the agent's data connection once it attaches.
#include "relay/ids.h"
#include "relay/named_player.h"
#include "relay/node_link.h"
#include "platform/datapath/join.h"
#include "platform/task/timer_queue.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"
#include "relay/relay.h"
#include "relay/tunnel_state.h"

namespace relay {
namespace {

using protocol::Kind;
namespace code = protocol::code;

// Takes the player announced under conn_id off the waiting list and closes
// it: a player the agent does not attach in time, or could not be told of.
void dropWaiting(const std::weak_ptr<Tunnel>& weak, const std::string& conn_id) {
  auto tunnel = weak.lock();
  if (!tunnel) return;
  platform::ConnPtr waiting;
  {
    std::lock_guard lock(tunnel->mu);
    if (auto it = tunnel->waiting.find(conn_id); it != tunnel->waiting.end()) {
      waiting = it->second.conn;
      tunnel->UnseatLocked(it->second.source);
      tunnel->waiting.erase(it);
    }
  }
  if (waiting) waiting->Close();
}

}  // namespace

bool Relay::seatPlayerLocked(Tunnel& t, const std::string& source) {
  auto it = t.player_sources.find(source);
  bool room = it != t.player_sources.end() ? it->second < opt_.MaxConnsPerPlayer
                                           : static_cast<int64_t>(t.player_sources.size()) < opt_.MaxPlayers;
  if (room) ++t.player_sources[source];
  return room;
}

// Puts the player on the waiting list and sends "open" to the agent; a tunnel
// without an agent, or full, turns the player away.
void Relay::announcePlayer(const std::shared_ptr<Tunnel>& t, std::shared_ptr<platform::TcpConn> player, Via via,
                           std::string first_bytes, std::optional<ConnAddresses> addresses) {
  std::string conn_id = registry_ ? FleetConnId(opt_.Fleet.Node, RandomHex(8)) : RandomHex(8);
  std::string remote = addresses ? AddressText(addresses->source) : player->peer();
  std::string source = SourceOfPeer(remote, opt_.Sources);
  std::shared_ptr<ControlSession> control;
  bool full = false;
  {
    std::lock_guard lock(t->mu);
    if (t->control) {
      full = !seatPlayerLocked(*t, source);
      if (!full) {
        control = t->control;
        t->waiting[conn_id] = {player, source, remote, std::move(first_bytes), platform::Now(), addresses};
      }
    }
  }
  if (!control) {
    player->Close();
    if (full) {
      metrics_.Refused("tunnel_full");
      log_.Note(logging::kInfo, "player refused: tunnel full", source, remote, {{"tunnel", t->id}});
    }
    return;
  }
  metrics_.PlayerCame(via);
  protocol::Message open = protocol::NewMessage(Kind::kOpen);
  open.ConnID = conn_id;
  open.RemoteAddr = remote;
  std::weak_ptr<Tunnel> weak = t;
  if (!control->Send(open)) {
    dropWaiting(weak, conn_id);
    return;
  }
  platform::TimerQueue::Instance().Schedule(platform::After(opt_.AttachWindow),
                                            [weak, conn_id] { dropWaiting(weak, conn_id); });
}

void Relay::serveData(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                      const protocol::Message& attach, const Arrival& arrival) {
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(attach.TunnelID); it != by_id_.end()) t = it->second;
  }
  auto player = claimPlayer(t, attach);
  if (!player) {
    (void)protocol::WriteMessage(*conn, ErrorLine(player.error()));  // closed next either way
    const auto* refusal = errors::As<protocol::ServerError>(player.error());
    metrics_.Refused(refusal->Code);
    log_.Note(logging::kWarn, "attach refused", arrival.source, arrival.remote,
              {{"conn", attach.ConnID}, {"reason", refusal->Code}});
    conn->Close();
    return;
  }
  const platform::ConnPtr& playing = player->conn;
  {
    std::lock_guard lock(mu_);
    playing_.insert(playing);
  }
  // The player's bytes read before it was routed come first, after the header.
  if (!protocol::WriteMessage(*conn, protocol::NewMessage(Kind::kAttached)) || !sendProxyHeader(*player, *conn) ||
      !passFirstBytes(*player, *conn)) {
    playing->Close();
    conn->Close();
    playerDone(*t, *player);
    return;
  }
  // The agent's bytes after its attach line are the player's; the copy
  // starts from the reader so that none are lost.
  auto started = platform::StartJoin(
      playing, conn, reader,
      [self = shared_from_this(), t, player = *player](const platform::JoinResult&) { self->playerDone(*t, player); },
      metrics_.bytes());
  if (!started) {
    log_.Note(logging::kWarn, "player dropped", player->source, player->remote,
              {{"tunnel", t->id}, {"conn", attach.ConnID}, {"err", started.error()}});
    playing->Close();
    conn->Close();
    playerDone(*t, *player);
  }
}

// The bytes a player on the name port sent before it was routed, to the
// agent ahead of the rest (counted as the join's are).
bool Relay::passFirstBytes(const WaitingPlayer& player, platform::Conn& data) {
  if (player.first_bytes.empty()) return true;
  if (!data.Write(platform::AsBytes(player.first_bytes))) return false;
  metrics_.bytes()->a_to_b.fetch_add(player.first_bytes.size(), std::memory_order_relaxed);
  return true;
}

// Puts the PROXY protocol header, when the relay sends one, ahead of the
// player's bytes on the agent's data connection. False when the player has
// already gone (its addresses are unknown) or the write failed.
bool Relay::sendProxyHeader(const WaitingPlayer& player, platform::Conn& data) {
  if (opt_.Proxy == ProxyProtocol::kOff) return true;
  if (player.addresses) {
    return data
        .Write(platform::AsBytes(ProxyHeader(opt_.Proxy, player.addresses->source, player.addresses->destination)))
        .has_value();
  }
  auto* tcp = dynamic_cast<platform::TcpConn*>(player.conn.get());  // players come from a TCP listener
  if (tcp == nullptr) return false;
  auto header = ProxyHeaderFor(opt_.Proxy, static_cast<int>(tcp->native()));
  if (!header) return false;  // the player has gone: nothing to say
  return data.Write(platform::AsBytes(*header)).has_value();
}

// The waiting player an attach names, now counted as playing; a refusal when
// the tunnel, its token or the player is not known.
errors::Result<WaitingPlayer> Relay::claimPlayer(const std::shared_ptr<Tunnel>& t, const protocol::Message& attach) {
  const char* kRefused = "attach refused";
  if (!t) return errors::Fail(Refuse(code::kUnknownTunnel, kRefused));
  if (HashToken(attach.Token) != t->token_hash) return errors::Fail(Refuse(code::kBadToken, kRefused));
  WaitingPlayer player;
  {
    std::lock_guard lock(t->mu);
    auto it = t->waiting.find(attach.ConnID);
    if (it == t->waiting.end()) return errors::Fail(Refuse(code::kUnknownConnection, kRefused));
    player = std::move(it->second);
    t->waiting.erase(it);
    ++t->playing;
  }
  metrics_.SetUp(platform::Now() - player.announced);
  // How long the agent took from the open to the attach: its set-up time.
  opt_.Logger->Log(logging::kDebug, "player attached",
                   {{"remote", player.remote},
                    {"tunnel", t->id},
                    {"conn", attach.ConnID},
                    {"waited", platform::Now() - player.announced}});
  return player;
}

void Relay::acceptNamed(std::shared_ptr<platform::TcpConn> player) {
  Arrival arrival = arrivalOf(*player);
  auto ticket = enter(name_door_, player, arrival);
  if (!ticket) return;
  NamedPlayer::Start(shared_from_this(), std::move(player), ticket, std::move(arrival));
}

void Relay::playerDone(Tunnel& t, const WaitingPlayer& player) {
  {
    std::lock_guard lock(t.mu);
    --t.playing;
    t.UnseatLocked(player.source);
  }
  std::lock_guard lock(mu_);
  playing_.erase(player.conn);
  players_gone_.notify_all();
}

}  // namespace relay
