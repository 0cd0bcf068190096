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
  // A place through the gate, given back when the slot goes: the attach was
  // answered, or the set-up failed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class RelayGate;
    explicit Slot(RelayGate* gate) : gate_(gate) {}
    RelayGate* gate_;
  };
  using Start = std::function<void(Slot)>;

  // elsewhere runs a waiting start once a place is free, off the thread
  // that gave it back, so that starts that fail at once do not nest.
  RelayGate(int limit, std::function<void(std::function<void()>)> elsewhere)
      : limit_(limit), elsewhere_(std::move(elsewhere)) {}

  // Runs start with a place now when there is one, else once one is given back.
  void Run(Start start) {
    {
      std::lock_guard lock(mu_);
      if (in_flight_ >= limit_) {
        waiting_.push_back(std::move(start));
        return;
      }
      ++in_flight_;
    }
    start(Slot(this));
  }

 private:
  // The place goes to the first waiting start, if any.
  void leave() {
    Start next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --in_flight_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    elsewhere_([this, next = std::move(next)] { next(Slot(this)); });
  }

  const int limit_;
  const std::function<void(std::function<void()>)> elsewhere_;
  std::mutex mu_;  // guards the two below
  int in_flight_ = 0;
  std::deque<Start> waiting_;
};

}  // namespace client
