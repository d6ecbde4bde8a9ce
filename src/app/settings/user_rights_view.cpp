/*
 * Turns each account's stored permissions into flat lists and flags that a template can print
 * without knowing the stored format. One pass over the users reads a copy of the permissions,
 * builds section, server and database values from it, and writes them back into the same user
 * object. Missing or odd data gives switches that are off, not an exception.
 */
#include "app/settings/user_rights_view.h"

#include <set>

#include "app/auth/permission_edit.h"
#include "app/auth/permissions.h"
#include "base/translations.h"

namespace brenmoor::app::settings {

using Json = nlohmann::json;

void add_rights_editor(Json& users, const Json& servers, const std::string& lang) {
  for (auto& u : users) {
    const int uid = u.value("id", 0);  // element ids inside the nested lists
    // Permissions that are absent, null or not an object become an empty object, so the lookups
    // below find nothing and each section shows as off.
    const Json perms = u.contains("permissions") && u["permissions"].is_object() ? u["permissions"] : Json::object();
    Json sections = Json::array();
    for (const auto& s : auth::PERMISSION_SECTIONS) {
      const auto it = perms.find(std::string(s.key));
      sections.push_back(Json{{"key", s.key},
                              {"label", base::get_text(lang, s.label)},
                              {"on", it != perms.end() && auth::permission_flag_value(*it)},
                              {"user_id", uid}});
    }
    // A stored list the guard would read as malformed is shown as such, never as "every server".
    std::set<long long> allowed;
    bool servers_malformed = false;
    if (auto it = perms.find("allowed_servers"); it != perms.end() && !it->is_null()) {
      if (auto list = auth::normalize_allowed_servers(*it)) {
        for (const auto& e : *list)
          if (e.is_number_integer()) allowed.insert(e.get<long long>());
      } else {
        servers_malformed = true;
      }
    }
    Json server_rows = Json::array();
    for (const auto& s : servers) {
      const long long id = s.value("id", 0);
      // A server without a text name is shown by its number, for example "#7".
      const Json name = s.contains("name") && s["name"].is_string() ? s["name"] : Json("#" + std::to_string(id));
      server_rows.push_back(Json{{"id", id}, {"name", name}, {"on", allowed.count(id) > 0}, {"user_id", uid}});
    }
    std::string databases;
    if (auto it = perms.find("allowed_databases"); it != perms.end() && !it->is_null()) {
      // Entries that are not text are skipped, and the rest are joined for one input field: ["a",
      // 5, "b"] gives "a, b".
      for (const auto& e : auth::normalize_allowed_databases(*it)) {
        if (!e.is_string()) continue;
        if (!databases.empty()) databases += ", ";
        databases += e.get<std::string>();
      }
    }
    u["rights_sections"] = sections;
    u["rights_servers"] = server_rows;
    u["rights_has_servers"] = !server_rows.empty();
    u["rights_servers_malformed"] = servers_malformed;
    u["rights_databases"] = databases;
    u["rights_editable"] = !u.value("is_admin", false) && !u.value("from_config", false);
  }
}

}  // namespace brenmoor::app::settings
