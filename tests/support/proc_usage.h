// What a running process holds, read from /proc: its open descriptors and its
// threads. Tests compare these against a reading taken while the process was
// idle, to find descriptors or threads that a connection left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>

namespace testsupport {

struct ProcessUsage {
  int fds = -1;      // entries of /proc/PID/fd; -1 when unreadable
  int threads = -1;  // entries of /proc/PID/task; -1 when unreadable

  // Both readings taken, neither above `bound`'s.
  bool Within(const ProcessUsage& bound) const {
    return fds >= 0 && threads >= 0 && fds <= bound.fds && threads <= bound.threads;
  }
};

ProcessUsage UsageOf(pid_t pid);

// UsageOf once three readings 100 ms apart agree (or after `bound`): a
// process that has just been sent something may still be making what it
// waits with (a connection makes its wake-up event on its first wait).
ProcessUsage SteadyUsageOf(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(5));

// What each descriptor points at, one "N -> target" a line, for failure messages.
std::string DescribeFds(pid_t pid);

// Waits until the process holds no more than `baseline`, since descriptors and
// threads of connections that just ended go a moment later. False after
// `bound`; `last` (when given) gets the last reading.
bool SettlesWithin(pid_t pid, const ProcessUsage& baseline, std::chrono::milliseconds bound,
                   ProcessUsage* last = nullptr);

std::ostream& operator<<(std::ostream& os, const ProcessUsage& u);

}  // namespace testsupport
