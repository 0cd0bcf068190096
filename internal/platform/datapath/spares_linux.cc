// The Linux half of the data path's memory: what the process may use,
// mapped buffers, and pipes for copies inside the kernel.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/datapath/spares.h"
#include "platform/sys/system.h"

namespace platform::datapath {

// The least of the machine's memory, its control group's limit and its
// address-space limit.
size_t MemoryForProcess() {
  size_t least = static_cast<size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (!line.starts_with("0::")) continue;  // the unified hierarchy's entry
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    unsigned long long bytes = 0;
    if (max >> bytes && bytes > 0) least = std::min<size_t>(least, bytes);  // "max" reads as no number
  }
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) least = std::min<size_t>(least, as.rlim_cur);
  return least;
}

char* MapBuffer(size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return data == MAP_FAILED ? nullptr : static_cast<char*>(data);
}

void UnmapBuffer(char* data, size_t size) { ::munmap(data, size); }

// Only glibc's allocator has free memory to give back: under a sanitizer's
// own allocator, malloc_trim walks arenas that glibc never set up.
void ReturnFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::malloc_trim(0);
#endif
}

Took Spares::newPipe(std::unique_ptr<Pipe>& pipe) {
  if (!MemoryBudget::Get().Take(kSmallPipeBytes)) return Took::kNoRoom;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
    MemoryBudget::Get().Give(kSmallPipeBytes);
    return Took::kFailed;
  }
  // The last descriptors below the limit stay for what cannot do without
  // (a reconnect, a handshake, a token save): a pipe is only a shortcut.
  if (static_cast<uint64_t>(ends[1]) + kReservedDescriptors >= OpenFileLimit()) {
    ::close(ends[0]);
    ::close(ends[1]);
    MemoryBudget::Get().Give(kSmallPipeBytes);
    return Took::kFailed;
  }
  pipe = std::make_unique<Pipe>();
  pipe->out.reset(ends[0]);
  pipe->in.reset(ends[1]);
  pipe->capacity = kSmallPipeBytes;
  int size = ::fcntl(pipe->in.get(), F_GETPIPE_SZ);
  if (size > 0 && static_cast<size_t>(size) < kSmallPipeBytes) {  // the system made it smaller
    MemoryBudget::Get().Give(kSmallPipeBytes - static_cast<size_t>(size));
    pipe->capacity = static_cast<size_t>(size);
  }
  return Took::kTaken;
}

bool Spares::GrowPipe(Pipe& pipe) {
  if (pipe.capacity >= kPipeBytes || !MemoryBudget::Get().Take(kPipeBytes - pipe.capacity)) return false;
  ::fcntl(pipe.in.get(), F_SETPIPE_SZ, static_cast<int>(kPipeBytes));  // past the user's limit it stays as it is
  int size = ::fcntl(pipe.in.get(), F_GETPIPE_SZ);
  size_t now = size > 0 ? static_cast<size_t>(size) : pipe.capacity;
  MemoryBudget::Get().Give(kPipeBytes - std::max(now, pipe.capacity));
  bool grew = now > pipe.capacity;
  pipe.capacity = std::max(now, pipe.capacity);
  return grew;
}

}  // namespace platform::datapath
