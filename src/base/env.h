#pragma once
// The process environment behind one process-wide lock: many threads read it while a few change it
// (the channel switch, app_pg.json at start). Every read and change goes through these.
#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace brenmoor::base {

//! The variable's value ("" counts as set), or nullopt when it is not in the environment.
std::optional<std::string> env_get(const std::string& name);
//! The value, or "" when unset.
std::string env_text(const std::string& name);
void env_set(const std::string& name, const std::string& value, bool overwrite = true);
void env_unset(const std::string& name);
//! A set variable read as a decimal integer (blanks around and a leading "+" allowed); nullopt when
//! unset. Throws std::invalid_argument naming the variable for any other text, an empty one included.
std::optional<long long> env_int(const char* name);

//! True for "1", "true", "yes", "on" after trimming, in any case.
bool is_truthy(std::string_view value);
using util::trim;

}  // namespace brenmoor::base
