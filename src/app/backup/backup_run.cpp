/*
 * Runs one database backup from name check to report, passing a single Run record through the
 * stages, each of which reads fields the earlier ones filled. run_backup calls prepare for
 * credentials, names and paths, then either dumps and packs side by side or one after the other,
 * then uploads, records the stored file and reports. The dump goes by pg_dump or by the engine's
 * adapter, as the engine's traits say, while a poller turns the file's growth into progress.
 * Monitor state is shared through the task status, which the stages, the poller and the upload's
 * pulse thread write. Stages signal trouble by throwing; run_backup turns a stop into a cancelled
 * result and other exceptions into an error record, and the local temporary files are removed on
 * the way out.
 */
#include "app/backup/backup_run.h"
#include "app/backup/backup_run_parts.h"
#include "app/jobs/stage_progress.h"

#include "app/repository_files/backup_location.h"
#include "app/repository_files/written_backups.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/auth/audit.h"
#include "app/core/staging.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/report_settings.h"
#include "app/dashboard/chart_cache.h"
#include "app/reporting/retention_metrics.h"
#include "metadata/active_repository.h"
#include "archive/backup_naming.h"
#include "archive/dump_progress.h"
#include "archive/kvz_archive.h"
#include "archive/kvz_follow.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/postgres/pg_confined_load.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "db_engines/base.h"
#include "db_engines/capabilities.h"
#include "db_engines/child_process.h"
#include "db_engines/postgres/db_size.h"
#include "db_engines/database_properties.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "storage/repository.h"
#include "util/files.h"
#include "util/heap.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::app::backup {

namespace fs = std::filesystem;
namespace jobs = app::jobs;
using base::TextValues;
using OptText = std::optional<std::string>;

namespace run_parts {

// Strips spaces, tabs, CR and LF from both ends. Blank text returns early, because a start of npos
// would make substr throw.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Wall-clock seconds with their fraction. Callers subtract two readings to get a duration, so the
// value itself has no further use to them.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Scales, rounds to the nearest whole number and scales back: 3.14159 becomes 314.159, then 314,
// then 3.14.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The language is read from the monitor's record on each call, so a text built later in the run
// follows the record as it then stands. A missing, empty or non-text entry gives the default
// language.
std::string monitor_lang() {
  auto l = jobs::task_status_get("lang");
  if (l.is_string() && !l.get<std::string>().empty()) return l.get<std::string>();
  return base::DEFAULT_LANGUAGE;
}

std::string tmsg(std::string_view key, const TextValues& values) { return jobs::_task_msg(key, values); }

//! The row of the run's engine (known once the capability check passed).
const db_engines::EngineTraits& engine_of(const Run& r) { return db_engines::engine_traits(r.server_engine); }

}  // namespace run_parts

using namespace run_parts;

namespace {


// Brings an id that may arrive as a number, a text or null to one text form: 7 and " 7 " both give
// "7", null gives "". Other JSON is dumped as it is, so 7.0 gives "7.0", which whole() then
// refuses.
std::string id_text(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return trim(v.get<std::string>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return trim(v.dump());
}

// Accepts digits only, so "-5", "7.0" and "" give no value, while "007" gives 7. The limit of 18
// digits keeps std::stoll inside the range of long long, so it cannot throw here.
std::optional<long long> whole(const std::string& t) {
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return std::nullopt;
  return std::stoll(t);
}

// An empty id and "0" both mean that no registered server was chosen; the run then connects with
// the db_* settings. A text that is no number still counts as a server here, and its lookup
// decides.
bool has_server(const nlohmann::json& server_id) {
  const auto t = id_text(server_id);
  return !t.empty() && t != "0";
}

//! The active repository: the argument when it reads as a whole number, else the setting.
std::optional<long long> effective_repository_id(const nlohmann::json& repository_id) {
  if (auto v = whole(id_text(repository_id))) return v;
  return metadata::_effective_repository_id(std::optional<long long>{});
}

// ---- preparation ---------------------------------------------------------------------------------

void prepare(Run& r) {
  // The order matters: the repository is tested first, then the engine becomes known, then the
  // database name is checked against that engine, and only then are file names and folders derived
  // from it.
  const auto& cfg = base::base_config();
  r.rid = effective_repository_id(r.opt.repository_id);
  const std::string rid_text = r.rid ? std::to_string(*r.rid) : "";
  r.repo = repository_files::chosen_repository(r.rid);
  try {
    // A refusal carries a message key instead of a finished text, so it is translated here and
    // passed on as the error run_backup reports.
    r.repo->check_writable();
  } catch (const storage::WriteRefused& e) {
    throw std::runtime_error(tmsg(e.key()));
  }

  const std::string sid = id_text(r.opt.server_id);
  OptText server_name = has_server(r.opt.server_id) ? metadata::get_server_name(sid) : std::nullopt;
  // A repository with an id but no stored name is shown by its number, for example "Repo 7".
  // Without an id the monitor says that the settings' repository is in use.
  std::string repo_name = r.rid ? metadata::get_repository_name(rid_text).value_or("Repo " + rid_text)
                                : tmsg("Active (settings)");
  const std::string start_msg = "📦 " + tmsg("Backup database: {db}", {{"db", r.db}});
  jobs::task_status_update([&](jobs::Record& t) {
    t["running"] = true;
    t["message"] = start_msg;
    t["error"] = false;
    // Progress that is already a number is kept, so a run that follows another in the same task
    // does not throw the bar back to 0.
    if (!t.contains("progress") || !t["progress"].is_number()) t["progress"] = 0;
    // The log is carried over from the record and shortened from its oldest end to the kept
    // length, so lines of preceding work stay visible. Anything but an array is replaced by an
    // empty one.
    jobs::Record log = t.contains("log") && t["log"].is_array() ? t["log"] : jobs::Record::array();
    while (log.size() > static_cast<std::size_t>(jobs::_TASK_STATUS_LOG_KEEP)) log.erase(log.begin());
    t["log"] = log;
    t["current_db"] = r.db;
    t["server_name"] = server_name.value_or("");
    t["repository_name"] = repo_name;
  });
  r.server_name = server_name.value_or("");
  r.repository_name = repo_name;

  // Engine first: the name rules depend on it, and no path or command is built before they pass.
  if (has_server(r.opt.server_id)) {
    // From here on r.creds tells the two cases apart: filled for a registered server, empty when
    // the connection comes from the settings. The dump and the properties step both branch on it.
    r.creds = metadata::get_server_credentials(sid);
    if (!r.creds) throw std::runtime_error(tmsg("Cannot load the parameters of server id={id}", {{"id", sid}}));
    r.server_engine = db_engines::normalize_engine_name(r.creds->engine);
    try {
      // This check has to come before engine_of is used, since the traits row is looked up by the
      // engine's name and counts as known only once the engine is accepted.
      db_engines::assert_backup_engine_supported(r.server_engine);
    } catch (const db_engines::EngineCapabilityError& e) {
      throw std::runtime_error(tmsg(e.message_key, e.fmt));
    }
    // Only the pg_dump road reads these separate connection fields. The adapter road takes r.creds
    // whole, so for other engines they are left alone.
    if (engine_of(r).dump_road == db_engines::DumpRoad::pg_dump) {
      r.host = r.creds->host;
      // A stored port of 0 means unset and becomes PostgreSQL's usual 5432.
      r.port = std::to_string(r.creds->port ? r.creds->port : 5432);
      r.dbuser = db_engines::login_user(r.server_engine, r.creds->username);
      r.pg_pass = r.creds->password;
    }
  } else {
    // No server chosen: each part comes from its own setting with its own fallback, so a partly
    // filled set of settings still gives a complete connection. r.creds stays empty.
    r.host = metadata::_opt("db_host").value_or(cfg.SERVER);
    r.port = metadata::_opt("db_port").value_or("5432");
    r.dbuser = metadata::_opt("db_user").value_or("postgres");
    r.pg_pass = metadata::_opt("db_password").value_or(cfg.PGPASSWORD);
  }
  validate_backup_db_name(r.db, r.server_engine);

  const fs::path temp_dir = core::_app_temp_root();
  fs::create_directories(temp_dir);
  archive::NameOptions no;
  // The server's number and name go into the naming options only for a nonzero whole id; otherwise
  // the file name is built without them.
  if (auto v = whole(sid); v && *v != 0) {
    no.server_id = *v;
    no.server_name = server_name;
  }
  r.filename = archive::build_backup_sql_filename(metadata::_opt("backup_filename_pattern"), r.db, no);
  // Only the second part of the plan, the archive's file extension, is used here. The key itself
  // is fetched again when the archive is made.
  auto plan = archive::_backup_compression_plan(metadata::_backup_encryption_key(),
                                                metadata::process_master_key());
  r.ext = plan.second;
  r.compressed_name = r.filename;
  // Replaces each ".sql" in the name, not just the last: with the extension ".kvz", "shop.sql"
  // becomes "shop.kvz". The search starts over from the beginning each time, so the extension must
  // not itself contain ".sql" or the loop would not end.
  for (std::size_t pos; (pos = r.compressed_name.find(".sql")) != std::string::npos;)
    r.compressed_name.replace(pos, 4, r.ext);
  const long long server_no = whole(sid).value_or(0);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Local names carry the server number and a nanosecond time, as in s3_1700000000000000000_shop,
  // so that backups of equally named databases, or repeated ones, do not meet in the shared
  // temporary folder. The name in the repository has no such prefix.
  const std::string stem =
      "s" + std::to_string(server_no) + "_" + std::to_string(ns) + "_" + fs::path(r.filename).stem().string();
  r.local_sql_path = (temp_dir / (stem + ".sql")).string();
  r.local_archive_path = (temp_dir / (stem + r.ext)).string();
  // The side-by-side road writes here and renames to local_archive_path at the end, so a file
  // under the final local name is one whose dump passed its checks.
  r.writing_archive_path = (temp_dir / (stem + ".writing" + r.ext)).string();

  OptText folder;
  // With a server the target is its folder and then the database's; without one the database's
  // folder lies directly in the repository.
  if (has_server(r.opt.server_id)) folder = server_folder_name(server_no, server_name);
  r.target_dir = folder ? r.repo->path_of(*folder, r.db) : r.repo->path_of(r.db);
  r.final_path = r.repo->below(r.target_dir, r.compressed_name);
  r.repo->makedirs(r.target_dir);  // a bucket's folders come with the object: nothing to make
  if (!r.repo->reachable())  // the service's or the share's own words say why
    throw std::runtime_error(tmsg("Cannot access backup folder in repository.") + " " + r.repo->test_access().second);
}

// ---- dump ------------------------------------------------------------------------------------------

archive::MonitorAccess monitor_access(Run& r) {
  // The poller gets at the monitor only through these callbacks. Entries of an unexpected type
  // read as not running or as empty text. set_progress holds the Run by reference, so the Run must
  // outlive the poller.
  archive::MonitorAccess m;
  m.running = [] {
    auto v = jobs::task_status_get("running");
    return v.is_boolean() && v.get<bool>();
  };
  m.message = [] {
    auto v = jobs::task_status_get("message");
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  m.set_progress = [&r](int p) { r.emit(p); };
  m.set_message = [](const std::string& msg) { jobs::task_status_set({{"message", msg}}); };
  return m;
}

// Turns the bar's position between 5 and 45 into a share of the dump: position 25 gives (25 - 5) /
// 40 = 50%. The result is held between 1 and 98, so the text does not claim completion while the
// dump still runs. The name is copied, so the builder does not depend on the Run.
archive::DumpMessageBuilder dump_message_builder(const Run& r) {
  const std::string db = r.db;
  return [db](std::uint64_t bytes, int pct, std::uint64_t) {
    const int percent = std::min(98, std::max(1, static_cast<int>((pct - 5) / 40.0 * 100)));
    return "📥 " + tmsg("Dumping database: {db}: {size} ({percent}%)",
                        {{"db", db},
                         {"size", reporting::_format_byte_size(static_cast<long long>(bytes))},
                         {"percent", std::to_string(percent)}});
  };
}

//! How long a dump may go without its file growing or its program saying anything before it is
//! ended as stalled (a lock it waits on, a server that stopped answering). The setting
//! `dump_stall_seconds`; 30 minutes when unset or not positive.
std::chrono::milliseconds dump_stall_limit() {
  const long long s = metadata::_opt_int("dump_stall_seconds", 1800);
  return std::chrono::seconds(s > 0 ? s : 1800);
}

//! The message of a dump ended by its stall limit.
std::string stalled_dump_text(const Run& r, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return tmsg("The dump of {db} made no progress for {seconds} s and was stopped (stalled).",
              {{"db", r.db}, {"seconds", std::to_string(seconds)}});
}

void dump_with_adapter(Run& r) {
  // Three parties work together here: the adapter writes the script, the poller watches the file
  // grow, and on_progress passes on what the adapter says. The poller is stopped before the
  // outcome is passed on, so that it does not go on writing to a monitor that has moved to another
  // stage.
  const std::string dump_msg = "📥 " + tmsg(engine_of(r).dump_start_key, {{"db", r.db}});
  r.emit(5, dump_msg);
  jobs::_append_task_log(dump_msg);
  auto adapter = db_engines::get_adapter(r.server_engine, r.creds.value_or(base::ServerCredentials{}));
  // Writing a script is an optional ability of an adapter. The cast gives null where it is
  // lacking, and the run ends before a poller or a child process exists.
  auto* transfer = dynamic_cast<db_engines::SqlScriptTransfer*>(adapter.get());
  if (!transfer) {
    throw std::runtime_error(util::upper_ascii(r.server_engine) + " adapter does not support export_database_sql");
  }
  auto stop = std::make_shared<archive::StopEvent>();
  auto poller = archive::_poll_growing_file_progress(r.local_sql_path, stop, 5, 45, std::int64_t{0},
                                                     dump_message_builder(r), [&r](int p, const std::string& m) { r.emit(p, m); },
                                                     monitor_access(r));
  // The job id is copied into both hooks. Each child the adapter starts is registered under that
  // id while it runs, which is how a cancel of the job finds the process, and is taken off again
  // at its end.
  const auto jid = r.jid();
  transfer->_register_proc = [jid](const std::shared_ptr<util::Subprocess>& p) { jobs::_register_cancelable_proc(p, jid); };
  transfer->_unregister_proc = [jid](const std::shared_ptr<util::Subprocess>& p) { jobs::_unregister_cancelable_proc(p, jid); };
  const auto stall_limit = dump_stall_limit();
  transfer->_stall_limit = stall_limit;
  auto on_progress = [&r](int percent, const std::string& message) {
    r.check_cancel();
    // Scales the adapter's 0 to 100 onto the dump's part of the bar: 60 gives 27, 100 gives 45,
    // and anything below 12 is lifted to 5.
    const int pct = std::min(45, std::max(5, static_cast<int>(percent * 0.45)));
    std::optional<std::string> msg;
    if (!message.empty()) {
      msg = message.substr(0, 300);
      jobs::_append_task_log(*msg);
    }
    auto cur = jobs::task_status_get("progress");
    // The poller moves the same bar, so the higher of the current and the new value is sent; a
    // report that lags behind the file's growth does not pull the bar back.
    r.emit(std::max(cur.is_number() ? cur.get<int>() : 0, pct), msg);
  };
  const double start = now_seconds();
  try {
    // The dump file is created by the child runner, private (0600) at open; one made here first
    // would be truncated by that open, and ext4 then writes the whole dump back to disk while
    // the child exits, only for the file to be deleted after compression.
    transfer->export_database_sql(r.db, r.local_sql_path, on_progress, [&r] { return r.cancelled(); });
  } catch (const jobs::BackupCancelled&) {
    // Already in the run's own terms, so it is passed on unchanged once the poller has been told
    // to end.
    stop->set();
    poller.wait_for(3);
    throw;
  } catch (const db_engines::ChildStalled&) {
    // A stall becomes an ordinary error with its own text, so the backup is recorded as failed and
    // not as cancelled by the user.
    stop->set();
    poller.wait_for(3);
    throw std::runtime_error(stalled_dump_text(r, stall_limit));
  } catch (const util::Stopped&) {
    // The engine's own stop answer.
    stop->set();
    poller.wait_for(3);
    throw jobs::BackupCancelled("cancelled during SQL export");
  } catch (const std::runtime_error&) {
    // Other runtime errors keep the adapter's message, which becomes the details of the error
    // record. This handler stands last because the ones above give their cases a different
    // meaning.
    stop->set();
    poller.wait_for(3);
    throw;
  }
  stop->set();
  poller.wait_for(3);
  r.elapsed_dump = round2(now_seconds() - start);
  // The adapter lives only in this function, so its warnings are copied into the Run now; the
  // notes and the report need them after the upload.
  r.export_warnings = transfer->export_warnings();
  r.check_cancel();
}

void dump_with_pg_dump(Run& r) {
  const auto settings = db_engines::pg_tool_settings([](const std::string& k) { return metadata::_opt(k); });
  // The id used for choosing the client tools: the credentials' own when nonzero, else the one
  // from the options, and none at all when the connection comes from the settings.
  const std::optional<int> sid =
      r.creds ? std::optional<int>(r.creds->id ? r.creds->id : static_cast<int>(whole(id_text(r.opt.server_id)).value_or(0)))
              : std::nullopt;
  std::optional<db_engines::Credentials> creds = r.creds;
  // The checks and the tool selection take a credentials record, so one is put together from the
  // settings' fields. A port text that is no whole number falls back to 5432.
  if (!creds) {
    db_engines::Credentials c;
    c.host = r.host;
    c.port = static_cast<int>(whole(trim(r.port)).value_or(5432));
    c.username = r.dbuser;
    c.password = r.pg_pass;
    c.engine = "postgres";
    creds = c;
  }
  // What no restore of this panel can bring back is said now, not at the restore.
  const auto listed = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  // The three checks run before any dump is started, so a database whose backup could not be
  // restored costs a few queries and leaves no file behind. Each ends the run with the names of
  // the objects in the way.
  if (const auto subs = db_engines::pg_objects_no_load_makes(*creds, r.db); !subs.empty()) {
    const std::string names = listed(subs);
    throw std::runtime_error(tmsg(
        "Database {db} cannot be restored by the panel: it holds the subscription {names}, which only a "
        "superuser can make, and the panel does not make it on the database's behalf. Back it up with the "
        "server's own tools.",
        {{"db", r.db}, {"names", names}}));
  }
  // Unlike the subscription case, the result depends on the login, so the message names it and
  // offers registering a superuser as a way out.
  if (const auto pubs = db_engines::pg_publications_no_load_makes(*creds, r.db); !pubs.empty()) {
    const std::string names = listed(pubs);
    throw std::runtime_error(tmsg(
        "Database {db} cannot be restored by the panel: it holds the publication {names} of all tables or of a "
        "schema's tables, which only a superuser can make, and the server's registered login {login} is not one. "
        "Register the server with a superuser login, or back it up with the server's own tools.",
        {{"db", r.db}, {"names", names}, {"login", creds->username}}));
  }
  if (const auto rights = db_engines::pg_server_object_rights(*creds, r.db); !rights.empty()) {
    std::string names;
    // Lists at most five entries and then the total: with seven, the first five are followed by ",
    // … (7)", so a long list does not swamp the message.
    for (std::size_t i = 0; i < rights.size() && i < 5; ++i) names += (i ? ", " : "") + rights[i];
    if (rights.size() > 5) names += ", … (" + std::to_string(rights.size()) + ")";
    throw std::runtime_error(tmsg(
        "Database {db} cannot be restored by the panel: it changes the rights on the server's own objects "
        "({names}), which no database's script may change. Back it up with the server's own tools.",
        {{"db", r.db}, {"names", names}}));
  }
  const std::string pg_info = db_engines::_log_pg_tool_selection(settings, creds, sid, monitor_lang());
  // Logged before the checks below, so the log shows which tool was considered even when the run
  // is then refused.
  if (!pg_info.empty()) jobs::_append_task_log(pg_info);
  const auto sel = db_engines::_pg_tools(settings, creds, sid);
  try {
    // prepare asked the same question with the engine's name alone. Now that the server's major
    // version and the installed client versions are known, it is asked again with them.
    db_engines::assert_backup_engine_supported("postgres", sel.server_major, sel.available_majors);
  } catch (const db_engines::EngineCapabilityError& e) {
    throw std::runtime_error(tmsg(e.message_key, e.fmt));
  }
  if (sel.selection_reason == "no_compatible_client")
    throw std::runtime_error(!pg_info.empty() ? pg_info
                                              : tmsg("No compatible pg_dump for PostgreSQL server {srv}.x.",
                                                     {{"srv", std::to_string(sel.server_major.value_or(0))}}));
  r.emit(2, "📥 " + tmsg("Dumping database: {db} (starting...)", {{"db", r.db}}));
  const auto size = db_engines::_pg_database_size_bytes(r.host, r.port, r.dbuser, r.pg_pass, r.db);
  // The estimate gives the poller a size to measure the growing file against. When it is not
  // positive, the poller is started without an expected size.
  const auto estimate = archive::_pg_dump_size_estimate(size);
  auto stop = std::make_shared<archive::StopEvent>();
  auto poller = archive::_poll_growing_file_progress(
      r.local_sql_path, stop, 5, 45, estimate > 0 ? std::optional<std::int64_t>(estimate) : std::nullopt,
      dump_message_builder(r), [&r](int p, const std::string& m) { r.emit(p, m); }, monitor_access(r));
  const double start = now_seconds();
  db_engines::ChildResult res;
  try {
    // Created by the child runner, private at open (see dump_with_adapter).
    db_engines::ChildRequest req;
    // No output file is given, so pg_dump writes to its standard output, which the runner sends to
    // the local file. With -w it fails instead of waiting for a password prompt nobody would
    // answer.
    req.argv = {db_engines::_pg_executable(settings, "pg_dump", creds, sid), "-w", "-U", r.dbuser, "-h", r.host, "-p", r.port,
                "-d", r.db};
    // Only what the client needs: never the panel's own secrets from its environment.
    req.env = db_engines::minimal_child_environment();
    // The password travels in the environment, not among the arguments, where a process listing
    // would show it.
    req.env["PGPASSWORD"] = r.pg_pass;
    req.stdout_file = r.local_sql_path;
    req.cancel = [&r] { return r.cancelled(); };
    req.stall_limit = dump_stall_limit();
    const auto jid = r.jid();
    req.on_started = [jid](const std::shared_ptr<util::Subprocess>& p) { jobs::_register_cancelable_proc(p, jid); };
    req.on_finished = [jid](const std::shared_ptr<util::Subprocess>& p) { jobs::_unregister_cancelable_proc(p, jid); };
    res = db_engines::run_child(req);
  } catch (...) {
    // Whatever was thrown, the poller is told to stop first, then the exception goes on unchanged.
    stop->set();
    poller.wait_for(5);
    throw;
  }
  stop->set();
  poller.wait_for(5);
  // The cancel is asked about before the stall and the exit code, because a child ended on purpose
  // may also look like a failed one, and the run must then count as cancelled.
  if (res.cancelled || r.cancelled()) throw jobs::BackupCancelled("cancelled during pg_dump");
  if (res.stalled) throw std::runtime_error(stalled_dump_text(r, dump_stall_limit()));
  r.elapsed_dump = round2(now_seconds() - start);
  std::vector<std::string> lines;
  {
    std::size_t pos = 0;
    // Splits the child's error output into trimmed, non-blank lines. The <= lets a last line
    // without a newline through: for "a\nb" the pieces start at 0 and 2, and the next start, 4, is
    // past the size of 3 and ends the loop.
    while (pos <= res.stderr_text.size()) {
      auto end = res.stderr_text.find('\n', pos);
      if (end == std::string::npos) end = res.stderr_text.size();
      auto line = trim(res.stderr_text.substr(pos, end - pos));
      if (!line.empty()) {
        lines.push_back(line);
        // The monitor log gets at most 300 bytes of a line, the debug log the whole of it.
        jobs::_append_task_log("[" + r.db + "] " + line.substr(0, 300));
        metadata::log_debug("[" + r.db + "] " + line);
      }
      pos = end + 1;
    }
  }
  r.raise_if("cancelled after pg_dump");
  // The exit code alone decides on failure; with code 0 the lines above stay in the log as
  // warnings and the backup goes on.
  if (res.exit_code != 0) {
    if (lines.empty()) throw std::runtime_error("dump exit code: " + std::to_string(res.exit_code));
    std::string joined;
    // The last three lines make up the error text, so of five lines the third to the fifth are
    // joined with "; ". The rest can be read in the log.
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
      joined += (joined.empty() ? "" : "; ") + lines[i];
    throw std::runtime_error(joined);
  }
  // The dump's part of the bar ends at 45, whatever the estimate made of it.
  r.emit(45);
}

//! The database's own properties (character set; encoding, locale, owner, privileges, settings),
//! which the dump of its contents lacks, as the script's last line; a restore creates its target
//! with them. Not read: the backup goes on and says so.
void record_database_properties(Run& r) {
  // The whole step is optional: an adapter that cannot read properties, or a database that yields
  // none, adds nothing to the file, and a failure is only logged. It needs the finished dump file,
  // since it appends to it.
  try {
    db_engines::Credentials c;
    if (r.creds) {
      c = *r.creds;
    } else {
      c.host = r.host;
      c.port = static_cast<int>(whole(trim(r.port)).value_or(5432));
      c.username = r.dbuser;
      c.password = r.pg_pass;
      c.engine = "postgres";
    }
    auto adapter = db_engines::get_adapter(r.server_engine, c);
    // Null when the engine's adapter has no such ability; the script then simply stays without the
    // extra line.
    auto* life = dynamic_cast<db_engines::DatabaseLifecycle*>(adapter.get());
    const auto props = life ? life->read_database_properties(r.db) : std::nullopt;
    if (props) db_engines::append_database_properties(r.local_sql_path, *props);
  } catch (const std::exception& e) {
    const std::string line = "⚠️ " + tmsg("Database properties not recorded with the backup: {details}",
                                          {{"details", std::string(e.what()).substr(0, 300)}});
    spdlog::warn("backup {}: {}", r.db, line);
    jobs::_append_task_log(line);
  }
}


}  // namespace

// Both archive roads call this and rely on its effects: on return the file at local_sql_path is
// complete and checked, and original_size is its final length.
void run_parts::dump(Run& r) {
  if (engine_of(r).dump_road == db_engines::DumpRoad::pg_dump)
    dump_with_pg_dump(r);
  else
    dump_with_adapter(r);
  r.check_cancel();
  // Must come before the size is read below: it lengthens the file, and dump_and_archive hands
  // original_size to the packer as the length at which the dump ends.
  record_database_properties(r);
  spdlog::info("📥 Zrzut bazy {} trwał {}", r.db, reporting::format_seconds(r.elapsed_dump));
  // This form of file_size throws when the file does not exist, so a dump that left no file fails
  // here as well.
  r.original_size = static_cast<long long>(fs::file_size(r.local_sql_path));
  if (r.original_size <= 0) throw std::runtime_error(tmsg("Backup dump file is empty for database: {db}", {{"db", r.db}}));
  // What the restore would refuse as cut short is refused here, before the archive is whole.
  if (engine_of(r).dump_road == db_engines::DumpRoad::pg_dump && !db_engines::pg_dump_closing_line_present(r.local_sql_path))
    throw std::runtime_error(
        tmsg("The dump of {db} lacks pg_dump's closing line: it was cut short, so no backup is kept.", {{"db", r.db}}));
  // A small dump is only warned about, since a database may really be almost empty. The threshold
  // belongs to the engine's traits.
  if (r.original_size < engine_of(r).small_dump_warning_bytes)
    spdlog::warn("MS SQL dump for {} is very small ({} bytes) — database may be empty or export incomplete", r.db,
                 r.original_size);
}

namespace {

// ---- upload ----------------------------------------------------------------------------------------

//! The record that proves the stored archive is this panel's own. A file it cannot prove would be
//! foreign to every restore but the administrator's, so a record that cannot be stored fails the
//! backup and takes the file away.
void record_written(const Run& r, const storage::Repository& repo) {
  // The record ties server, repository, database and file name to the archive's size and the
  // SHA-256 taken while it was made. Server 0 stands for a backup made without a registered
  // server.
  try {
    repository_files::record_written_backup({whole(id_text(r.opt.server_id)).value_or(0), r.rid, r.db,
                                             r.final_path.substr(r.final_path.find_last_of("/\\") + 1),
                                             r.archive_bytes, r.archive_sha256});
  } catch (const std::exception& e) {
    // A failed removal is logged and not thrown, so that the error reported is still the one about
    // the record.
    try {
      repo.remove(r.final_path);
    } catch (const std::exception& re) {
      spdlog::warn("Cannot remove unrecorded backup file {}: {}", r.final_path, re.what());
    }
    throw std::runtime_error(
        tmsg("The backup could not be recorded as this panel's own: {details}", {{"details", e.what()}}));
  }
}

void upload(Run& r) {
  // Stores the local archive, then checks the result in the repository itself before recording it.
  // Only a file that exists there with a size above zero gets a record.
  r.check_cancel();
  const std::string upload_msg =
      "📤 " + tmsg("Uploading backup to repository: {file} ({size})",
                   {{"file", r.compressed_name}, {"size", reporting::_format_byte_size(r.archive_bytes)}});
  // Declared outside the try so that the renewed copy serves all the steps below; the assignment
  // replaces this first value.
  storage::Repository repo = *r.repo;
  try {
    repo = r.repo->renewed_for_upload();
  } catch (const storage::WriteRefused& e) {
    throw std::runtime_error(tmsg(e.key()));
  }
  if (repo.remote()) {
    archive::StopEvent stop;
    // The transfer reports no progress here, so a second thread moves the bar by time: one step
    // per 20 seconds from 90, which makes 93 after a minute and stays at 98 from 160 seconds on.
    std::thread pulse([&] {
      const double started = now_seconds();
      while (!stop.is_set()) {
        const int elapsed = static_cast<int>(now_seconds() - started);
        r.emit(std::min(99, 90 + std::min(8, elapsed / 20)), upload_msg);
        // The wait ends early when the event is set, so a finished upload need not sit out the
        // pause.
        if (stop.wait(3)) break;
      }
    });
    try {
      repo.put(r.local_archive_path, r.final_path, {.remove_source = true});
    } catch (...) {
      // The pulse thread has to be joined on this road too: destroying a std::thread that is still
      // joinable ends the whole program.
      stop.set();
      pulse.join();
      throw;
    }
    stop.set();
    pulse.join();
  } else {
    repo.put(r.local_archive_path, r.final_path, {.remove_source = true});
  }
  if (!repo.exists(r.final_path))
    throw std::runtime_error(tmsg("Backup file not found in repository after upload: {path}", {{"path", r.final_path}}));
  r.uploaded_size = repo.size(r.final_path);
  if (r.uploaded_size <= 0) {
    // An empty file must not stay behind looking like a backup.
    try {
      repo.remove(r.final_path);
    } catch (const std::exception& e) {
      spdlog::warn("Cannot remove empty backup file {}: {}", r.final_path, e.what());
    }
    throw std::runtime_error(tmsg("Backup file in repository has zero size: {path}", {{"path", r.final_path}}));
  }
  record_written(r, repo);
  spdlog::info("Backup saved to repository: {} ({} bytes)", r.final_path, r.uploaded_size);
}

// ---- completion ------------------------------------------------------------------------------------

//! What the backup leaves out, in `lang`: for SQL Server the logical-export note, then each warning
//! of the export; for MySQL a row above the server's packet limit. Empty otherwise.
std::vector<std::string> export_notes(const Run& r, const std::string& lang) {
  std::vector<std::string> out;
  const auto notes = engine_of(r).export_notes;
  if (notes == db_engines::ExportNotes::row_sizes) {
    // For these engines a warning is not text but two values joined by a colon, the row's size and
    // the server's limit: "20971520:16777216" is split into 20971520 and 16777216 for the message.
    for (const auto& w : r.export_warnings) {
      const auto colon = w.find(':');
      out.push_back(base::get_text(lang, db_engines::ROW_ABOVE_PACKET,
                                   {{"size", w.substr(0, colon)}, {"limit", w.substr(colon + 1)}}));
    }
  }
  if (notes != db_engines::ExportNotes::logical_export) return out;
  // The general note comes first and is given even when the export had no warnings, because it
  // holds for each backup of this kind.
  out.push_back(base::get_text(lang, MSSQL_LOGICAL_EXPORT_NOTE));
  for (const auto& w : r.export_warnings)
    out.push_back(base::get_text(lang, "Export warning: {warning}", {{"warning", w}}));
  return out;
}

//! The notes into the monitor log and, when the run belongs to a job, into the job's own log,
//! which the operation history keeps.
void publish_export_notes(const Run& r) {
  // Uses the monitor's language, while the report builds the same notes in the report language;
  // this is why export_notes takes the language as an argument.
  for (const auto& n : export_notes(r, monitor_lang())) {
    const std::string line = "⚠️ " + n;
    jobs::_append_task_log(line);
    if (!r.job_id.empty()) {
      jobs::JobTouch t;
      t.log_line = line;
      jobs::_touch_job(r.job_id, t);
    }
  }
}

Record complete(Run& r) {
  // Runs after the file is stored and recorded. It writes the history line, the metric, the report
  // and the closing status, and returns the result record the caller gets.
  const long long compressed = r.uploaded_size;
  const std::string ratio = compression_ratio_text(compressed, r.original_size);
  const std::string pct = ratio + "%";
  const std::string info = "OK (kompresja: " + ratio + "%)";
  // Last component of a folder, share (backslashes) or bucket path.
  const std::string file = r.final_path.substr(r.final_path.find_last_of("/\\") + 1);
  // The backup is stored: a history line that cannot be written is a warning, not a failure.
  reporting::log_history_or_warn("Backup", r.db, file, "OK", r.user, reporting::history_server_id(r.opt.server_id),
                                 compressed);
  // Dump and compression time only, without the upload. When both ran side by side, the
  // compression time counts from the end of the dump, so the shared part is not counted twice.
  const double duration = round2(r.elapsed_dump + r.elapsed_compress);
  // size_kb is a whole-number division that rounds down, so a file of 1023 bytes shows 0 while
  // size_bytes keeps the exact figure.
  Record bi = {{"db", r.db},
               {"file", file},
               {"size_kb", compressed / 1024},
               {"size_bytes", compressed},
               {"sql_size_bytes", r.original_size},
               {"duration_sec", duration},
               {"status", "OK"},
               {"compression_pct", pct},
               {"compression_info", info},
               {"server_id", r.opt.server_id},
               {"repository_id", r.rid ? Record(*r.rid) : Record(nullptr)}};
  const bool logical_export = engine_of(r).export_notes == db_engines::ExportNotes::logical_export;
  if (logical_export) bi["warnings"] = r.export_warnings;
  reporting::_save_backup_metric(r.db, file, compressed / 1024, duration, "OK", r.opt.server_id,
                                 r.rid ? nlohmann::json(*r.rid) : nlohmann::json(nullptr));
  storage::refresh_repo_usage_async();
  {
    // A server id of 0 is passed on as none, in line with has_server.
    const auto chart_sid = whole(id_text(r.opt.server_id));
    dashboard::update_charts_cache_async(r.db, chart_sid && *chart_sid ? chart_sid : std::nullopt,
                                         r.rid ? std::optional<std::string>(std::to_string(*r.rid)) : std::nullopt);
  }
  // In batch mode no report is made per database; the returned record carries the figures for the
  // caller.
  if (!r.opt.batch_mode) {
    const std::string lang = reporting::_get_report_language();
    // The reports list shows the title: a SQL Server backup's says it holds tables and rows only.
    const std::string title =
        base::get_text(lang,
                       logical_export ? "Backup report: {db} (SQL Server logical export: tables and rows only)"
                                      : "Backup report single title",
                       {{"db", r.db}});
    const auto headers = reporting::_backup_report_headers(lang);
    reporting::ReportOptions ro;
    ro.lang = lang;
    ro.server_id = r.opt.server_id;
    ro.repository_id = r.rid ? nlohmann::json(*r.rid) : nlohmann::json(nullptr);
    ro.send_email_report = r.opt.send_email_report;
    ro.send_gotify_report = r.opt.send_gotify_report;
    ro.email_subject = base::get_text(lang, "Report subject backup single",
                                      {{"db", r.db}, {"timestamp", reporting::report_time_text(lang)}});
    ro.email_body = base::get_text(lang, "Report body backup single",
                                   {{"db", r.db},
                                    {"info", backup_status_text(lang, ratio)},
                                    {"size", reporting::size_text(compressed, lang)}});
    ro.metadata = {{"database", r.db}, {"file", file}, {"duration_sec", duration}};
    // The notes go both into the mail's text and into the report's metadata, so what the backup
    // leaves out is told in either place.
    if (const auto notes = export_notes(r, lang); !notes.empty()) {
      std::string text;
      for (const auto& n : notes) text += "\n⚠️ " + n;
      ro.email_body += "\n" + text;
      ro.metadata["notes"] = notes;
    }
    ro.filename_stem = "backup_" + r.db;
    reporting::finalize_operation_report(
        "backup", title, r.user, headers, {reporting::_backup_report_csv_row(bi)},
        reporting::_make_generic_pdf_generator(title, base::get_text(lang, "Operation report subtitle"), headers,
                                               "backup"),
        ro);
  }
  publish_export_notes(r);
  const std::string done = "✅ " + tmsg("Backup completed: {db}", {{"db", r.db}});
  jobs::_append_task_log(done);
  // In a batch the running flag and the bar are left as they are, because the end of one database
  // is not the end of the task. A single run closes the monitor itself.
  if (r.opt.batch_mode)
    jobs::task_status_set({{"message", done}, {"current_db", nullptr}});
  else
    jobs::task_status_set({{"message", done}, {"running", false}, {"progress", 100}, {"current_db", nullptr}});
  const std::string details = base::get_text(monitor_lang(), "Backup completed: {db}, file: {file} → {path}",
                                             {{"db", r.db}, {"file", file}, {"path", r.final_path}});
  auth::log_audit(r.user, "backup", details, true);
  return bi;
}

Record fail(Run& r, const std::string& error) {
  // Turns an error text into the monitor's closing state, an audit row, a history line and a
  // result record of the same kind as a success. A single run and a batch both get this record
  // instead of an exception.
  const std::string msg = "❌ " + tmsg("Backup error {db}: {details}", {{"db", r.db}, {"details", error}});
  spdlog::error("{}", msg);
  if (r.opt.batch_mode)
    jobs::task_status_set({{"message", msg}, {"current_db", nullptr}});
  else
    jobs::task_status_set({{"message", msg}, {"running", false}, {"error", true}, {"progress", 0}, {"current_db", nullptr}});
  auth::log_audit(r.user, "backup",
                  base::get_text(monitor_lang(), "Backup error {db}: {details}", {{"db", r.db}, {"details", error}}),
                  false);
  jobs::_append_task_log(msg);
  reporting::log_history_or_warn("Backup", r.db, "-", "ERROR", r.user, reporting::history_server_id(r.opt.server_id));
  // The repository id is the one asked for, not the resolved one, as the error may have come
  // before prepare settled it. The file is "-" because the record claims no backup.
  return Record{{"db", r.db},
                {"file", "-"},
                {"size_kb", 0},
                {"size_bytes", 0},
                {"status", "ERROR"},
                {"compression_pct", "-"},
                {"compression_info", "ERROR: " + error},
                {"server_id", r.opt.server_id},
                {"repository_id", r.opt.repository_id}};
}

// Ids that are not whole numbers become empty in the cancelled result.
std::optional<long long> id_for_record(const nlohmann::json& v) { return whole(id_text(v)); }

}  // namespace

void validate_backup_db_name(const std::string& db, const std::string& engine) {
  // The refusal is null for an acceptable name, otherwise the key of the reason, which is added in
  // brackets to the message.
  if (const char* why = db_engines::db_name_refusal(db, engine))
    throw std::invalid_argument(base::get_text(monitor_lang(), "Invalid database name: {db}", {{"db", db}}) + " (" +
                                base::get_text(monitor_lang(), why) + ")");
}

std::string server_folder_name(long long server_id, const std::optional<std::string>& server_name) {
  return repository_files::server_folder_for_writing(server_id, server_name);
}

std::string compression_ratio_text(long long archive_bytes, long long dump_bytes) {
  // The archive's share of the dump in percent, 0 when the dump has no size. After two-decimal
  // formatting one trailing zero is dropped, but at least one decimal stays: 12.50 gives "12.5",
  // 25.00 gives "25.0" and 33.33 stays.
  const double v = dump_bytes > 0 ? round2(static_cast<double>(archive_bytes) / static_cast<double>(dump_bytes) * 100.0) : 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string t = buf;
  if (t.size() >= 2 && t.back() == '0' && t[t.size() - 2] != '.') t.pop_back();
  return t;
}

std::string backup_status_text(const std::string& lang, const std::string& ratio) {
  return base::get_text(lang, "OK (compression: {ratio}%)", {{"ratio", ratio}});
}

std::optional<Record> run_backup(const std::string& db, const std::string& user, const BackupOptions& options) {
  const util::RunHeap heap;  // first, so that it goes last
  Run r;
  r.db = db;
  r.user = user;
  r.opt = options;
  r.job_id = trim(options.job_id.value_or(""));
  // Removes the local files on each way out, return or exception. It reads the paths at that
  // moment, so files named later by prepare are covered, and empty paths of a run that ended
  // earlier are skipped. It is declared after the Run it refers to and so is destroyed before it.
  struct Cleanup {
    Run& r;
    ~Cleanup() {
      if (!r.local_sql_path.empty()) core::_safe_unlink(r.local_sql_path);
      if (!r.local_archive_path.empty()) core::_safe_unlink(r.local_archive_path, r.local_archive_path + ".lztmp");
      if (!r.writing_archive_path.empty()) core::_safe_unlink(r.writing_archive_path);
    }
  } cleanup{r};
  // The job's record says what this run backs up while it runs (its file once it is named), so a
  // kill leaves it there for the History line and the record the next start writes.
  jobs::JobWork named{.typ = "Backup", .db = db, .file = "-", .server_ids = {}};
  if (auto sid = reporting::history_server_id(options.server_id)) named.server_ids.push_back(*sid);
  named.user = user;
  jobs::JobWorkScope work(r.jid(), std::move(named));
  try {
    // A run cancelled before it began ends here without a history line. Without batch mode the
    // caller gets no record; a batch gets a cancelled one, so that this database still appears
    // among its results.
    if (r.cancelled()) {
      jobs::_mark_cancelled_ui();
      if (options.batch_mode)
        return jobs::_cancelled_backup_result(db, id_for_record(options.server_id), id_for_record(options.repository_id));
      return std::nullopt;
    }
    prepare(r);
    // The file, server and repository names exist only after prepare, so the job's record, opened
    // with "-" as its file, is completed now, before the long stages begin.
    work.update([&r](jobs::JobWork& w) {
      w.file = w.backup_file = r.compressed_name;
      w.server = r.server_name;
      w.repository = r.repository_name;
      w.repository_id = r.rid;
    });
    // Side by side is possible only for a dump that grows by appending. For other engines the dump
    // has to be whole before the archive reads it.
    if (archive_follows_dump(r)) {
      dump_and_archive(r);
    } else {
      dump(r);
      make_archive(r);
    }
    upload(r);
    return complete(r);
  } catch (const util::Stopped&) {  // a stop seen by any stage
    // This handler stands before the general one, so a stop is entered as CANCELLED and not as an
    // error. Its return values match those of the early cancel above.
    jobs::_mark_cancelled_ui();
    spdlog::warn("Backup {} cancelled by user", db);
    // A stopped backup is one in the history too: no file, the status says so.
    reporting::log_history_or_warn("Backup", db, "-", "CANCELLED", user, reporting::history_server_id(options.server_id));
    if (options.batch_mode)
      return jobs::_cancelled_backup_result(db, id_for_record(options.server_id), id_for_record(options.repository_id));
    return std::nullopt;
  } catch (const std::exception& e) {
    return fail(r, e.what());
  }
}

}  // namespace brenmoor::app::backup
