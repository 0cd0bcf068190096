/*
 * Runs pairs of connected TCP connections and checks how reads and writes end: with data, at a
 * deadline, by a close on either side or after a half-close. The tests for blocked calls share one
 * pattern: start the call on another thread, see that it is still waiting, then set a deadline or
 * close from the test's thread and expect the call back within a generous bound. Each kind of end
 * must carry its own error, so that a caller can tell a timeout from a local close and from the
 * end of the stream.
 */
#include "platform/net/tcp_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using platform::After;
using platform::AsBytes;
using testsupport::MakeConnPair;

// A blocked call must end well within this; it is a bound, not a measurement.
constexpr auto kBound = 10s;

TEST(TcpConn, BytesFlowBothWays) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write(AsBytes("hello")).has_value());
  std::byte buf[16];
  auto n = b->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
}

TEST(TcpConn, DeadlineInThePastFailsAtOnce) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  // SetDeadline covers both directions, so the read and the write below must each time out, even
  // though the socket has room for the one byte.
  ASSERT_TRUE(a->SetDeadline(After(-1s)).has_value());
  std::byte buf[1];
  auto r = a->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsTimeout(r.error())) << r.error().Text();
  auto w = a->Write(AsBytes("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::IsTimeout(w.error()));
  // Clearing the deadline makes the connection usable again.
  ASSERT_TRUE(a->SetDeadline(platform::kNoDeadline).has_value());
  EXPECT_TRUE(a->Write(AsBytes("x")).has_value());
}

TEST(TcpConn, DeadlineSetWhileReadIsBlockedEndsIt) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  // The task holds its own reference to the connection, so the object lives as long as the blocked
  // read does.
  auto read = std::async(std::launch::async, [conn = a] {
    std::byte buf[1];
    return conn->Read(buf);
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout) << "read returned without data";
  // The read began without a deadline, so the new one has to reach a wait already in progress;
  // checking deadlines only on entry to Read would leave it blocked.
  ASSERT_TRUE(a->SetReadDeadline(After(10ms)).has_value());
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::IsTimeout(r.error()));
}

TEST(TcpConn, CloseFromAnotherThreadWakesABlockedRead) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  auto read = std::async(std::launch::async, [conn = a] {
    std::byte buf[1];
    return conn->Read(buf);
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(a->Close().has_value());
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrClosed)) << r.error().Text();
  EXPECT_FALSE(a->Close().has_value());  // harmless, reported
  // The peer sees the end of the stream.
  std::byte buf[1];
  auto peer = b->Read(buf);
  ASSERT_FALSE(peer.has_value());
  EXPECT_TRUE(errors::Is(peer.error(), errors::ErrEOF));
}

TEST(TcpConn, CloseWakesABlockedWrite) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  auto write = std::async(std::launch::async, [conn = a] {
    // 64 MiB, and the peer never reads, so the write cannot finish and must still be blocked when
    // Close comes.
    std::string big(64 << 20, 'x');  // more than the socket buffers hold
    return conn->Write(AsBytes(big));
  });
  EXPECT_EQ(write.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(a->Close().has_value());
  ASSERT_EQ(write.wait_for(kBound), std::future_status::ready);
  auto w = write.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::Is(w.error(), errors::ErrClosed)) << w.error().Text();
}

TEST(TcpConn, WriteToAClosedPeerIsAnErrorNotASignal) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  b.reset();  // releases the socket: the peer is gone
  // Starts out as a success, which the loop condition needs for its first round.
  errors::Status w;
  // The first writes may succeed, since the system takes the bytes before it learns that the peer
  // is gone. Up to 100 tries with 5 ms between them leave about half a second for the reset.
  for (int i = 0; i < 100 && w.has_value(); ++i) {
    w = a->Write(AsBytes(std::string(4096, 'x')));
    if (w.has_value()) std::this_thread::sleep_for(5ms);  // let the reset arrive
  }
  ASSERT_FALSE(w.has_value());
  // On POSIX systems a write to a broken connection raises SIGPIPE, which by default ends the
  // process. Getting here with a system error shows that the signal was held off.
  EXPECT_NE(errors::As<errors::SystemError>(w.error()), nullptr) << w.error().Text();
}

TEST(TcpConn, CloseWriteIsSeenAsEndOfStreamWhileThisSideStillReads) {
  auto [a, b] = MakeConnPair();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write(AsBytes("last")).has_value());
  ASSERT_TRUE(a->CloseWrite().has_value());
  // ReadAll returns only at the end of the stream, so this shows both that the bytes sent before
  // the half-close arrive and that the end follows them.
  EXPECT_EQ(testsupport::ReadAll(*b), "last");
  ASSERT_TRUE(b->Write(AsBytes("reply")).has_value());
  // Without this close the ReadAll on the other side would wait for more after "reply".
  ASSERT_TRUE(b->Close().has_value());
  EXPECT_EQ(testsupport::ReadAll(*a), "reply");
  EXPECT_FALSE(a->Write(AsBytes("x")).has_value());
}

}  // namespace
