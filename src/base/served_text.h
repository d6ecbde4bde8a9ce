#pragma once
// Texts said by layers that know neither the request nor the run they serve (engines, archives,
// metadata), in the language of whoever is served: the application tells them where to look.
#include <functional>
#include <string>
#include <string_view>

#include "base/translations.h"

namespace brenmoor::base {

//! Sets where served texts take their language from (any thread); none: English.
void set_served_language_source(std::function<std::string()> source);
//! The language served texts are said in now ("en" when no source says). Never throws (beyond allocation).
std::string served_language();
//! `key` (an English table key) in that language with its {fields} filled. Never throws (beyond allocation).
std::string served_text(std::string_view key, const TextValues& values = {});

}  // namespace brenmoor::base
