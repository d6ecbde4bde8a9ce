/*
 * Reads the configured time zone for the schedule decisions and builds the settings page's zone
 * choices. app_now returns the instant, its zone and the configured name together, so a decision
 * works on one reading. The choice list comes from the common zones plus the configured one, and
 * list_iana_timezone_choices keeps the built list in a static guarded by a mutex.
 */
#include "app/plans/clock.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "app/core/shared_state.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::plans {

AppNow app_now() {
  const std::string name = get_app_timezone_name();
  Zone zone;
  // An unknown name only logs a warning and leaves the zone at its default. The returned name is
  // still the configured one, so it can differ from the zone in use.
  if (auto z = Zone::locate(name)) {
    zone = *z;
  } else {
    spdlog::warn("get_app_tz: invalid timezone '{}' — using UTC", name);
  }
  return AppNow{zone.at(schedule::system_now()), zone, name};
}

bool is_known_timezone(const std::string& name) { return Zone::locate(name).has_value(); }

void to_json(nlohmann::json& j, const TimezoneChoice& c) {
  j = nlohmann::json{{"value", c.value}, {"label", c.label}};
}

std::vector<TimezoneChoice> build_timezone_choices(schedule::SysMicros at,
                                                   const std::optional<std::string>& configured) {
  if (!schedule::zone_database_available()) return {{"UTC", "(UTC+00:00) UTC"}};
  struct Row {
    long long offset;
    TimezoneChoice choice;
  };
  std::vector<Row> rows;
  std::vector<std::string> taken;
  auto add = [&](const std::string& name, const std::string& title) {
    const auto zone = Zone::locate(name);
    // A zone that is not found is neither listed nor marked as taken.
    if (!zone) return;
    const long long off = zone->at(at).offset_sec;
    rows.push_back({off, {name, "(" + schedule::_tz_offset_label(off) + ") " + title}});
    taken.push_back(name);
  };
  for (const auto& [name, title] : core::_COMMON_TIMEZONES)
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) add(name, title);
  const std::string conf = util::trim(configured.value_or(""));
  if (!conf.empty() && std::find(taken.begin(), taken.end(), conf) == taken.end()) {
    // The title is the part after the last slash with blanks for underscores:
    // "America/Argentina/Buenos_Aires" gives "Buenos Aires".
    std::string title = conf.substr(conf.rfind('/') == std::string::npos ? 0 : conf.rfind('/') + 1);
    std::replace(title.begin(), title.end(), '_', ' ');
    add(conf, title);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.choice.label < b.choice.label;
  });
  std::vector<TimezoneChoice> out;
  for (auto& r : rows) out.push_back(std::move(r.choice));
  return out;
}

std::vector<TimezoneChoice> list_iana_timezone_choices() {
  static std::mutex lock;
  static std::optional<std::vector<TimezoneChoice>> cache;
  {
    // The lock is released while the list is built, so two early callers may both build it; the
    // later one's list is kept.
    std::lock_guard g(lock);
    if (cache) return *cache;
  }
  std::optional<std::string> configured;
  try {
    configured = metadata::get_setting("app", "timezone");
  } catch (...) {
  }
  auto built = build_timezone_choices(schedule::system_now(), configured);
  std::lock_guard g(lock);
  cache = built;
  return built;
}

}  // namespace brenmoor::app::plans
