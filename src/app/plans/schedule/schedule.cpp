/*
 * Translates schedule settings into five-field or "INTERVAL:n" strings, reads those strings back,
 * and decides from them and the last run whether a plan is due. Timed schedules are judged by a
 * slot, the planned wall-clock time on the current local date, while intervals are judged by the
 * real time between two instants. The slot's text key ties a stored claim to one slot, so
 * should_run_plan and due_schedule_slot_key build it through the same function. Times outside the
 * clock throw ScheduleError during judgement, while schedule_problem and validate_schedule_fields
 * describe them as text instead.
 */
#include "app/plans/schedule/schedule.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/plans/schedule/values.h"
#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::plans::schedule {

using std::chrono::microseconds;

namespace {

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    // The cast is needed because std::isspace is undefined for negative char values, which UTF-8
    // bytes can be. Runs of blanks yield no empty fields.
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified content, so it is cleared before it is filled
      // again.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool empty_text(std::optional<std::string_view> s) { return !s || s->empty(); }

// Hour and minute of a "H:MM" text, exactly two whole-number parts; nullopt otherwise.
std::optional<std::pair<long long, long long>> read_time(const nlohmann::json& t) {
  if (!t.is_string()) return std::nullopt;
  const std::string& s = t.get_ref<const std::string&>();
  const auto colon = s.find(':');
  // A second colon is refused, so "02:00:00" does not read. The range is left to the callers:
  // "25:00" gives 25 and 0.
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return std::nullopt;
  auto h = int_of_text(std::string_view(s).substr(0, colon));
  auto m = int_of_text(std::string_view(s).substr(colon + 1));
  if (!h || !m) return std::nullopt;
  return std::make_pair(*h, *m);
}

std::string two(long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", v);
  return buf;
}

microseconds day_start(const LocalTime& t) {
  // Local values are wall-clock counts, not instants: each local day is 24 hours long here, even
  // on the day of a daylight-saving change, so adding hour and minute gives the time shown on the
  // clock.
  return std::chrono::duration_cast<microseconds>(std::chrono::hours(24) * t.local_days());
}

// The slot on now's date; throws for an hour or minute outside the clock.
microseconds slot_on(const LocalTime& now, long long hour, long long minute) {
  if (hour < 0 || hour > 23) throw ScheduleError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ScheduleError("minute must be in 0..59");
  return day_start(now) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// A stored time in the zone; unreadable gives nullopt with the clock's warning.
std::optional<LocalTime> stored_local(const std::optional<std::string>& value, const Zone& zone) {
  // A missing time and an unreadable one both end as nullopt; a caller that must tell them apart
  // has to look at `value` itself.
  if (!value) return std::nullopt;
  try {
    return stored_time_in(*value, zone);
  } catch (const std::exception& e) {
    spdlog::warn("_as_app_local: {} ('{}')", e.what(), *value);
    return std::nullopt;
  }
}

std::string slot_text(const LocalTime& now, microseconds slot_local) {
  // Copies `now` to keep its zone data and replaces only the wall-clock part.
  LocalTime s = now;
  s.local = slot_local;
  return s.format("%Y-%m-%d %H:%M:%S");
}

}  // namespace

std::optional<CronTime> parse_cron_time(std::optional<std::string_view> cron_expr) {
  if (empty_text(cron_expr)) return std::nullopt;
  const auto fields = split_blanks(*cron_expr);
  // Further fields after the fifth are ignored.
  if (fields.size() < 5) return std::nullopt;
  auto read = [](const std::string& f, std::optional<long long>& out) {
    if (f == "*") return true;
    auto v = int_of_text(f);
    if (!v) return false;
    out = *v;
    return true;
  };
  CronTime t;
  // The order is minute, hour, day of month, month, weekday. The month field is skipped, so its
  // content has no effect.
  if (!read(fields[0], t.minute) || !read(fields[1], t.hour) || !read(fields[2], t.day_of_month) ||
      !read(fields[4], t.day_of_week))
    return std::nullopt;
  return t;
}

std::optional<std::string> generate_cron_from_schedule(std::string_view schedule_type,
                                                       const nlohmann::json& schedule_time,
                                                       const nlohmann::json& schedule_weekday,
                                                       const nlohmann::json& schedule_day,
                                                       const nlohmann::json& schedule_interval_minutes) {
  if (schedule_type == "manual") return std::nullopt;
  if (schedule_type == "interval") {
    const long long mins =
        int_or_empty(schedule_interval_minutes, INTERVAL_DEFAULT_MINUTES).value_or(INTERVAL_DEFAULT_MINUTES);
    // Minutes outside the limits are pulled to the nearest one, while validate_schedule_fields
    // refuses them.
    return "INTERVAL:" + std::to_string(clamp(mins, INTERVAL_MIN_MINUTES, INTERVAL_MAX_MINUTES));
  }
  // A time that does not read falls back to 02:00 without an error; input has to be checked before
  // with validate_schedule_fields.
  long long hour = 2, minute = 0;
  if (auto t = read_time(schedule_time)) std::tie(hour, minute) = *t;
  // Minute comes before hour: "14:30" gives "30 14".
  const std::string hm = std::to_string(minute) + " " + std::to_string(hour);
  if (schedule_type == "daily") return hm + " * * *";
  // Weekday 0 is Monday here, not Sunday as in common cron, so these strings are meant for this
  // file's own reader. A missing weekday becomes Monday.
  if (schedule_type == "weekly")
    return hm + " * * " + (schedule_weekday.is_null() ? std::string("0") : text_of(schedule_weekday));
  // A missing day becomes the 1st. Day and weekday are written as given, without a range check.
  if (schedule_type == "monthly")
    return hm + " " + (schedule_day.is_null() ? std::string("1") : text_of(schedule_day)) + " * *";
  return std::nullopt;
}

std::optional<int> _parse_interval_minutes(std::optional<std::string_view> schedule_cron) {
  const std::string t = util::trim(schedule_cron.value_or(""));
  // nullopt means "not an interval string at all". The prefix is matched in any letter case.
  if (t.size() < 9 || util::lower_ascii(t.substr(0, 9)) != "interval:") return std::nullopt;
  const auto v = int_of_text(t.substr(t.find(':') + 1));
  // The prefix is there but no number follows: still an interval, with the default length.
  if (!v) return INTERVAL_DEFAULT_MINUTES;
  // The clamp comes before the cast, so a huge number cannot overflow the int.
  return static_cast<int>(clamp(*v, INTERVAL_MIN_MINUTES, INTERVAL_MAX_MINUTES));
}

std::string _schedule_slot_key(std::string_view schedule_type, microseconds slot_local) {
  LocalTime t;
  t.local = slot_local;
  // Gives "daily:2024-05-01T02:00". Stored keys are compared as text, so a change of this format
  // would make existing claims unrecognisable. Only the local time is set, which is enough for a
  // format without a zone.
  return std::string(schedule_type) + ":" + t.format("%Y-%m-%dT%H:%M");
}

std::optional<microseconds> _scheduled_slot_local(std::optional<std::string_view> schedule_type,
                                                  std::optional<std::string_view> schedule_cron,
                                                  const LocalTime& now) {
  if (!schedule_type || *schedule_type == "manual" || empty_text(schedule_cron)) return std::nullopt;
  const auto cron = parse_cron_time(schedule_cron);
  // A "*" for minute or hour names no single time of day, so there is no slot.
  if (!cron || !cron->minute || !cron->hour) return std::nullopt;
  const microseconds slot = slot_on(now, *cron->hour, *cron->minute);
  if (*schedule_type == "daily") return slot;
  // The slot exists only on the matching weekday. The time of day is not compared here, so a slot
  // later today is returned as well.
  if (*schedule_type == "weekly")
    return (cron->day_of_week && *cron->day_of_week == now.weekday()) ? std::optional(slot) : std::nullopt;
  // Compared with today's date, so a day the current month does not have gives no slot in that
  // month.
  if (*schedule_type == "monthly")
    return (cron->day_of_month && *cron->day_of_month == static_cast<long long>(now.day()))
               ? std::optional(slot)
               : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> due_schedule_slot_key(std::optional<std::string_view> schedule_type,
                                                 std::optional<std::string_view> schedule_cron,
                                                 const LocalTime& now) {
  const auto slot = _scheduled_slot_local(schedule_type, schedule_cron, now);
  // With a slot at 02:00 there is no key at 01:59 and one from 02:00 until the end of that local
  // day.
  if (!slot || now.local < *slot) return std::nullopt;
  return _schedule_slot_key(*schedule_type, *slot);
}

bool should_run_plan(std::optional<std::string_view> schedule_type,
                     std::optional<std::string_view> schedule_cron,
                     const std::optional<std::string>& last_run_at,
                     const std::optional<std::string>& schedule_slot_key, const AppNow& at) {
  const std::string type(schedule_type.value_or(""));
  if (type == "manual" || empty_text(schedule_cron)) return false;
  const LocalTime& now = at.now;

  if (type == "interval") {
    const int minutes = _parse_interval_minutes(schedule_cron).value_or(INTERVAL_DEFAULT_MINUTES);
    const auto last = stored_local(last_run_at, at.zone);
    // An unreadable last run is treated like none, so the interval is due at once; stored_local
    // has logged the warning.
    if (!last) {
      spdlog::info("should_run_plan: interval {}m due (never ran)", minutes);
      return true;
    }
    // Real time passed, instant to instant: the wall clock jumps an hour at a daylight-saving change.
    const double elapsed = std::chrono::duration<double>(now.utc - last->utc).count();
    // The limit is in seconds: 90 minutes are due from 5400 on. A last run later than `now` gives
    // a negative value and is not due.
    if (elapsed >= minutes * 60.0) {
      spdlog::info("should_run_plan: interval {}m due (last_run={}, elapsed={:.0f}s)", minutes, last->iso(),
                   elapsed);
      return true;
    }
    return false;
  }

  const auto cron = parse_cron_time(schedule_cron);
  if (!cron || !cron->minute || !cron->hour) return false;
  const microseconds slot = slot_on(now, *cron->hour, *cron->minute);
  // The slot is always on today's date, so a slot missed on an earlier day is not made up here.
  if (now.local < slot) return false;
  const std::string key = _schedule_slot_key(type, slot);
  const auto last = stored_local(last_run_at, at.zone);

  // The slot is already claimed. What follows depends on the last run: one at or after the slot
  // ends the matter, none at all or an earlier one lets the check go on, and an unreadable one
  // keeps the claim in force.
  if (schedule_slot_key && !schedule_slot_key->empty() && *schedule_slot_key == key) {
    if (last && last->local >= slot) {
      spdlog::debug("should_run_plan: slot {} completed (last_run={})", key, last->iso());
      return false;
    }
    // Tests the raw value and not `last`: a claim without any recorded run was never finished, and
    // it must not block the slot for the rest of the day.
    if (!last_run_at) {
      spdlog::warn("should_run_plan: stale schedule_slot_key {} with NULL last_run_at — allowing retry", key);
    } else if (last) {
      spdlog::warn("should_run_plan: ignoring pre-schedule claim {} (last_run={} < scheduled {})", key,
                   last->iso(), slot_text(now, slot));
    } else {
      // A last run is stored but cannot be read, so nothing shows that the claim is outdated and
      // it is respected.
      spdlog::debug("should_run_plan: slot {} already claimed", key);
      return false;
    }
  }

  const long long hour = *cron->hour, minute = *cron->minute;
  if (type == "daily") {
    // A run earlier on the same day does not use up the slot: after a run at 01:00 the 02:00 slot
    // is still due.
    if (last && last->local_days() == now.local_days() && last->local >= slot) {
      spdlog::debug("should_run_plan: daily already ran for today's slot ({})", last->iso());
      return false;
    }
    spdlog::info("should_run_plan: daily due (scheduled {}:{} {}, now {})", two(hour), two(minute),
                 at.zone_name, now.format("%Y-%m-%d %H:%M %Z"));
    return true;
  }
  if (type == "weekly") {
    if (!cron->day_of_week || *cron->day_of_week != now.weekday()) return false;
    if (last && last->local >= slot) {
      spdlog::debug("should_run_plan: weekly already ran for this week's slot ({})", last->iso());
      return false;
    }
    if (last) {
      const long long days_since = now.local_days() - last->local_days();
      // A run on one of the six days before also covers this week: with a Monday slot, a run on
      // the Thursday before is 4 days old and blocks it, while last Monday's is 7 days old and
      // does not. A run today before the slot does not block.
      if (days_since < 7 && last->local_days() != now.local_days()) {
        spdlog::debug("should_run_plan: weekly already ran {} days ago", days_since);
        return false;
      }
    }
    spdlog::info("should_run_plan: weekly due (weekday {}, {}:{} {})", *cron->day_of_week, two(hour),
                 two(minute), at.zone_name);
    return true;
  }
  if (type == "monthly") {
    if (!cron->day_of_month || *cron->day_of_month != static_cast<long long>(now.day())) return false;
    if (last && last->local >= slot) {
      spdlog::debug("should_run_plan: monthly already ran for this month's slot ({})", last->iso());
      return false;
    }
    // One run per calendar month: with day 15, a run on the 3rd blocks the slot. A run on the 15th
    // before the slot does not.
    if (last && last->year() == now.year() && last->month() == now.month() &&
        last->local_days() != now.local_days()) {
      spdlog::debug("should_run_plan: monthly already ran this month ({})", last->iso());
      return false;
    }
    spdlog::info("should_run_plan: monthly due (day {}, {}:{} {})", *cron->day_of_month, two(hour),
                 two(minute), at.zone_name);
    return true;
  }
  // Reached by types without a time rule of their own, which are never due.
  return false;
}

std::optional<std::string> schedule_problem(std::optional<std::string_view> schedule_type,
                                            std::optional<std::string_view> schedule_cron) {
  const std::string type(schedule_type.value_or(""));
  // Only timed types can have a problem. Interval lengths are clamped when read, and other types
  // are not judged here.
  if (type != "daily" && type != "weekly" && type != "monthly") return std::nullopt;
  const auto cron = parse_cron_time(schedule_cron);
  if (!cron) return "the schedule '" + std::string(schedule_cron.value_or("")) + "' is not a five-field time";
  // "* 2 * * *" has five readable fields, but should_run_plan would never find it due.
  if (!cron->minute || !cron->hour) return std::string("the schedule has no fixed hour and minute");
  if (*cron->hour < 0 || *cron->hour > 23) return "hour " + std::to_string(*cron->hour) + " is outside 0..23";
  if (*cron->minute < 0 || *cron->minute > 59)
    return "minute " + std::to_string(*cron->minute) + " is outside 0..59";
  if (type == "weekly" && (!cron->day_of_week || *cron->day_of_week < 0 || *cron->day_of_week > 6))
    return std::string("the weekday is not a number 0 (Monday) to 6 (Sunday)");
  if (type == "monthly" && (!cron->day_of_month || *cron->day_of_month < 1 || *cron->day_of_month > 31))
    return std::string("the day of month is not a number 1 to 31");
  return std::nullopt;
}

std::optional<std::string> validate_schedule_fields(std::string_view schedule_type,
                                                    const nlohmann::json& schedule_time,
                                                    const nlohmann::json& schedule_weekday,
                                                    const nlohmann::json& schedule_day,
                                                    const nlohmann::json& schedule_interval_minutes) {
  auto whole = [](const nlohmann::json& v) -> std::optional<long long> {
    // Fractions and booleans are refused instead of being rounded or read as 0 and 1; numbers sent
    // as text are accepted.
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_string()) return int_reading(v);
    return std::nullopt;
  };
  if (schedule_type == "manual" || schedule_type == "policy") return std::nullopt;
  if (schedule_type == "interval") {
    // An empty interval is valid because generate_cron_from_schedule puts in the default.
    if (!truthy(schedule_interval_minutes)) return std::nullopt;
    const auto m = whole(schedule_interval_minutes);
    if (!m || *m < INTERVAL_MIN_MINUTES || *m > INTERVAL_MAX_MINUTES)
      return std::string("Invalid schedule interval.");
    return std::nullopt;
  }
  if (schedule_type != "daily" && schedule_type != "weekly" && schedule_type != "monthly")
    return std::string("Invalid schedule type.");
  const auto t = read_time(schedule_time);
  // A missing or unreadable time is an error here, in contrast to the 02:00 that
  // generate_cron_from_schedule would silently use.
  if (!t || t->first < 0 || t->first > 23 || t->second < 0 || t->second > 59)
    return std::string("Invalid schedule time.");
  // A null weekday passes, since the generated string then uses 0; the same goes for a null day,
  // which becomes 1.
  if (schedule_type == "weekly" && !schedule_weekday.is_null()) {
    const auto w = whole(schedule_weekday);
    if (!w || *w < 0 || *w > 6) return std::string("Invalid schedule weekday.");
  }
  if (schedule_type == "monthly" && !schedule_day.is_null()) {
    const auto d = whole(schedule_day);
    if (!d || *d < 1 || *d > 31) return std::string("Invalid schedule day of month.");
  }
  return std::nullopt;
}

std::string interval_claim_key(std::optional<std::string_view> schedule_cron,
                               const std::optional<std::string>& last_run_at, SysMicros now_utc) {
  using namespace std::chrono;
  const int minutes = _parse_interval_minutes(schedule_cron).value_or(INTERVAL_DEFAULT_MINUTES);
  std::optional<LocalTime> last;
  if (last_run_at) {
    try {
      // Read in the default zone and not in the panel's own, so the key does not depend on the
      // zone passed to the due check. An unreadable time falls through to the "never" key.
      last = stored_time_in(*last_run_at, Zone());
    } catch (const std::exception&) {
    }
  }
  if (!last) {
    // Whole days since the epoch: without a last run the key stays the same for one UTC day and
    // changes at midnight UTC.
    const long long day = duration_cast<hours>(now_utc.time_since_epoch()).count() / 24;
    return "interval:never#" + std::to_string(day);
  }
  const auto due = last->utc + minutes * 1min;
  // Counts full days overdue, 0 when not yet due. With 60 minutes and a last run at 02:00, the key
  // ends in "#0" until 03:00 of the next day and in "#1" for the 24 hours after that.
  const long long late = now_utc > due ? duration_cast<hours>(now_utc - due).count() / 24 : 0;
  return "interval:" + last->format("%Y-%m-%dT%H:%M:%S") + "#" + std::to_string(late);
}

std::string weekday_name(long long weekday, std::string_view lang) {
  static constexpr const char* kNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                           "Friday", "Saturday", "Sunday"};
  // Numbers outside the week are returned as digits, which also keeps the index inside the table.
  // 0 is Monday, as in schedule_problem.
  if (weekday < 0 || weekday > 6) return std::to_string(weekday);
  return base::get_text(lang, kNames[weekday]);
}

}  // namespace brenmoor::app::plans::schedule
