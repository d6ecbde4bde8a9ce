#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "metadata/parallel.h"

namespace brenmoor::metadata {
namespace {

// Only a guard against a hang: the waits below end on their event.
constexpr auto kHangGuard = std::chrono::seconds(20);

TEST(ParallelMap, KeepsInputOrderAndMapsFailuresToNull) {
  // Item v finishes only after every smaller item has finished, so the items complete in the
  // reverse of their input order.
  std::vector<int> items{5, 4, 3, 2, 1};
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<int> completion;
  auto out = _map_in_threads(
      [&](const int& v) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, kHangGuard, [&] { return finished == v - 1; });
        ++finished;
        completion.push_back(v);
        cv.notify_all();
        if (v == 3) throw std::runtime_error("boom");
        return v * 10;
      },
      items, 5);
  EXPECT_EQ(completion, (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[1], 40);
  EXPECT_FALSE(out[2].has_value());
  EXPECT_EQ(out[3], 20);
  EXPECT_EQ(out[4], 10);
}

TEST(ParallelMap, ThreadCountIsBoundedByItemsAndWorkers) {
  struct Case {
    int items;
    int workers;
    size_t expected_threads;
  };
  const Case cases[] = {{0, 4, 0}, {3, 0, 1}, {3, -2, 1}, {3, 8, 3}, {6, 2, 2}};
  for (const auto& c : cases) {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::thread::id> seen;
    std::atomic<int> calls{0};
    std::vector<int> items(c.items, 0);
    auto out = _map_in_threads(
        [&](const int&) {
          std::unique_lock<std::mutex> lock(m);
          seen.insert(std::this_thread::get_id());
          cv.notify_all();
          // Every expected thread takes an item before any item ends (one thread cannot take all).
          cv.wait_for(lock, kHangGuard, [&] { return seen.size() >= c.expected_threads; });
          ++calls;
          return 1;
        },
        items, c.workers);
    EXPECT_EQ(out.size(), static_cast<size_t>(c.items));
    EXPECT_EQ(calls.load(), c.items);
    EXPECT_EQ(seen.size(), c.expected_threads) << c.items << " items, " << c.workers << " workers";
  }
}

}  // namespace
}  // namespace brenmoor::metadata
