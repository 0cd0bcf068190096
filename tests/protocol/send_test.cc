/*
 * Checks what LineSender does to its connection when a send goes wrong. Send encodes a message and
 * writes it under a time limit; a failed write closes the connection, because part of a line may
 * already be out, while a line too long fails before any byte is written and leaves it open. A
 * scripted connection records the bytes, closes and deadline for the tests to compare.
 */
#include "protocol/send.h"

#include <gtest/gtest.h>

#include "protocol/vocabulary.h"

namespace {

using protocol::LineSender;

// A connection that keeps what is written to it, or fails each write with a
// chosen error, and counts its closes; closed, it fails every write.
class ScriptedConn : public platform::Conn {
 public:
  std::optional<errors::Error> write_error;
  std::string written;
  int closes = 0;
  platform::Deadline write_deadline = platform::kNoDeadline;

  errors::Result<size_t> Read(std::span<std::byte>) override { return errors::Fail(errors::ErrEOF); }
  errors::Status Write(std::span<const std::byte> data) override {
    // Comes before write_error, so a closed connection reports ErrClosed whatever error was
    // scripted.
    if (closes > 0) return errors::Fail(errors::ErrClosed);
    // The error stays in force for later writes until a test resets it.
    if (write_error) return errors::Fail(*write_error);
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  errors::BestEffort Close() override {
    ++closes;
    return {};
  }
  errors::BestEffort SetDeadline(platform::Deadline d) override {
    // Kept like a write deadline, since it covers writes too; the check holds whichever of the two
    // setters is used.
    write_deadline = d;
    return {};
  }
  errors::BestEffort SetReadDeadline(platform::Deadline) override { return {}; }
  errors::BestEffort SetWriteDeadline(platform::Deadline d) override {
    write_deadline = d;
    return {};
  }
};

protocol::Message pong() {
  protocol::Message m = protocol::NewMessage(protocol::Kind::kPong);
  m.TS = 7;
  return m;
}

TEST(LineSender, AFailedWriteClosesTheConnectionALineTooLongDoesNot) {
  protocol::Message too_long = protocol::NewMessage(protocol::Kind::kReject);
  // The text alone fills the limit, so the JSON around it must push the line over.
  too_long.Message = std::string(protocol::kMaxLineBytes, 'x');
  struct Case {
    const char* name;
    std::optional<errors::Error> write_error;
    protocol::Message message;
    std::string written;
    int closes;
  };
  const Case cases[] = {
      {"written", std::nullopt, pong(), "{\"type\":\"pong\",\"ts\":7}\n", 0},
      {"write timed out", errors::ErrTimeout, pong(), "", 1},
      {"peer gone", errors::Error::New("write tcp 127.0.0.1:1: broken pipe"), pong(), "", 1},
      {"line too long", std::nullopt, too_long, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<ScriptedConn>();
    conn->write_error = c.write_error;
    LineSender sender(conn);
    // Taken before Send, so a deadline of three seconds counted from inside the call can't fall
    // below the bound.
    auto before = platform::Now();
    auto sent = sender.Send(c.message, std::chrono::seconds(3));
    EXPECT_EQ(sent.has_value(), c.written.size() > 0);
    EXPECT_EQ(conn->written, c.written);
    EXPECT_EQ(conn->closes, c.closes);
    EXPECT_GE(conn->write_deadline, before + std::chrono::seconds(3)) << "each line gets the time limit";
  }
}

TEST(LineSender, LinesQueuedBehindAFailedWriteFailAtOnce) {
  auto conn = std::make_shared<ScriptedConn>();
  conn->write_error = errors::ErrTimeout;
  LineSender sender(conn);
  ASSERT_FALSE(sender.Send(pong()).has_value());
  conn->write_error.reset();  // the peer would take a line now, but the stream is broken
  auto next = sender.Send(pong());
  ASSERT_FALSE(next.has_value());
  // Is this a write on the closed connection, not a repeat of the timeout: write_error is already
  // cleared.
  EXPECT_TRUE(errors::Is(next.error(), errors::ErrClosed)) << next.error().Text();
  EXPECT_EQ(conn->written, "");
}

}  // namespace
