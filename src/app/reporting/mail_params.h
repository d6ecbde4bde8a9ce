#pragma once
// Mail outside the operation reports: the password-reset message and the parameters of the
// settings page's SMTP test.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

//! Sends the account-recovery message with the reset link; true when the server accepted it.
//! Logs in only when a login and a password are set. Written in `language` ("en"/"pl"). Never throws.
bool send_password_reset_email(const std::string& to_email, const std::string& reset_link,
                               const std::string& username, const std::string& language);

//! One request field by name: its value (text or number), or nothing when absent or null.
using FieldSource = std::function<std::optional<nlohmann::json>(const std::string&)>;
//! The fields of the request served on this thread: its JSON object body when it declares JSON,
//! parses and is not empty, else its form fields.
FieldSource _request_field_source();

//! The first non-blank value among the named fields, trimmed; "" when there is none.
std::string _from_form(const std::vector<std::string>& names, const FieldSource& source);

struct SmtpTestParams {
  std::string host;
  int port = 25;
  std::string sender, recipients, login, password;
};
//! Request fields win over the stored settings, which win over the configuration. The stored
//! password is used only while host, port and login under test are the stored ones.
SmtpTestParams _smtp_params_for_test(const FieldSource& source);
SmtpTestParams _smtp_params_for_test();

//! Installs send_password_reset_email as the sender of the password-reset flow.
void install_password_reset_sender();

}  // namespace brenmoor::app::reporting
