#include "platform/task/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// An owner that goes before the process does: the tasks it queued still
// run, in their order, and it waits for its workers instead of leaving them
// on a queue that is gone.
TEST(Workers, DestroyingRunsWhatIsQueuedAndWaitsForTheWorkers) {
  std::atomic<int> first_steps{0}, rests{0};
  std::vector<int> order;
  {
    platform::Workers workers(2);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(workers.Post(
          [&, i] {
            order.push_back(i);
            ++first_steps;
          },
          [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++rests;
          }));
    }
  }
  EXPECT_EQ(first_steps, 6);
  EXPECT_EQ(rests, 6);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
