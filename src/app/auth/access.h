#pragma once
// The one access guard every route calls at its head. It checks, in order: signed in, section right,
// server allow list, database allow list (and, where asked, the right over a whole server or the
// administrator). Every denial is answered and audited here, in one shape per kind: JSON callers get
// 401/403 {"error": ...}, pages a redirect (to "/" when signed out, else to the user's landing page
// with an ?error= code).
//
//   if (auto denied = auth::require_section(req, "can_backup_restore", "backup")) return *denied;
//   if (auto denied = auth::require_access(req, "can_backup_restore", sid, db, "restore", details))
//     return *denied;
//   if (auto denied = auth::require(req, {.section = "can_backup_restore", .server_id = sid,
//                                         .whole_server = true, .audit_action = "roles_dump"}))
//     return *denied;
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/permissions.h"
#include "app/core/web.h"

namespace brenmoor::app::auth {

//! What a route asks of its caller.
struct AccessRule {
  //! Key of PERMISSION_SECTIONS; empty when being signed in is enough.
  std::string_view section{};
  //! Instead of `section`: any one of these sections.
  std::vector<std::string_view> any_section{};
  //! The server the handler will really act on (the resolved default included).
  std::optional<int> server_id{};
  //! Checked together with `server_id` (no server: any server).
  std::optional<std::string> database{};
  //! The server's every database: the database allow list must not limit the user.
  bool whole_server = false;
  //! Administrators only.
  bool admin = false;
  //! Audit row of a denial; empty details give a description of the denial.
  std::string_view audit_action = "access_denied";
  std::string audit_details{};
  //! A route pages poll: at most one audit row per user and route per minute.
  bool polled = false;
  //! Answer as JSON even when the caller did not ask for it (API routes).
  bool json = false;
};

//! nullopt when the request may go on; otherwise the denial answer (already audited).
std::optional<core::Response> require(core::Request& req, const AccessRule& rule);

//! The same for the common cases.
std::optional<core::Response> require_access(core::Request& req, std::string_view section,
                                             std::optional<int> server_id = std::nullopt,
                                             const std::optional<std::string>& database = std::nullopt,
                                             std::string_view audit_action = "access_denied",
                                             const std::string& audit_details = {});
std::optional<core::Response> require_section(core::Request& req, std::string_view section,
                                              std::string_view audit_action = "access_denied");
std::optional<core::Response> require_signed_in(core::Request& req,
                                                std::string_view audit_action = "access_denied");
std::optional<core::Response> require_admin(core::Request& req, std::string_view audit_action = "access_denied");

//! Where a signed-in user lands: the dashboard when they hold it, else the first section they hold,
//! else the page that says they hold none yet.
std::string landing_path(const nlohmann::json& session);

//! Test hook: forgets the per-minute audit marks of polled routes.
void reset_polled_audit_marks_for_tests();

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
