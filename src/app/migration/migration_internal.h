#pragma once
// What the frame of a migration run and its strategies share: the run's working values, the
// monitor writes, the target checks and preparation, and the report.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/jobs/registry.h"
#include "app/migration/migration_run.h"
#include "app/restore/scratch_swap.h"
#include "db_engines/base.h"
#include "db_engines/cross_engine/migrate.h"
#include "db_engines/database_properties.h"
#include "util/stopped.h"

namespace brenmoor::app::migration::detail {

//! A stop asked for while a step ran; the frame ends the run as stopped.
class Stopped : public util::Stopped {
 public:
  explicit Stopped(bool target_touched) : util::Stopped("CANCELLED"), target_touched(target_touched) {}
  bool target_touched;
};

struct Run {
  int source_server_id = 0, target_server_id = 0;
  std::string source_db, target_db_name;
  bool replace_if_exists = false;
  std::string user = "system";
  MigrationOptions options;

  std::string src_engine, tgt_engine;
  std::string source_name, target_name;
  db_engines::Credentials src_creds, tgt_creds;
  std::string temp_sql;
  std::string psql_tgt;  // PostgreSQL target: the psql chosen for its major version
  // PostgreSQL source: its encoding and locale, which the dump is written in and the target is
  // created with (nullopt when they could not be read: the target server's defaults).
  std::optional<db_engines::DatabaseProperties> pg_source_props;
  std::string source_owner;  // PostgreSQL: the source database's owner, read with its encoding
  double start_time = 0;
  bool target_touched = false;  // the target was dropped or created by this run
  // Same engine: the load goes into a marked scratch database that takes the target's place at the end.
  std::string scratch;
  std::optional<std::pair<long long, long long>> exact_counts;  // (tables, rows) of the loaded copy
  std::optional<long long> copied_bytes;  // the dump's size when the copy went through one
  // What the load changed in what the dump asked for (a role the target lacks): recorded on success.
  std::shared_ptr<db_engines::LoadChanges> changes = std::make_shared<db_engines::LoadChanges>();
  bool succeeded = false;                 // set by the finish of a whole copy: the history line says OK
  jobs::RunOutcome outcome;               // what the run did, set by each of its ends
  //! Held from the swap's start: a stop no longer ends the run, which finishes as it does.
  std::unique_ptr<jobs::FinishingStep> finishing;

  //! The monitor's stop flag or a stop of the run's job.
  bool stop() const;
  //! Enters the swap: false, changing nothing, when a stop came first.
  bool begin_swap();
  //! Child-process hooks that register a client program with the run's job.
  db_engines::ProcHook on_started() const;
  db_engines::ProcHook on_finished() const;
  //! Seconds since start_time, rounded to two decimals; after mark_end() the copy's own figure.
  double elapsed() const;
  //! Takes the time at the end of the copy, so message, audit and report show one figure.
  double mark_end();
  std::optional<double> ended;
};

//! Why no roles copy runs between two servers of {engine} (a table key).
inline constexpr const char* kNoRolesCopy =
    "Roles cannot be copied between {engine} servers: the panel has no roles copy for this engine.";

//! A monitor text in the monitor's language.
std::string tmsg(const std::string& key, const std::map<std::string, std::string, std::less<>>& values = {});
//! Seconds with two decimals at most, shortest form with at least one decimal.
std::string elapsed_text(double seconds);

//! Whether the target database exists, asked of the target server itself. Throws when it cannot
//! tell (an unanswered check never counts as "absent").
bool target_exists(Run& r);
//! The refusal of an existing target without the replace confirmation: monitor, audit row. Removes
//! the temporary dump.
void refuse_existing_target(Run& r);
//! Ends the target's sessions, drops it and creates it empty through the target's adapter.
void prepare_target(Run& r);
//! The target server as its scratch side takes it.
restore::SwapServer target_swap_server(const Run& r);
//! The copy loaded beside the target and swapped into its place: `load` makes r.scratch on the
//! target server, fills it and proves it. Until the swap starts a stop wins (Stopped) and, like a
//! failure, removes the scratch alone: the target stays as it was, and the failure's text says so.
//! From the swap's start the run finishes as it does. A refusal (PreflightError) passes unchanged.
void load_through_scratch(Run& r, bool existed, const std::function<void(const restore::SwapServer&)>& load);
//! The source database's own properties a copy onto the same engine keeps (MySQL: its character
//! set and collation); nullopt where the engine keeps none. Throws when they cannot be read.
std::optional<db_engines::DatabaseProperties> kept_source_properties(const Run& r);

//! The stop outcome of a run: "⛔️ " + text, error true, the stop flag cleared.
void monitor_stopped(Run& r, const std::string& text);
//! Appends a copier or client line (first 300 characters) and keeps the last 10.
void append_log(const std::string& line);

//! Files the migration report: success with the tables and rows cells, or failure with the error.
void file_report(const Run& r, bool ok, const std::string& tables_cell, const std::string& rows_cell,
                 const std::string& error_text, const nlohmann::ordered_json& metadata = nullptr);

//! The copier's progress on the monitor: the bar held between 30 and 99, its text shown as it is
//! and kept in the log.
void _cross_progress(double percent, const std::string& message);

//! The branches; each ends the run itself or throws to the frame's failure handler.
void cross_engine_branch(Run& r);
//! Dumps the source into r.temp_sql (throws Stopped when a stop ends the dump).
void dump_source(Run& r);
//! Stop check, existence, refusal, preparation and import. False when the run ended early (stop
//! or refusal, already reported); true when the import succeeded and the success finish follows.
bool prepare_and_import(Run& r);

//! An account the copied objects run as that the target server lacks, with those objects.
struct MissingDefiner {
  std::string account;               // "'user'@'host'"
  std::vector<std::string> objects;  // "VIEW v", "TRIGGER t", ...
  //! "'user'@'host' (VIEW v, TRIGGER t)".
  std::string said() const;
};
//! A copy onto MySQL/MariaDB: each account the copied objects run as (views and routines of SQL
//! SECURITY DEFINER, triggers, events) that the target server lacks: until it is made they fail
//! with ERROR 1449. Empty for other engines or when the accounts cannot be read (logged). Never throws.
std::vector<MissingDefiner> missing_definers(const Run& r);

//! SQL Server to SQL Server: reachability, existence, refusal, the direct copy. False when the run
//! ended early (refusal, already reported); true when the copy succeeded and the success finish follows.
bool mssql_direct_branch(Run& r);
//! The direct copy's progress on the monitor: the bar held between 0 and 99, its text shown and logged.
void _copy_progress(double percent, const std::string& message);

//! Every table's source count equals its target count; otherwise throws naming each shortfall.
void verify_row_counts(const db_engines::cross_engine::RowCounts& counts);

}  // namespace brenmoor::app::migration::detail
