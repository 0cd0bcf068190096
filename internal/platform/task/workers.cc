#include "platform/task/workers.h"

#include "platform/task/tasks.h"

namespace platform {

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queued_.notify_all();
  ended_.wait(lock, [this] { return started_ == 0; });
}

bool Workers::startLocked(errors::Status* failure) {
  // Detached: the destructor waits for them by their count.
  while (started_ < threads_) {
    auto started = Go([this] { work(); });
    if (!started) {
      if (failure != nullptr) *failure = started;
      break;  // fewer workers, maybe some
    }
    ++started_;
  }
  return started_ > 0;
}

void Workers::Start() {
  std::lock_guard lock(mu_);
  startLocked(nullptr);
}

errors::Status Workers::Post(std::function<void()> in_order, std::function<void()> rest) {
  std::lock_guard lock(mu_);
  errors::Status failure;
  if (!startLocked(&failure)) return failure;
  queue_.push_back({std::move(in_order), std::move(rest)});
  queued_.notify_one();
  return {};
}

void Workers::work() {
  for (;;) {
    Task task;
    {
      // Taking tasks under order_mu_ keeps their first steps in queue order.
      std::unique_lock order(order_mu_);
      {
        std::unique_lock lock(mu_);
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {  // stopping, and nothing is left to do
          // The destructor waits on mu_ alone, so mu_ is the last of this
          // object a leaving worker touches.
          lock.unlock();
          order.unlock();
          std::lock_guard last(mu_);
          --started_;
          ended_.notify_all();
          return;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task.in_order();
    }
    task.rest();
  }
}

}  // namespace platform
