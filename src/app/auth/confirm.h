#pragma once
// Re-entering one's own password before a secret is handed out (an archive key, a migration
// package). Wrong passwords count in a throttle of their own.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/web.h"

namespace brenmoor::app::auth {

//! The caller's own password from the form field or the JSON body field "password"; "" when absent.
std::string posted_password(const core::Request& req);

//! The 429 refusal while `user` has too many wrong own passwords (from any address), else nullopt.
std::optional<core::Response> own_password_throttled(core::Request& req, const std::string& user);
//! Records an own-password check of `user` (a right one clears the count).
void record_own_password_check(const core::Request& req, const std::string& user, bool right);

//! nullopt when `password` is the signed-in user's own; otherwise the JSON refusal (403 for a wrong
//! or missing password, 429 while the user is throttled), audited under `action`.
//! Wrong passwords count in the throttle of own-password checks, never in the sign-in throttle.
std::optional<core::Response> confirm_own_password(core::Request& req, std::string_view action,
                                                   const std::string& password);

}  // namespace brenmoor::app::auth
