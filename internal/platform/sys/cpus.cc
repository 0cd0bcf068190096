#include "platform/sys/cpus.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace platform {
namespace {

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = text.find(by, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Where a hierarchy is mounted: the group it shows at its mount point.
struct Mount {
  std::string root, point;
};

// The mount of the unified hierarchy (cpu_controller false) or of the one
// with the cpu controller.
std::optional<Mount> findMount(std::string_view mountinfo, bool cpu_controller) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto head = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    bool fits = cpu_controller ? tail[0] == "cgroup" && std::ranges::count(split(tail[2], ','), "cpu") > 0
                               : tail[0] == "cgroup2";
    if (fits) return Mount{std::string(head[3]), std::string(head[4])};
  }
  return std::nullopt;
}

// The process's group in the unified hierarchy or in the cpu controller's.
std::optional<std::string> findGroup(std::string_view proc_cgroup, bool cpu_controller) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    auto fields = split(line, ':');  // ID:CONTROLLERS:PATH
    if (fields.size() < 3) continue;
    bool fits = cpu_controller ? std::ranges::count(split(fields[1], ','), "cpu") > 0 : fields[0] == "0";
    if (fits) return std::string(line.substr(fields[0].size() + fields[1].size() + 2));
  }
  return std::nullopt;
}

// One group's limit: cpu.max is "max PERIOD" or "QUOTA PERIOD"; the cpu
// controller's quota is -1 when there is none.
std::optional<double> groupLimit(const std::string& dir, bool cpu_controller, const ReadWhole& read_file) {
  std::optional<long long> quota, period;
  if (cpu_controller) {
    auto q = read_file(dir + "/cpu.cfs_quota_us");
    auto p = read_file(dir + "/cpu.cfs_period_us");
    if (q) quota = number(*q);
    if (p) period = number(*p);
  } else if (auto max = read_file(dir + "/cpu.max")) {
    auto fields = split(*max, ' ');
    if (fields.size() == 2) {
      quota = number(fields[0]);
      period = number(fields[1]);
    }
  }
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> hierarchyLimit(std::string_view proc_cgroup, std::string_view mountinfo, bool cpu_controller,
                                     const ReadWhole& read_file) {
  auto mount = findMount(mountinfo, cpu_controller);
  auto group = findGroup(proc_cgroup, cpu_controller);
  if (!mount || !group) return std::nullopt;
  // The group as seen under the mount point (in a container the mount may
  // show the container's own group as its root).
  std::string relative = *group;
  if (mount->root != "/") {
    if (!relative.starts_with(mount->root)) return std::nullopt;
    relative = relative.substr(mount->root.size());
  }
  std::optional<double> least;
  for (std::string dir = mount->point + relative;;) {
    while (dir.size() > mount->point.size() && dir.ends_with('/')) dir.pop_back();
    if (auto limit = groupLimit(dir, cpu_controller, read_file)) least = std::min(least.value_or(*limit), *limit);
    if (dir.size() <= mount->point.size()) return least;
    dir.erase(dir.rfind('/'));
    if (dir.size() < mount->point.size()) dir = mount->point;
  }
}

}  // namespace

std::optional<double> CgroupCpuLimit(std::string_view proc_cgroup, std::string_view mountinfo,
                                     const ReadWhole& read_file) {
  std::optional<double> least;
  for (bool cpu_controller : {false, true}) {
    if (auto limit = hierarchyLimit(proc_cgroup, mountinfo, cpu_controller, read_file)) {
      least = std::min(least.value_or(*limit), *limit);
    }
  }
  return least;
}

}  // namespace platform
