#pragma once
// Metadata database creation and the idempotent schema pass.
#include <functional>
#include <span>

namespace brenmoor::metadata {

inline constexpr double SCHEMA_RETRY_SEC = 15.0;

//! Creates the metadata database when the server lacks it. Logs its failure and returns.
void create_database_if_not_exists();

// The schema steps, in the order of the pass. Those marked "throws" pass their error on after
// logging it; the others log and return.
void create_tables_if_not_exists();
void ensure_users_columns();
void ensure_db_servers_columns();    // throws
void ensure_backup_plans_columns();  // throws
//! The chart cache table and its index, when absent; throws the database error.
void ensure_chart_cache_table();
void ensure_repositories_columns();
void ensure_operation_jobs_schema();    // throws
void ensure_backup_artifacts_schema();  // throws; also called directly before using backup_artifacts
void ensure_written_backups_schema();   // throws
void ensure_process_schema();          // throws; also called directly before a process takes its mark
void ensure_swap_journal_schema();      // throws; also called directly before using swap_journal

//! The report registry's tables (`operation_reports`, `backup_metrics`) and their indexes, each
//! only when absent, in the order they must run in one transaction.
std::span<const char* const> reports_schema_statements();
//! The sixth step: the report tables on the configured metadata server, in one transaction. Logs
//! "ensure_reports_schema: ..." at warning level and throws on failure.
void ensure_reports_tables();

//! The tables a finished pass promises; the pass is not ready while one of them is missing.
std::span<const char* const> promised_tables();

//! Runs the pass once per process (retried at most every 15 s after a failure unless `force`).
//! True when the schema is ready. Never throws.
bool ensure_application_schema(bool force = false);

}  // namespace brenmoor::metadata
