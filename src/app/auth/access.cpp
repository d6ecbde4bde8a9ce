#include "app/auth/access.h"

#include "app/auth/audit.h"

namespace brenmoor::app::auth {
namespace {

struct AccessCheck {
  std::string_view section;
  std::optional<int> server_id;
  std::optional<std::string> database;
  std::string_view audit_action;
  std::string audit_details;
};

core::Response deny(core::Request& req, const AccessCheck& check, int status, std::string_view json_text,
                    std::string_view page_target, std::string_view reason) {
  std::string details = check.audit_details;
  if (details.empty()) details = std::string(reason) + " (" + req.method() + " " + req.path() + ")";
  log_audit(session_user(req.session()), check.audit_action, details, false);
  if (req.wants_json()) return core::json_error(status, json_text);
  return core::redirect(std::string(page_target));
}

}  // namespace

static std::optional<core::Response> check_access(core::Request& req, const AccessCheck& check) {
  const auto& s = req.session();
  if (!session_user(s)) return deny(req, check, 401, "Brak autoryzacji", "/", "Access denied: not signed in");
  if (!check.section.empty() && !can_access_section(s, check.section))
    return deny(req, check, 403, "Brak uprawnień", "/dashboard?error=brak_uprawnien",
                "Access denied: no right " + std::string(check.section));
  if (check.server_id && !can_access_server(s, *check.server_id))
    return deny(req, check, 403, "Brak uprawnień do tego serwera", "/dashboard?error=brak_uprawnien_serwer",
                "Access denied: server " + std::to_string(*check.server_id));
  if (check.database && !can_access_database(s, *check.database, check.server_id))
    return deny(req, check, 403, "Brak uprawnień do tej bazy danych", "/dashboard?error=brak_uprawnien_bazy",
                "Access denied: database " + *check.database +
                    (check.server_id ? " on server " + std::to_string(*check.server_id) : std::string()));
  return std::nullopt;
}

std::optional<core::Response> require_access(core::Request& req, std::string_view section,
                                             std::optional<int> server_id,
                                             const std::optional<std::string>& database,
                                             std::string_view audit_action,
                                             const std::string& audit_details) {
  return check_access(req, AccessCheck{section, server_id, database, audit_action, audit_details});
}

std::optional<core::Response> require_section(core::Request& req, std::string_view section,
                                              std::string_view audit_action) {
  return require_access(req, section, std::nullopt, std::nullopt, audit_action);
}

std::optional<core::Response> require_signed_in(core::Request& req, std::string_view audit_action) {
  return require_access(req, {}, std::nullopt, std::nullopt, audit_action);
}

}  // namespace brenmoor::app::auth
