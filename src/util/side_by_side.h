#pragma once
// Work on several threads at once, watched from the calling thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brenmoor::util {

//! Runs `work(t)` for t in [0, n) on threads of their own and calls `tick` every `period` on this
//! thread until the last has ended; woken as it ends, so what comes next starts at once, not at the
//! next tick. `work` must not throw.
inline void run_side_by_side(int n, const std::function<void(int)>& work, std::chrono::milliseconds period,
                             const std::function<void()>& tick) {
  int running = n;
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      work(t);
      std::lock_guard lock(mu);
      --running;
      done.notify_all();
    });
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (done.wait_for(lock, period, [&] { return running == 0; })) break;
    }
    tick();
  }
  for (auto& t : threads) t.join();
}

}  // namespace brenmoor::util
