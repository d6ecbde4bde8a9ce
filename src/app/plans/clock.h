#pragma once
// The application time zone: its name from the setting or the environment, the zone, the current
// local time, stored times brought into it, and the zone choices of the settings page.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plans/schedule/schedule.h"

namespace brenmoor::app::plans {

using schedule::AppNow;
using schedule::LocalTime;
using schedule::Zone;

inline constexpr const char* DEFAULT_APP_TIMEZONE = "Europe/Warsaw";

//! Setting ("app", "timezone") trimmed; else KELTO_TIMEZONE when set and not empty, else TZ, trimmed;
//! else "Europe/Warsaw". The operating system's own zone is never consulted. Never throws.
std::string get_app_timezone_name();
//! The zone of that name, or fixed UTC with the warning "get_app_tz: invalid timezone '<name>' —
//! using UTC" on every call that finds it unusable. Never throws.
Zone get_app_tz();
//! The current instant read in the application zone.
LocalTime now_app_tz();
//! The current time with its zone and the configured name, for the schedule decisions.
AppNow app_now();
//! A stored time (UTC without zone, or ISO 8601 with offset) in the application zone; nullopt for
//! nothing (silently) and for an unreadable value (with the warning "_as_app_local: ..."). Never throws.
std::optional<LocalTime> _as_app_local(const std::optional<std::string>& value);
//! Is the name one of the zone database's own zones (the only names a setting may hold)?
bool is_known_timezone(const std::string& name);

struct TimezoneChoice {
  std::string value;
  std::string label;
  bool operator==(const TimezoneChoice&) const = default;
};
void to_json(nlohmann::json& j, const TimezoneChoice& c);

//! The settings page's zone list: the common zones and the configured one, "(UTC±HH:MM) title",
//! sorted by offset then label; built on the first call and kept for the life of the process.
std::vector<TimezoneChoice> list_iana_timezone_choices();
//! The same list built for the instant `at` and the configured zone (nullopt or empty for none).
//! A zone the database does not hold is left out; with no database at all the single UTC entry.
std::vector<TimezoneChoice> build_timezone_choices(schedule::SysMicros at,
                                                   const std::optional<std::string>& configured);

}  // namespace brenmoor::app::plans
