#pragma once
// Readings of plan payload values (JSON): truth value, whole numbers, text.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenmoor::app::plans::schedule {

//! False for null, false, 0, 0.0, "", [] and {}; true for every other value.
bool truthy(const nlohmann::json& v);
//! An integer unchanged, a fraction cut toward zero, true/false as 1/0, a text holding an optionally
//! signed decimal integer with blanks around it; nullopt for anything else.
std::optional<long long> int_reading(const nlohmann::json& v);
//! The same reading of a text.
std::optional<long long> int_of_text(std::string_view s);
//! `v` read as an integer, `fallback` when it is empty (not truthy), nullopt when it does not read.
std::optional<long long> int_or_empty(const nlohmann::json& v, long long fallback);
//! A member of an object, or null when `obj` is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& obj, std::string_view key);
//! The value as a text: a string itself, anything else its JSON form.
std::string text_of(const nlohmann::json& v);
//! Clamps to lo..hi.
long long clamp(long long v, long long lo, long long hi);

}  // namespace brenmoor::app::plans::schedule
