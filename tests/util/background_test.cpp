// The owner of background work: nothing it started outlives stop_and_join, and nothing starts after.
#include "util/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using brenmoor::util::BackgroundWork;
using namespace std::chrono_literals;

TEST(BackgroundWork, StopJoinsEveryWorkerAndRefusesNewWork) {
  BackgroundWork owner;
  std::atomic<int> ended{0};
  // Long work that only sees the stop: without the join these would still run after the call.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(owner.start([&] {
      while (!owner.stopping()) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);  // a last step after the stop was seen
      ++ended;
    }));
  ASSERT_TRUE(owner.start([] { throw std::runtime_error("a failing worker ends alone"); }));
  EXPECT_GE(owner.running(), 3u);
  owner.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(owner.running(), 0u);
  bool ran = false;
  EXPECT_FALSE(owner.start([&] { ran = true; }));
  owner.stop_and_join();  // a second stop has nothing left to wait for
  EXPECT_FALSE(ran);
  owner.reopen();
  std::atomic<bool> again{false};
  ASSERT_TRUE(owner.start([&] { again = true; }));
  owner.stop_and_join();
  EXPECT_TRUE(again.load());
}

TEST(BackgroundWork, EndedWorkersAreJoinedAsNewOnesStart) {
  BackgroundWork owner;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(owner.start([] {}));
  for (int i = 0; i < 6000 && owner.running() > 0; ++i) std::this_thread::sleep_for(5ms);  // 30 s under load
  EXPECT_EQ(owner.running(), 0u);
  ASSERT_TRUE(owner.start([] {}));
  // The owner's destructor joins what is left.
}

TEST(BackgroundWork, ABoundedStopJoinsWhatEndsInTimeAndKeepsTheRestOwned) {
  BackgroundWork owner;
  std::atomic<bool> quick_ended{false}, release{false};
  ASSERT_TRUE(owner.start([&] {
    while (!owner.stopping()) std::this_thread::sleep_for(2ms);
    quick_ended = true;
  }));
  // Work that ignores the stop: the bounded wait gives up on it instead of hanging.
  ASSERT_TRUE(owner.start([&] {
    while (!release) std::this_thread::sleep_for(2ms);
  }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(owner.stop_and_join_for(200ms), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(quick_ended.load());
  EXPECT_EQ(owner.running(), 1u);
  EXPECT_FALSE(owner.start([] {}));  // still refusing
  release = true;
  EXPECT_EQ(owner.stop_and_join_for(10s), 0u);
  EXPECT_EQ(owner.running(), 0u);
}

// A driver call that never returns (FreeTDS's login fallback ignores its time-out) must not keep the
// process from ending: the owner waits for its exit limit, then lets the thread go. Work that ends
// in time is still joined.
TEST(BackgroundWork, AThreadThatNeverReturnsDoesNotHoldTheOwnersEnd) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto t0 = std::chrono::steady_clock::now();
  {
    BackgroundWork owner(300ms);
    ASSERT_TRUE(owner.start([] {
      for (;;) std::this_thread::sleep_for(1h);  // captures nothing the test frees
    }));
    ASSERT_TRUE(owner.start([finished] {
      std::this_thread::sleep_for(50ms);
      finished->store(true);
    }));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(finished->load()) << "work that ends within the limit is joined";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}
