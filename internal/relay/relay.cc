// Starting, accepting agents, telling control from data, and shutting down.
#include "relay/relay.h"

#include "relay/first_line.h"

#include "platform/datapath/join.h"
#include "platform/net/address.h"
#include "platform/task/sleep.h"
#include "platform/task/tasks.h"
#include "platform/task/timer_queue.h"
#include "protocol/vocabulary.h"
#include "relay/refusal.h"

namespace relay {

using protocol::Kind;

errors::Result<std::shared_ptr<Relay>> Relay::Start(Options options) {
  if (!options.Logger) options.Logger = logging::Default();
  // New connections wait on the loops for their first line, and players
  // are joined there.
  if (!platform::StartJoinLoops()) return errors::Fail(errors::Error::New("no data-path loop could start"));
  std::shared_ptr<Relay> r(new Relay(std::move(options)));
  auto hub = ControlHub::Start();
  if (!hub) return errors::Fail(hub.error());
  r->hub_ = std::move(*hub);
  auto listener = platform::TcpListener::Listen(r->opt_.Listen);
  if (!listener) return errors::Fail(listener.error());
  r->listener_ = std::move(*listener);
  if (auto names = r->startNames(); !names) return errors::Fail(names.error());
  r->loadState();  // before any agent comes back
  if (!r->opt_.Fleet.Cluster.empty()) {
    if (auto linked = r->startLink(); !linked) return errors::Fail(linked.error());
    FleetOptions fleet = r->opt_.Fleet;
    fleet.PublicHost = r->opt_.PublicHost;
    // Port 0 picks one: the other nodes are told the port bound.
    if (r->link_listener_) fleet.NodeLink = r->link_listener_->address();
    std::weak_ptr<Relay> weak = r;
    auto registry = Registry::Start(std::move(fleet), r->opt_.Logger, [weak](bool holding) {
      if (auto self = weak.lock(); self && !holding) self->EndTunnelsFenced();
    });
    if (!registry) return errors::Fail(registry.error());
    r->registry_ = std::move(*registry);
    r->followRoutes();
  }
  if (!r->opt_.Admin.empty()) {
    auto admin = AdminServer::Start(r->opt_.Admin,
                                    [relay = r.get()](std::string_view path) { return relay->adminPage(path); });
    if (!admin) return errors::Fail(admin.error());
    r->admin_ = std::move(*admin);
  }
  r->tick();
  // Detached: the task ends when Shutdown closes the listener.
  if (auto started = platform::Go([r] { r->acceptAgents(); }); !started) return errors::Fail(started.error());
  r->opt_.Logger->Log(logging::kInfo, "relay listening",
                      {{"addr", r->listener_->address()}, {"tls", std::string(r->opt_.TLS ? "on" : "off")}});
  if (r->name_listener_) {
    r->opt_.Logger->Log(logging::kInfo, "names listening",
                        {{"addr", r->name_listener_->address()}, {"domain", r->opt_.Domain}});
  }
  if (r->admin_) r->opt_.Logger->Log(logging::kInfo, "admin listening", {{"addr", r->admin_->address()}});
  if (r->registry_) {
    r->opt_.Logger->Log(logging::kInfo, "fleet node registered",
                        {{"node", r->opt_.Fleet.Node}, {"link", r->registry_->options().NodeLink}});
  }
  return r;
}

void Relay::acceptAgents() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (errors::Is(conn.error(), errors::ErrClosed)) return;
      opt_.Logger->Log(logging::kWarn, "accept failed", {{"err", conn.error()}});
      platform::SleepFor(platform::Context::Background(), 100ms);  // out of descriptors: let some go
      continue;
    }
    // Connections that have not said what they are yet cost a descriptor
    // and a wait each: a source past its share makes room from its own
    // silent ones, or is turned away.
    Arrival arrival = arrivalOf(**conn);
    if (auto ticket = enter(door_, *conn, arrival))
      FirstLine::Start(shared_from_this(), *conn, ticket, std::move(arrival));
  }
}

Arrival Relay::arrivalOf(const platform::TcpConn& conn) {
  return {conn.peer(), SourceOfPeer(conn.peer(), opt_.Sources), ++accepted_};
}

Door::Ticket Relay::enter(Door& door, const std::shared_ptr<platform::TcpConn>& conn, const Arrival& arrival) {
  bool names = &door == &name_door_;
  auto admitted = door.Admit(conn, arrival.source);
  if (!admitted.pushed_out.empty()) {
    metrics_.PushedOut();
    log_.Note(logging::kInfo, names ? "pushed out of the name door" : "pushed out of the door", admitted.pushed_out,
              admitted.pushed_out_remote, {{"for", arrival.remote}});
  }
  if (!admitted.ticket) {
    metrics_.Refused("door_full");
    if (!names) log_.Note(logging::kInfo, "turned away at the door", arrival.source, arrival.remote);
    conn->Close();
  }
  return admitted.ticket;
}

// The shared name port, with a domain: on --name-listen, else on the
// listen address's host at the game's port.
errors::Status Relay::startNames() {
  if (opt_.Domain.empty()) return {};
  std::string address = opt_.NameListen;
  if (address.empty()) address = platform::JoinHostPort(portHost(), std::to_string(kGamePort));
  auto listener = platform::TcpListener::Listen(address);
  if (!listener) return errors::Fail(errors::Wrap("name port", listener.error()));
  name_listener_ = std::move(*listener);
  std::weak_ptr<Relay> weak = weak_from_this();
  name_listener_id_ = hub_->AddListener(name_listener_, [weak](std::shared_ptr<platform::TcpConn> player) {
    if (auto self = weak.lock()) self->acceptNamed(std::move(player));
  });
  return {};
}

void Relay::ReplaceTls(std::shared_ptr<platform::TlsServer> tls) {
  std::lock_guard lock(tls_mu_);
  tls_ = std::move(tls);
}

void Relay::ReplaceAgents(std::shared_ptr<const Agents> agents) {
  std::lock_guard lock(mu_);
  agents_ = std::move(agents);
}

std::shared_ptr<platform::TlsServer> Relay::tls() const {
  std::lock_guard lock(tls_mu_);
  return tls_;
}

void Relay::tick() {
  log_.EndInterval();
  hellos_.ForgetFull(platform::Now());
  std::weak_ptr<Relay> weak = weak_from_this();
  platform::TimerQueue::Instance().Schedule(platform::After(kLogInterval), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void Relay::sayBye(const std::vector<std::shared_ptr<Tunnel>>& tunnels, bool detach) {
  protocol::Message bye = protocol::NewMessage(Kind::kBye);
  for (const auto& t : tunnels) {
    std::shared_ptr<ControlSession> control;
    std::shared_ptr<platform::TcpListener> released;
    std::map<std::string, WaitingPlayer> waiting;
    {
      std::lock_guard lock(t->mu);
      released = releasePortLocked(*t);
      control = detach ? std::exchange(t->control, nullptr) : t->control;
      waiting.swap(t->waiting);
    }
    if (released) released->Close();
    for (auto& [id, player] : waiting) player.conn->Close();
    // The agent closes on bye; its read then ends our session. A stalled
    // agent holds nobody up: the line waits in its outbox.
    if (control) control->Finish(bye);
  }
}

void Relay::Shutdown(const platform::ContextPtr& force) {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, t] : by_id_) tunnels.push_back(t);
  }
  listener_->Close();
  closeSharedPorts();
  if (name_listener_) {
    hub_->RemoveListener(name_listener_id_);
    name_listener_->Close();
  }
  if (registry_) {
    // Kept for their grace in the registry, so that their agents get them
    // back at other nodes; written before the node's lease goes.
    for (auto& t : tunnels)
      registry_->Release(t->token_hash, recordOf(*t, false), std::max(opt_.Grace, kRestoredGrace));
    registry_->Flush(5s);
  }
  sayBye(tunnels, false);
  // Players already joined may finish, within the drain time or until forced.
  auto done = platform::After(opt_.Drain);
  std::unique_lock lock(mu_);
  opt_.Logger->Log(logging::kInfo, "relay stopping", {{"players", std::to_string(playing_.size())}});
  auto wake = force->OnDone([self = shared_from_this()] {
    std::lock_guard l(self->mu_);
    self->players_gone_.notify_all();
  });
  players_gone_.wait_until(lock, done, [&] { return playing_.empty() || force->Done(); });
  for (const auto& player : playing_) player->Close();
  lock.unlock();
  wake.Stop();
}

}  // namespace relay
