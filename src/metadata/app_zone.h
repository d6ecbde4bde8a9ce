#pragma once
// The application time zone: its name from the setting or the environment, the zone, and stored
// times and instants brought into it, as every page, report and mail shows them.
#include <optional>
#include <string>

#include "util/zone.h"

namespace brenmoor::metadata {

inline constexpr const char* DEFAULT_APP_TIMEZONE = "Europe/Warsaw";

//! Setting ("app", "timezone") trimmed; else KELTO_TIMEZONE when set and not empty, else TZ, trimmed;
//! else "Europe/Warsaw". The operating system's own zone is never consulted. Never throws.
std::string get_app_timezone_name();
//! The zone of that name, or fixed UTC with the warning "get_app_tz: invalid timezone '<name>' —
//! using UTC" on every call that finds it unusable. Never throws.
util::Zone get_app_tz();
//! The current instant read in the application zone.
util::LocalTime now_app_tz();
//! A stored time (UTC without zone, or ISO 8601 with offset) in the application zone; nullopt for
//! nothing (silently) and for an unreadable value (with the warning "_as_app_local: ..."). Never throws.
std::optional<util::LocalTime> _as_app_local(const std::optional<std::string>& value);

//! A reading in the language's format, the one the pages show: "28/12/2026, 10:35:50" in English,
//! "28.12.2026, 10:35:50" in Polish.
std::string format_app_time(const util::LocalTime& t, const std::string& lang);
//! An instant in the application zone, in the language's format.
std::string app_time_text(util::SysMicros instant, const std::string& lang);
//! The current time so (the metadata wall clock, which tests may set).
std::string app_time_now_text(const std::string& lang);
//! A stored time so; the text as it came when it is no time. Never throws.
std::string app_time_text(const std::string& stored, const std::string& lang);

}  // namespace brenmoor::metadata
