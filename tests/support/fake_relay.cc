/*
 * Plays a relay for tests: one thread accepts connections, and each connection gets a thread of
 * its own that does the TLS handshake if asked to, runs the test's handler on a Peer and then
 * waits for the written bytes to be acknowledged. Reads and writes that would block wait for the
 * socket and the stop event together and are then tried again. All threads share that event, and
 * the destructor signals it before joining them.
 */
#include "support/fake_relay.h"

#include <gtest/gtest.h>

#include "platform/net/address.h"
#include "platform/net/resolve.h"
#include "platform/socket/socket_ops.h"
#include "platform/sys/sigpipe.h"
#include "platform/task/context.h"
#include "platform/tls/tls_library.h"
#include "support/certs.h"

namespace testsupport {
namespace {

namespace sockets = platform::sockets;

// Bounds a single wait, not a whole call: ReadAll on a peer that keeps sending a little may take
// longer in total.
constexpr auto kIoBound = 15s;

// The cast is for Windows, where setsockopt takes a const char*; other systems accept it as well.
// The result is not checked.
void setOption(platform::NativeSocket s, int level, int name, int value) {
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

Peer::Peer(platform::Socket fd, platform::SslPtr ssl, const platform::WakeEvent* stop)
    : fd_(std::move(fd)), ssl_(std::move(ssl)), stop_(stop) {}

// A time-out, the stop event and an error all give false, so callers give up in the same way on
// each.
bool Peer::wait(platform::Readiness readiness) {
  auto waited = platform::WaitSocket(fd_.get(), readiness, {stop_}, platform::After(kIoBound));
  return waited && *waited == platform::WaitResult::kReady;
}

// A TLS read may need to write first, and a write to read, so the direction to wait for comes from
// the library and not from the caller. SSL_get_error must directly follow the failed call, on the
// same thread.
bool Peer::waitForTls(int result) {
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ: return wait(platform::Readiness::kReadable);
    case SSL_ERROR_WANT_WRITE: return wait(platform::Readiness::kWritable);
    default: return false;
  }
}

// Gives a positive count or -1, never 0: the end of the stream, an error, a time-out and the stop
// event look the same to callers.
long Peer::readRaw(char* buf, size_t n) {
  for (;;) {
    if (ssl_) {
      int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
      if (r > 0) return r;
      if (!waitForTls(r)) return -1;
      continue;
    }
    long r = sockets::Receive(fd_.get(), buf, n);
    if (r > 0) return r;
    // The test for 0 comes first because an ended stream sets no error, and LastError would then
    // tell of some earlier call.
    if (r == 0 || !sockets::WouldBlock(sockets::LastError()) || !wait(platform::Readiness::kReadable)) return -1;
  }
}

// May write only a part, which Write makes up for. After a wait SSL_write is called with the same
// buffer and length, as OpenSSL requires of a retry.
long Peer::writeRaw(std::string_view bytes) {
  for (;;) {
    if (ssl_) {
      int r = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (r > 0) return r;
      if (!waitForTls(r)) return -1;
      continue;
    }
    long r = sockets::Send(fd_.get(), bytes.data(), bytes.size());
    if (r > 0) return r;
    if (r == 0 || !sockets::WouldBlock(sockets::LastError()) || !wait(platform::Readiness::kWritable)) return -1;
  }
}

std::optional<std::string> Peer::ReadLine() {
  for (;;) {
    // What follows the LF stays buffered for the next read of either kind, so a handler can read a
    // line and then go on with raw bytes. With "hi", LF and "xyz" received at once, this returns
    // "hi" and ReadSome then returns "xyz".
    if (size_t lf = buffered_.find('\n'); lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      return line;
    }
    char buf[4096];
    long n = readRaw(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<protocol::Message> Peer::ReadMessage() {
  auto line = ReadLine();
  if (!line) return std::nullopt;
  auto m = protocol::DecodeLine(*line);
  if (!m) return std::nullopt;
  return *m;
}

std::string Peer::ReadSome(size_t max) {
  // Buffered bytes go out first and alone, without touching the socket, which keeps the order of
  // the stream and avoids a wait while there is something to return.
  if (!buffered_.empty()) {
    std::string out = buffered_.substr(0, max);
    buffered_.erase(0, out.size());
    return out;
  }
  std::string out(max, '\0');
  long n = readRaw(out.data(), max);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Peer::ReadAll() {
  std::string all;
  for (;;) {
    std::string some = ReadSome();
    if (some.empty()) return all;
    all += some;
  }
}

bool Peer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = writeRaw(bytes);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Peer::WriteMessage(const protocol::Message& m) {
  auto line = protocol::Encode(m);
  return line && Write(*line);
}

void Peer::CloseWrite() {
  if (ssl_) {
    // Sends the close-notify without waiting for the other side's; the socket stays open, as it
    // does after a plain FIN.
    SSL_shutdown(ssl_.get());
  } else {
    sockets::ShutdownSend(fd_.get());
  }
}

// Shuts down both directions but keeps the descriptor, which is closed with the Peer, so fd()
// stays valid until then.
void Peer::Close() { sockets::ShutdownBoth(fd_.get()); }

void Peer::AwaitAcks() {
  auto until = platform::After(kIoBound);
  while (sockets::Unacknowledged(fd_.get()) > 0 && platform::Now() < until) {
    // kNoSocket: the stop event alone, as a sleep that the relay's end cuts short.
    auto waited = platform::WaitSocket(platform::kNoSocket, platform::Readiness::kReadable, {stop_},
                                       platform::After(2ms));
    if (!waited || *waited == platform::WaitResult::kWoken) return;
  }
}

bool Peer::WaitClosed(std::chrono::milliseconds bound) {
  auto until = platform::After(bound);
  while (platform::Now() < until) {
    // Waits in slices of 100 ms so that the bound is looked at again between them. Bytes that
    // arrive meanwhile are read and dropped, since the end of the stream can only be seen behind
    // them.
    auto waited = platform::WaitSocket(fd_.get(), platform::Readiness::kReadable, {stop_}, platform::After(100ms));
    if (!waited || *waited == platform::WaitResult::kWoken) return false;
    if (*waited == platform::WaitResult::kTimedOut) continue;
    if (ReadSome().empty()) return true;
  }
  return false;
}

// Each early return leaves the acceptor thread unstarted and the port at 0, with a test failure
// recorded; the destructor copes with that state. The thread starts last, when all that it uses is
// in place.
FakeRelay::FakeRelay(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {
  platform::IgnoreSigpipe();
  auto stop = platform::WakeEvent::Create();
  if (!stop) {
    ADD_FAILURE() << stop.error().Text();
    return;
  }
  stop_.emplace(std::move(*stop));
  if (options_.tls) {
    const TestCerts& certs = Certs();
    platform::InitTlsLibrary();  // started as the programs start it
    ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    const std::string& chain = options_.intermediate ? certs.inter_chain_pem : certs.server_pem;
    const std::string& key = options_.intermediate ? certs.inter_server_key : certs.server_key;
    SSL_CTX_use_certificate_chain_file(ssl_ctx_.get(), chain.c_str());
    SSL_CTX_use_PrivateKey_file(ssl_ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
    if (options_.max_tls_version != 0) {
      SSL_CTX_set_security_level(ssl_ctx_.get(), 0);  // old versions are off by default
      // The lowest version is set as well, because the library's own minimum might lie above the
      // highest version asked for.
      SSL_CTX_set_min_proto_version(ssl_ctx_.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ssl_ctx_.get(), options_.max_tls_version);
    }
  }
  auto addrs = platform::Resolve(platform::Context::Background(), options_.host, "0");
  if (!addrs) {
    ADD_FAILURE() << "fake relay: " << addrs.error().Text();
    return;
  }
  platform::SocketAddress addr = addrs->front();
  listener_.reset(sockets::OpenStream(addr.family));
  // Set before listen, so that accepted connections start with them.
#ifdef TCP_MAXSEG
  if (options_.max_segment != 0) setOption(listener_.get(), IPPROTO_TCP, TCP_MAXSEG, options_.max_segment);
#endif
  if (options_.receive_buffer != 0) setOption(listener_.get(), SOL_SOCKET, SO_RCVBUF, options_.receive_buffer);
  // getsockname takes the size of the storage here and puts the length of the address in its
  // place. The port was bound as 0, so only this call tells which one the system chose.
  socklen_t length = sizeof addr.storage;
  if (!listener_.valid() || ::bind(listener_.get(), addr.get(), static_cast<socklen_t>(addr.length)) < 0 ||
      ::listen(listener_.get(), 512) < 0 || ::getsockname(listener_.get(), addr.get(), &length) < 0) {
    ADD_FAILURE() << "fake relay cannot listen on " << options_.host;
    return;
  }
  addr.length = length;
  address_ = addr.ToString();
  // The last colon is the one before the port, as an IPv6 host has colons of its own.
  port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeRelay::~FakeRelay() {
  if (stop_) stop_->Signal();  // wakes the acceptor and every handler's waits
  // The acceptor is joined first, so no thread can be added to the list while its threads are
  // joined. Holding the lock during the joins blocks nobody, as serve does not take it.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (std::thread& t : threads_) t.join();
}

void FakeRelay::acceptLoop() {
  for (;;) {
    auto waited = platform::WaitSocket(listener_.get(), platform::Readiness::kReadable, {&*stop_},
                                       platform::kNoDeadline);
    if (!waited || *waited != platform::WaitResult::kReady) return;
    platform::SocketAddress from;
    platform::Socket fd(sockets::Accept(listener_.get(), from));
    // A failed accept, as when the client has already gone, costs that connection alone and the
    // loop goes on.
    if (!fd.valid()) continue;
    // Counted before the handler's thread starts, so a handler finds its own connection in
    // accepted(), and connections whose handshake fails count too.
    ++accepted_;
    std::lock_guard lock(mu_);
    // The thread takes over the bare descriptor and wraps it in a Socket again, so one owner
    // closes it.
    threads_.emplace_back([this, f = fd.release()] { serve(platform::Socket(f)); });
  }
}

void FakeRelay::serve(platform::Socket fd) {
  setOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  platform::SslPtr ssl;
  if (options_.tls && options_.handshake) {
    ssl.reset(SSL_new(ssl_ctx_.get()));
    SSL_set_fd(ssl.get(), static_cast<int>(fd.get()));
  }
  Peer peer(std::move(fd), std::move(ssl), &*stop_);
  // ssl is still null in this case, so ReadAll takes the bytes straight from the socket. It
  // returns when the client gives up, at a time-out or when the relay stops.
  if (options_.tls && !options_.handshake) {
    peer.ReadAll();  // swallow the client hello, answer nothing
    return;
  }
  if (peer.ssl_) {
    if (options_.before_handshake) options_.before_handshake();
    int r;
    // The handshake takes several rounds: each one that lacks data waits as the library asks and
    // is tried again, until 1 reports success. On a failure the handler does not run.
    while ((r = SSL_accept(peer.ssl_.get())) != 1) {
      if (!peer.waitForTls(r)) return;
    }
  }
  handler_(peer);
  // Must come before peer goes out of scope, which closes the socket.
  peer.AwaitAcks();
}

}  // namespace testsupport
