#pragma once
// Who may do what: the session record, the permissions object and the checks every route makes.
// The checks read only the session's copy of the permissions (taken at sign-in) and never throw.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::auth {

struct PermissionSection {
  std::string_view key;    // flag name in the permissions object
  std::string_view label;  // English text, also a translation key
};

//! The nine section flags, in the order they are written and listed.
inline constexpr std::array<PermissionSection, 9> PERMISSION_SECTIONS{{
    {"can_dashboard", "Dashboard"},
    {"can_backup_restore", "Backup / restore"},
    {"can_history", "History"},
    {"can_reports", "Reports"},
    {"can_charts", "Charts"},
    {"can_connections", "Connections"},
    {"can_plans", "Backup plans"},
    {"can_settings", "Settings"},
    {"can_logs", "Logs"},
}};

// Session entries.
inline constexpr const char* SESSION_USER = "user";
inline constexpr const char* SESSION_ROLE = "role";
inline constexpr const char* SESSION_PERMISSIONS = "permissions";
inline constexpr const char* SESSION_USER_ID = "user_id";
inline constexpr const char* SESSION_LANG = "lang";
inline constexpr const char* SESSION_DISMISS_ONBOARDING = "dismiss_server_onboarding";

//! "user" for nothing/empty, else the text trimmed and lower-cased (blanks only give "").
std::string _normalized_role(std::string_view role);

//! The session's user name, or nullopt when nobody is signed in.
std::optional<std::string> session_user(const nlohmann::json& session);
//! The session language: "en" or "pl", else DEFAULT_LANGUAGE.
std::string session_language(const nlohmann::json& session);

bool _session_is_admin(const nlohmann::json& session);
//! As _session_is_admin, but a non-admin session is checked again against users.role (false on any error).
bool _effective_session_is_admin(const nlohmann::json& session);
bool _can_manage_all_users(const nlohmann::json& session);
//! May the session change this account's password or e-mail: admin, or exactly the own name.
bool _can_manage_user_record(const nlohmann::json& session, std::string_view target_username);
bool can_access_section(const nlohmann::json& session, std::string_view permission_key);
//! May the session see or act on `db_name` of server `server_id` (nullopt: the caller names no server).
bool can_access_database(const nlohmann::json& session, std::string_view db_name,
                         std::optional<int> server_id = std::nullopt);
//! The databases of server `server_id` that can_access_database allows the session, as a finite
//! list the server can check itself; nullopt when it allows every database there.
std::optional<std::vector<std::string>> databases_allowed_on(const nlohmann::json& session, int server_id);
//! Server allow list only (admin passes; an empty list allows all).
bool can_access_server(const nlohmann::json& session, int server_id);
//! May the session see a record about `server_ids` and `database` (a job, a history line, a monitor
//! line). A record naming no server, or no database while the session has a database allow list, is
//! seen only by a session that no allow list limits; no section right is asked here.
bool can_see_scope(const nlohmann::json& session, const std::vector<int>& server_ids,
                   const std::optional<std::string>& database);
//! True for an administrator or a session with neither a server nor a database allow list.
bool is_unrestricted(const nlohmann::json& session);
//! The raw allowed_databases list, or nullopt when every database is allowed; a malformed stored
//! list (not an array) gives [null], which matches no database.
std::optional<nlohmann::json> get_user_allowed_databases(const nlohmann::json& session);
//! The stored permissions object of one account; an empty object on any failure (never throws).
nlohmann::json load_user_permissions(const std::string& username);

}  // namespace brenmoor::app::auth
