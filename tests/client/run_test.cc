/*
 * Drives the client's reconnect loop, Client::Run, against a scripted relay or a closed port, and
 * checks when it gives up, when it retries at once, when it waits first and what it logs on the
 * way. A relay handler plays one connection: it reads the hello and may answer with an error or a
 * welcome. Where the loop would go on, it runs on a std::async thread; the test waits for a
 * welcome or a log record, cancels the context and expects ErrCanceled.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>

#include "client/client.h"
#include "platform/sys/files.h"
#include "support/captured_log.h"
#include "support/fake_relay.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using client::Client;
using client::Config;
using platform::Context;
using testsupport::FakeRelay;
using testsupport::Line;
using testsupport::Peer;

// Sets neither a token nor a token file; tests that need one add it. No relay here sends an open,
// so Local is never dialled.
Config configFor(const std::string& server, const testsupport::CapturedLog& log) {
  Config c;
  c.Server = server;
  c.Local = "127.0.0.1:1";
  c.Logger = log.logger;
  return c;
}

// This code is final for the loop: one connection, no retry and no disconnect record. The error
// keeps its type on the way out of Run, so As still finds the ServerError.
TEST(Run, UnsupportedVersionEndsAtOnceWithoutRecords) {
  FakeRelay relay([](Peer& p) {
    p.ReadLine();
    p.Write(Line(R"({"type":"error","code":"unsupported_version","message":"upgrade"})"));
    // The relay leaves the closing to the client, so the result comes from the error line and not
    // from an EOF.
    p.WaitClosed();
  });
  testsupport::CapturedLog log;
  auto cl = *Client::New(configFor(relay.address(), log));
  errors::Error err = cl->Run(Context::Background());
  auto* relay_error = errors::As<client::ServerError>(err);
  ASSERT_NE(relay_error, nullptr);
  EXPECT_EQ(err.Text(), "relay error unsupported_version: upgrade");
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(relay.accepted(), 1);
}

TEST(Run, UnknownTokenIsClearedAndRetriedAtOnce) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  std::string dir = (std::filesystem::temp_directory_path() / ("korvale-run-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  std::string token_file = dir + "/token";
  ASSERT_TRUE(platform::MkdirAll(dir, 0700).has_value());
  // The line end is not part of the token: "old\n" on disk is sent as "old" in the first hello.
  ASSERT_TRUE(platform::WriteFileSynced(token_file, "old\n", 0600).has_value());

  std::atomic<int> connection{0};
  std::promise<std::pair<std::string, std::string>> second_hello;  // line, token file then
  FakeRelay relay([&](Peer& p) {
    auto hello = p.ReadLine().value_or("");
    if (connection.fetch_add(1) == 0) {
      EXPECT_EQ(hello, R"({"type":"hello","version":1,"token":"old"})");
      p.Write(Line(R"({"type":"error","code":"unknown_token","message":"who?"})"));
      p.WaitClosed();
      return;
    }
    // Read while the welcome is still held back, so it shows what the clearing left behind and not
    // the new token.
    second_hello.set_value({hello, platform::ReadFile(token_file).value_or("<none>")});
    p.Write(Line(R"({"type":"welcome","tunnel_id":"t","token":"new","public_port":5})"));
    p.WaitClosed();
  });
  testsupport::CapturedLog log;
  Config cfg = configFor(relay.address(), log);
  cfg.TokenFile = token_file;
  auto ctx = *Context::WithCancel(Context::Background());
  std::promise<void> welcomed;
  cfg.OnWelcome = [&](protocol::Message) { welcomed.set_value(); };
  auto cl = *Client::New(cfg);
  auto run = std::async(std::launch::async, [&] { return cl->Run(ctx); });
  ASSERT_EQ(welcomed.get_future().wait_for(10s), std::future_status::ready);
  // The new token is saved before OnWelcome runs, so this cancel cannot keep "new" out of the
  // file.
  ctx->Cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), errors::ErrCanceled);

  auto [hello, file_then] = second_hello.get_future().get();
  EXPECT_EQ(hello, R"({"type":"hello","version":1})");
  // Clearing does not delete the file: it writes an empty token followed by its line end.
  EXPECT_EQ(file_then, "\n");
  EXPECT_EQ(platform::ReadFile(token_file).value_or(""), "new\n");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_TRUE(lines[0].ends_with(R"(level=WARN msg="relay does not know our token; requesting a new tunnel")"));
  // The retry after a cleared token skips the delay, hence 0s. Ending by cancellation adds no
  // third record.
  EXPECT_TRUE(lines[1].ends_with(R"(msg="tunnel disconnected" err="relay error unknown_token: who?" retry_in=0s)"))
      << lines[1];
  std::filesystem::remove_all(dir);
}

// The immediate retry is tied to having had a token to drop. Without one the next hello would be
// the same and would meet the same refusal, so the ordinary delay applies.
TEST(Run, UnknownTokenForAHelloWithoutOneTakesTheBackoff) {
  FakeRelay relay([](Peer& p) {
    p.ReadLine();
    p.Write(Line(R"({"type":"error","code":"unknown_token","message":"who?"})"));
    p.WaitClosed();
  });
  testsupport::CapturedLog log;
  auto cl = *Client::New(configFor(relay.address(), log));  // no token at all
  auto ctx = *Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { return cl->Run(ctx); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return !log.WithMessage("tunnel disconnected").empty(); }));
  // This falls within the delay of at least one second, so a second accepted connection would mean
  // a retry without waiting.
  ctx->Cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), errors::ErrCanceled);
  EXPECT_EQ(relay.accepted(), 1) << "a refusal of a token-less hello must not be retried at once";
  EXPECT_TRUE(log.WithMessage("relay does not know our token; requesting a new tunnel").empty()) << log.Text();
  auto lines = log.WithMessage("tunnel disconnected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(retry_in=1(\.\d{1,3})?s$)"))) << lines[0];
}

TEST(Run, TokenThatCannotBeClearedEndsTheLoop) {
  std::string dir = (std::filesystem::temp_directory_path() / ("korvale-clear-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  FakeRelay relay([](Peer& p) {
    p.ReadLine();
    p.Write(Line(R"({"type":"error","code":"unknown_token","message":"who?"})"));
    p.WaitClosed();
  });
  testsupport::CapturedLog log;
  Config cfg = configFor(relay.address(), log);
  cfg.TokenFile = dir + "/token";
  cfg.Token = "old";
  auto cl = *Client::New(cfg);
  // A plain file now stands where the token's directory would go, so creating that directory
  // fails. It is written after New, so the client is built before the path is blocked.
  ASSERT_TRUE(platform::WriteFileSynced(dir, "x", 0600).has_value());  // its directory cannot be made now
  // The context never ends, so Run can only return because the failed clearing is final.
  errors::Error err = cl->Run(Context::Background());
  EXPECT_TRUE(err.Text().starts_with("clear token: mkdir ")) << err.Text();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_TRUE(lines[0].ends_with(R"(msg="relay does not know our token; requesting a new tunnel")"));
  // The token in memory is dropped even though the file could not be rewritten.
  EXPECT_EQ(cl->Token(), "");
  std::filesystem::remove(dir);
}

TEST(Run, FirstFailureWaitsOneSecondPlusJitterAndTheContextCutsTheWait) {
  // Opening and closing a listener gives a port with nothing behind it, so the connect is refused
  // at once.
  testsupport::Listener gone;
  std::string address = gone.address();
  gone.Close();
  testsupport::CapturedLog log;
  auto cl = *Client::New(configFor(address, log));
  auto ctx = *Context::WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&] { return cl->Run(ctx); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return !log.Lines().empty(); }));
  ctx->Cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "the wait must end with the context";
  EXPECT_EQ(run.get(), errors::ErrCanceled);

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // The group leaves out the unit: "retry_in=1.137s" yields "1.137".
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(retry_in=(1(\.\d{1,3})?)s$)"))) << lines[0];
  double seconds = std::stod(m[1].str());
  EXPECT_GE(seconds, 1.0);
  // The jitter adds at most a quarter to the first delay of one second.
  EXPECT_LE(seconds, 1.25);
  EXPECT_NE(lines[0].find("err=\"dial tcp " + address + ": connect: connection refused\""), std::string::npos)
      << lines[0];
}

// A context that has ended before the call makes Run return ErrCanceled without the disconnect
// record that a failed session leaves under a live one.
TEST(Run, AnEndedContextStillTriesOneSessionAndLogsNothing) {
  FakeRelay relay([](Peer& p) { p.ReadLine(); });
  testsupport::CapturedLog log;
  auto cl = *Client::New(configFor(relay.address(), log));
  auto ctx = *Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_EQ(cl->Run(ctx), errors::ErrCanceled);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
