/*
 * Empties a repository or deletes chosen backups from it, and keeps the catalogue of native
 * backups in step with the files. Both handlers check rights, body, repository id and confirmation
 * before touching storage, then write history and audit entries and start the background
 * refreshes. For chosen files, each list item is validated and passed to delete_item, which finds
 * the file through DeleteTarget and adds its result to a DeleteTally shared by the whole request.
 * A native file can be the base of others, so its dependants are looked up first and either block
 * the deletion or go before it.
 */
#include "app/repository_files/file_ops/repository_ops.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/dashboard/chart_cache.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/file_ops/file_ops_common.h"
#include "app/repository_files/history_log.h"
#include "app/repository_files/repository_files.h"
#include "app/repository_files/upload_origin.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "metadata/metadata_db.h"
#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/schema.h"
#include "storage/repository.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace brenmoor::app::repository_files {

namespace {

using core::Json;
using core::Request;
using core::Response;

constexpr const char* kNeedsConfirm = "The operation needs a confirmation (confirm)";  // a table key
constexpr const char* kBadJson = "Invalid JSON data.";  // a table key

// The JSON object of the body; nullopt answers 400 (not JSON, or JSON that is no object).
std::optional<Json> body_object(const Request& req) {
  const Json* j = req.json();
  if (!j) return std::nullopt;
  // An empty body value such as null or [] becomes an empty object, so the caller answers that the
  // repository id is missing; [1] is refused as bad JSON.
  if (json_false_like(*j)) return Json::object();
  if (!j->is_object()) return std::nullopt;
  return *j;
}

void start_refreshes(long long repository_id) {
  try {
    dashboard::update_charts_cache_async({}, std::nullopt, std::to_string(repository_id));
  } catch (const std::exception& e) {
    // The files are already deleted at this point, so a chart refresh that cannot start is only
    // logged and the usage refresh still follows.
    spdlog::warn("update_charts_cache_async: {}", e.what());
  }
  storage::refresh_repo_usage_async();
}

// No errors are sent as null, not as an empty list; both handlers answer in this form.
Json errors_json(const std::vector<std::string>& errors) {
  return errors.empty() ? Json(nullptr) : Json(errors);
}

}  // namespace

Response api_repository_clear(Request& req) {
  if (auto denied = api_denied(req, "can_settings")) return *denied;
  auto body = body_object(req);
  if (!body) return core::json_error(400, core::ui_text(kBadJson));
  if (!body->contains("repository_id") || json_false_like((*body)["repository_id"]))
    return core::json_error(400, core::ui_text("The repository id is missing."));
  // Confirmation is checked before the id is parsed, so an unconfirmed request gets 400 even when
  // its id is unusable.
  if (!json_confirmed(*body)) return core::json_error(400, core::ui_text(kNeedsConfirm));
  const auto id = json_repository_id((*body)["repository_id"]);
  if (!id) return core::json_error(404, core::ui_text("The repository does not exist."));
  const std::string user = acting_user(req);
  std::optional<ClearResult> result;
  try {
    result = _clear_repository_backup_files(*id, req.lang());
  } catch (const RepositoryAccessError& e) {
    auth::log_audit(user, "clear_repository", "Clear of repository " + std::to_string(*id) + " refused: " + e.what(),
                    false);
    return core::json_error(403, e.what());
  } catch (const RepositoryNotFoundError& e) {
    auth::log_audit(user, "clear_repository", "Clear of repository " + std::to_string(*id) + " refused: " + e.what(),
                    false);
    return core::json_error(404, e.what());
  } catch (const std::exception& e) {
    spdlog::error("Błąd czyszczenia repozytorium {}: {}", *id, e.what());
    auth::log_audit(user, "clear_repository", "Clear of repository " + std::to_string(*id) + " failed: " + e.what(),
                    false);
    return core::json_error(500, core::ui_text("Clean-up failed: ") + e.what());
  }
  // An empty result means the same to the client as RepositoryNotFoundError, but no audit entry is
  // written here.
  if (!result) return core::json_error(404, core::ui_text("The repository does not exist."));
  const std::string status = clear_status(*result);
  log_history("ClearRepository", std::to_string(*id), std::to_string(result->deleted_count) + " plików", status, user);
  auth::log_audit(user, "clear_repository",
                  "Deleted " + std::to_string(result->deleted_count) + " backup file(s) from repository " +
                      std::to_string(*id) + ", failures: " + std::to_string(result->errors.size()),
                  result->errors.empty());
  // Runs even when nothing was deleted, unlike after deleting chosen files.
  start_refreshes(*id);
  return core::json({{"ok", true}, {"deleted_count", result->deleted_count}, {"errors", errors_json(result->errors)}});
}

// Removes the catalogue rows of one native file. Failures come back as text and are not thrown,
// because the callers have normally deleted the file by then and can only report the leftover row.
// Nothing returned means the statement ran, even if it matched no row, or that it was skipped for
// want of a server id.
std::optional<std::string> _delete_backup_artifact_row(const std::optional<long long>& server_id,
                                                       const std::optional<long long>& repository_id,
                                                       const std::string& database_name,
                                                       const std::string& file_name) {
  // Rows always carry a server: without one the file's rows cannot be told from other servers'.
  if (!server_id) return std::nullopt;
  try {
    metadata::ensure_backup_artifacts_schema();
    auto conn = metadata::db::Conn::open(5);
    std::string sql =
        "DELETE FROM backup_artifacts WHERE file_name=$1 AND database_name=$2 AND format='native' AND server_id=$3";
    std::vector<metadata::db::Param> params{metadata::db::txt(file_name), metadata::db::txt(database_name),
                                            metadata::db::num(*server_id)};
    // Without a repository id the condition is left out, so rows of the same file, database and
    // server match in any repository.
    if (repository_id) {
      sql += " AND repository_id IS NOT DISTINCT FROM $4";
      params.push_back(metadata::db::num(*repository_id));
    }
    conn.exec(sql, params);
    return std::nullopt;
  } catch (const std::exception& e) {
    spdlog::warn("_delete_backup_artifact_row: {}", e.what());
    return std::string(e.what());
  }
}

// Lists the files built directly or indirectly on this one, nearest first, by following
// parent_artifact_id through the catalogue. Unlike _delete_backup_artifact_row it lets database
// errors out: delete_item then stops before deleting anything, where an empty list would wrongly
// say that nothing depends on the file. A file without a catalogue row also gives an empty list.
std::vector<std::string> dependent_native_files(const std::optional<long long>& server_id,
                                                const std::optional<long long>& repository_id,
                                                const std::string& database_name, const std::string& file_name) {
  metadata::ensure_backup_artifacts_schema();
  auto conn = metadata::db::Conn::open(5);
  std::vector<metadata::db::Param> params{metadata::db::txt(file_name), metadata::db::txt(database_name)};
  std::string repo_cond;
  if (server_id) {
    params.push_back(metadata::db::num(*server_id));
    // The placeholder number is the parameter's position, so it stays right when one id is absent:
    // the repository is $4 after a server id and $3 without one.
    repo_cond += " AND server_id=$" + std::to_string(params.size());
  }
  if (repository_id) {
    params.push_back(metadata::db::num(*repository_id));
    repo_cond += " AND repository_id=$" + std::to_string(params.size());
  }
  // Server and repository narrow only the starting rows; the descent goes by parent id alone. If B
  // is based on A and C on B, asking for A gives B at depth 1 and C at depth 2. Depth is part of
  // each row, so UNION would not stop a loop in the parent links; the limit of 1000 does.
  auto rows = conn.exec(
      "WITH RECURSIVE chain(id, file_name, depth) AS ("
      " SELECT id, file_name, 0 FROM backup_artifacts WHERE file_name=$1 AND database_name=$2"
      " AND format='native'" +
          repo_cond +
          " UNION SELECT a.id, a.file_name, c.depth + 1 FROM backup_artifacts a JOIN chain c"
          " ON a.parent_artifact_id = c.id WHERE c.depth < 1000)"
          " SELECT file_name FROM chain WHERE depth > 0 ORDER BY depth, file_name",
      params);
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (r[0] && std::find(out.begin(), out.end(), *r[0]) == out.end()) out.push_back(*r[0]);
  return out;
}

namespace {

// Where one item's file is reached and how it is deleted, for folders, shares and buckets alike.
struct DeleteTarget {
  long long repository_id = 0;
  // Must be set before any method is called, since they dereference it unchecked; the delete
  // handler fills it from _prepare_repository_io.
  std::optional<storage::Repository> repo;

  std::string other(const std::string& kind) const { return kind == "native" ? "logical" : "native"; }

  bool exists(const std::string& where) const { return repo->exists(where); }
  std::string locate(const std::string& db, const std::string& file, const OptText& sid, const std::string& kind) const {
    return resolve_backup_file_path(*repo, db, file, sid, ResolveOptions{false, kind, std::nullopt});
  }
  // The file's place, with the kind it really has; nullopt when it is in neither folder.
  std::optional<std::string> find(const std::string& db, const std::string& file, const OptText& sid,
                                  std::string& kind, bool fallback) const {
    const std::string first = locate(db, file, sid, kind);
    if (exists(first)) return first;
    if (!fallback) return std::nullopt;
    const std::string alt_kind = other(kind);
    const std::string alt = locate(db, file, sid, alt_kind);
    if (!exists(alt)) return std::nullopt;
    // Changed only on a hit in the other folder. A file asked for as "logical" but found as
    // "native" thus goes through delete_item's dependants check and loses its catalogue row as
    // well.
    kind = alt_kind;
    return alt;
  }
  // Throws with the storage's text.
  void remove(const std::string& where) const { repo->remove(where); }
};

// Running result of one request. `deleted` also counts chain files the user did not list, and
// `errors` holds texts in the user's language or from the storage, returned in the answer.
struct DeleteTally {
  long long deleted = 0;
  std::vector<std::string> errors;
};

std::string in_use_text(const std::string& lang) {
  return base::get_text(lang, "file is being written by a running job");
}

// One chosen file: found, checked for a running writer and for dependants, deleted, uncatalogued.
void delete_item(const DeleteTarget& t, const std::string& db, const std::string& file,
                 const std::optional<long long>& sid, std::string kind, bool delete_chain, const std::string& lang,
                 DeleteTally& tally) {
  const OptText sid_text = sid ? OptText(std::to_string(*sid)) : std::nullopt;
  auto where = t.find(db, file, sid_text, kind, true);
  if (!where) {
    tally.errors.push_back(file + ": " + base::get_text(lang, "the file does not exist"));
    return;
  }
  // Comes before the dependants are handled, so a base that is still being written does not cost
  // its chain.
  if (local_file_in_use(*where)) {
    tally.errors.push_back(file + ": " + in_use_text(lang));
    return;
  }
  // `kind` is the one find settled on, which may differ from the one requested.
  if (kind == "native") {
    const auto deps = dependent_native_files(sid, t.repository_id, db, file);
    // Without a server id the chain's catalogue rows cannot be told apart: the chain stays whole.
    if (!deps.empty() && (!delete_chain || !sid)) {
      tally.errors.push_back(file + ": " +
                             base::get_text(lang, "other backups depend on this file: {files}",
                                            {{"files", join_texts(deps, ", ")}}));
      return;
    }
    // The chain goes from its newest end, so a failure never leaves a link without its base.
    for (auto it = deps.rbegin(); it != deps.rend(); ++it) {
      std::string dep_kind = "native";
      // No fallback here: dependants are native by definition, and a file of the same name in the
      // logical folder must not be taken for one.
      auto dep_where = t.find(db, *it, sid_text, dep_kind, false);
      try {
        if (dep_where) {
          // Thrown so that a busy file ends the chain the same way as a failed removal, in the
          // catch below.
          if (local_file_in_use(*dep_where)) throw std::runtime_error(in_use_text(lang));
          t.remove(*dep_where);
          ++tally.deleted;
          spdlog::info("Usunięto kopię zapasową: {} / {} ({})", db, *it, dep_kind);
        }
        // Also runs when the file was already gone, which clears its stale row. A row that cannot
        // be removed is reported but does not stop the chain, as its file no longer exists.
        if (auto err = _delete_backup_artifact_row(sid, t.repository_id, db, *it))
          tally.errors.push_back(*it + ": " + base::get_text(lang, "catalogue entry not removed: {error}",
                                                             {{"error", *err}}));
      } catch (const std::exception& e) {
        spdlog::error("Błąd usuwania {}: {}", *it, e.what());
        // Two errors are recorded, one for the link that failed and one for the chosen file that
        // is kept. With dependants B and C where B is busy, C is already deleted and counted,
        // while B and the chosen file stay.
        tally.errors.push_back(*it + ": " + e.what());
        tally.errors.push_back(file + ": " + base::get_text(lang, "kept, its chain could not be deleted whole"));
        return;
      }
    }
  }
  // The file goes before its catalogue row: if this throws, the row stays, nothing is counted and
  // the caller records the error.
  t.remove(*where);
  ++tally.deleted;
  // An upload's origin mark goes with it; one left behind only keeps that name an upload's.
  try {
    if (const std::string mark = origin_mark_name(*where); t.exists(mark)) t.remove(mark);
  } catch (const std::exception& e) {
    spdlog::warn("origin mark of {} not removed: {}", file, e.what());
  }
  if (kind == "native")
    if (auto err = _delete_backup_artifact_row(sid, t.repository_id, db, file))
      tally.errors.push_back(file + ": " + base::get_text(lang, "catalogue entry not removed: {error}",
                                                          {{"error", *err}}));
  spdlog::info("Usunięto kopię zapasową: {} / {} ({})", db, file, kind);
}

}  // namespace

// Problems with the request as a whole are answered with an error status before anything is
// deleted. Once the loop starts, a bad item only adds to the errors list and the remaining items
// are still processed, so one answer can report both deletions and failures.
Response api_repository_delete_backups(Request& req) {
  if (auto denied = api_denied(req, "can_backup_restore", "can_settings")) return *denied;
  auto body = body_object(req);
  if (!body) return core::json_error(400, core::ui_text(kBadJson));
  if (!body->contains("repository_id") || json_false_like((*body)["repository_id"]))
    return core::json_error(400, core::ui_text("The repository id is missing."));
  // A missing list becomes null, which is no array and gets the same answer as an empty one.
  const Json items = body->contains("items") ? (*body)["items"] : Json();
  if (!items.is_array() || items.empty()) return core::json_error(400, core::ui_text("No files to delete."));
  if (!json_confirmed(*body)) return core::json_error(400, core::ui_text(kNeedsConfirm));
  const auto rid = json_repository_id((*body)["repository_id"]);
  if (!rid) return core::json_error(404, core::ui_text("The repository does not exist."));
  const bool delete_chain = body->contains("delete_chain") && !json_false_like((*body)["delete_chain"]);
  const std::string lang = req.lang();
  const std::string user = acting_user(req);
  const std::string rid_text = std::to_string(*rid);

  DeleteTarget target;
  target.repository_id = *rid;
  try {
    auto io = _prepare_repository_io(*rid, lang);
    if (!io) return core::json_error(404, core::ui_text("The repository does not exist."));
    target.repo = io->repo;
  } catch (const RepositoryAccessError& e) {
    return core::json_error(403, e.what());
  } catch (const RepositoryNotFoundError& e) {
    return core::json_error(404, e.what());
  }

  DeleteTally tally;
  for (const auto& item : items) {
    if (!item.is_object()) {
      tally.errors.push_back(base::get_text(lang, "Invalid list item"));
      continue;
    }
    const std::string db = util::trim(json_text(item.value("database", Json())));
    std::string file = util::trim(json_text(item.value("filename", Json())));
    // The name is accepted under either key; "filename" wins when both are filled.
    if (file.empty()) file = util::trim(json_text(item.value("file_name", Json())));
    std::optional<long long> sid;
    if (item.contains("server_id") && !item["server_id"].is_boolean()) {
      const auto& s = item["server_id"];
      if (s.is_number_integer() || s.is_number_unsigned()) {
        // Booleans, fractions and negative numbers leave the server id unset. The item is still
        // handled, but delete_item then refuses to delete a chain and leaves the catalogue rows in
        // place.
        if (s.get<long long>() >= 0) sid = s.get<long long>();
      } else if (s.is_string()) {
        sid = core::parse_id(s.get<std::string>(), true);
      }
    }
    std::string kind = util::lower_ascii(util::trim(json_text(item.value("kind", Json()))));
    // A missing or unknown kind is taken from the file name. A kind the client did state is kept
    // and must match the name in the checks below.
    if (kind != "logical" && kind != "native") kind = _is_native_backup_file(file) ? "native" : "logical";

    if (db.empty() || file.empty()) {
      tally.errors.push_back(base::get_text(lang, "The database or file name is missing"));
      continue;
    }
    if (!_is_manageable_backup_file(file)) {
      tally.errors.push_back(file + ": " + base::get_text(lang, "extension not allowed"));
      continue;
    }
    if (kind == "native" && !_is_native_backup_file(file)) {
      tally.errors.push_back(file + ": " + base::get_text(lang, "not a native backup file"));
      continue;
    }
    if (kind == "logical" && !_is_restore_backup_file(file)) {
      tally.errors.push_back(file + ": " + base::get_text(lang, "not a logical backup file"));
      continue;
    }
    const auto sid_int = sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt;
    // Asked for each item, because one request may name several databases and servers.
    if (!auth::can_access_database(req, db, sid_int)) {
      tally.errors.push_back(file + ": " + base::get_text(lang, "no rights to database {db}", {{"db", db}}));
      continue;
    }
    try {
      // Both names become parts of the path that DeleteTarget looks up, so they are checked before
      // delete_item; a refusal is recorded as this item's error.
      db_engines::assert_safe_filename(db);
      db_engines::assert_safe_filename(file);
      delete_item(target, db, file, sid, kind, delete_chain, lang, tally);
    } catch (const std::exception& e) {
      spdlog::error("Błąd usuwania {}: {}", file, e.what());
      tally.errors.push_back(file + ": " + e.what());
    }
  }

  // Three files deleted and one error give PARTIAL. So does listing a base and its dependant
  // together with delete_chain: the base takes the dependant along (2 deleted), and the
  // dependant's own item then finds no file (1 error).
  const std::string status = tally.errors.empty() ? "OK" : (tally.deleted > 0 ? "PARTIAL" : "ERROR");
  log_history("DeleteBackups", rid_text, std::to_string(tally.deleted) + " plików", status, user);
  auth::log_audit(user, "delete_backups",
                  "Deleted " + std::to_string(tally.deleted) + " backup file(s) from repository " + rid_text +
                      (tally.errors.empty() ? "" : ", failures: " + std::to_string(tally.errors.size())),
                  tally.errors.empty());
  // With nothing deleted, charts and usage figures have not changed because of this request.
  if (tally.deleted > 0) start_refreshes(*rid);
  return core::json({{"ok", tally.deleted > 0 && tally.errors.empty()},
                     {"deleted_count", tally.deleted},
                     {"errors", errors_json(tally.errors)}});
}

}  // namespace brenmoor::app::repository_files
