#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/address.h"
#include "platform/dial.h"

namespace testsupport {

Listener::Listener(const std::string& host) {
  bool v6 = host.find(':') != std::string::npos;
  fd_.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) ADD_FAILURE() << "socket failed";
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd_.get(), 128) < 0) {
    ADD_FAILURE() << "bind/listen on " << host << " failed: " << errno;
    return;
  }
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  address_ = platform::JoinHostPort(host, std::to_string(port_));
}

std::shared_ptr<platform::TcpConn> Listener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
  platform::Socket fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return nullptr;
  auto conn = platform::TcpConn::Adopt(std::move(fd), "accepted");
  return conn ? *conn : nullptr;
}

ConnPair MakeConnPair() {
  Listener listener;
  auto client = platform::DialTcp(platform::Context::Background(), listener.address(), 5s);
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  if (!client) return {};
  return ConnPair{*client, listener.Accept()};
}

std::string ReadAll(platform::Reader& r) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

}  // namespace testsupport
