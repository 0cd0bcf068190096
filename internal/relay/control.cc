// Control connections: hello, welcome, pings, rejects, and what a tunnel keeps
// between its agent's connections.
#include <algorithm>

#include "relay/ids.h"
#include "platform/net/address.h"
#include "platform/sys/random.h"
#include "platform/task/timer_queue.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"
#include "relay/relay.h"
#include "relay/tunnel_state.h"

namespace relay {
namespace {

using protocol::Kind;
namespace code = protocol::code;

}  // namespace

void Relay::serveControl(platform::ConnPtr conn, std::shared_ptr<platform::BufferedReader> reader,
                         const protocol::Message& hello, const Arrival& arrival) {
  auto refused = [&](const errors::Error& why) {
    // A small line to a socket that has sent only its hello: its buffer takes it at once.
    conn->SetWriteDeadline(platform::After(2s));
    (void)protocol::WriteMessage(*conn, ErrorLine(why));
    conn->Close();
    const auto* refusal = errors::As<protocol::ServerError>(why);
    metrics_.Refused(refusal ? refusal->Code : "other");
    log_.Note(logging::kWarn, "agent refused", arrival.source, arrival.remote,
              {{"code", refusal ? refusal->Code : std::string("-")}, {"err", why}});
  };
  auto admitted = admit(hello, arrival);
  if (!admitted) return refused(admitted.error());
  std::shared_ptr<Tunnel> t = admitted->tunnel;
  // From here the session is the hub's: its lines and its end reach us there.
  std::weak_ptr<Relay> weak_relay = weak_from_this();
  ControlSession::Events events{[weak_relay, t, arrival](const protocol::Message& m) {
                                  if (auto self = weak_relay.lock()) self->controlLine(*t, m, arrival);
                                },
                                [weak_relay, t, arrival](const std::shared_ptr<ControlSession>& session,
                                                         const errors::Error& why) {
                                  auto self = weak_relay.lock();
                                  if (!self) return;
                                  self->opt_.Logger->Log(logging::kInfo, "control closed",
                                                         {{"remote", arrival.remote}, {"tunnel", t->id}, {"err", why}});
                                  self->endControl(t, session);  // nothing when it never was the tunnel's
                                }};
  auto session = hub_->Add(conn, reader->Peek(), opt_.Heartbeat * 3, std::move(events));
  if (auto installed = install(t, session, welcomeFor(*admitted), arrival.order); !installed) {
    if (const auto* refusal = errors::As<protocol::ServerError>(installed.error())) {  // not installed: told why
      metrics_.Refused(refusal->Code);
      log_.Note(logging::kWarn, "agent refused", arrival.source, arrival.remote,
                {{"code", refusal->Code}, {"err", installed.error()}});
      return;
    }
    endControl(t, session);  // installed, but it had ended before the welcome went out
    return;
  }
  opt_.Logger->Log(logging::kInfo, "tunnel online",
                   {{"remote", arrival.remote},
                    {"tunnel", t->id},
                    {"port", std::to_string(admitted->port)},
                    {"agent", hello.LocalName}});
}

// The tunnel for a hello, with its public port open.
errors::Result<Relay::Admitted> Relay::admit(const protocol::Message& hello, const Arrival& arrival) {
  if (hello.Version != protocol::kProtocolVersion) {
    return errors::Fail(Refuse(code::kUnsupportedVersion, "this relay speaks protocol version 1"));
  }
  bool hello_taken = false;
  auto known = recordElsewhere(hello.Token, arrival, hello_taken);
  if (!known) return errors::Fail(known.error());
  auto found = tunnelFor(hello.Token, arrival, *known, hello_taken);
  if (!found) return errors::Fail(found.error());
  std::shared_ptr<void> admitting(nullptr, [self = shared_from_this(), t = found->tunnel](void*) {
    std::lock_guard lock(self->mu_);
    --t->admitting;
  });
  int old_port = 0;
  {
    std::lock_guard lock(found->tunnel->mu);
    old_port = found->tunnel->port;
  }
  auto port = ensurePublicPort(found->tunnel);
  if (!port) return errors::Fail(port.error());
  bool renamed = false;
  // A tunnel taken over from another node keeps its name unless the hello asks another.
  const std::string& wanted = hello.Name.empty() && *known ? (*known)->name : hello.Name;
  auto name_status = claimName(found->tunnel, wanted, renamed);
  if (!name_status) return errors::Fail(name_status.error());
  if (found->created || *port != old_port || renamed) saveState();
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = found->tunnel->name;
  }
  if (registry_) {
    if (auto held = registry_->Hold(found->tunnel->token_hash, recordOf(*found->tunnel, true)); !held) {
      return errors::Fail(Refuse(kBusy, "this relay node cannot reach its fleet's registry: " + held.error().Text()));
    }
  }
  return Admitted{found->tunnel, found->token, *port, name, hello.Name.empty() ? "" : *name_status, admitting};
}

// A token the relay holds always gets its tunnel back, whatever its
// source's limits say; anything else is a new tunnel for the source, within
// its share of hellos and of tunnels.
errors::Result<Relay::Found> Relay::tunnelFor(const std::string& token, const Arrival& arrival,
                                              const std::optional<TunnelRecord>& known, bool hello_taken) {
  std::lock_guard lock(mu_);
  auto found = tunnelForLocked(token, arrival, known, hello_taken);
  if (found) ++found->tunnel->admitting;  // admit counts it down
  return found;
}

errors::Result<Relay::Found> Relay::tunnelForLocked(const std::string& token, const Arrival& arrival,
                                                    const std::optional<TunnelRecord>& known, bool hello_taken) {
  if (stopping_) return errors::Fail(Refuse(code::kShuttingDown, "the relay is shutting down"));
  if (registry_ && !registry_->holding()) {
    return errors::Fail(Refuse(kBusy, "this relay node is cut off from its fleet's registry; try another node"));
  }
  std::string hash = token.empty() ? std::string() : HashToken(token);
  bool allowed = !agents_ || agents_->contains(hash);  // an agent taken out loses its tunnel too
  if (!token.empty() && allowed) {
    if (auto it = by_token_.find(hash); it != by_token_.end()) return Found{it->second, token, false};
    if (known) return Found{adoptLocked(hash, *known), token, false};  // another node's: any node takes any agent
  }
  if (!hello_taken && !hellos_.Take(arrival.source, platform::Now())) return errors::Fail(RateLimited(arrival.source));
  // A closed relay never says unknown_token: the agent would clear the one
  // token its owner was given.
  if (agents_) {
    if (!allowed) {
      return errors::Fail(Refuse(kForbidden,
                                 "this relay takes only the agents it was given: ask its operator for a "
                                 "token (korvale-relay agent add NAME) and put it in the agent's token "
                                 "file"));
    }
    return Found{newTunnelLocked(hash, ""), token, true};  // its own agent: no source's share
  }
  if (!token.empty()) return errors::Fail(Refuse(code::kUnknownToken, "this relay does not know that token"));
  int64_t& held = tunnels_per_source_[arrival.source];
  if (held >= opt_.MaxTunnelsPerSource) {
    if (held == 0) tunnels_per_source_.erase(arrival.source);
    return errors::Fail(Refuse(code::kTooManyTunnels, std::to_string(held) + " tunnels are held for " + arrival.source +
                                                          " already, the most this relay allows"));
  }
  ++held;
  std::string new_token = RandomHex(16);  // 128 bits
  return Found{newTunnelLocked(HashToken(new_token), arrival.source), new_token, true};
}

std::shared_ptr<Tunnel> Relay::newTunnelLocked(const std::string& token_hash, const std::string& source) {
  auto t = std::make_shared<Tunnel>();
  t->id = RandomHex(8);
  t->source = source;
  t->token_hash = token_hash;
  by_token_[t->token_hash] = t;
  by_id_[t->id] = t;
  return t;
}

// Opens the tunnel's public port unless it is open, and starts taking players
// on it. Returns the port.
// Opens the tunnel's public port unless it is open, and starts taking players
// on it. Returns the port.
errors::Result<int> Relay::ensurePublicPort(const std::shared_ptr<Tunnel>& t) {
  std::lock_guard lock(t->mu);
  if (t->listener) return t->port;
  if (auto opened = openPublicPort(*t); !opened) {
    if (errors::As<protocol::ServerError>(opened.error()) != nullptr) return errors::Fail(opened.error());
    return errors::Fail(Refuse(code::kNoPorts, opened.error().Text()));
  }
  std::weak_ptr<Relay> weak_relay = weak_from_this();
  std::weak_ptr<Tunnel> weak_tunnel = t;
  t->listener_id = hub_->AddListener(t->listener, [weak_relay, weak_tunnel](std::shared_ptr<platform::TcpConn> player) {
    auto self = weak_relay.lock();
    auto tunnel = weak_tunnel.lock();
    if (self && tunnel) self->announcePlayer(tunnel, std::move(player), Via::kPort);
  });
  return t->port;
}

std::shared_ptr<platform::TcpListener> Relay::releasePortLocked(Tunnel& t) {
  if (t.listener) hub_->RemoveListener(t.listener_id);
  return std::move(t.listener);
}

std::string Relay::portHost() const {
  return platform::SplitHostPort(opt_.Listen).value_or(platform::HostPort{"127.0.0.1", ""}).host;
}

errors::Status Relay::openPublicPort(Tunnel& t) {
  auto listen = [&](int port) {
    return platform::TcpListener::Listen(platform::JoinHostPort(portHost(), std::to_string(port)));
  };
  // In a fleet a port is also the token's in the registry, so that no two
  // nodes announce one port of a shared public host. This node may listen
  // on it already, for the node that held it: once claimed, that listener
  // is the tunnel's.
  auto take = [&](int port) -> errors::Result<bool> {
    auto l = listen(port);
    bool shared = !l && registry_ && sharesPort(port);
    if (!l && !shared) return false;
    if (registry_) {
      auto claimed = registry_->ClaimPort(port, t.token_hash);
      if (!claimed || !*claimed) {
        if (l) (*l)->Close();
        if (!claimed) {
          return errors::Fail(
              Refuse(kBusy, "this relay node cannot reach its fleet's registry: " + claimed.error().Text()));
        }
        return false;
      }
    }
    t.listener = shared ? takeSharedPort(port) : std::move(*l);
    if (!t.listener) {  // closed meanwhile, at a look that saw it free
      registry_->DropPort(port, t.token_hash);
      return false;
    }
    t.port = port;
    return true;
  };
  if (t.port != 0) {  // the port this token had, when it is free
    auto taken = take(t.port);
    if (!taken) return errors::Fail(taken.error());
    if (*taken) return {};
  }
  int span = opt_.LastPort - opt_.FirstPort + 1;
  int start = static_cast<int>(platform::RandomBelow(span));
  for (int i = 0; i < span; ++i) {
    auto taken = take(opt_.FirstPort + (start + i) % span);
    if (!taken) return errors::Fail(taken.error());
    if (*taken) return {};
  }
  return errors::Fail(errors::Error::New("no free public port"));
}

protocol::Message Relay::welcomeFor(const Admitted& admitted) const {
  protocol::Message welcome = protocol::NewMessage(Kind::kWelcome);
  welcome.TunnelID = admitted.tunnel->id;
  welcome.Token = admitted.token;
  welcome.PublicHost = opt_.PublicHost;
  welcome.PublicPort = admitted.port;
  welcome.MaxIPs = opt_.MaxPlayers;
  welcome.HeartbeatInterval = std::chrono::duration_cast<std::chrono::seconds>(opt_.Heartbeat).count();
  welcome.NameStatus = admitted.name_status;
  if (!admitted.name.empty() && !opt_.Domain.empty()) {
    welcome.PublicName = admitted.name + "." + opt_.Domain;
    // The game's own port goes without saying: players type the bare name.
    int name_port = name_listener_ ? name_listener_->port() : 0;
    welcome.NamePort = name_port == kGamePort ? 0 : name_port;
  }
  return welcome;
}

// Makes session the tunnel's control connection and sends the welcome on it.
// The session is visible to the player and shutdown threads at once, but its
// send lock is held until the welcome is out: no open or bye can come before
// it. A refusal (a ServerError) means the session was not installed; any other error, that the
// welcome could not be written.
errors::Status Relay::install(const std::shared_ptr<Tunnel>& t, const std::shared_ptr<ControlSession>& session,
                              const protocol::Message& welcome, uint64_t order) {
  std::shared_ptr<ControlSession> replaced;
  std::shared_ptr<platform::TcpListener> released;
  errors::Status welcomed;
  {
    std::lock_guard relay_lock(mu_);
    std::lock_guard lock(t->mu);
    std::optional<errors::Error> refusal;
    if (stopping_) {  // Shutdown has passed this tunnel by: end it here
      released = releasePortLocked(*t);
      refusal = Refuse(code::kShuttingDown, "the relay is shutting down");
    } else if (t->control && t->control_order > order) {
      // Of two connections for one tunnel the later one wins, in whichever
      // order their hellos were read: an older one is an agent's abandoned try.
      refusal = Refuse(code::kReplaced, "a newer connection with this tunnel's token is connected");
    }
    if (refusal) {
      session->Finish(ErrorLine(*refusal));
      if (released) released->Close();
      return errors::Fail(*refusal);
    }
    replaced = std::exchange(t->control, session);
    t->since = std::chrono::system_clock::now();
    t->control_order = order;
    ++t->generation;
    // Under the tunnel's lock, which every other sender takes to find the
    // session: nothing goes out before the welcome.
    welcomed = session->Send(welcome);
    if (welcomed) session->StartPings(opt_.Heartbeat);
  }
  if (replaced)
    replaced->Finish(ErrorLine(Refuse(code::kReplaced, "another agent connected with this tunnel's token")));
  return welcomed;
}

// A line from the agent. Only rejects need an answer: the rejected player
// goes. Any line shows a live agent behind the hello.
void Relay::controlLine(Tunnel& t, const protocol::Message& m, const Arrival& arrival) {
  std::optional<WaitingPlayer> player;
  {
    std::lock_guard lock(t.mu);
    t.proven = true;
    if (protocol::KindOf(m.Type) != Kind::kReject) return;
    if (auto it = t.waiting.find(m.ConnID); it != t.waiting.end()) {
      player = std::move(it->second);
      t.waiting.erase(it);
      t.UnseatLocked(player->source);
    }
  }
  if (!player) return;
  player->conn->Close();
  metrics_.Refused("rejected_by_agent");
  // Keyed by the agent: a tunnel whose every player fails says so once an interval.
  log_.Note(logging::kWarn, "player rejected", arrival.source, player->remote,
            {{"tunnel", t.id}, {"conn", m.ConnID}, {"reason", m.Message}});
}

void Relay::endControl(const std::shared_ptr<Tunnel>& t, const std::shared_ptr<ControlSession>& session) {
  uint64_t generation = 0;
  bool proven = false;
  {
    std::lock_guard lock(t->mu);
    if (t->control != session) return;  // replaced by a newer agent
    t->control = nullptr;
    t->since = std::chrono::system_clock::now();
    generation = ++t->generation;
    proven = t->proven;
  }
  // A hello that left before answering a ping holds its port only briefly:
  // long enough for an agent stopped and started again at once, too short
  // for hello-then-close to pile tunnels up. A name is held longer, as a
  // restored tunnel's port is.
  bool named = false;
  {
    std::lock_guard lock(mu_);
    named = !t->name.empty();
  }
  platform::Duration grace = named ? std::max(opt_.Grace, kRestoredGrace) : opt_.Grace;
  if (!proven) grace = std::min(opt_.Grace, kUnprovenGrace);
  if (registry_) registry_->Release(t->token_hash, recordOf(*t, false), grace);
  startGrace(t, generation, grace);
}

void Relay::startGrace(const std::shared_ptr<Tunnel>& t, uint64_t generation, platform::Duration grace) {
  // The port stays with the token for the grace period; then the tunnel is
  // forgotten, so that tunnels nobody comes back for do not use up the ports.
  std::weak_ptr<Tunnel> weak = t;
  std::weak_ptr<Relay> relay = shared_from_this();
  platform::TimerQueue::Instance().Schedule(platform::After(grace), [relay, weak, generation] {
    auto self = relay.lock();
    auto tunnel = weak.lock();
    if (self && tunnel) self->forget(*tunnel, generation);
  });
}

void Relay::forget(Tunnel& t, uint64_t generation, bool handed_over) {
  std::shared_ptr<platform::TcpListener> released;
  {
    std::lock_guard relay_lock(mu_);
    std::lock_guard lock(t.mu);
    if (t.generation != generation) return;  // an agent came back meanwhile, or it is gone already
    ++t.generation;                          // its grace timer, after a handover, finds it gone
    if (registry_ && !handed_over) registry_->Forget(t.token_hash, recordOfLocked(t, false));
    released = releasePortLocked(t);
    releaseNameLocked(t);
    // A tunnel made since for the same token (or id) is not this one's to drop.
    if (auto it = by_token_.find(t.token_hash); it != by_token_.end() && it->second.get() == &t) by_token_.erase(it);
    if (auto it = by_id_.find(t.id); it != by_id_.end() && it->second.get() == &t) by_id_.erase(it);
    if (auto it = tunnels_per_source_.find(t.source); it != tunnels_per_source_.end() && --it->second <= 0) {
      tunnels_per_source_.erase(it);
    }
  }
  if (released) released->Close();
  saveState();
}

}  // namespace relay
