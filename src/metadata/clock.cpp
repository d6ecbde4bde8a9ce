/*
 * Supplies wall-clock seconds since the epoch, from the system clock or a replacement shared under
 * a mutex.
 */
#include <chrono>
#include <memory>
#include <mutex>

#include "metadata/test_hooks.h"

namespace brenmoor::metadata {

namespace {
std::mutex g_clock_lock;
std::shared_ptr<std::function<double()>> g_clock;
}  // namespace

double now_seconds() {
  std::shared_ptr<std::function<double()>> c;
  {
    std::lock_guard<std::mutex> g(g_clock_lock);
    // The copy keeps the function alive and lets it run outside the lock, even if it is replaced
    // meanwhile.
    c = g_clock;
  }
  if (c && *c) return (*c)();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock_for_tests(std::function<double()> clock) {
  std::lock_guard<std::mutex> g(g_clock_lock);
  // An empty function restores the system clock.
  g_clock = clock ? std::make_shared<std::function<double()>>(std::move(clock)) : nullptr;
}

}  // namespace brenmoor::metadata
