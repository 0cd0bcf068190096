// The data path's pieces, shared by its Linux files: a join's endpoints and
// directions, the spares they borrow from, and the one-call reads and writes
// the loops make. Include only from the data path's own files.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/buffered_reader.h"
#include "platform/fd.h"
#include "platform/join.h"
#include "platform/tcp_conn.h"

namespace platform::datapath {

inline constexpr int kPipeBytes = 1 << 20;  // asked for; the system may give less
// A TLS direction's bytes in flight, plain and sealed: large, so that each
// pass encrypts and sends much at once (on loopback every send wakes the
// peer), and taken from the spares only while in flight.
inline constexpr size_t kBufferBytes = 512 * 1024;
inline constexpr size_t kSpares = 16;  // pipes and buffers a loop keeps idle

enum class Step { kMoved, kBlocked, kEnded, kFailed };

struct Pipe {
  UniqueFd out, in;  // read end, write end
  size_t capacity = 0;
};

// A loop's idle pipes and buffers, for the next direction that needs one.
class Spares {
 public:
  std::unique_ptr<Pipe> TakePipe();
  std::unique_ptr<char[]> TakeBuffer();
  void Give(std::unique_ptr<Pipe> pipe) {
    if (pipes_.size() < kSpares) pipes_.push_back(std::move(pipe));
  }
  void Give(std::unique_ptr<char[]> buffer) {
    if (buffers_.size() < kSpares) buffers_.push_back(std::move(buffer));
  }
  void Clear() {
    pipes_.clear();
    buffers_.clear();
  }

 private:
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::vector<std::unique_ptr<char[]>> buffers_;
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
  Join* join = nullptr;
  Spares* spares = nullptr;
  // TLS: the records the library has sealed, waiting for the socket (the
  // library writes into them through an outbox BIO), and the socket's own BIO
  // to give back when the join ends.
  std::unique_ptr<char[]> out;
  size_t out_start = 0, out_end = 0;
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
  std::unique_ptr<char[]> buf;  // while bytes are in flight
  size_t start = 0, end = 0;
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
  bool ready = false;  // on the loop's list of joins to continue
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
// Points the library's writes at ep's outbox; false when it cannot (the
// socket's own BIO stays in place then).
bool openOutbox(Endpoint& ep);
// Gives the socket's BIO back, for whoever still holds the connection.
void closeOutbox(Endpoint& ep);

}  // namespace platform::datapath
