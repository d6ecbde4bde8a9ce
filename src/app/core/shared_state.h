#pragma once
// Process-wide constants and shared tables of the panel whose owning areas reach them through the
// core: backup file kinds, engine pairs, the database-name pattern, time-zone choices, prepared
// downloads and the set of running plans. Each table has its own leaf lock.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::core {

//! Endings of restorable backup files.
inline const std::vector<std::string> _RESTORE_BACKUP_EXTENSIONS = {".7z", ".sql.7z", ".sql.gz", ".kvz",
                                                                    ".sql"};
//! Endings of native SQL Server backup files.
inline const std::vector<std::string> _NATIVE_BACKUP_EXTENSIONS = {".bak", ".diff", ".trn", ".qzenc"};
//! Endings (any case) of the backup files the program created; only these are ever deleted in bulk.
inline const std::vector<std::string> _REPOSITORY_BACKUP_EXTENSIONS = {".7z", ".sql.7z", ".sql.gz", ".kvz"};

//! Every ordered pair of the three engines, same-engine pairs included.
inline const std::set<std::pair<std::string, std::string>> _MIGRATION_ENGINE_PAIRS = {
    {"postgres", "postgres"}, {"postgres", "mysql"}, {"postgres", "mssql"},
    {"mysql", "postgres"},    {"mysql", "mysql"},    {"mysql", "mssql"},
    {"mssql", "postgres"},    {"mssql", "mysql"},    {"mssql", "mssql"}};

//! 1 to 63 characters: a letter or "_" first, then letters, digits, "_" or "-".
inline constexpr const char* _PG_DB_NAME_RE = "^[a-zA-Z_][a-zA-Z0-9_-]{0,62}$";
//! Whole-name match of _PG_DB_NAME_RE (no trimming).
bool matches_pg_db_name_pattern(std::string_view name);

//! The zones the time-zone drop-down offers: (IANA name, English label).
extern const std::vector<std::pair<std::string, std::string>> _COMMON_TIMEZONES;

inline constexpr const char* _CHART_CACHE_EPOCH = "4";  // 4: points carry their backup's time

//! Prepared SQL downloads (token -> {path, name, created}) and preparation jobs (job id -> record).
//! Both under _prepared_downloads_lock, held only for map operations, never for file work.
inline constexpr int PREPARED_DOWNLOAD_TTL = 7200;
struct PreparedDownloads {
  std::mutex _prepared_downloads_lock;
  nlohmann::json prepared_downloads = nlohmann::json::object();
  nlohmann::json prepare_kvz_jobs = nlohmann::json::object();
};
PreparedDownloads& prepared_download_state();

//! Plan ids whose worker runs now; each test, add or removal is one step under the lock.
struct RunningPlans {
  std::mutex _running_plans_lock;
  std::set<long long> running_plans;
  //! Adds `plan_id` unless present; false when it was already running.
  bool try_add(long long plan_id);
  void remove(long long plan_id);
  bool contains(long long plan_id);
};
RunningPlans& running_plans_state();

}  // namespace brenmoor::app::core
