/*
 * Checks how log records become text and how the logger behaves under load. The table tests cover
 * the parts of a line, namely level, quoted value, duration and time, and the later tests match
 * whole lines made from them. Those run the logger with a threshold, from eight threads at once,
 * and over a pipe that nobody reads at first.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <regex>
#include <thread>

#include "logging/format.h"
#include "support/captured_log.h"

namespace {

using namespace std::chrono_literals;

TEST(ParseLevel, Table) {
  struct Case {
    const char* text;
    std::optional<logging::Level> level;
  };
  // A level is a name plus an optional signed offset, with debug -4, info 0, warn 4 and error 8,
  // so "error+100" is 108. The result must fit in 64 bits: "warn+9223372036854775807" has an
  // offset that fits but a sum that does not, and is refused. Exactly one sign followed by digits
  // is allowed.
  const Case cases[] = {
      {"error+1000000000", 1000000008},
      {"debug-1000000000", -1000000004},
      {"info+00000000000000000000009223372036854775807", INT64_MAX},
      {"info-9223372036854775808", INT64_MIN},
      {"info+9223372036854775808", std::nullopt},
      {"warn+9223372036854775807", std::nullopt},
      {"debug-9223372036854775805", std::nullopt},
      {"\xC4\xB1nfo", 0} /* dotless i */,
      {"WAR\xC3\x91", std::nullopt},
      {"WARN", 4},
      {"warn", 4},
      {"Warn+0", 4},
      {"info-4", -4},
      {"error+100", 108},
      {"debug", -4},
      {"INFO", 0},
      {"info+04", 4},
      {"warn+0000000001", 5},
      {"verbose", std::nullopt},
      {"", std::nullopt},
      {"info+", std::nullopt},
      {"+4", std::nullopt},
      {"info+-4", std::nullopt},
      {"info+4x", std::nullopt},
      {"info 4", std::nullopt},
      {"-", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::ParseLevel(c.text), c.level) << c.text;
  }
}

TEST(AppendValue, QuotingTable) {
  struct Case {
    std::string in, out;
  };
  // Two choices are tested: whether a value needs quotes, and what is escaped once it has them.
  // Some characters, such as the backslash and DEL, do not call for quotes themselves but are
  // escaped when something else does.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\korvale\\token", "C:\\korvale\\token"},            // a lone backslash stays bare
      {"C:\\My Files\\token", "\"C:\\\\My Files\\\\token\""},  // with a space every one is doubled
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"nl\ncr\rvt\vff\fbs\b", "\"nl\\ncr\\rvt\\vff\\fbs\\b\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "del\x7f"},                        // DEL alone needs no quotes
      {"del\x7f tab", "\"del\\x7f tab\""},           // but is escaped inside them
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // printable non-ASCII
      {"bad\xff", "\"bad\\xff\""},                   // not UTF-8
      {"repl\xEF\xBF\xBD", "\"repl\xEF\xBF\xBD\""},  // U+FFFD forces quotes, written as is
      {"nbsp\xC2\xA0", "\"nbsp\\u00a0\""},           // a Unicode space
      {"zwsp\xE2\x80\x8B", "\"zwsp\\u200b\""},       // not printable
      {"emoji\xF0\x9F\x98\x80", "emoji\xF0\x9F\x98\x80"},
      {"priv\xF3\xB0\x80\x80", "\"priv\\U000f0000\""},
  };
  for (const Case& c : cases) {
    std::string out;
    logging::AppendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(DurationText, Table) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // From one minute up, the smaller units are written even when zero, so 3600s is "1h0m0s"; hours
  // appear only when there are some. Below one second a single smaller unit is used. Fractions
  // lose their trailing zeros: 3723500ms is 1h, 2m and 3.5s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {750ms, "750ms"},
      {1250ms, "1.25s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {74999ms, "1m14.999s"},
      {3723500ms, "1h2m3.5s"},
      {3600s, "1h0m0s"},
      {1000001ns, "1.000001ms"},
      {-1500ms, "-1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logging::DurationText(c.d), c.text) << c.d.count();
  }
}

TEST(TimeText, ZoneForms) {
  // The last two fields are the milliseconds and the offset from UTC in seconds. The clock fields
  // are already local, so changing the offset changes only the suffix; zero is written as Z.
  platform::LocalTime t{2026, 12, 15, 9, 5, 7, 42, 0};
  EXPECT_EQ(logging::TimeText(t), "2026-12-15T09:05:07.042Z");
  t.millisecond = 999;
  t.utc_offset_seconds = 2 * 3600;
  EXPECT_EQ(logging::TimeText(t), "2026-12-15T09:05:07.999+02:00");
  t.millisecond = 0;
  // -19800 seconds; the sign covers hours and minutes together, giving -05:30.
  t.utc_offset_seconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(logging::TimeText(t), "2026-12-15T09:05:07.000-05:30");
}

TEST(Logger, LineFormAndThreshold) {
  testsupport::CapturedLog log(*logging::ParseLevel("warn"));
  log.logger->Log(logging::kInfo, "connecting", {{"server", std::string("relay:7000")}});
  log.logger->Log(logging::kWarn, "tunnel disconnected",
                  {{"err", errors::Error::New("control: EOF")}, {"retry_in", platform::Duration(1250ms)}});
  auto lines = log.Lines();
  // The info record is below the threshold and must leave no line at all.
  ASSERT_EQ(lines.size(), 1u);
  std::regex form(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN )"
                  R"(msg="tunnel disconnected" err="control: EOF" retry_in=1.25s)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];

  testsupport::CapturedLog quiet(*logging::ParseLevel("error"));
  quiet.logger->Log(logging::kWarn, "forward failed");
  EXPECT_EQ(quiet.Text(), "");
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  testsupport::CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread number and letter belong together: thread 3 writes conn=c3 and 300 times 'd', so a
      // mix of two records cannot pass.
      const std::string conn = std::string("c").append(std::to_string(t));  // GCC 12 -Wrestrict on "c" + string
      for (int i = 0; i < 200; ++i) {
        log.logger->Log(logging::kWarn, "forward failed",
                        {{"conn", conn}, {"err", std::string(300, static_cast<char>('a' + t))}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = log.Lines();
  // 8 threads with 200 records each; none may be lost.
  ASSERT_EQ(lines.size(), 1600u);
  // One captured letter and 299 repeats of it make up the 300.
  std::regex whole(R"(time=\S+ level=WARN msg="forward failed" conn=c(\d) err=([a-h])\2{299})");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
}

#ifndef _WIN32
// A queued logger never waits for its reader: with nobody reading the
// pipe, every Log returns (the test would hang otherwise), what does not fit
// is dropped, and once the reader comes back every line is whole and one
// line counts those dropped.
TEST(Logger, QueuedLinesNeverWaitForTheReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kLines = 30000;  // about 4 MB, past the pipe and the queue
  {
    // The inner block ends the logger's life before the read end of the pipe is closed.
    logging::Logger logger(logging::kInfo, fds[1], logging::Writes::kQueued);
    // No reader exists yet, so this loop finishes only if Log drops lines instead of waiting for
    // room.
    for (int i = 0; i < kLines; ++i) logger.Log(logging::kInfo, "player refused", {{"n", std::to_string(i)}});
    std::string text;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    });
    // Must come before the write end is closed, or lines still in the queue would have nowhere to
    // go.
    EXPECT_TRUE(logger.Flush(60s));
    ::close(fds[1]);
    // Closing the write end makes read return 0 and ends the thread. Only after the join may
    // `text` be used here, as it is shared without a lock.
    reader.join();
    std::regex line_form(R"(time=\S+ level=INFO msg="player refused" n=(\d+))");
    std::regex dropped_form(R"(time=\S+ level=WARN msg="log lines dropped" count=(\d+))");
    int written = 0, dropped = 0, last = -1;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      std::smatch m;
      if (std::regex_match(line, m, line_form)) {
        EXPECT_GT(std::stoi(m[1].str()), last) << "in order";
        last = std::stoi(m[1].str());
        ++written;
      } else if (std::regex_match(line, m, dropped_form)) {
        // Summed, so the total also holds if the drops are reported in more than one line.
        dropped += std::stoi(m[1].str());
      } else {
        ADD_FAILURE() << "not a whole line: " << line.substr(0, 200);
      }
    }
    EXPECT_EQ(start, text.size()) << "the text ends with a whole line";
    // Without a drop the queue was never full and the test would have shown nothing.
    EXPECT_GT(dropped, 0);
    // Each record is either written or counted as dropped, never both and never neither.
    EXPECT_EQ(written + dropped, kLines);
  }
  ::close(fds[0]);
}
#endif

}  // namespace
