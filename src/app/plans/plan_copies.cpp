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
#include "storage/repo_io.h"
#include "storage/repo_s3.h"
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

bool is_s3_repository(std::optional<long long> id) {
  return id && metadata::get_repository_storage_type(std::to_string(*id)) == "s3";
}

//! The place a path names, for the "same file" test: a local path resolved through links, a share
//! path in lower case with one kind of separator.
std::string place_of(const std::string& path) {
  if (metadata::is_smb_path(path)) {
    std::string p = util::lower_ascii(path);
    for (auto& c : p)
      if (c == '\\') c = '/';
    if (p.rfind("smb://", 0) == 0) p = "//" + p.substr(6);
    while (p.size() > 2 && p.back() == '/') p.pop_back();
    return "smb:" + p;
  }
  std::error_code ec;
  auto canon = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return "file:" + (ec ? fs::path(path).lexically_normal().string() : canon.string());
}

std::string s3_place(const storage::S3Config& cfg, const std::string& key) {
  const auto n = storage::normalised(cfg);
  return "s3:" + util::lower_ascii(n.endpoint) + "/" + n.bucket + "/" + key;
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
    if (!rq.stored_path.empty() && !storage::is_s3_path(rq.stored_path) &&
        !metadata::is_smb_path(rq.stored_path) && fs::is_regular_file(rq.stored_path, ec)) {
      local_ = rq.stored_path;
      place_ = place_of(local_);
      return;
    }
    // An empty primary entry is the active repository, as the backup run resolved it.
    if (is_s3_repository(primary_)) {
      const std::string rid = std::to_string(*primary_);
      const auto cfg = storage::parse_s3_config(metadata::get_repository_s3_config(rid));
      OptText folder;
      if (rq.server_id)
        folder = repository_files::server_folder_for_writing(
            *rq.server_id, metadata::get_server_name(std::to_string(*rq.server_id)));
      place_ = s3_place(cfg, storage::object_key(cfg, layout_parts(folder, rq)));
      s3_ = true;
      return;
    }
    root_ = repository_root(primary_);
    target_ = metadata::_repo_credentials(id_text(primary_), root_);
    // Where the backup run wrote it (the server's current folder name), else the first folder of
    // the server that the repository holds.
    OptText folder;
    if (rq.server_id)
      folder = repository_files::server_folder_for_writing(
          *rq.server_id, metadata::get_server_name(std::to_string(*rq.server_id)));
    remote_ = storage::r_join(layout_parts(folder, rq, root_));
    if (rq.server_id && !storage::r_exists(remote_, target_.username, target_.password)) {
      const auto read_folder = repository_files::get_server_folder_name(
          std::to_string(*rq.server_id), root_, false, target_.username, target_.password);
      remote_ = storage::r_join(layout_parts(read_folder, rq, root_));
    }
    place_ = place_of(remote_);
    if (!metadata::is_smb_path(remote_)) local_ = remote_;
  }

  const std::string& place() const { return place_; }

  //! A local file holding the backup (fetched on the first call).
  const std::string& local() {
    if (!local_.empty()) return local_;
    if (s3_) {
      auto [path, kb] =
          repository_files::_materialize_backup_archive(rq_.db, rq_.file, id_text(rq_.server_id), primary_);
      (void)kb;
      fetched_ = std::make_unique<util::ScopedTempPath>(fs::path(path));
    } else {
      fetched_ = std::make_unique<util::ScopedTempPath>(
          util::ScopedTempPath::file(core::_app_temp_root(), "plan_copy_", "_" + rq_.file));
      storage::r_copy2(remote_, fetched_->path().string(), target_.username, target_.password);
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
  std::string local_, remote_, root_, place_;
  metadata::RepoTarget target_;
  bool s3_ = false;
  std::unique_ptr<util::ScopedTempPath> fetched_;  // removed on every path
  std::int64_t size_ = -1;
};

std::string size_mismatch(std::int64_t got, std::int64_t want) {
  return "size after copy " + std::to_string(got) + " bytes, source " + std::to_string(want) + " bytes";
}

void copy_into_bucket(CopySource& src, const PlanCopyRequest& rq, long long repo_id,
                      std::set<std::string>& done, const std::string& name,
                      std::vector<std::string>& warnings) {
  const std::string rid = std::to_string(repo_id);
  const auto cfg = storage::parse_s3_config(metadata::get_repository_s3_config(rid));
  const auto creds = metadata::get_repository_credentials(rid);
  OptText folder;
  if (rq.server_id)
    folder = repository_files::server_folder_for_writing(
        *rq.server_id, metadata::get_server_name(std::to_string(*rq.server_id)));
  const std::string key = storage::object_key(cfg, layout_parts(folder, rq));
  const std::string place = s3_place(cfg, key);
  if (place == src.place()) {
    warnings.push_back(
        jobs::_task_msg("Copy to {repo} skipped: it is the primary repository", {{"repo", name}}));
    return;
  }
  if (!done.insert(place).second) return;
  if (rq.on_copy) rq.on_copy(name);
  const std::string ak = creds.username.value_or(""), sk = creds.password.value_or("");
  storage::put_file(cfg, ak, sk, src.local(), key);
  const auto got = storage::_client(storage::normalised(cfg), ak, sk)->head_object(key);
  if (!got || *got != src.size()) {
    storage::delete_key(cfg, ak, sk, key);
    throw std::runtime_error(size_mismatch(got.value_or(-1), src.size()));
  }
}

void copy_into_folder(CopySource& src, const PlanCopyRequest& rq, std::optional<long long> repo_id,
                      std::set<std::string>& done, const std::string& name,
                      std::vector<std::string>& warnings) {
  const std::string root = repository_root(repo_id);
  // The thread's repository context carries this repository's credentials from here on.
  auto session = metadata::_repo_begin(id_text(repo_id), root);
  const auto& user = session.target().username;
  const auto& pass = session.target().password;
  OptText folder;
  if (rq.server_id)
    folder = repository_files::get_server_folder_name(std::to_string(*rq.server_id), session.root(), true,
                                                      user, pass);
  const std::string dst = storage::r_join(layout_parts(folder, rq, session.root()));
  auto dir_parts = layout_parts(folder, rq, session.root());
  dir_parts.pop_back();
  const std::string dst_dir = storage::r_join(dir_parts);
  const std::string place = place_of(dst);
  if (place == src.place()) {
    warnings.push_back(
        jobs::_task_msg("Copy to {repo} skipped: it is the primary repository", {{"repo", name}}));
    return;
  }
  if (!done.insert(place).second) return;
  (void)metadata::ensure_repo_access(dst_dir);
  storage::r_makedirs(dst_dir, true, user, pass);
  if (rq.on_copy) rq.on_copy(name);
  storage::r_copy2(src.local(), dst, user, pass);
  const auto got = storage::r_getsize(dst, user, pass);
  if (got != src.size()) {
    try {
      storage::r_remove(dst, user, pass);
    } catch (const std::exception& e) {
      spdlog::warn("Replikacja {}: cannot remove incomplete copy {}: {}", rq.db, dst, e.what());
    }
    throw std::runtime_error(size_mismatch(got, src.size()));
  }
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
      if (is_s3_repository(extra))
        copy_into_bucket(*src, rq, *extra, done, name, warnings);
      else
        copy_into_folder(*src, rq, extra, done, name, warnings);
      spdlog::info("📋 Replikacja {}: {} → {}", rq.db, rq.file, name);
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
