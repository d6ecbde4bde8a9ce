#pragma once
// Re-entering one's own password before a secret is handed out (an archive key, a migration
// package). Wrong passwords count against the same throttle as failed sign-ins.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/web.h"

namespace brenmoor::app::auth {

//! The caller's own password from the form field or the JSON body field "password"; "" when absent.
std::string posted_password(const core::Request& req);

//! nullopt when `password` is the signed-in user's own; otherwise the JSON refusal (403 for a wrong
//! or missing password, 429 while the address or the account is throttled), audited under `action`.
//! A wrong password is recorded in the sign-in throttle of the client address and of the account.
std::optional<core::Response> confirm_own_password(core::Request& req, std::string_view action,
                                                   const std::string& password);

}  // namespace brenmoor::app::auth
