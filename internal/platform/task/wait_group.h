// WaitGroup: counts running tasks; Wait blocks until the count is zero.
// Done notifies while holding the lock, so a waiter that returns and destroys
// the group never races with a notify still in progress.
#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace platform
