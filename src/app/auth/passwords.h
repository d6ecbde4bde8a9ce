#pragma once
// Password rule and bcrypt hashes ($2b$, cost 12, libxcrypt).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brenmoor::app::auth {

inline constexpr int BCRYPT_COST = 12;

//! (ok, message): the fixed Polish message names the first failed group of tests; "" when ok.
std::pair<bool, std::string> validate_password_strength(std::optional<std::string_view> password);

//! bcrypt hash text of the UTF-8 bytes with a fresh salt; throws std::runtime_error when hashing fails.
std::string hash_password(std::string_view password);
//! Whether `password` matches `hash`; throws std::runtime_error when the hash is malformed.
bool check_password(std::string_view password, std::string_view hash);

}  // namespace brenmoor::app::auth
