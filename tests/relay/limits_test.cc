// The relay's bounds on what one source can cost it: hellos, and log lines.
#include <gtest/gtest.h>

#include "relay/certificate_check.h"
#include "relay/hello_limit.h"
#include "relay/relay_log.h"
#include "support/captured_log.h"
#include "support/certs.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// The time is an argument of Take and ForgetFull, so the test moves the clock by hand and does not
// sleep. The constructor takes the burst first, then the hellos a minute.
TEST(HelloLimit, ABurstThenTheRateAndEachSourceItsOwn) {
  HelloLimit limit(3, 60);  // one a second once the burst is spent
  platform::Deadline t0 = platform::Now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Take("10.0.0.1", t0)) << i;
  EXPECT_FALSE(limit.Take("10.0.0.1", t0)) << "the burst is spent";
  EXPECT_TRUE(limit.Take("10.0.0.2", t0)) << "another source has its own bucket";
  // Half a hello has come back, which is not enough, and a refused try costs nothing. At 1100 ms
  // the bucket holds 1.1 and pays one, leaving 0.1; at 1200 ms it holds 0.2.
  EXPECT_FALSE(limit.Take("10.0.0.1", t0 + 500ms));
  EXPECT_TRUE(limit.Take("10.0.0.1", t0 + 1100ms)) << "a second later: one more";
  EXPECT_FALSE(limit.Take("10.0.0.1", t0 + 1200ms));

  limit.ForgetFull(t0 + 2s);
  EXPECT_EQ(limit.sources(), 1u) << "10.0.0.2's one hello is back by now, 10.0.0.1's burst is not";
  limit.ForgetFull(t0 + 10s);
  EXPECT_EQ(limit.sources(), 0u) << "full buckets are forgotten";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Take("10.0.0.1", t0 + 10s)) << "a forgotten source starts full";
}

size_t countWith(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

// Lines are counted for each pair of message and source. The first of a pair is written at once
// with its remote address; later ones only raise a count until EndInterval.
TEST(RelayLog, RepeatsAreCountedAndSummedUpOnceAnInterval) {
  testsupport::CapturedLog log;
  RelayLog relay_log(log.logger);
  for (int i = 0; i < 100; ++i) relay_log.Note(logging::kWarn, "player rejected", "10.0.0.1", "10.0.0.1:40000");
  relay_log.Note(logging::kWarn, "player rejected", "10.0.0.2", "10.0.0.2:40000");
  for (int i = 0; i < 3; ++i) relay_log.Note(logging::kWarn, "attach refused", "10.0.0.1", "10.0.0.1:40001");
  auto lines = log.Lines();
  // Three pairs, three lines, out of 104 notes.
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(countWith(lines, "remote=10.0.0.1:40000"), 1u) << log.Text();
  EXPECT_EQ(countWith(lines, "remote=10.0.0.2:40000"), 1u) << log.Text();

  relay_log.EndInterval(10s);
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u) << log.Text();
  EXPECT_NE(lines[3].find("source=10.0.0.1 more=2 in=10s"), std::string::npos) << lines[3];  // attach refused
  EXPECT_NE(lines[4].find("source=10.0.0.1 more=99 in=10s"), std::string::npos) << lines[4];

  // The counts were cleared by the first call, so this one has nothing to write, and the next note
  // is again the first of its pair.
  relay_log.EndInterval(10s);
  EXPECT_EQ(log.Lines().size(), 5u) << "a quiet interval says nothing";
  relay_log.Note(logging::kWarn, "player rejected", "10.0.0.1", "10.0.0.1:40002");
  EXPECT_EQ(log.Lines().size(), 6u) << "a new interval's first line is written at once";
}

TEST(RelayLog, ManySourcesAreCountedTogether) {
  testsupport::CapturedLog log;
  RelayLog relay_log(log.logger);
  // Splitting i by 250 gives each source its own address with valid octets. The last 36 sources
  // are past the cap.
  for (size_t i = 0; i < kLoggedSourcesPerInterval + 36; ++i) {
    std::string source = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    relay_log.Note(logging::kInfo, "tls handshake failed", source, source + ":1");
  }
  EXPECT_EQ(log.Lines().size(), kLoggedSourcesPerInterval);
  relay_log.EndInterval(10s);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), kLoggedSourcesPerInterval + 1);
  // These 36 had no line of their own, so their first notes are in the count too, unlike more=99
  // above, which leaves out the line already written.
  EXPECT_NE(lines.back().find("source=others more=36"), std::string::npos) << lines.back();
}

TEST(CertificateCheck, DatesAndKind) {
  const auto& certs = testsupport::Certs();  // valid from about now for two days
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string file;
    std::chrono::system_clock::time_point at;
    std::chrono::seconds soon;
    const char* refusal;  // a part of it; empty: none
    const char* warning;
  };
  // The same files serve each date because the time of the check is an argument: 72 hours on is
  // past the two days, 24 hours back is before the start. A margin of one hour keeps the warning
  // away from a fresh certificate, and kCertificateExpiresSoon must stay longer than its two days
  // for the second row to hold.
  const Case cases[] = {
      {"fine", certs.server_pem, now, 1h, "", ""},
      {"expires soon", certs.server_pem, now, kCertificateExpiresSoon, "", "expires soon: valid from "},
      {"expired", certs.server_pem, now + 72h, 1h, "has expired: valid from ", ""},
      {"not valid yet", certs.server_pem, now - 24h, 1h, "is not valid yet", ""},
      {"a CA's", certs.ca_pem, now, 1h, "", "is a CA's"},
      {"not a certificate", certs.server_key, now, 1h, "", ""},  // loading it says so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = CheckCertificate(c.file, c.at, c.soon);
    // An empty expectation demands an empty text, not just any text. Each row checks both fields,
    // so a CA's certificate must warn without being refused.
    if (*c.refusal == 0) EXPECT_EQ(found.refusal, "");
    else EXPECT_NE(found.refusal.find(c.refusal), std::string::npos) << found.refusal;
    if (*c.warning == 0) EXPECT_EQ(found.warning, "");
    else EXPECT_NE(found.warning.find(c.warning), std::string::npos) << found.warning;
  }
}

}  // namespace
}  // namespace relay
