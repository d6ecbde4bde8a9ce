/*
 * Finds the backup plans that refer to a given id, either in a single column or in a JSON list
 * column, and puts their names into a short text for the user.
 */
#include "app/settings/plan_refs.h"

#include <nlohmann/json.hpp>

#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::settings {

// Accepts ids as numbers and as texts, so [7] and [" 7 "] both hold 7. Text that is not a JSON
// array holds nothing. The length limit keeps std::stoll from overflowing.
bool json_list_holds_id(const std::string& list_text, long long id) {
  const auto list = nlohmann::json::parse(list_text, nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_number_integer() && v.get<long long>() == id) return true;
    if (v.is_string()) {
      const std::string s = util::trim(v.get<std::string>());
      if (util::is_all_digits(s) && s.size() < 19 && std::stoll(s) == id) return true;
    }
  }
  return false;
}

// The column names go into the SQL as they are, so they must be fixed names from the code, never
// input.
std::vector<std::string> plans_naming(metadata::db::Conn& conn, const char* first_column, const char* list_column,
                                      long long id) {
  const std::string sql = std::string("SELECT name, ") + first_column + ", " + list_column +
                          " FROM backup_plans ORDER BY id";
  std::vector<std::string> names;
  for (const auto& r : conn.exec(sql)) {
    const bool first = r[1] && util::is_all_digits(*r[1]) && std::stoll(*r[1]) == id;
    if (first || (r[2] && json_list_holds_id(*r[2], id))) names.push_back(r[0].value_or(""));
  }
  return names;
}

std::string plan_names_text(const std::vector<std::string>& names, const std::string& lang) {
  std::string out;
  // Seven names give five in quotes, followed by " and 2 more".
  for (size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  if (names.size() > 5)
    out += base::get_text(lang, " and {count} more", {{"count", std::to_string(names.size() - 5)}});
  return out;
}

}  // namespace brenmoor::app::settings
