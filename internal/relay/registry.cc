#include "relay/registry.h"

#include <future>
#include <nlohmann/json.hpp>

namespace relay {

using nlohmann::json;

namespace {

// How soon a failed renewal is tried again.
constexpr platform::Duration kRetry = std::chrono::milliseconds(250);
// How long a claim or a record's write may take, all members together.
constexpr platform::Duration kClaimTimeout = std::chrono::seconds(3);

}  // namespace

std::string TunnelRecord::Encode() const {
  return json{{"id", id}, {"name", name}, {"host", host}, {"port", port}, {"node", node}, {"online", online}}.dump();
}

std::optional<TunnelRecord> TunnelRecord::Decode(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return std::nullopt;
  TunnelRecord r;
  r.id = j["id"].get<std::string>();
  r.name = j.value("name", std::string());
  r.host = j.value("host", std::string());
  r.port = j.value("port", 0);
  r.node = j.value("node", std::string());
  r.online = j.value("online", false);
  return r;
}

errors::Result<std::unique_ptr<Registry>> Registry::Start(FleetOptions options, std::shared_ptr<logging::Logger> logger,
                                                          std::function<void(bool)> on_lease) {
  // The keep-alive has a client of its own, whose calls end within a third
  // of the TTL, so that nothing waits behind a slow claim; claims and
  // records may wait out a leader's election (about a second).
  auto keeper = EtcdClient::Create(options.Cluster,
                                   std::chrono::seconds(std::max<int64_t>(1, options.LeaseSeconds / 3)));
  if (!keeper) return errors::Fail(keeper.error());
  auto etcd = EtcdClient::Create(options.Cluster, kClaimTimeout);
  if (!etcd) return errors::Fail(etcd.error());
  std::unique_ptr<Registry> r(
      new Registry(std::move(options), std::move(*keeper), std::move(*etcd), std::move(logger), std::move(on_lease)));
  // A node that cannot reach etcd at its start does not start: nothing it
  // would serve could be fenced.
  auto lease = r->join();
  if (!lease) return errors::Fail(errors::Wrap("cluster", lease.error()));
  r->lease_ = *lease;
  r->lookAtRoutes();
  r->keeper_ = std::thread([raw = r.get()] { raw->keepAlive(); });
  return r;
}

Registry::~Registry() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (int64_t lease = lease_.exchange(0); lease != 0) (void)keeper_etcd_->Revoke(lease);
}

errors::Result<int64_t> Registry::join() {
  auto lease = keeper_etcd_->GrantLease(opt_.LeaseSeconds);
  if (!lease) return errors::Fail(lease.error());
  json node = {{"link", opt_.NodeLink}, {"public_host", opt_.PublicHost}};
  auto claimed = keeper_etcd_->ClaimKey(key("nodes", opt_.Node), node.dump(), *lease);
  if (!claimed) return errors::Fail(claimed.error());
  if (!claimed->won) {
    // Another live node has this name, or this node's last lease has not
    // expired yet: the two would fence each other.
    (void)keeper_etcd_->Revoke(*lease);
    return errors::Fail(errors::Error::New("node " + opt_.Node +
                                           " is registered already (another node with the same "
                                           "--node, or this one's last lease, within its TTL)"));
  }
  return *lease;
}

// Renews the lease every third of its TTL. Each renewal that succeeds
// moves the fence to when it was sent plus the TTL. A renewal that could
// still be under way at the fence is not waited for: the lease counts as
// lost then, and a new one is asked for.
void Registry::keepAlive() {
  const platform::Duration ttl = std::chrono::seconds(opt_.LeaseSeconds);
  const platform::Duration every = ttl / 3;
  const platform::Duration call = keeper_etcd_->timeout();
  platform::Deadline fence = platform::Now() + ttl;
  platform::Deadline next = platform::Now() + every;
  std::unique_lock lock(mu_);
  for (;;) {
    platform::Deadline wake = lease_.load() != 0 ? std::min(next, fence - call) : next;
    if (stop_.wait_until(lock, wake, [&] { return stopping_; })) return;
    lock.unlock();
    platform::Deadline sent = platform::Now();
    if (int64_t lease = lease_.load(); lease != 0) {
      auto left = keeper_etcd_->KeepAlive(lease);
      if (left && *left > 0) {
        fence = sent + ttl;
        next = sent + every;
        lookAtRoutes();
      } else if ((left && *left == 0) || platform::Now() + call >= fence) {
        lease_ = 0;
        logger_->Log(logging::kError, "cluster lease lost: ending this node's tunnels",
                     {{"node", opt_.Node}, {"err", left ? std::string("expired") : left.error().Text()}});
        on_lease_(false);
        next = platform::Now() + every;
      } else {
        next = platform::Now() + std::min(every, kRetry);
      }
    } else if (auto joined = join()) {
      lease_ = *joined;
      fence = sent + ttl;
      next = sent + every;
      logger_->Log(logging::kInfo, "cluster lease held again", {{"node", opt_.Node}});
      on_lease_(true);
    } else {
      next = platform::Now() + every;
    }
    lock.lock();
  }
}

errors::Result<std::optional<TunnelRecord>> Registry::Find(const std::string& token_hash) {
  auto text = etcd_->Get(key("tunnels", token_hash));
  if (!text) return errors::Fail(text.error());
  if (!*text) return std::optional<TunnelRecord>();
  return TunnelRecord::Decode(**text);
}

errors::Result<bool> Registry::claim(const std::string& k, const std::string& token_hash, int64_t lease) {
  if (lease == 0) return errors::Fail(errors::Error::New("cluster: no lease held"));
  auto claimed = etcd_->ClaimKey(k, token_hash, lease);
  if (!claimed) return errors::Fail(claimed.error());
  return claimed->won;
}

errors::Result<bool> Registry::ClaimName(const std::string& name, const std::string& token_hash) {
  return claim(key("names", name), token_hash, lease_.load());
}

errors::Result<bool> Registry::ClaimPort(int port, const std::string& token_hash) {
  return claim(portKey(port), token_hash, lease_.load());
}

errors::Status Registry::Hold(const std::string& token_hash, const TunnelRecord& record) {
  int64_t lease = lease_.load();
  if (lease == 0) return errors::Fail(errors::Error::New("cluster: no lease held"));
  return etcd_->Put(key("tunnels", token_hash), record.Encode(), lease);
}

std::vector<EtcdClient::Write> Registry::claimsOf(const std::string& token_hash, const TunnelRecord& record,
                                                  std::optional<int64_t> lease) const {
  std::vector<EtcdClient::Write> writes;
  auto write = [&](const std::string& k) {
    writes.push_back({k, lease ? std::optional(token_hash) : std::nullopt, lease.value_or(0)});
  };
  if (!record.name.empty()) write(key("names", record.name));
  if (record.port != 0 && record.host == opt_.PublicHost) write(portKey(record.port));
  return writes;
}

void Registry::Release(const std::string& token_hash, TunnelRecord record, platform::Duration grace) {
  record.online = false;
  (void)writes_.Post(
      [this, token_hash, record, grace] {
        auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(grace).count());
        auto lease = etcd_->GrantLease(seconds);
        if (!lease) {
          logger_->Log(logging::kWarn, "cluster: tunnel not kept for its grace",
                       {{"tunnel", record.id}, {"err", lease.error()}});
          return;
        }
        auto writes = claimsOf(token_hash, record, *lease);
        writes.push_back({key("tunnels", token_hash), record.Encode(), *lease});
        // In one transaction, and only while the record is still this
        // node's (online, or in its grace already): an agent that went on to
        // another node is that node's, and so are its claims.
        TunnelRecord online = record;
        online.online = true;
        for (const std::string& ours : {online.Encode(), record.Encode()}) {
          auto moved = etcd_->WriteIfValue(key("tunnels", token_hash), ours, writes);
          if (!moved) {
            logger_->Log(logging::kWarn, "cluster: tunnel not kept for its grace",
                         {{"tunnel", record.id}, {"err", moved.error()}});
          }
          if (!moved || *moved) return;
        }
        (void)etcd_->Revoke(*lease);  // it holds nothing
      },
      [] {});
}

void Registry::Forget(const std::string& token_hash, const TunnelRecord& record) {
  (void)writes_.Post(
      [this, token_hash, record] {
        // Only while the record is still the one this node wrote:
        // another node that took the tunnel over holds the same claims, by
        // the same token.
        // Online too: a Release that did not get through left it so.
        auto writes = claimsOf(token_hash, record, std::nullopt);
        writes.push_back({key("tunnels", token_hash), std::nullopt});
        TunnelRecord offline = record, online = record;
        offline.online = false;
        online.online = true;
        for (const std::string& ours : {offline.Encode(), online.Encode()}) {
          auto gone = etcd_->WriteIfValue(key("tunnels", token_hash), ours, writes);
          if (!gone || *gone) return;
        }
      },
      [] {});
}

void Registry::DropName(const std::string& name, const std::string& token_hash) {
  dropClaim(key("names", name), token_hash);
}

void Registry::DropPort(int port, const std::string& token_hash) { dropClaim(portKey(port), token_hash); }

void Registry::dropClaim(const std::string& k, const std::string& token_hash) {
  (void)writes_.Post([this, k, token_hash] { (void)etcd_->DeleteIfValue(k, token_hash); }, [] {});
}

void Registry::lookAtRoutes() {
  RoutesSeen seen;
  seen.looked_at = std::chrono::system_clock::now();
  auto nodes = keeper_etcd_->List(key("nodes", ""));
  auto tunnels = nodes ? keeper_etcd_->List(key("tunnels", "")) : errors::Fail(nodes.error());
  if (!tunnels) return;  // the last look stands until the next
  std::map<std::string, std::string> links_by_node, nodes_by_name;
  std::map<int, PortHolder> holders_by_port;
  for (const auto& [k, v] : *nodes) {
    auto j = json::parse(v, nullptr, false);
    std::string link = j.is_object() ? j.value("link", "") : "";
    if (!link.empty()) links_by_node[k.substr(key("nodes", "").size())] = link;
  }
  for (const auto& [k, v] : *tunnels) {
    auto record = TunnelRecord::Decode(v);
    if (!record || !record->online || record->node == opt_.Node) continue;
    seen.tokens_elsewhere.insert(k.substr(key("tunnels", "").size()));
    if (!links_by_node.contains(record->node)) continue;
    if (!record->name.empty()) nodes_by_name[record->name] = record->node;
    if (record->host == opt_.PublicHost && record->port != 0) {
      holders_by_port[record->port] = {record->node, record->id};
      seen.shared_ports.insert(record->port);
    }
  }
  links_by_node.erase(opt_.Node);
  std::lock_guard lock(routes_mu_);
  nodes_by_name_.swap(nodes_by_name);
  links_by_node_.swap(links_by_node);
  holders_by_port_.swap(holders_by_port);
  seen_ = std::move(seen);
}

std::optional<PortHolder> Registry::HolderOfPort(int port) const {
  std::lock_guard lock(routes_mu_);
  auto it = holders_by_port_.find(port);
  if (it == holders_by_port_.end()) return std::nullopt;
  return it->second;
}

RoutesSeen Registry::Seen() const {
  std::lock_guard lock(routes_mu_);
  return seen_;
}

std::string Registry::LinkOfNode(const std::string& node) const {
  std::lock_guard lock(routes_mu_);
  auto it = links_by_node_.find(node);
  return it != links_by_node_.end() ? it->second : "";
}

std::string Registry::NodeFor(const std::string& name) const {
  std::lock_guard lock(routes_mu_);
  auto it = nodes_by_name_.find(name);
  return it != nodes_by_name_.end() ? it->second : "";
}

std::vector<std::string> Registry::OtherNodes() const {
  std::lock_guard lock(routes_mu_);
  std::vector<std::string> nodes;
  nodes.reserve(links_by_node_.size());
  for (const auto& [node, link] : links_by_node_) nodes.push_back(node);
  return nodes;
}

void Registry::Flush(platform::Duration bound) {
  auto done = std::make_shared<std::promise<void>>();
  auto flushed = done->get_future();
  if (!writes_.Post([done] { done->set_value(); }, [] {})) return;
  flushed.wait_for(bound);
}

}  // namespace relay
