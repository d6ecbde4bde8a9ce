/*
 * Makes the signed-in user repeat their password and counts failures per account.
 * confirm_own_password asks the throttle first, then verifies, records the outcome and audits a
 * refusal. own_password_throttled and record_own_password_check are the two halves of that
 * throttling and must use the same key, which check_key provides.
 */
#include "app/auth/confirm.h"
#include "util/text.h"

#include <algorithm>

#include "app/auth/audit.h"
#include "app/auth/internal.h"
#include "app/auth/permissions.h"
#include "app/auth/throttle.h"
#include "app/auth/users.h"

namespace brenmoor::app::auth {

std::string posted_password(const core::Request& req) {
  // A form field wins over the JSON body even when it is empty; a JSON password that is not a
  // string counts as absent.
  if (auto v = req.form("password")) return *v;
  if (const core::Json* j = req.json(); j && j->is_object() && j->contains("password") && (*j)["password"].is_string())
    return (*j)["password"].get<std::string>();
  return "";
}

namespace {
// Per account alone: whoever holds a stolen session can change address, and the session already
// names the account whose password is being guessed.
std::string check_key(const std::string& user) { return util::lower_ascii(user); }
}  // namespace

std::optional<core::Response> own_password_throttled(core::Request& req, const std::string& user) {
  const auto [allowed, wait] = password_check_throttle().check_rate_limit(check_key(user));
  if (allowed) return std::nullopt;
  // The wait is in seconds: 125 reads as 2min 5s.
  auto r = core::json_error(
      429, req.t("Too many failed attempts. Try again in {minutes}min {seconds}s.",
                 {{"minutes", std::to_string(wait / 60)}, {"seconds", std::to_string(wait % 60)}}));
  r.set_header("Retry-After", std::to_string(std::max(wait, 1)));
  r.set_header("Cache-Control", "no-store");
  return r;
}

void record_own_password_check(const core::Request& /*req*/, const std::string& user, bool right) {
  password_check_throttle().record_login_attempt(check_key(user), right);
}

std::optional<core::Response> confirm_own_password(core::Request& req, std::string_view action,
                                                   const std::string& password) {
  const std::string user = session_user(req.session()).value_or("");
  // Asked before verify_user, so a throttled account's password is not tested and the refused
  // attempt is not recorded as another failure.
  if (auto refused = own_password_throttled(req, user)) {
    log_audit(user, action, "Password check refused: too many failed attempts", false);
    return refused;
  }
  // An empty password never reaches verify_user, yet it still counts as a failure.
  if (user.empty() || password.empty() || !verify_user(user, password).ok) {
    record_own_password_check(req, user, false);
    log_audit(user, action, "Password check refused: wrong password", false);
    auto r = core::json_error(403, req.t("Your password is not correct."));
    r.set_header("Cache-Control", "no-store");
    return r;
  }
  record_own_password_check(req, user, true);
  return std::nullopt;
}

}  // namespace brenmoor::app::auth
