/*
 * Handles the POST that deletes one backup file and, once the page gate has passed, answers with a
 * redirect back. The handler narrows the request step by step: required fields, rights to the
 * database, name checks, kind of file, then the repository. Only after these does it build a path
 * and touch the storage. A refusal over rights, names or the repository leaves a failed audit row.
 * A removal, done or failed, is entered in both the audit log and the history.
 */
#include "app/backup/delete_route.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/backup/launch_common.h"
#include "app/core/guard.h"
#include "app/reporting/history_log.h"
#include "app/repository_files/backup_location.h"
#include "db_engines/preflight.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "storage/repository.h"
#include "util/text.h"

namespace brenmoor::app::backup {

using core::Request;
using core::Response;

namespace {

// Goes through the reporting module's formatter, so the log lines written here share its time
// format.
std::string now_stamp() {
  return reporting::_history_timestamp(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The stored repository named (one that is gone is an error, never the default folder in its
// place), else the default backup folder.
storage::Repository backup_store(const std::string& repository_id) {
  if (repository_id.empty()) return repository_files::default_backup_folder();
  const auto id = launch::digits_id(repository_id);
  // Text that is no id, such as "abc", raises the error here instead of falling back to the
  // default folder; delete_backup catches it and shows a translated message.
  if (!id) throw metadata::RepositoryError("Repository {id} does not exist", {{"id", repository_id}});
  return repository_files::chosen_repository(*id);
}

}  // namespace

Response delete_backup(Request& req) {
  if (auto denied = launch::gate_page(req, "delete")) return *denied;
  const std::string db = launch::field(req, "database").value_or("");
  const std::string file = launch::field(req, "backup_file").value_or("");
  auto back = [&req] { return core::_safe_redirect_back(req, "dashboard"); };
  // A request without a database or file name goes back before any check, with no message and no
  // audit row.
  if (db.empty() || file.empty()) return back();
  const std::string repository_id = util::trim(launch::field(req, "repository_id").value_or(""));
  const std::optional<int> server = launch::digits_id(launch::field(req, "server_id"));
  const std::string user = launch::user_of(req);
  const auto session_user = auth::session_user(req.session());

  // With no server posted, or 0, rights are checked against the active server, while the path
  // built below then has no server folder.
  if (!launch::database_allowed(req, db, launch::effective_server_id(server))) {
    auth::log_audit(session_user, "delete",
                    "Access denied to delete backup of database: " + db +
                        ", server: " + (server ? std::to_string(*server) : std::string("None")),
                    false);
    return back();
  }
  // Holds the first reason found; the later checks run only while it is empty. Both names become
  // parts of a path, so they must pass before path_of is called.
  std::optional<std::string> refusal = launch::bad_db_name(db, launch::engine_of(server));
  if (!refusal) {
    try {
      db_engines::assert_safe_filename(db);
      db_engines::assert_safe_filename(file);
    } catch (const db_engines::PreflightError& e) {
      refusal = e.what();
    }
  }
  // Only backup kinds: never a report, a roles dump or any other file of the folder.
  if (!refusal && !repository_files::_is_manageable_backup_file(file))
    refusal = req.t("Not a backup file: {file}", core::Json{{"file", file}});
  if (refusal) {
    auth::log_audit(session_user, "delete", "Refused deletion of " + db + "/" + file + ": " + *refusal,
                    false);
    req.flash(*refusal, "error");
    return back();
  }

  // Optional because the repository is obtained inside the try but used after it; every failure
  // caught there returns, so it is set from here on.
  std::optional<storage::Repository> chosen;
  try {
    chosen = backup_store(repository_id);
  } catch (const metadata::RepositoryError& e) {
    auth::log_audit(session_user, "delete", "Refused deletion of " + db + "/" + file + ": " + e.what(), false);
    // The browser gets the message translated from the error's key and values, the audit row the
    // plain what() text.
    req.flash(req.t(e.key(), core::Json(e.values())), "error");
    return back();
  }
  const storage::Repository& store = *chosen;
  std::string path;
  if (server && *server != 0) {
    // Without a folder name for the server the plain id form is used: server 3 gives "server_3",
    // then the database and the file.
    const auto folder = repository_files::get_server_folder_name(store, std::to_string(*server));
    path = store.path_of(folder.value_or("server_" + std::to_string(*server)), db, file);
  } else {
    path = store.path_of(db, file);
  }
  const std::string where = db + "/" + file + " (" + path + ")";
  try {
    // A directory counts as not found, so remove is only called on a path that exists and is not
    // one.
    if (!store.exists(path) || store.isdir(path)) {
      spdlog::warn("[{}] Usunięcie: plik nie istnieje: {}", now_stamp(), path);
      auth::log_audit(session_user, "delete", "Backup to delete not found: " + where, false);
      return back();
    }
    store.remove(path);
    metadata::log_debug("[" + now_stamp() + "] Usunięto backup: " + path);
    auth::log_audit(session_user, "delete", "Deleted backup: " + where, true);
    // Written only after remove has returned, so an "OK" line means the storage reported no
    // exception.
    reporting::log_history_or_warn("Delete", db, file, "OK", user, reporting::history_server_id(server ? nlohmann::json(*server) : nlohmann::json()));
  } catch (const std::exception& e) {
    spdlog::error("[{}] Błąd usuwania backupu: {}", now_stamp(), e.what());
    auth::log_audit(session_user, "delete", "Error deleting backup " + where + ": " + e.what(), false);
    reporting::log_history("Delete", db, file, "ERROR", user, reporting::history_server_id(server ? nlohmann::json(*server) : nlohmann::json()));
  }
  return back();
}

void register_delete_route(core::RouteTable& routes) {
  routes.add("/delete", {"POST"}, "delete", delete_backup);
}

}  // namespace brenmoor::app::backup
