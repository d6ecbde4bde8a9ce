#pragma once
// What the restore run's files share: the run's state and the report written at its ends.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/restore/restore_run.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "base/config.h"
#include "base/translations.h"
#include "db_engines/database_properties.h"
#include "db_engines/postgres/pg_load_login.h"
#include "util/stage_clock.h"
#include "util/stopped.h"

namespace brenmoor::app::restore::run_parts {

using base::TextValues;
using OptText = std::optional<std::string>;

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string tmsg(std::string_view key, const TextValues& values = {}) {
  return jobs::_task_msg(key, values);
}

inline std::string monitor_lang() {
  auto l = jobs::task_status_get("lang");
  return l.is_string() && !l.get<std::string>().empty() ? l.get<std::string>() : base::DEFAULT_LANGUAGE;
}

//! Where the run stands with the target: nothing made yet, a marked scratch database made, the
//! scratch loaded, or the scratch in the target's place. A failure or a stop is cleaned up by it.
enum class TargetState { untouched, scratch_made, loaded, swapped };

struct Run {
  std::string db, file, user;
  RestoreOptions opt;
  std::optional<std::string> job_id;
  double start_time = 0;
  OptText server_id, repo_id_text, path_server;
  std::optional<long long> repository_id;
  std::string restore_db, engine = "postgres";
  std::optional<base::ServerCredentials> creds;
  db_engines::Credentials conn;  // the target's connection values (creds, else the settings)
  std::string target_server_name, repo_name, source_server_name;
  bool existed_before = false;
  std::string archive_path, local_archive, sql_path;
  std::vector<std::string> temps;  // this run's files (never a repository's own, read in place)
  long long archive_size_kb = 0;
  bool proven = false;                     // a record of this panel's backup run proves the archive's bytes
  std::optional<long long> archive_bytes;  // the backup file's size once it is at hand (the history line)
  std::optional<db_engines::DatabaseProperties> props;  // recorded with the backup; none in older ones
  // The target server's engine, made once; null for an engine the panel has no adapter for.
  std::unique_ptr<db_engines::DatabaseAdapter> adapter;
  db_engines::DatabaseLifecycle* life = nullptr;
  db_engines::SqlScriptTransfer* io = nullptr;
  // The load goes into a marked scratch database that takes the target's place at the end.
  SwapServer swap_server;
  std::string scratch;
  bool into_new = false;  // a new target is loaded itself (MariaDB): `scratch` is its name, no swap follows
  TargetState state = TargetState::untouched;
  bool load_refused = false;  // the load's own login could not be made: nothing was loaded
  bool swept = false;         // this target's leftovers were looked at
  SwapResult swap;
  std::optional<std::pair<long long, long long>> counts;
  std::string last_error_line;                     // the client's last error, for the failure message
  RestoreOutcome outcome;                          // what the run did, set by each of its ends
  std::unique_ptr<jobs::FinishingStep> finishing;  // held from the swap's start to the run's end
  // What the load changed in what the file asked for: recorded with the run when it succeeds.
  std::shared_ptr<db_engines::LoadChanges> changes = std::make_shared<db_engines::LoadChanges>();
  util::StageClock clock;  // where the run's time went, from its start: one log line at its end
  //! A PostgreSQL load's login made while the script is still being decoded, for the scratch to take;
  //! it goes (dropped) with the run when no scratch took it.
  std::shared_ptr<db_engines::PgLoadLogin> login;

  bool stop() const { return stop_requested(job_id); }
  std::string lang() const { return monitor_lang(); }
};

inline void remove_temp_files(Run& r) { remove_files(std::exchange(r.temps, {})); }

reporting::ReportOptions report_options(const Run& r, const std::string& lang);
reporting::PdfGenerator restore_pdf(const std::string& title, const std::string& lang);
//! The values of the report mail's body; `last` names the outcome (elapsed time or error).
TextValues mail_values(const Run& r, const std::string& lang, const char* last, const std::string& value);
std::vector<reporting::Cell> first_cells(const Run& r, const std::string& lang);
//! The run's success: its message, History line, audit row, changes and report.
Record succeed(Run& r);
//! The report of a stopped run: Stopped, and what became of the target (`said`, in the run's language).
void report_stop(Run& r, const std::string& said);

}  // namespace brenmoor::app::restore::run_parts
