#pragma once
// Texts of answers in the language of the request being served, for code far from the request.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenmoor::app::core {

//! `key` (an English table key) in the session language of the request served on this thread;
//! the key itself when no request is being served. Never throws (beyond allocation).
std::string ui_text(std::string_view key);
//! The same with its {name} fields filled from `values`.
std::string ui_text(std::string_view key, const nlohmann::json& values);

}  // namespace brenmoor::app::core
