/*
 * Resolves a zone name, then the zone, then a local reading, and formats that reading last.
 * Nothing is cached here, so each call repeats the chain from the settings lookup on. A missing
 * name, an unusable zone or unreadable stored text each has its own fallback, so a display still
 * gets some text.
 */
#include "metadata/app_zone.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "base/env.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "util/text.h"

namespace brenmoor::metadata {

std::string get_app_timezone_name() {
  std::string name;
  try {
    name = util::trim(get_setting("app", "timezone").value_or(""));
  } catch (...) {
    // A failed settings read counts as an unset one, so the environment and the default still
    // apply.
    name.clear();
  }
  if (name.empty()) {
    // The choice is made before trimming: a blank KELTO_TIMEZONE hides TZ.
    std::string raw = base::env_text("KELTO_TIMEZONE");
    if (raw.empty()) raw = base::env_text("TZ");
    name = util::trim(raw);
  }
  return name.empty() ? std::string(DEFAULT_APP_TIMEZONE) : name;
}

util::Zone get_app_tz() {
  const std::string name = get_app_timezone_name();
  if (auto z = util::Zone::locate(name)) return *z;
  spdlog::warn("get_app_tz: invalid timezone '{}' — using UTC", name);
  return util::Zone();
}

util::LocalTime now_app_tz() { return get_app_tz().at(util::system_now()); }

std::optional<util::LocalTime> _as_app_local(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  try {
    return util::stored_time_in(*value, get_app_tz());
  } catch (const std::exception& e) {
    spdlog::warn("_as_app_local: {} ('{}')", e.what(), *value);
    return std::nullopt;
  }
}

std::string format_app_time(const util::LocalTime& t, const std::string& lang) {
  // Any code but exactly "pl" gets the slash form, "PL" and an empty string included.
  return t.format(lang == "pl" ? "%d.%m.%Y, %H:%M:%S" : "%d/%m/%Y, %H:%M:%S");
}

std::string app_time_text(util::SysMicros instant, const std::string& lang) {
  return format_app_time(get_app_tz().at(instant), lang);
}

std::string app_time_now_text(const std::string& lang) {
  // Through the injectable wall clock, so a report's printed time can be proven for a chosen instant.
  const auto micros = std::chrono::microseconds(std::llround(now_seconds() * 1e6));
  return app_time_text(util::SysMicros(micros), lang);
}

std::string app_time_text(const std::string& stored, const std::string& lang) {
  const auto local = _as_app_local(stored);
  // The original text is returned unchanged here; _as_app_local has already logged why it could
  // not be read.
  return local ? format_app_time(*local, lang) : stored;
}

}  // namespace brenmoor::metadata
