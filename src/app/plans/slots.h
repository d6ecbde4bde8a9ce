#pragma once
// The plan row writes of the schedule: the atomic claim of a due slot (timed plans) and of the next
// due time (interval plans), the best-effort mark of a late manual run, the native policy document
// save, the FULL lookups of the native gate and the engine lookups of plan servers.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plans/schedule/policy.h"

namespace brenmoor::app::plans {

using schedule::DbPair;

//! Claims today's due slot of a timed plan in its row: true when this call took it or when no slot
//! is due (nothing written); false when the slot was already taken or the database failed. One
//! conditional statement, so of several threads or processes exactly one wins.
bool _claim_due_schedule_slot(long long plan_id, const std::string& schedule_type,
                              const std::optional<std::string>& schedule_cron);
//! The same at a given time (the scheduler's clock in tests).
bool claim_due_schedule_slot_at(long long plan_id, const std::string& schedule_type,
                                const std::optional<std::string>& schedule_cron,
                                const schedule::LocalTime& now);

//! Claims the next start of an interval plan: the row's key moves to interval_claim_key(...) only
//! while `last_run_at` still holds the value the caller judged (the text as read, nullopt for NULL).
//! True for the one winner; false when another start took it or the database failed.
bool _claim_due_interval_slot(long long plan_id, const std::optional<std::string>& schedule_cron,
                              const std::optional<std::string>& last_run_at,
                              std::optional<schedule::SysMicros> now_utc = std::nullopt);

//! The claim a scheduled start of a plan that is not a policy plan makes: interval plans through
//! _claim_due_interval_slot, timed plans through _claim_due_schedule_slot, others true.
bool claim_scheduled_start(long long plan_id, const std::optional<std::string>& schedule_type,
                           const std::optional<std::string>& schedule_cron,
                           const std::optional<std::string>& last_run_at);

//! Claims a scheduled run of a policy plan for these actions: the row's key moves to
//! policy_claim_key(...) once; of several starts judging the same document only one wins. False also
//! when the database failed.
bool _claim_due_policy_run(long long plan_id, const nlohmann::json& policy,
                           const std::vector<std::string>& actions,
                           const std::optional<schedule::AppNow>& at = std::nullopt);

//! Stores today's due key (when one is due) without condition, for a run started by hand after its
//! time. Database failures are logged and not raised.
void _mark_due_schedule_slot(long long plan_id, const std::string& schedule_type,
                             const std::optional<std::string>& schedule_cron);

//! Writes the document (non-ASCII kept) to the plan row. Never throws; a failure is logged.
void _save_plan_native_policy(const std::string& plan_id, const nlohmann::json& policy);

//! Does `backup_artifacts` hold an OK native MS SQL FULL of this database? False on any failure.
bool has_native_full(long long server_id, const std::string& database);
//! The scheduler's cheap pairs for the FULL gate: explicit lists split, or for every database of the
//! servers one single-row look-up per server.
std::vector<DbPair> _db_pairs_for_policy_gate(const std::optional<std::string>& servers_json,
                                              const std::optional<std::string>& databases_json,
                                              std::optional<long long> server_id);
//! The FULL gate over the catalogue.
bool _policy_any_native_full(const std::vector<DbPair>& db_pairs);
std::vector<std::string> _policy_gate_actions_on_full(const std::vector<std::string>& actions,
                                                      const std::vector<DbPair>& db_pairs,
                                                      const nlohmann::json& policy);

//! The engine of a server ("postgres" for an empty one), or nullopt when the catalogue lacks it.
std::optional<std::string> _server_engine_type(long long server_id);
//! The engines of the servers whose ids read as whole numbers.
std::set<std::string> _engines_for_server_ids(const nlohmann::json& server_ids);

}  // namespace brenmoor::app::plans
