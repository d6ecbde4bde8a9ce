#pragma once
// The sign-in device cookie: a browser that signed in to an account earns a signed, expiring mark
// bound to that account, and later sign-ins from it are throttled by that browser's own failures
// instead of its address's or the account's.
#include <optional>
#include <string>
#include <string_view>

namespace brenmoor::app::auth {

//! How long a device cookie is honoured after the sign-in that issued it.
inline constexpr long long DEVICE_COOKIE_LIFETIME = 30LL * 24 * 3600;

//! The cookie's name for `account` (lower-cased): a browser holds one per account it signed in to.
std::string device_cookie_name(const std::string& account);
//! A new cookie value for `account`, signed with a key derived from `installation_key`, valid
//! until `now` + DEVICE_COOKIE_LIFETIME. Throws std::invalid_argument for an empty key.
std::string issue_device_cookie(std::string_view installation_key, const std::string& account, double now);
//! The device's id when `value` is a cookie issued with `installation_key` for `account` that has
//! not expired at `now`; nullopt for anything else (never throws).
std::optional<std::string> read_device_cookie(std::string_view installation_key, std::string_view value,
                                              const std::string& account, double now);

}  // namespace brenmoor::app::auth
