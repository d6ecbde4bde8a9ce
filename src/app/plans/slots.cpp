/*
 * Guards the start of scheduled backup plans with one key stored in the plan's row,
 * `schedule_slot_key`. A claim first derives the key for the due start, then runs an UPDATE that
 * changes the row only while it holds another key, so the database decides between rival starts
 * and no lock is held here. Timed, interval and policy claims differ in how the key is built and
 * in the extra conditions, and share one helper. The other functions store a policy document, look
 * up native FULL backups for the policy gate and read server engines; they mostly turn a failure
 * into a log line or a cautious answer.
 */
#include "app/plans/slots.h"

#include <spdlog/spdlog.h>

#include "app/plans/clock.h"
#include "app/plans/schedule/values.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/servers.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using nlohmann::json;

namespace {

// An empty optional stays empty in the parameter, so the interval claim can match a row whose
// last_run_at is NULL.
db::Param opt_param(const std::optional<std::string>& v) { return db::Param{v, false}; }

// One conditional update of the plan row: true for the one start that changed it. `what` names the
// claim in the log lines; a database failure gives false (a start is skipped rather than doubled).
bool conditional_claim(long long plan_id, const std::string& sql, const std::vector<db::Param>& params,
                       const std::string& what, const std::string& shown) {
  try {
    auto c = db::Conn::open(5);
    // RETURNING id yields one row when the WHERE matched and none otherwise, so the row count is
    // the verdict. A plan id without a row also gives none and ends as "already claimed".
    if (c.exec(sql, params).size() == 1) {
      spdlog::info("execute_plan_internal: claimed {} {} for plan {}", what, shown, plan_id);
      return true;
    }
    spdlog::info("execute_plan_internal: {} {} already claimed for plan {} — skip", what, shown, plan_id);
    return false;
  } catch (const std::exception& e) {
    spdlog::warn("execute_plan_internal: could not claim schedule slot for plan {}: {}", plan_id, e.what());
    return false;
  }
}

}  // namespace

bool claim_due_schedule_slot_at(long long plan_id, const std::string& schedule_type,
                                const std::optional<std::string>& schedule_cron,
                                const schedule::LocalTime& now) {
  const auto key = schedule::due_schedule_slot_key(schedule_type, schedule_cron, now);
  // True here means "nothing to claim", not "claimed": the start goes ahead and the row keeps its
  // old key. Below, the IS NULL branch is needed because `<>` against NULL is never true, which
  // would shut out a plan that has no key yet.
  if (!key) return true;
  // Compare-and-set on the key alone: once a start stored this slot's key no other start (thread
  // or panel) can take it again, also before the plan's first run has ended.
  return conditional_claim(plan_id,
                           "UPDATE backup_plans SET schedule_slot_key = $1 WHERE id = $2 "
                           "AND (schedule_slot_key IS NULL OR schedule_slot_key <> $1) RETURNING id",
                           {db::txt(*key), db::num(plan_id)}, "schedule slot", *key);
}

bool _claim_due_schedule_slot(long long plan_id, const std::string& schedule_type,
                              const std::optional<std::string>& schedule_cron) {
  return claim_due_schedule_slot_at(plan_id, schedule_type, schedule_cron, now_app_tz());
}

bool _claim_due_interval_slot(long long plan_id, const std::optional<std::string>& schedule_cron,
                              const std::optional<std::string>& last_run_at,
                              std::optional<schedule::SysMicros> now_utc) {
  const std::string key =
      schedule::interval_claim_key(schedule_cron, last_run_at, now_utc.value_or(schedule::system_now()));
  // Both conditions matter. The key test stops a second start that computed the same key; the
  // last_run_at test stops one that judged an outdated row: if it read 10:00 and a run has since
  // stored 11:00, no row matches. The cast compares points in time, not spellings, and a text that
  // is no timestamp makes the statement fail, which counts as not claimed.
  return conditional_claim(
      plan_id,
      "UPDATE backup_plans SET schedule_slot_key = $1 WHERE id = $2 AND schedule_slot_key IS "
      "DISTINCT FROM $1 AND last_run_at IS NOT DISTINCT FROM $3::timestamp RETURNING id",
      {db::txt(key), db::num(plan_id), opt_param(last_run_at)}, "interval start", key);
}

bool claim_scheduled_start(long long plan_id, const std::optional<std::string>& schedule_type,
                           const std::optional<std::string>& schedule_cron,
                           const std::optional<std::string>& last_run_at) {
  // A missing type becomes "", matches no branch below and so starts without a claim.
  const std::string type = schedule_type.value_or("");
  if (type == "interval") return _claim_due_interval_slot(plan_id, schedule_cron, last_run_at);
  if (type == "daily" || type == "weekly" || type == "monthly")
    return _claim_due_schedule_slot(plan_id, type, schedule_cron);
  return true;
}

bool _claim_due_policy_run(long long plan_id, const json& policy, const std::vector<std::string>& actions,
                           const std::optional<schedule::AppNow>& at) {
  // Filled by policy_claim_key and used for the log lines alone; the row gets the key.
  std::string basis;
  const std::string key = schedule::policy_claim_key(policy, actions, at ? *at : app_now(), &basis);
  return conditional_claim(plan_id,
                           "UPDATE backup_plans SET schedule_slot_key = $1 WHERE id = $2 "
                           "AND schedule_slot_key IS DISTINCT FROM $1 RETURNING id",
                           {db::txt(key), db::num(plan_id)}, "policy run", basis);
}

void _mark_due_schedule_slot(long long plan_id, const std::string& schedule_type,
                             const std::optional<std::string>& schedule_cron) {
  // Same key function and same clock as the timed claim, so a later claim of this slot finds its
  // own key in the row and returns false. A different clock here would let the slot run again.
  const auto key = schedule::due_schedule_slot_key(schedule_type, schedule_cron, now_app_tz());
  if (!key) return;
  try {
    auto c = db::Conn::open(5);
    c.exec("UPDATE backup_plans SET schedule_slot_key = $1 WHERE id = $2", {db::txt(*key), db::num(plan_id)});
  } catch (const std::exception& e) {
    spdlog::warn("execute_plan_internal: mark schedule slot for plan {}: {}", plan_id, e.what());
  }
}

void _save_plan_native_policy(const std::string& plan_id, const json& policy) {
  try {
    const auto id = schedule::int_of_text(plan_id);
    // Thrown inside the try, so a plan id that is no number ends in the log below and no
    // connection is opened.
    if (!id) throw std::invalid_argument("invalid literal for int() with base 10: '" + plan_id + "'");
    // The strict handler throws on invalid UTF-8. Since this comes before the UPDATE, the row then
    // keeps its earlier document.
    const std::string text = policy.dump(-1, ' ', false, json::error_handler_t::strict);
    auto c = db::Conn::open(5);
    c.exec("UPDATE backup_plans SET native_policy_json = $1 WHERE id = $2", {db::txt(text), db::num(*id)});
  } catch (const std::exception& e) {
    spdlog::warn("_save_plan_native_policy: {}", e.what());
  }
}

bool has_native_full(long long server_id, const std::string& database) {
  try {
    metadata::ensure_backup_artifacts_schema();
    auto c = db::Conn::open(5);
    const auto rows = c.exec(
        "SELECT id FROM backup_artifacts WHERE server_id = $1 AND database_name = $2 AND backup_type = "
        "'full' "
        "AND status = 'OK' AND format = 'native' AND engine = 'mssql' "
        "ORDER BY finished_at DESC NULLS LAST, id DESC LIMIT 1",
        {db::num(server_id), db::txt(database)});
    // Only existence counts; the age of the backup found is not looked at.
    return !rows.empty();
  } catch (const std::exception& e) {
    spdlog::warn("_find_latest_native_full_artifact: {}", e.what());
    return false;
  }
}

std::vector<DbPair> _db_pairs_for_policy_gate(const std::optional<std::string>& servers_json,
                                              const std::optional<std::string>& databases_json,
                                              std::optional<long long> server_id) {
  const auto servers = schedule::plan_server_ids(servers_json, server_id);
  // Explicit database lists are paired without asking the catalogue.
  if (!schedule::scope_is_all_databases(databases_json))
    return schedule::db_pairs_from_list(servers, databases_json, server_id);
  std::vector<DbPair> pairs;
  for (long long sid : servers) {
    try {
      auto c = db::Conn::open(5);
      const auto rows = c.exec(
          "SELECT 1 FROM backup_artifacts WHERE server_id = $1 AND backup_type = 'full' AND status = 'OK' "
          "AND format = 'native' AND engine = 'mssql' LIMIT 1",
          {db::num(sid)});
      // The first server with a FULL settles it and the pairs gathered so far are dropped: for
      // servers 3, 5 and 8 with a FULL on 5, the result is the single pair of 5, and 8 is not
      // queried.
      if (!rows.empty()) return {DbPair{sid, std::string("__any__")}};
    } catch (const std::exception&) {
      // No catalogue (or no connection) counts as no FULL on this server.
    }
    // A pair without a database stands for a server where no FULL was found.
    pairs.push_back(DbPair{sid, std::nullopt});
  }
  return pairs;
}

bool _policy_any_native_full(const std::vector<DbPair>& db_pairs) {
  return schedule::_policy_any_native_full(db_pairs, has_native_full);
}

std::vector<std::string> _policy_gate_actions_on_full(const std::vector<std::string>& actions,
                                                      const std::vector<DbPair>& db_pairs,
                                                      const json& policy) {
  // The rules live in `schedule`; this supplies the catalogue look-up and the current time.
  return schedule::_policy_gate_actions_on_full(actions, db_pairs, policy, has_native_full,
                                                schedule::system_now());
}

std::optional<std::string> _server_engine_type(long long server_id) {
  // Ids beyond 32 bits, such as 2147483648, count as unknown without a look-up.
  if (server_id < INT32_MIN || server_id > INT32_MAX) return std::nullopt;
  // The engine is read without the password: an unreadable password must not change the engine.
  return metadata::get_server_engine(std::to_string(server_id));
}

std::set<std::string> _engines_for_server_ids(const json& server_ids) {
  std::set<std::string> engines;
  if (!server_ids.is_array()) return engines;
  for (const auto& id : server_ids) {
    const auto n = schedule::int_reading(id);
    // Booleans are skipped even where int_reading gives a number for them, so `true` can't pass as
    // a server id.
    if (!n || id.is_boolean()) continue;
    // Unknown servers and empty engine names add nothing; servers sharing an engine give one
    // entry.
    if (auto e = _server_engine_type(*n); e && !e->empty()) engines.insert(*e);
  }
  return engines;
}

}  // namespace brenmoor::app::plans
