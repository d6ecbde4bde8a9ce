// The key reveal APIs and the retired settings routes.
#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/confirm.h"
#include "app/auth/permissions.h"
#include "app/auth/users.h"
#include "app/settings/settings_page.h"
#include "base/config.h"
#include "metadata/master_key.h"
#include "util/text.h"

namespace brenmoor::app::settings {

using core::Json;
using core::Request;
using core::Response;

namespace {

// Sent with the archive key only when it differs from the install key, so that the two are not
// mixed up when moving an installation.
constexpr const char* kHint =
    "This .kvz backup key differs from the install Fernet used for migration packages. For Move installation use "
    "%ProgramData%\\Brenmoor\\fernet.key (Windows) or data/fernet.key / KELTO_FERNET_KEY (Docker).";

// Keeps browsers and proxies from holding on to an answer that carries a key.
Response no_store(Response r) {
  r.set_header("Cache-Control", "no-store");
  return r;
}

// The reveal routes accept GET as well, so that a GET gets this explanation. A 405 answer has to
// name the permitted methods in its Allow header.
Response use_post(Request& req) {
  auto r = no_store(core::json_error(
      405, req.t("Use POST with your password (field \"password\") to reveal the key.")));
  r.set_header("Allow", "POST");
  return r;
}

// The checks both reveals share; nullopt when the caller may see the key. Wrong passwords have a
// throttle of their own, as strict as the sign-in form's, that never locks a sign-in.
std::optional<Response> reveal_denied(Request& req, const char* action, bool need_settings) {
  // The order counts: rights, then method, then password. A caller without the right, or one using
  // GET, is turned away before any password is checked and so does not touch the password
  // throttle. With need_settings false the section stays empty and the administrator right alone
  // is asked for.
  if (auto denied = auth::require(
          req, {.section = need_settings ? "can_settings" : "", .admin = true, .audit_action = action, .json = true}))
    return no_store(std::move(*denied));
  if (req.method() != "POST") return use_post(req);
  if (auto refused = auth::confirm_own_password(req, action, auth::posted_password(req))) return *refused;
  return std::nullopt;
}


// Reveals the key of the backup archives and says whether it equals the install key, so the page
// can warn when it does not.
Response api_get_backup_key(Request& req) {
  if (auto denied = reveal_denied(req, "backup_key_reveal", false)) return *denied;
  const std::string key = metadata::_backup_encryption_key();
  if (util::trim(key).empty()) return no_store(core::json_error(404, core::ui_text("The key is not set.")));
  const std::string install = util::trim(metadata::process_master_key());
  // Both sides are compared trimmed, so a trailing newline makes no difference. An unset install
  // key never counts as a match.
  const bool matches = !install.empty() && util::trim(key) == install;
  const std::string user = auth::session_user(req.session()).value_or("");
  // The log and the audit entry name the user and the event, never the key itself.
  spdlog::info("api_get_backup_key: klucz wyświetlony przez {}", user);
  auth::log_audit(user, "backup_key_reveal", "Archive key revealed", true);
  return no_store(core::json(
      Json{{"ok", true}, {"key", key}, {"matches_install_fernet", matches}, {"hint", matches ? Json(nullptr) : kHint}}));
}

// Stricter than the archive key: besides being an administrator, the caller needs the can_settings
// section.
Response api_migration_install_fernet(Request& req) {
  if (auto denied = reveal_denied(req, "install_fernet_reveal", true)) return *denied;
  const std::string key = util::trim(metadata::process_master_key());
  // The placeholder for an unset key is treated like an empty one, so it is not shown as if it
  // were a real key.
  if (key.empty() || key == base::UNSET_PLACEHOLDER)
    return no_store(core::json_error(404, "Install Fernet key is not configured"));
  const std::string user = auth::session_user(req.session()).value_or("");
  spdlog::info("api_migration_install_fernet: revealed by {}", user);
  auth::log_audit(user, "install_fernet_reveal", "Install master key revealed", true);
  return no_store(core::json(Json{{"ok", true}, {"key", key}}));
}

Response backup_settings(Request& req) {
  if (auto denied = auth::require_section(req, "can_settings")) return *denied;
  return core::redirect("/settings#section-migration");
}

// Answers 410 (Gone), but only after the section check, so others get the usual refusal.
Response restore_settings(Request& req) {
  if (auto denied = auth::require_section(req, "can_settings")) return *denied;
  return core::text(
      "Raw SQL settings restore was removed. Use Settings → Move installation (migration package + source Fernet key).",
      410);
}

}  // namespace

// The reveals are registered for GET too; without it, use_post would never be reached.
void register_key_routes(core::RouteTable& routes) {
  routes.add("/api/get_backup_key", {"GET", "POST"}, "api_get_backup_key", api_get_backup_key);
  routes.add("/api/migration/install_fernet", {"GET", "POST"}, "api_migration_install_fernet",
             api_migration_install_fernet);
  routes.add("/backup_settings", {"GET"}, "backup_settings", backup_settings);
  routes.add("/restore_settings", {"POST"}, "restore_settings", restore_settings);
}

}  // namespace brenmoor::app::settings
