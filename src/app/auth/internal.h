#pragma once
// Small helpers shared by this area's sources; not for other areas.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace brenmoor::app::auth::detail {

inline constexpr const char* DEFAULT_LANG = "en";

using util::trim;

//! Translated text in `lang` with {name} placeholders filled.
std::string tr(const std::string& lang, const std::string& key,
               const std::map<std::string, std::string>& values = {});
//! The configured administrator account (read afresh): USERNAME and PASSWORD.
std::string configured_username();
std::string configured_password();
//! Placeholder meaning "PASSWORD not configured".
inline constexpr const char* UNSET_PASSWORD = "unset-pwd";  // same as base::UNSET_PLACEHOLDER

//! Whole number from a JSON number (fractions cut) or a decimal text (sign and blanks allowed).
std::optional<long long> to_whole_number(const nlohmann::json& value);
//! Python-like truthiness of a JSON value.
bool truthy(const nlohmann::json& value);

}  // namespace brenmoor::app::auth::detail
