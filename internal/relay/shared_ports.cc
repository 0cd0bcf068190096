// Fleets whose nodes share one public host (a load balancer in front of
// every node's ports): a player may reach any node at a port another node's
// tunnel holds. So each node also listens on the ports other nodes hold
// there, by the registry's last look, and passes whoever comes on to the
// holder, one hop, as it passes players by name. A node that takes such a
// port for a tunnel of its own takes the listener over.
//
// The same look ends this node's copy of a tunnel whose agent is online at
// another node now: it would only hold the port and the name here until its
// grace ran out.
#include <ctime>

#include "platform/net/address.h"
#include "platform/task/timer_queue.h"
#include "relay/node_link.h"
#include "relay/relay.h"

namespace relay {

void Relay::followRoutes() {
  RoutesSeen seen = registry_->Seen();
  handOver(seen);
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    stopping = stopping_;
  }
  // A fenced node passes nobody on; a node listens on no port outside its
  // own range, whatever a record says.
  if (stopping || !registry_->holding()) seen.shared_ports.clear();
  std::erase_if(seen.shared_ports, [&](int port) { return port < opt_.FirstPort || port > opt_.LastPort; });
  followSharedPorts(seen.shared_ports);
  if (stopping) return;
  std::weak_ptr<Relay> weak = weak_from_this();
  platform::TimerQueue::Instance().Schedule(platform::After(std::chrono::seconds(opt_.Fleet.LeaseSeconds) / 3), [weak] {
    if (auto self = weak.lock()) self->followRoutes();
  });
}

void Relay::handOver(const RoutesSeen& seen) {
  std::vector<std::pair<std::shared_ptr<Tunnel>, uint64_t>> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& hash : seen.tokens_elsewhere) {
      auto it = by_token_.find(hash);
      if (it == by_token_.end()) continue;
      Tunnel& t = *it->second;
      std::lock_guard tunnel_lock(t.mu);
      // Offline here since before the look, and no hello for it under way:
      // the look's news is newer.
      if (!t.control && t.admitting == 0 && t.since < seen.looked_at) gone.emplace_back(it->second, t.generation);
    }
  }
  for (const auto& [t, generation] : gone) {
    opt_.Logger->Log(logging::kInfo, "tunnel handed over to another node", {{"tunnel", t->id}});
    forget(*t, generation, /*handed_over=*/true);
  }
}

void Relay::closeSharedPorts() {
  {
    std::lock_guard lock(shared_mu_);
    shared_closed_ = true;
  }
  followSharedPorts({});
}

void Relay::followSharedPorts(const std::set<int>& ports) {
  std::vector<std::shared_ptr<platform::TcpListener>> closing;
  {
    std::lock_guard lock(shared_mu_);
    for (auto it = shared_ports_.begin(); it != shared_ports_.end();) {
      if (ports.contains(it->first)) {
        ++it;
        continue;
      }
      hub_->RemoveListener(it->second.id);
      closing.push_back(std::move(it->second.listener));
      it = shared_ports_.erase(it);
    }
    std::weak_ptr<Relay> weak = weak_from_this();
    for (int port : ports) {
      if (shared_closed_ || shared_ports_.contains(port)) continue;
      // A port this node's own tunnel still listens on is left to it.
      auto opened = platform::TcpListener::Listen(platform::JoinHostPort(portHost(), std::to_string(port)));
      if (!opened) continue;
      std::shared_ptr<platform::TcpListener> listener = std::move(*opened);
      uint64_t id = hub_->AddListener(listener, [weak, port](std::shared_ptr<platform::TcpConn> player) {
        if (auto self = weak.lock()) self->acceptShared(port, std::move(player));
      });
      shared_ports_[port] = {std::move(listener), id};
    }
  }
  for (auto& listener : closing) listener->Close();
}

bool Relay::sharesPort(int port) {
  std::lock_guard lock(shared_mu_);
  return shared_ports_.contains(port);
}

std::shared_ptr<platform::TcpListener> Relay::takeSharedPort(int port) {
  std::lock_guard lock(shared_mu_);
  auto it = shared_ports_.find(port);
  if (it == shared_ports_.end()) return nullptr;
  hub_->RemoveListener(it->second.id);
  auto listener = std::move(it->second.listener);
  shared_ports_.erase(it);
  return listener;
}

void Relay::acceptShared(int port, std::shared_ptr<platform::TcpConn> player) {
  auto holder = registry_->holding() ? registry_->HolderOfPort(port) : std::nullopt;
  std::string link = holder ? registry_->LinkOfNode(holder->node) : "";
  auto proxy = ProxyHeaderFor(ProxyProtocol::kV2, static_cast<int>(player->native()));
  if (link.empty() || opt_.Fleet.Secret.empty() || !proxy) {
    metrics_.Refused("port_unknown");
    player->Close();
    return;
  }
  ForwardLine line{std::string(kForwardPlayer),
                   "",
                   opt_.Fleet.Node,
                   static_cast<int64_t>(std::time(nullptr)),
                   *proxy,
                   holder->tunnel,
                   port};
  metrics_.PlayerCame(Via::kForwardedOut);
  hop(player, nullptr, player->peer(), holder->node, link, EncodeForward(line, opt_.Fleet.Secret), nullptr);
}

}  // namespace relay
