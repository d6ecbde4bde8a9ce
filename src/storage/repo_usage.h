#pragma once
// Repository usage figures (bytes): volume size, used and free space, and the bytes of backup files
// below each root, kept in one process-wide cache that a single background refresh renews.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::storage {

struct RepoUsageRow {
  int id = 0;
  std::string name;
  std::string path;
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  std::int64_t used_by_backups = 0;
  bool operator==(const RepoUsageRow&) const = default;
};
void to_json(nlohmann::json& j, const RepoUsageRow& r);

using RepoUsageList = std::shared_ptr<const std::vector<RepoUsageRow>>;

//! The cached rows; the first call (or the first after invalidation) reads the quick figures and
//! starts a refresh. Rows of repositories that left the table are dropped. Never throws.
RepoUsageList get_repo_usage();
//! Starts one background refresh unless one is running; never waits.
void refresh_repo_usage_async();
//! Drops the cache; with `refresh` also starts a refresh.
void _invalidate_repo_usage_cache(bool refresh = true);
//! Measures every repository; with `include_walk` also sums the backup files (bounded scan).
std::vector<RepoUsageRow> _compute_repo_usage(bool include_walk = true);
//! Ids of all repositories; empty on any error.
std::set<int> _repository_ids_in_db();
//! True while a background refresh runs.
bool repo_usage_refresh_running();

//! The file endings the scan counts.
const std::vector<std::string>& repo_usage_backup_exts();

// File operations the usage figures need, on the handle of each repository (built from its row, its
// login inside): the handle's own by default; tests replace them.
class Repository;
struct DiskFigures {
  std::int64_t total = 0, used = 0, free = 0;
};
struct RepoFileOps {
  //! Whether the root is a folder; may throw std::filesystem::filesystem_error.
  std::function<bool(const Repository& repo)> isdir;
  //! Figures of the root's volume; may throw.
  std::function<DiskFigures(const Repository& repo)> disk_usage;
  //! Calls `visit(folder, file names)` top down from the root; return false from `visit` to stop.
  std::function<void(const Repository& repo,
                     const std::function<bool(const std::string& folder, const std::vector<std::string>& files)>& visit)>
      walk;
  std::function<std::int64_t(const Repository& repo, const std::string& path)> getsize;
  std::function<std::string(const Repository& repo, const std::string& folder, const std::string& name)> join;
  std::function<DiskFigures(DiskFigures vol, std::int64_t used_by_backups)> reconcile;
  //! Names and sizes of every object under a bucket repository's prefix.
  std::function<std::vector<std::pair<std::string, std::int64_t>>(const Repository& repo)> bucket_objects;
};
//! Local-folder implementations (tests).
RepoFileOps local_repo_file_ops();
//! Every repository kind through its handle: the default.
RepoFileOps storage_repo_file_ops();
//! Replaces the operations (tests).
void set_repo_file_ops(RepoFileOps ops);
//! Scan limits in seconds (600 for a share root, 60 otherwise); tests shorten them.
void set_repo_walk_timeouts(double share_seconds, double local_seconds);

//! Share figures corrected by the bytes of backups when the volume's own figure is implausible.
DiskFigures reconcile_repo_disk_usage(DiskFigures vol, std::int64_t used_by_backups);

//! Resets the repository usage cache (waits for a running refresh first).
void reset_repo_usage_for_tests();

}  // namespace brenmoor::storage
