#pragma once
// Waiting in a test for work that ends on another thread: a bounded poll, so a hang fails the test
// instead of holding it until the suite's time-out.
#include <chrono>
#include <functional>
#include <thread>

#include "app/jobs/registry.h"
#include "storage/repo_usage.h"

namespace brenmoor::testing {

//! Polls `done` every `step` until it holds or `limit` has passed; true when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

//! Until no job holds a slot.
inline bool wait_for_idle_jobs(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return wait_until([] { return app::jobs::_active_jobs_count() == 0; }, limit);
}

//! Until the usage scan of the repositories a backup or a settings change started has ended
//! (libsmbclient must not run on two threads at once in this process).
inline bool wait_for_usage_scan(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return wait_until([] { return !storage::repo_usage_refresh_running(); }, limit);
}

}  // namespace brenmoor::testing
