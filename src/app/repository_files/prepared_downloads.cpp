/*
 * Decrypts a backup archive to a plain SQL file and hands it out once, to the user who asked for
 * it. The job extracts the file, registers it under a random token and publishes that token in the
 * job record, which the owner can look up. Taking the token removes its entry; entries not taken
 * in time are swept together with their files by a background thread. Two maps under one lock hold
 * the jobs and the downloads, and file operations run outside that lock so that requests do not
 * wait for the disk.
 */
#include "app/repository_files/prepared_downloads.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/auth/audit.h"
#include "app/core/state.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_settings.h"
#include "archive/backup_naming.h"
#include "base/translations.h"
#include "archive/kvz_archive.h"
#include "metadata/master_key.h"
#include "util/crypto.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::repository_files {
namespace {

std::mutex g_lock;  // guards both maps; never held across a file operation
std::map<std::string, PrepareJobRecord> g_jobs;
std::map<std::string, PreparedDownload> g_downloads;  // by SHA-256 of the token

struct Sweeper {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  // A process that ends without stopping the sweeper must not end in std::terminate.
  ~Sweeper() {
    // A sweeper already stopped and joined has nothing left to end, so this does nothing after a
    // regular stop.
    if (!thread.joinable()) return;
    {
      std::lock_guard l(m);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
};
std::mutex g_sweeper_lock;
std::unique_ptr<Sweeper> g_sweeper;

// An entry whose age equals the limit exactly is still valid. Both times are in seconds.
bool expired(double created, double now) { return now - created > PREPARED_DOWNLOAD_TTL; }

// True only for a folder strictly below the root, never for the root itself. The character after
// the prefix must be a slash: with root "/tmp/app", "/tmp/app/x" passes while "/tmp/app2" fails,
// though both begin with the same text. Paths are compared as text, without resolving links.
bool is_within(const fs::path& folder, const fs::path& root) {
  if (root.empty()) return false;
  const std::string f = folder.lexically_normal().string(), r = root.lexically_normal().string();
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0 && (r.back() == '/' || f[r.size()] == '/');
}

}  // namespace

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_prepare_job(const std::string& job_id, const PrepareJobRecord& record) {
  std::lock_guard lk(g_lock);
  g_jobs[job_id] = record;
}

// Another user's job gives the same empty answer as an unknown id, so the caller cannot tell them
// apart.
std::optional<PrepareJobRecord> get_prepare_job(const std::string& job_id, const std::string& user) {
  std::lock_guard lk(g_lock);
  auto it = g_jobs.find(job_id);
  if (it == g_jobs.end() || it->second.user != user) return std::nullopt;
  return it->second;
}

std::string register_prepared_download(const std::string& path, const std::string& name, const std::string& user,
                                       std::optional<double> created) {
  // Sixteen random bytes become a token of 32 hex characters. Only its hash is kept in the map, so
  // the returned value is the one copy and cannot be looked up again later.
  const std::string token = util::hex_encode(util::random_bytes(16));
  std::lock_guard lk(g_lock);
  g_downloads[util::sha256_hex(token)] = {path, name, user, created.value_or(now_seconds())};
  return token;
}

// Finding and erasing happen under one lock, so two requests with the same token cannot both
// succeed. A refused request leaves the entry where it is: the right user can still take it, and
// an expired one stays for the sweep, which needs its path to remove the file. Once taken, the
// file is no longer known to the sweep and is left to the caller.
std::optional<PreparedDownload> take_prepared_download(const std::string& token, const std::string& user) {
  const std::string key = util::sha256_hex(token);
  std::lock_guard lk(g_lock);
  auto it = g_downloads.find(key);
  if (it == g_downloads.end() || user.empty() || it->second.user != user || expired(it->second.created, now_seconds()))
    return std::nullopt;
  PreparedDownload d = std::move(it->second);
  g_downloads.erase(it);
  return d;
}

// Tells the owner without using up the token. Unknown, expired and ownerless entries all give
// nothing.
std::optional<std::string> prepared_download_owner(const std::string& token) {
  std::lock_guard lk(g_lock);
  auto it = g_downloads.find(util::sha256_hex(token));
  if (it == g_downloads.end() || it->second.user.empty() || expired(it->second.created, now_seconds()))
    return std::nullopt;
  return it->second.user;
}

std::optional<PrepareJobRecord> peek_prepare_job(const std::string& job_id) {
  std::lock_guard lk(g_lock);
  auto it = g_jobs.find(job_id);
  if (it == g_jobs.end()) return std::nullopt;
  return it->second;
}

// Leaves a file to the sweep without offering it for download: the token behind this key is
// dropped at once, and the file goes when the usual lifetime has passed.
void expire_with_prepared_downloads(const std::string& path) {
  const std::string key = util::sha256_hex(util::hex_encode(util::random_bytes(16)));
  std::lock_guard lk(g_lock);
  // No user name is empty, so the entry can only leave with the sweep.
  g_downloads[key] = {path, fs::path(path).filename().string(), "", now_seconds()};
}

// Counts entries that have expired but are not swept yet, and those held only for the sweep.
std::size_t prepared_download_count() {
  std::lock_guard lk(g_lock);
  return g_downloads.size();
}

// Works in two passes: the expired keys are collected under the lock, then each entry is taken out
// under a short lock of its own and its file removed with the lock free. The entry goes before the
// file, so no request can be given a path that is being deleted.
void _cleanup_prepared_downloads(std::optional<double> now_opt) {
  const double now = now_opt.value_or(now_seconds());
  std::vector<std::string> keys;
  {
    std::lock_guard lk(g_lock);
    for (const auto& [k, d] : g_downloads)
      if (expired(d.created, now)) keys.push_back(k);
  }
  const fs::path staging = core::app_paths().app_temp_root;
  const fs::path temp_dir = core::TEMP_DIR();
  for (const auto& k : keys) {
    PreparedDownload d;
    {
      std::lock_guard lk(g_lock);
      auto it = g_downloads.find(k);
      if (it == g_downloads.end()) continue;  // downloaded meanwhile
      d = std::move(it->second);
      g_downloads.erase(it);
    }
    if (d.path.empty()) continue;
    std::error_code ec;
    // The status of the path itself is read, not that of a link's target, so symbolic links and
    // directories are left in place.
    if (fs::is_regular_file(fs::symlink_status(d.path, ec))) {
      fs::remove(d.path, ec);
      if (ec) spdlog::warn("_cleanup_prepared_downloads: nie usunięto {}: {}", d.path, ec.message());
    }
    const fs::path folder = fs::path(d.path).parent_path();
    // A folder is removed only when it is empty and lies below one of the two temporary roots. The
    // roots themselves and folders elsewhere stay.
    if ((is_within(folder, staging) || is_within(folder, temp_dir)) &&
        fs::is_directory(folder, ec)) {
      std::error_code ignored;
      if (fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
    }
  }
  // Job records age by the same limit and the same moment as the downloads, but hold no file to
  // remove.
  std::lock_guard lk(g_lock);
  for (auto it = g_jobs.begin(); it != g_jobs.end();)
    it = expired(it->second.created, now) ? g_jobs.erase(it) : std::next(it);
}

void start_prepared_download_sweeper(std::chrono::milliseconds interval) {
  // Ends a running sweeper first, so a second start replaces it. This must come before the lock
  // below, because the stop takes the same non-recursive mutex.
  stop_prepared_download_sweeper();
  std::lock_guard lk(g_sweeper_lock);
  g_sweeper = std::make_unique<Sweeper>();
  // The thread uses a plain pointer, which stays valid because the object is destroyed only after
  // the thread has been joined.
  Sweeper* s = g_sweeper.get();
  s->thread = std::thread([s, interval] {
    std::unique_lock l(s->m);
    // The wait returns false when the interval passes without a stop, and then a sweep runs; the
    // first one therefore comes one interval after the start. A stop ends the wait early.
    while (!s->cv.wait_for(l, interval, [s] { return s->stop; })) {
      // Released during the sweep so that a stop can set its flag meanwhile. The next wait checks
      // the flag before sleeping, so a notification sent during the sweep is not lost.
      l.unlock();
      try {
        _cleanup_prepared_downloads();
      } catch (const std::exception& e) {
        spdlog::warn("_cleanup_prepared_downloads: {}", e.what());
      }
      l.lock();
    }
  });
}

void stop_prepared_download_sweeper() {
  std::unique_ptr<Sweeper> s;
  {
    std::lock_guard lk(g_sweeper_lock);
    // Ownership moves out under the lock and the join happens outside it, so a long sweep does not
    // hold up other callers. A second stop finds nothing and returns.
    s = std::move(g_sweeper);
  }
  if (!s) return;
  {
    std::lock_guard l(s->m);
    s->stop = true;
  }
  s->cv.notify_all();
  s->thread.join();
}

void _run_prepare_kvz_sql_job(const std::string& job_id, const std::string& file_path, const std::string& sql_path,
                              const std::string& sql_filename, const std::string& user,
                              const PrepareJobOptions& o) {
  const std::string lang = o.lang.empty() ? base::DEFAULT_LANGUAGE : o.lang;
  const std::string sid_text = o.sid ? std::to_string(*o.sid) : "None";
  const nlohmann::json sid_json = o.sid ? nlohmann::json(*o.sid) : nlohmann::json();
  const std::string title = base::get_text(lang, "Decrypt report title", {{"file", o.file_name}});
  try {
    std::string key = o.encryption_key ? util::trim(*o.encryption_key) : "";
    // A missing or blank typed key falls back to this installation's own.
    if (key.empty()) key = metadata::_backup_encryption_key();
    archive::extract_archive(file_path, sql_path, archive::ArchiveKey(key));
    if (!fs::exists(sql_path)) throw std::runtime_error("Nie udało się rozpakować pliku");
    _cleanup_prepared_downloads();
    const auto size = static_cast<std::int64_t>(fs::file_size(sql_path));
    // Registered only once the file exists and its size is known, so a failed extraction never
    // yields a token.
    const std::string token = register_prepared_download(sql_path, sql_filename, user);
    PrepareJobRecord r;
    r.status = "ready";
    r.created = now_seconds();
    r.user = user;
    r.download_token = token;
    r.download_name = sql_filename;
    r.size_bytes = size;
    auth::log_audit(user, "download_backup_prepare",
                    "File prepared for download: " + o.file_name + " → " + sql_filename +
                        " (database: " + o.database + ", server: " + sid_text + ")",
                    true);
    // Set after the registration, so whoever reads "ready" also finds a token that is already in
    // the map.
    set_prepare_job(job_id, r);
    reporting::OpsReportOptions ro;
    ro.send_email_report = o.send_email_report;
    ro.send_gotify_report = o.send_gotify_report;
    ro.email_subject = base::get_text(lang, "Report subject decrypt", {{"file", o.file_name}, {"timestamp", reporting::report_time_text(lang)}});
    ro.email_body = base::get_text(lang, "Report body decrypt ok", {{"file", archive::name_with_utc_mark(o.file_name)}, {"output", sql_filename}});
    ro.filename_stem = "decrypt_" + o.database;
    ro.metadata = {{"database", o.database}, {"file", o.file_name}, {"output", sql_filename}};
    ro.server_id = sid_json;
    std::vector<reports::Cell> headers;
    for (const char* k : {"Database", "File", "Output file", "Size", "Status"}) headers.emplace_back(base::get_text(lang, k));
    reports::Row row{o.database, o.file_name, sql_filename, reporting::_format_byte_size(size), "OK"};
    reporting::_finalize_ops_report("decrypt", title, user, headers, {row}, lang, ro);
  } catch (const std::exception& e) {
    spdlog::error("_run_prepare_kvz_sql_job({}): {}", job_id, e.what());
    const std::string err = e.what();
    std::error_code ec;
    // Plain data of a failed job must not stay behind, nor a download entry nobody can reach.
    {
      std::lock_guard lk(g_lock);
      // The token is out of scope here, so the entry is found by its path. There is none when the
      // job failed before registering.
      for (auto it = g_downloads.begin(); it != g_downloads.end();)
        it = it->second.path == sql_path ? g_downloads.erase(it) : std::next(it);
    }
    // With an error code the removal does not throw, even when extraction never created the file.
    fs::remove(sql_path, ec);
    PrepareJobRecord r;
    r.status = "error";
    r.created = now_seconds();
    r.user = user;
    r.error = err;
    set_prepare_job(job_id, r);
    // The error status is already set by now. A failing report is caught here, so it neither
    // changes that status nor leaves the job as an exception.
    try {
      reporting::OpsReportOptions ro;
      ro.send_email_report = o.send_email_report;
      ro.send_gotify_report = o.send_gotify_report;
      ro.email_subject =
          base::get_text(lang, "Report subject decrypt error", {{"file", o.file_name}, {"timestamp", reporting::report_time_text(lang)}});
      ro.email_body = base::get_text(lang, "Report body decrypt error", {{"file", archive::name_with_utc_mark(o.file_name)}, {"err", err}});
      ro.filename_stem = "decrypt_" + o.database;
      ro.server_id = sid_json;
      std::vector<reports::Cell> headers;
      for (const char* k : {"Database", "File", "Status"}) headers.emplace_back(base::get_text(lang, k));
      reports::Row row{o.database, o.file_name, "ERROR: " + err};
      reporting::_finalize_ops_report("decrypt", title, user, headers, {row}, lang, ro);
    } catch (const std::exception& e2) {
      spdlog::error("_run_prepare_kvz_sql_job({}): {}", job_id, e2.what());
    }
  }
}

}  // namespace brenmoor::app::repository_files
