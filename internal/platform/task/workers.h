// Workers: a few threads for queued tasks that block now and then (dials,
// handshakes) but must not cost a thread each. A task has two steps: the
// first steps run one at a time in the order the tasks were posted, the rest
// side by side on any worker. Destroying it runs the tasks still queued and
// waits for the workers to end, so it must not be destroyed by one of its
// own tasks (a task holding its owner's last reference).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "errors/error.h"

namespace platform {

class Workers {
 public:
  // threads: how many run at most; they start with the first task.
  explicit Workers(int threads) : threads_(threads) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  // Starts the workers now rather than with the first task (best effort).
  void Start();

  // Queues a task. Fails, with nothing queued, only when no worker runs and
  // none can be started.
  errors::Status Post(std::function<void()> in_order, std::function<void()> rest);

 private:
  struct Task {
    std::function<void()> in_order, rest;
  };
  void work();
  // Starts the missing workers; false when none runs. Holds mu_.
  bool startLocked(errors::Status* failure);

  const int threads_;
  std::mutex order_mu_;  // held from taking a task to the end of its first step
  std::mutex mu_;        // guards queue_, started_ and stopping_
  std::condition_variable queued_;
  std::condition_variable ended_;  // a worker has ended
  std::deque<Task> queue_;
  int started_ = 0;  // workers running
  bool stopping_ = false;
};

}  // namespace platform
