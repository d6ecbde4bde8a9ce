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

bool target_exists(Run& r) {
  // Asked of the server itself: the cached catalogue list may be old and hides names of test databases.
  try {
    auto adapter = db_engines::get_adapter(r.tgt_engine, r.tgt_creds);
    auto* life = dynamic_cast<db_engines::DatabaseLifecycle*>(adapter.get());
    if (!life) throw std::runtime_error("no database lifecycle for engine " + r.tgt_engine);
    return life->database_exists(r.target_db_name);
  } catch (const std::exception& e) {
    throw std::runtime_error(tmsg("Cannot check whether database {db} exists on {server}: {details}",
                                  {{"db", r.target_db_name}, {"server", r.target_name}, {"details", e.what()}}));
  }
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

void prepare_target(Run& r) {
  r.target_touched = true;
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
  std::vector<std::string> notes;
  life->create_database_with(r.target_db_name, props, notes);
}

}  // namespace brenmoor::app::migration::detail
