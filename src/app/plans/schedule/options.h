#pragma once
// Small plan option rules shared by the plan pages and the plan engine: byte-size text, plan scope
// matching and parsing, disk-usage sums and card text, notify flags, native options, the
// success-report rule, the native LOG schedule and the retention day count. Pure.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::plans::schedule {

//! "0 B", "<n> B", "<n> KB" (cut), "<x.xx> MB", "<x.xx> GB" in steps of 1024.
std::string _format_byte_size(long long num_bytes);

//! Is a catalogue row (server, database, repository) inside the plan scope? Empty server or
//! repository sets mean every one; `databases` nullopt means every database.
bool _match_plan_scope(std::optional<long long> sid, const std::string& db, std::optional<long long> rid,
                       const std::set<long long>& servers, const std::set<long long>& repos,
                       const std::optional<std::set<std::string>>& databases);

struct PlanScope {
  std::vector<long long> servers;
  std::vector<long long> repos;
  std::optional<std::set<std::string>> databases;  // never an empty set
};
//! The scope of a plan row's scope columns (texts, parsed values, numbers or null). Never throws.
PlanScope _parse_plan_backup_scope(const nlohmann::json& servers_json, const nlohmann::json& databases_json,
                                   const nlohmann::json& server_id, const nlohmann::json& repositories_json,
                                   const nlohmann::json& repository_id);

struct NativeUsageRow {
  long long server_id = 0;
  std::string database;
  std::optional<long long> repository_id;
  std::string backup_type;  // lower case
  long long bytes = 0;
  long long count = 0;
};
struct LogicalUsageRow {
  std::optional<long long> server_id;
  std::string database;
  std::optional<long long> repository_id;
  long long bytes = 0;
  long long count = 0;
};
struct PlanUsage {
  long long full = 0, diff = 0, log = 0, logical = 0;
  long long full_n = 0, diff_n = 0, log_n = 0, logical_n = 0;
  long long total = 0;
};
void to_json(nlohmann::json& j, const PlanUsage& u);

//! The bytes and file counts in scope: native rows by type (total = full + diff + log) or the
//! logical rows (total = logical).
PlanUsage _plan_disk_usage_bytes(const std::vector<NativeUsageRow>& native_rows,
                                 const std::vector<LogicalUsageRow>& logical_rows, const PlanScope& scope,
                                 bool prefer_native);
//! "2.79 GB (FULL 2.50 GB · DIFF 300.00 MB)", the total alone for logical figures, nullopt for none.
std::optional<std::string> _format_plan_disk_usage(const std::optional<PlanUsage>& usage);

//! The notify record {full_success, diff_success, errors, gotify} of a payload.
nlohmann::json _parse_policy_notify(const nlohmann::json& data);
//! True when one member, lower-cased (not trimmed), is "mssql".
bool _engines_include_mssql(const std::set<std::string>& engines);
//! ("interval", 1..1440 minutes) for a native LOG plan; the pair unchanged otherwise.
std::pair<std::string, nlohmann::json> _coerce_native_log_schedule(
    const std::string& schedule_type, const nlohmann::json& schedule_interval_minutes,
    const nlohmann::json& backup_engine_mode, const nlohmann::json& native_backup_type);
//! The approximate day count of a retention choice, never below zero. Throws std::invalid_argument
//! for a `retention_config` that is neither empty nor an object.
long long _retention_days_from_config(const nlohmann::json& retention,
                                      const nlohmann::json& retention_config);

struct NativeOptions {
  std::string backup_engine_mode = "logical";
  std::string native_backup_type = "full";
  bool native_encrypt = false;
  bool operator==(const NativeOptions&) const = default;
};
//! The stored native options of a plan request. Throws std::invalid_argument for a mode or type that
//! is neither empty nor text.
NativeOptions _parse_plan_native_options(const nlohmann::json& data,
                                         const std::optional<std::set<std::string>>& engines);
//! Does the plan report only errors? Throws std::invalid_argument for a non-empty mode or type that
//! is no text.
bool _plan_notify_errors_only(const nlohmann::json& schedule_type, const nlohmann::json& schedule_cron,
                              const nlohmann::json& backup_engine_mode = nullptr,
                              const nlohmann::json& native_backup_type = nullptr,
                              const nlohmann::json& notify_success = true);

}  // namespace brenmoor::app::plans::schedule
