/*
 * Hands lines from any number of callers to one detached writer thread through a bounded queue in
 * shared state. Push only appends under the mutex and wakes the writer, which takes a batch,
 * releases the mutex and then writes. Flush waits on a second condition that is signalled once
 * nothing is queued, unreported or being written. If the thread cannot be started, Push writes
 * directly instead.
 */
#include "logging/line_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sys/output.h"

namespace logging {

struct LineQueue::Shared {
  const int fd;
  const size_t limit;
  const std::function<std::string(uint64_t)> dropped_line;

  std::mutex mu;  // guards everything below
  std::condition_variable wake, drained;
  std::deque<std::string> lines;
  size_t queued = 0;      // bytes in lines
  uint64_t not_told = 0;  // dropped lines not yet reported
  bool writing = false, stopping = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !lines.empty() || not_told > 0 || stopping; });
      // Checked before stopping is ever acted on, so lines queued before the destructor ran are
      // still written.
      if (lines.empty() && not_told == 0) return;  // stopping, and all written
      std::string batch;
      // Several lines a write when they have piled up; each stays whole.
      while (!lines.empty() && batch.size() < size_t{64} * 1024) {
        batch += lines.front();
        queued -= lines.front().size();
        lines.pop_front();
      }
      // Taking the count and resetting it under the lock means each drop is reported once. The
      // report follows the queued lines in the batch and is not held to the limit.
      if (uint64_t n = std::exchange(not_told, 0); n > 0) batch += dropped_line(n);
      // The queue may already be empty while its last batch is still on the way out; this flag
      // keeps Flush from reporting success too early.
      writing = true;
      lock.unlock();
      platform::WriteAll(fd, batch);
      lock.lock();
      writing = false;
      if (lines.empty() && not_told == 0) drained.notify_all();
    }
  }
};

LineQueue::LineQueue(int fd, size_t limit_bytes, std::function<std::string(uint64_t)> dropped_line)
    : shared_(std::make_shared<Shared>(fd, limit_bytes, std::move(dropped_line))) {
  try {
    // The thread's own copy of the pointer keeps the state alive after the LineQueue is gone,
    // which is why it captures shared_ and not this.
    std::thread([shared = shared_] { shared->run(); }).detach();
  } catch (const std::system_error&) {
    direct_ = true;  // no thread to spare: lines are written as they come
  }
}

LineQueue::~LineQueue() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->wake.notify_one();
}

void LineQueue::Push(std::string line) {
  std::lock_guard lock(shared_->mu);
  if (direct_) {
    platform::WriteAll(shared_->fd, line);
    return;
  }
  // Counts only bytes still queued, not the batch being written. A line longer than the limit is
  // dropped even when the queue is empty.
  if (shared_->queued + line.size() > shared_->limit) {
    ++shared_->not_told;
    return;
  }
  shared_->queued += line.size();
  shared_->lines.push_back(std::move(line));
  shared_->wake.notify_one();
}

bool LineQueue::Flush(platform::Duration limit) {
  std::unique_lock lock(shared_->mu);
  // In direct mode nothing is ever queued, so this returns true at once.
  return shared_->drained.wait_for(lock, limit, [&] {
    return shared_->lines.empty() && shared_->not_told == 0 && !shared_->writing;
  });
}

}  // namespace logging
