// The event loop on its own: timers by an injected clock, work handed over
// from other threads, and reports on sockets.
#include "platform/loop/event_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket/socket_ops.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;
using platform::EventLoop;
using platform::ManualClock;
using platform::Ready;
using platform::Watch;

std::unique_ptr<EventLoop> NewLoop(const platform::LoopClock& clock = platform::LoopClock::System()) {
  auto loop = EventLoop::Create(clock);
  EXPECT_TRUE(loop.has_value()) << loop.error().Text();
  return std::move(*loop);
}

// Timers run by the loop's clock, in deadline order, and only once due.
TEST(EventLoopTimers, RunWhenTheClockSaysAndInOrder) {
  ManualClock clock;
  auto loop = NewLoop(clock);
  std::vector<std::string> ran;
  loop->RunOnce(0s);  // binds the loop to this thread
  loop->RunAfter(2s, [&] { ran.push_back("b"); });
  loop->RunAfter(1s, [&] { ran.push_back("a"); });
  auto dropped = loop->RunAfter(1500ms, [&] { ran.push_back("dropped"); });
  loop->Cancel(dropped);

  loop->RunOnce(0s);
  EXPECT_TRUE(ran.empty()) << "nothing is due before the clock moves";
  clock.Advance(1s);
  loop->RunOnce(0s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  clock.Advance(10s);
  loop->RunOnce(0s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

// A timer may cancel another that is due in the same turn, and a timer set
// by a timer waits for the next turn even when it is already due (a timer
// that sets itself again cannot hold a turn for ever).
TEST(EventLoopTimers, CancelAndReArmFromATimer) {
  ManualClock clock;
  auto loop = NewLoop(clock);
  loop->RunOnce(0s);
  int first = 0, second = 0, again = 0;
  EventLoop::TimerId second_id = 0;
  loop->RunAfter(1s, [&] {
    ++first;
    loop->Cancel(second_id);
    loop->RunAfter(0s, [&] { ++again; });
  });
  second_id = loop->RunAfter(1s, [&] { ++second; });
  clock.Advance(1s);
  loop->RunOnce(0s);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "cancelled by a timer of the same turn";
  EXPECT_EQ(again, 0) << "set during the turn: runs in the next";
  loop->RunOnce(0s);
  EXPECT_EQ(again, 1);
}

// Work handed over from another thread wakes a loop that waits without a
// limit; on the loop's own thread RunInLoop runs at once, QueueInLoop after
// the turn's reports.
TEST(EventLoopWork, HandedOverFromAnyThread) {
  auto loop = NewLoop();
  std::promise<std::thread::id> ran_on;
  std::vector<int> order;  // the loop thread's
  std::thread runner([&] { loop->Run(); });
  std::thread([&] {
    loop->RunInLoop([&] {
      loop->QueueInLoop([&] { order.push_back(2); });
      loop->RunInLoop([&] { order.push_back(1); });
      loop->QueueInLoop([&] {
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        ran_on.set_value(std::this_thread::get_id());
      });
    });
  }).join();
  auto id = ran_on.get_future().get();
  EXPECT_EQ(id, runner.get_id());
  loop->Stop();
  runner.join();
}

// Two readable sockets reported in one turn: whichever hears first removes
// the other, which then hears nothing (its owner may free it at once).
TEST(EventLoopWatch, RemovedInATurnHearsNoMoreOfIt) {
  auto loop = NewLoop();
  loop->RunOnce(0s);
  auto p1 = testsupport::MakeConnPair();
  auto p2 = testsupport::MakeConnPair();
  std::vector<int> heard;
  std::unique_ptr<Watch> w1, w2;
  w1 = std::make_unique<Watch>(p1.server->native(), [&](uint32_t ready) {
    if (!(ready & Ready::kReadable)) return;
    heard.push_back(1);
    if (w2) loop->Remove(*w2), w2.reset();
  });
  w2 = std::make_unique<Watch>(p2.server->native(), [&](uint32_t ready) {
    if (!(ready & Ready::kReadable)) return;
    heard.push_back(2);
    if (w1) loop->Remove(*w1), w1.reset();
  });
  for (Watch* w : {w1.get(), w2.get()}) {
    w->BlockedOnRead();
    ASSERT_TRUE(loop->Add(*w).has_value());
  }
  const std::byte one[1] = {std::byte{'x'}};
  ASSERT_TRUE(p1.client->Write(one).has_value());
  ASSERT_TRUE(p2.client->Write(one).has_value());
  // Both bytes may take a moment to arrive: turn until someone heard.
  for (int turns = 0; heard.empty() && turns < 100; ++turns) loop->RunOnce(100ms);
  ASSERT_EQ(heard.size(), 1u);
  for (int turns = 0; turns < 3; ++turns) loop->RunOnce(0s);
  EXPECT_EQ(heard.size(), 1u) << "the removed watch heard a report";
  if (w1) loop->Remove(*w1);
  if (w2) loop->Remove(*w2);
}

// A socket whose peer has ended its stream (a player's half-close) while the
// other direction still runs: the loop sleeps beside it, whether nothing is
// asked of the socket or it waits for room to write (a level-triggered
// poller that reported the hang-up every turn would spin).
TEST(EventLoopWatch, AHalfClosedSocketLetsTheLoopSleep) {
  auto loop = NewLoop();
  loop->RunOnce(0s);
  auto pair = testsupport::MakeConnPair();
  ASSERT_TRUE(pair.client->CloseWrite().has_value());
  int reports = 0;
  Watch w(pair.server->native(), [&](uint32_t) { ++reports; });
  w.BlockedOnRead();
  ASSERT_TRUE(loop->Add(w).has_value());
  for (int turns = 0; reports == 0 && turns < 100; ++turns) loop->RunOnce(100ms);
  ASSERT_GE(reports, 1) << "the end of the stream was not reported";
  char byte;
  ASSERT_EQ(platform::sockets::Receive(w.socket(), &byte, 1), 0) << "the end of the stream";

  // Nothing asked of it: no reports.
  reports = 0;
  for (int turns = 0; turns < 5; ++turns) loop->RunOnce(20ms);
  EXPECT_EQ(reports, 0) << "reported while nothing was asked";

  // Waiting for room to write to a peer that does not read: no reports.
  std::vector<char> chunk(64 * 1024, 'x');
  for (int i = 0; i < 1000 && platform::sockets::Send(w.socket(), chunk.data(), chunk.size()) > 0; ++i) {
  }
  w.BlockedOnWrite();
  reports = 0;
  for (int turns = 0; turns < 5; ++turns) loop->RunOnce(20ms);
  EXPECT_EQ(reports, 0) << "reported while its peer took nothing";
  loop->Remove(w);
}

// A connect that fails is reported, also where the system's poll is blind to
// failed connects (some Windows versions: the loop looks at the socket's error).
TEST(EventLoopWatch, AFailedConnectIsReported) {
  auto loop = NewLoop();
  loop->RunOnce(0s);
  testsupport::Listener closed;
  int port = closed.port();
  closed.Close();
#ifdef _WIN32
  platform::SetConnectWaitBlind(true);
#endif
  platform::Socket s(platform::sockets::OpenStream(AF_INET));
  ASSERT_TRUE(s.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  uint32_t heard = 0;
  Watch w(s.get(), [&](uint32_t ready) { heard |= ready; });
  w.BlockedOnWrite();
  w.SetConnecting(true);
  ASSERT_TRUE(loop->Add(w).has_value());
  for (int turns = 0; !(heard & Ready::kFailed) && turns < 100; ++turns) loop->RunOnce(100ms);
  loop->Remove(w);
#ifdef _WIN32
  platform::SetConnectWaitBlind(false);
#endif
  EXPECT_TRUE(heard & Ready::kFailed) << "reported: " << heard;
}

#ifndef _WIN32  // death tests re-run the test binary; under wine that is not worth its time
// A loop's state is touched on its own thread only, without locks: off it,
// the check ends the process in every build rather than race.
TEST(EventLoopDeathTest, TouchingALoopOffItsThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto loop = NewLoop();
  EXPECT_FALSE(loop->IsInLoopThread());
  EXPECT_DEATH(loop->RunAfter(1s, [] {}), "invariant broken at .*: IsInLoopThread\\(\\)");
}
#endif

}  // namespace
