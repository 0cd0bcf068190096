// The local dials whose connects the data-path loops wait on, a few at most:
// a local server slow to accept holds that many, and later opens wait their
// turn in the order they came.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace client {

class LocalDials {
 public:
  explicit LocalDials(int limit) : limit_(limit) {}

  // One dial's place, free again when the slot goes: its connect ended, or
  // it never started.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : dials_(std::exchange(other.dials_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (dials_ != nullptr) dials_->ended();
    }

   private:
    friend class LocalDials;
    explicit Slot(LocalDials* dials) : dials_(dials) {}
    LocalDials* dials_;
  };

  // An open queued for a worker, ahead of the later ones until it goes: its
  // dial has started, or never will.
  class Queued {
   public:
    Queued(Queued&& other) noexcept : dials_(std::exchange(other.dials_, nullptr)) {}
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;
    Queued& operator=(Queued&&) = delete;
    ~Queued() { Release(); }
    void Release() {
      if (dials_ != nullptr) std::exchange(dials_, nullptr)->dequeued();
    }

   private:
    friend class LocalDials;
    explicit Queued(LocalDials* dials) : dials_(dials) {}
    LocalDials* dials_;
  };

  // On the control thread: a dial for an open that starts there, at once.
  // None when an open queued for a worker is still ahead of it (the dials
  // start in order) or when none is free.
  std::optional<Slot> TryStartHere() {
    std::lock_guard lock(mu_);
    if (queued_ > 0 || in_flight_ >= limit_) return std::nullopt;
    ++in_flight_;
    return Slot(this);
  }

  Queued Queue() {
    std::lock_guard lock(mu_);
    ++queued_;
    return Queued(this);
  }
  // On the worker, in the order of the queue: waits for a free dial and takes it.
  Slot TakeForQueued() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return in_flight_ < limit_; });
    ++in_flight_;
    return Slot(this);
  }

 private:
  void dequeued() {
    std::lock_guard lock(mu_);
    --queued_;
  }
  void ended() {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    freed_.notify_one();
  }

  const int limit_;
  std::mutex mu_;  // guards the two below
  int in_flight_ = 0;
  int queued_ = 0;
  std::condition_variable freed_;
};

}  // namespace client
