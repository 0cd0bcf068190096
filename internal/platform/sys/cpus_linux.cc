#include <sched.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sys/cpus.h"

namespace platform {
namespace {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();  // more CPUs than the set holds: all of them, as the system counts
}

}  // namespace

unsigned UsableCpus() {
  unsigned cpus = affinityCpus();
  auto limit = CgroupCpuLimit(readWhole("/proc/self/cgroup").value_or(""),
                              readWhole("/proc/self/mountinfo").value_or(""), readWhole);
  if (limit) cpus = std::min(cpus, static_cast<unsigned>(std::ceil(*limit)));
  return std::max(cpus, 1u);
}

}  // namespace platform
