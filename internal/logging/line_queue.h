// Lines written to a descriptor by a thread of their own, so that no caller
// ever waits for the reader of that descriptor (a slow journal, a terminal
// scrolled back, a pipe nobody drains). The queue is bounded: a line that
// does not fit is dropped and counted, and the count is written as a line
// of its own once there is room.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock/time.h"

namespace logging {

class LineQueue {
 public:
  // dropped_line(n) is the line that says n lines were dropped.
  LineQueue(int fd, size_t limit_bytes, std::function<std::string(uint64_t)> dropped_line);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  // The writer ends once what is queued is written.
  ~LineQueue();

  // Never waits for the descriptor.
  void Push(std::string line);
  // Waits, at most limit, until every queued line is written; false when
  // some are left.
  bool Flush(platform::Duration limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // also the writer thread's, which may outlive this
  bool direct_ = false;             // the writer could not start
};

}  // namespace logging
