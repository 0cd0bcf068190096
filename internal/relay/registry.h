// Registry: this node's part of a relay fleet's registry in etcd. The node
// holds one lease, kept alive every third of its TTL, and registers itself
// under it. What it claims for its tunnels (a name, a public host's port)
// and each tunnel's record live under that lease while the agent is
// connected, so a node that dies loses them by themselves; a tunnel whose
// agent left moves to a lease of its grace, so any node can give it back.
//
// Fencing: a node that cannot renew its lease counts it lost once the TTL
// has passed since the last renewal it sent, which is no later than etcd
// expires it; from then on it must serve no tunnel, as another node may hold
// its names. It grants itself a new lease when etcd answers again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "platform/task/workers.h"
#include "relay/etcd_client.h"

namespace relay {

struct FleetOptions {
  std::vector<std::string> Cluster;  // etcd members, "http://host:port"
  std::string Node;                  // this node's name, unique in the fleet
  std::string NodeLink;              // host:port other nodes reach this one at
  std::string Secret;                // shared by the fleet's nodes: what their forwards are signed with
  std::string PublicHost;
  int64_t LeaseSeconds = 5;
  std::string Prefix = "/korvale/";
};

// What etcd keeps of a tunnel.
struct TunnelRecord {
  std::string id;
  std::string name;  // empty: none
  std::string host;  // the public host its port is on
  int port = 0;
  std::string node;  // the node its agent is (or was last) connected to
  bool online = false;

  std::string Encode() const;
  static std::optional<TunnelRecord> Decode(const std::string& text);
};

// Where a port of this node's public host is held online by another node
// (nodes that share one public host).
struct PortHolder {
  std::string node;
  std::string tunnel;  // the tunnel's id
};

// What the last look at the registry saw of other nodes' tunnels.
struct RoutesSeen {
  std::chrono::system_clock::time_point looked_at;  // when the look began
  std::set<int> shared_ports;                       // ports of this node's public host held at other nodes
  std::set<std::string> tokens_elsewhere;           // token hashes whose agents are online at other nodes
};

class Registry {
 public:
  // Grants the node's lease and registers the node; on_lease hears each
  // change of holding it (false: end every tunnel now), from the keep-alive
  // thread.
  static errors::Result<std::unique_ptr<Registry>> Start(FleetOptions options, std::shared_ptr<logging::Logger> logger,
                                                         std::function<void(bool holding)> on_lease);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Stops the keep-alive and revokes the lease.
  ~Registry();

  bool holding() const { return lease_.load() != 0; }
  const FleetOptions& options() const { return opt_; }

  // The record etcd holds for a token, if any.
  errors::Result<std::optional<TunnelRecord>> Find(const std::string& token_hash);
  // Claims NAME (or PORT of the public host) for token_hash under the
  // node's lease: true when it is the token's now, false when another
  // token holds it.
  errors::Result<bool> ClaimName(const std::string& name, const std::string& token_hash);
  errors::Result<bool> ClaimPort(int port, const std::string& token_hash);
  // The tunnel's record under the node's lease: its agent is connected here.
  errors::Status Hold(const std::string& token_hash, const TunnelRecord& record);
  // The agent left: the record and the claims move to a lease of grace.
  // Queued: callers may be on threads that must not wait for etcd.
  void Release(const std::string& token_hash, TunnelRecord record, platform::Duration grace);
  // The tunnel is forgotten: what it held goes (only while it is still the
  // token's). Queued too.
  void Forget(const std::string& token_hash, const TunnelRecord& record);
  // The token's claim of a name it gave up goes. Queued.
  void DropName(const std::string& name, const std::string& token_hash);
  // Likewise a port it claimed and did not take.
  void DropPort(int port, const std::string& token_hash);
  // The node (other than this one) whose agent holds name online, as the
  // last look at the registry saw it (every third of the TTL); empty when
  // none does.
  std::string NodeFor(const std::string& name) const;
  // Another node's link address, likewise; empty without one.
  std::string LinkOfNode(const std::string& node) const;
  // The other nodes with a link, likewise.
  std::vector<std::string> OtherNodes() const;
  // Who holds port of this node's public host online, likewise.
  std::optional<PortHolder> HolderOfPort(int port) const;
  RoutesSeen Seen() const;
  // Waits (at most bound) for the queued writes.
  void Flush(platform::Duration bound);

 private:
  Registry(FleetOptions options, std::unique_ptr<EtcdClient> keeper_etcd, std::unique_ptr<EtcdClient> etcd,
           std::shared_ptr<logging::Logger> logger, std::function<void(bool)> on_lease)
      : opt_(std::move(options)),
        keeper_etcd_(std::move(keeper_etcd)),
        etcd_(std::move(etcd)),
        logger_(std::move(logger)),
        on_lease_(std::move(on_lease)) {}
  // A new lease, and this node registered under it.
  errors::Result<int64_t> join();
  void keepAlive();
  std::string key(const std::string& kind, const std::string& rest) const { return opt_.Prefix + kind + "/" + rest; }
  std::string portKey(int port) const { return key("ports", opt_.PublicHost + "/" + std::to_string(port)); }
  errors::Result<bool> claim(const std::string& key, const std::string& token_hash, int64_t lease);
  void dropClaim(const std::string& key, const std::string& token_hash);  // queued
  // The record's claims as writes: each put for token_hash under lease, or
  // without one deleted.
  std::vector<EtcdClient::Write> claimsOf(const std::string& token_hash, const TunnelRecord& record,
                                          std::optional<int64_t> lease) const;
  // Reads which node holds which name online, and the other nodes' links.
  void lookAtRoutes();

  const FleetOptions opt_;
  const std::unique_ptr<EtcdClient> keeper_etcd_;  // the lease's renewals, the node's joins, the routes
  const std::unique_ptr<EtcdClient> etcd_;         // claims and records
  const std::shared_ptr<logging::Logger> logger_;
  const std::function<void(bool)> on_lease_;
  std::atomic<int64_t> lease_{0};  // 0 while none is held
  platform::Workers writes_{1};    // releases and forgets, in order

  mutable std::mutex routes_mu_;                      // guards the four below
  std::map<std::string, std::string> nodes_by_name_;  // names held online at other nodes, and those nodes
  std::map<std::string, std::string> links_by_node_;  // other nodes' links
  std::map<int, PortHolder> holders_by_port_;         // ports of the public host held online at other nodes
  RoutesSeen seen_;

  std::mutex mu_;  // guards stopping_
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread keeper_;
};

}  // namespace relay
