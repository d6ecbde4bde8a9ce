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

TEST(ParallelMap, KeepsInputOrderAndMapsFailuresToNull) {
  // Earlier items sleep longer, so completion order is the reverse of the input order.
  std::vector<int> items{5, 4, 3, 2, 1};
  auto out = _map_in_threads(
      [](const int& v) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * v));
        if (v == 3) throw std::runtime_error("boom");
        return v * 10;
      },
      items, 5);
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
    std::size_t entered = 0;
    std::vector<int> items(c.items, 0);
    auto out = _map_in_threads(
        [&](const int&) {
          std::unique_lock<std::mutex> g(m);
          seen.insert(std::this_thread::get_id());
          ++entered;
          cv.notify_all();
          // The first calls meet here, one per thread, so the threads really run side by side;
          // the bound is a hang guard only.
          cv.wait_for(g, std::chrono::seconds(30), [&] { return entered >= c.expected_threads; });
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
