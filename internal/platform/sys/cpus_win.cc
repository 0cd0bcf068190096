#include <windows.h>

#include <bit>
#include <thread>

#include "platform/sys/cpus.h"

namespace platform {

// The process's affinity mask (a job object's CPU rate is not read).
unsigned UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) {
    return std::max(std::thread::hardware_concurrency(), 1u);
  }
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace platform
