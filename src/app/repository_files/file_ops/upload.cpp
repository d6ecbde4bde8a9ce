/*
 * Takes a backup file posted to the panel and hands it to a background job that stores it in a
 * repository, turns it into SQL for download, or restores it straight into a database. The request
 * handler checks the form first, then moves the file into a staging folder and calls
 * launch_upload_job; once that reports a start, the folder belongs to the job. An import proves or
 * scans the file, may seal it with the local key, compares its bytes with known backups and only
 * then stores it, because storing moves the file away. Progress travels through the shared task
 * status, and a stored file is preceded by its origin mark under a name picked by
 * free_import_name.
 */
#include "app/repository_files/file_ops/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/core/staging.h"
#include "app/dashboard/chart_cache.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/relanguage.h"
#include "app/reporting/report_settings.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/file_ops/file_ops_common.h"
#include "app/repository_files/history_log.h"
#include "app/repository_files/prepared_downloads.h"
#include "app/repository_files/upload_origin.h"
#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "base/fernet_key_store.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "db_engines/script_guard.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "util/files.h"
#include "app/core/request_ids.h"
#include "archive/backup_naming.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::repository_files {

namespace {

using core::Json;
using core::Request;
using core::Response;

// No id, id 0 and an id whose name is not found all give the same "Default server" label, so the
// text is for display and cannot tell these cases apart.
std::string server_label(const std::optional<long long>& sid, const std::string& lang) {
  if (sid && *sid != 0)
    if (auto n = metadata::get_server_name(std::to_string(*sid))) return *n;
  return base::get_text(lang, "Default server");
}

// Falls back as server_label does: no id, 0 or an unknown id all read "Active (settings)".
std::string repository_label(const std::optional<long long>& rid, const std::string& lang) {
  if (rid && *rid != 0)
    if (auto n = metadata::get_repository_name(std::to_string(*rid))) return *n;
  return base::get_text(lang, "Active (settings)");
}

// Engine of the server the import is for (the default server without one); "" when unknown.
std::string engine_for(const std::optional<long long>& sid) {
  // Stays unset when no positive id was given and no default server exists; the result is then "",
  // which check_plain_upload treats like an engine that needs the psql scan.
  std::optional<std::string> id;
  if (sid && *sid > 0)
    id = std::to_string(*sid);
  else if (auto d = metadata::get_default_server_id())
    id = std::to_string(*d);
  if (!id) return "";
  return util::lower_ascii(metadata::get_server_engine(*id).value_or(""));
}

// A plain upload counts as a backup only when it unpacks to SQL that the restore would accept.
void check_plain_upload(const UploadImportJob& j) {
  // A plain .sql upload is checked where it lies; other formats are unpacked first and the path
  // then points at the unpacked file.
  std::string sql_path = j.temp_path;
  // What the unpacking writes is the uploader's share of the staging budget until the file goes.
  util::StagingClaim staging(util::staging_holder_of_user(j.user, j.administrator));
  // Declared after the claim and so destroyed before it: the unpacked file goes first, and its
  // share of the budget is given back second. It must also outlive the script scan below, which
  // reads the file by path.
  util::ScopedTempPath extracted;
  if (!j.is_plain_sql) {
    extracted = util::ScopedTempPath(
        fs::path(_extract_sql_from_backup_file(j.original_name, j.temp_path, std::nullopt, {}, &staging)));
    sql_path = extracted.path().string();
  }
  // The error_code overloads turn a missing or unreadable path into "no SQL dump" instead of a
  // filesystem exception that carries the path.
  std::error_code ec;
  if (!fs::is_regular_file(sql_path, ec) || fs::file_size(sql_path, ec) == 0)
    throw std::runtime_error(base::get_text(j.lang, "The upload holds no SQL dump"));
  // psql meta-commands reach the panel host; a dump meant for MySQL or SQL Server is read by
  // clients without them (and its backslash escapes would mislead the psql scan).
  const std::string engine = engine_for(j.sid);
  // Only the three named engines skip the scan. An unknown engine ("") is scanned too, so a server
  // whose engine cannot be read gets the stricter treatment.
  if (engine != "mysql" && engine != "mariadb" && engine != "mssql") {
    try {
      db_engines::check_psql_script_file(sql_path);
    } catch (const db_engines::ScriptRefused& e) {
      // Rethrown as a plain runtime_error in the user's language, because the import job shows the
      // text of whatever it catches.
      throw std::runtime_error(base::get_text(j.lang, "The SQL dump is refused: {error}", {{"error", e.what()}}));
    }
  }
}

// Writes the origin mark of a stored upload; false when a mark of that name is there already.
bool create_local_mark(const std::string& path, const std::string& text) {
  // O_EXCL makes the test for an existing mark and its creation one step, so of two uploads racing
  // for a name just one gets the mark. The other sees EEXIST and gets false, which its caller
  // reads as "name taken"; other errors throw.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "origin mark");
  }
  std::size_t at = 0;
  bool ok = true;
  // write may take fewer bytes than asked. With a 500-byte text and a first write of 300, `at`
  // becomes 300 and the next round asks for the remaining 200. A signal (EINTR) repeats the round
  // without moving `at`.
  while (ok && at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  // fsync stands first in the expression so that it runs even after a failed write, while `&& ok`
  // keeps that earlier failure. The mark is flushed to disk before the caller links the upload
  // next to it.
  ok = ::fsync(fd) == 0 && ok;
  // Saved here because close and unlink may overwrite errno before it is thrown.
  const int err = errno;
  ::close(fd);
  // A half-written mark is removed, since its mere presence would keep the name taken for later
  // uploads.
  if (!ok) {
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "origin mark");
  }
  return true;
}

// Moves `src` to `dest_dir`/name under a free name without ever replacing a file: a hard link
// fails on an existing name (and across file systems a private copy is linked into place). The
// origin mark is made first, so the stored upload never stands without it.
std::string place_local_without_replacing(const std::string& src, const std::string& dest_dir,
                                          const std::string& name, const std::string& mark_text) {
  fs::create_directories(dest_dir);
  // The path that gets linked: the upload itself at first, and the private copy once a link across
  // file systems has failed.
  std::string staged = src;
  util::ScopedTempPath copy;
  // Returns true when the candidate now holds the upload, false when the name is taken and the
  // next one should be tried; any other failure throws. A mark made for this candidate is dropped
  // on each way out except success.
  auto try_link = [&](const std::string& candidate) -> bool {
    const std::string target = (fs::path(dest_dir) / candidate).string();
    const std::string mark = origin_mark_name(target);
    std::error_code ec;
    // A mark without its file still names an upload that was there: the name stays taken.
    if (fs::exists(fs::symlink_status(target, ec)) || !create_local_mark(mark, mark_text)) return false;
    // Called only after create_local_mark has succeeded, so it removes this attempt's own mark and
    // never one that belongs to another upload.
    auto drop_mark = [&] { ::unlink(mark.c_str()); };
    if (::link(staged.c_str(), target.c_str()) == 0) return true;
    // The name was free at the check above but was taken before the link: the mark goes and the
    // search moves on.
    if (errno == EEXIST) return drop_mark(), false;
    // EXDEV means the staging folder and the repository are on different file systems, where hard
    // links cannot work. The empty-path test limits the copying to one time; later candidates link
    // the same copy.
    if (errno == EXDEV && copy.path().empty()) {
      try {
        // The copy is made inside dest_dir so that the second link stays on one file system. It
        // carries a temporary name until then, so a half-copied file never appears under the
        // backup's name.
        copy = util::ScopedTempPath::file(dest_dir, ".upload-", ".part");
        fs::copy_file(src, copy.path(), fs::copy_options::overwrite_existing);
      } catch (...) {
        drop_mark();
        throw;
      }
      staged = copy.path().string();
      if (::link(staged.c_str(), target.c_str()) == 0) return true;
      if (errno == EEXIST) return drop_mark(), false;
    }
    // Taken before drop_mark, whose unlink may change errno.
    const int err = errno;
    drop_mark();
    throw std::system_error(err, std::generic_category(), target);
  };
  std::string chosen;
  // The search is used for its side effect: the callback does the linking itself, and its false
  // tells free_import_name to stop. The winning name is kept in `chosen`. If no name can be had,
  // free_import_name throws, so `chosen` is not empty after this call.
  free_import_name(name, [&](const std::string& candidate) {
    if (!chosen.empty()) return false;
    if (try_link(candidate)) {
      chosen = candidate;
      return false;
    }
    return true;
  });
  // The upload is already in place under its new name, so a failure to remove the source does not
  // fail the import; the job deletes the staging folder later anyway.
  std::error_code ignored;
  fs::remove(src, ignored);
  return chosen;
}

// The stored file's name. Shares and buckets are tested name by name (no atomic no-replace there).
std::string store_upload(const UploadImportJob& j, const std::string& working_path, const std::string& working_name) {
  const std::string mark_text = origin_mark_text(upload_origin_now(j.user));
  const OptText sid_text = j.sid ? OptText(std::to_string(*j.sid)) : std::nullopt;
  const auto repo = repository_for(j.rid);
  if (!repo.reachable()) throw std::runtime_error(jobs::_task_msg("The repository is unavailable"));
  const std::string dest_path =
      resolve_backup_file_path(repo, j.database, working_name, sid_text, ResolveOptions{true, std::nullopt, std::nullopt});
  // Only the folder part of the resolved path is used, because the file name may still change to a
  // free one. Both separators count, since the path may use backslashes.
  const std::string dest_dir = dest_path.substr(0, dest_path.find_last_of("/\\"));
  // Only a share or a bucket is tested name by name; a local folder (whose stored login may be an
  // empty one) never has a stored file replaced.
  if (repo.remote()) {
    repo.makedirs(dest_dir, true);
    // A name counts as taken when either the file or its origin mark exists, as in the local case,
    // so an upload never gets paired with an older mark.
    const std::string name = free_import_name(working_name, [&](const std::string& candidate) {
      const std::string target = repo.below(dest_dir, candidate);
      return repo.exists(target) || repo.exists(origin_mark_name(target));
    });
    const std::string target = repo.below(dest_dir, name);
    // Written in the job's staging folder first, as the repository takes files by move; whatever
    // is left of it goes with that folder.
    const std::string mark_local = (fs::path(j.temp_dir) / "upload.origin").string();
    {
      // The inner block closes the stream before the move, so the whole text is in the file. The
      // explicit flush brings up a write error, such as a full disk, that would otherwise pass
      // unseen in the destructor.
      std::ofstream out(mark_local, std::ios::binary | std::ios::trunc);
      out << mark_text;
      if (!out.flush()) throw std::runtime_error("origin mark not written");
    }
    // The mark goes first: the stored upload never stands without it.
    repo.move(mark_local, origin_mark_name(target));
    try {
      repo.move(working_path, target);
    } catch (...) {
      // The upload did not arrive, so its mark is taken back to free the name. A failure to do so
      // is only logged: the error that matters to the user is the one from the move, rethrown
      // below.
      try {
        repo.remove(origin_mark_name(target));
      } catch (const std::exception& e) {
        spdlog::warn("origin mark of {} left: {}", name, e.what());
      }
      throw;
    }
    return name;
  }
  return place_local_without_replacing(working_path, dest_dir, working_name, mark_text);
}

// Callers pass just the fields that change, such as the progress alone, and leave the rest out.
void monitor(const Json& fields) { jobs::task_status_set(fields); }

// Where the key of an archive made elsewhere goes, named as the upload form names it.
constexpr const char* kKeyFieldHint =
    "It does not open with this installation's key: if another installation made it, type that installation's "
    "key in “Encryption key of the source installation (.kvz)” on this form.";

//! The job's last word (ok or error) into its row, which Operations keeps.
void keep_last_word(const std::string& job_id, const std::string& message) {
  // An empty outcome text leaves the row as it is instead of blanking its message and adding an
  // empty log line.
  if (message.empty()) return;
  jobs::JobTouch t;
  t.message = message;
  t.log_line = message;
  jobs::_touch_job(job_id, t);
}

// Maps the archive writer's 0 to 100 percent onto 10 to 65 of the whole job, between the start at
// 10 and the 75 set before storing: 50 gives 10 + 27 = 37 (the fraction is cut), 100 gives 65. An
// empty message moves the bar and leaves message and log alone.
void encrypt_progress(int percent, const std::string& message) {
  Json fields{{"progress", 10 + static_cast<int>(percent * 0.55)}};
  if (!message.empty()) {
    // The log is read back and rewritten whole, as the status holds it as one field. Anything but
    // an array counts as an empty log.
    auto log = jobs::task_status_get("log");
    jobs::Record lines = jobs::Record::array();
    if (log.is_array()) {
      const std::size_t from = log.size() > 9 ? log.size() - 9 : 0;
      for (std::size_t i = from; i < log.size(); ++i) lines.push_back(log[i]);
    }
    lines.push_back(utf8_prefix(message, 200));
    fields["log"] = lines;
  }
  monitor(fields);
}

// Starts the job of an upload; a refused or failed start gives the upload's folder back and is
// the answer.
std::optional<Response> launch_upload_job(const jobs::JobSpec& spec, const fs::path& folder, const std::string& lang,
                                          std::function<void(jobs::JobSlot&)> body) {
  // Once started, the job body must delete the folder itself. In the other outcomes the body does
  // not run, so the folder is removed here before the answer is built.
  switch (jobs::launch(spec, std::move(body))) {
    case jobs::Launch::started:
      return std::nullopt;
    case jobs::Launch::slots_full:
      remove_staging_folder(folder);
      return core::json_error(409, jobs::_job_slots_full_message(lang));
    case jobs::Launch::bad_name:
      remove_staging_folder(folder);
      return core::json_error(400, jobs::bad_job_name(spec, lang).value_or(""));
    case jobs::Launch::not_started:
      break;
  }
  remove_staging_folder(folder);
  return core::json_error(500, core::ui_text("Upload failed: the job could not be started."));
}

}  // namespace

std::uintmax_t upload_limit_bytes() {
  // Only an all-digit value above zero is taken. An absent setting, "0", "-5" or "10MB" falls back
  // to DEFAULT_UPLOAD_LIMIT, so a mistyped setting cannot switch uploads off.
  const std::string t = util::trim(metadata::get_setting("backup", "upload_limit_bytes").value_or(""));
  if (auto v = util::is_all_digits(t) ? util::parse_whole(t) : std::nullopt; v && *v > 0)
    return static_cast<std::uintmax_t>(*v);
  return DEFAULT_UPLOAD_LIMIT;
}

// Asks `taken` about one candidate after another and returns the first it answers with false. The
// callback may act as well as test, as the local store does, so it must be called once per
// candidate and not again after a false.
std::string free_import_name(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  const auto [base, ext] = split_extension(name);
  // For a name that splits into "shop" and ".kvz" the order is shop.kvz, shop_imported.kvz,
  // shop_imported_2.kvz and on to shop_imported_9999.kvz. The first retry carries no number, and
  // the bound ends the search with an error.
  for (int i = 1; i < 10000; ++i) {
    std::string candidate = base;
    candidate += "_imported";
    if (i > 1) candidate.append("_").append(std::to_string(i));
    candidate += ext;
    if (!taken(candidate)) return candidate;
  }
  throw std::runtime_error(jobs::_task_msg("No free file name for {name}", {{"name", name}}));
}

// Proves the key by unpacking the whole archive with it. Returns nullopt on success, else a text
// for the user; it does not throw for a bad key. On success the decrypted SQL stays at sql_out,
// and the caller has to remove it.
std::optional<std::string> prove_kvz_key(const std::string& archive_path, const std::optional<std::string>& key_in,
                                         const std::string& sql_out, util::StagingClaim* staging) {
  const std::string key = key_in ? util::trim(*key_in) : "";
  if (key.empty()) return jobs::_task_msg("The backup encryption key is missing");
  // Checked before the unpacking so that a malformed key gets its own message and costs no work.
  if (!base::validate_master_encryption_key(key)) return jobs::_task_msg("Invalid Fernet key format");
  try {
    extract_kvz_counted(archive_path, sql_out, key, {}, staging, jobs::_task_lang());
  } catch (const StagingFullError& e) {
    // Caught ahead of the general handler, so a full staging budget is not reported as a wrong
    // key.
    return std::string(e.what());
  } catch (const std::exception& e) {
    spdlog::warn("Walidacja klucza .kvz nie powiodła się: {}", e.what());
    // The unpacking may have written part of the SQL before it failed; that part must not stay
    // behind as if it were a result.
    std::error_code ignored;
    fs::remove(sql_out, ignored);
    return jobs::_task_msg("Wrong key or damaged .kvz file");
  }
  std::error_code ec;
  if (!fs::is_regular_file(sql_out, ec)) return jobs::_task_msg("The .kvz file could not be decrypted");
  return std::nullopt;
}

// Runs in the job and keeps its failures to itself: whatever the import throws becomes a monitor
// message, an audit entry, a history line and a report, and the cleanup at the end runs after
// success and failure alike. It takes over the staging folder named in the job.
void _run_upload_import_job(jobs::JobSlot& slot, const UploadImportJob& j) {
  // Stays "error" until the file is stored and announced, so an early exit by exception needs no
  // assignment of its own.
  std::string status = "error";
  // The decoded probe of a .kvz upload is the uploader's share of the staging budget while it exists.
  util::StagingClaim probe_staging(util::staging_holder_of_user(j.user, j.administrator));
  auto text = [&](std::string_view key, const base::TextValues& v = {}) { return jobs::_task_msg(key, {v.begin(), v.end()}); };
  // The job's record says which file goes into which repository until its line is written.
  jobs::JobWork named{.typ = "UploadBackup", .db = j.database, .file = j.original_name, .server_ids = {}};
  named.user = j.user;
  named.backup_file = j.original_name;
  named.server = server_label(j.sid, j.lang);
  named.repository = repository_label(j.rid, j.lang);
  named.repository_id = j.rid;
  const jobs::JobWorkScope work(j.job_id, std::move(named));
  try {
    monitor({{"progress", 10},
             {"message", "📤 " + text("Importing backup {file}...", {{"file", j.original_name}})},
             {"error", false},
             {"log", Json::array()},
             {"server_name", server_label(j.sid, j.lang)},
             {"repository_name", repository_label(j.rid, j.lang)}});
    // What will be stored, and under which name. Both stay the upload's own for an archive that
    // opens with the local key and for a dump kept plain; seal() changes them for a foreign
    // archive (same name, new bytes) and for an encrypted dump (new .kvz name).
    std::string working_path = j.temp_path, working_name = j.original_name;
    const bool is_kvz = util::lower_ascii(j.original_name).ends_with(".kvz");
    auto seal = [&](const std::string& sql_path, const std::string& kvz_name) {
      const std::string local_key = metadata::_backup_encryption_key();
      if (local_key.empty()) throw std::runtime_error(text("This installation has no encryption key"));
      monitor({{"message", "🗜️ " + text("Encrypting SQL to .kvz...")}});
      // The prefix keeps the new archive apart from the upload in the same folder: a foreign
      // archive is sealed under its own original name, and without the prefix the output would
      // land on the uploaded file.
      const std::string kvz_path = (fs::path(j.temp_dir) / ("sealed-" + kvz_name)).string();
      archive::create_archive(sql_path, kvz_path, archive::ArchiveKey(local_key), archive::DEFAULT_PRESET,
                              encrypt_progress, std::nullopt, j.lang);
      // Set only after create_archive has returned, so a failed sealing cannot leave a partial
      // archive chosen for storing.
      working_path = kvz_path;
      working_name = kvz_name;
    };
    if (is_kvz) {
      // The typed key proves the archive here; an archive of another installation is sealed again
      // with this one's key, so it stays usable after the typed key is forgotten.
      const std::string probe = (fs::path(j.temp_dir) / "probe.sql").string();
      if (auto refused = prove_kvz_key(j.temp_path, j.encryption_key, probe, &probe_staging))
        throw std::runtime_error(j.key_typed ? *refused : *refused + " " + text(kKeyFieldHint));
      const std::string local_key = metadata::_backup_encryption_key();
      if (local_key.empty()) throw std::runtime_error(text("This installation has no encryption key"));
      // The key can be dereferenced here because prove_kvz_key has refused an absent or empty one.
      // Both sides are trimmed so that stray blanks do not cause a needless second encryption.
      // With equal keys the uploaded bytes are stored unchanged, which the origin check below
      // depends on.
      if (util::trim(*j.encryption_key) != util::trim(local_key)) seal(probe, j.original_name);
      // The decrypted SQL is deleted as soon as it has served, before the storing starts, and its
      // budget share is released after it.
      core::_safe_unlink(probe);
      probe_staging.release();
    } else {
      check_plain_upload(j);
      // The encrypt flag counts for plain .sql uploads alone; a packed dump passes the check and
      // is stored as it came.
      if (j.is_plain_sql && j.encrypt_sql) seal(j.temp_path, split_extension(j.original_name).first + ".kvz");
    }
    monitor({{"progress", 75}});
    monitor({{"message", "📤 " + text("Saving to repository...")}});
    // The stored bytes decide its origin: the panel's own archive uploaded again is the panel's own.
    std::string origin_line;
    // Has to run before store_upload, which moves the file at working_path away. A failed check
    // does not stop the import; it only changes the origin line shown to the user.
    try {
      origin_line = made_by_this_panel(working_path)
                        ? text("Origin: made by this panel (its bytes match a backup this panel wrote)")
                        : text("Origin: uploaded by {user}, not made by this panel", {{"user", j.user}});
    } catch (const std::exception& e) {
      spdlog::warn("origin of upload {} not checked: {}", j.original_name, e.what());
      origin_line = text("Origin: could not be checked; only the administrator can restore it");
    }
    const std::string dest_name = store_upload(j, working_path, working_name);
    const std::string sid_text = j.sid ? std::to_string(*j.sid) : "None";
    // From here on the stored name is used, which may differ from the uploaded one when the
    // repository already held a file of that name.
    log_history("UploadBackup", j.database, dest_name, "OK", j.user);
    auth::log_audit(j.user, "upload_backup",
                    "Imported " + dest_name + " to repository (database folder: " + j.database + ", server: " +
                        sid_text + ")",
                    true);
    storage::refresh_repo_usage_async();
    // The backup is already stored, so a chart refresh that fails is logged here; reaching the
    // outer handler would report the whole import as failed.
    try {
      dashboard::update_charts_cache_async({}, std::nullopt,
                                           j.rid ? std::optional<std::string>(std::to_string(*j.rid)) : std::nullopt);
    } catch (const std::exception& e) {
      spdlog::warn("update_charts_cache_async: {}", e.what());
    }
    const std::string done = "✅ " + text("Backup imported successfully: {file}", {{"file", dest_name}}) + "\n" + origin_line;
    monitor({{"progress", 100}, {"message", done}, {"running", false}, {"error", false}});
    keep_last_word(j.job_id, done);
    // Set before the report is built. The report has its own try block, so an error in it is
    // logged and the import still ends as "ok".
    status = "ok";
    try {
      const bool encrypted = is_kvz || (j.is_plain_sql && j.encrypt_sql);
      reporting::OpsReportOptions ro;
      ro.send_email_report = j.send_email_report;
      ro.send_gotify_report = j.send_gotify_report;
      ro.email_subject = base::get_text(j.report_lang, "Report subject upload", {{"file", dest_name}, {"timestamp", reporting::report_time_text(j.report_lang)}});
      ro.email_body = base::get_text(j.report_lang, "Report body upload ok", {{"database", j.database}, {"file", archive::name_with_utc_mark(dest_name)}});
      ro.filename_stem = "upload_" + j.database;
      ro.metadata = {{"database", j.database}, {"file", dest_name}};
      ro.server_id = j.sid ? Json(*j.sid) : Json();
      ro.repository_id = j.rid ? Json(*j.rid) : Json();
      std::vector<reports::Cell> headers;
      for (const char* k : {"Database", "File", "Encrypted", "Status"}) headers.emplace_back(base::get_text(j.report_lang, k));
      reports::Row row{j.database, dest_name, base::get_text(j.report_lang, encrypted ? "Yes" : "No"), "OK"};
      reporting::_finalize_ops_report("upload", base::get_text(j.report_lang, "Upload report title", {{"file", dest_name}}),
                                      j.user, headers, {row}, j.report_lang, ro);
    } catch (const std::exception& e) {
      spdlog::error("_run_upload_import_job: raport: {}", e.what());
    }
  } catch (const std::exception& e) {
    spdlog::error("_run_upload_import_job: {}", e.what());
    // The raw text goes to the log only; the monitor, audit and report get the shortened form.
    const std::string err = without_paths(e.what());
    const std::string failed = "❌ " + text("Upload error: {error}", {{"error", err}});
    monitor({{"progress", 0}, {"message", failed}, {"running", false}, {"error", true}});
    keep_last_word(j.job_id, failed);
    auth::log_audit(j.user, "upload_backup", "Import of " + j.original_name + " failed: " + err, false);
    log_history("UploadBackup", j.database, j.original_name, "ERROR", j.user);
    // Nested so that a failing report cannot keep the cleanup below from running.
    try {
      reporting::OpsReportOptions ro;
      ro.send_email_report = j.send_email_report;
      ro.send_gotify_report = j.send_gotify_report;
      ro.email_subject =
          base::get_text(j.report_lang, "Report subject upload error", {{"file", j.original_name}, {"timestamp", reporting::report_time_text(j.report_lang)}});
      // The error was worded in the user's language, while the report may be in another, so it is
      // converted before it goes into the body and the table row.
      ro.email_body = base::get_text(j.report_lang, "Report body upload error",
                                     {{"database", j.database}, {"file", j.original_name}, {"err", reporting::in_language(err, j.lang, j.report_lang)}});
      ro.filename_stem = "upload_" + j.database;
      ro.server_id = j.sid ? Json(*j.sid) : Json();
      ro.repository_id = j.rid ? Json(*j.rid) : Json();
      std::vector<reports::Cell> headers;
      for (const char* k : {"Database", "File", "Status"}) headers.emplace_back(base::get_text(j.report_lang, k));
      reports::Row row{j.database, j.original_name,
                       base::get_text(j.report_lang, "Error: {details}",
                                      {{"details", reporting::in_language(err, j.lang, j.report_lang)}})};
      reporting::_finalize_ops_report("upload", base::get_text(j.report_lang, "Upload report title", {{"file", j.original_name}}),
                                      j.user, headers, {row}, j.report_lang, ro);
    } catch (const std::exception& e2) {
      spdlog::error("_run_upload_import_job: raport: {}", e2.what());
    }
  }
  // Nothing of the upload stays once the slot is free.
  remove_staging_folder(j.temp_dir);
  // Needed when an exception skipped the release in the .kvz branch. It follows the removal of the
  // folder, so the share is not free while the decrypted probe still takes up space.
  probe_staging.release();
  slot.set_status(status);
}

// Restores from the staged file without storing it in a repository. run_restore records its own
// outcome, so this function adds what is specific to uploads: the key hint, the history line of a
// stopped run, and the full failure record when the run throws.
void _run_upload_restore_job(jobs::JobSlot& slot, const UploadRestoreJob& j) {
  std::string status = "error";
  try {
    monitor({{"progress", 5},
             {"message", "🔄 " + jobs::_task_msg("Restoring uploaded backup to {db}...", {{"db", j.target_db_name}})},
             {"error", false},
             {"log", Json::array()},
             {"server_name", server_label(j.target_server_id, j.lang)},
             {"repository_name", "—"}});
    restore::RestoreOptions o;
    o.server_id = j.target_server_id;
    o.target_db = j.target_db_name;
    o.send_email_report = j.send_email_report;
    o.send_gotify_report = j.send_gotify_report;
    // Points the restore at the staged upload, so `database` and the original name passed to
    // run_restore serve as labels here and not as a place in a repository.
    o.local_archive_path = j.temp_path;
    o.encryption_key_override = j.encryption_key;
    o.job_id = j.job_id;
    o.administrator = j.administrator;
    // The run's own outcome: a finished import, a stop or a failure (it records them in the monitor).
    const auto outcome = restore::run_restore(j.database, j.original_name, j.user, o);
    // The run may end as an error or be cancelled without throwing, so the slot's status is taken
    // from the outcome and not assumed to be "ok".
    status = outcome.status;
    std::string last_word = outcome.message;
    // Opened with this installation's key because none was typed: say where the key goes.
    const std::string undecrypted = jobs::_task_msg("Decryption failed (wrong key or damaged file)");
    // The message is searched for both the English phrase and its translation, as it may be worded
    // in either. With a typed key the hint is left out: the user has already found that field.
    if (status == "error" && !j.key_typed &&
        (last_word.find("Decryption failed") != std::string::npos || last_word.find(undecrypted) != std::string::npos)) {
      last_word += " " + jobs::_task_msg(kKeyFieldHint);
      // The run has already put its message in the monitor; it is written again with the hint
      // added, so that the monitor and the job's row read the same.
      monitor({{"message", last_word}});
    }
    keep_last_word(j.job_id, last_word);
    // A stopped restore is one in the history too, as a stopped backup is.
    if (status == "cancelled")
      reporting::log_history_or_warn("Restore", j.target_db_name, j.original_name, "CANCELLED", j.user,
                                     reporting::history_server_id(j.target_server_id));
  } catch (const std::exception& e) {
    spdlog::error("_run_upload_restore_job: {}", e.what());
    const std::string err = without_paths(e.what());
    // The run threw before its own end: this is its failure's one record.
    status = "error";
    monitor({{"progress", 0}, {"message", "❌ " + err}, {"error", true}, {"running", false}});
    keep_last_word(j.job_id, "❌ " + err);
    // A report failure is logged only; the folder still has to be removed and the slot still has
    // to get its status.
    try {
      reporting::OpsReportOptions ro;
      ro.send_email_report = j.send_email_report;
      ro.send_gotify_report = j.send_gotify_report;
      ro.email_subject = base::get_text(j.report_lang, "Report subject upload restore error",
                                        {{"db", j.target_db_name}, {"timestamp", reporting::report_time_text(j.report_lang)}});
      ro.email_body = base::get_text(j.report_lang, "Report body upload restore error",
                                     {{"db", j.target_db_name}, {"file", j.original_name}, {"err", reporting::in_language(err, j.lang, j.report_lang)}});
      ro.filename_stem = "upload_restore_" + j.target_db_name;
      ro.server_id = j.target_server_id;
      std::vector<reports::Cell> headers;
      for (const char* k : {"Target database", "File", "Status"}) headers.emplace_back(base::get_text(j.report_lang, k));
      reports::Row row{j.target_db_name, j.original_name,
                       base::get_text(j.report_lang, "Error: {details}",
                                      {{"details", reporting::in_language(err, j.lang, j.report_lang)}})};
      reporting::_finalize_ops_report(
          "upload", base::get_text(j.report_lang, "Upload restore report title", {{"db", j.target_db_name}}), j.user,
          headers, {row}, j.report_lang, ro);
    } catch (const std::exception& e2) {
      spdlog::error("_run_upload_restore_job: raport: {}", e2.what());
    }
  }
  // Nothing of the upload stays once the slot is free.
  remove_staging_folder(j.temp_dir);
  slot.set_status(status);
}

// Ends an extraction job. Unlike the import and the restore, it must not remove the whole folder,
// because the SQL offered for download lies in it next to the archive.
void _upload_extract_cleanup(jobs::JobSlot& slot, const std::string& job_id_ref, const std::string& archive_path,
                             const std::string& work_dir) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a symbolic link in the archive's place is not
  // taken for a regular file and is left alone.
  if (fs::is_regular_file(fs::symlink_status(archive_path, ec))) fs::remove(archive_path, ec);
  // The folder goes only when it is empty, as after an extraction that left no SQL. An error in
  // the step before skips this one.
  if (!ec && fs::is_directory(work_dir, ec) && fs::is_empty(work_dir, ec)) fs::remove(work_dir, ec);
  // The extraction reports through its prepare record and not by a return value. Only "ready"
  // counts as success; a missing record counts as an error like the other states.
  const auto entry = peek_prepare_job(job_id_ref);
  slot.set_status(entry && entry->status == "ready" ? "ok" : "error");
}

// Does all form checks before the staging folder is made, so a refusal up to that point leaves
// nothing to clean up. After that, each of the three modes builds its own job data, starts its job
// and answers at once; the client follows the rest in the monitor.
Response api_repository_upload_backup(Request& req) {
  if (auto denied = api_denied(req, "can_backup_restore")) return *denied;
  const std::string user = acting_user(req);
  const core::UploadedFile* upload = req.file("file");
  if (!upload || util::trim(upload->filename).empty()) return core::json_error(400, core::ui_text("No file was sent."));
  // A missing or blank mode means import; letter case and outer blanks are ignored.
  std::string mode = util::lower_ascii(util::trim(req.form("mode").value_or("")));
  if (mode.empty()) mode = "import";
  if (mode != "import" && mode != "extract_sql" && mode != "restore_upload")
    return core::json_error(400, core::ui_text("Invalid mode (import, extract_sql or restore_upload)."));
  // A file from outside runs whatever it holds on the server: only the administrator restores one.
  if (mode == "restore_upload")
    if (auto refused = direct_upload_restore_refusal(req.session(), req.lang())) {
      auth::log_audit(user, "upload_backup_restore", "Access denied: restore of an uploaded file needs the administrator role",
                      false);
      return core::json_error(403, *refused);
    }
  const std::string original_name = util::trim(upload->filename);
  if (auto bad = bad_name_text(original_name, req.lang())) return core::json_error(400, *bad);
  const bool is_kvz = util::lower_ascii(original_name).ends_with(".kvz");
  const bool is_plain_sql = _is_plain_sql_upload_file(original_name);
  if (!_is_restore_backup_file(original_name)) return core::json_error(400, core::ui_text("This file extension is not allowed for a backup."));
  // No key typed: the archive is taken as this installation's own, opened with the key it holds
  // (a wrong guess is refused when the archive does not open, before anything is stored or loaded).
  std::string encryption_key = util::trim(req.form("encryption_key").value_or(""));
  // Remembered before the local key fills the gap, since afterwards a typed key and a borrowed one
  // look alike. The jobs use it to decide whether to tell the user about the key field.
  const bool key_typed = !encryption_key.empty();
  if (is_kvz && encryption_key.empty()) encryption_key = util::trim(metadata::_backup_encryption_key());
  if (is_kvz && encryption_key.empty())
    return core::json_error(400, core::ui_text("A .kvz file needs the encryption (Fernet) key of the installation that made it."));
  if (is_plain_sql && mode != "import")
    return core::json_error(400, core::ui_text("Only uploaded .kvz files can be decrypted or restored."));
  if (mode == "extract_sql" && !is_kvz) return core::json_error(400, core::ui_text("Only .kvz files can be decrypted."));
  std::string database = util::trim(req.form("database").value_or(""));
  const std::string target_db_name = util::trim(req.form("target_db_name").value_or(""));
  std::optional<long long> tid;
  if (mode == "restore_upload") {
    if (!is_kvz) return core::json_error(400, core::ui_text("A restore from an upload needs a .kvz file."));
    if (target_db_name.empty()) return core::json_error(400, core::ui_text("Enter the name of the target database on the server."));
    tid = core::parse_id(req.form("target_server_id"), true);
    // 0 names no server: refused here, before the upload takes a slot or is stored.
    if (!tid || *tid <= 0)
      return core::json_error(400, core::ui_text("Choose the target server of the restore."));
    // A restore needs no repository folder, so the target's name stands in and the checks below
    // hold for both names.
    if (database.empty()) database = target_db_name;
  }
  if (database.empty()) return core::json_error(400, core::ui_text("The database name (its folder in the repository) is missing."));
  // Folder and database names become paths and report names: plain names only.
  if (auto bad = bad_name_text(database, req.lang())) return core::json_error(400, *bad);
  if (!target_db_name.empty())
    if (auto bad = bad_name_text(target_db_name, req.lang())) return core::json_error(400, *bad);
  const auto sid = core::parse_id(req.form("server_id"), true);
  const auto rid = core::parse_id(req.form("repository_id"), true);
  // The access check and the job fields take an int id. No id stays no id here and does not turn
  // into 0.
  auto as_int = [](const std::optional<long long>& v) { return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt; };
  // Rights are checked on what the mode touches: the database folder with the chosen server for
  // import and extraction, the target database on the target server for a restore.
  if (mode != "restore_upload" && !auth::can_access_database(req, database, as_int(sid)))
    return core::json_error(403, core::ui_text("You may not use this database."));
  if (mode == "restore_upload" && !auth::can_access_database(req, target_db_name, as_int(tid)))
    return core::json_error(403, core::ui_text("You may not use the target database."));
  // Other file types need no key, so what was typed for them is not checked, and the import job
  // does not receive it.
  if (is_kvz && !base::validate_master_encryption_key(encryption_key))
    return core::json_error(400, core::ui_text("Invalid Fernet key format."));
  const bool encrypt_sql = reporting::_request_bool_flag("encrypt_sql", false);
  // Sealing would fail on the missing key as well, but only inside the job; here the user gets the
  // answer at once.
  if (mode == "import" && is_plain_sql && encrypt_sql && metadata::_backup_encryption_key().empty())
    return core::json_error(400, core::ui_text("This installation has no encryption key, so no .kvz file can be made."));
  // The restore lists go by the date in a backup's name: a stored upload without one is never offered.
  if (mode == "import" && !parse_backup_datetime(original_name)) {
    // Cut at the first dot so that the example keeps a double extension: for database shop,
    // "dump.sql.gz" yields shop_, the current time and ".sql.gz".
    const auto dot = original_name.find('.');
    const std::string ext = dot == std::string::npos ? "" : original_name.substr(dot);
    return core::json_error(
        400, core::ui_text("The file name {name} holds no backup date, so no list would offer it. Name it as backups "
                           "are named, database_YYYY-MM-DD_HH-MM-SS plus its extension, e.g. {example}.",
                           {{"name", original_name}, {"example", database + "_" + util::local_time_text("%Y-%m-%d_%H-%M-%S") + ext}}));
  }
  const bool send_email = reporting::_request_bool_flag("send_email_report", true);
  const bool send_gotify = reporting::_request_bool_flag("send_gotify_report", false);
  const std::string lang = req.lang();

  // Declared outside the try block so that the handler at the end can remove the folder. It is
  // still empty if making the folder is what failed.
  fs::path temp_dir;
  try {
    temp_dir = make_staging_folder("kvz_upload_");
    // Joining is sound only for a plain name, as operator/ drops the left side when the right one
    // is absolute. bad_name_text has already been applied to this name.
    const fs::path temp_path = temp_dir / original_name;
    // The job runs on after this request has been answered, so the file is moved out of the
    // request's temporary place into a folder the job can own.
    util::move_file(upload->path, temp_path);
    ::chmod(temp_path.c_str(), 0600);
    jobs::task_status_set({{"lang", lang}});
    // The monitor's first state of the job this upload starts.
    const auto start_fields = [&](const std::string& message, int progress, const std::string& repository_name,
                                  const std::optional<long long>& server) {
      return Json{{"error", false},   {"log", Json::array()},
                  {"message", message}, {"progress", progress},
                  {"server_name", server_label(server, lang)}, {"repository_name", repository_name}};
    };
    // Starts the job, whose monitor shows `f` once its slot is held; the refusal, else nothing.
    const auto launch_monitored = [&](jobs::JobSpec spec, const Json& f, std::function<void(jobs::JobSlot&)> run) {
      // Shown on acceptance and not before, so a refused upload does not overwrite the monitor of
      // a job that is running. The lambda holds references to this frame, so it may run only while
      // launch is still being called; the job body, which outlives the request, has to own its
      // data.
      spec.on_accepted = [&] { monitor(f); };
      return launch_upload_job(spec, temp_dir, lang, std::move(run));
    };

    if (mode == "restore_upload") {
      const std::string job_id = "upload-restore-" + ns_stamp();
      const Json f = start_fields("🔄 " + base::get_text(lang, "Restore operation started. Watch the monitor below."), 0,
                                  "—", tid);
      // Filled by position, so the order must follow the members of UploadRestoreJob: several
      // neighbours are strings or flags, and a swap would still compile. tid was checked to be
      // above zero earlier.
      UploadRestoreJob j{job_id, temp_path.string(), temp_dir.string(), original_name, database, encryption_key,
                         *tid, target_db_name, user, lang, send_email, send_gotify,
                         auth::_session_is_admin(req.session()), reporting::_operation_report_language(), key_typed};
      if (auto refused =
              launch_monitored({.id = job_id,
                                .label = "upload-restore:" + target_db_name,
                                .fields = jobs::JobFields{.kind = "restore",
                                                          .right = "can_backup_restore",
                                                          .server_id = as_int(tid),
                                                          .database = target_db_name,
                                                          .user = auth::session_user(req.session())}},
                               f, [j](jobs::JobSlot& slot) { _run_upload_restore_job(slot, j); }))
        return *refused;
      auth::log_audit(user, "upload_backup_restore",
                      "Restore uploaded " + original_name + " to " + target_db_name + " on server " +
                          std::to_string(*tid) + origin_audit_note(upload_origin_now(user)),
                      true);
      return core::json({{"ok", true}, {"mode", mode}, {"monitor", true},
                         {"message", base::get_text(lang, "Restore operation started. Watch the monitor below.")}});
    }

    if (mode == "extract_sql") {
      const std::string sql_filename = sql_name_for(original_name);
      const std::string sql_path = (temp_dir / sql_filename).string();
      _cleanup_prepared_downloads();
      // Two ids are in play: prep_id names the prepared download and is what the client receives
      // as job_id, while monitor_id names the job in the launcher.
      const std::string prep_id = uuid4_hex();
      const std::string monitor_id = "upload-extract-" + ns_stamp();
      const Json f = start_fields("🔓 " + base::get_text(lang, "Decrypting uploaded backup — watch the monitor below."),
                                  5, repository_label(rid, lang), sid);
      const PrepareJobOptions po{.database = database, .file_name = original_name, .sid = sid,
                                 .encryption_key = encryption_key, .send_email_report = send_email,
                                 .send_gotify_report = send_gotify, .lang = reporting::_operation_report_language()};
      const std::string archive = temp_path.string(), dir = temp_dir.string();
      // Tells a launch that was refused outright from one that was accepted but did not start.
      // Only in the second case does a "running" record exist, and it is turned into an error
      // below so the client does not wait on it for ever.
      bool accepted = false;
      if (auto refused = launch_upload_job(
              {.id = monitor_id,
               .label = "upload-extract:" + database,
               .fields = jobs::JobFields{.kind = "download",
                                         .right = "can_backup_restore",
                                         .server_id = as_int(sid),
                                         .database = database,
                                         .user = auth::session_user(req.session())},
               .on_accepted =
                   [&] {
                     accepted = true;
                     monitor(f);
                     set_prepare_job(prep_id, PrepareJobRecord{"running", now_seconds(), user, "", "", 0, ""});
                   }},
              temp_dir, lang, [=](jobs::JobSlot& slot) {
                // The order matters: the extraction reads the archive and sets the record's final
                // state, and the cleanup then deletes that archive and reads that state. Both work
                // on copies captured by value.
                run_prepare_with_monitor(prep_id, archive, sql_path, sql_filename, user, po);
                _upload_extract_cleanup(slot, prep_id, archive, dir);
              })) {
        if (accepted)
          set_prepare_job(prep_id, PrepareJobRecord{"error", now_seconds(), user, "", "", 0, core::ui_text("Upload failed")});
        return *refused;
      }
      auth::log_audit(user, "upload_backup_extract",
                      "Extract SQL from uploaded " + original_name + " (database folder: " + database + ")", true);
      return core::json({{"ok", true}, {"job_id", prep_id}, {"status", "running"}, {"mode", mode}, {"monitor", true},
                         {"message", base::get_text(lang, "Operation started. Watch the monitor below.")}});
    }

    const std::string job_id = "upload-import-" + ns_stamp();
    const Json f = start_fields("📤 " + base::get_text(lang, "Upload started. Watch the monitor below."), 0,
                                repository_label(rid, lang), sid);
    // The key is passed on for a .kvz only. It is never empty there, as the local key has filled
    // in for a missing one and an empty result was refused above.
    const UploadImportJob j{.job_id = job_id, .temp_path = temp_path.string(), .temp_dir = temp_dir.string(),
                            .original_name = original_name, .database = database, .sid = sid, .rid = rid,
                            .encrypt_sql = encrypt_sql, .is_plain_sql = is_plain_sql, .user = user, .lang = lang,
                            .report_lang = reporting::_operation_report_language(),
                            .encryption_key = is_kvz ? std::optional<std::string>(encryption_key) : std::nullopt,
                            .send_email_report = send_email, .send_gotify_report = send_gotify,
                            .administrator = auth::_session_is_admin(req.session()),
                            .key_typed = key_typed};
    if (auto refused =
            launch_monitored({.id = job_id,
                              .label = "upload:" + database,
                              .fields = jobs::JobFields{.kind = "upload",
                                                        .right = "can_backup_restore",
                                                        .server_id = as_int(sid),
                                                        .database = database,
                                                        .user = auth::session_user(req.session())}},
                             f, [j](jobs::JobSlot& slot) { _run_upload_import_job(slot, j); }))
      return *refused;
    return core::json({{"ok", true}, {"mode", "import"}, {"monitor", true},
                       {"message", base::get_text(lang, "Upload started. Watch the monitor below.")}});
  } catch (const std::exception& e) {
    // Covers failures between making the folder and answering, such as a move that fails on a full
    // disk. The log keeps the raw error, and the client gets it through without_paths.
    spdlog::error("api_repository_upload_backup: {}", e.what());
    remove_staging_folder(temp_dir);
    return core::json_error(500, core::ui_text("Upload failed: ") + without_paths(e.what()));
  }
}

}  // namespace brenmoor::app::repository_files
