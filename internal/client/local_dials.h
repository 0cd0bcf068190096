// The local dials whose connects the data-path loops wait on, a few at most:
// a local server slow to accept holds that many, and later opens wait their
// turn in the order they came.
#pragma once

#include <condition_variable>
#include <mutex>

namespace client {

class LocalDials {
 public:
  explicit LocalDials(int limit) : limit_(limit) {}

  // On the control thread: takes a dial for an open that starts there, at
  // once. False when an open queued for a worker is still ahead of it (the
  // dials start in order) or when none is free.
  bool TryStartHere() {
    std::lock_guard lock(mu_);
    if (queued_ > 0 || in_flight_ >= limit_) return false;
    ++in_flight_;
    return true;
  }

  // An open handed to a worker, ahead of the later ones.
  void Queue() {
    std::lock_guard lock(mu_);
    ++queued_;
  }
  // On that worker, in the order of the queue: waits for a free dial and takes it.
  void TakeForQueued() {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [this] { return in_flight_ < limit_; });
    ++in_flight_;
  }
  // The queued open has started its dial, or never will: later opens may
  // start on the control thread again.
  void Dequeued() {
    std::lock_guard lock(mu_);
    --queued_;
  }

  // A dial's connect has ended, or it never started: its place is free.
  void Ended() {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    freed_.notify_one();
  }

 private:
  const int limit_;
  std::mutex mu_;  // guards the two below
  int in_flight_ = 0;
  int queued_ = 0;
  std::condition_variable freed_;
};

}  // namespace client
