/*
 * Holds the database-name check, the time-zone choices and the two process-wide tables for
 * downloads and running plans. Each table is a function-local static, built on the first call and
 * shared by all threads. RunningPlans takes its own lock in each method, while users of
 * PreparedDownloads must lock its mutex themselves.
 */
#include "app/core/shared_state.h"

#include <cctype>

namespace brenmoor::app::core {

// Hand-written equivalent of _PG_DB_NAME_RE, so both must change together: "_db-1" passes, "1db"
// and "-db" fail on the first character.
bool matches_pg_db_name_pattern(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || name[0] == '_') || first >= 0x80) return false;
  for (char c : name.substr(1)) {
    // The cast keeps isalnum defined for negative char values, and the 0x80 test keeps out letters
    // a locale might add.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !(std::isalnum(u) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Ordered from west to east by standard UTC offset; a new zone belongs at its offset.
const std::vector<std::pair<std::string, std::string>> _COMMON_TIMEZONES = {
    {"Pacific/Midway", "Midway Island"},
    {"Pacific/Honolulu", "Hawaii"},
    {"America/Anchorage", "Alaska"},
    {"America/Los_Angeles", "Pacific Time (US & Canada)"},
    {"America/Denver", "Mountain Time (US & Canada)"},
    {"America/Chicago", "Central Time (US & Canada)"},
    {"America/New_York", "Eastern Time (US & Canada)"},
    {"America/Halifax", "Atlantic Time (Canada)"},
    {"America/St_Johns", "Newfoundland"},
    {"America/Sao_Paulo", "Brasilia"},
    {"America/Argentina/Buenos_Aires", "Buenos Aires"},
    {"Atlantic/Azores", "Azores"},
    {"UTC", "UTC"},
    {"Europe/London", "London, Dublin"},
    {"Europe/Berlin", "Berlin, Paris, Rome, Madrid, Amsterdam"},
    {"Europe/Warsaw", "Warsaw, Prague, Budapest"},
    {"Europe/Athens", "Athens, Bucharest, Helsinki, Kyiv"},
    {"Europe/Moscow", "Moscow, Istanbul"},
    {"Asia/Dubai", "Dubai"},
    {"Asia/Karachi", "Karachi, Tashkent"},
    {"Asia/Kolkata", "India (Mumbai, New Delhi)"},
    {"Asia/Dhaka", "Dhaka"},
    {"Asia/Bangkok", "Bangkok, Jakarta"},
    {"Asia/Shanghai", "Beijing, Shanghai, Singapore, Hong Kong"},
    {"Asia/Tokyo", "Tokyo, Seoul"},
    {"Australia/Adelaide", "Adelaide"},
    {"Australia/Sydney", "Sydney, Melbourne"},
    {"Pacific/Auckland", "Auckland, Wellington"},
    {"Pacific/Fiji", "Fiji"},
};

PreparedDownloads& prepared_download_state() {
  static PreparedDownloads state;
  return state;
}

// Test and insertion share one lock, so of two threads adding plan 7 only one gets true.
bool RunningPlans::try_add(long long plan_id) {
  std::lock_guard lock(_running_plans_lock);
  return running_plans.insert(plan_id).second;
}

void RunningPlans::remove(long long plan_id) {
  std::lock_guard lock(_running_plans_lock);
  running_plans.erase(plan_id);
}

// The answer may be outdated once the lock is released; claim a plan with try_add instead.
bool RunningPlans::contains(long long plan_id) {
  std::lock_guard lock(_running_plans_lock);
  return running_plans.count(plan_id) > 0;
}

RunningPlans& running_plans_state() {
  static RunningPlans state;
  return state;
}

}  // namespace brenmoor::app::core
