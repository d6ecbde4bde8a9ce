#include "app/restore/restore_run.h"
#include "app/restore/restore_run_parts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <stdexcept>
#include <tuple>

#include "app/auth/audit.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/relanguage.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/run_changes.h"
#include "app/reporting/run_status.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/upload_origin.h"
#include "app/restore/lent_rights.h"
#include "app/restore/new_database_load.h"
#include "app/restore/pg_swap_session.h"
#include "app/restore/restore_extraction.h"
#include "app/restore/restore_support.h"
#include "app/restore/room_for_copy.h"
#include "app/restore/scratch_swap.h"
#include "archive/backup_naming.h"
#include "archive/kvz_archive.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/database_properties.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/preflight.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_feed.h"
#include "db_engines/script_guard.h"
#include "metadata/master_key.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "reports/report_metrics.h"
#include "storage/repository.h"
#include "util/heap.h"
#include "util/stage_clock.h"
#include "util/stopped.h"
#include "util/subprocess.h"
#include "util/text.h"

namespace brenmoor::app::restore {

namespace fs = std::filesystem;
using namespace run_parts;

namespace {

constexpr auto kCleanupLimit = std::chrono::seconds(5);

std::string translated_lines(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at <= text.size();) {
    const auto nl = std::min(text.find('\n', at), text.size());
    if (!out.empty() || at > 0) out += '\n';
    out += tmsg(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::optional<long long> id_number(const OptText& t) {
  return t ? std::optional(std::stoll(*t)) : std::nullopt;
}

// ---- small monitor writes ---------------------------------------------------------------------------

void monitor_stop(Run& r, const std::string& message) {
  r.outcome.status = "cancelled";
  r.outcome.message = "⛔️ " + message;
  jobs::task_status_set(
      {{"message", r.outcome.message}, {"running", false}, {"error", true}, {"cancel_requested", false}});
}

void monitor_refused(Run& r, const std::string& message, bool clear_stop) {
  r.outcome.status = "error";
  r.outcome.message = message;
  // Refused before it acted: its record says so, not a plain error.
  if (r.job_id) {
    jobs::JobTouch t;
    t.phase = "refused";
    jobs::_touch_job(*r.job_id, t);
  }
  jobs::Record f = {{"message", message}, {"running", false}, {"error", true}, {"progress", 0}};
  if (clear_stop) f["cancel_requested"] = false;
  jobs::task_status_set(f);
}


// ---- target ---------------------------------------------------------------------------------------

//! Whether the target exists, asked of the server itself. Fails closed: an unknown answer (too many
//! clients, a refused login) throws, and the run ends before anything is created or dropped.
void test_existed_before(Run& r) {
  try {
    // Asked of the server itself: the cached list hides names that look like test databases.
    r.existed_before = r.life->database_exists(r.restore_db);
  } catch (const std::exception& e) {
    throw std::runtime_error(tmsg("Cannot check whether database {db} exists on the target server: {details}",
                                  {{"db", r.restore_db}, {"details", e.what()}}));
  }
}

//! A property of the file's database that was not applied is a change of what the file asked for.
void note_properties(Run& r, const std::vector<std::string>& notes) {
  for (const auto& n : notes) {
    const std::string said = tmsg("Database property not restored: {details}", {{"details", n}});
    r.changes->add({"", 0, said});
    jobs::_append_task_log("⚠️ " + said);
  }
}

//! Scratch databases a killed run left for this target go; an aside one is kept and named.
void sweep_leftovers(Run& r) {
  if (r.swept) return;
  r.swept = true;
  try {
    for (const auto& l : sweep_scratch_leftovers(r.swap_server, r.restore_db))
      if (l.kind == "aside" && l.target == r.restore_db)
        jobs::_append_task_log(tmsg("Database {name} holds the content {db} had before an earlier restore.",
                                    {{"name", l.name}, {"db", r.restore_db}}));
  } catch (const std::exception& e) {
    spdlog::warn("run_restore: leftovers of {} not checked: {}", r.restore_db, e.what());
  }
}

//! A PostgreSQL load's login needs nothing of the script: made while its closing lines are decoded,
//! it is the one the scratch takes. One the server refuses is made (and refused) again at its place,
//! so the refusal says what it always said, at the point it always came.
void make_load_login_ahead(Run& r) {
  if (r.swap_server.engine != db_engines::PostgresAdapter::ENGINE) return;
  try {
    r.login = std::make_shared<db_engines::PgLoadLogin>(r.swap_server.conn);
  } catch (const db_engines::PgLoadLoginRefused& e) {
    spdlog::debug("restore {}: the load's login was not made ahead: {}", r.restore_db, e.what());
  }
}

//! Makes the marked scratch database the import loads into; the target is not touched. A name of the
//! panel's own that other accounts reach is refused (PreflightError) before anything is made.
void replace_target(Run& r) {
  // A new database loads in place only where nobody else could act in it while it loads.
  std::vector<std::string> others;
  if (!r.existed_before && loads_into_new_database(r.swap_server, r.restore_db, others)) {
    sweep_leftovers(r);
    create_new_database(r.swap_server, r.restore_db, r.props);  // leaves nothing when it throws
    r.into_new = true;
    r.scratch = r.restore_db;
    r.state = TargetState::scratch_made;
    jobs::task_status_set({{"progress", 30}});
    return;
  }
  if (!others.empty())
    spdlog::info("restore {}: {} may act in a database of that name; it loads through a scratch", r.restore_db,
                 db_engines::mysql_account_list(others));
  {
    sweep_leftovers(r);
    // Nobody but the panel and the server's administrators may reach the copy: the name is chosen so.
    const std::string scratch = own_scratch_name(r.swap_server, r.restore_db);
    r.scratch = scratch;
    r.state = TargetState::scratch_made;  // from the CREATE on, a database of that name is this run's
    // The login made ahead is the one the scratch is made for (and made owned by).
    if (r.login) db_engines::keep_pg_load_login(r.scratch, std::exchange(r.login, nullptr));
    std::vector<std::string> notes;
    try {
      create_scratch_database(r.swap_server, r.scratch, r.restore_db, r.props, notes);
    } catch (const db_engines::PgLoadLoginRefused&) {
      r.load_refused = true;  // the load's login comes first: no copy was made
      throw;
    } catch (const db_engines::PreflightError&) {
      db_engines::forget_pg_load_login(r.swap_server.conn, r.scratch);  // none took it
      r.state = TargetState::untouched;  // refused before the copy was made: nothing to remove
      throw;
    } catch (...) {
      db_engines::forget_pg_load_login(r.swap_server.conn,
                                       r.scratch);  // none took it (gone already when one did)
      throw;
    }
    note_properties(r, notes);
    jobs::task_status_set({{"progress", 30}});
  }
}

//! What removing the scratch database says: the target's state in plain words.
std::string drop_scratch_text(Run& r) {
  std::string why;
  const bool dropped = r.into_new ? drop_new_database(r.swap_server, r.scratch, why)
                                  : drop_scratch_database(r.swap_server, r.scratch, why);
  if (!dropped)
    return tmsg("The unfinished copy {scratch} could not be removed: {details}",
                {{"scratch", r.scratch}, {"details", why}}) +
           (r.existed_before ? " " + tmsg("The existing database {db} was left unchanged.", {{"db", r.restore_db}})
                             : "");
  r.state = TargetState::untouched;
  // A load refused before its first byte (a login the server would not make) left no copy to speak of.
  if (r.existed_before) return tmsg("The existing database {db} was left unchanged.", {{"db", r.restore_db}});
  if (r.load_refused) return tmsg("Database {db} was not created.", {{"db", r.restore_db}});
  // A database of that name someone else made meanwhile is theirs: the run says so, never "not created".
  bool stands = false;
  try {
    stands = !r.into_new && database_exists(r.swap_server, r.restore_db);
  } catch (const std::exception& e) {
    spdlog::warn("restore {}: whether it stands now is unknown: {}", r.restore_db, e.what());
  }
  return stands ? tmsg("The unfinished copy was removed; database {db} holds only what another account put there "
                       "meanwhile and was left as it is.",
                       {{"db", r.restore_db}})
                : tmsg("The unfinished copy was removed; database {db} was not created.", {{"db", r.restore_db}});
}

//! The one clean-up of a failure or a stop: this run's files go, and a scratch database (made or
//! loaded) goes; a swapped target stays. The target's state in plain words, "" when there is
//! nothing to say.
std::string clean_up(Run& r) {
  std::string text;
  switch (r.state) {
    case TargetState::scratch_made:
    case TargetState::loaded:
      text = drop_scratch_text(r);
      break;
    case TargetState::untouched:
      if (r.existed_before)
        text = tmsg("The existing database {db} was left unchanged.", {{"db", r.restore_db}});
      break;
    case TargetState::swapped:
      break;
  }
  remove_temp_files(r);
  return text;
}

//! A stop: before the scratch database was made the message says only that; after it, what became
//! of the target too. Its report goes out as every other ending's does.
void stopped(Run& r, std::string_view key) {
  const bool had_scratch = r.state == TargetState::scratch_made || r.state == TargetState::loaded;
  const std::string text = clean_up(r);
  monitor_stop(r, tmsg(key) + (had_scratch ? " " + text : ""));
  report_stop(r, text);
}

// ---- import ---------------------------------------------------------------------------------------

//! What to do when the target server lacks roles that own the backup's objects (PostgreSQL), or "".
std::string missing_owners(const Run& r) {
  if (db_engines::engine_traits(r.engine).clients != db_engines::ClientTools::pg) return "";
  try {
    const auto missing = db_engines::pg_script_owners_missing(r.swap_server.conn, r.sql_path);
    if (missing.empty()) return "";
    std::string roles;
    for (const auto& m : missing) roles += (roles.empty() ? "" : ", ") + m;
    return tmsg("The target server lacks the roles {roles} that own objects of this backup. Replay the "
                      "source server's roles dump on it first (an administrator replays it through /restore_roles; "
                      "roles dumps are kept under roles/<date>/<server>/ in the repository), then restore again.",
                      {{"roles", roles}});
  } catch (const std::exception& e) {
    spdlog::warn("restore {}: owners check: {}", r.restore_db, e.what());
    return "";
  }
}

//! The script into the scratch database through the engine's adapter (PostgreSQL: the SQL
//! executor, a pg_dump script in pieces over parallel connections). The server's lines and the
//! adapter's messages go to the monitor. False when a stop ended it; a failed statement throws
//! with the server's message.
bool import_script(Run& r) {
  const std::string src = r.db;
  auto on_line = [src](const std::string& line) {
    jobs::_append_task_log(line);
    metadata::log_debug("[" + src + "] " + line);
  };
  LoadProgress load(r.restore_db, 70, 90);
  auto on_progress = [&r, &load, on_line](int pct, const std::string& m) {
    if (pct == -1) {
      if (m.find("ERROR:") != std::string::npos) r.last_error_line = m;
      on_line(m);
    } else if (!m.empty()) {
      jobs::_append_task_log(m);
    } else {
      load.share(pct);
    }
  };
  r.io->on_script_bytes = [&load](std::uint64_t sent, std::uint64_t size) { load.bytes(sent, size); };
  struct Unhook {  // a load that failed before it took the report must not keep it
    db_engines::SqlScriptTransfer* io;
    ~Unhook() { io->on_script_bytes = nullptr; }
  } unhook{r.io};
  // Who owns what the load leaves is the load's own decision: it is told what the file names and,
  // for a database the copy replaces, that database's owner.
  std::string replaced;
  if (r.existed_before) {
    try {
      if (const auto old = r.life->read_database_properties(r.restore_db)) replaced = old->owner;
    } catch (const std::exception& e) {
      spdlog::warn("restore {}: owner of the database replaced not read: {}", r.restore_db, e.what());
    }
  }
  r.io->script_origin = {
      .proven = r.proven,
      .database = r.restore_db,
      .owner = r.props ? r.props->owner : "",
      .changes = r.changes,
      .replaced_owner = replaced,
      .properties = r.props ? std::make_shared<const db_engines::DatabaseProperties>(*r.props) : nullptr,
      // Rights lent on the database loaded are the journal's, each with its account, before they are lent.
      .lending = lending_journal(r.swap_server, r.scratch)};
  try {
    r.io->execute_sql_file(r.scratch, r.sql_path, on_progress, [&r] { return r.stop(); });
  } catch (const db_engines::ScriptImportFailed& e) {
    if (e.code == 3 && !e.first_error.empty()) {
      const std::string owners = missing_owners(r);
      throw std::runtime_error(tmsg("Import SQL failed: {error}", {{"error", e.first_error}}) +
                               (owners.empty() ? "" : ". " + owners));
    }
    throw std::runtime_error(tmsg("SQL import exited with code {code}", {{"code", std::to_string(e.code)}}) +
                             (r.last_error_line.empty() ? "" : ": " + r.last_error_line));
  } catch (const db_engines::PgLoadLoginRefused&) {
    r.load_refused = true;  // refused before its first statement: say only that
    throw;
  } catch (const util::Stopped&) {
    // Only the import's own stop answer, and only when a stop was asked for, is a stop.
    if (r.stop()) return false;
    throw;
  }
  if (const auto [connections, pieces] = r.io->last_import_spread(); pieces > 0)
    on_line(tmsg("Loaded over {connections} connections in {pieces} pieces.",
                 {{"connections", std::to_string(connections)}, {"pieces", std::to_string(pieces)}}));
  return true;
}

//! The loaded copy is counted exactly and only then takes the target's place. False, with the
//! target untouched, when a stop came before the swap began: from then on the swap runs to its end.
bool count_and_swap(Run& r) {
  util::StageClock clock;
  // Fresh statistics first, so the row figures of a just-loaded table are not 0.
  try {
    r.life->analyze_database(r.scratch);
  } catch (const std::exception& e) {
    spdlog::warn("restore {}: ANALYZE: {}", r.scratch, e.what());
  }
  clock.mark("ANALYZE");
  // A parallel load counted them on its own connections at its end.
  r.counts = r.io->take_import_counts(r.scratch);
  if (!r.counts) r.counts = count_tables_and_rows(r.swap_server, r.scratch);
  clock.mark("count");
  struct Said {  // once the database is kept or swapped, or the run ends otherwise
    util::StageClock& clock;
    const std::string& db;
    ~Said() { spdlog::info("restore {}: load stages after the load: {}", db, clock.text()); }
  } said{clock, r.restore_db};
  jobs::task_status_set({{"progress", 95}});
  r.finishing = std::make_unique<jobs::FinishingStep>(r.job_id);
  if (!r.finishing->entered()) return false;
  if (r.into_new) {
    // Rights given on the name while it loaded would let others' writes pass as the backup's.
    refuse_others_in_new_database(r.swap_server, r.restore_db);
    // The backup's comment, none included, in place of the run's mark; then the database is kept.
    try {
      r.life->set_database_comment(r.restore_db, r.props ? r.props->comment.value_or("") : "");
    } catch (const std::exception& e) {
      note_properties(r, {std::string("comment: ") + e.what()});
    }
    clock.mark("comment");
    keep_new_database(r.swap_server, r.restore_db);
    r.state = TargetState::swapped;
    clock.mark("kept");
    return true;
  }
  {
    const PgSwapSession one_session(r.swap_server);  // its questions and its move over one sign-in
    r.swap = swap_into_place(r.swap_server, r.scratch, r.restore_db);
  }
  r.state = TargetState::swapped;
  clock.mark("swap");
  // The backup's comment, none included: a PostgreSQL or MariaDB swap keeps the old database's one.
  const bool pg_props = r.props && (r.props->engine == db_engines::PostgresAdapter::ENGINE ||
                                    r.props->engine == db_engines::MysqlAdapter::ENGINE);
  // A PostgreSQL swap into a name that held nothing leaves no comment: none is none already.
  const bool none_left = r.engine == db_engines::PostgresAdapter::ENGINE && !r.swap.replaced_existing;
  if (r.props && (r.props->comment || (pg_props && !none_left))) {
    try {
      r.life->set_database_comment(r.restore_db, r.props->comment.value_or(""));
    } catch (const std::exception& e) {
      note_properties(r, {std::string("comment: ") + e.what()});
    }
  }
  return true;
}

void fail(Run& r, const std::string& error) {
  std::string msg = "❌ " + tmsg("Restore error: {details}", {{"details", error}});
  spdlog::error("[{}] {}", reporting::_history_timestamp(now_seconds()), msg);
  // The scratch database alone goes: the target was never touched.
  std::string outcome = error;  // what the report's status says: the error and the target's fate
  if (const std::string text = clean_up(r); !text.empty()) {
    // A server's error often ends without a full stop: the target's fate is a sentence of its own.
    for (std::string* m : {&msg, &outcome}) {
      m->erase(m->find_last_not_of(" \n") + 1);
      if (!m->ends_with('.') && !m->ends_with('!') && !m->ends_with('?')) *m += '.';
      *m += " " + text;
    }
  }
  r.outcome.status = "error";
  r.outcome.message = msg;
  jobs::task_status_set({{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}});
  jobs::_append_task_log(msg);
  reporting::log_history("Restore", r.db, r.file, "ERROR", r.user,
                         reporting::history_server_id(r.server_id ? nlohmann::json(*r.server_id) : nlohmann::json()),
                         r.archive_bytes);
  auth::log_audit(r.user, "restore", "Restore error " + r.restore_db + " from file " + r.file + ": " + error,
                  false);

  const std::string lang = reporting::_get_report_language();
  auto row = first_cells(r, lang);
  const std::string said = reporting::in_language(outcome, r.lang(), lang);
  row.insert(row.end(), {"-", "-", "-", base::get_text(lang, "Error: {details}", {{"details", said}})});
  auto ro = report_options(r, lang);
  ro.email_subject = base::get_text(lang, "Report subject restore error",
                                    {{"db", r.restore_db}, {"timestamp", reporting::report_time_text(lang)}});
  ro.email_body = base::get_text(lang, "Report body restore error", mail_values(r, lang, "err", said));
  ro.metadata = {{"source_db", r.db}, {"target_db", r.restore_db}, {"file", r.file}, {"error", error}};
  const std::string title = base::get_text(lang, "Restore report title", {{"db", r.restore_db}});
  reporting::finalize_operation_report("restore", title, r.user, reporting::_restore_report_headers(lang),
                                       {row}, restore_pdf(title, lang), ro);
}

void blocked_before_drop(Run& r, const db_engines::PreflightError& e, const char* log_prefix) {
  spdlog::error("{} [{}] {}", log_prefix, e.code, e.message());
  monitor_refused(r, "🛡️ " + e.message(), true);
  auth::log_audit(r.user, "restore", "Restore blocked before DROP [" + e.code + "]: " + e.message(), false);
  clean_up(r);
}

// ---- the guarded section ---------------------------------------------------------------------------

std::optional<Record> guarded(Run& r) {
  if (r.stop()) {
    monitor_stop(r, tmsg("Operation stopped."));
    return std::nullopt;
  }
  TargetLock lock(target_lock_key(r.engine, r.conn, r.restore_db));
  const auto effective_repo = repository_files::_effective_repository_id(r.repository_id);
  const auto repo = repository_files::repository_for(effective_repo);
  try {
    if (!lock.held())
      throw db_engines::PreflightError(
          "target_busy",
          tmsg("Another restore into database {db} on this server is running.", {{"db", r.restore_db}}));
    db_engines::assert_safe_filename(r.file);
    db_engines::assert_backup_extension(r.file);
    std::string key = util::trim(r.opt.encryption_key_override.value_or(""));
    if (key.empty()) key = util::trim(metadata::_backup_encryption_key());
    if (repository_files::_is_kvz_backup(r.file) && key.empty())
      throw db_engines::PreflightError("missing_key",
                                       tmsg("Restoring a .kvz archive needs the encryption key (Fernet)."));
    if (!r.opt.local_archive_path && !repo.exists(r.archive_path))
      throw db_engines::PreflightError("file_missing",
                                       tmsg("The archive file does not exist: {path}", {{"path", r.archive_path}}));
  } catch (const db_engines::PreflightError& e) {
    blocked_before_drop(r, e, "run_restore preflight (przed DROP) zablokował operację:");
    return std::nullopt;
  }
  r.clock.mark("checks");
  spdlog::info("Rozpoczynam przywracanie bazy {} z pliku {}", r.restore_db, r.file);
  jobs::task_status_set({{"progress", 10}});

  if (r.opt.local_archive_path) {
    r.local_archive = *r.opt.local_archive_path;
    r.temps.push_back(r.local_archive);
    // A file straight from the upload form was not made by this panel either.
    if (!r.opt.administrator) {
      blocked_before_drop(r, db_engines::PreflightError("upload_origin", tmsg("Restoring an uploaded file needs the administrator role.")),
                          "run_restore:");
      return std::nullopt;
    }
    // Its bytes decide whether it is the panel's own, as for a file in a repository.
    try {
      r.proven = repository_files::made_by_this_panel(r.local_archive);
    } catch (const std::exception& e) {
      spdlog::warn("restore: uploaded {} not hashed: {}", r.file, e.what());
    }
    std::error_code ec;
    r.archive_size_kb = fs::is_regular_file(r.local_archive, ec)
                            ? std::max<long long>(1, fs::file_size(r.local_archive, ec) / 1024)
                            : 0;
  } else {
    try {
      auto opened = repository_files::open_backup_for_load(r.db, r.file, r.path_server, r.repository_id,
                                                           {.user = r.user, .administrator = r.opt.administrator},
                                                           r.lang());
      r.local_archive = opened.path;
      r.archive_size_kb = opened.size_kb;
      r.proven = opened.proven;
      if (opened.copy) r.temps.push_back(r.local_archive);
    } catch (const repository_files::UploadLoadRefused& e) {
      blocked_before_drop(r, db_engines::PreflightError("upload_origin", e.what()), "run_restore:");
      return std::nullopt;
    }
  }
  {
    std::error_code ec;
    const auto bytes = fs::file_size(r.local_archive, ec);
    if (!ec) r.archive_bytes = static_cast<long long>(bytes);
  }
  try {
    db_engines::assert_backup_file_present(r.local_archive, 1);
  } catch (const db_engines::PreflightError& e) {
    blocked_before_drop(r, e, "run_restore preflight lokalnego archiwum:");
    return std::nullopt;
  }
  r.clock.mark("archive at hand");
  if (!r.life || !r.io)
    throw std::runtime_error(
        tmsg("Restore target engine {engine} is not supported yet.", {{"engine", util::upper_ascii(r.engine)}}));
  test_existed_before(r);
  jobs::task_status_set({{"restore_db_existed_before", r.existed_before}});
  r.clock.mark("target looked up");

  // The archive is opened and its SQL checked before the target is touched: a wrong key, a damaged
  // archive or a script with client commands leaves the target as it was.
  const std::string extracting = "🗜️ " + tmsg("Extracting backup: {file}", {{"file", r.file}});
  jobs::task_status_set({{"message", extracting}, {"progress", 20}});
  jobs::_append_task_log(extracting);
  // An engine that loads a script while it is written gets the .kvz backup's SQL as it is decoded:
  // the scratch database is made once the script's closing lines (its recorded properties) are
  // there, and the import checks each part before it sends it, so a refused line still never runs
  // and everything before it lived only in the scratch.
  std::optional<Extraction> extraction;
  r.io->parallel_load = true;
  r.io->script_origin.database = r.restore_db;
  try {
    if (repository_files::_is_kvz_backup(r.file) && r.io->loads_while_written()) {
      r.sql_path = repository_files::_new_extract_target().release().string();
      r.temps.push_back(r.sql_path);
      extraction.emplace(r.local_archive, r.sql_path,
                         repository_files::_kvz_backup_key(r.opt.encryption_key_override), r.job_id);
      sweep_leftovers(r);  // while the script's closing lines are decoded
      r.clock.mark("leftovers settled");
      make_load_login_ahead(r);
      r.clock.mark("load login made");
      if (extraction->feed->wait_tail(db_engines::kPropertiesTailBytes, [&r] { return r.stop(); }).failed) extraction->finish();
      // Its header too, which tells whether pg_dump's closing line must be there.
      if (extraction->feed->wait_beyond(db_engines::kPgDumpHeaderBytes, [&r] { return r.stop(); }).failed)
        extraction->finish();
    } else {
      r.sql_path = repository_files::_extract_sql_from_backup_file(
          r.file, r.local_archive, r.opt.encryption_key_override, [&r] { return r.stop(); });
      r.temps.push_back(r.sql_path);
      // The adapter reads the script as its import will (PostgreSQL: the check and the places it
      // may be cut for a parallel import, in one pass).
      r.io->check_script_file(r.sql_path);
    }
    r.clock.mark("script opened");
  } catch (const archive::Cancelled&) {
    stopped(r, "Operation stopped.");
    return std::nullopt;
  }
  r.props = db_engines::find_database_properties(r.sql_path);
  // A dump this panel's backup made, or any script whose header says pg_dump wrote it, ends with
  // pg_dump's closing line; without it the dump was cut.
  const bool pg_dump_made = r.props
                                ? r.props->engine == "postgres"
                                : r.engine == "postgres" && db_engines::pg_dump_header_present(r.sql_path);
  if (pg_dump_made && !db_engines::pg_dump_closing_line_present(r.sql_path)) {
    blocked_before_drop(
        r,
        db_engines::PreflightError("dump_incomplete",
                                   tmsg("The backup's dump lacks pg_dump's closing line: it was cut short and is "
                                        "not restored.")),
        "run_restore preflight (niepełny zrzut):");
    return std::nullopt;
  }
  if (r.stop()) {
    stopped(r, "Operation stopped.");
    return std::nullopt;
  }
  try {
    check_room_for_second_copy(r.conn, *r.life, r.sql_path, r.restore_db);
  } catch (const db_engines::PreflightError& e) {
    blocked_before_drop(r, e, "run_restore preflight (miejsce na dysku):");
    return std::nullopt;
  }
  r.clock.mark("room checked");

  try {
    replace_target(r);
  } catch (const db_engines::PreflightError& e) {
    // A copy nobody but the panel could reach cannot be had on this server: refused before anything.
    if (r.state != TargetState::untouched) throw;
    blocked_before_drop(r, e, "run_restore preflight (kopia osiągalna dla innych kont):");
    return std::nullopt;
  }
  jobs::task_status_set({{"progress", 50}});
  r.clock.mark("scratch made");

  bool imported = false;
  try {
    if (extraction) r.io->script_feed = extraction->feed;
    imported = !r.stop() && import_script(r);
    if (extraction) extraction->finish();
  } catch (const db_engines::ScriptFeedFailed&) {
    try {
      extraction->finish();  // the decoding's own error says what went wrong
    } catch (const archive::Cancelled&) {
    }
    if (!r.stop()) throw;
  }
  if (!imported) {
    stopped(r, "Operation cancelled.");
    return std::nullopt;
  }
  r.clock.mark("load");
  // Owner, privileges and settings came with the load, once its data was in (a REVOKE CONNECT or
  // a read-only default would stop the import itself) and judged by its rules, before the swap.
  r.state = TargetState::loaded;
  if (r.stop()) {
    stopped(r, "Operation cancelled.");
    return std::nullopt;
  }
  const RemovalBeside removal(std::exchange(r.temps, {}));  // the script is read; nothing after this needs it
  try {
    if (!count_and_swap(r)) {
      stopped(r, "Operation cancelled.");
      return std::nullopt;
    }
  } catch (const util::Stopped&) {
    // Seen while the swap waited for the target's locks: the target is as it was.
    if (!r.stop() || r.state == TargetState::swapped) throw;
    stopped(r, "Operation cancelled.");
    return std::nullopt;
  }
  r.clock.mark("count and swap");
  // A stop that came during the swap is told it came too late: the restore is complete.
  auto row = succeed(r);
  r.clock.mark("report");
  return row;
}

}  // namespace

RestoreOutcome run_restore(const std::string& db, const std::string& file, const std::string& user,
                           const RestoreOptions& options) {
  const util::RunHeap heap;  // first, so that it goes last
  Run r;
  r.start_time = now_seconds();
  r.db = db;
  r.file = file;
  r.user = user;
  r.opt = options;
  if (options.job_id && !util::trim(*options.job_id).empty()) r.job_id = util::trim(*options.job_id);
  if (r.stop()) {
    monitor_stop(r, tmsg("Operation cancelled by user."));
    return r.outcome;
  }
  r.server_id = option_id_text(options.server_id, "server");
  r.repo_id_text = option_id_text(options.repository_id, "repository");
  r.repository_id = id_number(r.repo_id_text);
  const std::string target = options.target_db && !options.target_db->empty() ? *options.target_db : db;
  // A restore writes to a registered server only, never to the panel's own metadata server.
  if (!r.server_id) {
    monitor_refused(r, "❌ " + tmsg("No server was chosen."), false);
    return r.outcome;
  }
  {
    r.creds = metadata::get_server_credentials(*r.server_id);
    if (r.creds) r.engine = r.creds->engine;
  }
  try {
    r.restore_db = validate_restore_db_name(util::trim(target), r.engine);
  } catch (const std::invalid_argument& e) {
    spdlog::warn("run_restore: {}", e.what());
    monitor_refused(r, "❌ " + tmsg("Invalid database name."), false);
    return r.outcome;
  }
  try {
    db_engines::assert_not_protected_db(r.restore_db, db_engines::APP_METADATA_DB());
  } catch (const db_engines::PreflightError& e) {
    spdlog::error("run_restore preflight zablokował operację: [{}] {}", e.code, e.message());
    monitor_refused(r, "🛡️ " + e.message(), false);
    auth::log_audit(user, "restore", "Restore blocked by preflight [" + e.code + "]: " + e.message(), false);
    return r.outcome;
  }
  r.target_server_name =
      r.server_id ? metadata::get_server_name(*r.server_id).value_or("") : tmsg("Default server");
  r.repo_name = repository_shown_name(r.repo_id_text);
  r.path_server = option_id_text(options.source_server_id, "server");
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
  if (!r.creds)
    throw std::invalid_argument(tmsg("Cannot load the parameters of server id={id}", {{"id", *r.server_id}}));
  r.conn = *r.creds;
  try {
    r.adapter = db_engines::get_adapter(r.engine, r.conn);
    r.life = dynamic_cast<db_engines::DatabaseLifecycle*>(r.adapter.get());
    r.io = dynamic_cast<db_engines::SqlScriptTransfer*>(r.adapter.get());
  } catch (const std::invalid_argument&) {
    // No adapter: refused below, after the preflight checks, as an engine restore does not serve.
  }
  r.swap_server.engine = r.engine;
  // Once the swap has begun a job's stop is answered that it is finishing, so only a process stop
  // may end the swap's wait (the swap is then rolled back, or finished or undone at the next start).
  r.swap_server.stop = [] { return jobs::stopping(); };
  r.swap_server.conn = r.creds ? *r.creds : r.conn;
  r.swap_server.drop_old_after_answer = true;
  r.archive_path = repository_files::resolve_backup_file_path(db, file, r.path_server, r.repository_id);
  r.archive_size_kb = 0;
  // From here to its last line the job's record says what this run restores, from where: a kill
  // leaves it there for the History line, the report and the record the next start writes.
  jobs::JobWork named{.typ = "Restore", .db = r.restore_db, .file = file, .server_ids = {}};
  if (auto sid = reporting::history_server_id(nlohmann::json(*r.server_id))) named.server_ids.push_back(*sid);
  named.user = user;
  named.backup_file = file;
  named.server = r.target_server_name;
  // An uploaded file came from the browser, never from a repository.
  named.repository = options.local_archive_path ? "\u2014" : r.repo_name;
  if (!options.local_archive_path)
    named.repository_id = repository_files::_effective_repository_id(r.repository_id);
  named.source_db = db;
  named.source_server = r.source_server_name;
  const jobs::JobWorkScope work(r.job_id, std::move(named));
  try {
    r.outcome.row = guarded(r);
  } catch (const std::exception& e) {
    // Fixed English texts from below (a wrong key, a hint after a client's error) are shown in
    // the run's language, line by line.
    fail(r, translated_lines(e.what()));
    r.outcome.row.reset();
    r.clock.mark("failure recorded");
  }
  // No load login outlives its run: one a scratch still holds (its drop failed) is dropped now, or
  // shut and left to the journal's settling.
  if (!r.scratch.empty()) db_engines::forget_pg_load_login(r.swap_server.conn, r.scratch);
  r.login.reset();
  spdlog::info("restore {}: stages ({}): {}", r.restore_db, r.outcome.status, r.clock.text());
  return r.outcome;
}

}  // namespace brenmoor::app::restore
