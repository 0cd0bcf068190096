/*
 * Drives a buffered reader over an in-memory source and checks where each line read stops: at a
 * line feed, at a full buffer, at the end of the source or at a read error. The source is given
 * its data, a limit on the bytes of one read and the error that follows the data, so a test
 * decides how lines fall across fills. Calls on one reader build on each other, because each
 * starts with the bytes the call before left behind.
 */
#include "platform/net/buffered_reader.h"

#include <gtest/gtest.h>

#include "support/memory_reader.h"

namespace {

using platform::BufferedReader;
using testsupport::MemoryReader;
using Outcome = BufferedReader::Outcome;

std::string text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

BufferedReader over(std::string data, size_t chunk = SIZE_MAX, errors::Error end = errors::ErrEOF) {
  return BufferedReader(std::make_shared<MemoryReader>(std::move(data), chunk, std::move(end)));
}

TEST(BufferedReader, HandsBackLinesAndKeepsWhatFollows) {
  // Chunks of one and three bytes split the lines across several fills, so a line has to be pieced
  // together; SIZE_MAX delivers it whole.
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    auto r = over("one\ntwo\nrest", chunk);
    auto a = r.ReadUntilLF();
    EXPECT_EQ(a.outcome, Outcome::kFound);
    EXPECT_EQ(text(a.bytes), "one\n");
    auto b = r.ReadUntilLF();
    EXPECT_EQ(b.outcome, Outcome::kFound);
    EXPECT_EQ(text(b.bytes), "two\n");
    auto c = r.ReadUntilLF();
    EXPECT_EQ(c.outcome, Outcome::kEnd);
    EXPECT_EQ(text(c.bytes), "rest");
    auto d = r.ReadUntilLF();
    EXPECT_EQ(d.outcome, Outcome::kEnd);
    EXPECT_TRUE(d.bytes.empty());
  }
}

TEST(BufferedReader, FullBufferWithoutLF) {
  // 5001 bytes in all. The two calls fit only while the buffer holds between 2501 and 5000 bytes:
  // the first must fill up before the LF, the second must reach it.
  auto r = over(std::string(5000, 'x') + "\n");
  auto a = r.ReadUntilLF();
  EXPECT_EQ(a.outcome, Outcome::kFull);
  EXPECT_EQ(a.bytes.size(), platform::kReaderBufferBytes);
  auto b = r.ReadUntilLF();
  EXPECT_EQ(b.outcome, Outcome::kFound);
  EXPECT_EQ(b.bytes.size(), 5001 - platform::kReaderBufferBytes);
}

TEST(BufferedReader, FailedReadKeepsItsErrorAndHandsBackHeldBytes) {
  errors::Error broken = errors::Error::New("connection reset");
  auto r = over("part", SIZE_MAX, broken);
  auto a = r.ReadUntilLF();
  EXPECT_EQ(a.outcome, Outcome::kFailed);
  EXPECT_EQ(text(a.bytes), "part");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_TRUE(errors::Is(*a.error, broken));
}

TEST(BufferedReader, ReadDrainsHeldBytesBeforeTheSource) {
  auto r = over("line\nearly bytes", 7);  // the first fill takes "line\nea"
  EXPECT_EQ(r.ReadUntilLF().outcome, Outcome::kFound);
  // The line took 5 of the 7 bytes of the first fill, which leaves "ea".
  EXPECT_EQ(r.Buffered(), 2u);
  std::byte buf[64];
  // A read with room for 64 bytes still returns only the 2 held ones; it does not top them up from
  // the source.
  auto n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(text({buf, *n}), "ea");
  std::string rest;
  while (auto m = r.Read(buf)) rest += text({buf, *m});
  EXPECT_EQ(rest, "rly bytes");
}

}  // namespace
