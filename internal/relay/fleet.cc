// A relay as one node of a fleet: tunnels other nodes held, their records
// in the registry, and the fence when the registry's lease is lost.
#include "relay/ids.h"
#include "relay/refusal.h"
#include "relay/relay.h"
#include "relay/tunnel_state.h"

namespace relay {

errors::Result<std::optional<TunnelRecord>> Relay::recordElsewhere(const std::string& token, const Arrival& arrival,
                                                                   bool& hello_taken) {
  if (!registry_ || token.empty()) return std::optional<TunnelRecord>();
  std::string hash = HashToken(token);
  {
    std::lock_guard lock(mu_);
    if (by_token_.contains(hash)) return std::optional<TunnelRecord>();
    // Tokens made up by strangers cost etcd a read each: they count
    // against their source's hellos first.
    if (!hellos_.Take(arrival.source, platform::Now())) return errors::Fail(RateLimited(arrival.source));
    hello_taken = true;
  }
  auto found = registry_->Find(hash);
  if (!found) return errors::Fail(Refuse(kBusy, "this relay node cannot reach its fleet's registry"));
  return found;
}

TunnelRecord Relay::recordOfLocked(const Tunnel& t, bool online) const {
  return {t.id, t.name, opt_.PublicHost, t.port, opt_.Fleet.Node, online};
}

TunnelRecord Relay::recordOf(Tunnel& t, bool online) {
  std::lock_guard relay_lock(mu_);
  std::lock_guard lock(t.mu);
  return recordOfLocked(t, online);
}

std::shared_ptr<Tunnel> Relay::adoptLocked(const std::string& token_hash, const TunnelRecord& known) {
  auto t = std::make_shared<Tunnel>();
  t->id = by_id_.contains(known.id) ? RandomHex(8) : known.id;
  t->token_hash = token_hash;
  // A port is kept only on the public host it was announced on.
  if (known.host == opt_.PublicHost && known.port >= opt_.FirstPort && known.port <= opt_.LastPort)
    t->port = known.port;
  by_token_[token_hash] = t;
  by_id_[t->id] = t;
  opt_.Logger->Log(logging::kInfo, "tunnel taken over from another node",
                   {{"tunnel", t->id}, {"from", known.node.empty() ? std::string("-") : known.node}});
  return t;
}

void Relay::EndTunnelsFenced() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : by_id_) tunnels.push_back(t);
    by_token_.clear();
    by_id_.clear();
    by_name_.clear();
    tunnels_per_source_.clear();
  }
  // Forgotten here, and their sessions detached, so that nothing is written
  // for them: what the registry held of them went with the lease.
  for (auto& t : tunnels) {
    std::lock_guard lock(t->mu);
    ++t->generation;
  }
  sayBye(tunnels, true);
  opt_.Logger->Log(logging::kWarn, "tunnels ended: no cluster lease", {{"tunnels", std::to_string(tunnels.size())}});
}

}  // namespace relay
