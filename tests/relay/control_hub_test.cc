#include "relay/control_hub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "protocol/vocabulary.h"
#include "support/loopback.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// What a session told: its lines, and its end.
struct Heard {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> types;
  std::optional<std::string> ended;

  ControlSession::Events events() {
    return {[this](const protocol::Message& m) {
              std::lock_guard lock(mu);
              types.push_back(m.Type);
              changed.notify_all();
            },
            [this](const std::shared_ptr<ControlSession>&, const errors::Error& why) {
              std::lock_guard lock(mu);
              ended = why.Text();
              changed.notify_all();
            }};
  }
  bool waitEnded() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return ended.has_value(); });
  }
  bool waitLines(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return types.size() >= n; });
  }
};

void writeLine(platform::Conn& conn, const std::string& text) {
  ASSERT_TRUE(conn.Write(platform::AsBytes(text)).has_value());
}

// Lines already read with the hello, and those that follow split across
// writes, reach the relay in order; a line past the limit ends the session.
TEST(ControlHub, LinesInOrderAndTooLongALineEnds) {
  auto hub = ControlHub::Start();
  ASSERT_TRUE(hub.has_value()) << hub.error().Text();
  auto pair = testsupport::MakeConnPair();
  Heard heard;
  std::string ahead = "{\"type\":\"pong\"}\n{\"type\":\"rej";
  auto session = (*hub)->Add(pair.server, std::as_bytes(std::span(ahead)), 30s, heard.events());
  writeLine(*pair.client, "ect\",\"conn_id\":\"a\"}\n{\"type\":\"pong\"}\n");
  ASSERT_TRUE(heard.waitLines(3));
  EXPECT_EQ(heard.types, (std::vector<std::string>{"pong", "reject", "pong"}));
  writeLine(*pair.client, "{\"type\":\"pong\",\"message\":\"" + std::string(5000, 'x'));
  ASSERT_TRUE(heard.waitEnded());
  EXPECT_EQ(*heard.ended, protocol::ErrLineTooLong.Text());
}

// An agent that stops reading never holds a sender up: lines wait in its
// outbox, and once that passes its bound the session ends and Send fails.
TEST(ControlHub, AnAgentThatStopsReadingIsEndedNotWaitedFor) {
  auto hub = ControlHub::Start();
  ASSERT_TRUE(hub.has_value());
  auto pair = testsupport::MakeConnPair();
  Heard heard;
  auto session = (*hub)->Add(pair.server, {}, 30s, heard.events());
  protocol::Message open = protocol::NewMessage(protocol::Kind::kOpen);
  open.ConnID = std::string(64, 'c');
  open.RemoteAddr = "203.0.113.7:40000";
  size_t sent = 0;
  while (session->Send(open)) ++sent;  // would hang here if a Send waited
  EXPECT_GT(sent * 100, kControlOutboxLimit) << "the outbox took its share first";
  ASSERT_TRUE(heard.waitEnded());
  EXPECT_NE(heard.ended->find("unread"), std::string::npos) << *heard.ended;
}

// Silence for the read limit ends a session, with a timeout, while its
// pings go out every period, the first at once.
TEST(ControlHub, PingsGoOutAndSilenceEnds) {
  auto hub = ControlHub::Start();
  ASSERT_TRUE(hub.has_value());
  auto pair = testsupport::MakeConnPair();
  Heard heard;
  auto session = (*hub)->Add(pair.server, {}, 1s, heard.events());
  session->StartPings(200ms);
  platform::BufferedReader reader(pair.client);
  pair.client->SetReadDeadline(platform::After(30s));
  for (int i = 0; i < 2; ++i) {
    auto m = protocol::ReadMessage(reader);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->Type, "ping");
  }
  ASSERT_TRUE(heard.waitEnded());
  EXPECT_NE(heard.ended->find("i/o timeout"), std::string::npos) << *heard.ended;
}

// Finish sends its line and half-closes; the session ends when the agent closes.
TEST(ControlHub, FinishSendsTheLastLineThenHalfCloses) {
  auto hub = ControlHub::Start();
  ASSERT_TRUE(hub.has_value());
  auto pair = testsupport::MakeConnPair();
  Heard heard;
  auto session = (*hub)->Add(pair.server, {}, 30s, heard.events());
  session->Finish(protocol::NewMessage(protocol::Kind::kBye));
  EXPECT_FALSE(session->Send(protocol::NewMessage(protocol::Kind::kPing))) << "nothing goes after the last line";
  platform::BufferedReader reader(pair.client);
  pair.client->SetReadDeadline(platform::After(30s));
  auto bye = protocol::ReadMessage(reader);
  ASSERT_TRUE(bye.has_value()) << bye.error().Text();
  EXPECT_EQ(bye->Type, "bye");
  auto end = protocol::ReadMessage(reader);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), errors::ErrEOF)) << end.error().Text();
  pair.client->Close();
  ASSERT_TRUE(heard.waitEnded());
}

}  // namespace
}  // namespace relay
