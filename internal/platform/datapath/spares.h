// The data path's memory: the process's budget of bytes in flight, the pipes
// and mapped buffers charged to it, and each loop's idle ones. Include only
// from the data path's own files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sys/fd.h"

namespace platform::datapath {

// Pipes and buffers start small and grow once their direction fills them:
// a game's packets need little, a bulk transfer moves more per call. Large
// ones let a TLS pass encrypt and send much at once (on loopback every send
// wakes the peer).
inline constexpr size_t kSmallPipeBytes = size_t{64} * 1024;  // the system's default
inline constexpr size_t kPipeBytes = 1 << 20;                 // asked for; the system may give less
inline constexpr size_t kSmallBufferBytes = size_t{64} * 1024;
inline constexpr size_t kBufferBytes = size_t{512} * 1024;
inline constexpr size_t kSpares = 16;  // pipes and buffers of each size a loop keeps idle
// The budget of bytes in flight: this share of the memory the process may
// use, and never less than kLeastBudget.
inline constexpr size_t kBudgetShare = 4;
inline constexpr size_t kLeastBudget = 8 << 20;

// The process's bytes in flight: every buffer and every pipe's capacity is
// charged while it exists, spares included. A direction that cannot get
// room stops reading its source until some is freed.
class MemoryBudget {
 public:
  static MemoryBudget& Get();
  // False when n more bytes would pass the limit.
  bool Take(size_t n);
  void Give(size_t n);
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void SetLimit(size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

 private:
  MemoryBudget();
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
};

struct Pipe {
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  UniqueFd out, in;     // read end, write end
  size_t capacity = 0;  // charged to the budget
};

// Memory mapped for bytes in flight, charged to the budget while it lives.
class Buffer {
 public:
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend class Spares;
  Buffer(char* data, size_t size) : data_(data), size_(size) {}
  char* const data_;
  const size_t size_;
};
using BufferPtr = std::unique_ptr<Buffer>;

// Room in the budget held for memory that is not ours (the TLS library's
// read-ahead), given back on Release or with the holder.
class Room {
 public:
  Room() = default;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() { Release(); }
  // True when n bytes are held, now or already.
  bool Take(size_t n);
  void Release();

 private:
  size_t held_ = 0;
};

// kNoRoom: the budget has none now (wait and try again); kFailed: the system
// refused (out of memory or descriptors).
enum class Took { kTaken, kNoRoom, kFailed };

// What the system provides, in spares_linux.cc and spares_win.cc:
// the bytes the process may use;
size_t MemoryForProcess();
// memory for a buffer straight from the system, so that it goes back when
// freed (null when refused);
char* MapBuffer(size_t size);
void UnmapBuffer(char* data, size_t size);
// and the allocator's free memory given back to the system.
void ReturnFreeMemory();

// A loop's idle pipes and buffers, for the next direction that needs one.
// They are charged to the budget like busy ones, so none is kept long for
// nothing: a loop with an idle join never ends, and the room its spares
// hold may be what another loop's joins wait for.
class Spares {
 public:
  // A small pipe, from the spares or new (kFailed where the system has none).
  Took TakePipe(std::unique_ptr<Pipe>& pipe);
  // Makes a full pipe large; false when it cannot grow.
  bool GrowPipe(Pipe& pipe);
  // A buffer of size (kSmallBufferBytes or kBufferBytes), from the spares or new.
  Took TakeBuffer(size_t size, BufferPtr& buffer);
  // Makes room at the end of a full buffer: moves its bytes [start, end) to
  // the front, into a large buffer when the budget has room for one (the
  // direction is busy).
  void MoveToFront(BufferPtr& buffer, size_t& start, size_t& end);
  void Give(std::unique_ptr<Pipe> pipe);
  void Give(BufferPtr buffer);
  void Clear();
  // Frees the spares no direction took since the last call; true while
  // some are left.
  bool FreeUntaken();

 private:
  // Spares of one kind, the most recently given on top. The ones at the
  // bottom that no take reached since the last FreeUntaken were not needed.
  template <typename T>
  struct Shelf {
    std::vector<T> items;
    size_t untaken = 0;
    bool Take(T& item);
    void Give(T item);
    void FreeUntaken();
    void Clear();
  };

  // A new buffer of size, charged to the budget.
  Took newBuffer(size_t size, BufferPtr& buffer);
  // A new small pipe, charged to the budget.
  Took newPipe(std::unique_ptr<Pipe>& pipe);

  Shelf<std::unique_ptr<Pipe>> pipes_;
  Shelf<BufferPtr> small_, large_;
};

}  // namespace platform::datapath
