// The relay connections a client has under way before the relay has answered
// their attach line, a few at most: a relay caps the connections one address
// holds that have not yet said what they are (ours at 32), and closes those
// past its cap; only its answer tells that it has read the line. Starts past
// this bound wait their turn, in order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace client {

class RelayGate {
 public:
  explicit RelayGate(int limit) : limit_(limit) {}

  // Runs start now when there is room, else once an earlier one is Done.
  // The caller calls Done once for each start, when its attach has been
  // answered or it failed.
  void Run(std::function<void()> start) {
    {
      std::lock_guard lock(mu_);
      if (in_flight_ >= limit_) {
        waiting_.push_back(std::move(start));
        return;
      }
      ++in_flight_;
    }
    start();
  }

  // One start has passed the gate; the next waiting one comes back to run
  // in its place (empty when none waits).
  std::function<void()> Done() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --in_flight_;
      return nullptr;
    }
    std::function<void()> next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }

 private:
  const int limit_;
  std::mutex mu_;  // guards the two below
  int in_flight_ = 0;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace client
