#pragma once
// Texts of the engine layer's refusals (preflight checks), in the language of whoever is served:
// the request being answered, else the run on the monitor. The layer knows neither, so the
// application tells it where to look.
#include <functional>
#include <string>
#include <string_view>

#include "base/translations.h"

namespace brenmoor::db_engines {

//! Sets where engine texts take their language from (any thread); none: English.
void set_engine_text_language(std::function<std::string()> source);
//! `key` (an English table key) in that language with its {fields} filled. Never throws (beyond allocation).
std::string etext(std::string_view key, const base::TextValues& values = {});

}  // namespace brenmoor::db_engines
