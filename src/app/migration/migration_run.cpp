// The frame of one migration run: checks, monitor, strategy choice, success finish and the one
// failure handler.
#include "app/migration/migration_run.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <filesystem>

#include "app/auth/audit.h"
#include "app/core/staging.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/run_changes.h"
#include "app/reporting/run_status.h"
#include "app/reporting/report_settings.h"
#include "app/repository_files/backup_location.h"
#include "app/restore/restore_support.h"
#include "base/served_text.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/preflight.h"
#include "metadata/servers.h"
#include "reports/report_metrics.h"
#include "util/files.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::app::migration {

namespace fs = std::filesystem;
using detail::Run;

// Built as the full product of the engine list with itself, same-engine pairs included: 3 engines
// would give 9 pairs. A lookup therefore fails only when one of the two names is not in the engine
// list. The set is filled during static initialisation, so all_engine_traits() has to work that
// early.
const std::set<std::pair<std::string, std::string>> _MIGRATION_ENGINE_PAIRS = [] {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto* s : db_engines::all_engine_traits())
    for (const auto* t : db_engines::all_engine_traits()) pairs.emplace(s->name, t->name);
  return pairs;
}();

// False has two meanings here: the engines are equal, or one of them is unknown. run_migration
// refuses unknown engines first, so by the time it asks, false means a same-engine copy.
bool is_cross_engine_pair(std::string_view src_engine, std::string_view tgt_engine) {
  return src_engine != tgt_engine &&
         _MIGRATION_ENGINE_PAIRS.count({std::string(src_engine), std::string(tgt_engine)}) > 0;
}

// The name is normalised because it is compared as plain text with the names in the engine list
// and with the other server's engine; a different spelling would count as another engine.
std::string migration_engine_of(int server_id) {
  return base::normalize_engine_name(metadata::get_server_engine(std::to_string(server_id)));
}

// Only builds the path, afresh at each call. The folder itself is created by run_migration just
// before the strategies need it.
std::string MIGRATION_TEMP_DIR() { return (core::_app_temp_root() / "migration").string(); }

// Works byte by byte: ASCII letters, digits, "_" and "-" stay, and each unbroken run of other
// bytes becomes one "_". "sales  2024.eu" gives "sales_2024_eu", and a multi-byte letter gives a
// single "_". Different sources can share a result ("a b" and "a.b" both give "a_b"), so the name
// is no unique key.
std::string _safe_source_name(std::string_view source_db) {
  std::string out;
  bool in_run = false;
  // Unsigned on purpose: std::isalnum is undefined for negative values, which a plain char can
  // hold for bytes from 0x80 up. The c < 0x80 test then keeps the locale from letting such bytes
  // through.
  for (unsigned char c : source_db) {
    const bool keep = (c < 0x80 && std::isalnum(c) != 0) || c == '_' || c == '-';
    if (keep) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // The output is pure ASCII by now, so the cut at 64 cannot split a multi-byte character. The
  // "db" fallback is reached only for an empty input, since any other name yields at least one
  // character.
  if (out.size() > 64) out.resize(64);
  return out.empty() ? "db" : out;
}

namespace {

bool loopback(const std::string& host) {
  const std::string h = util::lower_ascii(util::trim(host));
  return h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]";
}

}  // namespace

// Two servers are one when host, port and instance all agree, ignoring case and outer spaces.
// "localhost" and "::1" on port 5432 with instances "Main" and "main " are the same endpoint; with
// ports 5432 and 5433 they are not.
bool same_server_endpoint(const db_engines::Credentials& a, const db_engines::Credentials& b) {
  const bool same_host = (loopback(a.host) && loopback(b.host)) ||
                         util::lower_ascii(util::trim(a.host)) == util::lower_ascii(util::trim(b.host));
  return same_host && a.port == b.port &&
         util::lower_ascii(util::trim(a.instance)) == util::lower_ascii(util::trim(b.instance));
}

// The server ids alone are not enough: one server may be registered twice under different ids,
// which the endpoint comparison catches. Names are compared without case, so "Sales" to "sales" on
// one server is refused even where the engine would keep the two apart.
bool target_is_source(int source_server_id, const db_engines::Credentials& src, const std::string& source_db,
                      int target_server_id, const db_engines::Credentials& tgt, const std::string& target_db) {
  if (util::lower_ascii(source_db) != util::lower_ascii(target_db)) return false;
  return source_server_id == target_server_id || same_server_endpoint(src, tgt);
}

namespace detail {

bool Run::stop() const { return restore::stop_requested(options.job_id); }

// The hook captures a copy of the job id, not this, so it stays valid even if it is called after
// the Run has gone.
db_engines::ProcHook Run::on_started() const {
  const std::string id = options.job_id;
  return [id](const std::shared_ptr<util::Subprocess>& p) { jobs::_register_cancelable_proc(p, id); };
}

db_engines::ProcHook Run::on_finished() const {
  const std::string id = options.job_id;
  return [id](const std::shared_ptr<util::Subprocess>& p) { jobs::_unregister_cancelable_proc(p, id); };
}

// finishing stays set even when entered() answers false, and the general handler in run_migration
// skips its stop check once finishing is set. A caller must therefore leave a refused swap by
// throwing Stopped, or the run would be reported as an error.
bool Run::begin_swap() {
  finishing = std::make_unique<jobs::FinishingStep>(options.job_id);
  return finishing->entered();
}

// Once ended is set, elapsed() returns it unchanged, so a second call here does not move the
// figure.
double Run::mark_end() {
  ended = elapsed();
  return *ended;
}

// Rounds by way of hundredths: 12.3456 s becomes 1234.56, then 1235, then 12.35. The reading comes
// from the system clock, the same one now_seconds() uses for start_time; the two must stay on one
// clock for the difference to mean anything.
double Run::elapsed() const {
  if (ended) return *ended;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::round((now - start_time) * 100.0) / 100.0;
}

std::string tmsg(const std::string& key, const std::map<std::string, std::string, std::less<>>& values) {
  return jobs::_task_msg(key, values);
}

std::string elapsed_text(double seconds) { return restore::seconds_text(seconds); }

// The same text goes to the outcome and the monitor, so the job's result and the screen agree.
// Progress is not touched: the bar stays where the stop caught it.
void monitor_stopped(Run& r, const std::string& text) {
  r.outcome = {"cancelled", "⛔️ " + text};
  jobs::task_status_set(
      {{"message", r.outcome.message}, {"running", false}, {"error", true}, {"cancel_requested", false}});
}

void append_log(const std::string& line) { jobs::_append_task_log(line, jobs::_TASK_STATUS_LOG_KEEP); }

void file_report(const Run& r, bool ok, const std::string& tables_cell, const std::string& rows_cell,
                 const std::string& error_text, const nlohmann::ordered_json& metadata) {
  const std::string lang = reporting::_get_report_language();
  const std::string stamp = reporting::report_time_text(lang);
  const base::TextValues names = {{"source", r.source_db}, {"target", r.target_db_name}};
  reporting::OpsReportOptions o;
  o.send_email_report = r.options.send_email_report;
  o.send_gotify_report = r.options.send_gotify_report;
  base::TextValues subject = names;
  subject["timestamp"] = stamp;
  base::TextValues body = names;
  // Changes are read only for a successful run. A failure report gets an empty list, and its
  // status cell is built from the error text further down.
  const auto changes = ok ? reporting::change_entries(r.target_db_name, r.changes->list()) : reporting::ChangeList::array();
  const std::string status = reporting::status_word(reporting::finished_history_status(changes.size()), lang);
  if (ok) {
    body["elapsed"] = elapsed_text(r.elapsed());
    body["status"] = status;
    o.email_subject = base::get_text(
        lang, changes.empty() ? "Report subject migration" : "Report subject migration with changes", subject);
    o.email_body = base::get_text(lang, "Report body migration ok", body);
    o.metadata = metadata;
    o.changes = changes;
  } else {
    body["err"] = error_text;
    o.email_subject = base::get_text(lang, "Report subject migration error", subject);
    o.email_body = base::get_text(lang, "Report body migration error", body);
  }
  o.filename_stem = "migration_" + r.source_db;
  o.server_id = r.target_server_id;
  // The first four cells are common to both results, and each branch below adds exactly four more.
  // Keep the row at eight cells in both branches when a column is added, in step with
  // _migration_report_headers.
  reports::Row row = {r.source_name, r.source_db, r.target_name, r.target_db_name};
  if (ok) {
    row.insert(row.end(), {elapsed_text(r.elapsed()) + "s", tables_cell, rows_cell, status});
  } else {
    row.insert(row.end(), {"-", "-", "-", reporting::status_word("error", lang) + ": " + error_text});
  }
  // Filing the report comes after the run's result is settled, so an error here is only logged and
  // does not turn a finished copy into a failed one.
  try {
    reporting::_finalize_ops_report("migration", base::get_text(lang, "Migration report title", names), r.user,
                                    reporting::_migration_report_headers(lang), {row}, lang, o);
  } catch (const std::exception& e) {
    spdlog::warn("migration report {}: {}", r.source_db, e.what());
  }
}

// Any difference counts, surplus rows in the target included. With orders at 100 and 98 the error
// names "orders (source 100, target 98)"; further tables follow after "; ", so one run shows them
// all. An empty set of counts passes.
void verify_row_counts(const db_engines::cross_engine::RowCounts& counts) {
  std::string short_tables;
  for (const auto& [table, c] : counts) {
    if (c.source_rows == c.target_rows) continue;
    if (!short_tables.empty()) short_tables += "; ";
    short_tables += table + " (source " + std::to_string(c.source_rows) + ", target " +
                    std::to_string(c.target_rows) + ")";
  }
  if (!short_tables.empty())
    throw std::runtime_error(tmsg("Row counts differ: {tables}", {{"tables", short_tables}}));
}

}  // namespace detail

namespace {

using detail::tmsg;

// Sets the outcome and the monitor only. Callers that need an audit row write it themselves, and
// no report is filed for a refusal made through here.
void monitor_refusal(Run& r, const std::string& message) {
  r.outcome = {"error", message};
  jobs::task_status_set({{"message", message}, {"running", false}, {"error", true}});
}

// A server without a stored name is shown by its id, so messages and reports always have something
// to print.
std::string display_name(int server_id) {
  return metadata::get_server_name(std::to_string(server_id)).value_or(std::to_string(server_id));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

//! The temporary dump's path; a second run of the same name within one second gets a counter.
std::string temp_sql_path(const std::string& source_db) {
  // A source "sales" at second 1700000000 gives migrate_sales_1700000000.sql, and if that file
  // exists, migrate_sales_1700000000_1.sql, then _2 and so on.
  const auto secs = static_cast<long long>(now_seconds());
  const std::string stem = "migrate_" + _safe_source_name(source_db) + "_" + std::to_string(secs);
  fs::path p = fs::path(MIGRATION_TEMP_DIR()) / (stem + ".sql");
  std::error_code ec;
  // With the error_code overload a failed lookup counts as "does not exist": the loop ends with
  // the current candidate instead of throwing. The same happens on a first run, when the folder is
  // not there yet.
  for (int i = 1; fs::exists(p, ec); ++i) p = fs::path(MIGRATION_TEMP_DIR()) / (stem + "_" + std::to_string(i) + ".sql");
  return p.string();
}

// missing_key is a message key with an {id} placeholder, so source and target each get their own
// wording. The exception ends in run_migration's general handler as a failed run. The engine is
// overwritten with the normalised name, so the credentials agree with r.src_engine and
// r.tgt_engine.
db_engines::Credentials load_creds(int server_id, const std::string& missing_key) {
  auto c = metadata::get_server_credentials(server_id);
  if (!c) throw std::invalid_argument(tmsg(missing_key, {{"id", std::to_string(server_id)}}));
  c->engine = migration_engine_of(server_id);
  return *c;
}

// One history line for every run that got past the name checks: OK only after a whole copy.
struct HistoryOnExit {
  // A reference, so the Run must be declared before this object and outlive it. The destructor
  // then sees the final state on each way out: early return, stop, failure or success. A stopped
  // or refused run has succeeded false and is written as ERROR.
  const Run& r;
  ~HistoryOnExit() {
    const std::size_t changed = r.succeeded && r.changes ? r.changes->list().size() : 0;
    reporting::log_migration_history(r.source_server_id, r.source_db, r.target_server_id, r.target_db_name,
                                     r.succeeded ? reporting::finished_history_status(changed) : "ERROR", r.user,
                                     r.copied_bytes, changed ? reporting::run_job_id(std::nullopt) : std::string());
  }
};

void success_finish(Run& r) {
  r.succeeded = true;
  // The time is fixed before the inventory and account queries below, so their duration does not
  // count towards the copy.
  const double elapsed = r.mark_end();
  std::string tables = "-", rows = "-";
  // Counts proved by the strategy win. Otherwise the target's inventory is asked, and if that
  // fails both cells stay "-": a missing figure must not fail a copy that is complete.
  if (r.exact_counts) {
    tables = reports::format_int(r.exact_counts->first);
    rows = reports::format_int(r.exact_counts->second);
  } else {
    try {
      std::tie(tables, rows) = reporting::_inventory_report_cells(r.tgt_engine, r.tgt_creds, r.target_db_name);
    } catch (const std::exception& e) {
      spdlog::warn("migration inventory {}: {}", r.target_db_name, e.what());
    }
  }
  // Objects that run as an account the target lacks fail on first use (ERROR 1449): said here.
  // Each such object is a change of the run: it ends "with changes", naming them.
  const auto missing = detail::missing_definers(r);
  std::string accounts;
  nlohmann::ordered_json missing_list = nlohmann::ordered_json::array();
  // One pass fills three outputs: the text for the monitor, the list for the report metadata and
  // the run's changes. An account with VIEW v and TRIGGER t adds one entry to each of the first
  // two but two changes, one per object.
  for (const auto& m : missing) {
    accounts += (accounts.empty() ? "" : "; ") + m.said();
    missing_list.push_back(m.said());
    for (const auto& object : m.objects)
      r.changes->add({object, 0,
                      base::served_text("It runs as {account}, which the target server lacks; until that account is "
                                        "made there, using it fails (ERROR 1449).",
                                        {{"account", m.account}})});
  }
  const std::string missing_note =
      accounts.empty() ? ""
                       : tmsg("The target server lacks the accounts these copied objects run as; until they are "
                              "made there, using the objects fails (ERROR 1449): {accounts}.",
                              {{"accounts", accounts}});
  // Taken only after the loop above has added its entries; read earlier, the message, the outcome
  // and the recorded changes would miss the objects whose account is lacking.
  const auto changes = reporting::change_entries(r.target_db_name, r.changes->list());
  std::string done = reporting::with_changes_said(
      "✅ " + tmsg("Migration completed: {source_db} → {target_db_name} ({target_name}) in {elapsed}s",
                  {{"source_db", r.source_db},
                   {"target_db_name", r.target_db_name},
                   {"target_name", r.target_name},
                   {"elapsed", detail::elapsed_text(elapsed)}}),
      changes.size());
  if (!missing_note.empty()) done += " " + missing_note;
  r.outcome = {"ok", done, changes.size()};
  jobs::task_status_set({{"message", done}, {"running", false}, {"progress", 100}, {"cancel_requested", false}});
  jobs::_append_task_log(done);
  auth::log_audit(r.user, "migrate",
                  "Migration: " + r.source_db + " (" + r.source_name + ") → " + r.target_db_name + " (" +
                      r.target_name + "), " + detail::elapsed_text(elapsed) + "s",
                  true);
  reporting::record_run_changes(std::nullopt, r.user, "migrate", r.target_db_name, changes);
  nlohmann::ordered_json meta = {{"source_server_id", r.source_server_id},
                                 {"target_server_id", r.target_server_id},
                                 {"tables", tables},
                                 {"rows", rows}};
  if (!missing.empty()) meta["missing_definers"] = missing_list;
  detail::file_report(r, true, tables, rows, "", meta);
}

// The translated text goes to the monitor, the task log and the outcome, while the audit row and
// the report receive the bare error and put their own wording around it.
void failure(Run& r, const std::string& what) {
  const std::string text = "❌ " + tmsg("Migration error: {details}", {{"details", what}});
  spdlog::error("{}", text);
  r.outcome = {"error", text};
  jobs::task_status_set({{"message", text}, {"running", false}, {"error", true}, {"progress", 0}});
  jobs::_append_task_log(text);
  auth::log_audit(r.user, "migrate", "Migration error " + r.source_db + " → " + r.target_db_name + ": " + what,
                  false);
  detail::file_report(r, false, "-", "-", what);
}

// A stop writes no audit row and files no report. The wording depends on target_touched: once the
// run has dropped or created the target, the user is warned that it may be incomplete.
void stopped(Run& r, bool target_touched) {
  detail::monitor_stopped(r, target_touched ? tmsg("Migration stopped. Target database may be incomplete.")
                                         : tmsg("Stopped."));
  spdlog::info("migration {} → {} stopped", r.source_db, r.target_db_name);
}

}  // namespace

// Asks the same questions as the start of run_migration but writes nothing to monitor, audit or
// history. Every exception, be it a bad name, a protected target or an unreadable server, becomes
// false. run_migration repeats the checks, so a new rule belongs in both places.
bool migration_precheck_passes(int source_server_id, const std::string& source_db, int target_server_id,
                               const std::string& target_db_name) {
  try {
    const std::string src_engine = migration_engine_of(source_server_id);
    const std::string tgt_engine = migration_engine_of(target_server_id);
    if (!_MIGRATION_ENGINE_PAIRS.count({src_engine, tgt_engine})) return false;
    const std::string src = restore::validate_restore_db_name(source_db, src_engine);
    const std::string tgt = restore::validate_restore_db_name(target_db_name, tgt_engine);
    db_engines::assert_not_protected_db(tgt);
    const auto a = metadata::get_server_credentials(source_server_id);
    const auto b = metadata::get_server_credentials(target_server_id);
    // The order matters: both credentials are tested for presence before they are dereferenced.
    return a && b && !target_is_source(source_server_id, *a, src, target_server_id, *b, tgt);
  } catch (const std::exception&) {
    return false;
  }
}

jobs::RunOutcome run_migration(int source_server_id, const std::string& source_db, int target_server_id,
                               const std::string& target_db_name, bool replace_if_exists, const std::string& user,
                               const MigrationOptions& options) {
  Run r;
  r.source_server_id = source_server_id;
  r.target_server_id = target_server_id;
  r.replace_if_exists = replace_if_exists;
  r.user = user;
  r.options = options;
  // Comes before the first refusal text, because tmsg() words messages in the monitor's language
  // and needs one to be set.
  jobs::task_status_update([](jobs::Record& ts) {
    if (!ts.contains("lang") || !ts["lang"].is_string() || ts["lang"].get<std::string>().empty())
      ts["lang"] = base::DEFAULT_LANGUAGE;
  });

  r.src_engine = migration_engine_of(source_server_id);
  r.tgt_engine = migration_engine_of(target_server_id);
  // The engines are checked before the names because the name rules depend on the engine. Returns
  // up to the name check happen before HistoryOnExit exists, so they leave no history line.
  if (!_MIGRATION_ENGINE_PAIRS.count({r.src_engine, r.tgt_engine})) {
    monitor_refusal(r, "❌ " + tmsg("Migration {src} → {tgt} is not supported.",
                                    {{"src", util::upper_ascii(r.src_engine)}, {"tgt", util::upper_ascii(r.tgt_engine)}}));
    return r.outcome;
  }
  try {
    // What the backup and the restore take as a name, a migration takes: one rule per engine.
    r.source_db = restore::validate_restore_db_name(source_db, r.src_engine);
    r.target_db_name = restore::validate_restore_db_name(target_db_name, r.tgt_engine);
  } catch (const std::invalid_argument& e) {
    spdlog::warn("run_migration: {}", e.what());
    monitor_refusal(r, "❌ " + tmsg("Invalid database name."));
    return r.outcome;
  }
  // The job's record says what this run copies, from where to where, until its line is written.
  jobs::JobWork named{.typ = "Migration",
                      .db = r.source_db,
                      .file = r.target_db_name,
                      .server_ids = {source_server_id, target_server_id}};
  named.user = user;
  jobs::JobWorkScope work(options.job_id.empty() ? std::nullopt : std::optional(options.job_id),
                          std::move(named));
  // From here on each return writes a history line, the preflight refusal just below included.
  const HistoryOnExit history{r};
  try {
    db_engines::assert_not_protected_db(r.target_db_name);
  } catch (const db_engines::PreflightError& e) {
    spdlog::error("run_migration preflight zablokował operację: [{}] {}", e.code, e.message());
    monitor_refusal(r, "🛡️ " + e.message());
    auth::log_audit(user, "migrate", "Migration blocked by preflight [" + e.code + "]: " + e.message(), false);
    return r.outcome;
  }

  r.start_time = now_seconds();
  r.temp_sql = temp_sql_path(r.source_db);
  r.source_name = display_name(source_server_id);
  r.target_name = display_name(target_server_id);
  work.update([&r](jobs::JobWork& w) {
    w.server = r.target_name;
    w.source_server = r.source_name;
    w.source_db = r.source_db;
  });
  // Clears what an earlier run left on the monitor: log, progress and error. The cancel_requested
  // flag is not among the keys set here, so a stop asked for during the preparation is still there
  // for the first check below.
  jobs::task_status_set(
      {{"running", true},
       {"message", "🔄 " + tmsg("Migration: {source_db} ({source_name}) → {target_db_name} ({target_name})",
                                {{"source_db", r.source_db},
                                 {"source_name", r.source_name},
                                 {"target_db_name", r.target_db_name},
                                 {"target_name", r.target_name}})},
       {"error", false},
       {"progress", 0},
       {"log", jobs::Record::array()},
       {"server_name", r.target_name},
       {"repository_name", tmsg("Migration")}});

  // The dump is ours on every path: removed after the import, on a stop and on a failure.
  util::ScopedTempPath temp_guard{fs::path(r.temp_sql)};
  try {
    if (r.stop()) {
      detail::monitor_stopped(r, tmsg("Stopped."));
      return r.outcome;
    }
    fs::create_directories(MIGRATION_TEMP_DIR());
    r.src_creds = load_creds(source_server_id, "No parameters for the source server id={id}");
    r.tgt_creds = load_creds(target_server_id, "No parameters for the target server id={id}");

    // Repeated here with the credentials this run will really use, and placed before the lock and
    // any strategy, since replacing the target would otherwise destroy the source.
    if (target_is_source(source_server_id, r.src_creds, r.source_db, target_server_id, r.tgt_creds,
                         r.target_db_name)) {
      monitor_refusal(r, "🛡️ " + tmsg("The target is the source database itself. Choose another target server or "
                                   "database name."));
      auth::log_audit(user, "migrate",
                      "Migration blocked: target " + r.target_db_name + " on " + r.target_name +
                          " is the source database.",
                      false);
      return r.outcome;
    }
    // One destructive run per target database, restores included.
    restore::TargetLock lock(restore::target_lock_key(r.tgt_engine, r.tgt_creds, r.target_db_name));
    // The throw leads to the general handler, so a busy target gives an audit row and an error
    // report. The lock object lives until the end of the try block: it spans the whole copy and
    // success_finish, and is destroyed before a handler below starts.
    if (!lock.held())
      throw std::runtime_error(tmsg("Another operation is writing database {db} on this server.",
                                    {{"db", r.target_db_name}}));

    // The cross-engine branch does its own finish and reporting, hence the return without
    // success_finish. Calling that here as well would report the run twice.
    if (is_cross_engine_pair(r.src_engine, r.tgt_engine)) {
      detail::cross_engine_branch(r);
      return r.outcome;
    }
    if (db_engines::engine_traits(r.src_engine).same_engine_copy == db_engines::SameEngineCopy::direct) {
      if (!detail::mssql_direct_branch(r)) return r.outcome;
    } else {
      detail::dump_source(r);
      std::error_code ec;
      // The size is read before the import because the dump is temporary, and the history line is
      // written after it is gone. If it cannot be read, copied_bytes stays empty and the run goes
      // on.
      if (const auto bytes = fs::file_size(r.temp_sql, ec); !ec) r.copied_bytes = static_cast<long long>(bytes);
      if (!detail::prepare_and_import(r)) return r.outcome;
    }
    success_finish(r);
  } catch (const detail::Stopped& s) {
    // Either flag is enough: the step that threw may know it touched the target, or the run may
    // have recorded it earlier. A plain exception carries no such flag, so the handler below
    // relies on r.target_touched alone.
    stopped(r, s.target_touched || r.target_touched);
  } catch (const std::exception& e) {
    // A stop that ended a client program shows as its failure: it is still a stop (not once the
    // swap began: the run then ends as it does).
    if (!r.finishing && r.stop()) {
      stopped(r, r.target_touched);
      return r.outcome;
    }
    failure(r, e.what());
  }
  return r.outcome;
}

}  // namespace brenmoor::app::migration
