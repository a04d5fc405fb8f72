#include "core/util/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "testing/log_capture/log_capture.h"
#include "testing/wait/wait.h"

namespace tessarine::util {
namespace {

using namespace std::chrono_literals;

TEST(WorkerGroup, StopWakesWaitsAndJoinsEveryThread) {
  WorkerGroup group;
  std::atomic<int> woke{0};
  // A sleep far beyond the test's limits and a condition wait on the token:
  // both end on the stop request.
  ASSERT_TRUE(group.spawn("sleeper", [&](std::stop_token token) {
    if (!sleep_for(token, 1h)) ++woke;
  }));
  ASSERT_TRUE(group.spawn("waiter", [&](std::stop_token token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, token, [] { return false; });
    ++woke;
  }));
  EXPECT_EQ(group.running(), 2u);
  EXPECT_FALSE(group.wait_idle(20ms));  // nothing asked them to stop
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.stop_and_join(30s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(group.running(), 0u);
}

TEST(WorkerGroup, AThreadStartedAfterTheStopSeesIt) {
  WorkerGroup group;
  group.request_stop();
  std::atomic<bool> saw{false};
  ASSERT_TRUE(group.spawn("late", [&](std::stop_token token) {
    saw = token.stop_requested() && !sleep_for(token, 1h);
  }));
  EXPECT_TRUE(group.wait_idle(30s));
  EXPECT_TRUE(saw.load());
}

TEST(WorkerGroup, WaitIdleAndSpawnReapFinishedThreads) {
  WorkerGroup group;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn("short", [](std::stop_token) {}));
  }
  EXPECT_TRUE(group.wait_idle(30s));
  EXPECT_FALSE(group.stop_requested());
  EXPECT_EQ(group.running(), 0u);
}

TEST(WorkerGroup, AnOverrunIsLoggedByNameAndTheCallerGoesOn) {
  testing::LogCapture log;
  std::latch release(1);
  std::atomic<bool> ended{false};
  const std::size_t abandoned_before = abandoned_threads();
  {
    WorkerGroup group;
    // The stubborn thread overruns the bound whatever it is; the polite one,
    // woken by the request, needs seconds of room on a busy machine.
    ASSERT_TRUE(group.spawn("stubborn", [&](std::stop_token) {
      release.wait();  // deaf to the stop request
      ended = true;
    }));
    ASSERT_TRUE(group.spawn(
        "polite", [](std::stop_token token) { (void)sleep_for(token, 1h); }));
    EXPECT_EQ(group.stop_and_join(3s), std::vector<std::string>{"stubborn"});
  }  // the group is gone; its abandoned thread runs on
  EXPECT_EQ(abandoned_threads(), abandoned_before + 1);
  EXPECT_TRUE(log.contains(
      "WARN tessarine::threads thread stubborn did not stop within 3000 ms; "
      "left to end with the program"));
  EXPECT_FALSE(ended.load());
  release.count_down();
  // Once it has ended it is joined after all.
  EXPECT_TRUE(testing::wait_until(
      [&] { return abandoned_threads() == abandoned_before; }));
  EXPECT_TRUE(ended.load());
}

TEST(WorkerGroup, TheLastOwnerDroppedOnItsOwnThreadDoesNotWaitForItself) {
  auto group = std::make_shared<WorkerGroup>();
  std::atomic<bool> done{false};
  std::latch go(1);
  const std::size_t abandoned_before = abandoned_threads();
  ASSERT_TRUE(
      group->spawn("last owner", [&, g = group](std::stop_token) mutable {
        go.wait();
        g.reset();  // ~WorkerGroup on its own thread
        done = true;
      }));
  group.reset();
  go.count_down();
  EXPECT_TRUE(testing::wait_until(
      [&] { return done.load() && abandoned_threads() == abandoned_before; }));
}

}  // namespace
}  // namespace tessarine::util
