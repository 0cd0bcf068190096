// The relay's counters, for its admin listener's /metrics page in the
// Prometheus text format. Counting is a relaxed atomic add (a lock for the
// refusals, which are few and have a reason each), so the hot paths pay
// next to nothing; what is state rather than a count (tunnels, agents,
// players now) is read from the relay when the page is asked for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/time.h"
#include "platform/datapath/join.h"

namespace relay {

// How a player reached its tunnel.
enum class Via {
  kPort,
  kName,
  kForwardedIn,   // by name at another node of the fleet, which passed it on here
  kForwardedOut,  // by name here, passed on to the node that holds its tunnel
};

// Counts of durations in fixed buckets, as a Prometheus histogram.
class Histogram {
 public:
  // Upper bounds in seconds; the last bucket, +Inf, is implied.
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   10};

  void Observe(platform::Duration took);
  // The histogram's lines: cumulative buckets, then its sum and count.
  void Write(std::string& out, std::string_view name) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative; +Inf last
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> sum_ns_{0};
};

class Metrics {
 public:
  // What the relay holds now, read when the page is asked for.
  struct Now {
    int64_t tunnels = 0;  // those in their grace period included
    int64_t agents = 0;   // tunnels with their agent connected
    int64_t players = 0;  // players joined to an agent
    bool ready = false;
    int lease = -1;                  // in a fleet: whether the node holds its lease (1) or not (0); -1 alone
    std::vector<std::string> nodes;  // in a fleet: the other nodes with a link
  };

  void PlayerCame(Via via) { came_[static_cast<size_t>(via)].fetch_add(1, std::memory_order_relaxed); }
  // A connection turned away; reason is one of the relay's own codes.
  void Refused(std::string_view reason);
  void PushedOut() { pushed_out_.fetch_add(1, std::memory_order_relaxed); }
  // A hop to another node of the fleet was dialled (up) or failed.
  void LinkUsed(const std::string& node, bool up);
  // From a player's open to its agent's attach.
  void SetUp(platform::Duration took) { set_up_.Observe(took); }
  // Shared by every player's join: a is the player, b the agent.
  const std::shared_ptr<platform::JoinCounts>& bytes() const { return bytes_; }

  // The whole page.
  std::string Text(const Now& now) const;

 private:
  std::array<std::atomic<uint64_t>, 4> came_{};  // by Via
  std::atomic<uint64_t> pushed_out_{0};
  std::shared_ptr<platform::JoinCounts> bytes_ = std::make_shared<platform::JoinCounts>();
  Histogram set_up_;
  struct Link {
    bool up = true;  // as the last hop found it
    uint64_t failures = 0;
  };
  mutable std::mutex mu_;                     // guards refusals_ and links_
  std::map<std::string, uint64_t> refusals_;  // by reason
  std::map<std::string, Link> links_;         // by node
};

}  // namespace relay
