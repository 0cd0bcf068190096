/*
 * Counts a process's descriptors and threads by listing directories under /proc. UsageOf takes one
 * reading; SteadyUsageOf repeats it until it stops changing, which suits a baseline, and
 * SettlesWithin repeats it until it is no higher than that baseline. A process that vanishes gives
 * -1 and not an exception.
 */
#include "support/proc_usage.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "support/wait.h"

namespace testsupport {
namespace {

int entries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  // An error part way discards the count, so a partial number is not mistaken for a reading.
  return ec ? -1 : n;
}

}  // namespace

ProcessUsage UsageOf(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return ProcessUsage{entries(proc + "/fd"), entries(proc + "/task")};
}

std::string DescribeFds(pid_t pid) {
  std::ostringstream out;
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(it->path(), link_ec);
    // A descriptor closed between the listing and the lookup shows as "?".
    out << it->path().filename().string() << " -> " << (link_ec ? "?" : target.string()) << "\n";
  }
  return out.str();
}

ProcessUsage SteadyUsageOf(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  ProcessUsage last = UsageOf(pid);
  int same = 1;
  while (same < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ProcessUsage now = UsageOf(pid);
    // Descriptor counts of 8, 9, 9, 9 with steady threads give same = 1, 1, 2, 3: a change goes
    // back to 1 because the new reading is the first of its own run. A vanished process reads -1
    // repeatedly and so counts as steady.
    same = now.fds == last.fds && now.threads == last.threads ? same + 1 : 1;
    last = now;
  }
  return last;
}

bool SettlesWithin(pid_t pid, const ProcessUsage& baseline, std::chrono::milliseconds bound, ProcessUsage* last) {
  ProcessUsage seen;
  bool settled = WaitFor(
      [&] {
        seen = UsageOf(pid);
        // Within rejects -1, so a process that has ended does not pass as settled.
        return seen.Within(baseline);
      },
      bound);
  if (last != nullptr) *last = seen;
  return settled;
}

std::ostream& operator<<(std::ostream& os, const ProcessUsage& u) {
  return os << "{fds " << u.fds << ", threads " << u.threads << "}";
}

}  // namespace testsupport
