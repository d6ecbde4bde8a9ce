#pragma once
// Migration runs: one database copied from a source server to a target server (same engine by dump
// and import, different engines by the table-and-row copier), a list of databases in a row, and
// the roles copy that may follow. Their outcome is the monitor record `task_status`, the "migrate"
// audit rows and the migration reports; the launch routes start them under a job slot.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs/outcome.h"
#include "db_engines/base.h"

namespace brenmoor::app::migration {

//! Ordered (source engine, target engine) pairs a migration accepts: all nine of the three engines.
extern const std::set<std::pair<std::string, std::string>> _MIGRATION_ENGINE_PAIRS;
//! The six pairs of two different engines, served by the cross-engine copier.
bool is_cross_engine_pair(std::string_view src_engine, std::string_view tgt_engine);

//! A server's engine: get_server_engine, "postgres" when that gives nothing, trimmed, lower case.
std::string migration_engine_of(int server_id);

//! How a run is carried out beyond the Part's arguments.
struct MigrationOptions {
  bool send_email_report = false;
  bool send_gotify_report = false;
  //! The job slot the run belongs to: its stop ends the run and its children are registered with it.
  std::string job_id;
  //! The roles were copied to the target first: a PostgreSQL dump keeps owners and privileges.
  bool keep_owners = false;
};

//! Copies `source_db` of server `source_server_id` to `target_server_id` as `target_db_name`.
//! Never throws: returns what the run did ("ok" only after a completed copy with every row proven),
//! which the monitor, the audit row and the report show too.
jobs::RunOutcome run_migration(int source_server_id, const std::string& source_db, int target_server_id,
                   const std::string& target_db_name, bool replace_if_exists, const std::string& user = "system",
                   const MigrationOptions& options = {});

//! True when a run of these values would get past its refusals that need no target connection:
//! engine pair, names, protected target, target equal to the source. Never throws.
bool migration_precheck_passes(int source_server_id, const std::string& source_db, int target_server_id,
                               const std::string& target_db_name);

//! Copies each database of `databases_list` (the text "all" or a JSON list of names) under its own
//! name, one after another, with one summary audit row and one summary report. Never throws:
//! returns "ok" when every copy succeeded, "cancelled" after a stop, else "error".
jobs::RunOutcome run_migration_serial(int source_server_id, const nlohmann::json& databases_list, int target_server_id,
                          bool replace_if_exists, const std::string& user = "system",
                          const MigrationOptions& options = {});

//! Whether "copy the server roles too" is offered for a migration between servers of these engines:
//! the same engine, and one the panel has a roles copy for (PostgreSQL, SQL Server; not MySQL).
bool roles_copy_offered(std::string_view src_engine, std::string_view tgt_engine);

//! Roles of the source server replayed on the target: (true, warnings as a JSON list) or
//! (false, error text). Never throws. Servers of different engines are refused.
std::pair<bool, nlohmann::json> _migrate_roles_internal(int source_server_id, int target_server_id,
                                                        const std::string& user = "system");

//! The folder "migration" under the staging root.
std::string MIGRATION_TEMP_DIR();
//! `source_db` with each run of characters other than ASCII letters, digits, "_" and "-" turned
//! into one "_", cut to 64 characters; "db" when nothing is left.
std::string _safe_source_name(std::string_view source_db);

//! True when the two records reach the same server: same host (loopback names count as one), port
//! and instance.
bool same_server_endpoint(const db_engines::Credentials& a, const db_engines::Credentials& b);
//! True when the copy would write over its own source: the same server (by id or endpoint) and the
//! same database name (compared without case, as some servers fold it).
bool target_is_source(int source_server_id, const db_engines::Credentials& src, const std::string& source_db,
                      int target_server_id, const db_engines::Credentials& tgt, const std::string& target_db);

}  // namespace brenmoor::app::migration
