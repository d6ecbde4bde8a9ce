#pragma once
// Process-wide values fixed while the application initialises and only read afterwards.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::core {

struct AppPaths {
  std::filesystem::path base_dir;            // folder of the program (templates/, static/ beside it)
  std::filesystem::path log_dir;             // base_dir/logs
  std::filesystem::path report_dir;          // base_dir/reports
  std::filesystem::path app_temp_root;       // _APP_TEMP_ROOT: this process's own folder in the staging root
  std::filesystem::path temp_dir;            // TEMP_DIR: staging root/restore
  std::filesystem::path migration_temp_dir;  // MIGRATION_TEMP_DIR: staging root/migration
  std::filesystem::path log_path;            // log_dir/app.log
  std::filesystem::path history_path;        // log_dir/history.csv
};

//! The folder that holds the program: set at start, else the folder of /proc/self/exe.
const std::filesystem::path& base_dir();
//! The folder served under /static/: KELTO_STATIC_DIR, else "static" beside the program.
std::filesystem::path static_dir();
//! Sets base_dir and derives log_dir and report_dir (initialisation and tests only).
void set_base_dir_for_tests(const std::filesystem::path& dir);

const AppPaths& app_paths();
//! Replaces the whole set (initialisation and tests only; no thread may read it meanwhile).
void set_app_paths(const AppPaths& paths);

inline const std::filesystem::path& log_dir() { return app_paths().log_dir; }
inline const std::filesystem::path& report_dir() { return app_paths().report_dir; }
inline const std::filesystem::path& _APP_TEMP_ROOT() { return app_paths().app_temp_root; }
inline const std::filesystem::path& TEMP_DIR() { return app_paths().temp_dir; }
inline const std::filesystem::path& MIGRATION_TEMP_DIR() { return app_paths().migration_temp_dir; }
inline const std::filesystem::path& history_path() { return app_paths().history_path; }

//! The newest filed operation report {csv, pdf, timestamp}; an empty object until one is filed.
//! Replaced as a whole; readers keep the snapshot they took.
std::shared_ptr<const nlohmann::json> last_report_files();
void set_last_report_files(nlohmann::json record);

}  // namespace brenmoor::app::core
