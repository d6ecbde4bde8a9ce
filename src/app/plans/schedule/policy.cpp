/*
 * Turns the policy part of a plan payload into a stored document, judges which of its triggers are
 * due, and writes run results back into copies of it. Each trigger section is reduced by
 * _policy_action_schedule to a type and a schedule string, and the due check, the problem check
 * and the claim key judge that pair through the schedule functions. The FULL gate takes a list of
 * actions and reads the run state that _touch_policy_action_state and _record_policy_full_outcome
 * write under "actions_state". No document is changed in place, so a result counts for later
 * judgements only once the caller stores the returned copy.
 */
#include "app/plans/schedule/policy.h"

#include <algorithm>
#include <spdlog/spdlog.h>

#include "app/plans/schedule/options.h"
#include "app/plans/schedule/values.h"
#include "base/translations.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::app::plans::schedule {

namespace {

// The order matters: it is the order of the due list, with FULL ahead of the DIFF and LOG that
// build on it, and it decides which trigger's problem is reported first.
constexpr const char* kActions[] = {"full", "diff", "log"};

std::string tr(std::optional<std::string_view> lang, std::string_view key,
               const base::TextValues& values = {}) {
  return base::get_text(lang.value_or(base::DEFAULT_LANGUAGE), key, values);
}

// Trims and lower-cases the word, so " Weekly " reads as "weekly". Only an empty value takes the
// default; an unknown word is returned as it is and the caller has to refuse or skip it.
std::string schedule_word(const Json& section, const char* def) {
  const Json& s = member(section, "schedule");
  if (!truthy(s)) return def;
  return util::lower_ascii(util::trim(text_of(s)));
}

// Weekday and day are copied unchecked, null included. generate_cron_from_schedule fills in a null
// later, and policy_schedule_problem reports a value outside its range.
Json timed_section(const std::string& schedule, const Json& src, const char* default_time) {
  Json out = Json::object();
  out["schedule"] = schedule;
  out["schedule_time"] = _time(member(src, "schedule_time"), default_time);
  out["schedule_weekday"] = member(src, "schedule_weekday");
  out["schedule_day"] = member(src, "schedule_day");
  return out;
}

// The first non-empty of the values, read as an integer; `fallback` when all are empty or it does
// not read.
long long first_int(std::initializer_list<const Json*> values, long long fallback) {
  // The first non-empty value decides alone: when it does not read as a number the fallback is
  // used and the later values are not tried.
  for (const Json* v : values)
    if (truthy(*v)) return int_reading(*v).value_or(fallback);
  return fallback;
}

const Json& state_of(const Json& policy, std::string_view action) {
  return member(member(policy, "actions_state"), action);
}

// The upper limit of the FULL back-off. A month counts as 31 days, and any word other than weekly
// or monthly counts as one day.
std::chrono::hours full_period(const Json& policy) {
  const std::string s = schedule_word(member(policy, "full"), "daily");
  if (s == "weekly") return std::chrono::hours(24 * 7);
  if (s == "monthly") return std::chrono::hours(24 * 31);
  return std::chrono::hours(24);
}

}  // namespace

std::string utc_iso_seconds(SysMicros t) {
  // Flooring drops the fraction of a second, so 02:00:07.9 is written as 02:00:07. The offset is
  // appended as fixed text because the instant is formatted in UTC.
  return Zone().at(std::chrono::floor<std::chrono::seconds>(t)).format("%Y-%m-%dT%H:%M:%S") + "+00:00";
}

std::string _time(const Json& val, std::string_view default_value) {
  std::string t;
  if (val.is_string()) {
    t = util::trim(val.get_ref<const std::string&>().empty() ? default_value : val.get<std::string>());
  } else {
    t = std::string(default_value);
  }
  // Seconds are cut off and the digits are not checked: "14:30:59" gives "14:30", "9:05" passes
  // with its four characters, "2:5" is too short and gives the default. An hour such as 25 passes
  // here and is found by policy_schedule_problem.
  if (t.size() >= 4 && t.find(':') != std::string::npos) return t.substr(0, 5);
  return std::string(default_value);
}

PolicyParse _parse_native_policy(const Json& data, std::optional<std::string_view> lang) {
  const Json& np = member(data, "native_policy");
  // Neither document nor error: the payload says nothing about a policy, which the caller must
  // tell apart from a refusal.
  if (np.is_null()) return {};
  // A refusal carries no document, so a partly filled `doc` never leaves the function.
  auto refuse = [&](const char* key) { return PolicyParse{std::nullopt, tr(lang, key)}; };
  if (!np.is_object()) return refuse("Invalid native_policy payload.");
  const Json& full = member(np, "full");
  if (!full.is_object()) return refuse("Native policy requires a FULL schedule (daily/weekly/monthly).");
  // A FULL without a schedule word is daily. "interval" is accepted for a DIFF but refused here.
  const std::string full_schedule = schedule_word(full, "daily");
  if (full_schedule != "daily" && full_schedule != "weekly" && full_schedule != "monthly")
    return refuse("FULL schedule must be daily, weekly or monthly (not LOG-only).");

  Json doc = Json::object();
  doc["version"] = 1;
  doc["full"] = timed_section(full_schedule, full, "02:00");
  // Triggers that are switched off stay in the document as null, which _policy_due_actions and
  // policy_schedule_problem skip.
  doc["diff"] = nullptr;
  doc["log"] = nullptr;
  doc["notify"] = _parse_policy_notify(data);
  // The run state starts empty at each parse; nothing is taken over from an earlier document of
  // the plan.
  doc["actions_state"] = Json{{"full", Json::object()}, {"diff", Json::object()}, {"log", Json::object()}};

  const Json& diff = member(np, "diff");
  // Both null and false mean "no DIFF". Any other value that is not an object, true included, is
  // refused.
  if (!diff.is_null() && !(diff.is_boolean() && !diff.get<bool>())) {
    if (!diff.is_object()) return refuse("Invalid DIFF section in native_policy.");
    const std::string ds = schedule_word(diff, "daily");
    if (ds == "interval") {
      // Out-of-range hours are pulled to the nearest limit instead of being refused: 48 becomes
      // 24, stored as 1440 minutes. Both keys are written because _policy_action_schedule reads
      // the minutes first and the summary reads the hours first.
      const long long hours = clamp(
          first_int({&member(diff, "interval_hours"), &member(diff, "schedule_interval_hours")}, 6), 1, 24);
      doc["diff"] = Json{
          {"schedule", "interval"}, {"schedule_interval_minutes", hours * 60}, {"interval_hours", hours}};
    } else if (ds == "daily" || ds == "weekly" || ds == "monthly") {
      doc["diff"] = timed_section(ds, diff, "14:00");
    } else {
      return refuse("DIFF schedule must be daily/weekly/monthly or interval (hours).");
    }
  }

  const Json& log = member(np, "log");
  if (!log.is_null() && !(log.is_boolean() && !log.get<bool>())) {
    if (!log.is_object()) return refuse("Invalid LOG section in native_policy.");
    // A LOG's own schedule word is not looked at: the section is stored as an interval, with the
    // minutes clamped to the limits shared by all interval schedules.
    const long long mins =
        clamp(first_int({&member(log, "schedule_interval_minutes"), &member(log, "interval_minutes")},
                        INTERVAL_DEFAULT_MINUTES),
              INTERVAL_MIN_MINUTES, INTERVAL_MAX_MINUTES);
    doc["log"] = Json{{"schedule", "interval"}, {"schedule_interval_minutes", mins}};
  }
  return PolicyParse{std::move(doc), std::nullopt};
}

std::pair<std::optional<std::string>, std::optional<std::string>> _policy_action_schedule(
    std::string_view action, const Json& spec) {
  if (!spec.is_object()) return {};
  const std::string type = schedule_word(spec, "");
  // A LOG is judged as an interval even if its stored section names another type.
  if (action == "log" || type == "interval") {
    Json minutes = member(spec, "schedule_interval_minutes");
    const Json& hours = member(spec, "interval_hours");
    // Covers a section that holds only hours: 6 becomes 360 minutes. Hours that do not read count
    // as one hour.
    if (minutes.is_null() && !hours.is_null()) minutes = int_reading(hours).value_or(1) * 60;
    const long long m = int_or_empty(minutes, INTERVAL_DEFAULT_MINUTES).value_or(INTERVAL_DEFAULT_MINUTES);
    // Clamped again here, since the stored section need not have come through
    // _parse_native_policy.
    return {"interval", "INTERVAL:" + std::to_string(clamp(m, INTERVAL_MIN_MINUTES, INTERVAL_MAX_MINUTES))};
  }
  // An unknown type gives an empty pair, which the callers treat as a trigger without a schedule.
  if (type != "daily" && type != "weekly" && type != "monthly") return {};
  const Json& t = member(spec, "schedule_time");
  // A weekly section with time "03:30" and weekday 2 gives {"weekly", "30 3 * * 2"}.
  return {type, generate_cron_from_schedule(type, truthy(t) ? t : Json("02:00"),
                                            member(spec, "schedule_weekday"), member(spec, "schedule_day"))};
}

std::string _policy_schedule_summary(const Json& policy, std::optional<std::string_view> lang) {
  if (!policy.is_object()) return tr(lang, "Native backup policy");
  auto label = [&](const std::string& type) {
    if (type == "daily") return tr(lang, "Daily");
    if (type == "weekly") return tr(lang, "Weekly");
    if (type == "monthly") return tr(lang, "Monthly");
    // An unknown type is shown as its own lower-cased word, so the summary still gives a text for
    // a document the parser would refuse.
    return type;
  };
  auto time_of = [](const Json& sec, const char* def) {
    const Json& t = member(sec, "schedule_time");
    return truthy(t) ? text_of(t) : std::string(def);
  };
  std::vector<std::string> parts;
  const Json& full = member(policy, "full");
  // An empty object adds no text, the same as a missing section.
  if (full.is_object() && !full.empty()) {
    const std::string type =
        util::lower_ascii(truthy(member(full, "schedule")) ? text_of(member(full, "schedule")) : "daily");
    parts.push_back("FULL: " + label(type) + " " + time_of(full, "02:00"));
  }
  const Json& diff = member(policy, "diff");
  if (diff.is_object()) {
    const std::string type =
        util::lower_ascii(truthy(member(diff, "schedule")) ? text_of(member(diff, "schedule")) : "daily");
    if (type == "interval") {
      std::string hours;
      if (!member(diff, "interval_hours").is_null()) {
        hours = text_of(member(diff, "interval_hours"));
      } else {
        const auto m = int_or_empty(member(diff, "schedule_interval_minutes"), 60);
        // Whole hours, rounded down but at least 1: 360 minutes show as 6, 30 minutes as 1.
        // Minutes that do not read show as 6, the default of the parser.
        hours = m ? std::to_string(std::max<long long>(1, *m / 60)) : "6";
      }
      parts.push_back(tr(lang, "Policy summary DIFF every hours", {{"hours", hours}}));
    } else {
      parts.push_back(tr(lang, "differential (DIFF)") + ": " + label(type) + " " + time_of(diff, "14:00"));
    }
  }
  const Json& log = member(policy, "log");
  if (log.is_object()) {
    const long long m = int_or_empty(member(log, "schedule_interval_minutes"), 15).value_or(15);
    parts.push_back(tr(lang, "Policy summary LOG every minutes", {{"mins", std::to_string(m)}}));
  }
  // A document without any section to show gets the same general text as a value that is no
  // object.
  if (parts.empty()) return tr(lang, "Native backup policy");
  std::string out;
  // The separator is a middle dot written as its UTF-8 bytes, which keeps it independent of the
  // source encoding; the first part gets none.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " \xC2\xB7 " : "") + parts[i];
  return out;
}

std::optional<Json> _load_plan_native_policy(const Json& raw) {
  try {
    if (!truthy(raw)) return std::nullopt;
    // The third argument lets the parser throw on malformed text, and the catch below turns that
    // into nullopt. A text is decoded only once, so a JSON string inside the text is no object and
    // gives nullopt.
    Json v = raw.is_string() ? Json::parse(raw.get<std::string>(), nullptr, true, false) : raw;
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> _load_plan_native_policy(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // Wraps the text as a JSON string, which makes the other overload decode it.
  return _load_plan_native_policy(Json(*raw));
}

bool _policy_own_full_done(const Json& policy) {
  if (!policy.is_object()) return false;
  const Json& st = state_of(policy, "full");
  // `last_run_at` is written without regard to success, so a FULL that ended in failure can count
  // here. That is why the gate also asks the catalogue for an artefact.
  return truthy(member(st, "last_run_at")) || truthy(member(st, "last_ok_at"));
}

bool needs_chain(const std::vector<std::string>& actions) {
  for (const auto& a : actions)
    if (a == "diff" || a == "log") return true;
  return false;
}

std::vector<std::string> _policy_due_actions(const Json& policy, const AppNow& at) {
  std::vector<std::string> due;
  if (!policy.is_object()) return due;
  for (const char* action : kActions) {
    const Json& spec = member(policy, action);
    // Skips triggers that are absent, null or false.
    if (!truthy(spec)) continue;
    const auto [type, text] = _policy_action_schedule(action, spec);
    if (!type || type->empty() || !text || text->empty()) continue;
    const Json& st = state_of(policy, action);
    auto opt_text = [&](const char* key) -> std::optional<std::string> {
      const Json& v = member(st, key);
      // An absent value must stay nullopt and not become a text: should_run_plan allows a retry of
      // a claimed slot only when there is no last run at all.
      if (v.is_null()) return std::nullopt;
      return text_of(v);
    };
    // An hour or minute outside the clock throws and ends the whole pass, later triggers included.
    // policy_schedule_problem finds such times without throwing.
    if (should_run_plan(*type, *text, opt_text("last_run_at"), opt_text("schedule_slot_key"), at))
      due.emplace_back(action);
  }
  return due;
}

bool _policy_any_native_full(const std::vector<DbPair>& db_pairs, const FullLookup& lookup) {
  bool any = false;
  for (const auto& p : db_pairs) {
    // A pair without a server is neither proof nor refusal; a list of nothing but such pairs gives
    // false.
    if (!p.server_id) continue;
    if (!p.database) return false;  // a server of the scope without any native FULL
    // Counts as proof without a lookup, but the loop goes on, since a later pair can still turn
    // the answer to false.
    if (*p.database == "__any__") {
      any = true;
      continue;
    }
    if (p.database->empty()) continue;
    bool found = false;
    try {
      // The first operand guards against an empty std::function, whose call would throw.
      found = lookup && lookup(*p.server_id, *p.database);
    } catch (...) {
      // A failing lookup counts as "no FULL", so the gate leans towards one FULL too many rather
      // than a DIFF or LOG without a base.
      found = false;
    }
    if (!found) return false;
    any = true;
  }
  return any;
}

std::vector<std::string> _policy_gate_actions_on_full(const std::vector<std::string>& actions,
                                                      const std::vector<DbPair>& db_pairs, const Json& policy,
                                                      const FullLookup& lookup, SysMicros now_utc) {
  std::vector<std::string> kept;
  // Unknown action names are dropped here, before anything is decided on the list.
  for (const auto& a : actions)
    if (a == "full" || a == "diff" || a == "log") kept.push_back(a);
  // A list with FULL alone, or an empty one, needs no base and returns without a catalogue lookup.
  if (!needs_chain(kept)) return kept;
  const bool own_full = _policy_own_full_done(policy);
  const bool has_artifact = _policy_any_native_full(db_pairs, lookup);
  // Both are needed: an artefact may stem from a FULL that was not this plan's, and the plan's
  // state may record a run that left no FULL for one of the databases.
  if (own_full && has_artifact) return kept;
  std::vector<std::string> rest;
  std::string joined;
  for (const auto& a : kept) {
    // Leaves FULL out so that it can be put in front exactly once: {"diff", "full"} ends as
    // {"full", "diff"}.
    if (a == "full") continue;
    joined += (rest.empty() ? "" : ",") + a;
    rest.push_back(a);
  }
  // FULL was in the list if taking it out made the list shorter.
  const bool full_requested = rest.size() != kept.size();
  // The back-off holds back only a FULL the gate would add by itself. A FULL that was asked for,
  // or is due by its own schedule, is kept whatever the failure count.
  if (!full_requested) {
    if (auto until = policy_full_backoff_until(policy); until && now_utc < *until) {
      spdlog::info("native policy: FULL retry backs off until {} ({} failed); {} go on without it",
                   utc_iso_seconds(*until), member(state_of(policy, "full"), "failed_count").dump(), joined);
      return kept;
    }
  }
  spdlog::info("native policy: bootstrap FULL before {} (own_full={}, artifact={})",
               joined.empty() ? "?" : joined, own_full ? "True" : "False", has_artifact ? "True" : "False");
  std::vector<std::string> out{"full"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<long long> plan_server_ids(const std::optional<std::string>& servers_json,
                                       std::optional<long long> server_id) {
  std::vector<long long> out;
  if (servers_json && !servers_json->empty()) {
    try {
      const Json v = Json::parse(*servers_json, nullptr, true, false);
      // Booleans and nulls are left out explicitly, so [3, "4", true, null] gives 3 and 4. Text
      // that does not parse, or no list, leaves `out` empty and the single id below applies.
      if (v.is_array())
        for (const auto& e : v)
          if (auto n = int_reading(e); n && !e.is_boolean() && !e.is_null()) out.push_back(*n);
    } catch (const std::exception&) {
    }
  }
  if (out.empty() && server_id) out.push_back(*server_id);
  return out;
}

bool scope_is_all_databases(const std::optional<std::string>& databases_json) {
  // The comparison is exact: "ALL" or a quoted "all" is not the whole scope.
  return !databases_json || databases_json->empty() || *databases_json == "all";
}

std::vector<DbPair> db_pairs_from_list(const std::vector<long long>& servers,
                                       const std::optional<std::string>& databases_json,
                                       std::optional<long long> server_id) {
  std::vector<DbPair> pairs;
  Json list;
  try {
    // The bare word "all" is no JSON and ends as an empty list here, so the caller has to ask
    // scope_is_all_databases first.
    if (databases_json && !databases_json->empty()) list = Json::parse(*databases_json, nullptr, true, false);
  } catch (const std::exception&) {
  }
  if (!list.is_array()) return pairs;
  // Bare names belong to the first server of the list; the single id is used only when that list
  // is empty.
  const std::optional<long long> first =
      servers.empty() ? server_id : std::optional<long long>(servers.front());
  for (const auto& e : list) {
    if (e.is_string() && e.get_ref<const std::string&>().find(':') != std::string::npos) {
      const std::string& s = e.get_ref<const std::string&>();
      // Only the first colon splits, so "3:a:b" is database "a:b" on server 3. In "x:sales" the
      // server part is dropped and `server_id` takes its place.
      const auto colon = s.find(':');
      const auto sid = int_of_text(s.substr(0, colon));
      pairs.push_back({sid ? sid : server_id, s.substr(colon + 1)});
    } else {
      pairs.push_back({first, text_of(e)});
    }
  }
  return pairs;
}

Json _touch_policy_action_state(const Json& policy, std::string_view action,
                                const std::optional<std::string>& slot_key, bool finished,
                                std::optional<SysMicros> now_utc) {
  // Works on copies from here on. A policy, state or entry of the wrong kind is replaced by an
  // empty object, so the assignments below cannot throw on a wrong type.
  Json out = truthy(policy) && policy.is_object() ? policy : Json::object();
  Json state = member(out, "actions_state");
  if (!state.is_object() || state.empty()) state = Json::object();
  Json entry = member(state, action);
  if (!entry.is_object() || entry.empty()) entry = Json::object();
  // The claim and the finish are separate: a call with a key and `finished` false marks the slot
  // as taken but leaves `last_run_at` as it was. An empty key keeps the stored one.
  if (slot_key && !slot_key->empty()) entry["schedule_slot_key"] = *slot_key;
  if (finished) entry["last_run_at"] = utc_iso_seconds(now_utc.value_or(system_now()));
  // `entry` and `state` are copies, so each has to be put back into its parent or the change is
  // lost.
  state[std::string(action)] = std::move(entry);
  out["actions_state"] = std::move(state);
  return out;
}

Json _record_policy_full_outcome(const Json& policy, bool any_success, SysMicros now_utc) {
  Json out = policy.is_object() ? policy : Json::object();
  Json state = member(out, "actions_state");
  if (!state.is_object()) state = Json::object();
  Json entry = member(state, "full");
  if (!entry.is_object()) entry = Json::object();
  if (any_success) {
    entry["last_ok_at"] = utc_iso_seconds(now_utc);
    // Both failure fields go together; without them policy_full_backoff_until gives nullopt and
    // the next failure starts again at the first step.
    entry.erase("failed_count");
    entry.erase("last_failed_at");
  } else {
    // `last_ok_at` is left alone on a failure, so an earlier success still counts as the plan's
    // own FULL. A count that does not read starts at 1.
    entry["failed_count"] = int_reading(member(entry, "failed_count")).value_or(0) + 1;
    entry["last_failed_at"] = utc_iso_seconds(now_utc);
  }
  state["full"] = std::move(entry);
  out["actions_state"] = std::move(state);
  return out;
}

std::optional<SysMicros> policy_full_backoff_until(const Json& policy) {
  const Json& st = state_of(policy, "full");
  const long long failures = int_reading(member(st, "failed_count")).value_or(0);
  const Json& at = member(st, "last_failed_at");
  if (failures <= 0 || !at.is_string()) return std::nullopt;
  try {
    const LocalTime failed = stored_time_in(at.get<std::string>(), Zone());
    std::chrono::microseconds delay = FULL_RETRY_BACKOFF_START;
    const std::chrono::microseconds cap = full_period(policy);
    // One doubling per failure after the first: 1 failure waits 15 minutes, 3 wait 60. For a daily
    // FULL the 8th would give 1920 minutes and is cut to 1440. Stopping at the cap also keeps a
    // huge count from overflowing the delay.
    for (long long i = 1; i < failures && delay < cap; ++i) delay *= 2;
    if (delay > cap) delay = cap;
    return failed.utc + delay;
  } catch (const std::exception&) {
    // An unreadable failure time means no back-off, so the FULL may be put first at once.
    return std::nullopt;
  }
}

std::optional<std::string> policy_schedule_problem(const Json& policy) {
  if (!policy.is_object()) return std::nullopt;
  for (const char* action : kActions) {
    const Json& spec = member(policy, action);
    if (!truthy(spec)) continue;
    const auto [type, text] = _policy_action_schedule(action, spec);
    if (!type || !text) continue;
    // Reports only the first problem, with its trigger in front, as in "full: hour 25 is outside
    // 0..23". Interval triggers never give one, since their minutes are clamped.
    if (auto p = schedule_problem(*type, *text)) return std::string(action) + ": " + *p;
  }
  return std::nullopt;
}

std::string policy_claim_key(const Json& policy, const std::vector<std::string>& actions, const AppNow& at,
                             std::string* basis) {
  std::string text;
  for (const auto& action : actions) {
    const auto [type, cron] = _policy_action_schedule(action, member(policy, action));
    std::string part = "none";
    if (type && cron) {
      if (*type == "interval") {
        // The last run is part of an interval's key, so the key changes as soon as a finished run
        // is stored.
        const Json& last = member(state_of(policy, action), "last_run_at");
        part = interval_claim_key(
            *cron, last.is_string() ? std::optional<std::string>(last.get<std::string>()) : std::nullopt,
            at.now.utc);
      } else {
        // "none" stands for a timed trigger whose slot is not reached or not on this date. A time
        // outside the clock throws from here.
        part = due_schedule_slot_key(*type, *cron, at.now).value_or("none");
      }
    }
    // Gives a text such as "full=daily:2024-05-01T02:00|diff=none". The order of `actions` goes
    // into the digest, so callers must pass the same order to get the same key.
    text += (text.empty() ? "" : "|") + action + "=" + part;
  }
  if (basis) *basis = text;
  // The first 40 hex digits keep 160 bits of the digest and give the key a fixed length.
  return "policy:" + util::sha256_hex(text).substr(0, 40);
}

bool is_policy_plan(const std::optional<std::string>& schedule_type,
                    const std::optional<std::string>& native_backup_type) {
  return util::lower_ascii(util::trim(schedule_type.value_or(""))) == "policy" ||
         util::lower_ascii(util::trim(native_backup_type.value_or(""))) == "policy";
}

std::optional<std::string> plan_schedule_problem(const std::optional<std::string>& schedule_type,
                                                 const std::optional<std::string>& schedule_cron,
                                                 const std::optional<std::string>& native_backup_type,
                                                 const std::optional<std::string>& native_policy_json) {
  if (is_policy_plan(schedule_type, native_backup_type)) {
    const auto policy = _load_plan_native_policy(native_policy_json);
    // A policy that cannot be read reports no problem here; nullopt is therefore no proof of a
    // usable document.
    return policy ? policy_schedule_problem(*policy) : std::nullopt;
  }
  return schedule_problem(schedule_type, schedule_cron);
}

NotifySwitches policy_notify_switches(const Json& notify, const std::vector<std::string>& ran_actions,
                                      const RunCounts& counts, bool send_email, bool send_gotify) {
  const Json cfg = notify.is_object() ? notify : Json::object();
  auto flag = [&](const char* k, bool dflt) {
    const Json& v = member(cfg, k);
    // Only a missing or null flag takes the default; a stored false or 0 counts as switched off.
    return v.is_null() ? dflt : truthy(v);
  };
  auto ran = [&](const char* a) { return std::find(ran_actions.begin(), ran_actions.end(), a) != ran_actions.end(); };
  NotifySwitches out;
  // A LOG has no success flag, so a run of LOG alone reports nothing but problems.
  const bool want_success = (ran("full") && flag("full_success", false)) || (ran("diff") && flag("diff_success", false));
  out.errors_only = !want_success;
  // Every database was skipped: nothing is sent, even if warnings were counted.
  if (counts.errors == 0 && counts.skipped > 0 && counts.success == 0) {
    out.errors_only = true;
    return out;
  }
  const bool problems = counts.errors > 0 || counts.warnings > 0;
  out.email = send_email && (!out.errors_only || problems);
  out.gotify = send_gotify && (!out.errors_only || problems);
  // Comes last because it overrides the lines above: with "errors" off, a run with one error sends
  // nothing, even if the FULL's success report is asked for.
  if (problems && !flag("errors", true)) out.email = out.gotify = false;
  return out;
}

}  // namespace brenmoor::app::plans::schedule
