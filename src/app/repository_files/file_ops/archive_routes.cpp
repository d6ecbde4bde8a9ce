/*
 * Serves .kvz backup archives over HTTP: sends them as stored, decrypts them to plain SQL,
 * measures their unpacked size, or unpacks them on the server and shows the result in Explorer.
 * Routes that name an archive turn the request into an ArchiveAsk, refuse bad names or missing
 * access, and reach the bytes through local_archive, whose temporary copies the caller must
 * remove. Slow work runs as a background job: the prepare and size routes answer with a job_id, a
 * status route is polled with it, and a ready prepared file yields a token that
 * download_prepared_sql redeems. Size results live in g_size_jobs under g_size_lock.
 */
#include "app/repository_files/file_ops/archive_routes.h"


#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/core/staging.h"
#include "app/core/state.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/file_ops/file_ops_common.h"
#include "app/repository_files/prepared_downloads.h"
#include "archive/kvz_archive.h"
#include "base/fernet_key_store.h"
#include "base/translations.h"
#include "metadata/master_key.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "storage/repository.h"
#include "util/subprocess.h"
#include "app/core/request_ids.h"
#include "util/text.h"


namespace fs = std::filesystem;

namespace brenmoor::app::repository_files {

namespace {

using core::Json;
using core::Request;
using core::Response;

// These texts are looked up in the translation table by their exact wording, so a change here
// needs the same change in the table.
constexpr const char* kNoNames = "The file name or the database is missing";  // a table key
constexpr const char* kNotKvz = "The file must have the .kvz extension.";  // a table key
constexpr const char* kNoKey = "The kvz_archive module or the encryption key is missing.";  // a table key
constexpr const char* kDbDenied = "You may not use this database.";  // a table key

// The four values that name one archive, from the query (pages) or the body (JSON routes).
struct ArchiveAsk {
  // Both names are trimmed when read, so an empty string means missing or blank. The ids are kept
  // twice, as received and parsed, because bad_ask_text needs the pair to tell an absent id from
  // one that was given but is invalid.
  std::string file, database;
  OptText server_id;  // as received
  std::optional<long long> sid;  // the server number
  OptText repository_text;  // as received
  std::optional<long long> repository_id;
  // Only for audit rows, where a request without a server reads "server: None".
  std::string sid_text() const { return sid ? std::to_string(*sid) : "None"; }
  std::optional<int> sid_int() const { return sid ? std::optional<int>(static_cast<int>(*sid)) : std::nullopt; }
};

// Reads the query string of the page downloads and refuses nothing itself; the checks are left to
// download_refusal.
ArchiveAsk from_query(const Request& req) {
  ArchiveAsk a;
  a.file = util::trim(req.query("file").value_or(""));
  a.database = util::trim(req.query("database").value_or(""));
  a.server_id = req.query("server_id");
  a.sid = core::parse_id(a.server_id, true);
  a.repository_text = req.query("repository_id");
  a.repository_id = core::parse_id(a.repository_text, true);
  return a;
}

// Takes each value from the JSON body when that is a non-empty object, else from the form fields.
// The two sources are not mixed: a key absent from a non-empty JSON object counts as not given,
// even if a form field has that name.
ArchiveAsk from_body(const Request& req) {
  ArchiveAsk a;
  const Json* j = req.json();
  auto text = [&](std::string_view key) -> OptText {
    if (j && j->is_object() && !j->empty()) {
      auto it = j->find(std::string(key));
      if (it == j->end() || it->is_null()) return std::nullopt;
      // A value that is no string goes through json_text, so a client may send an id as a bare
      // number, 7 as well as "7".
      return it->is_string() ? it->get<std::string>() : json_text(*it);
    }
    return req.form(key);
  };
  a.file = util::trim(text("file_name").value_or(""));
  a.database = util::trim(text("database").value_or(""));
  a.server_id = text("server_id");
  // A blank server id is treated as not given, so it means "no server" and not an invalid id.
  if (a.server_id && util::trim(*a.server_id).empty()) a.server_id.reset();
  a.sid = core::parse_id(a.server_id, true);
  a.repository_text = text("repository_id");
  a.repository_id = core::parse_id(a.repository_text, true);
  return a;
}

// Looks at the name alone, not the content, and ignores ASCII case: "Shop.KVZ" passes,
// "shop.kvz.sql" does not.
bool is_kvz(const std::string& file) { return util::lower_ascii(file).ends_with(".kvz"); }

// The archive as a local file: a local repository's own file, else a private copy in the staging
// folder (shares and buckets) that `temps` removes. nullopt when it does not exist.
std::string archive_path(const ArchiveAsk& a) {
  // Passes the parsed server number, not the received text. The call throws for an unsafe name or
  // an unreachable repository root, so callers run it inside a try block.
  return resolve_backup_file_path(a.database, a.file, a.sid ? OptText(std::to_string(*a.sid)) : std::nullopt,
                                  a.repository_id);
}
// Anything not on a local disk counts as remote, network shares as well as bucket paths; such
// archives are copied to staging before use.
bool is_remote_path(const std::string& path) { return !storage::on_local_disk(path); }

std::optional<std::string> local_archive(const ArchiveAsk& a, std::vector<std::string>& temps) {
  const std::string path = archive_path(a);
  // A local archive is returned in place and is not added to `temps`. This matters because callers
  // delete what is in `temps`: adding this path would delete the backup itself.
  if (!is_remote_path(path)) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
  }
  // A failed fetch of a remote archive ends up as nullopt, the same as a missing file, so the user
  // is told that the file does not exist and the real cause stands only in the log. Errors from
  // archive_path above are outside this block and reach the caller.
  try {
    auto [local, kib] = _materialize_backup_archive(a.database, a.file,
                                                    a.sid ? OptText(std::to_string(*a.sid)) : std::nullopt,
                                                    a.repository_id);
    (void)kib;
    // Recorded at once, so the caller can delete the copy whatever happens to it afterwards.
    temps.push_back(local);
    return local;
  } catch (const std::exception& e) {
    spdlog::warn("local_archive {}: {}", a.file, e.what());
    return std::nullopt;
  }
}

// An empty result means there is no key; the routes that decrypt test for that before they begin.
std::string key_in_force() { return metadata::_backup_encryption_key(); }

//! An emptied kvz_ folder (kvz_extract_, kvz_upload_) of the staging folder goes at once, after an
//! answered or a lost download, not at the hourly sweep.
void remove_empty_extract_folder(const fs::path& folder) {
  // Deletes only a folder that passes three tests: its name begins with "kvz_", it lies under the
  // staging root, and it is a real, empty directory. Call it after the file inside is gone, since
  // a folder that still holds something is left alone.
  const fs::path root = core::_APP_TEMP_ROOT();
  std::error_code ec;
  if (root.empty() || folder.empty() || !folder.filename().string().starts_with("kvz_")) return;
  // Both paths are resolved before they are compared, so links and ".." steps cannot disguise the
  // place. With the root /t, /t/kvz_extract_1 gives "kvz_extract_1", while /other/kvz_x gives
  // "../other/kvz_x" and is refused on the next line.
  const auto rel = fs::weakly_canonical(folder, ec).lexically_relative(fs::weakly_canonical(root, ec));
  if (ec || rel.empty() || *rel.begin() == "..") return;
  // symlink_status does not follow links, so a link to a directory is not taken for a directory.
  // fs::remove is not recursive, so a file that appears after the emptiness test keeps the folder
  // in place.
  if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
}

void remove_all(const std::vector<std::string>& paths) {
  for (const auto& p : paths) core::_safe_unlink(p);
}

// Decrypts the archive with this installation's key into a new kvz_extract_ folder (`folder` is
// set as soon as it exists, so the caller removes it on every path). False when there is no archive.
bool extract_to_staging(const ArchiveAsk& a, fs::path& folder, fs::path& sql_path) {
  // Holds the fetched encrypted copy, if there is one. It is removed on both ways out below, while
  // the extracted SQL stays in `folder` for the caller.
  std::vector<std::string> temps;
  try {
    auto path = local_archive(a, temps);
    // Nothing was fetched and no folder was made at this point, so there is nothing to clean up.
    if (!path) return false;
    folder = make_staging_folder("kvz_extract_");
    sql_path = folder / sql_name_for(a.file);
    archive::extract_archive(*path, sql_path.string(), archive::ArchiveKey(key_in_force()));
  } catch (...) {
    // Rethrown after the cleanup so that the route can remove `folder` and word the answer.
    remove_all(temps);
    throw;
  }
  remove_all(temps);
  return true;
}

// The plain-text 404 of the two direct downloads; the JSON routes build their own.
Response not_found_text(const ArchiveAsk& a) {
  return core::text(core::ui_text("The file does not exist: {file}", {{"file", a.file}}), 404);
}


// ---- size jobs ----
struct SizeJob {
  // The status goes from "running" to "ready" or "error". `user` is who started the job, and the
  // status route answers nobody else. `sizes` has meaning only when the status is "ready".
  std::string status = "running", user, error;
  double created = 0;
  archive::ArchiveSizes sizes;
};
// Guards g_size_jobs, which request handlers and background jobs both use; hold it only for the
// map access, not while measuring.
std::mutex g_size_lock;
std::map<std::string, SizeJob> g_size_jobs;

// Stores the record, replacing an earlier one with the same id, and drops expired records on the
// way. No timer does this, so an old record stays until the next size job writes one.
void set_size_job(const std::string& id, SizeJob job) {
  std::lock_guard lk(g_size_lock);
  const double now = now_seconds();
  for (auto it = g_size_jobs.begin(); it != g_size_jobs.end();)
    it = now - it->second.created > PREPARED_DOWNLOAD_TTL ? g_size_jobs.erase(it) : std::next(it);
  // Inserted after the purge, so the record being written is not dropped by its own call, however
  // old its `created` time is.
  g_size_jobs[id] = std::move(job);
}

// Asks the desktop to show `path`: through the one child runner, with an environment without the
// panel's secrets, in its own process group, waited for a few seconds (the shell returns at once).
// Throws util::SubprocessError when the program cannot be started.
void show_in_file_manager(const std::string& path) {
  util::SubprocessOptions options;
  // Explorer expects the path directly after the comma, so both form a single argument; as
  // separate arguments the file would not be selected.
  options.argv = {"explorer", "/select," + path};
  options.env = util::inherited_environment();
  util::RunOptions limits;
  limits.timeout = std::chrono::seconds(10);
  util::run(std::move(options), limits);
}

//! The plain refusal of a file or database name that is no plain name, else nothing.
std::optional<std::string> bad_ask_text(const Request& req, const ArchiveAsk& a) {
  // A number that is given but is no id names no server or repository: never read as "none".
  auto given = [](const OptText& v) { return v && !util::trim(*v).empty(); };
  // For example, server_id "abc" has text but no parsed number and is refused, while an absent or
  // blank one passes as "no server". Without this test "abc" would silently select the layout
  // without a server folder.
  if (given(a.server_id) && !a.sid) return core::ui_text("Invalid server_id.");
  if (given(a.repository_text) && !a.repository_id) return core::ui_text("Invalid repository_id.");
  if (auto bad = bad_name_text(a.file, req.lang())) return bad;
  return bad_name_text(a.database, req.lang());
}

//! The refusals of the JSON archive routes, in their order (names, .kvz, database access), else nothing.
std::optional<Response> json_ask_refusal(Request& req, const ArchiveAsk& a) {
  // Shared by the size and extract routes. The prepare route makes the same checks itself because
  // it also writes an audit row when access is denied.
  if (a.file.empty() || a.database.empty()) return core::json_error(400, core::ui_text(kNoNames));
  if (auto bad = bad_ask_text(req, a)) return core::json_error(400, *bad);
  if (!is_kvz(a.file)) return core::json_error(400, core::ui_text(kNotKvz));
  if (!auth::can_access_database(req, a.database, a.sid_int())) return core::json_error(403, core::ui_text(kDbDenied));
  return std::nullopt;
}

//! The checks both downloads begin with: the refusal to answer, else nothing. `what` names the
//! download in the audit row of a denial.
std::optional<Response> download_refusal(Request& req, const ArchiveAsk& a, const std::string& user,
                                         const std::string& what) {
  // The right to the section is tested first, so a user without it learns nothing about names or
  // databases from the later messages.
  if (auto denied = auth::require_section(req, "can_backup_restore")) return *denied;
  if (a.file.empty() || a.database.empty()) return core::text(core::ui_text(kNoNames), 400);
  if (auto bad = bad_ask_text(req, a)) return core::text(*bad, 400);
  // Tested before the file extension, so a denied attempt is audited even when the file is not a
  // .kvz.
  if (!auth::can_access_database(req, a.database, a.sid_int())) {
    auth::log_audit(user, "download_backup",
                    "Access denied to download " + what + " for database: " + a.database + ", server: " + a.sid_text(),
                    false);
    return core::text(core::ui_text(kDbDenied), 403);
  }
  if (!is_kvz(a.file)) return core::text(core::ui_text(kNotKvz), 400);
  return std::nullopt;
}

}  // namespace

// Sends the archive still encrypted, so unlike the other archive routes it needs no key in force.
Response download_kvz_file(Request& req) {
  const auto a = from_query(req);
  const std::string user = acting_user(req);
  if (auto refused = download_refusal(req, a, user, ".kvz")) return std::move(*refused);
  try {
    std::vector<std::string> temps;
    auto path = local_archive(a, temps);
    if (!path) return not_found_text(a);
    auth::log_audit(user, "download_backup_kvz",
                    "Downloaded raw .kvz " + a.file + " (database: " + a.database + ", server: " + a.sid_text() + ")", true);
    // The copy must outlive this function because the answer is sent from it. For a local archive
    // `temps` is empty, so the repository's own file stays untouched.
    req.after_answer([temps] { remove_all(temps); });
    // The name shown to the browser is the requested one, since a fetched copy sits under a
    // staging path.
    return core::send_file(*path, a.file);
  } catch (const std::exception& e) {
    spdlog::error("download_kvz_file: {}", e.what());
    return core::text(core::ui_text("Download error: {details}", {{"details", without_paths(e.what())}}), 500);
  }
}

// Decrypts within the request, so the browser waits until the whole file is unpacked.
// api_prepare_kvz_sql does the same work as a background job.
Response download_kvz_sql(Request& req) {
  const auto a = from_query(req);
  const std::string user = acting_user(req);
  if (auto refused = download_refusal(req, a, user, "backup")) return std::move(*refused);
  if (key_in_force().empty()) return core::text(core::ui_text(kNoKey), 500);
  // Declared outside the try block so that the handler can remove a folder that extract_to_staging
  // had already made when it threw.
  fs::path folder, sql_path;
  try {
    if (!extract_to_staging(a, folder, sql_path)) return not_found_text(a);
    const std::string sql_name = sql_path.filename().string();
    std::error_code ec;
    if (!fs::is_regular_file(sql_path, ec)) {
      remove_staging_folder(folder);
      return core::text(core::ui_text("The file could not be unpacked."), 500);
    }
    auth::log_audit(user, "download_backup_sql",
                    "Downloaded SQL of " + a.file + " (database: " + a.database + ", server: " + a.sid_text() + ")", true);
    // The open answer keeps the data readable; the plain SQL leaves the disk at once.
    req.after_answer([folder] { remove_staging_folder(folder); });
    return core::send_file(sql_path, sql_name, "application/sql");
  } catch (const std::exception& e) {
    spdlog::error("download_kvz_sql: błąd: {}", e.what());
    remove_staging_folder(folder);
    return core::text(core::ui_text("Unpacking error: {details}", {{"details", without_paths(e.what())}}), 500);
  }
}

// First step of the prepared download: checks the request, starts a job and answers at once with a
// job_id. The client polls api_prepare_kvz_sql_status until it returns a token, then fetches the
// SQL from download_prepared_sql.
Response api_prepare_kvz_sql(Request& req) {
  if (auto denied = api_denied(req, "can_backup_restore")) return *denied;
  const auto a = from_body(req);
  const std::string user = acting_user(req);
  if (a.file.empty() || a.database.empty()) return core::json_error(400, core::ui_text(kNoNames));
  if (auto bad = bad_ask_text(req, a)) return core::json_error(400, *bad);
  // As in download_refusal, access comes before the extension test, so a denial is audited
  // whatever the file type.
  if (!auth::can_access_database(req, a.database, a.sid_int())) {
    auth::log_audit(user, "download_backup_prepare",
                    "Access denied to prepare backup for database: " + a.database + ", server: " + a.sid_text(), false);
    return core::json_error(403, core::ui_text(kDbDenied));
  }
  if (!is_kvz(a.file)) return core::json_error(400, core::ui_text(kNotKvz));
  if (key_in_force().empty()) return core::json_error(500, core::ui_text(kNoKey));
  std::optional<std::string> key;
  // Follows the same choice of source as from_body: a non-empty JSON object, else the form. A JSON
  // key that is no string is ignored.
  if (const Json* j = req.json(); j && j->is_object() && !j->empty()) {
    if (j->contains("encryption_key") && (*j)["encryption_key"].is_string()) key = (*j)["encryption_key"].get<std::string>();
  } else {
    key = req.form("encryption_key");
  }
  if (key) key = util::trim(*key);
  // A field left blank means that no key was given; without this step it would be refused below as
  // a badly formed key.
  if (key && key->empty()) key.reset();
  if (key && !base::validate_master_encryption_key(*key))
    return core::json_error(400, core::ui_text("Invalid encryption key format."));
  std::vector<std::string> temps;
  fs::path folder;
  try {
    const std::string lang = req.lang();
    // A local archive that is not there is answered now; shares and buckets are read by the job.
    if (const std::string path = archive_path(a); !is_remote_path(path)) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return core::json_error(404, core::ui_text("The file does not exist: ") + a.file);
    }
    // From here on the folder exists, so the refusals and the handler below must each remove it;
    // once the job has started, the job does.
    folder = make_staging_folder("kvz_extract_");
    const std::string sql_name = sql_name_for(a.file);
    const std::string sql_path = (folder / sql_name).string();
    _cleanup_prepared_downloads();
    const std::string prep_id = uuid4_hex();
    jobs::task_status_set({{"lang", lang}});
    // Two ids are in play: this one names the running job for the launcher, while prep_id names
    // the record that the client polls and is the one returned as job_id.
    const std::string monitor_id = "download-prepare-" + ns_stamp();
    // These labels stay when no id was given or when the catalogue has no name for it.
    std::string sname = base::get_text(lang, "Default server"), rname = base::get_text(lang, "Active (settings)");
    if (a.sid)
      if (auto n = metadata::get_server_name(std::to_string(*a.sid))) sname = *n;
    if (a.repository_id)
      if (auto n = metadata::get_repository_name(std::to_string(*a.repository_id))) rname = *n;
    PrepareJobOptions po;
    po.database = a.database;
    po.file_name = a.file;
    po.sid = a.sid;
    po.encryption_key = key;
    po.send_email_report = reporting::_request_bool_flag("send_email_report", false);
    po.send_gotify_report = reporting::_request_bool_flag("send_gotify_report", false);
    po.lang = reporting::_operation_report_language();
    const std::string dir = folder.string();
    // Captures by reference, so it may run only while this function is still active; the launcher
    // gets it as on_accepted. It creates the "running" record that the poller looks for.
    const auto accepted = [&] {
      jobs::task_status_set(
          {{"message", "🔓 " + base::get_text(lang, "Preparing download on server (decrypt and decompress)...")},
           {"progress", 5},
           {"error", false},
           {"log", Json::array()},
           {"server_name", sname},
           {"repository_name", rname}});
      set_prepare_job(prep_id, PrepareJobRecord{"running", now_seconds(), user, "", "", 0, ""});
    };
    // One job does the fetch, the decryption and the release: no poller can outlive it.
    const jobs::Launch started = jobs::launch(
        {.id = monitor_id,
         .label = "download:" + a.database,
         .fields = jobs::JobFields{.kind = "download", .right = "can_backup_restore", .server_id = a.sid_int()},
         .on_accepted = accepted},
        [=](jobs::JobSlot& slot) {
        // The job body captures by value because it goes on after the request has been answered.
        // It must not use `req` or other objects of the request.
        std::vector<std::string> fetched;
        std::optional<std::string> path;
        try {
          path = local_archive(a, fetched);
        } catch (const std::exception& e) {
          // The raw message is stored here; the status route strips paths from it before it is
          // shown.
          set_prepare_job(prep_id, PrepareJobRecord{"error", now_seconds(), user, "", "", 0, e.what()});
        }
        if (path) {
          run_prepare_with_monitor(prep_id, *path, sql_path, sql_name, user, po);
        } else if (!peek_prepare_job(prep_id) || peek_prepare_job(prep_id)->status == "running") {
          // Reached only if no error has been recorded yet, so a specific message from the handler
          // above is not overwritten by this general one.
          const std::string missing = jobs::_task_msg("The file does not exist: {file}", {{"file", a.file}});
          set_prepare_job(prep_id, PrepareJobRecord{"error", now_seconds(), user, "", "", 0, missing});
          jobs::task_status_set({{"message", "❌ " + missing}, {"error", true}, {"progress", 0}});
        }
        // Removes the encrypted copy only; the list is empty for an archive on a local disk.
        remove_all(fetched);
        const auto r = peek_prepare_job(prep_id);
        // The folder is kept only for a "ready" record, since the token then points to the SQL
        // inside it. In every other case nobody will collect the file, so it goes now.
        if (!r || r->status != "ready") remove_staging_folder(dir);
        slot.set_status(r && r->status == "ready" ? "ok" : "error");
      });
    // With no free slot the job does not run, so its own cleanup does not happen and the folder is
    // removed here.
    if (started == jobs::Launch::slots_full) {
      remove_staging_folder(folder);
      return core::json_error(409, jobs::_job_slots_full_message(lang));
    }
    // Other failures to start. The record is changed to "error" only if on_accepted had already
    // created it, so that a poller does not wait on a "running" entry.
    if (started != jobs::Launch::started) {
      const std::string why = base::get_text(lang, "The operation could not be started.");
      if (peek_prepare_job(prep_id))
        set_prepare_job(prep_id, PrepareJobRecord{"error", now_seconds(), user, "", "", 0, why});
      remove_staging_folder(folder);
      return core::json_error(500, why);
    }
    return core::json({{"ok", true}, {"job_id", prep_id}, {"status", "running"}, {"monitor", true},
                       {"message", base::get_text(lang, "Operation started. Watch the monitor below.")}});
  } catch (const std::exception& e) {
    spdlog::error("api_prepare_kvz_sql: błąd: {}", e.what());
    remove_staging_folder(folder);
    return core::json_error(500, core::ui_text("Extraction failed: ") + without_paths(e.what()));
  }
}

// Reads the record without changing it, so it can be polled repeatedly. An unknown id gives 404,
// another user's job 403.
Response api_prepare_kvz_sql_status(Request& req) {
  if (auto denied = auth::require(req, {.section = "can_backup_restore", .json = true})) return *denied;
  const auto r = peek_prepare_job(util::trim(req.param("job_id").value_or("")));
  if (!r) return core::json_error(404, core::ui_text("The job was not found or has expired."));
  if (r->user != acting_user(req)) return core::json_error(403, core::ui_text("Access denied."));
  // The download token is given out only here, after the owner check above.
  if (r->status == "ready")
    return core::json({{"ok", true}, {"status", "ready"}, {"token", r->download_token},
                       {"download_name", r->download_name}, {"size_bytes", r->size_bytes}});
  // Job errors may hold server paths, so they pass through without_paths; an empty one is replaced
  // by a general text.
  if (r->status == "error")
    return core::json({{"ok", false}, {"status", "error"},
                       {"error", r->error.empty() ? core::ui_text("Preparing the file failed.") : without_paths(r->error)}});
  return core::json({{"ok", true}, {"status", "running"}});
}

Response download_prepared_sql(Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore")) return *denied;
  const std::string token = req.param("token").value_or("");
  const std::string user = acting_user(req);
  // The owner is looked up before the token is taken, so a request from another user is refused
  // without using up the owner's download.
  const auto owner = prepared_download_owner(token);
  if (!owner) return core::text(core::ui_text("No prepared file, or its token has expired."), 404);
  if (*owner != user) return core::text(core::ui_text("Access denied"), 403);
  // The token may have gone since the owner was looked up, for instance through a second click, so
  // an empty result is answered like an unknown token.
  auto d = take_prepared_download(token, user);
  if (!d) return core::text(core::ui_text("No prepared file, or its token has expired."), 404);
  std::error_code ec;
  if (d->path.empty() || !fs::is_regular_file(d->path, ec)) {
    // Its folder goes now, not at the hourly sweep.
    if (!d->path.empty()) remove_empty_extract_folder(fs::path(d->path).parent_path());
    return core::text(core::ui_text("The prepared file does not exist."), 404);
  }
  const std::string name = d->name.empty() ? fs::path(d->path).filename().string() : d->name;
  auth::log_audit(user, "download_backup_prepared", "Downloaded prepared SQL " + name, true);
  const fs::path path = d->path;
  // The path is copied into the callback because `d` no longer exists when it runs. The file goes
  // first, since the folder helper removes only an empty folder.
  req.after_answer([path] {
    std::error_code e;
    fs::remove(path, e);
    if (e) spdlog::error("download_prepared_sql: błąd usuwania pliku tymczasowego {}: {}", path.string(), e.message());
    remove_empty_extract_folder(path.parent_path());
  });
  return core::send_file(path, name, "application/sql");
}

// Starts a job that measures how large the archive is when unpacked, without keeping any SQL on
// disk. The client polls api_kvz_sql_size_status with the returned id.
Response api_kvz_sql_size(Request& req) {
  if (auto denied = api_denied(req, "can_backup_restore")) return *denied;
  if (key_in_force().empty()) return core::json_error(500, core::ui_text(kNoKey));
  const auto a = from_body(req);
  const std::string user = acting_user(req);
  if (auto refused = json_ask_refusal(req, a)) return *refused;
  const std::string lang = req.lang();
  // Unlike the prepare route, a single id serves both the launcher and the polled record.
  const std::string job_id = "size-" + ns_stamp();
  jobs::task_status_set({{"lang", lang}});
  const auto accepted = [&] {
    jobs::task_status_set({{"message", "📏 " + base::get_text(lang, "Measuring archive size...")},
                           {"progress", 5},
                           {"error", false},
                           {"log", Json::array()}});
    set_size_job(job_id, SizeJob{"running", user, "", now_seconds(), {}});
    auth::log_audit(user, "measure_backup_size",
                    "Size of " + a.file + " (database: " + a.database + ", server: " + a.sid_text() + ")", true);
  };
  const jobs::Launch started = jobs::launch(
      {.id = job_id,
       .label = "size:" + a.database,
       .fields = jobs::JobFields{.kind = "download", .right = "can_backup_restore", .server_id = a.sid_int()},
       .on_accepted = accepted},
      [a, user, job_id](jobs::JobSlot& slot) {
      std::vector<std::string> fetched;
      // Begins as "error" and becomes "ready" only after the measurement has returned, so no
      // failure can be recorded as a success.
      SizeJob done{"error", user, "", now_seconds(), {}};
      try {
        auto path = local_archive(a, fetched);
        if (!path) throw std::runtime_error(jobs::_task_msg("The file does not exist: {file}", {{"file", a.file}}));
        // Streams the archive: memory stays flat whatever its size.
        done.sizes = archive::measure_decompressed_size(*path, archive::ArchiveKey(key_in_force()));
        done.status = "ready";
      } catch (const std::exception& e) {
        spdlog::error("api_kvz_sql_size: {}", e.what());
        // Paths are removed before storing, so the status route can return this text as it is.
        done.error = without_paths(e.what());
      }
      remove_all(fetched);
      set_size_job(job_id, done);
      jobs::task_status_set(done.status == "ready"
                                ? Json{{"progress", 100},
                                       {"message", "✅ " + jobs::_task_msg("Archive size measured: {file}", {{"file", a.file}})},
                                       {"error", false}}
                                : Json{{"progress", 0}, {"message", "❌ " + done.error}, {"error", true}});
      slot.set_status(done.status == "ready" ? "ok" : "error");
    });
  if (started == jobs::Launch::slots_full) return core::json_error(409, jobs::_job_slots_full_message(lang));
  if (started != jobs::Launch::started) {
    // Overwrites a "running" record that on_accepted may have left, so a poller sees that the job
    // has ended.
    set_size_job(job_id, SizeJob{"error", user, "", now_seconds(), {}});
    return core::json_error(500, core::ui_text("The operation could not be started."));
  }
  return core::json({{"ok", true}, {"job_id", job_id}, {"status", "running"}, {"monitor", true}});
}

Response api_kvz_sql_size_status(Request& req) {
  if (auto denied = auth::require(req, {.section = "can_backup_restore", .json = true})) return *denied;
  // The record is copied under the lock, which is released before the answer is built, so jobs
  // that store results are not held up by formatting.
  SizeJob job;
  {
    std::lock_guard lk(g_size_lock);
    auto it = g_size_jobs.find(util::trim(req.param("job_id").value_or("")));
    if (it == g_size_jobs.end()) return core::json_error(404, core::ui_text("The job was not found or has expired."));
    job = it->second;
  }
  if (job.user != acting_user(req)) return core::json_error(403, core::ui_text("Access denied."));
  if (job.status == "error") return core::json({{"ok", false}, {"status", "error"}, {"error", job.error}});
  if (job.status != "ready") return core::json({{"ok", true}, {"status", "running"}});
  const auto& s = job.sizes;
  return core::json({{"ok", true},
                     {"status", "ready"},
                     {"kvz_bytes", s.kvz_bytes},
                     {"compressed_bytes", s.compressed_bytes},
                     {"sql_bytes", s.sql_bytes},
                     {"chunked", s.chunked},
                     {"kvz_human", reporting::_format_byte_size(static_cast<long long>(s.kvz_bytes))},
                     {"sql_human", reporting::_format_byte_size(static_cast<long long>(s.sql_bytes))}});
}

// Unpacks on the server and leaves the SQL there: the answer carries the path, not the content.
// The Explorer window opens on the machine that runs this program, not on the user's.
Response api_extract_kvz(Request& req) {
  if (auto denied = api_denied(req, "can_backup_restore")) return *denied;
  const auto a = from_body(req);
  const std::string user = acting_user(req);
  if (auto refused = json_ask_refusal(req, a)) return *refused;
  if (key_in_force().empty()) return core::json_error(500, core::ui_text(kNoKey));
  fs::path folder, sql_path;
  try {
    if (!extract_to_staging(a, folder, sql_path)) return core::json_error(404, core::ui_text("The file does not exist: ") + a.file);
    std::error_code ec;
    if (!fs::is_regular_file(sql_path, ec)) {
      remove_staging_folder(folder);
      return core::json_error(500, core::ui_text("The file could not be extracted."));
    }
    // Plain SQL on disk expires like a prepared download, whether or not the browser opens.
    expire_with_prepared_downloads(sql_path.string());
    auth::log_audit(user, "extract_backup",
                    "Extracted " + a.file + " on the server (database: " + a.database + ", server: " + a.sid_text() + ")",
                    true);
    // A separate try block, so that a failure to start Explorer does not reach the outer handler,
    // which deletes the folder. The client gets an error, but the unpacked file stays until it
    // expires.
    try {
      // lexically_normal also turns the separators into the platform's own, which Explorer needs
      // to find the file.
      show_in_file_manager(sql_path.lexically_normal().string());
    } catch (const util::SubprocessError& e) {
      return core::json_error(404, "explorer: " + without_paths(e.what()));
    }
    return core::json({{"ok", true},
                       {"message", core::ui_text("File unpacked to: {folder}", {{"folder", folder.string()}})},
                       {"path", sql_path.string()}});
  } catch (const std::exception& e) {
    spdlog::error("api_extract_kvz: błąd: {}", e.what());
    remove_staging_folder(folder);
    return core::json_error(500, core::ui_text("Extraction failed: ") + without_paths(e.what()));
  }
}

}  // namespace brenmoor::app::repository_files
