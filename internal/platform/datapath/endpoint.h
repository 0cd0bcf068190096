// Endpoint: one side of a join on a data-path loop. It owns every read, write
// and half-close the loop makes on its socket, whether the socket is ready
// for them, and, over TLS, the outbox its sealed records wait in. Include
// only from the data path's own files.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/datapath/spares.h"
#include "platform/loop/watch.h"
#include "platform/net/conn.h"
#include "platform/net/tcp_conn.h"

namespace platform::datapath {

enum class Step { kMoved, kBlocked, kEnded, kFailed };

// Whether plain TCP on both sides is copied inside the kernel (splice
// through a pipe); elsewhere it goes through a buffer, as TLS does.
#ifdef __linux__
inline constexpr bool kSpliceSockets = true;
#else
inline constexpr bool kSpliceSockets = false;
#endif

// True on a loop's thread: a join's endpoints, directions and TLS objects are
// touched there only, without locks.
bool OnLoopThread();
// Ends the process (KORVALE_CHECK, in every build) when called elsewhere
// than on a loop's thread: where that state is touched.
void AssertInLoopThread();

struct Join;

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() = default;

  // Whether a loop can move conn: TCP, or TLS over TCP.
  static bool CanAdopt(const Conn& conn);
  // Takes conn when a loop can move it.
  bool Adopt(const ConnPtr& conn);
  // On the loop's thread, once it holds the join: the join it belongs to,
  // the loop's spares, who hears the socket's reports, and over TLS the
  // outbox in place of the socket's BIO.
  void Enter(Join* join, Spares* spares, Watch::OnReady on_ready);
  // Gives the socket's own BIO back (for whoever still holds the connection)
  // and the outbox's buffer to the spares, and lets go of the connection.
  ConnPtr Leave();

  NativeSocket fd() const { return tcp_->native(); }
  // What the loop watches: the socket, and whether a call found it not ready.
  Watch& watch() { return *watch_; }
  bool tls() const { return ssl_ != nullptr; }
  Join& join() const { return *join_; }
  errors::Error OpError(const char* op, errors::Error cause) const { return tcp_->OpError(op, std::move(cause)); }

  // Plain sockets: false once a call found nothing to do, until the loop
  // reports the socket again. TLS calls are always tried: the library may
  // hold records, or need the other readiness.
  bool MayRead() const { return tls() || watch_->readable(); }
  bool MayWrite() const { return tls() || watch_->writable(); }

  // One read of up to n bytes into to: kMoved with got, kEnded at the end of
  // the stream, kBlocked until the next event, kFailed with err.
  Step Read(char* to, size_t n, size_t& got, std::optional<errors::Error>& err);
  // One write of up to n bytes from from, likewise.
  Step Write(const char* from, size_t n, size_t& put, std::optional<errors::Error>& err);
  // Plain sockets, inside the kernel: from the socket into a pipe with room
  // bytes free (pipe_empty: nothing in it yet), and from a pipe holding n
  // bytes into the socket.
  Step SpliceIn(int pipe_in, size_t room, bool pipe_empty, size_t& got, std::optional<errors::Error>& err);
  Step SpliceOut(int pipe_out, size_t n, size_t& put, std::optional<errors::Error>& err);

  // Passes the end of stream on: kMoved once done, kBlocked while a TLS
  // close-notify waits for room (call again on the next event). A connection
  // that cannot take it is closed whole.
  Step CloseWrite();
  // For a direction that failed: the records waiting for the peer are
  // dropped (it is reset when the join ends).
  void DropUnsent();

  // TLS: the library reads kTlsReadAheadBytes at once from now on, rather
  // than a record (the caller holds the budget's room for it).
  void StartReadingAhead();
  bool readsAhead() const { return reads_ahead_; }

  // The TLS outbox: the records the library has sealed, waiting for the
  // socket in a borrowed buffer, to go out in one send. Nothing for plain
  // sockets.
  size_t unsent() const { return out_end_ - out_start_; }
  // Sends what it holds: kMoved once all of it is sent.
  Step SendOut(std::optional<errors::Error>& err);
  // The outbox's buffer, taken now (for a direction about to hold bytes, so
  // that it can always seal them), and given back once all of it is sent.
  Took TakeOutbox();
  void GiveBackOutbox();

 private:
  friend struct OutboxBio;  // the library's writes land in the outbox

  // The error of a failed TLS call, named like the connection's own.
  errors::Error tlsFailure(const char* op, int code, int sys_errno) const;
  // What a TLS read (or write) that returned r did: kMoved with its count,
  // kEnded when a read met the peer's close-notify, kBlocked when the library
  // wants the socket, else kFailed.
  Step tlsStep(int r, bool reading, size_t& moved, std::optional<errors::Error>& err);
  // kEnded, or the peer's reset when an earlier call saw it or the socket
  // holds it.
  Step endOfStream(std::optional<errors::Error>& err);
  // One system call on the socket, retried when interrupted: kMoved with its
  // count, on_zero when it returned 0, kBlocked when the socket has nothing
  // (telling the watch, through blocked, when given), else kFailed named by op.
  template <class Call>
  Step socketStep(Call call, Step on_zero, void (Watch::*blocked)(), const char* op, size_t& moved,
                  std::optional<errors::Error>& err);
  // Points the library's writes at the outbox; false when it cannot (the
  // socket's own BIO stays in place then).
  bool openOutbox();
  void closeOutbox();
  // Sends the outbox without naming the error (kept in out_errno_).
  Step flushOutbox();

  ConnPtr conn_;
  TcpConn* tcp_ = nullptr;
  SSL* ssl_ = nullptr;  // TLS over the socket, or none
  Join* join_ = nullptr;
  Spares* spares_ = nullptr;
  std::optional<Watch> watch_;
  bool reads_ahead_ = false;
  bool reset_ = false;                // a call on the socket has seen the peer's reset
  bool close_notify_sealed_ = false;  // the library has put it in the outbox
  // The outbox: its buffer with bytes [out_start_, out_end_) unsent, the
  // budget's room for the record the library holds when it is full, and the
  // socket's own BIO, given back on Leave.
  BufferPtr out_;
  Room out_record_;
  size_t out_start_ = 0, out_end_ = 0;
  bool out_busy_ = false;  // it filled up: the next one is large
  int out_errno_ = 0;      // the socket refused its bytes
  BIO* socket_bio_ = nullptr;
};

}  // namespace platform::datapath
