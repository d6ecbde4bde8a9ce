#pragma once
// The application settings ("app" category) as the settings page shows them: defaults filled in,
// flags as booleans, stored secrets only as the set marker.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenmoor::app::settings {

//! Stands on the page for a stored secret; the secret itself never reaches a page.
inline constexpr const char* SET_MARKER = "(ustawione)";
//! The table key of the marker as a page shows it, in the session's language.
inline constexpr const char* SET_MARKER_KEY = "(set)";

//! Whether a posted secret field still holds the marker (in any language): the stored secret stays.
bool is_set_marker(std::string_view posted);

//! The 40-key map, or the 36-key fallback map (logged) when building it fails.
nlohmann::ordered_json build_app_settings();

//! Tests: replaces the report-layout reader.
void set_report_layout_reader_for_tests(std::function<nlohmann::ordered_json()> reader);

}  // namespace brenmoor::app::settings
