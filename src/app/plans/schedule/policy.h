#pragma once
// The native backup policy document of a policy plan (FULL, optional DIFF and LOG triggers, notify
// flags, per-action run state), its due actions and the FULL gate. Pure: the FULL lookup in the
// artefact catalogue is passed in.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plans/schedule/schedule.h"

namespace brenmoor::app::plans::schedule {

using Json = nlohmann::json;

//! The first back-off of a failing FULL; it doubles per failure up to the FULL's own period.
inline constexpr std::chrono::minutes FULL_RETRY_BACKOFF_START{15};

//! The time-of-day reader of the policy parser: the first five characters of a trimmed text of at
//! least 4 characters holding ":", else the default.
std::string _time(const Json& val, std::string_view default_value = "02:00");

//! (document, nullopt) for a valid policy, (nullopt, nullopt) when the payload holds none, (nullopt,
//! refusal text translated into `lang`) otherwise.
struct PolicyParse {
  std::optional<Json> document;
  std::optional<std::string> error;
};
PolicyParse _parse_native_policy(const Json& data, std::optional<std::string_view> lang);

//! (type, schedule string) of one trigger, or (nullopt, nullopt).
std::pair<std::optional<std::string>, std::optional<std::string>> _policy_action_schedule(
    std::string_view action, const Json& spec);

//! The short schedule text of the plans list ("FULL: Daily 02:00 · DIFF every 6h · LOG every 15 min").
std::string _policy_schedule_summary(const Json& policy, std::optional<std::string_view> lang = std::nullopt);

//! The stored document (a text or an already decoded value), or nullopt when empty, unreadable or no
//! object. Never throws.
std::optional<Json> _load_plan_native_policy(const Json& raw);
std::optional<Json> _load_plan_native_policy(const std::optional<std::string>& raw);

//! Has this plan's own FULL run at least once (`last_run_at` or `last_ok_at` of its state)?
bool _policy_own_full_done(const Json& policy);
//! Does the list ask for a DIFF or LOG?
bool needs_chain(const std::vector<std::string>& actions);

//! The due actions, in the order full, diff, log. Throws ScheduleError like should_run_plan.
std::vector<std::string> _policy_due_actions(const Json& policy, const AppNow& at);

//! One (server, database) pair the FULL gate looks at. `database` "__any__" stands for "a FULL of
//! this server exists" (the scheduler's cheap pre-check); nullopt for "no FULL found on the server".
struct DbPair {
  std::optional<long long> server_id;
  std::optional<std::string> database;
  bool operator==(const DbPair&) const = default;
};
//! Does the catalogue hold an OK native FULL of this database? False on any failure.
using FullLookup = std::function<bool(long long server_id, const std::string& database)>;

//! True only when every database named by the pairs has a native FULL of its own: a FULL of one
//! database is never proof for another. "__any__" counts as proof; a pair without a database (no
//! FULL on that server) or an empty list gives false. Stops at the first database without one.
bool _policy_any_native_full(const std::vector<DbPair>& db_pairs, const FullLookup& lookup);

//! The requested actions kept to full/diff/log; with a DIFF or LOG and no own FULL or no FULL of every
//! database, "full" first. While a failing FULL backs off the FULL is not put first (DIFF and LOG are
//! never removed).
std::vector<std::string> _policy_gate_actions_on_full(const std::vector<std::string>& actions,
                                                      const std::vector<DbPair>& db_pairs, const Json& policy,
                                                      const FullLookup& lookup, SysMicros now_utc);

//! The servers of a plan: its servers_json list (entries read as whole numbers), else its single id.
std::vector<long long> plan_server_ids(const std::optional<std::string>& servers_json,
                                       std::optional<long long> server_id);
//! True when the scope is every database (databases_json empty or exactly "all").
bool scope_is_all_databases(const std::optional<std::string>& databases_json);
//! The pairs of an explicit database list: "sid:name" entries split at the first ":" (a server part that
//! is no whole number goes with `server_id`), bare names with the first plan server.
std::vector<DbPair> db_pairs_from_list(const std::vector<long long>& servers,
                                       const std::optional<std::string>& databases_json,
                                       std::optional<long long> server_id);

//! A copy with the action's state updated: `slot_key` when non-empty, `last_run_at` = now when finished.
Json _touch_policy_action_state(const Json& policy, std::string_view action,
                                const std::optional<std::string>& slot_key = std::nullopt,
                                bool finished = false, std::optional<SysMicros> now_utc = std::nullopt);
//! A copy with the outcome of a FULL pass: success sets `last_ok_at` and clears the failure count; a
//! pass without any success counts one more failure at `now_utc`.
Json _record_policy_full_outcome(const Json& policy, bool any_success, SysMicros now_utc);
//! Until when a failing FULL waits before it is put ahead of a DIFF or LOG again, or nullopt.
std::optional<SysMicros> policy_full_backoff_until(const Json& policy);

//! Why a policy's triggers can never be judged (a timed trigger with an out-of-range time), or nullopt.
std::optional<std::string> policy_schedule_problem(const Json& policy);
//! The problem of a plan row's schedule: its policy for a policy plan, else its schedule string.
std::optional<std::string> plan_schedule_problem(const std::optional<std::string>& schedule_type,
                                                 const std::optional<std::string>& schedule_cron,
                                                 const std::optional<std::string>& native_backup_type,
                                                 const std::optional<std::string>& native_policy_json);
//! Policy plan: schedule type or native backup type, trimmed and lower-cased, is "policy".
bool is_policy_plan(const std::optional<std::string>& schedule_type,
                    const std::optional<std::string>& native_backup_type);

//! The claim key of a scheduled policy run: "policy:" and a digest of each action's due slot key
//! (timed) or interval claim key (interval) at `at`, so that two panels judging the same document at
//! the same time form the same key. `basis` receives the text the digest is made of.
std::string policy_claim_key(const Json& policy, const std::vector<std::string>& actions, const AppNow& at,
                             std::string* basis = nullptr);

//! "2024-05-01T02:00:07+00:00".
std::string utc_iso_seconds(SysMicros t);

//! What a finished policy run sends: the success report only when a FULL or DIFF ran whose
//! success is asked for; problems (errors, copy warnings) unless errors are switched off; nothing
//! when every database was skipped. `send_email`/`send_gotify` are the plan's own switches.
struct NotifySwitches {
  bool errors_only = false;
  bool email = false;
  bool gotify = false;
};
struct RunCounts {
  long long success = 0, skipped = 0, errors = 0, warnings = 0;
};
NotifySwitches policy_notify_switches(const Json& notify, const std::vector<std::string>& ran_actions,
                                      const RunCounts& counts, bool send_email, bool send_gotify);

}  // namespace brenmoor::app::plans::schedule
