// A same-engine migration (PostgreSQL → PostgreSQL, MySQL → MySQL): the source as a plain SQL
// script in the staging folder, then the target prepared and the script replayed on it.
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>

#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/restore/lent_rights.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "db_engines/child_process.h"
#include "db_engines/database_properties.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::migration::detail {

namespace {

using namespace std::chrono_literals;

//! The child request of a dump or an import: hooks of the run's job and its stop check; no time
//! limit (a stop ends it instead).
db_engines::ChildRequest child_for(const Run& r) {
  db_engines::ChildRequest req;
  req.on_started = r.on_started();
  req.on_finished = r.on_finished();
  req.cancel = [&r] { return r.stop(); };
  req.terminate_grace = 5s;
  return req;
}

//! The source database's encoding and locale for the target's CREATE DATABASE, so text the
//! source holds (SQL_ASCII, LATIN1...) comes back as the same bytes.
void read_source_encoding(Run& r) {
  const std::string psql = db_engines::_pg_executable(restore::pg_settings(), "psql", r.src_creds, r.source_server_id);
  const auto res = restore::run_psql_command(
      psql, r.src_creds, "postgres",
      "SELECT pg_catalog.pg_encoding_to_char(encoding) OPERATOR(pg_catalog.||) '|' OPERATOR(pg_catalog.||) "
      "datcollate OPERATOR(pg_catalog.||) '|' OPERATOR(pg_catalog.||) datctype OPERATOR(pg_catalog.||) '|' "
      "OPERATOR(pg_catalog.||) pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname "
      "OPERATOR(pg_catalog.=) " +
          db_engines::_pg_sql_literal_datname(r.source_db) + ";",
      10s, true);
  const std::string line = util::trim(res.stdout_text);
  // The owner last: a role's name may hold the separator.
  const auto a = line.find('|'), b = a == std::string::npos ? a : line.find('|', a + 1),
             c = b == std::string::npos ? b : line.find('|', b + 1);
  if (res.exit_code != 0 || res.timed_out || c == std::string::npos) {
    spdlog::warn("migration: encoding of {} not read: {}", r.source_db, util::trim(res.stderr_text));
    return;
  }
  db_engines::DatabaseProperties p;
  p.engine = "postgres";
  p.encoding = line.substr(0, a);
  p.collate = line.substr(a + 1, b - a - 1);
  p.ctype = line.substr(b + 1, c - b - 1);
  r.pg_source_props = std::move(p);
  r.source_owner = line.substr(c + 1);
}

void pg_dump(Run& r) {
  const auto settings = restore::pg_settings();
  const std::string lang = jobs::task_status_get("lang").is_string() ? jobs::task_status_get("lang").get<std::string>() : "en";
  db_engines::_log_pg_tool_selection(settings, r.src_creds, r.source_server_id, lang);
  const std::string pg_dump = db_engines::_pg_executable(settings, "pg_dump", r.src_creds, r.source_server_id);
  r.psql_tgt = db_engines::_pg_executable(settings, "psql", r.tgt_creds, r.target_server_id);
  const auto sel = db_engines::_pg_tools(settings, r.src_creds, r.source_server_id);
  if (sel.selection_reason == "no_compatible_client")
    throw std::runtime_error(tmsg("No compatible pg_dump for PostgreSQL server {srv}.x.",
                                  {{"srv", sel.server_major ? std::to_string(*sel.server_major) : "?"}}));
  jobs::task_status_set({{"message", "📤 " + tmsg("Dumping database {source_db} from {source_name}...",
                                                  {{"source_db", r.source_db}, {"source_name", r.source_name}})},
                         {"progress", 10}});
  read_source_encoding(r);
  auto req = child_for(r);
  req.argv = {pg_dump};
  for (auto& a : db_engines::pg_client_connection_args(r.src_creds, r.source_db)) req.argv.push_back(std::move(a));
  // In the source's own encoding: text of an SQL_ASCII or LATIN1 database comes across as its bytes.
  if (r.pg_source_props) req.argv.insert(req.argv.end(), {"-E", r.pg_source_props->encoding});
  // Owners and grants as the source has them: where the target lacks a role, the load gives its
  // objects to the new database's owner and leaves its grants out (see pg_import).
  req.env = db_engines::_pg_subprocess_env(r.src_creds.password);
  req.stdout_file = r.temp_sql;
  const auto res = db_engines::run_child(req);
  if (res.cancelled || r.stop()) throw Stopped(false);
  if (res.exit_code != 0)
    throw std::runtime_error(tmsg("pg_dump exited with code {code}: {details}",
                                  {{"code", std::to_string(res.exit_code)}, {"details", util::trim(res.stderr_text)}}));
}

void mysql_dump(Run& r) {
  jobs::task_status_set({{"message", "📤 " + tmsg("Dumping database {source_db} from {source_name}...",
                                                  {{"source_db", r.source_db}, {"source_name", r.source_name}})},
                         {"progress", 10}});
  auto req = child_for(r);
  req.env = db_engines::mysql_child_env(r.src_creds.password);
  // Binary columns as hex literals: the script stays text and no byte is reinterpreted on replay.
  try {
    const auto result = db_engines::dump_mysql_database(r.src_creds, r.source_db, r.temp_sql, req,
                                                        {"--hex-blob", "--default-character-set=utf8mb4"});
    if (auto warning = db_engines::row_size_warning(result, jobs::_task_lang())) append_log("⚠️ " + *warning);
  } catch (const util::Stopped&) {
    throw Stopped(false);
  } catch (const std::runtime_error&) {
    if (r.stop()) throw Stopped(false);
    throw;
  }
}

//! The scratch database the script loads into, in the source's encoding and locale; gives the
//! properties it was made with.
std::optional<db_engines::DatabaseProperties> make_scratch(Run& r, const restore::SwapServer& s) {
  // A name nobody but the panel and the server's administrators reaches (MariaDB grants are patterns).
  r.scratch = restore::own_scratch_name(s, r.target_db_name);
  // MySQL: the source's default character set and collation, not the old target's or the server's.
  // PostgreSQL: the source's encoding and locale, read with the dump.
  std::optional<db_engines::DatabaseProperties> props = r.pg_source_props;
  if (db_engines::engine_traits(r.tgt_engine).copy_keeps_properties) {
    try {
      props = kept_source_properties(r);
    } catch (const std::exception& e) {
      append_log(tmsg("Database property not restored: {details}", {{"details", e.what()}}));
    }
  }
  std::vector<std::string> notes;
  restore::create_scratch_database(s, r.scratch, r.target_db_name, props, notes);
  // The source's locale may be missing on the target: the encoding is what keeps the bytes.
  for (const auto& n : notes) append_log(tmsg("Database property not restored: {details}", {{"details", n}}));
  return props;
}

//! The dump through the SQL executor (libpq, no psql): the source's server wrote it, and SQL from a
//! server the user does not fully control gets no client commands either.
int pg_import(Run& r, std::string& first_error) {
  db_engines::PostgresAdapter target(r.tgt_creds);
  target.check_script_file(r.temp_sql);
  // The panel's own dump of a live database, its owners as the source had them: what the load
  // leaves goes to the source database's owner when the target has that role.
  target.script_origin = {.proven = true, .owner = r.source_owner, .changes = r.changes};
  // With the roles copied first, a role the target still lacks fails the copy.
  target.missing_roles_to_owner = !r.options.keep_owners;
  try {
    target.execute_sql_file(
        r.scratch, r.temp_sql,
        [](int pct, const std::string& line) {
          if (pct == -1) append_log(line);
        },
        [&r] { return r.stop(); });
  } catch (const db_engines::ScriptImportFailed& e) {
    first_error = e.first_error;
    return e.code;
  } catch (const util::Stopped&) {
    return -1;
  }
  r.exact_counts = target.take_import_counts(r.scratch);  // counted by the load's own login
  return 0;
}

void mysql_import(Run& r, const restore::SwapServer& s) {
  // As every MariaDB load: read as the client cuts it, under a login granted the scratch alone, the
  // dump's own database name as a qualifier meaning the scratch.
  db_engines::MysqlAdapter target(r.tgt_creds);
  // The panel's own dump of the live source, written by this run: its definers are the source's; what
  // they are lent for their views' making is journalled with its accounts before it is lent.
  target.script_origin = {.proven = true,
                          .database = r.target_db_name,
                          .changes = r.changes,
                          .lending = restore::lending_journal(s, r.scratch)};
  target.check_script_file(r.temp_sql);
  append_log("MySQL import: " + r.target_db_name);
  try {
    target.execute_sql_file(r.scratch, r.temp_sql, {}, [&r] { return r.stop(); });
  } catch (const util::Stopped&) {
    throw Stopped(false);
  }
  if (r.stop()) throw Stopped(false);
  append_log("MySQL import completed");
}

}  // namespace

std::string MissingDefiner::said() const {
  std::string list;
  for (const auto& o : objects) list += (list.empty() ? "" : ", ") + o;
  return account + " (" + list + ")";
}

std::vector<MissingDefiner> missing_definers(const Run& r) {
  std::vector<MissingDefiner> out;
  if (db_engines::engine_traits(r.tgt_engine).clients != db_engines::ClientTools::mysql) return out;
  try {
    auto conn = db_engines::open_mysql(r.tgt_creds);
    const std::string db = db_engines::mysql_hex_literal(r.target_db_name);
    // What runs as its definer as the copy stands on the target: views and routines of SQL SECURITY
    // DEFINER, every trigger and event.
    const auto rows = db_engines::mysql_text_rows(
        conn.get(),
        "SELECT DEFINER, 'VIEW', TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + db +
            " AND SECURITY_TYPE = 'DEFINER' UNION ALL SELECT DEFINER, ROUTINE_TYPE, ROUTINE_NAME FROM "
            "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
            db +
            " AND SECURITY_TYPE = 'DEFINER' UNION ALL SELECT DEFINER, 'TRIGGER', TRIGGER_NAME FROM "
            "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " +
            db + " UNION ALL SELECT DEFINER, 'EVENT', EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " +
            db + " ORDER BY 1, 2, 3");
    std::map<std::string, std::vector<std::string>> objects;  // account -> its objects, for the accounts missing
    std::map<std::string, bool> exists;
    for (const auto& row : rows) {
      const std::string definer = row[0].value_or("");
      const auto at = definer.rfind('@');
      const std::string user = definer.substr(0, at), host = at == std::string::npos ? "" : definer.substr(at + 1);
      const std::string account = "'" + user + "'" + (at == std::string::npos ? "" : "@'" + host + "'");
      if (!exists.count(account))
        exists[account] = !db_engines::mysql_text_rows(conn.get(), "SELECT 1 FROM mysql.user WHERE User = " +
                                                                        db_engines::mysql_hex_literal(user) +
                                                                        " AND Host = " +
                                                                        db_engines::mysql_hex_literal(host))
                               .empty();
      if (exists[account]) continue;
      objects[account].push_back(row[1].value_or("") + " " + row[2].value_or(""));
    }
    for (auto& [account, list] : objects) out.push_back({account, std::move(list)});
  } catch (const std::exception& e) {
    // The registered login may not read the accounts: nothing is claimed either way.
    spdlog::warn("migration: definers of {} not checked: {}", r.target_db_name, e.what());
  }
  return out;
}

void dump_source(Run& r) {
  if (db_engines::engine_traits(r.src_engine).clients == db_engines::ClientTools::pg)
    pg_dump(r);
  else
    mysql_dump(r);
}

bool prepare_and_import(Run& r) {
  if (r.stop()) {
    util::ScopedTempPath(std::filesystem::path(r.temp_sql)).reset();
    monitor_stopped(r, tmsg("Stopped."));
    return false;
  }
  jobs::task_status_set({{"progress", 40}});
  const bool existed = target_exists(r);
  if (existed && !r.replace_if_exists) {
    refuse_existing_target(r);
    return false;
  }
  jobs::task_status_set({{"message", "📥 " + tmsg("Preparing database {name} on {server}...",
                                                 {{"name", r.target_db_name}, {"server", r.target_name}})},
                         {"progress", 50}});
  // The target stays as it is until the copy is loaded and counted; a failure or a stop removes the
  // scratch database alone.
  std::optional<db_engines::DatabaseProperties> props;
  load_through_scratch(r, existed, [&r, &props](const restore::SwapServer& sw) {
    props = make_scratch(r, sw);
    jobs::task_status_set({{"progress", 70}});
    jobs::task_status_set(
        {{"message", "📥 " + tmsg("Importing SQL into {db}...", {{"db", r.target_db_name}})}});
    if (db_engines::engine_traits(r.tgt_engine).clients == db_engines::ClientTools::pg) {
      std::string first_error;
      const int code = pg_import(r, first_error);
      util::ScopedTempPath(std::filesystem::path(r.temp_sql)).reset();
      if (code == -1 || r.stop()) throw Stopped(false);
      // The server's first error, as a restore names it.
      if (code == 3 && !first_error.empty())
        throw std::runtime_error(tmsg("Import SQL failed: {error}", {{"error", first_error}}) + ".");
      if (code != 0)
        throw std::runtime_error(tmsg("psql import exited with code {code}", {{"code", std::to_string(code)}}));
    } else {
      mysql_import(r, sw);
      util::ScopedTempPath(std::filesystem::path(r.temp_sql)).reset();
    }
    if (!r.exact_counts) r.exact_counts = restore::count_tables_and_rows(sw, r.scratch);
  });
  // MariaDB moves the tables into the target, which keeps a comment of its own (or none): the
  // source's goes on it, as a restore gives the recorded one.
  if (db_engines::engine_traits(r.tgt_engine).clients != db_engines::ClientTools::pg && props &&
      props->engine == r.tgt_engine) {
    try {
      db_engines::MysqlAdapter(r.tgt_creds)
          .set_database_comment(r.target_db_name, props->comment.value_or(""));
    } catch (const std::exception& e) {
      append_log(tmsg("Database property not restored: {details}",
                      {{"details", std::string("comment: ") + e.what()}}));
    }
  }
  return true;
}

}  // namespace brenmoor::app::migration::detail
