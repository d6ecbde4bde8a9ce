/*
 * Answers access questions from the session's JSON and loads an account's permissions object from
 * the users table. An administrator passes before any allow list is read; for others an absent,
 * null or empty list sets no limit, while one that is not an array allows nothing. server_rule and
 * database_rule hold the list logic, and the public checks add the admin test and, where needed,
 * the section flag. Only _effective_session_is_admin and load_user_permissions query the database.
 */
#include "app/auth/permissions.h"

#include <algorithm>
#include "util/text.h"

#include <spdlog/spdlog.h>

#include "app/auth/db.h"
#include "app/auth/internal.h"

namespace brenmoor::app::auth {
namespace {

// A missing or null role is an ordinary user. Any other non-text value is compared by its JSON
// text, which cannot equal "admin".
std::string role_text(const nlohmann::json& role) {
  if (role.is_null()) return "user";
  if (role.is_string()) return _normalized_role(role.get<std::string>());
  return _normalized_role(role.dump());
}

// Returns a reference into the session, or to the static empty object when there is no usable
// entry, so the session must outlive the result.
const nlohmann::json& session_permissions(const nlohmann::json& session) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!session.is_object()) return empty;
  auto it = session.find(SESSION_PERMISSIONS);
  if (it == session.end() || !it->is_object()) return empty;
  return *it;
}

// An allow list as stored: absent or null (every one allowed), a list, or malformed.
struct AllowList {
  // Kept apart from items because a malformed list also has no items, and an empty list alone
  // would mean "no limit". Readers have to test this first.
  bool malformed = false;
  nlohmann::json items = nlohmann::json::array();
};
AllowList member_list(const nlohmann::json& perms, const char* key) {
  auto it = perms.find(key);
  if (it == perms.end() || it->is_null()) return {};
  if (!it->is_array()) return {true, nlohmann::json::array()};  // never read as "everything"
  return {false, *it};
}

}  // namespace

std::string _normalized_role(std::string_view role) {
  if (role.empty()) return "user";
  return util::lower_ascii(detail::trim(role));
}

// An empty name is returned as "", not as nullopt, so a caller that needs a real name has to test
// for both.
std::optional<std::string> session_user(const nlohmann::json& session) {
  if (!session.is_object()) return std::nullopt;
  auto it = session.find(SESSION_USER);
  if (it == session.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string session_language(const nlohmann::json& session) {
  if (session.is_object()) {
    auto it = session.find(SESSION_LANG);
    if (it != session.end() && it->is_string()) {
      const auto& v = it->get_ref<const std::string&>();
      if (v == "en" || v == "pl") return v;
    }
  }
  return detail::DEFAULT_LANG;
}

bool _session_is_admin(const nlohmann::json& session) {
  if (!session.is_object()) return false;
  auto it = session.find(SESSION_ROLE);
  return role_text(it == session.end() ? nlohmann::json() : *it) == "admin";
}

// An account made admin after sign-in passes here although its session still holds the old role. A
// session that already says admin returns without a query.
bool _effective_session_is_admin(const nlohmann::json& session) {
  if (_session_is_admin(session)) return true;
  auto user = session_user(session);
  if (!user || user->empty()) return false;
  try {
    auto conn = open_metadata();
    db::Transaction tx(conn);
    auto rows = tx.exec("SELECT role FROM users WHERE username=$1", {db::txt(*user)});
    // No such account or a null role counts as "user", so this comes out false.
    if (rows.empty() || !rows[0][0]) return _normalized_role("user") == "admin";
    return _normalized_role(*rows[0][0]) == "admin";
  } catch (...) {
    return false;
  }
}

bool _can_manage_all_users(const nlohmann::json& session) { return _session_is_admin(session); }

bool _can_manage_user_record(const nlohmann::json& session, std::string_view target_username) {
  if (target_username.empty()) return false;
  if (_session_is_admin(session)) return true;
  return session_user(session).value_or("") == target_username;
}

// A flag that is absent refuses access, unlike an absent allow list, which sets no limit.
bool can_access_section(const nlohmann::json& session, std::string_view permission_key) {
  if (_session_is_admin(session)) return true;
  const auto& perms = session_permissions(session);
  auto it = perms.find(std::string(permission_key));
  return it != perms.end() && detail::truthy(*it);
}

namespace {
bool server_rule(const AllowList& allowed_servers, std::optional<int> server_id) {
  if (allowed_servers.malformed) return false;
  // Without a server id there is nothing to compare, so any well-formed list passes.
  if (!server_id || allowed_servers.items.empty()) return true;
  // Only JSON numbers can match: [3] allows server 3, ["3"] does not.
  for (const auto& s : allowed_servers.items)
    if (s.is_number() && s == nlohmann::json(*server_id)) return true;
  return false;
}
}  // namespace

bool can_access_server(const nlohmann::json& session, int server_id) {
  if (_session_is_admin(session)) return true;
  return server_rule(member_list(session_permissions(session), "allowed_servers"), server_id);
}

namespace {
// The database allow list of `perms` over one database (no section right asked).
bool database_rule(const nlohmann::json& perms, std::string_view db_name, std::optional<int> server_id) {
  const auto db_list = member_list(perms, "allowed_databases");
  const auto servers = member_list(perms, "allowed_servers");
  if (db_list.malformed) return false;
  const auto& dbs = db_list.items;
  auto is_entry = [&](std::string_view text) {
    for (const auto& e : dbs)
      if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
    return false;
  };
  // Without a database limit the server list alone decides.
  if (dbs.empty()) return server_rule(servers, server_id);
  if (server_id) {
    // For "sales" on server 3 the key is "3:sales"; such an entry opens that database on server 3
    // only.
    std::string key = std::to_string(*server_id) + ":" + std::string(db_name);
    if (is_entry(key)) return server_rule(servers, server_id);
  }
  // A bare "sales" entry covers that name on every server the server list allows.
  if (is_entry(db_name)) return server_rule(servers, server_id);
  // With a server given, both entry forms have now failed. Without one, "3:sales" is enough for
  // "sales", because there is no server to hold against the 3. The name is what follows the first
  // colon, so "3:a:b" stands for "a:b".
  if (server_id) return false;
  for (const auto& e : dbs) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    auto colon = s.find(':');
    if (colon != std::string::npos && std::string_view(s).substr(colon + 1) == db_name) return true;
  }
  return false;
}
}  // namespace

bool can_access_database(const nlohmann::json& session, std::string_view db_name,
                         std::optional<int> server_id) {
  if (_session_is_admin(session)) return true;
  // Empty lists alone do not open a database: the backup and restore right is asked first.
  if (!can_access_section(session, "can_backup_restore")) return false;
  return database_rule(session_permissions(session), db_name, server_id);
}

std::optional<std::vector<std::string>> databases_allowed_on(const nlohmann::json& session, int server_id) {
  if (_session_is_admin(session)) return std::nullopt;
  std::vector<std::string> out;
  if (!can_access_section(session, "can_backup_restore")) return out;
  const auto& perms = session_permissions(session);
  const auto dbs = member_list(perms, "allowed_databases");
  // A malformed list skips this branch, finds no entries in the loop below and so yields an empty
  // result, not nullopt.
  if (!dbs.malformed && dbs.items.empty()) {
    if (server_rule(member_list(perms, "allowed_servers"), server_id)) return std::nullopt;
    return out;
  }
  // Every name the rule can allow is an entry itself or what follows "<server>:" in one.
  const std::string prefix = std::to_string(server_id) + ":";
  // Every candidate goes through database_rule, so the result cannot drift from
  // can_access_database; a name reached through two entries is listed once.
  const auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end() && database_rule(perms, name, server_id))
      out.push_back(std::move(name));
  };
  for (const auto& e : dbs.items) {
    if (!e.is_string()) continue;
    const auto& text = e.get_ref<const std::string&>();
    // If server 3 is allowed, the entries "sales" and "3:hr" give "sales", "3:hr" and "hr". The
    // whole text is tried too because database_rule also accepts an entry as a literal name.
    add(text);
    if (text.rfind(prefix, 0) == 0) add(text.substr(prefix.size()));
  }
  return out;
}

bool is_unrestricted(const nlohmann::json& session) {
  if (_session_is_admin(session)) return true;
  const auto& perms = session_permissions(session);
  const auto servers = member_list(perms, "allowed_servers");
  const auto dbs = member_list(perms, "allowed_databases");
  // Both malformed flags are needed: without them a broken list, having no items, would count as
  // no limit.
  return !servers.malformed && !dbs.malformed && servers.items.empty() && dbs.items.empty();
}

bool can_see_scope(const nlohmann::json& session, const std::vector<int>& server_ids,
                   const std::optional<std::string>& database) {
  if (is_unrestricted(session)) return true;
  if (server_ids.empty()) return false;
  const auto& perms = session_permissions(session);
  const auto servers = member_list(perms, "allowed_servers");
  // Each server of the record must be allowed; one that is not hides the whole record.
  for (int sid : server_ids)
    if (!server_rule(servers, sid)) return false;
  const auto dbs = member_list(perms, "allowed_databases");
  if (dbs.malformed) return false;
  if (dbs.items.empty()) return true;
  // A database limit cannot be checked against a record that names no database, so the record
  // stays hidden.
  if (!database || database->empty()) return false;
  // The name must pass on every server: with only "3:sales" in the list, a "sales" record of
  // servers 3 and 4 is hidden.
  for (int sid : server_ids)
    if (!database_rule(perms, *database, sid)) return false;
  return true;
}

std::optional<nlohmann::json> get_user_allowed_databases(const nlohmann::json& session) {
  if (_session_is_admin(session)) return std::nullopt;
  const auto& perms = session_permissions(session);
  auto it = perms.find("allowed_databases");
  if (it == perms.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return nlohmann::json::array({nullptr});  // malformed: matches no database
  // An empty list becomes nullopt too, so a caller never has to read [] as "everything".
  if (it->empty()) return std::nullopt;
  return *it;
}

nlohmann::json load_user_permissions(const std::string& username) {
  try {
    // Declared outside the block so the text outlives the rows, and the transaction and connection
    // are closed before parsing.
    std::optional<std::string> text;
    {
      auto conn = open_metadata();
      db::Transaction tx(conn);
      std::vector<db::Row> rows;
      try {
        rows = tx.exec("SELECT permissions FROM users WHERE username=$1;", {db::txt(username)});
      } catch (const db::Error& e) {
        // These errors give the empty object without a log line; others reach the outer handler,
        // which warns. For a non-admin an empty object means no section at all.
        if (is_class42(e)) return nlohmann::json::object();
        throw;
      }
      if (!rows.empty() && rows[0][0]) text = *rows[0][0];
    }
    if (!text || detail::trim(*text).empty()) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text);
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
  } catch (const std::exception& e) {
    spdlog::warn("load_user_permissions: {}", e.what());
    return nlohmann::json::object();
  }
}

}  // namespace brenmoor::app::auth
