// How many CPUs the process may keep busy at once: what sizes its thread
// pools (the data-path loops), as container-aware programs size theirs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The CPUs the calling thread's affinity mask allows, fewer where a control
// group's CPU quota gives less time (rounded up); at least 1.
unsigned UsableCpus();

// Reads a file whole; none when it cannot be read.
using ReadWhole = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU time the control groups allow, in CPUs (a quota of 150 ms per
// 100 ms reads 1.5): the smallest limit of the process's group and each of
// its parents, in the unified hierarchy (cpu.max) and in the cpu
// controller's (cpu.cfs_quota_us and cpu.cfs_period_us). None when no group
// sets one. proc_cgroup and mountinfo are the texts of /proc/self/cgroup and
// /proc/self/mountinfo.
std::optional<double> CgroupCpuLimit(std::string_view proc_cgroup, std::string_view mountinfo,
                                     const ReadWhole& read_file);

}  // namespace platform
