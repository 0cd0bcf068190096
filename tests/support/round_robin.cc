/*
 * Accepts connections on a loopback port the system picks and pairs each with a backend chosen by
 * a running counter. The acceptor thread dials, then under mu_ records the pair and starts its two
 * copiers.
 */
#include "support/round_robin.h"

#include <gtest/gtest.h>

#include "platform/net/dial.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// from -> to until from ends; then to's sending side is closed.
void copy(platform::TcpConn& from, platform::TcpConn& to) {
  std::byte buf[16 * 1024];
  while (auto n = from.Read(buf)) {
    if (!to.Write(std::span(buf, *n))) break;
  }
  (void)to.CloseWrite();
}

}  // namespace

RoundRobin::RoundRobin(std::vector<std::string> backends) : backends_(std::move(backends)), sent_(backends_.size()) {
  auto listener = platform::TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  if (!listener) return;
  listener_ = std::move(*listener);
  acceptor_ = std::thread([this] { acceptAll(); });
}

RoundRobin::~RoundRobin() {
  if (listener_) listener_->Close();
  // Joined before mu_ is taken: the acceptor locks mu_ itself, so the reverse order could
  // deadlock. Afterwards nothing adds to conns_ or threads_.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& conn : conns_) conn->Close();
  for (auto& t : threads_) t.join();
}

int RoundRobin::sentTo(size_t i) {
  std::lock_guard lock(mu_);
  return sent_.at(i);
}

void RoundRobin::acceptAll() {
  for (size_t next = 0;; ++next) {
    auto client = listener_->Accept();
    if (!client) return;
    // The counter advances even when the dial fails: with 2 backends, connections 0, 1, 2 try 0,
    // 1, 0. A failed one is dropped without a retry and not counted in sent_.
    auto backend = platform::DialTcp(platform::Context::Background(), backends_[next % backends_.size()], 5s);
    if (!backend) {
      (*client)->Close();
      continue;
    }
    std::lock_guard lock(mu_);
    ++sent_[next % backends_.size()];
    conns_.push_back(*client);
    conns_.push_back(*backend);
    threads_.emplace_back([c = *client, b = *backend] { copy(*c, *b); });
    threads_.emplace_back([c = *client, b = *backend] { copy(*b, *c); });
  }
}

}  // namespace testsupport
