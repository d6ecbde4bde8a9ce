/*
 * Keeps one process-wide callback behind a mutex and returns its labels as a list or as
 * comma-joined text.
 */
#include "docker/running_operations.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace brenmoor::docker {

namespace {
std::mutex g_source_lock;
std::function<std::vector<std::string>()> g_source;
}  // namespace

void set_running_operations_source(std::function<std::vector<std::string>()> source) {
  std::lock_guard lk(g_source_lock);
  g_source = std::move(source);
}

std::vector<std::string> running_operations() {
  std::function<std::vector<std::string>()> source;
  {
    // The source is copied under the lock and called outside it, so a slow source, or one that
    // installs another, neither holds up other callers nor deadlocks.
    std::lock_guard lk(g_source_lock);
    source = g_source;
  }
  if (!source) return {};
  try {
    return source();
  } catch (const std::exception& e) {
    // Unknown is not idle: a restart would cut off whatever runs, so say so.
    spdlog::warn("running_operations: {}", e.what());
    return {"?"};
  }
}

std::string running_operations_text() {
  std::string out;
  for (const auto& op : running_operations()) out += (out.empty() ? "" : ", ") + op;
  return out;
}

}  // namespace brenmoor::docker
