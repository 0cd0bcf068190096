#include "support/fake_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/address.h"
#include "platform/sigpipe.h"
#include "support/certs.h"

namespace testsupport {
namespace {

constexpr int kIoBoundSeconds = 15;

void setTimeouts(int fd) {
  timeval tv{kIoBoundSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Peer::Peer(platform::Socket fd, platform::SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}

long Peer::readRaw(char* buf, size_t n) {
  if (ssl_) {
    int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  ssize_t r = ::recv(fd_.get(), buf, n, 0);
  return r > 0 ? r : -1;
}

std::optional<std::string> Peer::ReadLine() {
  for (;;) {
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
    long n = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    SSL_shutdown(ssl_.get());
  } else {
    ::shutdown(fd_.get(), SHUT_WR);
  }
}

void Peer::Close() { ::shutdown(fd_.get(), SHUT_RDWR); }

bool Peer::WaitClosed(std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (ReadSome().empty()) return true;
  }
  return false;
}

FakeRelay::FakeRelay(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {
  platform::IgnoreSigpipe();
  if (options_.tls) {
    const TestCerts& certs = Certs();
    ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    const std::string& chain = options_.intermediate ? certs.inter_chain_pem : certs.server_pem;
    const std::string& key = options_.intermediate ? certs.inter_server_key : certs.server_key;
    SSL_CTX_use_certificate_chain_file(ssl_ctx_.get(), chain.c_str());
    SSL_CTX_use_PrivateKey_file(ssl_ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
    if (options_.max_tls_version != 0) {
      SSL_CTX_set_security_level(ssl_ctx_.get(), 0);  // old versions are off by default
      SSL_CTX_set_min_proto_version(ssl_ctx_.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ssl_ctx_.get(), options_.max_tls_version);
    }
  }
  bool v6 = options_.host.find(':') != std::string::npos;
  listener_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, options_.host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // Set before listen, so that accepted connections start with them.
  if (options_.max_segment != 0) {
    ::setsockopt(listener_.get(), IPPROTO_TCP, TCP_MAXSEG, &options_.max_segment, sizeof options_.max_segment);
  }
  if (options_.receive_buffer != 0) {
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
  }
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(listener_.get(), 512) < 0) {
    ADD_FAILURE() << "fake relay cannot listen on " << options_.host;
    return;
  }
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  address_ = platform::JoinHostPort(options_.host, std::to_string(port_));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeRelay::~FakeRelay() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked handlers
  }
  for (std::thread& t : threads_) t.join();
}

void FakeRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    platform::Socket fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd.get());
    threads_.emplace_back([this, f = fd.release()] { serve(platform::Socket(f)); });
  }
}

void FakeRelay::serve(platform::Socket fd) {
  int raw = fd.get();
  int on = 1;
  ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setTimeouts(raw);
  platform::SslPtr ssl;
  bool ready = true;
  if (options_.tls) {
    if (!options_.handshake) {
      char sink[4096];
      while (!stopping_ && ::recv(raw, sink, sizeof sink, 0) > 0) {
      }  // swallow the client hello, answer nothing
      ready = false;
    } else {
      ssl.reset(SSL_new(ssl_ctx_.get()));
      SSL_set_fd(ssl.get(), raw);
      ready = SSL_accept(ssl.get()) == 1;
    }
  }
  auto peer = std::make_unique<Peer>(std::move(fd), std::move(ssl));
  if (ready) handler_(*peer);
  {
    // Forget the descriptor before it is closed, so the destructor never
    // shuts down a number that has been reused.
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), raw), open_fds_.end());
  }
  peer.reset();
}

}  // namespace testsupport
