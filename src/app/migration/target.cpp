// The target database of a migration: whether it exists, the refusal to replace it unasked, and
// its preparation (sessions ended, dropped, created empty).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "app/auth/audit.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/restore/restore_support.h"
#include "db_engines/database_properties.h"
#include "db_engines/factory.h"
#include "db_engines/pg_tool_selector.h"
#include "db_engines/postgres.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::migration::detail {

namespace {

using namespace std::chrono_literals;

std::string psql_of_target(Run& r) {
  if (r.psql_tgt.empty())
    r.psql_tgt = db_engines::_pg_executable(restore::pg_settings(), "psql", r.tgt_creds, r.target_server_id);
  return r.psql_tgt;
}

//! psql -c against the target's maintenance database; throws on a time-out, and on a non-zero exit
//! when `must_succeed`.
restore::PsqlResult target_psql(Run& r, const std::string& sql, std::chrono::milliseconds limit, bool must_succeed,
                                bool tuples_only = false) {
  const auto res = restore::run_psql_command(psql_of_target(r), r.tgt_creds, "postgres", sql, limit, tuples_only);
  if (res.timed_out)
    throw std::runtime_error("psql: time-out (" + std::to_string(limit.count() / 1000) + " s): " + sql);
  if (must_succeed && res.exit_code != 0) {
    const std::string err = util::trim(res.stderr_text);
    throw std::runtime_error("psql exit code " + std::to_string(res.exit_code) + (err.empty() ? "" : ": " + err));
  }
  return res;
}

}  // namespace

bool target_exists(Run& r) {
  if (r.tgt_engine == "postgres") {
    const auto res = target_psql(r, db_engines::_pg_psql_c_select_datname_exists(r.target_db_name), 10s, false, true);
    if (res.exit_code != 0) {
      const std::string err = util::trim(res.stderr_text);
      throw std::runtime_error(tmsg("Cannot check whether database {db} exists on {server}: {details}",
                                    {{"db", r.target_db_name},
                                     {"server", r.target_name},
                                     {"details", err.empty() ? "psql exit code " + std::to_string(res.exit_code) : err}}));
    }
    return !util::trim(res.stdout_text).empty();
  }
  // Asked of the server itself: the cached catalogue list may be old and hides names of test databases.
  std::vector<std::string> names;
  try {
    names = db_engines::get_adapter(r.tgt_engine, r.tgt_creds)->list_databases();
  } catch (const std::exception& e) {
    throw std::runtime_error(tmsg("Cannot check whether database {db} exists on {server}: {details}",
                                  {{"db", r.target_db_name}, {"server", r.target_name}, {"details", e.what()}}));
  }
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return db_engines::same_database_name(r.tgt_engine, n, r.target_db_name);
  });
}

void refuse_existing_target(Run& r) {
  util::ScopedTempPath(std::filesystem::path(r.temp_sql)).reset();
  jobs::task_status_set({{"message", "❌ " + tmsg("Database \"{name}\" already exists on target server. Check "
                                                  "\"Replace existing database\" and run again.",
                                                  {{"name", r.target_db_name}})},
                         {"running", false},
                         {"error", true}});
  auth::log_audit(r.user, "migrate",
                  "Migration cancelled: database " + r.target_db_name + " exists on " + r.target_name +
                      ", replace not confirmed.",
                  false);
}

void prepare_target(Run& r, const std::string& create_options) {
  r.target_touched = true;
  if (r.tgt_engine == "postgres") {
    // The exit status of the terminate is not looked at: there may be no session to end.
    target_psql(r, db_engines::_pg_psql_c_terminate_backends(r.target_db_name), 15s, false);
    target_psql(r, db_engines::_pg_psql_c_drop_database(r.target_db_name), 30s, true);
    target_psql(r, db_engines::_pg_psql_c_create_database(r.target_db_name) + create_options + ";", 15s, true);
    return;
  }
  auto adapter = db_engines::get_adapter(r.tgt_engine, r.tgt_creds);
  auto* life = dynamic_cast<db_engines::DatabaseLifecycle*>(adapter.get());
  if (!life) throw std::runtime_error(tmsg("Migration {src} → {tgt} is not supported.", {{"src", r.src_engine}, {"tgt", r.tgt_engine}}));
  // Sessions on the old target would hold metadata locks and keep the drop waiting.
  try {
    for (const auto& s : adapter->list_active_connections())
      if (s.dbname && *s.dbname == r.target_db_name) {
        try {
          adapter->terminate_connection(s.pid);
        } catch (const std::exception& e) {
          spdlog::debug("migration: session {} on {}: {}", s.pid, r.target_db_name, e.what());
        }
      }
  } catch (const std::exception& e) {
    spdlog::warn("migration: cannot list sessions of {}: {}", r.target_db_name, e.what());
  }
  // A MySQL copy of a MySQL database keeps its default character set and collation; read before
  // the old target goes.
  std::optional<db_engines::DatabaseProperties> props;
  if (r.tgt_engine == "mysql" && r.src_engine == "mysql")
    props = db_engines::read_mysql_database_properties(r.src_creds, r.source_db);
  life->drop_database(r.target_db_name);
  if (props)
    db_engines::mysql_create_database_with(r.tgt_creds, r.target_db_name, props);
  else
    life->create_database(r.target_db_name);
}

}  // namespace brenmoor::app::migration::detail
