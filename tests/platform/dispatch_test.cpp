/*
 * Checks the three dispatch queues: tasks posted to the main queue run on the test's thread, only
 * while PumpMainQueueUntil drives it, in the order they were posted; the global queue runs tasks
 * side by side, so one blocked task does not hold back the others; a SerialQueue runs its tasks
 * one at a time in submission order.
 */
#include "platform/dispatch.h"

#include "support/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

TEST(MainQueue, TasksRunInOrderAfterThePostingTaskReturns) {
  std::vector<int> order;
  platform::mainQueueAsync([&] {
    order.push_back(1);
    platform::mainQueueAsync([&] { order.push_back(3); });
    order.push_back(2);
  });
  platform::mainQueueAsync([&] { order.push_back(4); });
  // Posting runs nothing: both tasks still wait for the main queue to be pumped.
  EXPECT_TRUE(order.empty());
  PumpMainQueueUntil([&] { return order.size() == 4; });
  // Task 3 is posted while task 1 runs, after 4 was already queued, so the order is 1, 2, 4, 3.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(MainQueue, TaskPostedFromWorkerRunsOnMainThread) {
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  // The worker is joined before pumping, so its task is surely queued when the pump starts.
  std::thread([&] {
    platform::mainQueueAsync([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  PumpMainQueueUntil([&] { return ran.load(); });
  ASSERT_TRUE(ran);
  EXPECT_EQ(ranOn, mainThread);
}

TEST(GlobalQueue, BlockingTaskDoesNotStopOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task blocks until release; the 20 quick tasks must still all finish within 10 seconds,
  // which needs more than one task running at a time.
  platform::globalQueueAsync([released] { released.wait(); });
  std::atomic<int> count{0};
  std::promise<void> allDone;
  for (int i = 0; i < 20; ++i)
    platform::globalQueueAsync([&] {
      if (++count == 20) allDone.set_value();
    });
  EXPECT_EQ(allDone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Set after the check so the blocked task ends and its worker is freed.
  release.set_value();
}

// A worker that has just gone idle must not take two tasks when one blocks.
TEST(GlobalQueue, TaskQueuedBehindBlockingOneOnIdleWorkerStillRuns) {
  // Repeated 50 times because the case depends on the timing between an idle worker and two quick
  // posts.
  for (int round = 0; round < 50; ++round) {
    std::promise<void> warm;
    platform::globalQueueAsync([&] { warm.set_value(); });
    warm.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the worker go back to waiting
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    platform::globalQueueAsync([released] { released.wait(); });
    std::promise<void> quick;
    platform::globalQueueAsync([&] { quick.set_value(); });
    bool ran = quick.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the assertion, so the blocking task ends in every round, failed or not.
    release.set_value();
    ASSERT_TRUE(ran) << "round " << round;
  }
}

TEST(SerialQueue, RunsOneAtATimeInSubmissionOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    platform::SerialQueue queue("test.serial");
    for (int i = 0; i < 200; ++i)
      queue.async([&, i] {
        // running counts tasks inside their body at once; a value above 1 marks an overlap, and
        // order is written without a lock on the strength of tasks never overlapping.
        if (++running > 1) overlapped = true;
        order.push_back(i);
        --running;
      });
  }  // the destructor runs what is queued
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

}  // namespace
