/*
 * Opens loopback TCP connections for tests and drains readers. MakeConnPair dials its own
 * short-lived Listener and only then accepts; the kernel completes the connection in the listen
 * queue, so one thread can do both. ReadAll is ReadToEnd with the kind of ending thrown away.
 */
#include "support/loopback.h"

#include <gtest/gtest.h>

#include "platform/net/address.h"
#include "platform/net/dial.h"

namespace testsupport {

Listener::Listener(const std::string& host) {
  auto listener = platform::TcpListener::Listen(platform::JoinHostPort(host, "0"));
  if (!listener) {
    // Not fatal: the test goes on with an empty address, port 0 and an Accept that returns null.
    ADD_FAILURE() << listener.error().Text();
    return;
  }
  listener_ = std::move(*listener);
  address_ = listener_->address();
  port_ = listener_->port();
}

std::shared_ptr<platform::TcpConn> Listener::Accept(std::chrono::milliseconds timeout) {
  if (!listener_) return nullptr;
  auto conn = listener_->Accept(platform::After(timeout));
  return conn ? *conn : nullptr;
}

void Listener::Close() { listener_.reset(); }

ConnPair MakeConnPair() {
  Listener listener;
  auto client = platform::DialTcp(platform::Context::Background(), listener.address(), 5s);
  EXPECT_TRUE(client.has_value()) << client.error().Text();
  if (!client) return {};
  return ConnPair{*client, listener.Accept()};
}

std::string ReadAll(platform::Reader& r) { return ReadToEnd(r).bytes; }

Stream ReadToEnd(platform::Reader& r) {
  Stream out;
  std::byte buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      // End of stream leaves end at its default; another error is stored there, and the bytes read
      // before it are kept.
      if (!errors::Is(n.error(), errors::ErrEOF)) out.end = errors::Fail(n.error());
      return out;
    }
    out.bytes.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace testsupport
