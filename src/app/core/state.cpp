/*
 * Keeps the program's folder layout and the newest report record as process-wide values. The paths
 * sit in one static that is built on first use and handed out by reference without a lock, so
 * setting them belongs to start-up. The report record is guarded by a mutex and swapped as a whole
 * pointer, which leaves snapshots already taken by readers unchanged.
 */
#include "app/core/state.h"

#include "base/env.h"

#include <atomic>
#include <mutex>
#include <system_error>

namespace brenmoor::app::core {

namespace fs = std::filesystem;

namespace {

AppPaths& paths_storage() {
  // The three temp folders stay empty here; set_app_paths is what fills them.
  static AppPaths p = [] {
    AppPaths a;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    a.base_dir = ec ? fs::current_path() : exe.parent_path();
    a.log_dir = a.base_dir / "logs";
    a.report_dir = a.base_dir / "reports";
    a.log_path = a.log_dir / "app.log";
    a.history_path = a.log_dir / "history.csv";
    return a;
  }();
  return p;
}

std::mutex g_report_mutex;
std::shared_ptr<const nlohmann::json> g_last_report =
    std::make_shared<const nlohmann::json>(nlohmann::json::object());

}  // namespace

const fs::path& base_dir() { return paths_storage().base_dir; }

fs::path static_dir() {
  const auto v = base::trim(base::env_text("KELTO_STATIC_DIR"));
  return v.empty() ? base_dir() / "static" : fs::path(v);
}

void set_base_dir_for_tests(const fs::path& dir) {
  auto& p = paths_storage();
  p.base_dir = fs::absolute(dir);
  p.log_dir = p.base_dir / "logs";
  p.report_dir = p.base_dir / "reports";
  p.log_path = p.log_dir / "app.log";
  p.history_path = p.log_dir / "history.csv";
}

const AppPaths& app_paths() { return paths_storage(); }
void set_app_paths(const AppPaths& paths) { paths_storage() = paths; }

std::shared_ptr<const nlohmann::json> last_report_files() {
  std::lock_guard lock(g_report_mutex);
  return g_last_report;
}

void set_last_report_files(nlohmann::json record) {
  // Built before locking, so readers wait for the pointer swap alone.
  auto next = std::make_shared<const nlohmann::json>(std::move(record));
  std::lock_guard lock(g_report_mutex);
  g_last_report = std::move(next);
}

}  // namespace brenmoor::app::core
