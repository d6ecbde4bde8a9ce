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
  if (auto v = req.form("password")) return *v;
  if (const core::Json* j = req.json(); j && j->is_object() && j->contains("password") && (*j)["password"].is_string())
    return (*j)["password"].get<std::string>();
  return "";
}

std::optional<core::Response> confirm_own_password(core::Request& req, std::string_view action,
                                                   const std::string& password) {
  const std::string user = session_user(req.session()).value_or("");
  const std::string address = req.client_address();
  const std::string account = util::lower_ascii(user);
  const auto by_address = login_throttle().check_rate_limit(address);
  const auto by_account = account_login_throttle().check_rate_limit(account);
  if (!by_address.first || !by_account.first) {
    log_audit(user, action, "Password check refused: too many failed attempts", false);
    const int wait = std::max(by_address.second, by_account.second);
    auto r = core::json_error(429, req.t("Too many failed attempts. Try again in {minutes}min {seconds}s.",
                                         {{"minutes", std::to_string(wait / 60)},
                                          {"seconds", std::to_string(wait % 60)}}));
    r.set_header("Retry-After", std::to_string(std::max(wait, 1)));
    r.set_header("Cache-Control", "no-store");
    return r;
  }
  if (user.empty() || password.empty() || !verify_user(user, password).ok) {
    login_throttle().record_login_attempt(address, false);
    account_login_throttle().record_login_attempt(account, false);
    log_audit(user, action, "Password check refused: wrong password", false);
    auto r = core::json_error(403, req.t("Your password is not correct."));
    r.set_header("Cache-Control", "no-store");
    return r;
  }
  return std::nullopt;
}

}  // namespace brenmoor::app::auth
