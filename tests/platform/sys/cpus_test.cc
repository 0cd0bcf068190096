// The CPUs the process may use: its affinity mask and its control groups'
// CPU quotas.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "platform/sys/cpus.h"

namespace {

// In a mountinfo line the fourth field is the directory of the file system that is mounted, the
// fifth is where, and the type follows the lone dash.
constexpr const char* kUnifiedMount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Here the cpu controller has a hierarchy of its own, so its quota is not under the unified mount.
// The "shared:9" field is optional, so the dash does not stand at a fixed position, and "cpuset"
// must not be taken for "cpu".
constexpr const char* kHybridMounts =
    "30 24 0:26 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "31 24 0:27 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 24 0:28 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

TEST(CgroupCpuLimit, SmallestQuotaOfTheGroupAndItsParents) {
  struct Case {
    const char* name;
    std::string proc_cgroup, mountinfo;
    std::map<std::string, std::string> files;
    std::optional<double> want;
  };
  // The expected value is quota divided by period. In the parent case /a/b/c gives 400000 / 100000
  // = 4 and /a gives 2; /a/b has no file and is passed over, so the answer is 2. In the container
  // case the group is itself the root of the mount, so its quota is read directly in
  // /sys/fs/cgroup. "max", a quota of -1 and unreadable numbers set no limit.
  const Case cases[] = {
      {"no quota anywhere",
       "0::/user.slice/app\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"the group's own", "0::/app\n", kUnifiedMount, {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 1.5},
      {"a parent's smaller one",
       "0::/a/b/c\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/a/b/c/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2.0},
      {"the root group", "0::/\n", kUnifiedMount, {{"/sys/fs/cgroup/cpu.max", "50000 100000"}}, 0.5},
      {"a container's own group mounted as the root",
       "0::/docker/ab12\n",
       "40 30 0:26 /docker/ab12 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       3.0},
      {"the cpu controller's hierarchy",
       "4:cpu,cpuacct:/batch\n0::/batch\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2.5},
      {"no cgroup files at all", "0::/\n", "", {}, std::nullopt},
      {"unreadable numbers",
       "0::/app\n",
       kUnifiedMount,
       {{"/sys/fs/cgroup/app/cpu.max", "lots 100000\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the file system: a path outside the case's map reads as a file that does not
    // exist.
    auto read = [&c](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    // Comparing doubles exactly works because the expected quotients, such as 1.5 and 2.5, have
    // exact binary values.
    EXPECT_EQ(platform::CgroupCpuLimit(c.proc_cgroup, c.mountinfo, read), c.want);
  }
}

#ifdef __linux__
// A thread pinned to one CPU counts one, whatever the machine has.
TEST(UsableCpus, FollowsTheAffinityMask) {
  // With pid 0 the affinity calls act on the calling thread, so the pinning ends with this thread
  // and the rest of the test program keeps its mask.
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // The search needs no upper bound: the mask of a running thread has at least one CPU set.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(platform::UsableCpus(), 1u);
  }).join();
  EXPECT_GE(platform::UsableCpus(), 1u);
}
#endif

}  // namespace
