/*
 * Serves the page that empties a repository of its backup files, in two steps on one URL. The
 * handler checks the section permission and looks up the repository row, then a GET renders a
 * confirmation with count and total size, while a POST deletes. Deletion needs the form field
 * confirm=yes, and its outcome goes to the audit log, to a flash message and, unless preparation
 * failed, to the history log. Except for a denied request, paths that do not render the
 * confirmation redirect to the repositories section of the settings page.
 */
#include "app/repository_files/routes.h"

#include <climits>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "app/repository_files/history_log.h"
#include "app/repository_files/repository_files.h"
#include "util/text.h"

namespace brenmoor::app::repository_files {

namespace {

using core::Json;
using core::Request;
using core::Response;

// The repositories section of the settings page.
std::string settings_repos_url(const Request& req) {
  // Falls back to a fixed path when no "settings" endpoint is registered, so url_for is not asked
  // for an unknown name.
  const auto& routes = req.app().routes();
  return (routes.has_endpoint("settings") ? routes.url_for("settings") : std::string("/settings")) + "#repos";
}

struct RepoRow {
  std::string name;
  std::string path;  // exactly as stored
};

// A failed query is kept apart from a missing row, so a database fault is not shown to the user as
// a repository that does not exist.
enum class Lookup { found, missing, failed };

Lookup find_repository(long long id, RepoRow& out) {
  // Ids outside 1 to INT_MAX are answered as missing without a query.
  if (id <= 0 || id > INT_MAX) return Lookup::missing;
  try {
    auto conn = metadata::db::Conn::open(5);
    auto rows = conn.exec("SELECT name, path FROM repositories WHERE id=$1", {metadata::db::num(id)});
    if (rows.empty()) return Lookup::missing;
    out.name = rows[0][0].value_or("");
    out.path = rows[0][1].value_or("");
    return Lookup::found;
  } catch (const std::exception& e) {
    spdlog::warn("cleanup_repository({}): {}", id, e.what());
    return Lookup::failed;
  }
}

// Deletes nothing. If the repository cannot be reached or its path is not found, the page is still
// rendered with whatever was counted so far, which is zero when preparation fails.
Response show_confirmation(Request& req, long long id, const RepoRow& repo) {
  long long backup_count = 0;
  long long backup_size = 0;
  {
    try {
      if (auto io = _prepare_repository_io(id, req.lang())) {
        // No on_unreadable callback is passed, so the count covers only folders the walk could
        // read.
        _repository_backup_files(*io, [&](const BackupFileRef& f) {
          ++backup_count;
          try {
            backup_size += backup_file_size(f);
          } catch (const std::system_error&) {
            // Counted, size left out.
          }
        });
      }
    } catch (const RepositoryAccessError&) {
    } catch (const RepositoryNotFoundError&) {
    }
  }
  return core::render_template(req, "cleanup_repo_confirm.html",
                               Json{{"repo_id", id},
                                    {"repo_name", repo.name},
                                    {"repo_path", repo.path},
                                    {"backup_count", backup_count},
                                    {"backup_size", backup_size}});
}

Response delete_backups(Request& req, long long id, const RepoRow& repo) {
  const std::string back = settings_repos_url(req);
  const auto confirm = req.form("confirm");
  // Any value other than exactly "yes", or a missing field, returns to the settings page with
  // nothing deleted and no audit entry.
  if (!confirm || *confirm != "yes") return core::redirect(back);

  const auto user = auth::session_user(req.session());
  // Shared by the failure and completion paths so that their entries have the same fields; "error"
  // is added only when there is a text.
  auto audit = [&](long long count, long long size, long long failures, bool success,
                   const std::string& error) {
    nlohmann::ordered_json details{{"repository_id", id},
                                   {"repository", repo.name},
                                   {"deleted_count", count},
                                   {"deleted_bytes", size},
                                   {"failures", failures}};
    if (!error.empty()) details["error"] = error;
    auth::log_audit(user, "cleanup_repository", details, success);
  };

  ClearResult result;
  {
    try {
      if (auto r = _clear_repository_backup_files(id, req.lang())) result = std::move(*r);
    } catch (const RepositoryAccessError& e) {
      // Preparation failed before any file was touched, so the counts are zero.
      audit(0, 0, 0, false, e.what());
      req.flash(e.what(), "error");
      return core::redirect(back);
    } catch (const RepositoryNotFoundError& e) {
      audit(0, 0, 0, false, e.what());
      req.flash(e.what(), "error");
      return core::redirect(back);
    }
  }
  const long long deleted_count = result.deleted_count;
  const long long deleted_size = result.deleted_bytes;
  const long long failures = static_cast<long long>(result.errors.size());

  // Integer division rounds down: 5,767,168 bytes (5.5 MB) shows as 5, and anything below
  // 1,048,576 bytes as 0. The audit entry keeps the exact byte count.
  const long long mb = deleted_size / 1024 / 1024;
  // One failure is enough to mark the entry unsuccessful, even if other files were deleted;
  // skipped files in use count as failures too.
  audit(deleted_count, deleted_size, failures, failures == 0, {});
  if (failures > 0)
    req.flash(req.t("Deleted {n} files ({mb} MB). Errors: {errors}",
                    {{"n", std::to_string(deleted_count)}, {"mb", std::to_string(mb)}, {"errors", std::to_string(failures)}}),
              "warning");
  else
    req.flash("✅ " + req.t("Deleted {n} backup files ({mb} MB) from repository '{repo}'",
                           {{"n", std::to_string(deleted_count)}, {"mb", std::to_string(mb)}, {"repo", repo.name}}),
              "success");
  log_history("CleanupRepository", repo.name, std::to_string(deleted_count) + " plików",
              clear_status(result), user.value_or("system"));
  // Answering the POST with a redirect means that reloading the resulting page does not submit the
  // deletion again.
  return core::redirect(back);
}

}  // namespace

// The permission check comes first, so a denied user learns nothing about which repositories
// exist.
Response cleanup_repository(Request& req) {
  if (auto denied = auth::require_section(req, "can_settings")) return *denied;
  // An absent id becomes 0, which find_repository reports as missing.
  const long long id = req.param_int("repo_id").value_or(0);
  RepoRow repo;
  switch (find_repository(id, repo)) {
    case Lookup::found:
      break;
    case Lookup::missing:
      // Never another repository in its place.
      req.flash(req.t("Repository {id} does not exist", Json{{"id", std::to_string(id)}}), "error");
      return core::redirect(settings_repos_url(req));
    case Lookup::failed:
      req.flash(req.t("Repository {id} cannot be read", Json{{"id", std::to_string(id)}}), "error");
      return core::redirect(settings_repos_url(req));
  }
  if (req.method() == "POST") return delete_backups(req, id, repo);
  return show_confirmation(req, id, repo);
}

void register_routes(core::RouteTable& routes) {
  routes.add("/cleanup_repository/<int:repo_id>", {"GET", "POST"}, "cleanup_repository", cleanup_repository);
}

}  // namespace brenmoor::app::repository_files
