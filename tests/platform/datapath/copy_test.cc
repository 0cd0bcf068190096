#include "platform/datapath/copy.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <future>

#include "support/loopback.h"
#include "support/memory_reader.h"
#include "support/test_data.h"

namespace {

using platform::AsBytes;
using testsupport::MakeConnPair;

// Player -> [a|b] -> Copy -> [c|d] -> server: the TCP-to-TCP (spliced) path,
// with bytes held in a buffered reader going first.
TEST(Copy, BetweenTcpConnectionsHeldBytesFirst) {
  auto src = MakeConnPair();
  auto dst = MakeConnPair();
  ASSERT_TRUE(src.client && src.server && dst.client && dst.server);
  const std::string body = testsupport::Pattern(4 << 20);
  ASSERT_TRUE(src.client->Write(AsBytes("line\nheld")).has_value());

  platform::BufferedReader reader(src.server);
  // "held" usually arrives with the line and waits in the reader's buffer.
  ASSERT_EQ(reader.ReadUntilLF().outcome, platform::BufferedReader::Outcome::kFound);
  auto copy = std::async(std::launch::async, [&] {
    auto copied = platform::Copy(*dst.client, reader);
    dst.client->CloseWrite();
    return copied;
  });
  auto feed = std::async(std::launch::async, [&] {
    auto w = src.client->Write(AsBytes(body));
    src.client->CloseWrite();
    return w.has_value();
  });
  std::string got = testsupport::ReadAll(*dst.server);  // ends with the half-close after the copy
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(copy.get().has_value());
  EXPECT_TRUE(feed.get());
  EXPECT_EQ(got.size(), 4 + body.size());
  EXPECT_TRUE(got == "held" + body);
}

#ifndef _WIN32  // descriptor limits and splice are Linux's
// Out of descriptors for the splice pipe, the bytes still arrive, through the
// read/write path.
TEST(Copy, BetweenTcpConnectionsWithoutDescriptorsForAPipe) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open files of their own while checking, and
  // fail in their own way without descriptors: the plain build covers this.
  GTEST_SKIP() << "needs a process without descriptors to spare, which the sanitizer runtimes cannot run in";
#endif
  auto src = MakeConnPair();
  auto dst = MakeConnPair();
  ASSERT_TRUE(src.client && src.server && dst.client && dst.server);
  const std::string body = testsupport::Pattern(1 << 20);

  int lowest_free = ::dup(0);  // every lower number is taken
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  auto copy = std::async(std::launch::async, [&] {
    auto copied = platform::Copy(*dst.client, *src.server);
    dst.client->CloseWrite();
    return copied;
  });
  auto feed = std::async(std::launch::async, [&] {
    auto w = src.client->Write(AsBytes(body));
    src.client->CloseWrite();
    return w.has_value();
  });
  std::string got = testsupport::ReadAll(*dst.server);
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(copy.get().has_value());
  EXPECT_TRUE(feed.get());
  EXPECT_TRUE(got == body);
}

#endif
// A sink that is not a TCP connection takes the read/write path.
class StringConn : public platform::Conn {
 public:
  errors::Result<size_t> Read(std::span<std::byte>) override { return errors::Fail(errors::ErrEOF); }
  errors::Status Write(std::span<const std::byte> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
  errors::Status Close() override { return {}; }
  errors::Status SetDeadline(platform::Deadline) override { return {}; }
  errors::Status SetReadDeadline(platform::Deadline) override { return {}; }
  errors::Status SetWriteDeadline(platform::Deadline) override { return {}; }
  std::string data;
};

TEST(Copy, ReportsAReadErrorAndEndsQuietlyOnEndOfStream) {
  StringConn sink;
  testsupport::MemoryReader clean(testsupport::Pattern(100000), 777);
  EXPECT_TRUE(platform::Copy(sink, clean).has_value());
  EXPECT_EQ(sink.data, testsupport::Pattern(100000));

  errors::Error reset = errors::Error::New("connection reset");
  testsupport::MemoryReader broken("abc", 1, reset);
  auto r = platform::Copy(sink, broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), reset);
}

}  // namespace
