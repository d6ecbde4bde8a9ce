// The logical test restore of one database: the chosen backup is fetched (S3 and shares through the
// restore fetch), unpacked and checked, imported into a scratch database on the test server that
// the panel made and marked itself, counted exactly, and dropped again when the plan asks for it.
// The production database is never a target, and a database of the scratch name that the panel did
// not make is never touched.
#include "app/plans/test_restore.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "app/native/native_test_restore.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/plan_api.h"
#include "app/plans/plan_worker_internal.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "app/reporting/run_changes.h"
#include "app/restore/lent_rights.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "archive/kvz_archive.h"
#include "base/translations.h"
#include "db_engines/database_properties.h"
#include "db_engines/child_process.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/preflight.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"
#include "reports/report_metrics.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::app::plans {

namespace fs = std::filesystem;
namespace rf = repository_files;
using OptText = std::optional<std::string>;
using worker::cut;
using worker::now_seconds;
using worker::round2;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr auto kDdlLimit = std::chrono::seconds(30);
constexpr std::size_t kErrTail = 4000;
constexpr std::size_t kMysqlCountChunk = 100;

//! One test restore: what the result records and what the clean-up needs.
struct Run {
  std::string db, target_db, file = "-";
  bool cleanup = false;
  std::function<void(double, const std::string&)> progress;
  std::function<bool()> cancel;
  std::string lang;
  double start = 0;
  long long target_server_id = 0;
  std::string engine, host, port, hint;
  db_engines::Credentials conn;
  std::string psql;
  std::unique_ptr<db_engines::DatabaseAdapter> adapter;  // MySQL and SQL Server targets
  bool created = false;                                  // this run made the scratch database: it may drop it
  // MariaDB: the copy loads in a scratch of the panel's own and takes the test database's name only
  // once it is whole and counted; until then `target_db` stands as it was.
  restore::SwapServer server;
  std::string scratch;  // the journal's scratch while it loads; "" once swapped in or dropped
  std::optional<long long> archive_bytes;  // the backup's size once it is at hand
  bool proven = false;                     // its bytes are those this panel's backup run wrote
  // What the load changed in what the file asked for: kept with the result.
  std::shared_ptr<db_engines::LoadChanges> changes = std::make_shared<db_engines::LoadChanges>();
  util::ScopedTempFiles temps;

  bool stop() const { return cancel && cancel(); }
  //! Reports, then raises the stop when one was asked for.
  void cb(double pct, const std::string& msg) {
    report(pct, msg);
    if (stop()) throw jobs::BackupCancelled();
  }
  //! Reports without looking at the stop: after the import a stop changes nothing.
  void report(double pct, const std::string& msg) const {
    if (progress) progress(pct, msg);
  }
  double elapsed() const { return round2(now_seconds() - start); }
};

//! The client programs the test server's engine is reached through (none: its adapter alone).
db_engines::ClientTools clients_of(const Run& r) { return db_engines::engine_traits(r.engine).clients; }

PlanRecord result(const Run& r, const std::string& status, const std::string& detail,
                  std::optional<double> elapsed = std::nullopt) {
  PlanRecord out{
      {"db", r.db}, {"target_db", r.target_db}, {"file", r.file}, {"status", status}, {"detail", detail}};
  if (elapsed) out["elapsed"] = *elapsed;
  if (r.archive_bytes) out["size_bytes"] = *r.archive_bytes;
  return out;
}

template <class T>
T* as(const Run& r) {
  return dynamic_cast<T*>(r.adapter.get());
}

// ---- the target ---------------------------------------------------------------------------------

std::string refused_foreign(const Run& r) {
  return base::get_text(
      r.lang,
      "Database {db} exists on the test server and was not created by the panel; it is left "
      "untouched. Choose another suffix or remove it.",
      {{"db", r.target_db}});
}

std::string mysql_literal(const std::string& name) {
  // A name may hold quotes and backslashes (the backup accepts them): both doubled/escaped.
  std::string out = "'";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

restore::ScratchState mysql_scratch_state(const Run& r) {
  const std::string where =
      " FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + mysql_literal(r.target_db);
  try {
    const std::string out = restore::mysql_command_or_throw(
        r.conn, std::nullopt, "SELECT COALESCE(SCHEMA_COMMENT, '')" + where, kDdlLimit);
    if (out.empty()) return restore::ScratchState::absent;
    return util::trim(out) == restore::TEST_DB_MARK ? restore::ScratchState::panel_made
                                                    : restore::ScratchState::foreign;
  } catch (const std::runtime_error&) {
    // A server without schema comments: an existing database cannot be told apart, so it is foreign.
    const std::string out =
        restore::mysql_command_or_throw(r.conn, std::nullopt, "SELECT 1" + where, kDdlLimit);
    return out.empty() ? restore::ScratchState::absent : restore::ScratchState::foreign;
  }
}

//! A SQL Server database carries the panel's mark as a database-level extended property, read and
//! written as the native test restore reads and writes it.
restore::ScratchState mssql_scratch_state(const Run& r) {
  auto* adapter = as<db_engines::MssqlAdapter>(r);
  if (!adapter) throw std::runtime_error("no SQL Server adapter for " + r.target_db);
  switch (native::mssql_test_database_state(*adapter, r.target_db)) {
    case native::TestDatabaseState::absent:
      return restore::ScratchState::absent;
    case native::TestDatabaseState::panel_made:
      return restore::ScratchState::panel_made;
    case native::TestDatabaseState::foreign:
      break;
  }
  return restore::ScratchState::foreign;
}

//! The database the import loads into: MariaDB's scratch while there is one, else the test database.
const std::string& loaded(const Run& r) { return r.scratch.empty() ? r.target_db : r.scratch; }

//! Drops a MariaDB scratch this run still holds (its journal row names it); logged when it cannot.
void drop_mysql_scratch(Run& r) {
  if (r.scratch.empty()) return;
  std::string why;
  if (!restore::drop_scratch_database(r.server, r.scratch, why))
    spdlog::warn("test_restore: the scratch {} of {} stays for the next start: {}", r.scratch, r.target_db,
                 why);
  r.scratch.clear();
}

//! Makes the scratch database empty: absent or the panel's is (re)made and marked, anything else refused.
void prepare_scratch(Run& r) {
  if (clients_of(r) == db_engines::ClientTools::pg) {
    if (restore::pg_scratch_state(r.psql, r.conn, r.target_db) == restore::ScratchState::foreign)
      throw std::runtime_error(refused_foreign(r));
    r.created = true;  // from the drop on, what stands under that name is ours
    restore::pg_make_marked_database(r.psql, r.conn, r.target_db, std::chrono::milliseconds(kDdlLimit));
    return;
  }
  auto* life = as<db_engines::DatabaseLifecycle>(r);
  if (!life)
    throw std::runtime_error(base::get_text(r.lang,
                                            "Test restore target engine {engine} is not supported yet.",
                                            {{"engine", worker::upper(r.engine)}}));
  if (clients_of(r) == db_engines::ClientTools::mysql) {
    // Whoever the server's grants let into the test database's name must not see it half loaded: the
    // copy loads in a scratch of the panel's own, which takes that name once it is whole. The grants
    // on that name are the administrator's and stay as they are.
    if (mysql_scratch_state(r) == restore::ScratchState::foreign)
      throw std::runtime_error(refused_foreign(r));
    r.server.engine = r.engine;
    r.server.conn = r.conn;
    const std::string scratch = restore::own_scratch_name(r.server, r.target_db);
    restore::create_scratch_database(r.server, scratch, r.target_db);
    r.scratch = scratch;
    return;
  }
  const auto state = mssql_scratch_state(r);
  if (state == restore::ScratchState::foreign) throw std::runtime_error(refused_foreign(r));
  r.created = true;
  if (state == restore::ScratchState::panel_made) life->drop_database(r.target_db);
  life->create_database(r.target_db);
  native::mark_mssql_test_database(*as<db_engines::MssqlAdapter>(r), r.target_db);
}

//! Drops the scratch database this run made; false (logged) when it could not.
bool drop_scratch(const Run& r) {
  if (!r.created) return false;
  try {
    auto fresh = db_engines::get_adapter(r.engine, r.conn);
    auto* life = dynamic_cast<db_engines::DatabaseLifecycle*>(fresh.get());
    if (!life) throw std::runtime_error("no drop for engine " + r.engine);
    life->drop_database(r.target_db);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("test_restore cleanup of {}: {}", r.target_db, e.what());
    return false;
  }
}

//! (ok, detail) of the quick connection check of the test server.
std::pair<bool, std::string> probe(const Run& r) {
  if (clients_of(r) == db_engines::ClientTools::pg) {
    const auto p = restore::run_psql_command(r.psql, r.conn, "postgres", "SELECT 1",
                                             std::chrono::milliseconds(kProbeLimit));
    if (p.timed_out) throw std::runtime_error("psql probe: time-out (15 s)");
    if (p.exit_code == 0) return {true, ""};
    std::string t = util::trim(p.stderr_text);
    if (t.empty()) t = util::trim(p.stdout_text);
    if (t.empty()) t = "psql probe failed";
    return {false, t};
  }
  const auto t = r.adapter->test_connection(true);
  return {t.ok, t.message};
}

// ---- archive and import ----------------------------------------------------------------------------

//! The backup's SQL in the staging folder (removed with the run), checked for client commands.
std::string extract(Run& r, std::optional<long long> source_server_id, std::optional<long long> repo_id) {
  const OptText sid = source_server_id ? OptText(std::to_string(*source_server_id)) : std::nullopt;
  // A plan runs unattended: it takes only this panel's own backups, whoever owns the plan.
  const auto opened = rf::open_backup_for_load(r.db, r.file, sid, repo_id,
                                               {.user = "system", .unattended = true, .audit_action = "test_restore"}, r.lang);
  const std::string& local = opened.path;
  r.proven = opened.proven;
  if (opened.copy) r.temps.add(local);
  {
    std::error_code ec;
    if (const auto bytes = fs::file_size(local, ec); !ec) r.archive_bytes = static_cast<long long>(bytes);
  }
  std::string sql;
  try {
    sql = rf::_extract_sql_from_backup_file(r.file, local, std::nullopt, [&r] { return r.stop(); });
  } catch (const archive::Cancelled&) {
    throw jobs::BackupCancelled();
  }
  r.temps.add(sql);
  if (opened.copy) {
    // The copy of a fetched archive can be as large as the backup: gone before the import.
    std::error_code ec;
    fs::remove(local, ec);
    r.temps.keep(local);
  }
  // The script as the target's import reads it, before anything on the test server is dropped.
  if (auto* transfer = as<db_engines::SqlScriptTransfer>(r)) transfer->check_script_file(sql);
  return sql;
}

//! Imports the SQL; the client's exit code (0 on the adapter's road, which raises instead).
int import_sql(Run& r, const std::string& sql, std::string& err) {
  auto* transfer = as<db_engines::SqlScriptTransfer>(r);
  if (!transfer)
    throw std::runtime_error(base::get_text(r.lang,
                                            "Test restore target engine {engine} is not supported yet.",
                                            {{"engine", worker::upper(r.engine)}}));
  // PostgreSQL: through the SQL executor (libpq, no psql), so the backup's SQL gets no client
  // commands; MariaDB: the client under a login of the test database alone. The monitor's line
  // follows the script's bytes sent, as a restore's load does; its bar ends below the inventory's
  // 96, so the figure never steps back. Server lines go to the log alone.
  restore::LoadProgress load(r.target_db, 12, 95,
                             [&r](int bar, const std::string& line) { r.report(bar, line); });
  transfer->on_script_bytes = [&load](std::uint64_t sent, std::uint64_t size) { load.bytes(sent, size); };
  struct Unhook {  // a load that failed before it took the report must not keep it
    db_engines::SqlScriptTransfer* io;
    ~Unhook() { io->on_script_bytes = nullptr; }
  } unhook{transfer};
  // A plan loads only a backup whose bytes this panel's record proves (open_backup_for_load).
  transfer->script_origin = {.proven = r.proven, .database = r.target_db, .changes = r.changes};
  // What a MariaDB load lends its views' definers on the scratch is journalled with each account first.
  if (!r.scratch.empty()) transfer->script_origin.lending = restore::lending_journal(r.server, r.scratch);
  if (dynamic_cast<db_engines::PostgresAdapter*>(transfer))
    if (const auto props = db_engines::find_database_properties(sql)) transfer->script_origin.owner = props->owner;
  try {
    transfer->execute_sql_file(
        loaded(r), sql,
        [&r, &load](int pct, const std::string& msg) {
          if (pct == -1) return;
          if (msg.empty()) {
            load.share(pct);
            return;
          }
          jobs::_append_task_log(msg);
          if (r.stop()) throw jobs::BackupCancelled();
        },
        [&r] { return r.stop(); });
  } catch (const db_engines::ScriptImportFailed& e) {
    // A stop ("CANCELLED") goes up to the run, which tells it from a failure.
    err = e.first_error;
    return e.code;
  } catch (const util::Stopped&) {
    if (r.stop()) throw jobs::BackupCancelled();
    throw;
  } catch (const std::runtime_error& e) {
    if (clients_of(r) != db_engines::ClientTools::mysql) throw;
    err = e.what();
    return 1;
  }
  return 0;
}

// ---- counts ------------------------------------------------------------------------------------------

std::pair<long long, long long> count_tables_and_rows(const Run& r) {
  if (clients_of(r) == db_engines::ClientTools::pg) {
    // The load's own login counted what it loaded; else asked on the panel's pinned path.
    if (auto* transfer = as<db_engines::SqlScriptTransfer>(r))
      if (auto counted = transfer->take_import_counts(r.target_db)) return *counted;
    return db_engines::count_pg_tables_and_rows(r.conn, r.target_db);
  }
  if (clients_of(r) == db_engines::ClientTools::mysql) {
    const auto tables = restore::mysql_base_tables(r.conn, loaded(r));
    long long rows = 0;
    for (std::size_t i = 0; i < tables.size(); i += kMysqlCountChunk) {
      std::string sum;
      for (std::size_t k = i; k < std::min(tables.size(), i + kMysqlCountChunk); ++k)
        sum += (sum.empty() ? "" : " + ") + std::string("(SELECT COUNT(*) FROM ") +
               restore::mysql_quoted_ident(tables[k]) + ")";
      rows += std::stoll(util::trim(restore::mysql_command_or_throw(r.conn, loaded(r), "SELECT " + sum)));
    }
    return {static_cast<long long>(tables.size()), rows};
  }
  const auto inv =
      reports::collect_database_inventory(r.engine, r.conn, r.target_db, as<reports::MssqlConnector>(r));
  if (!inv.tables || !inv.rows) throw std::runtime_error(inv.detail);
  return {*inv.tables, *inv.rows};
}

// ---- the protected part --------------------------------------------------------------------------------

//! The whole, counted MariaDB copy takes the test database's name (what stood there, the panel's own
//! earlier test, goes); marked as the panel's. What it says of the accounts that may read it while it
//! stands, besides the panel's own: "" when none. Throws, the scratch dropped and the test database as
//! it was, when it cannot.
std::string swap_in_mysql_copy(Run& r) {
  r.report(97, "Putting the copy in place of " + r.target_db);
  try {
    restore::swap_into_place(r.server, r.scratch, r.target_db);
  } catch (...) {
    drop_mysql_scratch(r);
    throw;
  }
  r.scratch.clear();
  r.created = true;  // from here what stands under the name is this run's
  try {
    db_engines::MysqlAdapter(r.conn).set_database_comment(r.target_db, restore::TEST_DB_MARK);
  } catch (const std::exception& e) {
    spdlog::warn("test_restore: {} not marked as the panel's: {}", r.target_db, e.what());
  }
  try {
    auto m = db_engines::open_mysql(r.conn);
    const auto readers = db_engines::mysql_holding(
        db_engines::MysqlGrants::read(m.get()).reaching(r.target_db), db_engines::MYSQL_READING_RIGHTS);
    if (readers.empty()) return "";
    // Those the administrator let in by name first; the server's administrators, who read everything, by
    // their names alone after them.
    std::vector<db_engines::MysqlReach> granted;
    std::vector<std::string> admins;
    for (const auto& reader : readers) {
      if (reader.beyond() != 0)
        granted.push_back(reader);
      else
        admins.push_back(reader.account);
    }
    const base::TextValues values = {{"db", r.target_db},
                                     {"accounts", db_engines::mysql_reach_list(granted)},
                                     {"admins", db_engines::mysql_account_list(admins)}};
    if (granted.empty())
      return base::get_text(r.lang, "While it stands, {db} can be read by the server's administrators alone: {admins}.",
                            values);
    if (admins.empty()) return base::get_text(r.lang, "While it stands, {db} can be read by: {accounts}.", values);
    return base::get_text(r.lang, "While it stands, {db} can be read by: {accounts}; and by the server's administrators {admins}.",
                          values);
  } catch (const std::exception& e) {
    spdlog::warn("test_restore: who may read {} cannot be read: {}", r.target_db, e.what());
    return base::get_text(r.lang, "Who else may read {db} could not be read: {details}",
                          {{"db", r.target_db}, {"details", cut(e.what(), 200)}});
  }
}

PlanRecord restore_and_count(Run& r, std::optional<long long> source_server_id,
                             std::optional<long long> repo_id) {
  r.cb(2, "Connecting to test target " + r.host + ":" + r.port);
  spdlog::info("test_restore: {} → {} on {} {}:{} (engine={})", r.db, r.target_db, r.engine, r.host, r.port,
               r.engine);
  r.adapter = db_engines::get_adapter(r.engine, r.conn);
  if (const auto [ok, why] = probe(r); !ok) {
    std::string detail = why;
    if (!r.hint.empty()) detail += " " + r.hint;
    return result(r, "ERROR", cut(detail, 300), r.elapsed());
  }
  // The archive is opened and its SQL checked before anything on the test server is dropped.
  r.cb(4, "Extracting archive");
  const std::string sql = extract(r, source_server_id, repo_id);
  r.cb(6, "Preparing " + r.target_db);
  prepare_scratch(r);
  r.cb(12, "Starting SQL import");
  std::string err;
  const int code = import_sql(r, sql, err);
  {
    std::error_code ec;
    fs::remove(sql, ec);
    r.temps.keep(sql);
  }
  const double elapsed = r.elapsed();
  if (code != 0) {
    drop_mysql_scratch(r);  // never the test database: it stays as it was
    if (r.cleanup) drop_scratch(r);
    // A PostgreSQL load the server refused: its own words, as a restore says them.
    if (code == 3 && !err.empty())
      return result(r, "ERROR", base::get_text(r.lang, "Import SQL failed: {error}", {{"error", err}}),
                    elapsed);
    return result(r, "ERROR", "restore exit " + std::to_string(code) + ": " + err, elapsed);
  }

  // The backup restored: from here a stop request no longer changes the outcome.
  PlanRecord counts{{"tables", nullptr}, {"rows", nullptr}};
  std::string warning;
  r.report(96, "Collecting inventory for " + r.target_db);
  try {
    const auto [tables, rows] = count_tables_and_rows(r);
    counts = {{"tables", tables}, {"rows", rows}};
  } catch (const std::exception& e) {
    spdlog::warn("test_restore inventory {}: {}", r.target_db, e.what());
    warning = base::get_text(r.lang, "Restored, but the tables and rows could not be counted: {details}",
                             {{"details", cut(e.what(), 300)}});
  }
  if (!r.scratch.empty()) warning += (warning.empty() ? "" : " ") + swap_in_mysql_copy(r);
  bool cleaned = false;
  if (!r.cleanup && clients_of(r) == db_engines::ClientTools::pg) {
    // A test database that stays is handed over: PUBLIC signs in as to any new database.
    try {
      restore::pg_hand_over_test_database(r.psql, r.conn, r.target_db, std::chrono::milliseconds(kDdlLimit));
    } catch (const std::exception& e) {
      spdlog::warn("test_restore hand-over of {}: {}", r.target_db, e.what());
      warning += (warning.empty() ? "" : " ") + cut(e.what(), 300);
    }
  }
  if (r.cleanup) {
    r.report(98, "Cleaning up " + r.target_db);
    cleaned = drop_scratch(r);
    if (!cleaned) {
      const std::string w = base::get_text(
          r.lang, "The scratch database {db} could not be dropped; see the log.", {{"db", r.target_db}});
      warning += (warning.empty() ? "" : " ") + w;
    }
  }
  std::string done = r.db + " OK";
  if (counts["tables"].is_number())
    done += " (" +
            base::get_text(r.lang, "tables: {tables}, rows: {rows}",
                           {{"tables", counts["tables"].dump()}, {"rows", counts["rows"].dump()}}) +
            ")";
  r.report(100, done);
  const auto changes = reporting::change_entries(r.target_db, r.changes->list());
  if (!changes.empty()) {
    warning = reporting::with_changes_text(r.lang, changes.size()) + (warning.empty() ? "" : "; " + warning);
    warning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(warning[0])));
  }
  PlanRecord out = result(r, "OK", warning, elapsed);
  if (!changes.empty()) out["changes"] = changes;
  out["cleaned_up"] = cleaned;
  out["tables"] = counts["tables"];
  out["rows"] = counts["rows"];
  return out;
}

//! The stop result. What a stop leaves keeps the panel's mark: the next test of this database replaces
//! it; a MariaDB copy still in its scratch goes.
PlanRecord stopped(Run& r) {
  drop_mysql_scratch(r);
  return result(r, "ERROR", "CANCELLED", r.elapsed());
}

}  // namespace

std::string _test_restore_error_tail(const std::string& text) {
  std::size_t from = text.size() > kErrTail ? text.size() - kErrTail : 0;
  // Start on a character, not inside one.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return cut(text.substr(from), 300);
}

int _test_restore_import_progress(double percent) {
  const double p = std::isfinite(percent) ? std::max(0.0, std::min(100.0, percent)) : 0.0;
  return 12 + static_cast<int>(p * 0.86);
}

PlanRecord _run_test_restore_native_single(const std::string& db, std::optional<long long> source_server_id,
                                           long long target_server_id, const std::string& target_db, bool cleanup,
                                           const std::string& backup_selection, const OptText& backup_point,
                                           const std::function<void(double, const std::string&)>& progress_callback,
                                           const std::function<bool()>& cancel_check) {
  return native::run_native_test_restore(db, source_server_id, target_server_id, target_db, cleanup,
                                         backup_selection, backup_point, progress_callback, cancel_check);
}

PlanRecord _run_test_restore_single(const std::string& db, std::optional<long long> source_server_id,
                                    std::optional<long long> repo_id, long long target_server_id,
                                    const std::string& suffix, bool cleanup,
                                    const std::string& backup_selection, const OptText& backup_point,
                                    const std::function<void(double, const std::string&)>& progress_callback,
                                    const std::function<bool()>& cancel_check, bool use_native) {
  Run r;
  r.db = db;
  r.cleanup = cleanup;
  r.progress = progress_callback;
  r.cancel = cancel_check;
  r.lang = worker::monitor_lang();
  r.target_server_id = target_server_id;
  // A blank suffix would make the scratch database the production database itself; with any other
  // suffix the scratch name differs from the source, and the mark check keeps every other database.
  if (util::trim(suffix).empty()) {
    r.target_db = db + suffix;
    return result(r, "ERROR", base::get_text(r.lang, "The test database suffix must not be blank."));
  }
  try {
    // What the backup accepts as a name, the test restore accepts (the engine's own limits follow).
    restore::validate_restore_db_name(db, "postgres");
    r.target_db = restore::validate_restore_db_name(db + suffix, "postgres");
  } catch (const std::invalid_argument& e) {
    r.target_db = db + suffix;
    return result(r, "ERROR", e.what());
  }
  if (use_native) {
    // Both roads hold the same per-target lock while they look at, replace and drop the target.
    const auto creds = target_server_id > 0 && target_server_id <= INT32_MAX
                           ? metadata::get_server_credentials(static_cast<int>(target_server_id))
                           : std::nullopt;
    std::optional<restore::TargetLock> lock;
    if (creds) {
      lock.emplace(restore::target_lock_key(creds->engine, *creds, r.target_db));
      if (!lock->held())
        return result(r, "ERROR",
                      base::get_text(r.lang, "Another restore into database {db} on this server is running.",
                                     {{"db", r.target_db}}));
    }
    return _run_test_restore_native_single(db, source_server_id, target_server_id, r.target_db, cleanup,
                                           backup_selection, backup_point, progress_callback, cancel_check);
  }

  // Before the start mark: a failure here is this database's, and the plan goes on with the rest.
  try {
    const OptText sid = source_server_id ? OptText(std::to_string(*source_server_id)) : std::nullopt;
    const auto backups = rf::list_backups(db, sid, repo_id);
    OptText picked;
    try {
      if (!backups.empty()) picked = rf::pick_backup_for_restore(backups, backup_selection, backup_point);
    } catch (const std::invalid_argument& e) {
      spdlog::info("test_restore: no backup of {} for the point: {}", db, e.what());
    }
    if (!picked)
      return result(r, "NO_BACKUP", base::get_text(r.lang, "No backup found for {db}", {{"db", db}}));
    r.file = *picked;
    jobs::JobWorkScope::update_current([&r](jobs::JobWork& w) { w.file = w.backup_file = r.file; });
    const auto creds = metadata::get_server_credentials(static_cast<int>(target_server_id));
    if (!creds)
      return result(r, "ERROR",
                    "Cannot load test server credentials (id=" + std::to_string(target_server_id) + ")");
    r.conn = *creds;
    r.engine = creds->engine;
    r.host = creds->host;
    r.port = std::to_string(creds->port);
    db_engines::assert_not_protected_db(r.target_db, db_engines::APP_METADATA_DB());
    r.hint = _docker_loopback_target_hint(creds->host, r.lang);
    if (clients_of(r) == db_engines::ClientTools::pg) {
      const auto settings = restore::pg_settings();
      const auto id = static_cast<int>(target_server_id);
      r.psql = db_engines::_pg_executable(settings, "psql", r.conn, id);
      db_engines::_log_pg_tool_selection(settings, r.conn, id, r.lang);
    } else if (!db_engines::is_supported_engine(r.engine)) {
      return result(r, "ERROR",
                    base::get_text(r.lang, "Test restore target engine {engine} is not supported yet.",
                                   {{"engine", worker::upper(r.engine)}}));
    }
  } catch (const db_engines::PreflightError& e) {
    return result(r, "ERROR", cut(e.message(), 800));
  } catch (const std::exception& e) {
    return result(r, "ERROR", cut(e.what(), 800));
  }

  r.start = now_seconds();
  // Two runs (two plans, or a restore) never work on one scratch database at once.
  restore::TargetLock lock(restore::target_lock_key(r.engine, r.conn, r.target_db));
  try {
    if (!lock.held())
      throw std::runtime_error(base::get_text(
          r.lang, "Another restore into database {db} on this server is running.", {{"db", r.target_db}}));
    return restore_and_count(r, source_server_id, repo_id);
  } catch (const rf::UploadLoadRefused& e) {
    return result(r, "ERROR", e.what());  // refused before anything on the test server was touched
  } catch (const jobs::BackupCancelled&) {
    return stopped(r);
  } catch (const std::exception& e) {
    // The PostgreSQL and SQL Server imports answer a stop they saw with their stop error.
    if (dynamic_cast<const util::Stopped*>(&e) && r.stop()) return stopped(r);
    const double elapsed = r.elapsed();
    drop_mysql_scratch(r);
    if (r.cleanup) drop_scratch(r);
    return result(r, "ERROR", cut(e.what(), 800), elapsed);
  }
}

}  // namespace brenmoor::app::plans
