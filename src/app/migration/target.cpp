// The target database of a migration: whether it exists, the refusal to replace it unasked, its
// preparation (sessions ended, dropped, created empty), and the load beside it that takes its place.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "app/auth/audit.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_engine.h"
#include "db_engines/database_properties.h"
#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/preflight.h"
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
  r.outcome = {"error", "❌ " + tmsg("Database \"{name}\" already exists on target server. Check "
                                     "\"Replace existing database\" and run again.",
                                     {{"name", r.target_db_name}})};
  jobs::task_status_set({{"message", r.outcome.message}, {"running", false}, {"error", true}});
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
    if (!life->end_sessions_in(r.target_db_name))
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
  // Read before the old target goes.
  const auto props = kept_source_properties(r);
  life->drop_database(r.target_db_name);
  std::vector<std::string> notes;
  life->create_database_with(r.target_db_name, props, notes);
}

restore::SwapServer target_swap_server(const Run& r) {
  restore::SwapServer s;
  s.engine = r.tgt_engine;
  s.conn = r.tgt_creds;
  return s;
}

void load_through_scratch(Run& r, bool existed, const std::function<void(const restore::SwapServer&)>& load) {
  const auto sw = target_swap_server(r);
  std::string kept;  // what became of a copy that could not be removed, in words
  auto drop_scratch = [&] {
    if (r.scratch.empty()) return;
    std::string why;
    if (!restore::drop_scratch_database(sw, r.scratch, why)) {
      spdlog::warn("migration: scratch database {} not removed: {}", r.scratch, why);
      kept = tmsg("The unfinished copy {scratch} could not be removed: {details}",
                  {{"scratch", r.scratch}, {"details", why}});
    }
    r.scratch.clear();
  };
  try {
    load(sw);
    if (!r.begin_swap()) throw Stopped(false);
    const auto swapped = restore::swap_into_place(sw, r.scratch, r.target_db_name);
    r.scratch.clear();
    if (swapped.aside_left)
      append_log(tmsg("The previous content could not be dropped and is kept as database {name}.",
                      {{"name", *swapped.aside_left}}));
  } catch (const Stopped&) {
    drop_scratch();
    throw;
  } catch (const db_engines::PreflightError&) {
    drop_scratch();
    throw;
  } catch (const db_engines::PgLoadLoginRefused& e) {
    // Refused before the load's first statement: no copy was made to speak of.
    drop_scratch();
    throw std::runtime_error(
        std::string(e.what()) + " " +
        (existed ? tmsg("The existing database {db} was left unchanged.", {{"db", r.target_db_name}})
                 : tmsg("Database {db} was not created.", {{"db", r.target_db_name}})));
  } catch (const std::exception& e) {
    const bool stopped = !r.finishing && r.stop();
    drop_scratch();
    if (stopped) throw Stopped(false);
    // The last words say what the copy left: the copy itself where it could not be removed.
    const std::string left =
        existed ? tmsg("The existing database {db} was left unchanged.", {{"db", r.target_db_name}})
        : kept.empty()
            ? tmsg("The unfinished copy was removed; database {db} was not created.", {{"db", r.target_db_name}})
            : tmsg("Database {db} was not created.", {{"db", r.target_db_name}});
    throw std::runtime_error(std::string(e.what()) + " " + (kept.empty() ? "" : kept + " ") + left);
  }
}

std::optional<db_engines::DatabaseProperties> kept_source_properties(const Run& r) {
  if (r.src_engine != r.tgt_engine || !db_engines::engine_traits(r.tgt_engine).copy_keeps_properties)
    return std::nullopt;
  auto adapter = db_engines::get_adapter(r.src_engine, r.src_creds);
  auto* life = dynamic_cast<db_engines::DatabaseLifecycle*>(adapter.get());
  return life ? life->read_database_properties(r.source_db) : std::nullopt;
}

}  // namespace brenmoor::app::migration::detail
