#include "app/restore/test_database.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "app/auth/access.h"
#include "app/auth/permissions.h"
#include "app/auth/audit.h"
#include "app/core/staging.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/run_changes.h"
#include "app/reporting/run_status.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "archive/kvz_archive.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/database_properties.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/preflight.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "app/core/request_ids.h"
#include "metadata/active_repository.h"
#include "metadata/master_key.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "util/files.h"
#include "util/subprocess.h"
#include "util/redact.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace fs = std::filesystem;

namespace {

std::string tmsg(std::string_view key, const base::TextValues& values = {}) {
  return jobs::_task_msg(key, values);
}

void say(const std::string& msg) {
  jobs::task_status_set({{"message", msg}});
  jobs::_append_task_log(msg);
  spdlog::info("{}", msg);
}

std::string seven_zip() {
  auto opt = metadata::_opt("seven_zip");
  return opt && !opt->empty() ? *opt : base::base_config().SEVEN_ZIP;
}

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) total += it->file_size(sec);
  }
  return total;
}

//! 7-Zip "e" into the work folder, bounded by the same output cap as every untrusted extraction.
void unpack_7z(const std::string& archive, const fs::path& work) {
  util::SubprocessOptions o;
  o.argv = {seven_zip(), "e", archive, "-o" + work.string(), "-y"};
  // An extraction whose output stops growing is stuck (a damaged archive, a hung disk).
  o.stall_limit = std::chrono::minutes(10);
  o.stall_watch_path = work;
  util::RunOptions ro;
  const auto cap = repository_files::extraction_limit_for(archive, work.string());
  bool too_large = false;
  ro.cancel = [&] { return too_large = folder_bytes(work) > cap; };
  const auto res = util::run(std::move(o), ro);
  if (too_large || folder_bytes(work) > cap)
    throw std::runtime_error(repository_files::extraction_too_large_text(cap, jobs::task_status_get("lang").is_string()
                                                                                  ? jobs::task_status_get("lang").get<std::string>()
                                                                                  : "en"));
  // The error names the file, never a path of the panel host.
  const std::string name = fs::path(archive).filename().string();
  if (res.stalled) throw std::runtime_error("7-Zip made no progress for 10 minutes and was stopped: " + name);
  if (res.exit_code != 0 || res.signaled)
    throw std::runtime_error(tmsg("7-Zip exited with code {code}: {command}",
                                  {{"code", std::to_string(res.exit_code)}, {"command", seven_zip() + " e " + name}}));
}

std::optional<fs::path> pick_dump(const fs::path& work, const std::string& source,
                                  const std::vector<std::string>& exts) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(work))
    if (fs::is_regular_file(fs::symlink_status(e.path()))) entries.push_back(e.path());
  for (const auto& ext : exts) {
    std::optional<fs::path> any;
    for (const auto& p : entries) {
      const std::string name = p.filename().string();
      if (!util::lower_ascii(name).ends_with(ext)) continue;
      if (name.starts_with(source)) return p;
      if (!any) any = p;
    }
    if (any) return any;
  }
  return std::nullopt;
}

void fail_monitor(const std::string& msg) {
  jobs::task_status_set({{"running", false}, {"error", true}, {"message", msg}});
}

constexpr auto kImportLimit = std::chrono::hours(12);

//! Refuses a test database that exists without the panel's mark; true when the panel's own is there.
bool check_test_db(const TestDbRequest& q, const std::string& psql, const db_engines::Credentials& conn) {
  const auto state = pg_scratch_state(psql, conn, q.test_db);
  if (state == ScratchState::foreign)
    throw std::runtime_error(tmsg(
        "Database {db} exists and was not created by the panel as a test database; it is left untouched.",
        {{"db", q.test_db}}));
  return state == ScratchState::panel_made;
}

//! The dump loads into a scratch database; the old test database stays until the new one is whole.
struct ScratchGuard {
  const SwapServer& s;
  std::string name;
  ~ScratchGuard() {
    if (name.empty()) return;
    std::string why;
    if (!drop_scratch_database(s, name, why)) spdlog::warn("create_test_db: {} not removed: {}", name, why);
  }
};

void work(const TestDbRequest& q, const fs::path& folder, std::string& local_archive,
          std::optional<long long>& archive_bytes, const std::shared_ptr<db_engines::LoadChanges>& changes) {
  const auto deadline = std::chrono::steady_clock::now() + kImportLimit;
  bool timed_out = false;
  auto stop = [&q, deadline, &timed_out] {
    if (std::chrono::steady_clock::now() > deadline) timed_out = true;
    return timed_out || stop_requested(q.job_id);
  };
  const auto opened = repository_files::open_backup_for_load(
      q.source_db, q.file, q.server_id, q.repository_id,
      {.user = q.user, .administrator = q.administrator, .audit_action = "create_test_db"}, jobs::_task_lang());
  if (opened.copy) local_archive = opened.path;  // the caller removes a copy, never the repository's file
  const bool proven = opened.proven;
  const std::string& archive_file = opened.path;
  {
    std::error_code ec;
    const auto bytes = fs::file_size(archive_file, ec);
    if (!ec) archive_bytes = static_cast<long long>(bytes);
  }
  fs::path dump;
  if (util::lower_ascii(q.file).ends_with(".kvz")) {
    say("🗜️ " + tmsg("Decrypting .kvz backup: {file}", {{"file", q.file}}));
    const std::string key = util::trim(metadata::_backup_encryption_key());
    if (key.empty())
      throw std::runtime_error(tmsg("Restoring a .kvz archive needs the encryption key set in the Settings."));
    dump = folder / "restore_kvz.sql";
    archive::extract_archive(archive_file, dump.string(), archive::ArchiveKey(key));
  } else if (repository_files::_is_plain_sql_upload_file(q.file)) {
    dump = archive_file;  // a plain script is read as it is
  } else {
    say("🗜️ " + tmsg("Extracting backup: {file}", {{"file", q.file}}));
    unpack_7z(archive_file, folder);
    auto found = pick_dump(folder, q.source_db, {".sql", ".dump", ".backup", ".tar", ".gz"});
    if (!found)
      throw std::runtime_error(tmsg("No dump file (.sql/.dump/.backup/.gz) was found in the unpacked backup."));
    dump = *found;
    if (util::lower_ascii(dump.filename().string()).ends_with(".gz")) {
      say("🗜️ " + tmsg("Extracting gzip file: {file}", {{"file", dump.filename().string()}}));
      unpack_7z(dump.string(), folder);
      found = pick_dump(folder, q.source_db, {".sql", ".dump", ".backup", ".tar"});
      if (!found) throw std::runtime_error(tmsg("No .sql/.dump/.backup file was found after unpacking the .gz file."));
      dump = *found;
    }
  }
  jobs::task_status_set({{"progress", 20}});
  // The server the rights were checked against, never a fall-back of the panel's own.
  const auto creds = q.server_id ? metadata::get_server_credentials(*q.server_id) : std::nullopt;
  if (!creds)
    throw std::runtime_error(tmsg("Cannot load the parameters of server id={id}", {{"id", q.server_id.value_or("")}}));
  auto conn = *creds;
  if (conn.engine != "postgres")
    throw std::runtime_error(tmsg("Test databases are made on PostgreSQL servers only."));
  const auto settings = pg_settings();
  const std::string psql = db_engines::_pg_executable(settings, "psql", conn);
  const std::string pg_restore = db_engines::_pg_executable(settings, "pg_restore", conn);
  db_engines::_log_pg_tool_selection(settings, conn);
  if (!util::lower_ascii(dump.filename().string()).ends_with(".sql")) {
    // pg_restore only writes its archive out as a script here (it connects nowhere): every load
    // takes the one road, under the load's own login.
    const fs::path script = folder / "restore_archive.sql";
    db_engines::ClientCommand cmd;
    cmd.argv = {pg_restore, "-f", script.string(), dump.string()};
    cmd.env = db_engines::_pg_subprocess_env(std::nullopt);
    const int code = run_streaming_child(cmd, [](const std::string& line) { metadata::log_debug("[restore] " + line); },
                                         stop, q.job_id);
    if (code == -1) throw jobs::BackupCancelled();
    if (code != 0)
      throw std::runtime_error(tmsg("The restore process exited with code {code}", {{"code", std::to_string(code)}}));
    dump = script;
  }
  db_engines::check_psql_script_file(dump);  // before the test database is touched

  jobs::task_status_set({{"progress", 30}});
  say("🧹 " + tmsg("Preparing test database: {db} (removing existing if any)", {{"db", q.test_db}}));
  TargetLock lock(target_lock_key("postgres", conn, q.test_db));
  if (!lock.held())
    throw std::runtime_error(
        tmsg("Another restore into database {db} on this server is running.", {{"db", q.test_db}}));
  const bool replaces_own = check_test_db(q, psql, conn);
  if (stop()) throw jobs::BackupCancelled();
  SwapServer server;
  server.engine = "postgres";
  server.conn = conn;
  ScratchGuard scratch{server, new_scratch_name()};
  create_scratch_database(server, scratch.name, q.test_db);

  spdlog::info("create_test_db: loading {} into {}", dump.filename().string(), q.test_db);
  LoadProgress load(q.test_db, 50, 90);
  auto on_line = [](const std::string& line) {
    jobs::_append_task_log("[restore] " + line.substr(0, 300));
    metadata::log_debug("[restore] " + line);
  };
  // Through the SQL executor (libpq, no psql), under the load's own login.
  db_engines::PgImportOptions o;
  o.creds = conn;
  o.database = scratch.name;
  o.on_line = on_line;
  o.stop = stop;
  o.on_bytes = [&load](std::uint64_t sent, std::uint64_t size) { load.bytes(sent, size); };
  o.proven = proven;
  o.changes = changes;
  if (const auto props = db_engines::find_database_properties(dump)) o.owner = props->owner;
  const auto loaded = db_engines::import_pg_script(dump, std::nullopt, o);
  const int code = loaded.code;
  if (code == -1 && timed_out)
    throw std::runtime_error(tmsg("The import did not finish within {hours} h.", {{"hours", "12"}}));
  if (code == -1) throw jobs::BackupCancelled();
  // The server's own words, as a restore says them.
  if (code == 3 && !loaded.first_error.empty())
    throw std::runtime_error(tmsg("Import SQL failed: {error}", {{"error", loaded.first_error}}));
  if (code != 0)
    throw std::runtime_error(tmsg("The restore process exited with code {code}", {{"code", std::to_string(code)}}));
  swap_into_place(server, scratch.name, q.test_db);
  scratch.name.clear();
  psql_command_or_throw(psql, conn, "postgres",
                        "COMMENT ON DATABASE " + pg_ident(q.test_db) + " IS " + pg_literal(TEST_DB_MARK));
  if (replaces_own)
    auth::log_audit(q.user, "create_test_db",
                    "Dropped test database " + q.test_db + " before re-creating it from " + q.file, true);
}

}  // namespace

std::string run_create_test_db(const TestDbRequest& q) {
  std::string status = "ok";
  try {
    validate_restore_db_name(q.source_db, "postgres");
    validate_restore_db_name(q.test_db, "postgres");
    db_engines::assert_not_protected_db(q.test_db, db_engines::APP_METADATA_DB());
  } catch (const std::exception& e) {
    const std::string msg = std::string("❌ ") + util::redact_paths(e.what());
    fail_monitor(msg);
    if (q.job_id) {
      jobs::JobTouch t;
      t.message = t.log_line = msg;
      jobs::_touch_job(*q.job_id, t);
    }
    return "error";
  }
  jobs::task_status_set({{"running", true},
                         {"message", "🧪 " + tmsg("Creating test database: {db}", {{"db", q.test_db}})},
                         {"error", false},
                         {"progress", 0},
                         {"log", jobs::Record::array()},
                         {"current_db", q.test_db}});
  std::string local_archive;
  std::string last_word;
  std::optional<long long> archive_bytes;
  const auto changes = std::make_shared<db_engines::LoadChanges>();  // what the load changed in the file
  // The line names the server whose folder held the backup (the test database's server).
  auto history = [&q, &archive_bytes](const std::string& status, const std::string& job = {}) {
    reporting::HistoryEntry line{"CreateTestDB", q.source_db, q.test_db, status, q.user, {}, archive_bytes, job};
    if (auto sid = reporting::history_server_id(q.server_id ? nlohmann::json(*q.server_id) : nlohmann::json()))
      line.server_ids.push_back(*sid);
    reporting::log_history_or_warn(line);
  };
  // The job's record says what this run makes, from which file where, while it runs.
  jobs::JobWork named{.typ = "CreateTestDB", .db = q.source_db, .file = q.test_db, .server_ids = {}};
  if (auto sid = reporting::history_server_id(q.server_id ? nlohmann::json(*q.server_id) : nlohmann::json()))
    named.server_ids.push_back(*sid);
  named.user = q.user;
  named.backup_file = q.file;
  named.server =
      q.server_id ? metadata::get_server_name(*q.server_id).value_or(*q.server_id) : tmsg("Default server");
  named.repository =
      repository_shown_name(q.repository_id ? std::optional(std::to_string(*q.repository_id)) : std::nullopt);
  named.repository_id = repository_files::_effective_repository_id(q.repository_id);
  const jobs::JobWorkScope named_work(q.job_id, std::move(named));
  try {
    // A folder of this run alone: two runs never empty each other's files.
    const fs::path parent = core::_app_temp_root() / "create_test_db";
    fs::create_directories(parent);
    auto folder = util::ScopedTempPath::folder(parent, "run_");
    try {
      work(q, folder.path(), local_archive, archive_bytes, changes);
    } catch (...) {
      if (!local_archive.empty()) core::_safe_unlink(local_archive);
      throw;
    }
    if (!local_archive.empty()) core::_safe_unlink(local_archive);
    jobs::task_status_set({{"progress", 100}});
    const auto entries = reporting::change_entries(q.test_db, changes->list());
    last_word = reporting::with_changes_said("✅ " + tmsg("Test database created: {db}", {{"db", q.test_db}}),
                                             entries.size());
    say(last_word);
    history(reporting::finished_history_status(entries.size()),
            entries.empty() ? std::string() : reporting::run_job_id(q.job_id));
    reporting::record_run_changes(q.job_id, q.user, "create_test_db", q.test_db, entries);
  } catch (const jobs::BackupCancelled&) {
    status = "cancelled";
    const std::string msg = "⛔️ " + tmsg("Operation cancelled.") + " " +
                            tmsg("The test database {db} was left as it was.", {{"db", q.test_db}});
    jobs::task_status_set({{"message", msg}, {"running", false}, {"error", true}, {"progress", 0},
                           {"cancel_requested", false}});
    jobs::_append_task_log(msg);
    last_word = msg;
    history("ERROR");
  } catch (const std::exception& e) {
    status = "error";
    // The monitor reaches whoever may see the job: no folder of this machine in its text.
    const std::string msg = "❌ " + tmsg("Error creating test database {db}: {details}",
                                        {{"db", q.test_db}, {"details", util::redact_paths(e.what())}});
    jobs::task_status_set(
        {{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}, {"current_db", nullptr}});
    jobs::_append_task_log(msg);
    spdlog::error("{}", msg);
    last_word = msg;
    history("ERROR");
  }
  jobs::task_status_set({{"running", false}, {"current_db", nullptr}});
  // The job's row keeps the run's last word: a failed job always says why.
  if (q.job_id && !last_word.empty()) {
    jobs::JobTouch t;
    t.message = t.log_line = last_word;
    jobs::_touch_job(*q.job_id, t);
  }
  return status;
}

// A refusal before the job exists is said to the caller alone: the live monitor is read by every
// user who may see jobs, and the text may echo what the caller typed.
static core::Response refuse(core::Request& req, const std::string& text) {
  req.flash("❌ " + text, "error");
  return core::redirect("/dashboard");
}

core::Response create_test_db(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_backup_restore")) return *denied;
  const auto raw_db = req.form("database");
  if (!raw_db) return core::text("Missing field: database", 400);
  const std::string lang = req.lang();
  TestDbRequest q;
  try {
    q.source_db = validate_restore_db_name(util::trim(*raw_db), "postgres");
    q.test_db = validate_restore_db_name(q.source_db + "_test", "postgres");
  } catch (const std::invalid_argument&) {
    return refuse(req, base::get_text(lang, "Invalid database name."));
  }
  q.file = req.form("backup_file").value_or("");
  if (util::trim(q.file).empty()) return refuse(req, base::get_text(lang, "No backup file was chosen to restore."));
  try {
    db_engines::assert_safe_filename(q.file);
    db_engines::assert_backup_extension(q.file);
  } catch (const db_engines::PreflightError& e) {
    return refuse(req, util::redact_paths(e.message()));
  }
  if (auto bad = jobs::bad_job_name({.names = {q.source_db, q.file}}, lang)) return refuse(req, *bad);
  // The test database goes to the chosen server, else the active one: its allow list and the source
  // database's count, and the run writes to that same server.
  const auto sid = metadata::acting_server_id(req.form("server_id"));
  if (!sid) return core::text(base::get_text(lang, "No server was chosen."), 400);
  if (auto denied = auth::require_access(req, "can_backup_restore", sid, q.source_db, "create_test_db"))
    return *denied;
  // A chosen repository is the one read; one that does not exist is refused, never the active one.
  if (const auto rid = core::request_id(req, "repository_id"); rid && *rid != 0) {
    const auto exists = metadata::repository_exists(*rid);
    if (!exists || !*exists) {
      auth::log_audit(auth::session_user(req.session()), "create_test_db",
                      "Refused: repository " + std::to_string(*rid) + " does not exist", false);
      return refuse(req, base::get_text(lang, "Repository {id} does not exist.", {{"id", std::to_string(*rid)}}));
    }
    q.repository_id = *rid;
  }
  q.server_id = std::to_string(*sid);
  q.user = auth::session_user(req.session()).value_or("system");
  q.administrator = auth::_session_is_admin(req.session());
  // An uploaded file is the administrator's to restore; decided before anything is fetched.
  std::optional<repository_files::UploadOrigin> origin;
  if (auto refused = repository_files::upload_restore_refusal(req.session(), q.source_db, q.file, q.server_id,
                                                              q.repository_id, lang, &origin)) {
    auth::log_audit(q.user, "create_test_db",
                    "Access denied to restore uploaded file: " + q.file + repository_files::origin_audit_note(origin),
                    false);
    return refuse(req, *refused);
  }
  if (origin)
    auth::log_audit(q.user, "create_test_db",
                    "Test database " + q.test_db + " from " + q.file + repository_files::origin_audit_note(origin), true);
  // A job like every restore: it counts against the slots and /cancel stops it.
  q.job_id = jobs::_job_id_for("create_test_db-", q.source_db,
                               "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  jobs::JobFields fields;
  fields.kind = "restore";
  fields.server_id = sid;
  fields.user = q.user;
  // Owned by the job launcher: a stop ends the run and joins it before exit.
  const jobs::JobSpec spec{.id = *q.job_id, .label = "create_test_db:" + q.source_db, .fields = fields,
                           .names = {q.source_db, q.file}};
  const jobs::Launch started = jobs::launch(spec, [q](jobs::JobSlot& slot) { slot.set_status(run_create_test_db(q)); });
  // Refused before the job exists: said to the caller alone, never on the monitor a running job's
  // record follows.
  if (started == jobs::Launch::slots_full) return core::redirect("/dashboard?error=job_limit");
  if (started != jobs::Launch::started) spdlog::error("create_test_db: cannot start the worker");
  return core::redirect("/dashboard");
}

void register_routes(core::RouteTable& routes) {
  routes.add("/create_test_db", {"POST"}, "create_test_db", create_test_db);
  register_leftover_routes(routes);
}

}  // namespace brenmoor::app::restore
