#pragma once
// The checks a handler makes at its head, in order: signed in, section right, server allow list,
// database allow list. Every denial is audited (success false). JSON callers get 401/403 JSON,
// pages a redirect (to "/" when signed out, else to the dashboard with an ?error= code).
//
//   if (auto denied = auth::require_section(req, "can_backup_restore", "backup")) return *denied;
//   if (auto denied = auth::require_access(req, "can_backup_restore", sid, db, "restore", details))
//     return *denied;
#include <optional>
#include <string>
#include <string_view>

#include "app/auth/permissions.h"
#include "app/core/web.h"

namespace brenmoor::app::auth {

//! nullopt when the request may go on; otherwise the denial answer (already audited).
//! `section`: key of PERMISSION_SECTIONS, empty when being signed in is enough; `server_id`: the
//! server the handler will really act on; `database`: checked together with `server_id` (no server:
//! any server); `audit_details`: empty gives a description of the denial.
std::optional<core::Response> require_access(core::Request& req, std::string_view section,
                                             std::optional<int> server_id = std::nullopt,
                                             const std::optional<std::string>& database = std::nullopt,
                                             std::string_view audit_action = "access_denied",
                                             const std::string& audit_details = {});
std::optional<core::Response> require_section(core::Request& req, std::string_view section,
                                              std::string_view audit_action = "access_denied");
std::optional<core::Response> require_signed_in(core::Request& req,
                                                std::string_view audit_action = "access_denied");

// The session checks for the request being served.
inline bool is_signed_in(const core::Request& req) { return session_user(req.session()).has_value(); }
inline bool can_access_section(const core::Request& req, std::string_view key) {
  return can_access_section(req.session(), key);
}
inline bool can_access_database(const core::Request& req, std::string_view db,
                                std::optional<int> server_id = std::nullopt) {
  return can_access_database(req.session(), db, server_id);
}
inline bool can_access_server(const core::Request& req, int server_id) {
  return can_access_server(req.session(), server_id);
}
inline bool _session_is_admin(const core::Request& req) { return _session_is_admin(req.session()); }

}  // namespace brenmoor::app::auth
