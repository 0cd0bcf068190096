// korvale-load: the benchmark's load generator and its servers (scripts/bench.sh).
// Plain POSIX sockets, none of the tunnel's own code: the direct chain then
// measures loopback and this tool alone. Linux only.
//
//   korvale-load server ADDR [--sink]
//       Echo server, one thread per connection: every byte goes back, and the
//       write side is closed after the client's end of stream. With --sink it
//       reads everything instead and, after the client's end of stream, sends
//       16 bytes (count, then checksum, each a little-endian uint64) and
//       closes. Prints "listening on HOST:PORT" first (port 0 picks one).
//   korvale-load forward ADDR --to TARGET
//       The baseline a tunnel is measured against: a minimal forwarder, one
//       connection to TARGET for each one accepted, bytes moved each way by
//       splice(2) through a pipe on a thread of its own, each end of stream
//       passed on as a half-close. Prints "listening on HOST:PORT" first.
//   korvale-load send ADDR -n BYTES        (against a --sink server)
//       One way: streams BYTES of the pattern, closes its write side, and
//       checks the sink's count and checksum against its own.
//   korvale-load bidir ADDR -n BYTES [--name HOST]  (against an echo server)
//       Both ways at once: sends BYTES while reading the echo, then checks
//       that exactly BYTES came back, each equal to the pattern, then EOF.
//   korvale-load ping ADDR -r ROUNDS -s SIZE [--name HOST]   (echo)
//       ROUNDS round trips of SIZE bytes on one connection, each echo checked;
//       a first round, unmeasured, absorbs a tunnel's set-up of the connection.
//       With --name (bidir and ping), a game handshake naming HOST goes first
//       and its echo is read back before the run: a relay's shared name port.
//   korvale-load conns ADDR -k K [-P PID] [--name HOST]  (echo; with a name,
//                                              a game handshake naming HOST first)
//       Opens K connections at once and holds them; each sends 64 bytes of
//       its own and checks their echo. setup_ms is the time from the first
//       socket to the last echo. With all K open, VmRSS and Threads of PID
//       are read from /proc. With -H, it then says "holding" on stderr and
//       holds them SECONDS more, for a look at the programs from outside.
//       Then every write side is closed and each connection must end with a
//       clean EOF.
//   korvale-load silent ADDR -k K -H SECONDS [-A SOURCES]
//       Noise at a server's door: K connections that send nothing, from the
//       source addresses 127.0.1.1 to 127.0.1.SOURCES (default 40) in turn,
//       each one the server closes opened again at once, for SECONDS. Says
//       "holding" on stderr once all K are open; prints how many were opened
//       in all. SIGTERM ends it early, as success. Loopback IPv4 only.
//
// Client modes take -t SECONDS (default 120), the deadline of the whole run:
// every wait polls with the time left, so nothing hangs. BYTES takes K, M, G
// (powers of 1024). The pattern is a counter-based pseudo-random stream, so
// any offset can be regenerated to check what comes back; each of the K
// connections has a stream of its own, so crossed connections show.
//
// Output: one line of key=value pairs on success (exit 0), such as
//   mode=send bytes=16777216 secs=0.014384 mbps=1166.4 ok=1
//   mode=ping rounds=500 size=64 p50_us=18.0 p99_us=41.0 max_us=71.5 ok=1
//   mode=conns k=200 setup_ms=51.4 pid=4242 rss_kb=10752 threads=403 ok=1
//   mode=silent k=256 opened=10452 ok=1
// mbps is 10^6 bytes per second of BYTES, the bytes one way (bidir moves them
// both ways in that time), timed from the connect to the last check, so a
// tunnel's set-up of the connection is in it. A failure prints the reason on
// stderr and exits 1; a bad command line exits 2.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/datapath/join.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Status = std::expected<void, std::string>;
template <typename T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> Fail(std::string what) { return std::unexpected(std::move(what)); }

// "op: text of errno", safe from any thread.
std::string ErrnoText(const std::string& op, int err = errno) {
  return op + ": " + std::error_code(err, std::generic_category()).message();
}

constexpr size_t kChunkBytes = 256 * 1024;
constexpr size_t kProbeBytes = 64;
constexpr size_t kSinkReplyBytes = 16;
constexpr int kListenBacklog = 4096;
constexpr auto kServerIdle = 60s;  // a server connection silent this long is dropped
constexpr auto kDefaultDeadline = 120s;
constexpr uint64_t kStreamSeed = 0x6b6f7276616c65;  // the send, bidir and ping stream

// Owns one descriptor; moves, does not copy.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An absolute point by which a whole run must be over.
struct Deadline {
  Clock::time_point at;
  // Milliseconds left for poll, rounded up so that a wait never ends early.
  int PollMs() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }
  bool Passed() const { return Clock::now() >= at; }
};

// Waits until fd is ready for events (or has an error or hang-up to report);
// fails when the deadline passes first.
Result<short> WaitFor(int fd, short events, const Deadline& deadline, const std::string& what) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, deadline.PollMs());
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return Fail(ErrnoText("poll"));
    if (n == 0 && deadline.Passed()) return Fail("timed out " + what);
  }
}

// ---- addresses ----

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Endpoint> Resolve(const std::string& text, bool passive) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Fail("address \"" + text + "\": want HOST:PORT");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("address \"" + text + "\": " + ::gai_strerror(rc));
  }
  Endpoint ep;
  std::memcpy(&ep.addr, found->ai_addr, found->ai_addrlen);
  ep.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return ep;
}

std::string Format(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return addr.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Starts a non-blocking connect; the caller waits for writability and then
// asks FinishConnect.
Result<Fd> StartConnect(const Endpoint& ep) {
  Fd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(ErrnoText("socket"));
  SetNoDelay(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) < 0 && errno != EINPROGRESS) {
    return Fail(ErrnoText("connect"));
  }
  return fd;
}

Status FinishConnect(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Fail(ErrnoText("connect"));
  if (err != 0) return Fail(ErrnoText("connect", err));
  return {};
}

Result<Fd> Dial(const Endpoint& ep, const Deadline& deadline) {
  auto fd = StartConnect(ep);
  if (!fd) return fd;
  if (auto ready = WaitFor(fd->get(), POLLOUT, deadline, "connecting"); !ready) return Fail(ready.error());
  if (auto done = FinishConnect(fd->get()); !done) return Fail(done.error());
  return fd;
}

// ---- the pattern and the checksum ----

// Word index of the stream with the given seed (splitmix64's output function).
uint64_t PatternWord(uint64_t seed, uint64_t index) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ULL + index * 0xbf58476d1ce4e5b9ULL + 1;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The stream's bytes [offset, offset + out.size()): its words in native order.
void FillPattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size() && (offset + i) % 8 != 0) {  // into the first whole word
    uint64_t pos = offset + i;
    uint64_t word = PatternWord(seed, pos / 8);
    out[i++] = reinterpret_cast<const uint8_t*>(&word)[pos % 8];
  }
  for (uint64_t index = (offset + i) / 8; i + 8 <= out.size(); i += 8, ++index) {
    uint64_t word = PatternWord(seed, index);
    std::memcpy(out.data() + i, &word, 8);
  }
  if (i < out.size()) {
    uint64_t word = PatternWord(seed, (offset + i) / 8);
    std::memcpy(out.data() + i, &word, out.size() - i);
  }
}

// A running checksum of a byte stream, however it is cut into pieces: every
// step is a bijection of the state, so one changed word always shows, and
// order matters.
class Checksum {
 public:
  void Add(std::span<const uint8_t> bytes) {
    count_ += bytes.size();
    size_t i = 0;
    while (tail_len_ > 0 && tail_len_ < 8 && i < bytes.size()) tail_[tail_len_++] = bytes[i++];
    if (tail_len_ == 8) {
      Mix(Load(tail_));
      tail_len_ = 0;
    }
    for (; i + 8 <= bytes.size(); i += 8) Mix(Load(bytes.data() + i));
    for (; i < bytes.size(); ++i) tail_[tail_len_++] = bytes[i];
  }
  uint64_t count() const { return count_; }
  uint64_t Value() const {
    Checksum end = *this;
    if (end.tail_len_ > 0) {
      std::fill(end.tail_ + end.tail_len_, end.tail_ + 8, uint8_t{0});
      end.Mix(Load(end.tail_));
    }
    end.Mix(count_);
    return end.state_;
  }

 private:
  static uint64_t Load(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  void Mix(uint64_t word) {
    uint64_t x = state_ ^ word;
    state_ = ((x << 23) | (x >> 41)) * 0x9e3779b97f4a7c15ULL;
  }
  uint64_t state_ = 0x243f6a8885a308d3ULL;
  uint64_t count_ = 0;
  uint8_t tail_[8] = {};
  size_t tail_len_ = 0;
};

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The next bytes to send of a stream of `total` pattern bytes.
class PatternSource {
 public:
  PatternSource(uint64_t seed, uint64_t total) : seed_(seed), total_(total), buf_(new uint8_t[kChunkBytes]) {}
  bool Done() const { return made_ == total_ && pos_ == len_; }
  std::span<const uint8_t> Pending() {
    if (pos_ == len_ && made_ < total_) {
      len_ = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, total_ - made_));
      FillPattern(seed_, made_, {buf_.get(), len_});
      sum_.Add({buf_.get(), len_});
      made_ += len_;
      pos_ = 0;
    }
    return {buf_.get() + pos_, len_ - pos_};
  }
  void Consume(size_t n) { pos_ += n; }
  const Checksum& sum() const { return sum_; }

 private:
  uint64_t seed_, total_, made_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, len_ = 0;
  Checksum sum_;
};

// Checks received bytes against the stream, in order.
class PatternCheck {
 public:
  explicit PatternCheck(uint64_t seed) : seed_(seed), want_(new uint8_t[kChunkBytes]) {}
  uint64_t offset() const { return offset_; }
  Status Check(std::span<const uint8_t> got) {
    while (!got.empty()) {
      size_t n = std::min(got.size(), kChunkBytes);
      FillPattern(seed_, offset_, {want_.get(), n});
      if (std::memcmp(got.data(), want_.get(), n) != 0) {
        size_t i = 0;
        while (got[i] == want_[i]) ++i;
        char text[128];
        std::snprintf(text, sizeof text, "byte %llu differs: got 0x%02x, want 0x%02x",
                      static_cast<unsigned long long>(offset_ + i), got[i], want_[i]);
        return Fail(text);
      }
      offset_ += n;
      got = got.subspan(n);
    }
    return {};
  }

 private:
  uint64_t seed_;
  uint64_t offset_ = 0;
  std::unique_ptr<uint8_t[]> want_;
};

// ---- servers ----

// Writes all of bytes to a blocking socket whose send time-out bounds each wait.
bool SendAllBlocking(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void ServeEcho(Fd conn) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
  for (;;) {
    ssize_t n = ::recv(conn.get(), buf.get(), kChunkBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // reset or idle past kServerIdle: the client reports it
    if (n == 0) break;
    if (!SendAllBlocking(conn.get(), buf.get(), static_cast<size_t>(n))) return;
  }
  ::shutdown(conn.get(), SHUT_WR);
}

void ServeSink(Fd conn) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
  Checksum sum;
  for (;;) {
    ssize_t n = ::recv(conn.get(), buf.get(), kChunkBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    sum.Add({buf.get(), static_cast<size_t>(n)});
  }
  uint8_t reply[kSinkReplyBytes];
  PutLe64(reply, sum.count());
  PutLe64(reply + 8, sum.Value());
  if (SendAllBlocking(conn.get(), reply, sizeof reply)) ::shutdown(conn.get(), SHUT_WR);
}

int RunServer(const Endpoint& ep, const std::function<void(Fd)>& serve) {
  Fd listener(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (listener.get() < 0 || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) < 0 ||
      ::listen(listener.get(), kListenBacklog) < 0) {
    std::fprintf(stderr, "korvale-load: server: %s\n", ErrnoText("listen").c_str());
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  std::printf("listening on %s\n", Format(bound, bound_len).c_str());
  std::fflush(stdout);
  timeval idle{std::chrono::duration_cast<std::chrono::seconds>(kServerIdle).count(), 0};
  for (;;) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(100ms);  // out of descriptors: let some connections end
      }
      continue;
    }
    SetNoDelay(conn.get());
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    try {
      // Detached: each connection ends on its own, within kServerIdle of going quiet.
      std::thread(serve, std::move(conn)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is closed, and the client says so.
    }
  }
}

// Moves bytes from `from` to `to` through a pipe until from's end of stream,
// then half-closes `to`; a failure on either side shuts both down.
void SpliceOneWay(int from, int to) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
    return;
  }
  Fd out(pipe_fds[0]), in(pipe_fds[1]);
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    ssize_t got = ::splice(from, nullptr, in.get(), nullptr, kChunk, SPLICE_F_MOVE);
    if (got == 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    if (got < 0) break;
    for (ssize_t left = got; left > 0;) {
      ssize_t put = ::splice(out.get(), nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (put <= 0) {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      left -= put;
    }
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

void ServeForward(Fd client, Endpoint target) {
  Fd server(::socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0 || ::connect(server.get(), reinterpret_cast<const sockaddr*>(&target.addr), target.len) < 0) {
    return;  // the client sees its connection close
  }
  SetNoDelay(server.get());
  std::thread back;
  try {
    back = std::thread(SpliceOneWay, server.get(), client.get());
  } catch (const std::system_error&) {
    return;
  }
  SpliceOneWay(client.get(), server.get());
  back.join();
}

// ---- clients ----

Status SendAll(int fd, std::span<const uint8_t> bytes, const Deadline& deadline, const char* what) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w > 0) {
      bytes = bytes.subspan(static_cast<size_t>(w));
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto ready = WaitFor(fd, POLLOUT, deadline, std::string("sending ") + what); !ready) {
        return Fail(ready.error());
      }
    } else {
      return Fail(ErrnoText(std::string("send ") + what));
    }
  }
  return {};
}

// Reads exactly out.size() bytes; the end of the stream before that is a failure.
Status RecvExact(int fd, std::span<uint8_t> out, const Deadline& deadline, const char* what) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return Fail(std::string("stream ended after ") + std::to_string(got) + " of " + std::to_string(out.size()) +
                  " bytes of " + what);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = WaitFor(fd, POLLIN, deadline, std::string("waiting for ") + what); !ready) {
        return Fail(ready.error());
      }
    } else {
      return Fail(ErrnoText(std::string("recv ") + what));
    }
  }
  return {};
}

// After our write side is closed: the peer must end its stream with no more bytes.
Status ExpectEof(int fd, const Deadline& deadline) {
  uint8_t byte;
  for (;;) {
    ssize_t r = ::recv(fd, &byte, 1, 0);
    if (r == 0) return {};
    if (r > 0) return Fail("a byte more than was sent came back");
    if (errno != EAGAIN && errno != EINTR) return Fail(ErrnoText("recv before the end of stream"));
    if (auto ready = WaitFor(fd, POLLIN, deadline, "waiting for the end of stream"); !ready) {
      return Fail(ready.error());
    }
  }
}

// Sends the whole source while handing whatever arrives to on_data, closes
// the write side once all is sent, and returns after the peer's end of stream.
Status Pump(int fd, PatternSource& source, const std::function<Status(std::span<const uint8_t>)>& on_data,
            const Deadline& deadline) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
  bool shut = false;
  for (;;) {
    if (source.Done() && !shut) {
      if (::shutdown(fd, SHUT_WR) < 0) return Fail(ErrnoText("shutdown"));
      shut = true;
    }
    short events = POLLIN | (shut ? 0 : POLLOUT);
    auto ready = WaitFor(fd, events, deadline, shut ? "waiting for the reply" : "streaming");
    if (!ready) return Fail(ready.error());
    if (!shut && (*ready & (POLLOUT | POLLERR))) {
      auto pending = source.Pending();
      ssize_t w = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (w > 0) source.Consume(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) return Fail(ErrnoText("send"));
    }
    if (*ready & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(fd, buf.get(), kChunkBytes, 0);
      if (r > 0) {
        if (auto ok = on_data({buf.get(), static_cast<size_t>(r)}); !ok) return ok;
      } else if (r == 0) {
        if (!source.Done()) return Fail("the peer ended the stream before all bytes were sent");
        return {};
      } else if (errno != EAGAIN && errno != EINTR) {
        return Fail(ErrnoText("recv"));
      }
    }
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Status RunSend(const Endpoint& ep, uint64_t bytes, const Deadline& deadline) {
  auto start = Clock::now();
  auto fd = Dial(ep, deadline);
  if (!fd) return Fail(fd.error());
  PatternSource source(kStreamSeed, bytes);
  std::vector<uint8_t> reply;
  auto on_data = [&](std::span<const uint8_t> got) -> Status {
    if (!source.Done()) return Fail("the sink answered before the end of the stream");
    if (reply.size() + got.size() > kSinkReplyBytes) return Fail("the sink's reply is longer than 16 bytes");
    reply.insert(reply.end(), got.begin(), got.end());
    return {};
  };
  if (auto ok = Pump(fd->get(), source, on_data, deadline); !ok) return ok;
  double secs = Seconds(Clock::now() - start);
  if (reply.size() != kSinkReplyBytes) return Fail("the sink's reply is " + std::to_string(reply.size()) + " bytes");
  uint64_t count = GetLe64(reply.data()), sum = GetLe64(reply.data() + 8);
  if (count != bytes) return Fail("the sink got " + std::to_string(count) + " of " + std::to_string(bytes) + " bytes");
  if (sum != source.sum().Value()) return Fail("the sink's checksum differs from the bytes sent");
  std::printf("mode=send bytes=%llu secs=%.6f mbps=%.1f ok=1\n", static_cast<unsigned long long>(bytes), secs,
              static_cast<double>(bytes) / secs / 1e6);
  return {};
}

std::vector<uint8_t> GameHandshake(const std::string& host);

// Dials ep; with a name, sends a game handshake naming it and reads its echo.
Result<Fd> DialNamed(const Endpoint& ep, const std::string& name, const Deadline& deadline) {
  auto fd = Dial(ep, deadline);
  if (!fd || name.empty()) return fd;
  std::vector<uint8_t> hello = GameHandshake(name), echo(hello.size());
  if (auto ok = SendAll(fd->get(), hello, deadline, "the handshake"); !ok) return Fail(ok.error());
  if (auto ok = RecvExact(fd->get(), echo, deadline, "the handshake's echo"); !ok) return Fail(ok.error());
  if (echo != hello) return Fail("the handshake's echo differs from it");
  return fd;
}

Status RunBidir(const Endpoint& ep, uint64_t bytes, const std::string& name, const Deadline& deadline) {
  auto start = Clock::now();
  auto fd = DialNamed(ep, name, deadline);
  if (!fd) return Fail(fd.error());
  PatternSource source(kStreamSeed, bytes);
  PatternCheck check(kStreamSeed);
  auto on_data = [&](std::span<const uint8_t> got) -> Status {
    if (check.offset() + got.size() > bytes) return Fail("more bytes came back than were sent");
    return check.Check(got);
  };
  if (auto ok = Pump(fd->get(), source, on_data, deadline); !ok) return ok;
  double secs = Seconds(Clock::now() - start);
  if (check.offset() != bytes) {
    return Fail("the echo ended after " + std::to_string(check.offset()) + " of " + std::to_string(bytes) + " bytes");
  }
  std::printf("mode=bidir bytes=%llu secs=%.6f mbps=%.1f ok=1\n", static_cast<unsigned long long>(bytes), secs,
              static_cast<double>(bytes) / secs / 1e6);
  return {};
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

Status RunPing(const Endpoint& ep, uint64_t rounds, size_t size, const std::string& name, const Deadline& deadline) {
  auto fd = DialNamed(ep, name, deadline);
  if (!fd) return Fail(fd.error());
  std::vector<uint8_t> msg(size), echo(size);
  std::vector<double> micros;
  micros.reserve(rounds);
  for (uint64_t r = 0; r <= rounds; ++r) {  // round 0 is the unmeasured one
    FillPattern(kStreamSeed, r * size, msg);
    auto start = Clock::now();
    if (auto ok = SendAll(fd->get(), msg, deadline, "a ping"); !ok) return ok;
    if (auto ok = RecvExact(fd->get(), echo, deadline, "an echo"); !ok) return ok;
    auto took = Clock::now() - start;
    if (echo != msg) return Fail("the echo of round " + std::to_string(r) + " differs from what was sent");
    if (r > 0) micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  if (::shutdown(fd->get(), SHUT_WR) < 0) return Fail(ErrnoText("shutdown"));
  if (auto ok = ExpectEof(fd->get(), deadline); !ok) return ok;
  std::sort(micros.begin(), micros.end());
  std::printf("mode=ping rounds=%llu size=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f ok=1\n",
              static_cast<unsigned long long>(rounds), size, Percentile(micros, 50), Percentile(micros, 99),
              micros.back());
  return {};
}

struct ProcSample {
  long rss_kb = -1;
  long threads = -1;
};

Result<ProcSample> SampleProcess(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  ProcSample s;
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](const char* key) { return std::strtol(line.c_str() + std::strlen(key), nullptr, 10); };
    if (line.starts_with("VmRSS:")) s.rss_kb = value("VmRSS:");
    if (line.starts_with("Threads:")) s.threads = value("Threads:");
  }
  if (s.rss_kb < 0 || s.threads < 0) return Fail(path + " has no VmRSS or Threads");
  return s;
}

// One of the K connections of conns mode.
struct Probe {
  enum Stage { kConnecting, kSending, kReading, kEchoed, kClosing, kEnded };
  Fd fd;
  Stage stage = kConnecting;
  size_t sent = 0, got = 0;
  std::vector<uint8_t> msg;  // what it sends, and must see echoed
  std::vector<uint8_t> echo;
};

// Moves one probe on as far as its socket allows; fails on any error or wrong byte.
Status Advance(Probe& p, short revents) {
  if (p.stage == Probe::kConnecting) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return {};
    if (auto ok = FinishConnect(p.fd.get()); !ok) return ok;
    p.stage = Probe::kSending;
  }
  if (p.stage == Probe::kSending) {
    ssize_t w = ::send(p.fd.get(), p.msg.data() + p.sent, p.msg.size() - p.sent, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) return Fail(ErrnoText("send"));
    if (w > 0) p.sent += static_cast<size_t>(w);
    if (p.sent == p.msg.size()) p.stage = Probe::kReading;
    return {};
  }
  if (p.stage == Probe::kReading || p.stage == Probe::kClosing) {
    uint8_t buf[4096];
    ssize_t r = ::recv(p.fd.get(), buf, sizeof buf, 0);
    if (r < 0) return errno == EAGAIN || errno == EINTR ? Status{} : Fail(ErrnoText("recv"));
    if (r == 0) {
      if (p.stage == Probe::kReading) return Fail("stream ended after " + std::to_string(p.got) + " bytes of the echo");
      p.stage = Probe::kEnded;
      return {};
    }
    if (p.stage == Probe::kClosing || p.got + static_cast<size_t>(r) > p.msg.size()) {
      return Fail("more bytes came back than were sent");
    }
    p.echo.insert(p.echo.end(), buf, buf + r);
    p.got += static_cast<size_t>(r);
    if (p.got == p.msg.size()) {
      if (p.echo != p.msg) return Fail("the echo differs from what was sent");
      p.stage = Probe::kEchoed;
    }
  }
  return {};
}

// Polls every probe short of `until` and advances it, until all reach it.
Status AdvanceAll(std::vector<Probe>& probes, Probe::Stage until, const Deadline& deadline, const char* what) {
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  for (;;) {
    fds.clear();
    index.clear();
    for (size_t i = 0; i < probes.size(); ++i) {
      Probe& p = probes[i];
      if (p.stage == until) continue;
      short events = p.stage == Probe::kConnecting || p.stage == Probe::kSending ? POLLOUT : POLLIN;
      fds.push_back({p.fd.get(), events, 0});
      index.push_back(i);
    }
    if (fds.empty()) return {};
    int n = ::poll(fds.data(), fds.size(), deadline.PollMs());
    if (n < 0 && errno != EINTR) return Fail(ErrnoText("poll"));
    if (n <= 0) {
      if (deadline.Passed()) {
        return Fail("timed out " + std::string(what) + " (" + std::to_string(fds.size()) + " of " +
                    std::to_string(probes.size()) + " connections still waiting)");
      }
      continue;
    }
    for (size_t j = 0; j < fds.size(); ++j) {
      if (fds[j].revents == 0) continue;
      if (auto ok = Advance(probes[index[j]], fds[j].revents); !ok) {
        return Fail("connection " + std::to_string(index[j]) + ": " + ok.error());
      }
    }
  }
}

// Says "holding" and waits `seconds`, or until the deadline.
void Hold(uint64_t seconds, const Deadline& deadline) {
  std::fprintf(stderr, "holding\n");
  std::fflush(stderr);
  auto until = std::min(deadline.at, Clock::now() + std::chrono::seconds(seconds));
  std::this_thread::sleep_until(until);
}

// The game's handshake naming host, as a client sends it first on a
// relay's shared name port.
std::vector<uint8_t> GameHandshake(const std::string& host) {
  auto var_int = [](std::vector<uint8_t>& out, uint32_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(v != 0 ? b | 0x80 : b);
    } while (v != 0);
  };
  std::vector<uint8_t> body;
  var_int(body, 0);    // the handshake packet
  var_int(body, 767);  // a protocol version
  var_int(body, static_cast<uint32_t>(host.size()));
  body.insert(body.end(), host.begin(), host.end());
  body.push_back(0x63);
  body.push_back(0xdd);  // port 25565
  var_int(body, 2);      // login
  std::vector<uint8_t> out;
  var_int(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Status RunConns(const Endpoint& ep, size_t k, std::optional<long> pid, uint64_t hold_secs, const std::string& name,
                const Deadline& deadline) {
  std::vector<Probe> probes(k);
  auto start = Clock::now();
  for (size_t i = 0; i < k; ++i) {
    uint8_t pattern[kProbeBytes];
    FillPattern(kStreamSeed + 1 + i, 0, pattern);  // a stream of its own: crossed connections show
    probes[i].msg = name.empty() ? std::vector<uint8_t>() : GameHandshake(name);
    probes[i].msg.insert(probes[i].msg.end(), pattern, pattern + kProbeBytes);
    auto fd = StartConnect(ep);
    if (!fd) return Fail("connection " + std::to_string(i) + ": " + fd.error());
    probes[i].fd = std::move(*fd);
  }
  if (auto ok = AdvanceAll(probes, Probe::kEchoed, deadline, "waiting for the echoes"); !ok) return ok;
  double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::optional<ProcSample> sample;
  if (pid) {
    auto s = SampleProcess(*pid);
    if (!s) return Fail(s.error());
    sample = *s;
  }
  if (hold_secs > 0) Hold(hold_secs, deadline);
  for (size_t i = 0; i < k; ++i) {
    if (::shutdown(probes[i].fd.get(), SHUT_WR) < 0) {
      return Fail("connection " + std::to_string(i) + ": " + ErrnoText("shutdown"));
    }
    probes[i].stage = Probe::kClosing;
  }
  if (auto ok = AdvanceAll(probes, Probe::kEnded, deadline, "waiting for the ends of stream"); !ok) return ok;
  std::printf("mode=conns k=%zu setup_ms=%.1f", k, setup_ms);
  if (sample) std::printf(" pid=%ld rss_kb=%ld threads=%ld", *pid, sample->rss_kb, sample->threads);
  std::printf(" ok=1\n");
  return {};
}

std::atomic<bool> g_stop{false};

// One silent connection from the given IPv4 source address.
Result<Fd> ConnectFrom(const Endpoint& ep, const std::string& source) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(ErrnoText("socket"));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) return Fail(ErrnoText("bind " + source));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) < 0 && errno != EINPROGRESS) {
    return Fail(ErrnoText("connect"));
  }
  return fd;
}

Status RunSilent(const Endpoint& ep, size_t k, uint64_t sources, uint64_t hold_secs, const Deadline& deadline) {
  if (ep.addr.ss_family != AF_INET) return Fail("silent wants an IPv4 loopback address");
  if (sources == 0 || sources > 254) return Fail("-A wants 1 to 254 source addresses");
  std::vector<Fd> conns(k);
  std::vector<pollfd> fds(k);
  uint64_t opened = 0;
  auto open = [&](size_t i) -> Status {
    auto fd = ConnectFrom(ep, "127.0.1." + std::to_string(1 + i % sources));
    if (!fd) return Fail(fd.error());
    conns[i] = std::move(*fd);
    fds[i] = {conns[i].get(), POLLIN, 0};
    ++opened;
    return {};
  };
  for (size_t i = 0; i < k; ++i) {
    if (auto ok = open(i); !ok) return ok;
  }
  std::fprintf(stderr, "holding\n");
  std::fflush(stderr);
  Deadline until{std::min(deadline.at, Clock::now() + std::chrono::seconds(hold_secs))};
  std::signal(SIGTERM, [](int) { g_stop = true; });  // ends the noise early, with its figures
  while (!until.Passed() && !g_stop) {
    if (::poll(fds.data(), fds.size(), std::min(until.PollMs(), 100)) <= 0) continue;
    for (size_t i = 0; i < k; ++i) {
      if (fds[i].revents == 0) continue;
      conns[i].reset();  // the server let it go (or it failed): another takes its place
      if (auto ok = open(i); !ok) return ok;
    }
  }
  std::printf("mode=silent k=%zu opened=%llu ok=1\n", k, static_cast<unsigned long long>(opened));
  return {};
}

// ---- the command line ----

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// A whole number with an optional K, M or G (powers of 1024).
std::optional<uint64_t> ParseCount(const std::string& text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  std::string suffix(end, text.data() + text.size());
  int shift = suffix.empty() ? 0 : suffix == "K" ? 10 : suffix == "M" ? 20 : suffix == "G" ? 30 : -1;
  if (shift < 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

constexpr const char* kUsage =
    "usage: korvale-load server ADDR [--sink]\n"
    "       korvale-load forward ADDR --to TARGET\n"
    "       korvale-load send ADDR -n BYTES [-t SECONDS]\n"
    "       korvale-load bidir ADDR -n BYTES [--name HOST] [-t SECONDS]\n"
    "       korvale-load ping ADDR -r ROUNDS -s SIZE [--name HOST] [-t SECONDS]\n"
    "       korvale-load conns ADDR -k K [-P PID] [-H SECONDS] [--name HOST] [-t SECONDS]\n"
    "       korvale-load silent ADDR -k K -H SECONDS [-A SOURCES] [-t SECONDS]\n"
    "       korvale-load budget\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "korvale-load: %s\n%s", why.c_str(), kUsage);
  return 2;
}

struct Options {
  std::string mode, address;
  std::string target;  // forward's
  std::string name;    // conns', bidir's and ping's: a host named in a game handshake first
  bool sink = false;
  uint64_t bytes = 0, rounds = 0, size = 0, conns = 0, seconds = kDefaultDeadline.count();
  uint64_t hold_secs = 0, sources = 40;
  std::optional<long> pid;
};

// The options after MODE ADDR; the reason when one is bad.
std::optional<std::string> ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 3; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--sink" && o.mode == "server") {
      o.sink = true;
      continue;
    }
    if (flag == "--to" && o.mode == "forward") {
      if (i + 1 >= argc) return flag + " wants a value";
      o.target = argv[++i];
      continue;
    }
    if (flag == "--name" && (o.mode == "conns" || o.mode == "bidir" || o.mode == "ping")) {
      if (i + 1 >= argc) return flag + " wants a value";
      o.name = argv[++i];
      continue;
    }
    struct Numeric {
      const char* flag;
      const char* mode;  // the mode it belongs to; nullptr: any client mode
      uint64_t* value;
    };
    static constexpr const char* kAnyClient = nullptr;
    uint64_t pid = 0;
    Numeric known[] = {{"-n", "send", &o.bytes},      {"-n", "bidir", &o.bytes},     {"-r", "ping", &o.rounds},
                       {"-s", "ping", &o.size},       {"-k", "conns", &o.conns},     {"-P", "conns", &pid},
                       {"-H", "conns", &o.hold_secs}, {"-k", "silent", &o.conns},    {"-H", "silent", &o.hold_secs},
                       {"-A", "silent", &o.sources},  {"-t", kAnyClient, &o.seconds}};
    auto it = std::find_if(std::begin(known), std::end(known), [&](const Numeric& n) {
      return flag == n.flag && (n.mode ? o.mode == n.mode : o.mode != "server" && o.mode != "forward");
    });
    if (it == std::end(known)) return "unknown option " + flag + " for " + o.mode;
    if (i + 1 >= argc) return flag + " wants a value";
    auto value = ParseCount(argv[++i]);
    if (!value) return std::string("invalid value for ") + flag + ": " + argv[i];
    *it->value = *value;
    if (flag == "-P") o.pid = static_cast<long>(pid);
  }
  return std::nullopt;
}

Status RunClient(const Options& o, const Endpoint& ep) {
  Deadline deadline{Clock::now() + std::chrono::seconds(o.seconds)};
  if (o.mode == "send") return RunSend(ep, o.bytes, deadline);
  if (o.mode == "bidir") return RunBidir(ep, o.bytes, o.name, deadline);
  if (o.mode == "ping") return RunPing(ep, o.rounds, o.size, o.name, deadline);
  if (o.mode == "silent") return RunSilent(ep, o.conns, o.sources, o.hold_secs, deadline);
  return RunConns(ep, o.conns, o.pid, o.hold_secs, o.name, deadline);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();  // conns mode holds a descriptor per connection
  if (argc == 2 && std::string_view(argv[1]) == "budget") {
    // What the agent's data path may hold in flight under this process's
    // limits (run it under the agent's), as the platform library computes it.
    std::printf("memory_budget=%zu\n", platform::DataPathMemoryBudget());
    return 0;
  }
  if (argc < 3) return Usage("want a mode and an address");
  Options o;
  o.mode = argv[1];
  o.address = argv[2];
  if (o.mode != "server" && o.mode != "forward" && o.mode != "send" && o.mode != "bidir" && o.mode != "ping" &&
      o.mode != "conns" && o.mode != "silent") {
    return Usage("unknown mode " + o.mode);
  }
  if (auto bad = ParseOptions(argc, argv, o)) return Usage(*bad);
  if ((o.mode == "send" || o.mode == "bidir") && o.bytes == 0) return Usage(o.mode + " wants -n BYTES");
  if (o.mode == "ping" && (o.rounds == 0 || o.size == 0)) return Usage("ping wants -r ROUNDS and -s SIZE");
  if (o.mode == "conns" && o.conns == 0) return Usage("conns wants -k K");
  if (o.mode == "silent" && (o.conns == 0 || o.hold_secs == 0)) return Usage("silent wants -k K and -H SECONDS");
  if (o.seconds == 0) return Usage("-t wants at least 1 second");
  if (o.mode == "forward" && o.target.empty()) return Usage("forward wants --to TARGET");
  auto ep = Resolve(o.address, o.mode == "server" || o.mode == "forward");
  if (!ep) {
    std::fprintf(stderr, "korvale-load: %s\n", ep.error().c_str());
    return 1;
  }
  if (o.mode == "server") return RunServer(*ep, o.sink ? ServeSink : ServeEcho);
  if (o.mode == "forward") {
    auto target = Resolve(o.target, false);
    if (!target) {
      std::fprintf(stderr, "korvale-load: --to: %s\n", target.error().c_str());
      return 1;
    }
    return RunServer(*ep, [to = *target](Fd conn) { ServeForward(std::move(conn), to); });
  }
  if (auto ok = RunClient(o, *ep); !ok) {
    std::fprintf(stderr, "korvale-load: %s %s: %s\n", o.mode.c_str(), o.address.c_str(), ok.error().c_str());
    return 1;
  }
  return 0;
}
