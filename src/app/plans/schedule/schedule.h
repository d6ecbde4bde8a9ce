#pragma once
// Schedule strings of a plan (five-field times with Monday = 0, "INTERVAL:<minutes>", "POLICY"),
// the slot of the current period, its key and the due check. Every decision compares wall
// readings of the application zone; the caller supplies the zone and the current time.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/zone.h"

namespace brenmoor::app::plans::schedule {

using util::civil_micros;
using util::IsoTime;
using util::LocalTime;
using util::parse_iso_time;
using util::stored_time_in;
using util::SysMicros;
using util::SysSeconds;
using util::system_now;
using util::Zone;
using util::zone_database_available;
using util::_tz_offset_label;

inline constexpr int INTERVAL_MIN_MINUTES = 1;
inline constexpr int INTERVAL_MAX_MINUTES = 1440;
inline constexpr int INTERVAL_DEFAULT_MINUTES = 15;

//! An hour or minute outside the clock's range in a stored schedule.
class ScheduleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

//! The four read fields of a five-field schedule; nullopt where the field is "*".
struct CronTime {
  std::optional<long long> minute, hour, day_of_month, day_of_week;
  bool operator==(const CronTime&) const = default;
};

//! The current time with the zone it is read in.
struct AppNow {
  LocalTime now;
  Zone zone;
  std::string zone_name;  // the configured name (may differ from zone.name() when it fell back to UTC)
};

//! Fields 1, 2, 3 and 5 of a text of five or more blank-separated fields; nullopt for an empty
//! text, fewer fields, or a field that is neither "*" nor a whole number. No range test.
std::optional<CronTime> parse_cron_time(std::optional<std::string_view> cron_expr);

//! The schedule string for the plan form's fields; nullopt for "manual", "policy" and other types.
std::optional<std::string> generate_cron_from_schedule(
    std::string_view schedule_type, const nlohmann::json& schedule_time,
    const nlohmann::json& schedule_weekday = nullptr, const nlohmann::json& schedule_day = nullptr,
    const nlohmann::json& schedule_interval_minutes = nullptr);

//! Minutes (1..1440; 15 when unreadable) of an "INTERVAL:" text in any case; nullopt otherwise.
std::optional<int> _parse_interval_minutes(std::optional<std::string_view> schedule_cron);

//! Type, ":" and the slot's wall reading as "%Y-%m-%dT%H:%M".
std::string _schedule_slot_key(std::string_view schedule_type, std::chrono::microseconds slot_local);

//! The wall reading of the current period's slot on now's date, or nullopt when today is not a day
//! of the schedule. Throws ScheduleError for an hour or minute outside the clock's range.
std::optional<std::chrono::microseconds> _scheduled_slot_local(std::optional<std::string_view> schedule_type,
                                                               std::optional<std::string_view> schedule_cron,
                                                               const LocalTime& now);

//! The key of the slot due at `now` (from its minute to the end of its day), or nullopt. Throws
//! ScheduleError like _scheduled_slot_local.
std::optional<std::string> due_schedule_slot_key(std::optional<std::string_view> schedule_type,
                                                 std::optional<std::string_view> schedule_cron,
                                                 const LocalTime& now);

//! Is the plan (or one policy action) due at `at.now`? `last_run_at` is a stored time (UTC without
//! zone, or ISO 8601 with offset). Throws ScheduleError for an hour or minute out of range.
bool should_run_plan(std::optional<std::string_view> schedule_type,
                     std::optional<std::string_view> schedule_cron,
                     const std::optional<std::string>& last_run_at,
                     const std::optional<std::string>& schedule_slot_key, const AppNow& at);

//! Why a stored schedule can never be judged (out-of-range or unreadable time, weekday outside
//! 0..6, day outside 1..31, a timed type without a five-field time), or nullopt when it is sound.
//! Manual, interval and policy plans are always sound.
std::optional<std::string> schedule_problem(std::optional<std::string_view> schedule_type,
                                            std::optional<std::string_view> schedule_cron);

//! Checks the plan form's schedule fields before they are saved: the text key of the first problem
//! (translate it with get_text), or nullopt. Time "H:MM" with hour 0..23 and minute 0..59; weekday an
//! integer 0..6 (Monday 0); day an integer 1..31; interval an integer 1..1440.
std::optional<std::string> validate_schedule_fields(std::string_view schedule_type,
                                                    const nlohmann::json& schedule_time,
                                                    const nlohmann::json& schedule_weekday,
                                                    const nlohmann::json& schedule_day,
                                                    const nlohmann::json& schedule_interval_minutes);

//! The claim key of an interval plan's next start: "interval:", the last run as read (or "never"),
//! "#" and the whole days since that run became due. Two panels judging the same row at the same
//! time form the same key; a run lost in a crash is retried one day later.
std::string interval_claim_key(std::optional<std::string_view> schedule_cron,
                               const std::optional<std::string>& last_run_at, SysMicros now_utc);

//! The day name of a stored weekday (Monday 0 .. Sunday 6) in `lang`, or the number as text when it
//! is outside that range.
std::string weekday_name(long long weekday, std::string_view lang);

}  // namespace brenmoor::app::plans::schedule
