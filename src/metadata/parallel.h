#pragma once
// Applies one function to every item on a few threads of its own; results keep the item order.
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace brenmoor::metadata {

namespace detail {
void log_map_failure(const std::string& what);
}

//! Result slot i holds func(items[i]), or nullopt when it threw (logged at ERROR). Runs on
//! max(1, min(max_workers, n)) threads; all have ended when it returns. Blocks the caller.
template <typename Item, typename Func>
auto _map_in_threads(Func func, const std::vector<Item>& items, int max_workers)
    -> std::vector<std::optional<std::invoke_result_t<Func&, const Item&>>> {
  using R = std::invoke_result_t<Func&, const Item&>;
  const size_t n = items.size();
  std::vector<std::optional<R>> results(n);
  if (n == 0) return results;
  size_t workers = max_workers > 0 ? static_cast<size_t>(max_workers) : 1;
  if (workers > n) workers = n;
  std::mutex lock;
  size_t next = 0;
  auto loop = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> g(lock);
        if (next >= n) return;
        i = next++;
      }
      try {
        results[i].emplace(func(items[i]));
      } catch (const std::exception& e) {
        detail::log_map_failure(e.what());
      } catch (...) {
        detail::log_map_failure("unknown error");
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t t = 0; t < workers; ++t) threads.emplace_back(loop);
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace brenmoor::metadata
