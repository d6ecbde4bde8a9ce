#include "app/plans/plan_copies.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <set>

#include "app/core/staging.h"
#include "app/dashboard/chart_cache.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "db_engines/preflight.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace fs = std::filesystem;
using OptText = std::optional<std::string>;

namespace {

OptText id_text(std::optional<long long> id) { return id ? OptText(std::to_string(*id)) : std::nullopt; }

std::vector<OptText> layout_parts(const OptText& server_folder, const PlanCopyRequest& rq) {
  std::vector<OptText> parts;
  if (server_folder) parts.push_back(*server_folder);
  parts.push_back(rq.db);
  if (rq.native) parts.push_back(std::string("native"));
  parts.push_back(rq.file);
  return parts;
}

//! The source of the copies, fetched into staging at most once when it is not a local file.
class CopySource {
 public:
  explicit CopySource(const PlanCopyRequest& rq)
      : rq_(rq), primary_(repository_files::_effective_repository_id(rq.primary)) {
    std::error_code ec;
    if (!rq.stored_path.empty() && storage::on_local_disk(rq.stored_path) &&
        fs::is_regular_file(rq.stored_path, ec)) {
      local_ = rq.stored_path;
      place_ = repo_.place(local_);
      return;
    }
    // Where the backup run wrote it (the server's current folder name).
    OptText folder;
    if (rq.server_id)
      folder = repository_files::server_folder_for_writing(
          *rq.server_id, metadata::get_server_name(std::to_string(*rq.server_id)));
    // An empty primary entry is the active repository, as the backup run resolved it.
    repo_ = repository_files::repository_for(primary_);
    // Else the first folder of the server that the repository holds.
    remote_ = repo_.path(layout_parts(folder, rq));
    if (rq.server_id && !repo_.exists(remote_)) {
      const auto read_folder = repository_files::get_server_folder_name(repo_, std::to_string(*rq.server_id));
      remote_ = repo_.path(layout_parts(read_folder, rq));
    }
    place_ = repo_.place(remote_);
    if (auto l = repo_.local_path(remote_)) local_ = *l;
  }

  const std::string& place() const { return place_; }

  //! A local file holding the backup (fetched on the first call).
  const std::string& local() {
    if (!local_.empty()) return local_;
    fetched_ = std::make_unique<util::ScopedTempPath>(
        util::ScopedTempPath::file(core::_app_temp_root(), "plan_copy_", "_" + rq_.file));
    repo_.get(remote_, fetched_->path().string());
    local_ = fetched_->path().string();
    return local_;
  }

  std::int64_t size() {
    if (size_ < 0) size_ = static_cast<std::int64_t>(fs::file_size(local()));
    return size_;
  }

 private:
  const PlanCopyRequest& rq_;
  std::optional<long long> primary_;
  storage::Repository repo_;
  std::string local_, remote_, place_;
  std::unique_ptr<util::ScopedTempPath> fetched_;  // removed on every path
  std::int64_t size_ = -1;
};

std::string size_mismatch(std::int64_t got, std::int64_t want) {
  return "size after copy " + std::to_string(got) + " bytes, source " + std::to_string(want) + " bytes";
}

// True when the copy was written and checked; false when it was skipped (the primary's own place,
// or a place this step already wrote).
bool copy_into_repository(CopySource& src, const PlanCopyRequest& rq, const storage::Repository& repo,
                          std::set<std::string>& done, const std::string& name, std::vector<std::string>& warnings) {
  OptText folder;
  if (rq.server_id)
    folder = repository_files::get_server_folder_name(std::to_string(*rq.server_id), "", true);
  const std::string dst = repo.path(layout_parts(folder, rq));
  auto dir_parts = layout_parts(folder, rq);
  dir_parts.pop_back();
  const std::string dst_dir = repo.path(dir_parts);
  const std::string place = repo.place(dst);
  if (place == src.place()) {
    warnings.push_back(
        jobs::_task_msg("Copy to {repo} skipped: it is the primary repository", {{"repo", name}}));
    return false;
  }
  if (!done.insert(place).second) return false;
  (void)repo.reachable();  // makes a share usable (its session, `net use`) before a folder is made there
  repo.makedirs(dst_dir);  // nothing to make in a bucket
  if (rq.on_copy) rq.on_copy(name);
  repo.put(src.local(), dst);
  const auto got = repo.size(dst);
  if (got != src.size()) {
    try {
      repo.remove(dst);
    } catch (const std::exception& e) {
      spdlog::warn("Replikacja {}: cannot remove incomplete copy {}: {}", rq.db, dst, e.what());
    }
    throw std::runtime_error(size_mismatch(got, src.size()));
  }
  return true;
}

bool copy_into(CopySource& src, const PlanCopyRequest& rq, std::optional<long long> repo_id,
               std::set<std::string>& done, const std::string& name, std::vector<std::string>& warnings) {
  // A further repository that is gone is this copy's failure, never the default folder in its place.
  const auto repo = repo_id ? repository_files::chosen_repository(repo_id) : repository_files::default_backup_folder();
  return copy_into_repository(src, rq, repo, done, name, warnings);
}

}  // namespace

std::vector<std::string> copy_to_further_repositories(const PlanCopyRequest& rq) {
  std::vector<std::string> warnings;
  if (rq.extras.empty()) return warnings;
  std::unique_ptr<CopySource> src;
  try {
    db_engines::assert_safe_filename(rq.file);
    src = std::make_unique<CopySource>(rq);
  } catch (const std::exception& e) {
    spdlog::warn("Replikacja {}: źródło kopii niedostępne: {}", rq.db, e.what());
    for (const auto& extra : rq.extras) {
      const std::string name =
          extra ? metadata::get_repository_name(std::to_string(*extra)).value_or("") : "";
      warnings.push_back(
          jobs::_task_msg("Copy to {repo} failed: {details}", {{"repo", name}, {"details", e.what()}}));
    }
    return warnings;
  }
  std::set<std::string> done;
  for (const auto& extra : rq.extras) {
    const std::string name = extra ? metadata::get_repository_name(std::to_string(*extra)).value_or("") : "";
    try {
      db_engines::assert_safe_filename(rq.db);  // the name becomes a folder
      if (!copy_into(*src, rq, extra, done, name, warnings)) continue;
      spdlog::info("📋 Replikacja {}: {} → {}", rq.db, rq.file, name);
      if (rq.on_copied) rq.on_copied(name);
      try {
        dashboard::update_charts_cache_async(rq.db, rq.server_id, id_text(extra));
      } catch (const std::exception& e) {
        spdlog::warn("Replikacja {}: chart cache refresh: {}", rq.db, e.what());  // the copy itself is done
      }
    } catch (const std::exception& e) {
      spdlog::warn("Replikacja {} do repo {}: {}", rq.db, extra ? std::to_string(*extra) : std::string(),
                   e.what());
      warnings.push_back(
          jobs::_task_msg("Copy to {repo} failed: {details}", {{"repo", name}, {"details", e.what()}}));
    }
  }
  return warnings;
}

}  // namespace brenmoor::app::plans
