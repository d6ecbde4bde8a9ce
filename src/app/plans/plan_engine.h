#pragma once
// The plan engine: one run of a backup plan, started by the scheduler or by hand. The start reads
// the plan row, resolves its (server, database) pairs, takes a job slot and claims the schedule
// slot; the worker thread backs every database up (servers in parallel, each server's databases in
// order), copies each new file into the further repositories, dumps roles, files one batch report
// and notifies; the end of every run releases the job and writes `last_run_at`.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs/registry.h"

namespace brenmoor::app::plans {

using PlanRecord = nlohmann::ordered_json;

//! One (server id, database) pair of a run; no server: the default server.
using PlanDbPair = std::pair<std::optional<long long>, std::string>;

//! Everything the start settles for one run; the worker reads nothing else of the plan row.
struct PlanRunContext {
  long long plan_id = 0;
  std::string plan_name;
  std::string user = "system";
  std::string job_id;
  std::vector<PlanDbPair> db_pairs;
  //! First entry the primary repository; nullopt stands for the active repository.
  std::vector<std::optional<long long>> repositories_for_plan{std::nullopt};
  std::vector<std::string> run_actions;
  bool is_policy_plan = false;
  nlohmann::json policy_dict;  // null when the plan has none
  std::string plan_mode = "backup";
  std::optional<long long> server_id, repository_id;
  std::string schedule_type = "manual";
  std::optional<std::string> schedule_cron;
  bool send_email_report = true, send_gotify_report = false, notify_success = true;
  bool include_roles_backup = false;
  std::string backup_engine_mode = "logical";
  std::string native_backup_type = "full";
  bool native_encrypt = false;
  std::string test_db_suffix = "_test";
  bool test_cleanup = true;
  std::string test_backup_selection = "latest";
  std::optional<std::string> test_backup_point;
  std::map<std::string, long long> test_target_servers_map;
};

//! Starts one run of the plan. True when the worker thread runs; false for every refusal (no row,
//! disabled, no due policy action, already running, no server, no database, no job slot, slot
//! already claimed). A metadata failure while reading the plan row is thrown; every error after
//! the job slot was taken gives the slot and the running-plan entry back before it is thrown.
bool execute_plan_internal(long long plan_id, const std::string& user = "system",
                           const std::optional<std::vector<std::string>>& policy_actions = std::nullopt);

//! The plan's (server, database) pairs as a run would process them: "all" lists every database of
//! every plan server (leftover test-restore databases left out), a list is split into its
//! "sid:name" and bare entries. Empty when the plan has no server or no database.
std::vector<PlanDbPair> plan_db_pairs(const std::optional<std::string>& servers_json,
                                      const std::optional<std::string>& databases_json,
                                      std::optional<long long> server_id);

//! The worker body of one run (on a launcher thread, started by execute_plan_internal); it releases
//! `slot` at its end, before the run's last bookkeeping.
void run_plan(jobs::JobSlot& slot, const PlanRunContext& ctx);

//! Wires execute_plan_internal into the scheduler.
void install_plan_engine();

// ---- the branches that other areas provide ----------------------------------------------------------

//! One native SQL Server backup of the plan (the native run); every failure raises.
PlanRecord run_native_mssql_backup(const std::string& db, const std::string& user,
                                   std::optional<long long> server_id, std::optional<long long> repository_id,
                                   const std::string& backup_type, bool encrypt,
                                   const std::function<void(int, const std::string&)>& progress,
                                   const std::string& job_id);

//! The per-database test restore of a test-restore plan (test_restore.cpp): the chosen backup into
//! a scratch database (`db` + `suffix`) on the test server, counted and dropped when `cleanup` is
//! set. Never throws: every outcome is one record with `db`, `target_db`, `file`, `status` ("OK",
//! "ERROR", "NO_BACKUP"), `detail` ("CANCELLED" after a stop), `elapsed` once the work began, and on
//! success `cleaned_up` (the drop succeeded), `tables` and `rows` (exact, null when not counted).
PlanRecord _run_test_restore_single(const std::string& db, std::optional<long long> source_server_id,
                                    std::optional<long long> repo_id, long long target_server_id,
                                    const std::string& suffix, bool cleanup,
                                    const std::string& backup_selection,
                                    const std::optional<std::string>& backup_point,
                                    const std::function<void(double, const std::string&)>& progress_callback,
                                    const std::function<bool()>& cancel_check, bool use_native);

// ---- seams for tests ----------------------------------------------------------------------------------

//! What the worker calls; the defaults are the real operations. Tests replace single members.
struct PlanEngineHooks {
  //! run_backup in batch mode (db, user, server, repository, progress, job id).
  std::function<std::optional<PlanRecord>(
      const std::string&, const std::string&, std::optional<long long>, std::optional<long long>,
      const std::function<void(int, const std::string&)>&, const std::string&)>
      backup;
  //! dump_roles (server, repository).
  std::function<std::optional<std::pair<std::string, std::vector<std::string>>>(long long,
                                                                                std::optional<long long>)>
      dump_roles;
  //! Called at the start of each stage of the worker ("opening", "pass", "server_group", "roles",
  //! "refresh", "results", "report", "test_restore"); a throw there is an error of that stage.
  std::function<void(std::string_view stage)> stage_probe;
  //! Seconds before the monitor forgets the finished plan (5).
  double clear_delay_sec = 5.0;
};
PlanEngineHooks& plan_engine_hooks();
void reset_plan_engine_hooks_for_tests();

}  // namespace brenmoor::app::plans
