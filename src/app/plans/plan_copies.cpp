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
#include "base/config.h"
#include "db_engines/preflight.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace fs = std::filesystem;
using OptText = std::optional<std::string>;

namespace {

OptText id_text(std::optional<long long> id) { return id ? OptText(std::to_string(*id)) : std::nullopt; }

//! A repository's stored root; else the runtime backup folder; else the configured one.
std::string repository_root(std::optional<long long> id) {
  if (id)
    if (auto p = metadata::get_repository_path(std::to_string(*id)); p && !util::trim(*p).empty()) return *p;
  if (auto b = metadata::_opt("backup_dir"); b && !b->empty()) return *b;
  return base::base_config().BACKUP_DIR;
}

std::vector<OptText> layout_parts(const OptText& server_folder, const PlanCopyRequest& rq,
                                  const OptText& root = std::nullopt) {
  std::vector<OptText> parts;
  if (root) parts.push_back(*root);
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
    if (auto stored = primary_ ? storage::Repository::open(*primary_) : std::nullopt;
        stored && stored->folders_implicit()) {
      repo_ = *stored;
      place_ = repo_.place(repo_.path(layout_parts(folder, rq)));
      by_name_ = true;
      return;
    }
    const std::string root = repository_root(primary_);
    const auto target = metadata::_repo_credentials(id_text(primary_), root);
    repo_ = storage::Repository::at_root(root, target.username, target.password, primary_);
    // Else the first folder of the server that the repository holds.
    remote_ = storage::r_join(layout_parts(folder, rq, root));
    if (rq.server_id && !repo_.exists(remote_)) {
      const auto read_folder = repository_files::get_server_folder_name(std::to_string(*rq.server_id), root, false,
                                                                        target.username, target.password);
      remote_ = storage::r_join(layout_parts(read_folder, rq, root));
    }
    place_ = repo_.place(remote_);
    if (auto l = repo_.local_path(remote_)) local_ = *l;
  }

  const std::string& place() const { return place_; }

  //! A local file holding the backup (fetched on the first call).
  const std::string& local() {
    if (!local_.empty()) return local_;
    if (by_name_) {
      // Found by name: a renamed server's older folders hold it too.
      auto [path, kb] =
          repository_files::_materialize_backup_archive(rq_.db, rq_.file, id_text(rq_.server_id), primary_);
      (void)kb;
      fetched_ = std::make_unique<util::ScopedTempPath>(fs::path(path));
    } else {
      fetched_ = std::make_unique<util::ScopedTempPath>(
          util::ScopedTempPath::file(core::_app_temp_root(), "plan_copy_", "_" + rq_.file));
      repo_.get(remote_, fetched_->path().string());
    }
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
  bool by_name_ = false;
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
    folder = repository_files::get_server_folder_name(std::to_string(*rq.server_id), repo.root(), true,
                                                      repo.username(), repo.password());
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
  if (!repo.folders_implicit()) {
    (void)storage::check_repository_access(dst_dir);
    repo.makedirs(dst_dir);
  }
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
  if (auto stored = repo_id ? storage::Repository::open(*repo_id) : std::nullopt;
      stored && stored->folders_implicit())
    return copy_into_repository(src, rq, *stored, done, name, warnings);
  // A folder's credentials are the thread's repository context from here on.
  auto session = metadata::_repo_begin(id_text(repo_id), repository_root(repo_id));
  const auto repo = storage::Repository::at_root(session.root(), session.target().username,
                                                 session.target().password, repo_id);
  return copy_into_repository(src, rq, repo, done, name, warnings);
}

}  // namespace

std::vector<std::string> copy_to_further_repositories(const PlanCopyRequest& rq) {
  std::vector<std::string> warnings;
  if (rq.extras.empty()) return warnings;
  // The thread's repository binding is given back when the step ends.
  metadata::ScopedRepoContext keep_context;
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
