#pragma once
// Accounts: the credential check and the creation of users rows.
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace brenmoor::app::auth {

struct VerifyResult {
  bool ok = false;
  std::optional<std::string> username;  // the stored name, or USERNAME for the configured administrator
  std::optional<std::string> role;
};

//! Checks a name and password against users (blocked accounts refused), falling back to the
//! configured administrator when no row matched or the row could not be read. Never throws.
VerifyResult verify_user(const std::string& username, const std::string& password);

//! The password failed the strength rule; what() is "Słabe hasło: " + the rule's message.
class WeakPasswordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

//! Creates one users row (blocked false). Throws WeakPasswordError, or the database error (e.g. a
//! name that exists). Writes no audit row.
void add_user(const std::string& username, const std::string& password, const std::string& role = "user",
              const std::optional<nlohmann::ordered_json>& permissions = std::nullopt,
              const std::optional<std::string>& email = std::nullopt);

}  // namespace brenmoor::app::auth
