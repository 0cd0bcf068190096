// The Windows half of the data path's memory: what the process may use and
// buffers from the system. No pipes: plain TCP goes through the buffers.
#include <windows.h>

#include "platform/datapath/spares.h"

namespace platform::datapath {

// The machine's memory, or the least its job allows.
size_t MemoryForProcess() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  size_t least = ::GlobalMemoryStatusEx(&status) ? static_cast<size_t>(status.ullTotalPhys) : kLeastBudget;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
    DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0 && job.ProcessMemoryLimit < least)
      least = job.ProcessMemoryLimit;
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 && job.JobMemoryLimit < least) least = job.JobMemoryLimit;
  }
  return least;
}

char* MapBuffer(size_t size) {
  return static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void UnmapBuffer(char* data, size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

void ReturnFreeMemory() {}

Took Spares::newPipe(std::unique_ptr<Pipe>&) { return Took::kFailed; }

bool Spares::GrowPipe(Pipe&) { return false; }

}  // namespace platform::datapath
