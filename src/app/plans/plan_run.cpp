// The start of one plan run: plan row, scope, gates, then the job slot, the claim of its kind and
// the worker on a launcher thread.
#include <spdlog/spdlog.h>

#include <functional>
#include <set>

#include "app/auth/permissions.h"
#include "app/core/shared_state.h"
#include "app/core/web.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/clock.h"
#include "app/plans/plan_engine.h"
#include "app/plans/schedule/policy.h"
#include "app/plans/schedule/values.h"
#include "app/plans/scheduler.h"
#include "app/plans/slots.h"
#include "base/translations.h"
#include "metadata/metadata_db.h"
#include "metadata/servers.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::plans {

namespace db = metadata::db;
using nlohmann::json;
using OptText = std::optional<std::string>;

namespace {

constexpr const char* kFullRead =
    "SELECT name, server_id, repository_id, databases_json, servers_json, repositories_json, "
    "COALESCE(send_email_report, true), COALESCE(send_gotify_report, false), COALESCE(enabled, true), "
    "COALESCE(include_roles_backup, false), COALESCE(schedule_type, 'manual'), schedule_cron, "
    "COALESCE(plan_mode, 'backup'), test_target_server_id, COALESCE(test_db_suffix, '_test'), "
    "COALESCE(test_cleanup, true), COALESCE(test_backup_selection, 'latest'), test_backup_point, "
    "test_target_servers_json, COALESCE(backup_engine_mode, 'logical'), COALESCE(native_backup_type, "
    "'full'), "
    "COALESCE(native_encrypt, false), COALESCE(notify_success, true), native_policy_json, last_run_at "
    "FROM backup_plans WHERE id = $1";
constexpr const char* kReducedRead =
    "SELECT name, server_id, repository_id, databases_json, servers_json, repositories_json "
    "FROM backup_plans WHERE id = $1";

struct PlanRow {
  std::string name;
  std::optional<long long> server_id, repository_id;
  OptText databases_json, servers_json, repositories_json;
  bool send_email_report = true, send_gotify_report = false, enabled = true, include_roles_backup = false;
  std::string schedule_type = "manual";
  OptText schedule_cron;
  std::string plan_mode = "backup";
  std::optional<long long> test_target_server_id;
  std::string test_db_suffix = "_test";
  bool test_cleanup = true;
  std::string test_backup_selection = "latest";
  OptText test_backup_point, test_target_servers_json;
  std::string backup_engine_mode = "logical", native_backup_type = "full";
  bool native_encrypt = false, notify_success = true;
  OptText native_policy_json, last_run_at;
  bool reduced = false;
};

bool pg_bool(const OptText& v, bool fallback) {
  if (!v) return fallback;
  return *v == "t" || *v == "true" || *v == "1";
}
std::optional<long long> opt_int(const OptText& v) {
  if (!v) return std::nullopt;
  return schedule::int_of_text(*v);
}
std::string norm(const std::string& s) { return util::lower_ascii(util::trim(s)); }

std::optional<PlanRow> read_plan_row(long long plan_id) {
  auto c = db::Conn::open(5);
  std::vector<db::Row> rows;
  PlanRow p;
  try {
    rows = c.exec(kFullRead, {db::num(plan_id)});
  } catch (const db::Error& e) {
    // An older table without the newer columns (undefined column, class 42).
    if (e.sqlstate().rfind("42", 0) != 0) throw;
    rows = c.exec(kReducedRead, {db::num(plan_id)});
    p.reduced = true;
  }
  if (rows.empty()) return std::nullopt;
  const auto& r = rows.front();
  p.name = r[0].value_or("");
  p.server_id = opt_int(r[1]);
  p.repository_id = opt_int(r[2]);
  p.databases_json = r[3];
  p.servers_json = r[4];
  p.repositories_json = r[5];
  if (p.reduced) return p;
  p.send_email_report = pg_bool(r[6], true);
  p.send_gotify_report = pg_bool(r[7], false);
  p.enabled = pg_bool(r[8], true);
  p.include_roles_backup = pg_bool(r[9], false);
  p.schedule_type = r[10].value_or("manual");
  p.schedule_cron = r[11];
  p.plan_mode = r[12].value_or("backup");
  p.test_target_server_id = opt_int(r[13]);
  p.test_db_suffix = r[14].value_or("_test");
  p.test_cleanup = pg_bool(r[15], true);
  p.test_backup_selection = r[16].value_or("latest");
  p.test_backup_point = r[17];
  p.test_target_servers_json = r[18];
  p.backup_engine_mode = r[19].value_or("logical");
  p.native_backup_type = r[20].value_or("full");
  p.native_encrypt = pg_bool(r[21], false);
  p.notify_success = pg_bool(r[22], true);
  p.native_policy_json = r[23];
  p.last_run_at = r[24];
  return p;
}

//! Engine name → test server id; {"__default__": fallback} when the stored map gives nothing.
std::map<std::string, long long> parse_test_target_servers_map(const OptText& raw,
                                                               std::optional<long long> fallback) {
  std::map<std::string, long long> out;
  if (raw && !util::trim(*raw).empty()) {
    try {
      const json v = json::parse(*raw, nullptr, true, false);
      if (v.is_object())
        for (const auto& [k, val] : v.items()) {
          if (!schedule::truthy(val)) continue;
          auto n = schedule::int_reading(val);
          if (!n || val.is_boolean() ||
              (val.is_number_float() && val.get<double>() != static_cast<double>(*n)))
            continue;
          out[util::lower_ascii(k)] = *n;
        }
    } catch (const std::exception&) {
    }
  }
  if (out.empty() && fallback) out["__default__"] = *fallback;
  return out;
}

std::vector<std::optional<long long>> plan_repositories(const OptText& repositories_json,
                                                        std::optional<long long> repository_id) {
  std::vector<std::optional<long long>> out;
  if (repositories_json && !repositories_json->empty()) {
    try {
      const json v = json::parse(*repositories_json, nullptr, true, false);
      if (v.is_array())
        for (const auto& e : v) {
          auto n = e.is_boolean() ? std::nullopt : schedule::int_reading(e);
          out.push_back(n && *n > 0 ? n : std::nullopt);
        }
    } catch (const std::exception&) {
    }
  }
  if (out.empty() && repository_id) out.push_back(repository_id);
  if (out.empty()) out.push_back(std::nullopt);
  return out;
}

std::string monitor_lang() {
  auto l = jobs::task_status_get("lang");
  if (l.is_string() && !l.get<std::string>().empty()) return l.get<std::string>();
  return base::DEFAULT_LANGUAGE;
}

std::string new_job_id(long long plan_id) {
  // The first 12 hex digits of a version-4 UUID are 48 random bits.
  return "plan-" + std::to_string(plan_id) + "-" + util::hex_encode(util::random_bytes(6));
}

//! What kind of run a plan start is: each kind claims its start its own way.
enum class PlanKind { backup, test_restore, native_policy };

PlanKind plan_kind(const PlanRunContext& ctx) {
  if (ctx.is_policy_plan && !ctx.run_actions.empty()) return PlanKind::native_policy;
  return ctx.plan_mode == "test_restore" ? PlanKind::test_restore : PlanKind::backup;
}

//! A native policy run: a scheduled one claims its due actions with one conditional write (two
//! panels never both start the same due run), then stamps each claimed action's slot on its copy of
//! the policy; a run by hand claims nothing.
bool claim_native_policy_run(PlanRunContext& ctx, const std::optional<json>& policy, bool scheduled) {
  if (!scheduled || !policy) return true;
  if (!_claim_due_policy_run(ctx.plan_id, *policy, ctx.run_actions)) return false;
  const auto at = now_app_tz();
  json copy = *policy;
  for (const auto& action : ctx.run_actions) {
    const json& entry = schedule::member(copy, action);
    if (!entry.is_object()) continue;
    const auto [type, text] = schedule::_policy_action_schedule(action, entry);
    if (!type || !text || *type == "interval") continue;
    if (auto key = schedule::due_schedule_slot_key(*type, *text, at))
      copy = schedule::_touch_policy_action_state(copy, action, *key);
  }
  _save_plan_native_policy(std::to_string(ctx.plan_id), copy);
  ctx.policy_dict = copy;
  return true;
}

//! A backup plan's run: a scheduled one claims its schedule slot (or interval) with one
//! conditional write; a run by hand after today's slot time stands for that slot.
bool claim_backup_plan_run(const PlanRunContext& ctx, const PlanRow& p, bool scheduled) {
  if (scheduled) return claim_scheduled_start(ctx.plan_id, p.schedule_type, p.schedule_cron, p.last_run_at);
  try {
    _mark_due_schedule_slot(ctx.plan_id, p.schedule_type, p.schedule_cron);
  } catch (const std::exception& e) {
    spdlog::warn("execute_plan_internal: schedule slot mark skipped for plan {}: {}", ctx.plan_id, e.what());
  }
  return true;
}

//! A test-restore plan's run keeps its schedule exactly as a backup plan does.
bool claim_test_restore_plan_run(const PlanRunContext& ctx, const PlanRow& p, bool scheduled) {
  return claim_backup_plan_run(ctx, p, scheduled);
}

bool claim_run(PlanRunContext& ctx, const PlanRow& p, const std::optional<json>& policy) {
  const bool scheduled = ctx.user == "scheduler";
  switch (plan_kind(ctx)) {
    case PlanKind::native_policy:
      return claim_native_policy_run(ctx, policy, scheduled);
    case PlanKind::test_restore:
      return claim_test_restore_plan_run(ctx, p, scheduled);
    case PlanKind::backup:
      break;
  }
  return claim_backup_plan_run(ctx, p, scheduled);
}

//! The start guard: the job slot, then the claim, then the plan's running entry, then the worker on
//! a launcher thread. Any refusal or error after the slot gives back what was taken (the slot, and
//! the running entry once added), so a plan that did not start holds nothing.
bool start_run(PlanRunContext ctx, const std::string& label, const jobs::JobFields& fields,
               const std::function<bool(PlanRunContext&)>& claim) {
  if (!jobs::_acquire_job(ctx.job_id, label, fields)) {
    spdlog::warn(
        "execute_plan_internal: plan {} '{}' pominięty — limit równoległych zadań ({}) lub plan już aktywny",
        ctx.plan_id, ctx.plan_name, jobs::_max_concurrent_jobs());
    return false;
  }
  bool running_entry = false;
  const auto give_back = [&] {
    if (running_entry) core::running_plans_state().remove(ctx.plan_id);
    jobs::_drop_unstarted_job(ctx.job_id);
  };
  try {
    if (!claim(ctx) || !core::running_plans_state().try_add(ctx.plan_id)) {  // another start won meanwhile
      give_back();
      return false;
    }
    running_entry = true;
    jobs::task_status_set({{"plan_id", ctx.plan_id},
                           {"plan_name", ctx.plan_name},
                           {"message", "🔄 Wykonywanie planu: " + ctx.plan_name},
                           {"error", false},
                           {"progress", 0}});
    jobs::_maybe_persist_running_job(ctx.job_id, true);
  } catch (...) {
    give_back();
    throw;
  }
  // Owned: a stopping process waits for the run it asked to stop instead of cutting it off. A
  // refused start (the process is ending) has given the slot back already.
  const long long plan_id = ctx.plan_id;
  if (!jobs::launch_claimed(ctx.job_id, [ctx](jobs::JobSlot& slot) { run_plan(slot, ctx); })) {
    core::running_plans_state().remove(plan_id);
    return false;
  }
  return true;
}

}  // namespace

std::vector<PlanDbPair> plan_db_pairs(const OptText& servers_json, const OptText& databases_json,
                                      std::optional<long long> server_id) {
  const auto servers = schedule::plan_server_ids(servers_json, server_id);
  std::vector<PlanDbPair> pairs;
  if (servers.empty()) return pairs;
  if (schedule::scope_is_all_databases(databases_json)) {
    for (long long sid : servers) {
      try {
        auto names = metadata::list_databases_on_server_checked(std::to_string(sid));
        if (!names) throw std::runtime_error("the server's databases could not be listed");
        for (const auto& n : *names)
          if (!metadata::_is_verify_artifact_database(n)) pairs.emplace_back(sid, n);
      } catch (const std::exception& e) {
        spdlog::warn("execute_plan_internal: błąd listowania baz dla serwera {}: {}", sid, e.what());
      }
    }
    return pairs;
  }
  for (const auto& p : schedule::db_pairs_from_list(servers, databases_json, server_id)) {
    const std::string name = p.database.value_or("");
    if (metadata::_is_verify_artifact_database(name)) {
      spdlog::info("execute_plan_internal: pomijam bazę artefaktu weryfikacji {}", name);
      continue;
    }
    pairs.emplace_back(p.server_id, name);
  }
  return pairs;
}

bool execute_plan_internal(long long plan_id, const std::string& user,
                           const std::optional<std::vector<std::string>>& policy_actions) {
  // 1. The run speaks the starting user's language; a scheduled run keeps the monitor's.
  std::string lang = monitor_lang();
  if (auto* req = core::current_request()) lang = auth::session_language(req->session());
  jobs::task_status_set({{"lang", lang}});

  // 2. The plan row (its connection is closed when the read returns).
  const auto row = read_plan_row(plan_id);
  if (!row) return false;
  const PlanRow& p = *row;

  // 3. Derived values.
  PlanRunContext ctx;
  ctx.plan_id = plan_id;
  ctx.plan_name = p.name;
  ctx.user = user.empty() ? "system" : user;
  ctx.plan_mode = p.plan_mode;
  ctx.server_id = p.server_id;
  ctx.repository_id = p.repository_id;
  ctx.schedule_type = p.schedule_type;
  ctx.schedule_cron = p.schedule_cron;
  ctx.send_email_report = p.send_email_report;
  ctx.send_gotify_report = p.send_gotify_report;
  ctx.notify_success = p.notify_success;
  ctx.include_roles_backup = p.include_roles_backup;
  ctx.backup_engine_mode = p.backup_engine_mode;
  ctx.native_backup_type = p.native_backup_type;
  ctx.native_encrypt = p.native_encrypt;
  ctx.test_db_suffix = p.test_db_suffix;
  ctx.test_cleanup = p.test_cleanup;
  ctx.test_backup_selection = p.test_backup_selection;
  ctx.test_backup_point = p.test_backup_point;
  if (!p.reduced)
    ctx.test_target_servers_map =
        parse_test_target_servers_map(p.test_target_servers_json, p.test_target_server_id);
  const auto policy = schedule::_load_plan_native_policy(p.native_policy_json);
  ctx.policy_dict = policy ? json(*policy) : json(nullptr);
  const bool native_mode = norm(p.backup_engine_mode) == "mssql_native";
  ctx.is_policy_plan = norm(p.schedule_type) == "policy" || norm(p.native_backup_type) == "policy" ||
                       (policy.has_value() && native_mode);

  // 4. Disabled.
  if (!p.enabled) {
    spdlog::info("execute_plan_internal: plan {} ('{}') jest wyłączony – pomijam wykonanie", plan_id, p.name);
    return false;
  }

  // 5. The native policy actions of this run.
  if (ctx.is_policy_plan && native_mode) {
    if (policy_actions && !policy_actions->empty()) {
      for (const auto& a : *policy_actions)
        if (a == "full" || a == "diff" || a == "log") ctx.run_actions.push_back(a);
    } else if (ctx.user == "scheduler") {
      ctx.run_actions = schedule::_policy_due_actions(policy.value_or(json::object()), app_now());
    } else {
      ctx.run_actions = {"full"};
      for (const char* a : {"diff", "log"})
        if (policy && schedule::truthy(schedule::member(*policy, a))) ctx.run_actions.push_back(a);
    }
    if (ctx.run_actions.empty()) {
      spdlog::info("execute_plan_internal: plan policy {} '{}' — brak due actions", plan_id, p.name);
      return false;
    }
  }

  // 6. Already running in this process.
  if (core::running_plans_state().contains(plan_id)) {
    spdlog::info("execute_plan_internal: plan {} ('{}') już działa – pomijam ponowne uruchomienie", plan_id,
                 p.name);
    return false;
  }

  // 7-9. Scope.
  if (schedule::plan_server_ids(p.servers_json, p.server_id).empty()) return false;
  ctx.repositories_for_plan = plan_repositories(p.repositories_json, p.repository_id);
  ctx.db_pairs = plan_db_pairs(p.servers_json, p.databases_json, p.server_id);

  // 10. Nothing to back up.
  if (ctx.db_pairs.empty()) {
    jobs::task_status_set(
        {{"plan_id", plan_id},
         {"plan_name", p.name},
         {"running", false},
         {"error", true},
         {"message", "⚠️ " + base::get_text(monitor_lang(), "Plan has no databases to process",
                                                {{"plan_name", p.name}})},
         {"progress", 100}});
    return false;
  }

  // 11. The FULL gate over the pairs this run really processes.
  if (ctx.is_policy_plan && !ctx.run_actions.empty()) {
    std::vector<DbPair> gate_pairs;
    for (const auto& [sid, name] : ctx.db_pairs) gate_pairs.push_back(DbPair{sid, name});
    ctx.run_actions = _policy_gate_actions_on_full(ctx.run_actions, gate_pairs, ctx.policy_dict);
  }

  // 12. Job identity.
  const bool log_only = ctx.is_policy_plan && ctx.run_actions == std::vector<std::string>{"log"};
  ctx.job_id = new_job_id(plan_id);
  jobs::JobFields fields;
  fields.kind = log_only ? "plan-log" : "plan";
  fields.plan_id = plan_id;
  fields.phase = "starting";
  fields.total = static_cast<long long>(ctx.db_pairs.size());
  fields.done = 0;
  if (log_only) fields.log_series_target = jobs::_policy_log_series_job_id(plan_id);
  fields.right = "can_plans";
  std::set<std::optional<long long>> servers;
  for (const auto& pr : ctx.db_pairs) servers.insert(pr.first);
  // Every server of the plan is named, so allow lists can filter its job and history row.
  for (const auto& sv : servers) {
    if (!sv || *sv <= 0 || *sv > INT32_MAX) continue;
    if (!fields.server_id) fields.server_id = static_cast<int>(*sv);
    else fields.other_server_ids.push_back(static_cast<int>(*sv));
  }
  if (ctx.db_pairs.size() == 1) fields.database = ctx.db_pairs.front().second;
  const std::string label = log_only ? p.name + " — LOG" : p.name;

  // 13-15. Slot, the claim of this kind of plan, worker.
  return start_run(std::move(ctx), label, fields,
                   [&p, &policy](PlanRunContext& c) { return claim_run(c, p, policy); });
}

void install_plan_engine() {
  set_plan_starter(
      [](long long plan_id, const std::string& user, const std::optional<std::vector<std::string>>& actions) {
        return execute_plan_internal(plan_id, user, actions);
      });
}

}  // namespace brenmoor::app::plans
