// Tasks are threads. Go starts one that nobody joins; a TaskGroup counts its
// tasks so that their owner can wait for all of them.
//
// Whatever a task touches must outlive it: capture shared_ptr, not references
// to the starter's stack (a TaskGroup's own tasks may use the group, which
// stays alive until Wait has returned).
#pragma once

#include <functional>

#include "errors/error.h"
#include "platform/task/wait_group.h"

namespace platform {

// Runs fn on a thread of its own, detached. Fails with "start thread: CAUSE"
// when the system has no thread to give; fn has not run then.
errors::Status Go(std::function<void()> fn);

class TaskGroup {
 public:
  // Go for a task that Wait waits for.
  errors::Status Go(std::function<void()> fn);
  // Returns once every task started so far has returned.
  void Wait() { running_.Wait(); }

 private:
  WaitGroup running_;
};

}  // namespace platform
