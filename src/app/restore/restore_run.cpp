#include "app/restore/restore_run.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/statvfs.h>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "app/auth/audit.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "archive/kvz_archive.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/database_properties.h"
#include "db_engines/factory.h"
#include "db_engines/mysql.h"
#include "db_engines/pg_parallel_import.h"
#include "db_engines/pg_tool_selector.h"
#include "db_engines/postgres.h"
#include "db_engines/preflight.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "db_engines/mssql.h"
#include "metadata/master_key.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "reports/report_metrics.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "util/subprocess.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::app::restore {

namespace fs = std::filesystem;
using base::TextValues;
using OptText = std::optional<std::string>;

namespace {

constexpr auto kCleanupLimit = std::chrono::seconds(5);
const char* const kActiveRepo = "Aktywne (z ustawień)";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string tmsg(std::string_view key, const TextValues& values = {}) { return jobs::_task_msg(key, values); }

//! The text of an id argument; "" for null. A given id must be a positive whole number.
OptText id_arg(const nlohmann::json& v, const char* what) {
  if (v.is_null()) return std::nullopt;
  std::string t = v.is_string()           ? util::trim(v.get<std::string>())
                  : v.is_number_integer() ? std::to_string(v.get<long long>())
                                          : "";
  if (t.empty() && v.is_string()) return std::nullopt;
  if (t.empty() || t.size() > 9 || !util::is_all_digits(t) || std::stoll(t) <= 0)
    throw std::invalid_argument(std::string("Invalid ") + what + " id: " + v.dump());
  return std::to_string(std::stoll(t));
}

std::optional<long long> id_number(const OptText& t) {
  return t ? std::optional(std::stoll(*t)) : std::nullopt;
}

std::string monitor_lang() {
  auto l = jobs::task_status_get("lang");
  return l.is_string() && !l.get<std::string>().empty() ? l.get<std::string>() : base::DEFAULT_LANGUAGE;
}

std::optional<int> int_id(const OptText& t) { return t ? std::optional(std::stoi(*t)) : std::nullopt; }

struct Run {
  std::string db, file, user;
  RestoreOptions opt;
  std::optional<std::string> job_id;
  double start_time = 0;
  OptText server_id, repo_id_text, path_server;
  std::optional<long long> repository_id;
  std::string restore_db, engine = "postgres";
  std::optional<base::ServerCredentials> creds;
  db_engines::Credentials conn;  // the target's connection values (creds, else the settings)
  std::string target_server_name, repo_name, source_server_name;
  bool existed_before = false;
  std::string psql;
  std::string archive_path, local_archive, sql_path;
  std::optional<db_engines::PgDumpLayout> layout;  // where a PostgreSQL script may be cut
  long long archive_size_kb = 0;
  bool archive_owned = true;    // false: the repository's own file, read in place and never removed
  std::optional<db_engines::DatabaseProperties> props;  // recorded with the backup; none in older ones
  // The load goes into a marked scratch database that takes the target's place at the end.
  SwapServer swap_server;
  std::string scratch;
  bool scratch_made = false, swapped = false;
  SwapResult swap;
  std::optional<std::pair<long long, long long>> counts;
  std::string last_error_line;  // the client's last error, for the failure message

  bool uses_scratch() const { return engine == "postgres" || engine == "mysql" || engine == "mssql"; }
  //! The database the import writes into.
  const std::string& load_db() const { return uses_scratch() ? scratch : restore_db; }

  bool stop() const { return stop_requested(job_id); }
  std::string lang() const { return monitor_lang(); }
};

// ---- small monitor writes ---------------------------------------------------------------------------

void monitor_stop(const std::string& message) {
  jobs::task_status_set(
      {{"message", "⛔️ " + message}, {"running", false}, {"error", true}, {"cancel_requested", false}});
}

void monitor_refused(const std::string& message, bool clear_stop) {
  jobs::Record f = {{"message", message}, {"running", false}, {"error", true}, {"progress", 0}};
  if (clear_stop) f["cancel_requested"] = false;
  jobs::task_status_set(f);
}

//! Never fails the run: after a good import a file that will not go must not undo the restore.
void remove_temp_files(Run& r) {
  if (!r.archive_owned) r.local_archive.clear();
  for (auto* p : {&r.local_archive, &r.sql_path}) {
    if (p->empty()) continue;
    std::error_code ec;
    fs::remove(*p, ec);
    if (ec) spdlog::warn("run_restore: cannot remove temporary file {}: {}", *p, ec.message());
    p->clear();
  }
}

// ---- target ---------------------------------------------------------------------------------------

//! Whether the target exists, asked of the server itself. Fails closed: an unknown answer (too many
//! clients, a refused login) throws, and the run ends before anything is created or dropped.
void test_existed_before(Run& r) {
  try {
    if (r.uses_scratch()) {
      r.existed_before = database_exists(r.swap_server, r.restore_db);
    } else {
      // Asked of the server itself: the cached list hides names that look like test databases.
      auto adapter = db_engines::get_adapter(r.engine, *r.creds);
      const auto names = adapter->list_databases();
      r.existed_before = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return db_engines::same_database_name(r.engine, n, r.restore_db);
      });
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(tmsg("Cannot check whether database {db} exists on the target server: {details}",
                                  {{"db", r.restore_db}, {"details", e.what()}}));
  }
}

void note_properties(const std::vector<std::string>& notes) {
  for (const auto& n : notes)
    jobs::_append_task_log("⚠️ " + tmsg("Database property not restored: {details}", {{"details", n}}));
}

//! Where the server keeps its data, when that folder is on this machine and readable; else nothing.
std::optional<std::string> local_data_dir(const Run& r) {
  const std::string h = util::lower_ascii(util::trim(r.conn.host));
  if (!(h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1")) return std::nullopt;
  std::string dir;
  try {
    if (r.engine == "postgres") {
      const auto res = run_psql_command(r.psql, r.conn, "postgres", "SHOW data_directory",
                                        std::chrono::milliseconds(kCleanupLimit), true);
      if (res.exit_code != 0) return std::nullopt;
      dir = util::trim(res.stdout_text);
    } else if (r.engine == "mysql") {
      dir = util::trim(mysql_command_or_throw(r.conn, std::nullopt, "SELECT @@datadir", kCleanupLimit));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

//! The old database stays while the new one loads: both must fit. The script's size is taken as
//! the new copy's size. A server whose data folder cannot be seen from here is not measured.
void check_room_for_second_copy(const Run& r) {
  const auto dir = local_data_dir(r);
  if (!dir) return;
  struct statvfs st {};
  if (::statvfs(dir->c_str(), &st) != 0) return;
  const auto free_bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  std::error_code ec;
  const auto need = static_cast<unsigned long long>(fs::file_size(r.sql_path, ec));
  if (ec || need <= free_bytes) return;
  throw db_engines::PreflightError(
      "disk_space", tmsg("Not enough disk space on the database server for a second copy of {db}: {need} "
                         "needed, {free} free. The existing database was left unchanged.",
                         {{"db", r.restore_db},
                          {"need", util::format_byte_size(static_cast<long long>(need))},
                          {"free", util::format_byte_size(static_cast<long long>(free_bytes))}}));
}

//! Makes the marked scratch database the import loads into; the target is not touched.
void replace_target(Run& r) {
  {
    // Scratch databases a killed run left for this target go first; an aside one is kept and named.
    try {
      for (const auto& l : sweep_scratch_leftovers(r.swap_server, r.restore_db))
        if (l.kind == "aside" && l.target == r.restore_db)
          jobs::_append_task_log(tmsg("Database {name} holds the content {db} had before an earlier restore.",
                                      {{"name", l.name}, {"db", r.restore_db}}));
    } catch (const std::exception& e) {
      spdlog::warn("run_restore: leftovers of {} not checked: {}", r.restore_db, e.what());
    }
    r.scratch = new_scratch_name();
    r.scratch_made = true;  // from the CREATE on, a database of that name is this run's
    std::vector<std::string> notes;
    create_scratch_database(r.swap_server, r.scratch, r.restore_db, r.props, notes);
    note_properties(notes);
    jobs::task_status_set({{"progress", 30}});
  }
}

//! What removing the scratch database says: the target's state in plain words.
std::string drop_scratch_text(Run& r) {
  std::string why;
  if (!drop_scratch_database(r.swap_server, r.scratch, why))
    return tmsg("The unfinished copy {scratch} could not be removed: {details}",
                {{"scratch", r.scratch}, {"details", why}}) +
           (r.existed_before ? " " + tmsg("The existing database {db} was left unchanged.", {{"db", r.restore_db}})
                             : "");
  r.scratch_made = false;
  return r.existed_before ? tmsg("The existing database {db} was left unchanged.", {{"db", r.restore_db}})
                          : tmsg("The unfinished copy was removed; database {db} was not created.",
                                 {{"db", r.restore_db}});
}

//! Stop after the load began: the scratch database goes, the target is as it was.
void stop_after_replace(Run& r) {
  monitor_stop(tmsg("Operation cancelled.") + " " + drop_scratch_text(r));
  remove_temp_files(r);
}

// ---- import ---------------------------------------------------------------------------------------

//! The script through the SQL executor (a pg_dump script in pieces over parallel connections); the
//! server's messages go to the monitor line by line. -1 after a stop; a failed statement throws
//! with the server's message.
int import_psql(Run& r) {
  const std::string src = r.db;
  auto on_line = [src, &r](const std::string& line) {
    if (line.find("ERROR:") != std::string::npos) r.last_error_line = line;
    jobs::_append_task_log(line);
    metadata::log_debug("[" + src + "] " + line);
  };
  db_engines::PgImportOptions o;
  o.creds = r.conn;
  o.database = r.load_db();
  o.on_line = on_line;
  o.stop = [&r] { return r.stop(); };
  o.on_progress = [](double done) {
    jobs::task_status_set({{"progress", 70 + static_cast<int>(done * 20)}});
  };
  const auto res = db_engines::import_pg_script(r.sql_path, r.layout, o);
  if (res.pieces > 0)
    on_line(tmsg("Loaded over {connections} connections in {pieces} pieces.",
                 {{"connections", std::to_string(res.connections)}, {"pieces", std::to_string(res.pieces)}}));
  if (res.code == 3 && !res.first_error.empty())
    throw std::runtime_error(tmsg("Import SQL failed: {error}", {{"error", res.first_error}}));
  return res.code;
}

//! The adapter's import. False when a stop ended it (the SQL Server import looks at the stop
//! between its batches; the MySQL one runs to its end and the stop is seen after it).
bool import_adapter(Run& r) {
  auto adapter = db_engines::get_adapter(r.engine, *r.creds);
  auto* transfer = dynamic_cast<db_engines::SqlScriptTransfer*>(adapter.get());
  if (!transfer)
    throw std::runtime_error(
        tmsg("Restore target engine {engine} is not supported yet.", {{"engine", util::upper_ascii(r.engine)}}));
  auto on_progress = [](int, const std::string& m) {
    if (!m.empty()) jobs::_append_task_log(m);
  };
  if (r.engine != "mssql") {
    transfer->execute_sql_file(r.load_db(), r.sql_path, on_progress);
    return true;
  }
  try {
    transfer->execute_sql_file(r.load_db(), r.sql_path, on_progress, [&r] { return r.stop(); });
  } catch (const util::Stopped&) {
    // Only the import's own stop answer, and only when a stop was asked for, is a stop.
    if (r.stop()) return false;
    throw;
  }
  return true;
}

//! Fresh statistics first, so the row figures of a just-loaded table are not 0.
void analyze_target(const Run& r) {
  if (r.engine == "postgres") {
    psql_command_or_throw(r.psql, r.conn, r.load_db(), "ANALYZE");
    return;
  }
  if (r.engine != "mysql") return;
  std::string list;
  for (const auto& n : mysql_base_tables(r.conn, r.load_db()))
    list += (list.empty() ? "" : ", ") + mysql_quoted_ident(n);
  if (!list.empty()) mysql_command_or_throw(r.conn, r.load_db(), "ANALYZE TABLE " + list);
}

//! The loaded copy is counted exactly and only then takes the target's place.
void count_and_swap(Run& r) {
  try {
    analyze_target(r);
  } catch (const std::exception& e) {
    spdlog::warn("restore {}: ANALYZE: {}", r.load_db(), e.what());
  }
  r.counts = count_tables_and_rows(r.swap_server, r.scratch);
  jobs::task_status_set({{"progress", 95}});
  r.swap = swap_into_place(r.swap_server, r.scratch, r.restore_db);
  r.swapped = true;
  r.scratch_made = false;
  if (r.engine == "postgres" && r.props && r.props->comment) {
    try {
      psql_command_or_throw(r.psql, r.conn, "postgres",
                            "COMMENT ON DATABASE " + pg_ident(r.restore_db) + " IS " + pg_literal(*r.props->comment));
    } catch (const std::exception& e) {
      note_properties({std::string("comment: ") + e.what()});
    }
  }
}

// ---- report -----------------------------------------------------------------------------------------

reporting::ReportOptions report_options(const Run& r, const std::string& lang) {
  reporting::ReportOptions ro;
  ro.lang = lang;
  ro.server_id = r.server_id ? nlohmann::json(std::stoll(*r.server_id)) : nlohmann::json(nullptr);
  ro.repository_id = r.repository_id ? nlohmann::json(*r.repository_id) : nlohmann::json(nullptr);
  ro.send_email_report = r.opt.send_email_report;
  ro.send_gotify_report = r.opt.send_gotify_report;
  ro.filename_stem = "restore_" + r.restore_db;
  return ro;
}

reporting::PdfGenerator restore_pdf(const std::string& title, const std::string& lang) {
  return reporting::_make_generic_pdf_generator(title, base::get_text(lang, "Operation report subtitle"),
                                                reporting::_restore_report_headers(lang), "restore");
}

//! The values of the report mail's body; `last` names the outcome (elapsed time or error).
TextValues mail_values(const Run& r, const char* last, const std::string& value) {
  return {{"repo", r.repo_name},
          {"source", r.source_server_name},
          {"target", r.target_server_name},
          {"source_db", r.db},
          {"target_db", r.restore_db},
          {"file", r.file},
          {"size_kb", std::to_string(r.archive_size_kb)},
          {last, value}};
}

std::vector<reporting::Cell> first_cells(const Run& r) {
  return {r.repo_name, r.source_server_name, r.target_server_name, r.db, r.restore_db,
          r.file,      r.archive_size_kb};
}

// ---- end of the run -----------------------------------------------------------------------------------

Record succeed(Run& r) {
  std::string tables = "-", rows = "-";
  if (r.counts) {
    tables = reports::format_int(r.counts->first);
    rows = reports::format_int(r.counts->second);
  } else {
    try {
      analyze_target(r);
    } catch (const std::exception& e) {
      spdlog::warn("restore inventory {}: ANALYZE: {}", r.restore_db, e.what());
    }
    try {
      // SQL Server: the partition figures, as its test restore counts them.
      std::tie(tables, rows) =
          reporting::_inventory_report_cells(r.engine, r.creds ? r.creds : std::optional(r.conn), r.restore_db);
    } catch (const std::exception& e) {
      spdlog::warn("restore inventory {}: {}", r.restore_db, e.what());
    }
  }
  remove_temp_files(r);
  const double elapsed = std::round((now_seconds() - r.start_time) * 100.0) / 100.0;
  const std::string secs = seconds_text(elapsed);
  std::string summary = "✅ " + tmsg("Restored {db} from {file} in {elapsed} s.",
                                    {{"db", r.restore_db}, {"file", r.file}, {"elapsed", secs}});
  const bool replaced = r.swapped ? r.swap.replaced_existing : r.existed_before;
  if (replaced) summary += " " + tmsg("The previous content of {db} was replaced.", {{"db", r.restore_db}});
  if (r.swap.aside_left)
    summary += " " + tmsg("The previous content could not be dropped and is kept as database {name}.",
                          {{"name", *r.swap.aside_left}});
  jobs::task_status_set({{"message", summary},
                         {"running", false},
                         {"error", false},
                         {"progress", 100},
                         {"cancel_requested", false}});
  jobs::_append_task_log(summary);
  spdlog::info("[{}] {}", reporting::_history_timestamp(now_seconds()), summary);
  // The database is restored: a history file that cannot be written must not undo it.
  reporting::log_history_or_warn("Restore", r.restore_db, r.file, "OK", r.user,
                                 reporting::history_server_id(r.server_id ? nlohmann::json(*r.server_id) : nlohmann::json()));
  auth::log_audit(r.user, "restore",
                  "Restore completed: " + r.restore_db + " from file " + r.file + ", time: " + secs + "s",
                  true);

  const std::string lang = reporting::_get_report_language();
  auto row = first_cells(r);
  row.insert(row.end(), {secs + " s", tables, rows, "OK"});
  auto ro = report_options(r, lang);
  ro.email_subject = base::get_text(lang, "Report subject restore",
                                    {{"db", r.restore_db}, {"timestamp", reporting::report_timestamp()}});
  ro.email_body = base::get_text(lang, "Report body restore ok", mail_values(r, "elapsed", secs));
  if (replaced)
    ro.email_body += "\n" + base::get_text(lang, "The previous content of {db} was replaced.", {{"db", r.restore_db}});
  ro.metadata = {{"source_db", r.db},      {"target_db", r.restore_db}, {"file", r.file},
                 {"elapsed_sec", elapsed}, {"tables", tables},          {"rows", rows},
                 {"replaced_existing", replaced}};
  if (r.swap.aside_left) ro.metadata["previous_content_kept_as"] = *r.swap.aside_left;
  const std::string title = base::get_text(lang, "Restore report title", {{"db", r.restore_db}});
  reporting::finalize_operation_report("restore", title, r.user, reporting::_restore_report_headers(lang),
                                       {row}, restore_pdf(title, lang), ro);
  return Record{{"repo_name", r.repo_name},
                {"source_server_name", r.source_server_name},
                {"target_server_name", r.target_server_name},
                {"source_db", r.db},
                {"target_db", r.restore_db},
                {"file", r.file},
                {"size_kb", r.archive_size_kb},
                {"elapsed_sec", elapsed},
                {"tables", tables},
                {"rows", rows},
                {"replaced_existing", replaced},
                {"status", "OK"}};
}

void fail(Run& r, const std::string& error) {
  std::string msg = "❌ " + tmsg("Restore error: {details}", {{"details", error}});
  spdlog::error("[{}] {}", reporting::_history_timestamp(now_seconds()), msg);
  remove_temp_files(r);
  // The scratch database alone goes: the target was never touched.
  if (r.uses_scratch() && r.scratch_made) {
    msg += " " + drop_scratch_text(r);
  } else if (r.uses_scratch() && !r.swapped && r.existed_before) {
    msg += " " + tmsg("The existing database {db} was left unchanged.", {{"db", r.restore_db}});
  }
  jobs::task_status_set({{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}});
  jobs::_append_task_log(msg);
  reporting::log_history("Restore", r.db, r.file, "ERROR", r.user,
                         reporting::history_server_id(r.server_id ? nlohmann::json(*r.server_id) : nlohmann::json()));
  auth::log_audit(r.user, "restore", "Restore error " + r.restore_db + " from file " + r.file + ": " + error,
                  false);

  const std::string lang = reporting::_get_report_language();
  auto row = first_cells(r);
  row.insert(row.end(), {"-", "-", "-", "Błąd: " + error});
  auto ro = report_options(r, lang);
  ro.email_subject = base::get_text(lang, "Report subject restore error",
                                    {{"db", r.restore_db}, {"timestamp", reporting::report_timestamp()}});
  ro.email_body = base::get_text(lang, "Report body restore error", mail_values(r, "err", error));
  ro.metadata = {{"source_db", r.db}, {"target_db", r.restore_db}, {"file", r.file}, {"error", error}};
  const std::string title = base::get_text(lang, "Restore report title", {{"db", r.restore_db}});
  reporting::finalize_operation_report("restore", title, r.user, reporting::_restore_report_headers(lang),
                                       {row}, restore_pdf(title, lang), ro);
}

void blocked_before_drop(Run& r, const db_engines::PreflightError& e, const char* log_prefix) {
  spdlog::error("{} [{}] {}", log_prefix, e.code, e.message());
  monitor_refused("🛡️ " + e.message(), true);
  auth::log_audit(r.user, "restore", "Restore blocked before DROP [" + e.code + "]: " + e.message(), false);
  remove_temp_files(r);
}

// ---- the guarded section ---------------------------------------------------------------------------

std::optional<Record> guarded(Run& r) {
  if (r.stop()) {
    monitor_stop(tmsg("Operation stopped."));
    return std::nullopt;
  }
  TargetLock lock(target_lock_key(r.engine, r.conn, r.restore_db));
  const auto effective_repo = repository_files::_effective_repository_id(r.repository_id);
  const bool is_s3 =
      effective_repo && metadata::get_repository_storage_type(std::to_string(*effective_repo)) == "s3";
  try {
    if (!lock.held())
      throw db_engines::PreflightError(
          "target_busy",
          tmsg("Another restore into database {db} on this server is running.", {{"db", r.restore_db}}));
    db_engines::assert_safe_filename(r.file);
    db_engines::assert_backup_extension(r.file);
    std::string key = util::trim(r.opt.encryption_key_override.value_or(""));
    if (key.empty()) key = util::trim(metadata::_backup_encryption_key());
    if (util::lower_ascii(r.file).ends_with(".kvz") && key.empty())
      throw db_engines::PreflightError("missing_key",
                                       tmsg("Restoring a .kvz archive needs the encryption key (Fernet)."));
    // An S3 object has no path to test: its download below fails before anything is touched.
    if (!r.opt.local_archive_path && !is_s3) {
      OptText user, pass;
      if (auto ctx = repository_files::_repo_access_context(effective_repo)) {
        user = ctx->username;
        pass = ctx->password;
      }
      if (!storage::r_exists(r.archive_path, user, pass))
        throw db_engines::PreflightError("file_missing", "Plik archiwum nie istnieje: " + r.archive_path);
    }
  } catch (const db_engines::PreflightError& e) {
    blocked_before_drop(r, e, "run_restore preflight (przed DROP) zablokował operację:");
    return std::nullopt;
  }
  spdlog::info("Rozpoczynam przywracanie bazy {} z pliku {}", r.restore_db, r.file);
  jobs::task_status_set({{"progress", 10}});

  if (r.opt.local_archive_path) {
    r.local_archive = *r.opt.local_archive_path;
    std::error_code ec;
    r.archive_size_kb = fs::is_regular_file(r.local_archive, ec)
                            ? std::max<long long>(1, fs::file_size(r.local_archive, ec) / 1024)
                            : 0;
  } else if (!is_s3 && !storage::is_smb_path(r.archive_path) && !storage::uses_smbclient_io(r.archive_path) &&
             fs::is_regular_file(r.archive_path)) {
    // A backup on a local disk is only read: no copy of it in staging first.
    r.local_archive = r.archive_path;
    r.archive_owned = false;
    r.archive_size_kb = std::max<long long>(1, static_cast<long long>(fs::file_size(r.archive_path) / 1024));
  } else {
    std::tie(r.local_archive, r.archive_size_kb) =
        repository_files::_materialize_backup_archive(r.db, r.file, r.path_server, r.repository_id);
  }
  try {
    db_engines::assert_backup_file_present(r.local_archive, 1);
  } catch (const db_engines::PreflightError& e) {
    blocked_before_drop(r, e, "run_restore preflight lokalnego archiwum:");
    return std::nullopt;
  }
  if (r.engine != "postgres" && r.engine != "mysql" && r.engine != "mssql")
    throw std::runtime_error(
        tmsg("Restore target engine {engine} is not supported yet.", {{"engine", util::upper_ascii(r.engine)}}));
  test_existed_before(r);
  jobs::task_status_set({{"restore_db_existed_before", r.existed_before}});

  // The archive is opened and its SQL checked before the target is touched: a wrong key, a damaged
  // archive or a script with client commands leaves the target as it was.
  const std::string extracting = "🗜️ " + tmsg("Extracting backup: {file}", {{"file", r.file}});
  jobs::task_status_set({{"message", extracting}, {"progress", 20}});
  jobs::_append_task_log(extracting);
  try {
    r.sql_path = repository_files::_extract_sql_from_backup_file(
        r.file, r.local_archive, r.opt.encryption_key_override, [&r] { return r.stop(); });
  } catch (const archive::Cancelled&) {
    monitor_stop(tmsg("Operation stopped."));
    remove_temp_files(r);
    return std::nullopt;
  }
  // The check of the script and the places it may be cut for a parallel import: one pass.
  if (r.engine == "postgres") r.layout = db_engines::plan_pg_dump_import(r.sql_path);
  r.props = db_engines::find_database_properties(r.sql_path);
  if (r.engine == "mssql") db_engines::check_sqlcmd_script_file(r.sql_path);
  if (r.stop()) {
    monitor_stop(tmsg("Operation stopped."));
    remove_temp_files(r);
    return std::nullopt;
  }
  if (r.uses_scratch()) {
    try {
      check_room_for_second_copy(r);
    } catch (const db_engines::PreflightError& e) {
      blocked_before_drop(r, e, "run_restore preflight (miejsce na dysku):");
      return std::nullopt;
    }
  }

  replace_target(r);
  jobs::task_status_set({{"progress", 50}});
  const std::string importing =
      "📥 " + tmsg("Importing SQL file: {file}", {{"file", fs::path(r.sql_path).filename().string()}});
  jobs::task_status_set(
      {{"progress", 70}, {"message", importing}, {"log", jobs::Record::array({importing})}});

  if (r.stop()) {
    stop_after_replace(r);
    return std::nullopt;
  }
  int exit_code = 0;
  if (r.engine == "postgres") {
    exit_code = import_psql(r);
  } else if (!import_adapter(r)) {
    stop_after_replace(r);
    return std::nullopt;
  }
  if (exit_code == -1 && r.stop()) {
    stop_after_replace(r);
    return std::nullopt;
  }
  if (exit_code != 0)
    throw std::runtime_error("Import SQL zakończył się kodem " + std::to_string(exit_code) +
                             (r.last_error_line.empty() ? "" : ": " + r.last_error_line));
  // Owner, privileges and settings once the data is in (a REVOKE CONNECT or a read-only default
  // would stop the import itself), and before the swap: a refusal leaves the target as it was.
  if (r.engine == "postgres" && r.props) {
    std::vector<std::string> notes;
    db_engines::pg_apply_database_properties(r.conn, r.load_db(), *r.props, notes);
    note_properties(notes);
  }
  if (r.stop()) {
    stop_after_replace(r);
    return std::nullopt;
  }
  if (r.uses_scratch()) {
    count_and_swap(r);
    // A stop that came during the swap is too late to undo it: the restore is complete.
  }
  return succeed(r);
}

}  // namespace

std::optional<Record> run_restore(const std::string& db, const std::string& file, const std::string& user,
                                  const RestoreOptions& options) {
  Run r;
  r.start_time = now_seconds();
  r.db = db;
  r.file = file;
  r.user = user;
  r.opt = options;
  if (options.job_id && !util::trim(*options.job_id).empty()) r.job_id = util::trim(*options.job_id);
  if (r.stop()) {
    monitor_stop(tmsg("Operation cancelled by user."));
    return std::nullopt;
  }
  r.server_id = id_arg(options.server_id, "server");
  r.repo_id_text = id_arg(options.repository_id, "repository");
  r.repository_id = id_number(r.repo_id_text);
  const std::string target = options.target_db && !options.target_db->empty() ? *options.target_db : db;
  if (r.server_id) {
    r.creds = metadata::get_server_credentials(*r.server_id);
    if (r.creds) r.engine = db_engines::normalize_engine_name(r.creds->engine);
    if (r.engine.empty()) r.engine = "postgres";
  }
  try {
    // SQL Server keeps its adapter's own name rule.
    r.restore_db = r.engine == "mssql" ? repository_files::_validate_db_name_for_engine(target, r.engine)
                                       : validate_restore_db_name(util::trim(target), r.engine);
  } catch (const std::invalid_argument& e) {
    spdlog::warn("run_restore: {}", e.what());
    monitor_refused("❌ " + tmsg("Invalid database name."), false);
    return std::nullopt;
  }
  try {
    db_engines::assert_not_protected_db(r.restore_db, db_engines::APP_METADATA_DB());
  } catch (const db_engines::PreflightError& e) {
    spdlog::error("run_restore preflight zablokował operację: [{}] {}", e.code, e.message());
    monitor_refused("🛡️ " + e.message(), false);
    auth::log_audit(user, "restore", "Restore blocked by preflight [" + e.code + "]: " + e.message(), false);
    return std::nullopt;
  }
  r.target_server_name =
      r.server_id ? metadata::get_server_name(*r.server_id).value_or("") : tmsg("Default server");
  r.repo_name = r.repo_id_text
                    ? metadata::get_repository_name(*r.repo_id_text).value_or("Repo " + *r.repo_id_text)
                    : kActiveRepo;
  r.path_server = id_arg(options.source_server_id, "server");
  if (!r.path_server) r.path_server = r.server_id;
  r.source_server_name =
      r.path_server ? metadata::get_server_name(*r.path_server).value_or("") : tmsg("Default server");
  jobs::task_status_set(
      {{"running", true},
       {"message", "🔄 " + tmsg("Restoring {db} from file {file}...", {{"db", r.restore_db}, {"file", file}})},
       {"error", false},
       {"progress", 0},
       {"log", jobs::Record::array()},
       {"current_db", r.restore_db},
       {"server_name", r.target_server_name},
       {"repository_name", r.repo_name},
       {"restore_db_existed_before", nullptr},
       {"restore_db_name", r.restore_db}});
  if (r.server_id && !r.creds)
    throw std::invalid_argument("Nie można załadować parametrów serwera id=" + *r.server_id);
  r.conn = r.creds ? *r.creds : default_server_conn();
  if (r.engine == "postgres") {
    const auto settings = pg_settings();
    db_engines::_log_pg_tool_selection(settings, r.conn, int_id(r.server_id), r.lang());
    r.psql = db_engines::_pg_executable(settings, "psql", r.conn, int_id(r.server_id));
    const auto sel = db_engines::_pg_tools(settings, r.conn, int_id(r.server_id));
    if (sel.selection_reason == "no_compatible_client")
      throw std::runtime_error(tmsg("No compatible pg_dump for PostgreSQL server {srv}.x.",
                                    {{"srv", std::to_string(sel.server_major.value_or(0))}}));
  }
  r.swap_server.engine = r.engine;
  r.swap_server.conn = r.creds ? *r.creds : r.conn;
  r.swap_server.psql = r.psql;
  r.archive_path = repository_files::resolve_backup_file_path(db, file, r.path_server, r.repository_id);
  r.archive_size_kb = 0;
  try {
    return guarded(r);
  } catch (const std::exception& e) {
    // A fixed English text from below (a wrong key) is shown in the run's language.
    fail(r, tmsg(e.what()));
    return std::nullopt;
  }
}

}  // namespace brenmoor::app::restore
