/*
 * Turns loosely typed plan data, such as form values and database columns, into firm values with
 * defaults. For disk usage the steps build on each other: the parsed scope filters the catalogue
 * rows, the matching rows are summed, and the sums become the card text. The other functions each
 * settle one plan option by themselves. No state is kept between calls, so a result depends only
 * on the arguments.
 */
#include "app/plans/schedule/options.h"

#include <cstdio>
#include <stdexcept>

#include "app/plans/schedule/schedule.h"
#include "app/plans/schedule/values.h"
#include "util/text.h"

namespace brenmoor::app::plans::schedule {

using Json = nlohmann::json;

std::string _format_byte_size(long long num_bytes) { return util::format_byte_size(num_bytes); }

// A row without a server or repository id passes that filter, as there is nothing to compare. With
// servers {3}, a row of server 4 is out but a row with no server stays in. Database names must
// match exactly, including case.
bool _match_plan_scope(std::optional<long long> sid, const std::string& db, std::optional<long long> rid,
                       const std::set<long long>& servers, const std::set<long long>& repos,
                       const std::optional<std::set<std::string>>& databases) {
  if (!servers.empty() && sid && !servers.count(*sid)) return false;
  if (!repos.empty() && rid && !repos.count(*rid)) return false;
  if (databases && !databases->count(db)) return false;
  return true;
}

namespace {

// A scope column: parsed when it is text, unchanged otherwise; nullopt when the text is no JSON.
std::optional<Json> column_value(const Json& v) {
  if (!v.is_string()) return v;
  try {
    return Json::parse(v.get<std::string>(), nullptr, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The single id is a fallback, read only when the list yields nothing. Booleans in the list are
// skipped, so [4, true, 9] gives 4 and 9. Order and duplicates are kept.
std::vector<long long> id_list(const Json& list_json, const Json& single) {
  std::vector<long long> out;
  if (truthy(list_json)) {
    const auto v = column_value(list_json);
    if (v && v->is_array())
      for (const auto& e : *v)
        if (auto n = int_reading(e); n && !e.is_boolean()) out.push_back(*n);
  }
  if (out.empty() && truthy(single))
    if (auto n = int_reading(single)) out.push_back(*n);
  return out;
}

// Empty input gives "", which callers treat as no choice. Text is trimmed and lower-cased, so "
// MSSQL_Native " equals "mssql_native"; any other non-empty value throws.
std::string mode_text(const Json& v, const char* what) {
  if (!truthy(v)) return "";
  if (!v.is_string()) throw std::invalid_argument(std::string(what) + " must be text");
  return util::lower_ascii(util::trim(v.get<std::string>()));
}

}  // namespace

PlanScope _parse_plan_backup_scope(const Json& servers_json, const Json& databases_json,
                                   const Json& server_id, const Json& repositories_json,
                                   const Json& repository_id) {
  PlanScope scope;
  scope.servers = id_list(servers_json, server_id);
  scope.repos = id_list(repositories_json, repository_id);
  // Returning here leaves `databases` unset, which the matcher reads as every database.
  if (!truthy(databases_json) || (databases_json.is_string() && databases_json.get<std::string>() == "all"))
    return scope;
  std::set<std::string> names;
  const auto v = column_value(databases_json);
  if (v && v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_string()) continue;
      const std::string& s = e.get_ref<const std::string&>();
      const auto colon = s.find(':');
      // "3:sales" is stored as "sales": the part before the first colon is dropped, so the name
      // matches on every server in scope. "3:" has no name and adds nothing.
      if (colon != std::string::npos) {
        if (colon + 1 < s.size()) names.insert(s.substr(colon + 1));
      } else if (auto t = util::trim(s); !t.empty()) {
        names.insert(t);
      }
    }
  }
  // An empty set would match no row at all, so a list without a usable name leaves the field
  // unset.
  if (!names.empty()) scope.databases = std::move(names);
  return scope;
}

// nlohmann::json finds this function by argument-dependent lookup, so it must stay in the
// namespace of `PlanUsage`.
void to_json(Json& j, const PlanUsage& u) {
  j = Json{{"full", u.full},       {"diff", u.diff},           {"log", u.log},
           {"logical", u.logical}, {"full_n", u.full_n},       {"diff_n", u.diff_n},
           {"log_n", u.log_n},     {"logical_n", u.logical_n}, {"total", u.total}};
}

PlanUsage _plan_disk_usage_bytes(const std::vector<NativeUsageRow>& native_rows,
                                 const std::vector<LogicalUsageRow>& logical_rows, const PlanScope& scope,
                                 bool prefer_native) {
  const std::set<long long> servers(scope.servers.begin(), scope.servers.end());
  const std::set<long long> repos(scope.repos.begin(), scope.repos.end());
  PlanUsage u;
  // Only one of the two row lists is read, so native and logical bytes never mix in one total.
  if (prefer_native) {
    for (const auto& r : native_rows) {
      if (!_match_plan_scope(r.server_id, r.database, r.repository_id, servers, repos, scope.databases))
        continue;
      // The type is compared exactly; a row of any other type enters neither the sums nor the
      // total.
      if (r.backup_type == "full") {
        u.full += r.bytes;
        u.full_n += r.count;
      } else if (r.backup_type == "diff") {
        u.diff += r.bytes;
        u.diff_n += r.count;
      } else if (r.backup_type == "log") {
        u.log += r.bytes;
        u.log_n += r.count;
      }
    }
    u.total = u.full + u.diff + u.log;
    return u;
  }
  for (const auto& r : logical_rows) {
    if (!_match_plan_scope(r.server_id, r.database, r.repository_id, servers, repos, scope.databases))
      continue;
    u.logical += r.bytes;
    u.logical_n += r.count;
  }
  u.total = u.logical;
  return u;
}

std::optional<std::string> _format_plan_disk_usage(const std::optional<PlanUsage>& usage) {
  if (!usage || usage->total <= 0) return std::nullopt;
  std::string out = _format_byte_size(usage->total);
  std::vector<std::string> parts;
  // Logical bytes get no part of their own, so a logical plan leaves `parts` empty and shows just
  // the total.
  if (usage->full) parts.push_back("FULL " + _format_byte_size(usage->full));
  if (usage->diff) parts.push_back("DIFF " + _format_byte_size(usage->diff));
  if (usage->log) parts.push_back("LOG " + _format_byte_size(usage->log));
  if (parts.empty()) return out;
  out += " (";
  // The escaped bytes are a middle dot in UTF-8, placed before every part but the first.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " \xC2\xB7 " : "") + parts[i];
  return out + ")";
}

// A `notify` object wins over the two flat flags. Without it, the one email flag drives three
// entries: `send_email_report` false turns off both success reports and the errors, while gotify
// follows its own flag.
Json _parse_policy_notify(const Json& data) {
  const Json& raw = member(data, "notify");
  if (raw.is_object()) {
    auto flag = [&](const char* key, bool def) {
      const Json& v = member(raw, key);
      // Null or missing takes the default, whereas an explicit false is kept.
      return v.is_null() ? def : truthy(v);
    };
    return Json{{"full_success", flag("full_success", true)},
                {"diff_success", flag("diff_success", true)},
                {"errors", flag("errors", true)},
                {"gotify", flag("gotify", false)}};
  }
  const Json& email = member(data, "send_email_report");
  const Json& gotify = member(data, "send_gotify_report");
  const bool email_on = email.is_null() ? true : truthy(email);
  const bool gotify_on = gotify.is_null() ? false : truthy(gotify);
  return Json{
      {"full_success", email_on}, {"diff_success", email_on}, {"errors", email_on}, {"gotify", gotify_on}};
}

bool _engines_include_mssql(const std::set<std::string>& engines) {
  for (const auto& e : engines)
    if (util::lower_ascii(e) == "mssql") return true;
  return false;
}

std::pair<std::string, Json> _coerce_native_log_schedule(const std::string& schedule_type,
                                                         const Json& schedule_interval_minutes,
                                                         const Json& backup_engine_mode,
                                                         const Json& native_backup_type) {
  // Goes through `text_of` instead of `mode_text`, so a value that is not text is converted rather
  // than refused.
  auto norm = [](const Json& v) { return truthy(v) ? util::lower_ascii(util::trim(text_of(v))) : std::string(); };
  if (norm(backup_engine_mode) != "mssql_native" || norm(native_backup_type) != "log")
    return {schedule_type, schedule_interval_minutes};
  // An unreadable interval falls back to the default before the clamp; 5000 minutes becomes 1440.
  const long long mins =
      int_or_empty(schedule_interval_minutes, INTERVAL_DEFAULT_MINUTES).value_or(INTERVAL_DEFAULT_MINUTES);
  return {"interval", clamp(mins, INTERVAL_MIN_MINUTES, INTERVAL_MAX_MINUTES)};
}

long long _retention_days_from_config(const Json& retention, const Json& retention_config) {
  const Json cfg = truthy(retention_config) ? retention_config : Json::object();
  if (!cfg.is_object()) throw std::invalid_argument("retention_config must be an object");
  long long days = 30;
  if (retention.is_string() && retention.get<std::string>() == "simple") {
    days = int_or_empty(member(cfg, "value"), 30).value_or(30);
  } else {
    auto count = [&](const char* key, long long def) -> std::optional<long long> {
      // A missing key takes its default, but a key present with an empty value counts as 0. With
      // no keys at all the result is 7 + 12 * 30 + 3 * 365 = 1462 days.
      if (!cfg.contains(key)) return def;
      return int_or_empty(cfg.at(key), 0);
    };
    const auto d = count("daily", 7), m = count("monthly", 12), y = count("yearly", 3);
    // One unreadable count discards the other two as well and gives 30.
    days = (d && m && y) ? *d + *m * 30 + *y * 365 : 30;
  }
  // Nothing may ever prune by a negative age.
  return days < 0 ? 0 : days;
}

NativeOptions _parse_plan_native_options(const Json& data,
                                         const std::optional<std::set<std::string>>& engines) {
  // Mode and type are read before any early return, so a value of the wrong kind throws even when
  // the plan ends up logical.
  std::string mode = mode_text(member(data, "backup_engine_mode"), "backup_engine_mode");
  if (mode != "mssql_native") mode = "logical";
  std::string type = mode_text(member(data, "native_backup_type"), "native_backup_type");
  if (type != "full" && type != "diff" && type != "log") type = "full";
  const bool encrypt = truthy(member(data, "native_encrypt"));
  const bool has_mssql = engines && _engines_include_mssql(*engines);
  const Json& plan_mode = member(data, "plan_mode");
  // Native mode needs an mssql engine in the set. Otherwise the defaults are returned, and the
  // requested type and encryption are dropped.
  if (mode == "logical" || !has_mssql) return {};
  // A test restore keeps the native mode but always stores type full without encryption, whatever
  // was requested.
  if (plan_mode.is_string() && plan_mode.get<std::string>() == "test_restore")
    return {"mssql_native", "full", false};
  return {"mssql_native", type, encrypt};
}

// The order of the tests decides. An explicit false for `notify_success` wins over everything;
// then native full and diff plans report successes even on an interval schedule. After that, log
// backups and interval schedules, including a cron text that reads as an interval, report errors
// only.
bool _plan_notify_errors_only(const Json& schedule_type, const Json& schedule_cron,
                              const Json& backup_engine_mode, const Json& native_backup_type,
                              const Json& notify_success) {
  if (notify_success.is_boolean() && !notify_success.get<bool>()) return true;
  const std::string mode = mode_text(backup_engine_mode, "backup_engine_mode");
  const std::string type = mode_text(native_backup_type, "native_backup_type");
  if (mode == "mssql_native" && (type == "full" || type == "diff")) return false;
  if (type == "log") return true;
  if (schedule_type.is_string() && schedule_type.get<std::string>() == "interval") return true;
  if (schedule_cron.is_string() && _parse_interval_minutes(schedule_cron.get<std::string>())) return true;
  return false;
}

}  // namespace brenmoor::app::plans::schedule
