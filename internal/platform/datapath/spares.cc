// The data path's memory: the process's budget of bytes in flight, the
// mapped buffers charged to it, and the loops' spare pipes and buffers. What
// the system provides is in spares_linux.cc and spares_win.cc.
#include "platform/datapath/spares.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::datapath {

MemoryBudget::MemoryBudget() : limit_(std::max(kLeastBudget, MemoryForProcess() / kBudgetShare)) {}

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
  UnmapBuffer(data_, size_);
  MemoryBudget::Get().Give(size_);
}

Pipe::~Pipe() { MemoryBudget::Get().Give(capacity); }

template <typename T>
bool Spares::Shelf<T>::Take(T& item) {
  if (items.empty()) return false;
  item = std::move(items.back());
  items.pop_back();
  untaken = std::min(untaken, items.size());
  return true;
}

template <typename T>
void Spares::Shelf<T>::Give(T item) {
  if (items.size() < kSpares) items.push_back(std::move(item));
}

template <typename T>
void Spares::Shelf<T>::FreeUntaken() {
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(untaken));
  untaken = items.size();
}

template <typename T>
void Spares::Shelf<T>::Clear() {
  items.clear();
  untaken = 0;
}

Took Spares::TakePipe(std::unique_ptr<Pipe>& pipe) {
  if (pipes_.Take(pipe)) return Took::kTaken;
  return newPipe(pipe);
}

Took Spares::TakeBuffer(size_t size, BufferPtr& buffer) {
  if ((size == kBufferBytes ? large_ : small_).Take(buffer)) return Took::kTaken;
  Took took = newBuffer(size, buffer);
  // A busy direction makes do with a small buffer rather than wait.
  if (took == Took::kNoRoom && size != kSmallBufferBytes) return TakeBuffer(kSmallBufferBytes, buffer);
  return took;
}

Took Spares::newBuffer(size_t size, BufferPtr& buffer) {
  if (!MemoryBudget::Get().Take(size)) return Took::kNoRoom;
  // Mapped, not allocated: unmapped when freed, so that resident memory
  // falls back once a load has passed.
  char* data = MapBuffer(size);
  if (data == nullptr) {
    MemoryBudget::Get().Give(size);
    errno = ENOMEM;
    return Took::kFailed;
  }
  buffer.reset(new Buffer(data, size));
  return Took::kTaken;
}

void Spares::MoveToFront(BufferPtr& buffer, size_t& start, size_t& end) {
  BufferPtr large;
  if (buffer->size() == kSmallBufferBytes) {
    if (!large_.Take(large) && newBuffer(kBufferBytes, large) != Took::kTaken) {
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

void Spares::Give(std::unique_ptr<Pipe> pipe) { pipes_.Give(std::move(pipe)); }

void Spares::Give(BufferPtr buffer) { (buffer->size() == kBufferBytes ? large_ : small_).Give(std::move(buffer)); }

void Spares::Clear() {
  pipes_.Clear();
  small_.Clear();
  large_.Clear();
}

bool Spares::FreeUntaken() {
  pipes_.FreeUntaken();
  small_.FreeUntaken();
  large_.FreeUntaken();
  return !pipes_.items.empty() || !small_.items.empty() || !large_.items.empty();
}

}  // namespace platform::datapath
