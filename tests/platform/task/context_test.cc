/*
 * Checks how contexts end and who is told: by a cancel, by a timeout or through a parent, seen in
 * the error, in a wakeable event and in callbacks. Events are observed through the same socket
 * wait that blocked network calls use. Callbacks run on other threads, so the tests meet them
 * through promises with long bounds, which cost time only when something fails.
 */
#include "platform/task/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/socket/poll.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;

ContextPtr cancelable(const ContextPtr& parent = Context::Background()) {
  auto ctx = Context::WithCancel(parent);
  EXPECT_TRUE(ctx.has_value());
  return *ctx;
}

// Waits on the event alone, with no socket. A bound of 0 ms just asks for the present state; a
// wait that times out or fails counts as not signalled.
bool signalled(const platform::WakeEvent* event, std::chrono::milliseconds bound) {
  auto waited = platform::WaitSocket(platform::kNoSocket, platform::Readiness::kReadable, {event},
                                     platform::After(bound));
  return waited && *waited == platform::WaitResult::kWoken;
}

TEST(Context, CancelFiresTheEventAndSetsTheError) {
  auto ctx = cancelable();
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Err().has_value());
  EXPECT_FALSE(signalled(ctx->event(), 0ms));
  ctx->Cancel();
  // A second cancel must change nothing.
  ctx->Cancel();
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->Text(), "context canceled");
  EXPECT_TRUE(signalled(ctx->event(), 0ms));
}

TEST(Context, CallbacksRunOnEndAndAtOnceWhenAlreadyEnded) {
  auto ctx = cancelable();
  std::promise<void> ran;
  // The returned registration is dropped at once, and the callback must still run: only Stop
  // withdraws it.
  ctx->OnDone([&] { ran.set_value(); });
  ctx->Cancel();
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> late;
  ctx->OnDone([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Context, StopBeforeEndMeansNeverRuns) {
  auto ctx = cancelable();
  std::atomic<bool> ran{false};
  auto reg = ctx->OnDone([&] { ran = true; });
  // True means the callback was withdrawn before it started.
  EXPECT_TRUE(reg.Stop());
  ctx->Cancel();
  // A callback that ran would have started on its own thread; give it a chance.
  std::promise<void> other;
  ctx->OnDone([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(Context, StopDoesNotWaitForARunningCallback) {
  auto ctx = cancelable();
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The shared future is copied into the callback, which may still be inside wait() when the test
  // returns and its locals go.
  auto reg = ctx->OnDone([&, released] {
    started.set_value();
    released.wait();
  });
  ctx->Cancel();
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // The callback is held until release is set further down, so a Stop that waited for it could not
  // finish here. False tells the caller that the callback had already started.
  auto stopped = std::async(std::launch::async, [&] { return reg.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the callback";
  EXPECT_FALSE(stopped.get());
  release.set_value();
}

TEST(Context, ChildEndsWithItsParentButNotTheOtherWay) {
  auto parent = cancelable();
  auto child = cancelable(parent);
  auto other = cancelable(parent);
  other->Cancel();
  EXPECT_FALSE(parent->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());  // synchronously
  EXPECT_TRUE(errors::IsCanceled(*child->Err()));
  // A child made after the end has missed the parent's cancel, so it must be ended from the start.
  auto late_child = cancelable(parent);
  EXPECT_TRUE(late_child->Done());
}

TEST(Context, TimeoutEndsWithTheTimeoutErrorAndSparesTheParent) {
  auto parent = cancelable();
  auto ctx = Context::WithTimeout(parent, 20ms);
  ASSERT_TRUE(ctx.has_value());
  // Waiting on the event, not asking Done(), shows that the timeout fires without anyone checking
  // the clock.
  EXPECT_TRUE(signalled((*ctx)->event(), 10s));
  EXPECT_TRUE(errors::IsTimeout(*(*ctx)->Err()));
  EXPECT_FALSE(errors::IsCanceled(*(*ctx)->Err()));
  EXPECT_FALSE(parent->Done());
}

TEST(Context, TimeoutChildKeepsTheNearerDeadline) {
  auto outer = Context::WithTimeout(Context::Background(), 1s);
  ASSERT_TRUE(outer.has_value());
  auto inner = Context::WithTimeout(*outer, 1h);
  ASSERT_TRUE(inner.has_value());
  // The hour is cut to the parent's second. The values must be equal, not just close: the child
  // takes over the deadline itself.
  EXPECT_EQ((*inner)->deadline(), (*outer)->deadline());
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  // There is nothing to wait for, so code that passes event() on must allow for null.
  EXPECT_EQ(bg->event(), nullptr);
  // Without effect on purpose: contexts end with their parent, so a root that ended would take
  // those made from it along.
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
}

}  // namespace
