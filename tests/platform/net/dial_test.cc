/*
 * Dials real loopback listeners and checks the options of the new connection, the addresses a dial
 * accepts, the text of its errors, and that a dial that cannot finish ends by its time limit or
 * its context. The quick outcomes come from a plain listener, open or just closed. The hanging
 * ones need a listener whose queue has been filled first, so that a further connect gets no answer
 * at all.
 */
#include "platform/net/dial.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "platform/net/resolve.h"
#include "platform/socket/poll.h"
#include "platform/socket/socket_ops.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::DialTcp;

// A failed getsockopt leaves v at 0, which none of the expectations below accept.
int intOption(platform::NativeSocket s, int level, int name) {
  int v = 0;  // Windows fills only the first byte of a boolean option
  socklen_t len = sizeof v;
  ::getsockopt(s, level, name, reinterpret_cast<char*>(&v), &len);
  return v;
}

TEST(DialTcp, SetsNoDelayAndKeepAlive) {
  testsupport::Listener listener;
  auto conn = DialTcp(Context::Background(), listener.address(), 5s);
  // The text is streamed only when the check fails, so error() is not called on a success.
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(intOption((*conn)->native(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption((*conn)->native(), SOL_SOCKET, SO_KEEPALIVE), 1);
#ifdef TCP_KEEPIDLE  // Windows sets the idle time with an ioctl that cannot be read back
  EXPECT_EQ(intOption((*conn)->native(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
#endif
}

TEST(DialTcp, ResolvesNamesAndBracketedIPv6) {
  testsupport::Listener v4;
  auto by_name = DialTcp(Context::Background(), "localhost:" + std::to_string(v4.port()), 5s);
  // localhost may resolve to ::1 first; the dial tries every address in turn.
  ASSERT_TRUE(by_name.has_value()) << by_name.error().Text();

  testsupport::Listener v6("::1");
  // Port 0 means the listener could not be opened on ::1, as on a machine without IPv6.
  if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto conn = DialTcp(Context::Background(), v6.address(), 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ((*conn)->peer(), v6.address());
}

TEST(DialTcp, RefusedAndMalformedAddresses) {
  testsupport::Listener listener;
  std::string address = listener.address();
  // The address is copied before the close. Its port was just in use by this test and now has no
  // listener, so the system refuses the connect at once.
  listener.Close();
  auto refused = DialTcp(Context::Background(), address, 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp " + address + ": connect: connection refused");

  // The text has no "connect:" step, unlike the refusal above: the address fails before there is
  // anything to connect to.
  auto no_port = DialTcp(Context::Background(), "127.0.0.1", 5s);
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

#ifdef _WIN32
// Where poll reports nothing for a failed connect (older Windows), the dial
// still ends at once with the refusal, not at its time limit.
TEST(DialTcp, RefusedWhereThePollReportsNoFailedConnect) {
  testsupport::Listener listener;
  std::string address = listener.address();
  listener.Close();
  platform::SetConnectWaitBlind(true);
  // With a limit of an hour, a dial that only ended at its limit would hang the test.
  auto refused = DialTcp(Context::Background(), address, 1h);
  // Switched back before the assertions, because a failed ASSERT leaves the test at once and the
  // setting would carry over into later tests.
  platform::SetConnectWaitBlind(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial tcp " + address + ": connect: connection refused");
}
#endif

// A listener whose accept queue is full: further connects hang in SYN_SENT.
class FullListener {
 public:
  // Binds to port 0, reads back the port the system chose, then dials itself until a dial fails.
  // Nothing accepts, so the connections stay in the queue. ASSERT macros cannot be used in a
  // constructor, hence ADD_FAILURE with a return and the EXPECT checks.
  FullListener() {
    auto addrs = platform::Resolve(Context::Background(), "127.0.0.1", "0");
    if (!addrs) {
      ADD_FAILURE() << addrs.error().Text();
      return;
    }
    platform::SocketAddress a = addrs->front();
    fd_.reset(platform::sockets::OpenStream(a.family));
    // Goes in as the room in the storage and comes back as the length of the address written
    // there.
    socklen_t len = sizeof a.storage;
    EXPECT_EQ(::bind(fd_.get(), a.get(), static_cast<socklen_t>(a.length)), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    EXPECT_EQ(::getsockname(fd_.get(), a.get(), &len), 0);
    a.length = len;
    address_ = a.ToString();
    // The queue may hold more than the backlog of 0 asks for, so the fill goes on until a dial
    // gets no connection within 200 ms, at most eight times.
    for (int i = 0; i < 8; ++i) {  // fill the queue
      auto c = DialTcp(Context::Background(), address_, 200ms);
      if (!c) break;
      fillers_.push_back(*c);
    }
  }
  const std::string& address() const { return address_; }

 private:
  platform::Socket fd_;
  std::string address_;
  std::vector<std::shared_ptr<platform::TcpConn>> fillers_;
};

TEST(DialTcp, EndsAtItsTimeLimit) {
  FullListener hang;
  auto started = platform::Now();
  auto conn = DialTcp(Context::Background(), hang.address(), 300ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::IsTimeout(conn.error())) << conn.error().Text();
  EXPECT_GE(platform::Now() - started, 300ms) << "the dial gave up before its limit";
}

TEST(DialTcp, EndsWhenItsContextEnds) {
  FullListener hang;
  auto ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(ctx.has_value());
  // The lambda refers to locals declared before the future. The future's destructor waits for the
  // task, so they outlive it even when an assertion leaves the test early.
  auto dial = std::async(std::launch::async, [&] { return DialTcp(*ctx, hang.address(), 1h); });
  // Still running after 50 ms: the cancel below has to end a dial that is under way, not one that
  // never started.
  EXPECT_EQ(dial.wait_for(50ms), std::future_status::timeout);
  (*ctx)->Cancel();
  ASSERT_EQ(dial.wait_for(10s), std::future_status::ready);
  auto conn = dial.get();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::IsCanceled(conn.error())) << conn.error().Text();

  auto again = DialTcp(*ctx, hang.address(), 1h);  // an ended context dials nothing
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::IsCanceled(again.error()));
}

}  // namespace
