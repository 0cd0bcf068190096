// The data path's pieces, shared by its Linux files: a join's endpoints and
// directions, the spares they borrow from, and the one-call reads and writes
// the loops make. Include only from the data path's own files.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/datapath/join.h"
#include "platform/datapath/linger.h"
#include "platform/net/buffered_reader.h"
#include "platform/net/tcp_conn.h"
#include "platform/sys/fd.h"

namespace platform::datapath {

// Pipes and buffers start small and grow once their direction fills them:
// a game's packets need little, a bulk transfer moves more per call. Large
// ones let a TLS pass encrypt and send much at once (on loopback every send
// wakes the peer).
inline constexpr size_t kSmallPipeBytes = 64 * 1024;  // the system's default
inline constexpr size_t kPipeBytes = 1 << 20;         // asked for; the system may give less
inline constexpr size_t kSmallBufferBytes = 64 * 1024;
inline constexpr size_t kBufferBytes = 512 * 1024;
inline constexpr size_t kSpares = 16;  // pipes and buffers of each size a loop keeps idle
// Descriptors below the open-file limit that pipes leave for the rest.
inline constexpr uint64_t kReservedDescriptors = 64;
// The budget of bytes in flight: this share of the memory the process may
// use, and never less than kLeastBudget.
inline constexpr size_t kBudgetShare = 4;
inline constexpr size_t kLeastBudget = 8 << 20;

enum class Step { kMoved, kBlocked, kEnded, kFailed };

// True on a loop's thread: a join's endpoints, directions and TLS objects are
// touched there only, without locks. Checked with assert (debug and
// sanitizer builds) where that state is touched.
bool OnLoopThread();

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
  UniqueFd out, in;  // read end, write end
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

// A loop's idle pipes and buffers, for the next direction that needs one.
class Spares {
 public:
  // A small pipe, from the spares or new.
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

 private:
  // A new buffer of size, charged to the budget.
  Took newBuffer(size_t size, BufferPtr& buffer);

  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::vector<BufferPtr> small_, large_;
};

struct Join;

struct Endpoint {
  ConnPtr conn;
  TcpConn* tcp = nullptr;
  SSL* ssl = nullptr;  // TLS over the socket, or none
  // Plain sockets: false once a call found nothing to do, until epoll
  // reports the socket again (edge-triggered). TLS calls are always tried:
  // the library may hold records, or need the other readiness.
  bool readable = true;
  bool writable = true;
  bool reads_ahead = false;  // TLS: the library reads kTlsReadAheadBytes at once, else a record
  Join* join = nullptr;
  Spares* spares = nullptr;
  // TLS: the records the library has sealed, waiting for the socket (the
  // library writes into them through an outbox BIO), and the socket's own BIO
  // to give back when the join ends.
  BufferPtr out;
  Room out_record;  // the library's record waiting for the outbox, counted with it
  size_t out_start = 0, out_end = 0;
  bool out_busy = false;  // it filled up: the next one is large
  int out_errno = 0;  // the socket refused them
  BIO* socket_bio = nullptr;

  int fd() const { return tcp->native(); }
  size_t unsent() const { return out_end - out_start; }
  bool mayRead() const { return ssl != nullptr || readable; }
  bool mayWrite() const { return ssl != nullptr || writable; }
};

struct Direction {
  Endpoint* src = nullptr;
  Endpoint* dst = nullptr;
  bool in_kernel = false;       // splice through a pipe, else the buffer
  std::string held;             // bytes the source's reader held: they go first
  size_t held_sent = 0;
  BufferPtr buf;                // while bytes are in flight
  Room read_ahead;              // a TLS source's read buffer, counted while buf is held
  size_t start = 0, end = 0;
  bool busy = false;            // it filled its buffer: the next one is large
  std::unique_ptr<Pipe> pipe;   // while bytes are in flight
  size_t in_pipe = 0;
  bool full = false;            // the last fill found no room: drain first
  bool src_ended = false;       // end of stream, or a failure (then result says which)
  bool failed = false;          // what was in flight is dropped
  bool shutdown_sent = false;   // TLS: the close-notify is written, maybe not yet sent
  bool done = false;            // the destination's sending side is closed
  errors::Status result;

  size_t pending() const {
    return failed ? 0 : held.size() - held_sent + (end - start) + in_pipe + dst->unsent();
  }
};

struct Join {
  Endpoint a, b;
  Direction a_to_b, b_to_a;
  JoinEnd on_end;
  bool finished = false;
  bool ready = false;      // on the loop's list of joins to continue
  bool wants_room = false; // a direction found no room in the budget
  bool starved = false;    // on the loop's list of joins waiting for room
  // Once a direction failed: how long the other may take to deliver the rest.
  std::optional<Linger> other_side_limit;
};

// A connection whose reply line a loop waits for.
struct LineWait {
  Endpoint ep;
  std::shared_ptr<BufferedReader> reader;
  Deadline deadline;
  std::function<void(errors::Status)> ready;
  std::multimap<Deadline, LineWait*>::iterator timer;
  bool finished = false;
};

// One read of up to n bytes into to: kMoved with got, kEnded at the end of
// the stream, kBlocked until the next event, kFailed with err.
Step readSome(Endpoint& ep, char* to, size_t n, size_t& got, std::optional<errors::Error>& err);
// One write of up to n bytes from from, likewise.
Step writeSome(Endpoint& ep, const char* from, size_t n, size_t& put, std::optional<errors::Error>& err);

// TLS endpoints write through an outbox: the sealed records wait in a
// borrowed buffer and go out in one send. sendOut sends what it holds
// (kFailed leaves the socket's errno in out_errno).
Step sendOut(Endpoint& ep);
// The outbox's buffer, taken now (for a direction about to hold bytes, so
// that it can always seal them), and given back once all of it is sent.
Took takeOutbox(Endpoint& ep);
void giveBackOutbox(Endpoint& ep);
// Points the library's writes at ep's outbox; false when it cannot (the
// socket's own BIO stays in place then).
bool openOutbox(Endpoint& ep);
// Gives the socket's BIO back, for whoever still holds the connection.
void closeOutbox(Endpoint& ep);

}  // namespace platform::datapath
