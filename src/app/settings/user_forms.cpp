// User forms: add and delete an account (administrators only).
#include "app/auth/audit.h"
#include "app/auth/permissions.h"
#include "app/auth/routes.h"
#include "app/auth/users.h"
#include "app/core/request_ids.h"
#include "app/settings/settings_page.h"
#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace db = metadata::db;

// The checks run in order, and the first one that fails leaves its text in add_user_error and
// returns, so nothing is stored until all of them have passed.
void add_user_form(FormContext& f) {
  if (!auth::_can_manage_all_users(f.req.session())) {
    f.out.add_user_error = f.t("You are not allowed to add users.");
    return;
  }
  const std::string username = util::trim(f.field("username"));
  // Unlike the login and the address, the password is not trimmed: spaces at its ends belong to
  // it, and the confirmation must repeat them.
  const std::string password = f.field("password");
  const std::string confirm = f.field("password_confirm");
  const std::string email_text = util::trim(f.field("email"));
  // A blank address is handed on as nullopt rather than as an empty string; the audit line then
  // reads "none".
  const std::optional<std::string> email = email_text.empty() ? std::nullopt : std::optional(email_text);
  // A form without this field means "user", but a field sent empty stays empty and is refused by
  // the role check below.
  const std::string role = f.has("role") ? f.field("role") : "user";
  if (username.empty()) {
    f.out.add_user_error = f.t("Enter a login.");
    return;
  }
  if (password.empty()) {
    f.out.add_user_error = f.t("Enter a password.");
    return;
  }
  if (password != confirm) {
    f.out.add_user_error = f.t("The password and its confirmation must be the same.");
    return;
  }
  if (role != "admin" && role != "user") {
    f.out.add_user_error = f.t("Choose the role admin or user.");
    return;
  }
  try {
    auth::add_user(username, password, role, std::nullopt, email);
  } catch (const auth::WeakPasswordError& e) {
    f.out.add_user_error = e.what();
    // This refusal comes from add_user and is audited as a failure, while the form checks above
    // leave no audit line. Other exceptions pass through to the caller.
    auth::log_audit(f.user, "user_create", "Error creating user " + username + ": " + e.what(), false);
    return;
  }
  auth::log_audit(f.user, "user_create",
                  "User created: " + username + ", role: " + role + ", email: " + email.value_or("none"));
  f.req.flash(base::get_text(f.lang, "User {name} was added.", {{"name", username}}), "success");
}

void delete_user_form(FormContext& f) {
  if (!auth::_can_manage_all_users(f.req.session())) {
    f.out.add_user_error = f.t("You are not allowed to delete users.");
    return;
  }
  const auto parsed = core::parse_id(f.required("user_id"), true);
  if (!parsed) return;  // no such row
  const long long id = *parsed;
  // Login and role are read before the DELETE, because the checks below and the audit line still
  // need them when the row is gone.
  auto rows = f.conn.exec("SELECT username, role FROM users WHERE id=$1", {db::num(id)});
  if (rows.empty()) return;
  const std::string name = rows[0][0].value_or("");
  if (name == f.user) {
    f.out.add_user_error = f.t("You cannot delete your own account.");
    return;
  }
  if (auth::_normalized_role(rows[0][1].value_or("")) == "admin") {
    // Without an administrator row the panel would open its first-run setup to anyone.
    auto others = f.conn.exec(
        "SELECT COUNT(*) FROM users WHERE id<>$1 AND LOWER(TRIM(COALESCE(role, ''))) = 'admin' "
        "AND NOT COALESCE(blocked, false)",
        {db::num(id)});
    // Blocked administrators do not count: with 3 active and 7 blocked, deleting 3 finds 0 others
    // and is refused, while deleting 7 finds 1 and goes on.
    if (others.empty() || others[0][0].value_or("0") == "0") {
      f.out.add_user_error = f.t("The last administrator cannot be deleted. Make another account an administrator first.");
      return;
    }
  }
  f.conn.exec("DELETE FROM users WHERE id=$1", {db::num(id)});
  // Follows the DELETE, so that entries cached while the row still existed are dropped too.
  auth::clear_session_guard_cache();
  auth::log_audit(f.user, "user_delete", "User deleted: " + name);
}

}  // namespace brenmoor::app::settings
