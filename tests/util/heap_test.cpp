// What a run's threads free goes back to the system: runs in a row do not leave the heap holding
// the buffers their threads freed.
#include "util/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Like a restore's loaders and decoders: each thread frees a large buffer first (which, left to
// glibc, raises its thresholds), then fills and frees a run's worth of middle-sized ones.
void one_run() {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      {
        std::vector<char> big(8u << 20);
        std::memset(big.data(), 1, big.size());
      }
      std::vector<std::vector<char>> buffers;
      for (int i = 0; i < 20; ++i) {
        buffers.emplace_back(static_cast<std::size_t>(i % 3 + 1) * (300u << 10));
        std::memset(buffers.back().data(), 1, buffers.back().size());
      }
    });
  for (auto& t : threads) t.join();
}

TEST(Heap, RunsInARowLeaveNoFreedBuffersHeld) {
  brenmoor::util::hold_heap_thresholds();
  for (int run = 1; run <= 3; ++run) {
    const brenmoor::util::RunHeap heap;
    one_run();
  }
  // Each run freed about 8 x 12 MiB; what the arenas still hold free is a few pages each.
  EXPECT_LT(mallinfo2().fordblks, 4u << 20);
}

}  // namespace
