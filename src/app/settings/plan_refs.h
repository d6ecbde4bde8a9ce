#pragma once
// Which backup plans name a server or a repository, by exact id: the plan's first id column or
// its JSON list of ids.
#include <string>
#include <vector>

#include "metadata/metadata_db.h"

namespace brenmoor::app::settings {

//! Names of the plans whose `first_column` equals `id` or whose JSON list `list_column` holds it
//! (as a number or as digits), in plan id order. `first_column`/`list_column` are fixed names.
std::vector<std::string> plans_naming(metadata::db::Conn& conn, const char* first_column, const char* list_column,
                                      long long id);

//! The first five names in double quotes, joined by ", ", then " and N more" in the language.
std::string plan_names_text(const std::vector<std::string>& names, const std::string& lang);

//! Whether a JSON list text holds `id` exactly (numbers, or strings of digits with blanks around).
bool json_list_holds_id(const std::string& list_text, long long id);

}  // namespace brenmoor::app::settings
