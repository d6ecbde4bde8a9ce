#pragma once
// The application time zone as the plans read it (the zone itself lives in metadata/app_zone.h):
// the current time for the schedule decisions and the zone choices of the settings page.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plans/schedule/schedule.h"
#include "metadata/app_zone.h"

namespace brenmoor::app::plans {

using schedule::AppNow;
using schedule::LocalTime;
using schedule::Zone;

using metadata::_as_app_local;
using metadata::DEFAULT_APP_TIMEZONE;
using metadata::get_app_timezone_name;
using metadata::get_app_tz;
using metadata::now_app_tz;

//! The current time with its zone and the configured name, for the schedule decisions.
AppNow app_now();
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
