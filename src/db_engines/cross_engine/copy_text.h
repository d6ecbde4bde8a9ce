#pragma once
// Texts the copies show (refusals, progress), in the language of the run that asked for the copy.
#include <functional>
#include <string>
#include <string_view>

#include "base/translations.h"

namespace brenmoor::db_engines::cross_engine {

//! Sets where copy texts take their language from (called from any thread); none: English.
void set_text_language(std::function<std::string()> source);
//! `key` (an English table key) in that language with its {fields} filled.
std::string ctext(std::string_view key, const base::TextValues& values = {});
//! Throws std::runtime_error "<where>: <why> („<value>”); <then>", `then` an English table key said in
//! the run's language: the refusal of one value a target cannot hold.
[[noreturn]] void refuse_value_text(const std::string& where, const std::string& why, std::string_view value,
                                    std::string_view then);

}  // namespace brenmoor::db_engines::cross_engine
