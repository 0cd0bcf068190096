/*
 * Pins down how protocol lines are read and written, using in-memory sources and sinks instead of
 * sockets. The reading tests wrap a byte source in a BufferedReader and hand it to ReadMessage,
 * which takes one LF-ended line per call and gives a record or an error; bytes behind that line
 * stay in the reader for whoever comes next. The writing tests compare the text that Encode
 * returns and the calls WriteMessage makes on a recording sink. Both directions share one limit,
 * 4096 bytes with the line end counted.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/memory_reader.h"
#include "support/read_stream.h"

namespace {

using platform::BufferedReader;
using testsupport::MemoryReader;
using protocol::ErrLineTooLong;
using protocol::Message;

// Builds a reader over data that reports end once the bytes run out. The defaults give a plain end
// of stream; a test passes another error to play a broken connection, or a small chunk to make a
// line arrive in pieces.
BufferedReader readerOf(std::string data, size_t chunk = SIZE_MAX, errors::Error end = errors::ErrEOF) {
  return BufferedReader(std::make_shared<MemoryReader>(std::move(data), chunk, std::move(end)));
}

// {"type":"x"} padded with a string field to exactly n bytes of JSON text.
std::string jsonOfSize(size_t n) {
  // The fixed parts take 25 bytes, 23 in head and 2 in tail, so n = 4095 gives 4070 letters of
  // padding. n must be at least 25: below that the unsigned subtraction wraps round and the string
  // constructor throws.
  std::string head = R"({"type":"x","message":")";
  std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'm') + tail;
}

// Matched as a prefix, so whatever detail follows the colon is not pinned down.
constexpr const char* kInvalid = "protocol: invalid json: ";
constexpr const char* kNoType = "protocol: message without type";

// To decode, a line must fit the limit and end in LF, its JSON must match the field kinds, and its
// type must not be empty. Null leaves a field as it was, so an earlier "a" survives a later null,
// while a repeated key takes the last value. A value of the wrong kind is refused even when a
// later duplicate is right. Unknown keys are skipped with their values, even 1500 nested arrays.
TEST(ReadMessage, LinesTable) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: decodes; a prefix of the error text otherwise
    std::string type = "";
  };
  // The length rows sit on both sides of the limit: 4095 bytes of JSON plus LF, or 4094 plus CRLF,
  // make 4096 and pass, while 4096 plus LF makes 4097 and fails. 4096 bytes without LF are not yet
  // too long, so the early end is reported instead. The integer rows do the same for int64, whose
  // maximum is 9223372036854775807: one more is refused, and the minimum is accepted.
  const std::vector<Case> cases = {
      {"plain", "{\"type\":\"ping\",\"ts\":7}\n", "", "ping"},
      {"crlf", "{\"type\":\"ping\"}\r\n", "", "ping"},
      {"several CRs", "{\"type\":\"ping\"}\r\r\r\n", "", "ping"},
      {"white space around", " \t{\"type\":\"ping\"} \n", "", "ping"},
      {"4096 with LF", jsonOfSize(4095) + "\n", "", "x"},
      {"4096 with CRLF", jsonOfSize(4094) + "\r\n", "", "x"},
      {"4097", jsonOfSize(4096) + "\n", ErrLineTooLong.Text()},
      {"5000 then end", std::string(5000, 'x'), ErrLineTooLong.Text()},
      {"4096 without LF then end", std::string(4096, 'x'), "unexpected EOF"},
      {"partial line then end", "{\"type\":\"ping\"}", "unexpected EOF"},
      {"nothing", "", "EOF"},
      {"empty line", "\n", kInvalid},
      {"CRs only", "\r\r\n", kInvalid},
      {"null line", "null\n", kNoType},
      {"empty object", "{}\n", kNoType},
      {"empty type", "{\"type\":\"\"}\n", kNoType},
      {"null type", "{\"type\":null}\n", kNoType},
      {"later null keeps the earlier", "{\"type\":\"a\",\"type\":null}\n", "", "a"},
      {"earlier value of the wrong kind", "{\"type\":\"x\",\"version\":\"1\",\"version\":1}\n", kInvalid},
      {"object as text", "{\"type\":{\"a\":1}}\n", kInvalid},
      {"array as integer", "{\"type\":\"x\",\"ts\":[1]}\n", kInvalid},
      {"tunnels of arrays", "{\"type\":\"t\",\"tunnels\":[[1]]}\n", kInvalid},
      {"tunnels as object", "{\"type\":\"t\",\"tunnels\":{}}\n", kInvalid},
      {"tunnel field of the wrong kind", "{\"type\":\"t\",\"tunnels\":[{\"status\":1}]}\n", kInvalid},
      {"syntax error after a kind error", "{\"type\":1,\n", kInvalid},
      {"deep unknown nesting", "{\"x\":" + std::string(1500, '[') + std::string(1500, ']') + ",\"type\":\"deep\"}\n",
       "", "deep"},
      {"float", "{\"type\":\"hello\",\"version\":1.5}\n", kInvalid},
      {"integral float", "{\"type\":\"hello\",\"version\":1.0}\n", kInvalid},
      {"exponent", "{\"type\":\"hello\",\"version\":1e2}\n", kInvalid},
      {"above int64", "{\"type\":\"hello\",\"ts\":9223372036854775808}\n", kInvalid},
      {"far above int64", "{\"type\":\"hello\",\"ts\":99999999999999999999999}\n", kInvalid},
      {"int64 min", "{\"type\":\"ping\",\"ts\":-9223372036854775808}\n", "", "ping"},
      {"string as integer", "{\"type\":\"welcome\",\"public_port\":\"7000\"}\n", kInvalid},
      {"integer as string", "{\"type\":7}\n", kInvalid},
      {"bool as string", "{\"type\":\"ping\",\"token\":true}\n", kInvalid},
      {"array line", "[1,2]\n", kInvalid},
      {"string line", "\"ping\"\n", kInvalid},
      {"trailing value", "{\"type\":\"ping\"}{\"type\":\"pong\"}\n", kInvalid},
      {"trailing garbage", "{\"type\":\"ping\"} x\n", kInvalid},
      {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"ping\"}\n", kInvalid},
      {"not json", "hello relay\n", kInvalid},
      {"unknown nested keys", "{\"extra\":{\"a\":[1,{\"b\":null}],\"c\":1.5},\"type\":\"ping\",\"z\":[]}\n", "",
       "ping"},
      {"repeated key", "{\"type\":\"a\",\"type\":\"b\"}\n", "", "b"},
      {"null field", "{\"type\":\"welcome\",\"public_port\":null,\"token\":null}\n", "", "welcome"},
      {"tunnels", "{\"type\":\"t\",\"tunnels\":[{\"tunnel_id\":\"a\",\"status\":\"up\"},null]}\n", "", "t"},
      {"bad tunnels", "{\"type\":\"t\",\"tunnels\":[1]}\n", kInvalid},
      // Numbers beyond a double are skipped with their key, and refused in a field.
      {"huge numbers under unknown keys",
       "{\"a\":1e400,\"b\":{\"c\":[-1e400]},\"d\":" + std::string(401, '9') + ",\"type\":\"ping\"}\n", "", "ping"},
      {"huge number in a field", "{\"type\":\"ping\",\"ts\":1e400}\n", kInvalid},
      {"huge number as the line", "1e400\n", kInvalid},
      {"NUL byte after the value", std::string("{\"type\":\"ping\",\"ts\":5}") + '\0' + "{\"x\":1}\n", kInvalid},
      // A lone surrogate escape is JSON: skipped with its key, U+FFFD in a field.
      {"lone surrogates", "{\"x\":\"\\udc00\",\"type\":\"a\\ud800b\\udc00\\ud83d\\ude00\"}\n", "",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // One byte at a time separates CR from LF and cuts multi-byte characters, so a reader that
    // relied on getting a line in one piece would fail here. The braces around 1 and 100 give the
    // list a single element type, which the loop needs.
    for (size_t chunk : {size_t{1}, size_t{100}, SIZE_MAX}) {
      SCOPED_TRACE(c.name + " / chunk " + std::to_string(chunk));
      auto r = readerOf(c.input, chunk);
      auto m = protocol::ReadMessage(r);
      if (c.error.empty()) {
        // ASSERT returns from the whole test, so the first wrong outcome hides the rows after it.
        // The text after << is built only on failure, so error() is not called on a good result.
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        EXPECT_EQ(m->Type, c.type);
      } else {
        ASSERT_FALSE(m.has_value());
        // The prefix match still tells the two ends apart, since "unexpected EOF" does not start
        // with "EOF".
        EXPECT_TRUE(m.error().Text().starts_with(c.error)) << m.error().Text();
      }
    }
  }
}

// A source that holds a line without its LF and then has nothing more for
// now: reading it again would wait (up to the read time limit) for the rest
// of a line already known to be too long.
class NothingMoreYet : public platform::Reader {
 public:
  explicit NothingMoreYet(std::string data) : data_(std::move(data)) {}
  // Hands out data_ in order, as much as buf takes per call; a call after the last byte is the
  // mistake under test.
  errors::Result<size_t> Read(std::span<std::byte> buf) override {
    if (data_.empty()) {
      // ADD_FAILURE marks the test as failed but lets it run on, so an error is still returned to
      // give ReadMessage something to stop on.
      ADD_FAILURE() << "read again: waiting for the end of a line already too long";
      return errors::Fail(errors::ErrTimeout);
    }
    // With a buf of 4096 bytes, 5000 bytes of data would go out as 4096 and then 904.
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

TEST(ReadMessage, TooLongLineFailsWithoutWaitingForItsEnd) {
  // 4097 is the shortest input that can be judged without its LF; 4096 bytes could still turn out
  // to be an unfinished line, as in the table above.
  for (size_t size : {4097, 5000, 9000}) {
    SCOPED_TRACE(size);
    BufferedReader r(std::make_shared<NothingMoreYet>(std::string(size, 'x')));
    EXPECT_EQ(protocol::ReadMessage(r).error(), ErrLineTooLong);
  }
}

// The table compares only text; here == compares the error values, because callers need to tell a
// clean end from a cut line or a line too long.
TEST(ReadMessage, SentinelsAreReturnedByIdentity) {
  auto too_long = readerOf(std::string(5000, 'x'));
  EXPECT_EQ(protocol::ReadMessage(too_long).error(), ErrLineTooLong);
  auto end = readerOf("");
  EXPECT_EQ(protocol::ReadMessage(end).error(), errors::ErrEOF);
  auto cut = readerOf("{");
  EXPECT_EQ(protocol::ReadMessage(cut).error(), errors::ErrUnexpectedEOF);
  errors::Error reset = errors::Error::New("read tcp: connection reset by peer");
  // The line is cut short here too, but the source failed with an error of its own, which must
  // come through unchanged and not become an unexpected EOF.
  auto failed = readerOf("{\"type\":", SIZE_MAX, reset);
  EXPECT_EQ(protocol::ReadMessage(failed).error(), reset);
}

TEST(ReadMessage, DecodesEveryField) {
  auto r = readerOf(
      R"({"type":"welcome","version":1,"token":"tok","local_name":"box","name":"myworld","tunnel_id":"t1",)"
      R"("public_host":"203.0.113.7","public_port":41234,"max_ips":8,"heartbeat_interval":15,)"
      R"("public_name":"myworld.example","name_status":"ok","name_port":25565,"conn_id":"c1",)"
      R"("remote_addr":"198.51.100.2:5000","ts":-3,"agent_id":"a","agent_version":"v","platform":"p",)"
      R"("node":"n","proto":"tcp","tunnels":[{"tunnel_id":"t1","status":"up","message":"m"}],)"
      R"("secret":"s","player":"pl","code":"c","message":"msg \u00e9\n"})"
      "\n");
  auto m = protocol::ReadMessage(r);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Version, 1);
  EXPECT_EQ(m->Token, "tok");
  EXPECT_EQ(m->LocalName, "box");
  EXPECT_EQ(m->Name, "myworld");
  EXPECT_EQ(m->TunnelID, "t1");
  EXPECT_EQ(m->PublicHost, "203.0.113.7");
  EXPECT_EQ(m->PublicPort, 41234);
  EXPECT_EQ(m->MaxIPs, 8);
  EXPECT_EQ(m->HeartbeatInterval, 15);
  EXPECT_EQ(m->PublicName, "myworld.example");
  EXPECT_EQ(m->NameStatus, "ok");
  EXPECT_EQ(m->NamePort, 25565);
  EXPECT_EQ(m->ConnID, "c1");
  EXPECT_EQ(m->RemoteAddr, "198.51.100.2:5000");
  EXPECT_EQ(m->TS, -3);
  EXPECT_EQ(m->AgentID, "a");
  EXPECT_EQ(m->Proto, "tcp");
  // Must hold before Tunnels[0] is touched, hence ASSERT.
  ASSERT_EQ(m->Tunnels.size(), 1u);
  EXPECT_EQ(m->Tunnels[0].Status, "up");
  EXPECT_EQ(m->Tunnels[0].Message, "m");
  EXPECT_EQ(m->Secret, "s");
  EXPECT_EQ(m->Player, "pl");
  EXPECT_EQ(m->Code, "c");
  EXPECT_EQ(m->Message, "msg \xC3\xA9\n");
}

TEST(ReadMessage, LinesInOneReadAndBytesBehindThem) {
  auto r = readerOf("{\"type\":\"ping\",\"ts\":1}\n{\"type\":\"attached\"}\nraw player bytes");
  auto first = protocol::ReadMessage(r);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->TS, 1);
  auto second = protocol::ReadMessage(r);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Type, "attached");
  // The source delivered both lines and the raw bytes together, so the tail already sits in the
  // buffer. Code that switches from lines to raw data must take these bytes first or lose them.
  auto held = r.Peek();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.data()), held.size()), "raw player bytes");
}

TEST(ReadMessage, EndBetweenAndInsideLines) {
  // The stream stops right after an LF, so no line is left open and the end is a plain EOF.
  auto between = readerOf("{\"type\":\"bye\"}\n");
  ASSERT_TRUE(protocol::ReadMessage(between).has_value());
  EXPECT_EQ(protocol::ReadMessage(between).error(), errors::ErrEOF);

  auto inside = readerOf("{\"type\":\"bye\"}\n{\"type\":\"bye\"}");
  ASSERT_TRUE(protocol::ReadMessage(inside).has_value());
  EXPECT_EQ(protocol::ReadMessage(inside).error(), errors::ErrUnexpectedEOF);
}

TEST(ReadMessage, BadLineIsConsumedWhole) {
  // The first line is complete but holds a number as its type. Its bytes must be gone after the
  // error, or the second call would meet the same line again.
  auto r = readerOf("{\"type\":1}\n{\"type\":\"ping\"}\n");
  EXPECT_FALSE(protocol::ReadMessage(r).has_value());
  auto next = protocol::ReadMessage(r);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Type, "ping");
}

// Keys come out in a fixed order, whatever order the fields were set in, and empty or zero fields
// are left out. The exceptions are a record's type and a tunnel's status, which are written even
// when empty.
TEST(Encode, Table) {
  Message hello;
  hello.Type = "hello";
  hello.Version = 1;
  hello.Token = "tok";
  hello.LocalName = "box";
  Message attach;
  attach.Type = "attach";
  attach.Version = 1;
  attach.TunnelID = "t1";
  attach.ConnID = "c9";
  Message pong;
  pong.Type = "pong";
  Message pong_ts = pong;
  pong_ts.TS = -42;
  Message reject;
  reject.Type = "reject";
  reject.ConnID = "c1";
  reject.Message = "dial local server 127.0.0.1:25565: \"refused\"\\\n\x01";
  Message all_order;
  all_order.Message = "m";
  all_order.Code = "c";
  all_order.Tunnels = {{"t", "", ""}, {"u", "up", "msg"}};
  all_order.TS = 5;
  all_order.Version = 2;
  Message bad_utf8;
  // 0xff can't occur in UTF-8 and is replaced by U+FFFD, while the valid pair C3 A9 behind it is
  // kept.
  bad_utf8.Type = "x\xff\xC3\xA9";

  struct Case {
    const char* name;
    Message m;
    std::string line;
  };
  const Case cases[] = {
      {"hello", hello, R"({"type":"hello","version":1,"token":"tok","local_name":"box"})"},
      {"attach without token", attach, R"({"type":"attach","version":1,"tunnel_id":"t1","conn_id":"c9"})"},
      {"pong without ts", pong, R"({"type":"pong"})"},
      {"pong with ts", pong_ts, R"({"type":"pong","ts":-42})"},
      {"escapes", reject,
       R"({"type":"reject","conn_id":"c1","message":"dial local server 127.0.0.1:25565: \"refused\"\\\n\u0001"})"},
      {"empty type, key order, tunnels", all_order,
       R"({"type":"","version":2,"ts":5,"tunnels":[{"tunnel_id":"t","status":""},{"tunnel_id":"u","status":"up","message":"msg"}],"code":"c","message":"m"})"},
      {"invalid utf-8", bad_utf8, "{\"type\":\"x\xEF\xBF\xBD\xC3\xA9\"}"},
      {"empty record", Message{}, R"({"type":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = protocol::Encode(c.m);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line + "\n");
    // Two kinds of record can't come back as they were: one without a type, which the reader
    // refuses, and one whose bad byte was replaced while encoding.
    if (!c.m.Type.empty() && c.m.Type.find('\xff') == std::string::npos) {  // round trip
      auto back = protocol::DecodeLine(c.line);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(back->Message, c.m.Message);
      EXPECT_EQ(back->TS, c.m.TS);
    }
  }
}

// Records everything written, one entry per write call.
class RecordingWriter : public platform::Writer {
 public:
  errors::Status Write(std::span<const std::byte> data) override {
    // Copies the bytes, since the span need not outlive the call.
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::vector<std::string> writes;
};

TEST(WriteMessage, LineLimitAndOneWritePerLine) {
  // One writer serves both halves, so the count of 1 at the end shows that the refused message
  // added no call.
  RecordingWriter w;
  Message m;
  m.Type = "x";
  // Size the message so that the JSON text has exactly 4095 bytes.
  m.Message.resize(4095 - std::string(R"({"type":"x","message":""})").size(), 'm');
  ASSERT_TRUE(protocol::WriteMessage(w, m).has_value());
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0].size(), 4096u);
  EXPECT_EQ(w.writes[0].back(), '\n');

  // With its LF the line would now take 4097 bytes, one over the limit.
  m.Message += 'm';  // JSON text of 4096 bytes
  auto too_long = protocol::WriteMessage(w, m);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), ErrLineTooLong);
  EXPECT_EQ(w.writes.size(), 1u) << "nothing may be written for an over-long line";
}

TEST(ReadStream, RunsTheReadPathOverRawBytes) {
  size_t count = 0;
  // Both line endings count as complete messages, giving 2; the lone "{" is then cut off by the
  // end of the data.
  auto err = testsupport::ReadStream("{\"type\":\"a\"}\r\n{\"type\":\"b\"}\n{", 3, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(err, errors::ErrUnexpectedEOF);
}

}  // namespace
