// The admin listener's pages: /ready for health checks, /metrics for
// Prometheus, /tunnels for people.
#include <ctime>
#include <nlohmann/json.hpp>

#include "relay/relay.h"

namespace relay {
namespace {

// RFC 3339, UTC, to the second.
std::string utcTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  // Time 0 gives 1970-01-01T00:00:00Z, 20 characters, so a four-digit year leaves room to spare in
  // buf.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace

AdminReply Relay::adminPage(std::string_view path) {
  if (path == "/ready") {
    std::string why = notReadyBecause();
    if (why.empty()) return {200, "text/plain; charset=utf-8", "ready\n"};
    return {503, "text/plain; charset=utf-8", "not ready: " + why + "\n"};
  }
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", metrics_.Text(metricsNow())};
  if (path == "/tunnels") return {200, "application/json", tunnelsJson()};
  return {404, "text/plain; charset=utf-8", "not found: try /ready, /metrics or /tunnels\n"};
}

// An empty text means ready. A shutdown is named before a lost lease, and a relay without a
// registry needs no lease.
std::string Relay::notReadyBecause() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return "shutting down";
  }
  if (registry_ && !registry_->holding()) return "no cluster lease: etcd is out of reach";
  return "";
}

// Copies the tunnel pointers under mu_ and locks each tunnel's own mu only after mu_ is released,
// so this method never holds both. The shared pointers keep a tunnel alive if it leaves by_id_ in
// between.
Metrics::Now Relay::metricsNow() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  Metrics::Now now;
  // Takes mu_ itself, so it must run before this method locks mu_.
  now.ready = notReadyBecause().empty();
  if (registry_) {
    now.lease = registry_->holding() ? 1 : 0;
    now.nodes = registry_->OtherNodes();
  }
  {
    std::lock_guard lock(mu_);
    now.players = static_cast<int64_t>(playing_.size());
    for (const auto& [id, t] : by_id_) tunnels.push_back(t);
  }
  now.tunnels = static_cast<int64_t>(tunnels.size());
  for (const auto& t : tunnels) {
    std::lock_guard lock(t->mu);
    // Counts tunnels whose control is set; now.tunnels includes those without one.
    if (t->control) ++now.agents;
  }
  return now;
}

std::string Relay::tunnelsJson() {
  struct Row {
    std::shared_ptr<Tunnel> tunnel;
    std::string name;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(mu_);
    // The name is copied under mu_, while the fields below are read later under the tunnel's own
    // mu.
    for (const auto& [id, t] : by_id_) rows.push_back({t, t->name});
  }
  auto list = nlohmann::json::array();
  for (const auto& [t, name] : rows) {
    std::lock_guard lock(t->mu);
    // A tunnel without a name gets a JSON null rather than the bare domain, and one without
    // control is listed as offline.
    list.push_back({
        {"id", t->id},
        {"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name + "." + opt_.Domain)},
        {"host", opt_.PublicHost},
        {"node", opt_.Fleet.Node},
        {"port", t->port},
        {"online", t->control != nullptr},
        {"players", t->playing},
        {"since", utcTime(t->since)},
    });
  }
  return nlohmann::json{{"tunnels", std::move(list)}}.dump(2) + "\n";
}

}  // namespace relay
