// The data path's memory: the process's budget of bytes in flight, the
// mapped buffers charged to it, and the loops' spare pipes and buffers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/datapath/spares_linux.h"
#include "platform/sys/system.h"

namespace platform::datapath {
namespace {

// The bytes the process may use: the least of the machine's memory, its
// control group's limit and its address-space limit.
size_t memoryForProcess() {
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

}  // namespace

MemoryBudget::MemoryBudget() : limit_(std::max(kLeastBudget, memoryForProcess() / kBudgetShare)) {}

MemoryBudget& MemoryBudget::Get() {
  static MemoryBudget* budget = new MemoryBudget;  // never freed: loops may run at exit
  return *budget;
}

bool MemoryBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit()) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

bool Room::Take(size_t n) {
  if (held_ >= n) return true;
  if (!MemoryBudget::Get().Take(n - held_)) return false;
  held_ = n;
  return true;
}

void Room::Release() {
  MemoryBudget::Get().Give(held_);
  held_ = 0;
}

Buffer::~Buffer() {
  ::munmap(data_, size_);
  MemoryBudget::Get().Give(size_);
}

Pipe::~Pipe() { MemoryBudget::Get().Give(capacity); }

Took Spares::TakePipe(std::unique_ptr<Pipe>& pipe) {
  if (!pipes_.empty()) {
    pipe = std::move(pipes_.back());
    pipes_.pop_back();
    return Took::kTaken;
  }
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

Took Spares::TakeBuffer(size_t size, BufferPtr& buffer) {
  auto& spare = size == kBufferBytes ? large_ : small_;
  if (!spare.empty()) {
    buffer = std::move(spare.back());
    spare.pop_back();
    return Took::kTaken;
  }
  Took took = newBuffer(size, buffer);
  // A busy direction makes do with a small buffer rather than wait.
  if (took == Took::kNoRoom && size != kSmallBufferBytes) return TakeBuffer(kSmallBufferBytes, buffer);
  return took;
}

Took Spares::newBuffer(size_t size, BufferPtr& buffer) {
  if (!MemoryBudget::Get().Take(size)) return Took::kNoRoom;
  // Mapped, not allocated: unmapped when freed, so that resident memory
  // falls back once a load has passed.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    MemoryBudget::Get().Give(size);
    errno = ENOMEM;
    return Took::kFailed;
  }
  buffer.reset(new Buffer(static_cast<char*>(data), size));
  return Took::kTaken;
}

void Spares::MoveToFront(BufferPtr& buffer, size_t& start, size_t& end) {
  BufferPtr large;
  if (buffer->size() == kSmallBufferBytes) {
    if (!large_.empty()) {
      large = std::move(large_.back());
      large_.pop_back();
    } else if (newBuffer(kBufferBytes, large) != Took::kTaken) {
      large.reset();
    }
  }
  if (large) {
    std::memcpy(large->data(), buffer->data() + start, end - start);
    Give(std::move(buffer));
    buffer = std::move(large);
  } else if (start > 0) {
    std::memmove(buffer->data(), buffer->data() + start, end - start);
  }
  end -= start;
  start = 0;
}

void Spares::Give(std::unique_ptr<Pipe> pipe) {
  if (pipes_.size() < kSpares) pipes_.push_back(std::move(pipe));
}

void Spares::Give(BufferPtr buffer) {
  auto& spare = buffer->size() == kBufferBytes ? large_ : small_;
  if (spare.size() < kSpares) spare.push_back(std::move(buffer));
}

void Spares::Clear() {
  pipes_.clear();
  small_.clear();
  large_.clear();
}

}  // namespace platform::datapath
