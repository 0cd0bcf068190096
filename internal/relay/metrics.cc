/*
 * Keeps the counts and renders them as one text page. Histogram counts durations in relaxed
 * atomics, while refusals and link results sit in maps under mu_. Metrics::Text joins them with
 * the Now its caller fills in, writing a family's HELP and TYPE lines before its samples. The
 * numbers are read one after another while others may be counting, so a page is not the picture of
 * a single instant.
 */
#include "relay/metrics.h"

#include <algorithm>
#include <charconv>

namespace relay {
namespace {

// The shortest text that reads back as x.
std::string number(double x) {
  // to_chars writes no terminator, so the string is cut at end. The shortest form of a double
  // takes at most 24 characters, as -2.2250738585072014e-308 does, so 32 are enough.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  return std::string(buf, end);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  ((((out += "# HELP ") += name) += ' ') += help) += '\n';
  ((((out += "# TYPE ") += name) += ' ') += type) += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, const std::string& value) {
  ((((out += name) += labels) += ' ') += value) += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  sample(out, name, labels, std::to_string(value));
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, int64_t value) {
  header(out, name, type, help);
  sample(out, name, "", std::to_string(value));
}

uint64_t load(const std::atomic<uint64_t>& n) { return n.load(std::memory_order_relaxed); }

}  // namespace

void Histogram::Observe(platform::Duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  // The first bound not below the duration, as le includes its bound: 0.003 s and 0.005 s both
  // give index 2. Above 10 s the search ends past the bounds, at index 12, the +Inf bucket.
  size_t bucket = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Write(std::string& out, std::string_view name) const {
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // The stored buckets hold their own ranges and become running totals only here: 1, 2, 0 are
    // written as 1, 3, 3.
    cumulative += load(buckets_[i]);
    sample(out, std::string(name) + "_bucket", "{le=\"" + number(kBounds[i]) + "\"}", cumulative);
  }
  cumulative += load(buckets_.back());
  // The count is the +Inf bucket's, so the two agree in every page even while
  // observations arrive.
  sample(out, std::string(name) + "_bucket", "{le=\"+Inf\"}", cumulative);
  // Nanoseconds back to seconds. The sum is loaded after the buckets, so it may already include an
  // observation they lack.
  sample(out, std::string(name) + "_sum", "",
         number(static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9));
  sample(out, std::string(name) + "_count", "", cumulative);
}

namespace {

// A label, its value quoted as the text format wants it: {name="value"}.
std::string label(std::string_view name, std::string_view value) {
  std::string out = "{";
  ((out += name) += "=") += '"';
  // A quote, backslash or line feed in the value would break the line, so each is written as two
  // characters.
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"}";
}

}  // namespace

void Metrics::LinkUsed(const std::string& node, bool up) {
  std::lock_guard lock(mu_);
  // Creates the entry on a node's first hop, with no failures yet. up follows the latest result,
  // while failures can only grow, as a counter must.
  Link& link = links_[node];
  link.up = up;
  if (!up) ++link.failures;
}

void Metrics::Refused(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++refusals_[std::string(reason)];
}

std::string Metrics::Text(const Now& now) const {
  std::string out;
  single(out, "korvale_relay_ready", "gauge", "Whether the relay takes tunnels (1) or not (0).", now.ready ? 1 : 0);
  if (now.lease >= 0) {
    single(out, "korvale_relay_cluster_lease", "gauge",
           "Whether this fleet node holds its lease in etcd (1) or not (0).", now.lease);
  }
  single(out, "korvale_relay_tunnels", "gauge", "Tunnels held, those waiting for their agent included.", now.tunnels);
  single(out, "korvale_relay_agents", "gauge", "Agents connected.", now.agents);
  single(out, "korvale_relay_players", "gauge", "Players joined to an agent now.", now.players);

  header(out, "korvale_relay_players_total", "counter", "Players accepted, by how they reached their tunnel.");
  // In the order of Via, which PlayerCame uses as the index; a new Via needs its text here and a
  // larger came_.
  const char* vias[] = {"port", "name", "forwarded_in", "forwarded_out"};
  for (size_t i = 0; i < came_.size(); ++i) {
    sample(out, "korvale_relay_players_total", std::string("{via=\"") + vias[i] + "\"}", load(came_[i]));
  }

  header(out, "korvale_relay_bytes_total", "counter", "Bytes delivered between players and agents.");
  sample(out, "korvale_relay_bytes_total", "{direction=\"to_agent\"}", load(bytes_->a_to_b));
  sample(out, "korvale_relay_bytes_total", "{direction=\"to_player\"}", load(bytes_->b_to_a));

  header(out, "korvale_relay_refusals_total", "counter", "Connections turned away, by reason.");
  {
    std::lock_guard lock(mu_);
    for (const auto& [reason, n] : refusals_) {
      // The reason goes in without label's escaping, so a code given to Refused must hold no
      // quote, backslash or line feed.
      sample(out, "korvale_relay_refusals_total", "{reason=\"" + reason + "\"}", n);
    }
  }
  single(out, "korvale_relay_door_push_outs_total", "counter",
         "Waiting connections pushed out of a door by newer ones from their source.",
         static_cast<int64_t>(load(pushed_out_)));

  if (now.lease >= 0) {
    single(out, "korvale_relay_fleet_nodes", "gauge", "Other nodes of the fleet with a link.",
           static_cast<int64_t>(now.nodes.size()));
    std::lock_guard lock(mu_);
    header(out, "korvale_relay_node_link_up", "gauge", "Whether the last hop to a node got through (1) or not (0).");
    for (const std::string& node : now.nodes) {
      auto it = links_.find(node);
      // A node not tried yet counts as up, with 0 failures below. Entries in links_ for nodes not
      // in now.nodes get no line.
      sample(out, "korvale_relay_node_link_up", label("node", node), uint64_t{it == links_.end() || it->second.up});
    }
    header(out, "korvale_relay_node_link_failures_total", "counter", "Hops to a node that could not be made.");
    for (const std::string& node : now.nodes) {
      auto it = links_.find(node);
      sample(out, "korvale_relay_node_link_failures_total", label("node", node),
             it == links_.end() ? 0 : it->second.failures);
    }
  }
  header(out, "korvale_relay_player_set_up_seconds", "histogram", "From a player's open to its agent's attach.");
  set_up_.Write(out, "korvale_relay_player_set_up_seconds");
  return out;
}

}  // namespace relay
