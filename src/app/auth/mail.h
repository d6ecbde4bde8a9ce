#pragma once
// The seam to the e-mail sender: the password reset only needs "send this message to that address".
// The reporting area installs its SMTP sender here at start-up (reporting::install_reporting_services).
#include <functional>
#include <string>

namespace brenmoor::app::auth {

struct PasswordResetMail {
  std::string to_email;
  std::string reset_link;  // holds the token: never log it
  std::string username;
  std::string language = "en";  // the recipient's: the mail is written in it
};

//! Returns true when the mail went out. The default sender logs "not configured" and returns false.
using PasswordResetSender = std::function<bool(const PasswordResetMail&)>;

void set_password_reset_sender(PasswordResetSender sender);
bool send_password_reset_email(const std::string& to_email, const std::string& reset_link,
                               const std::string& username, const std::string& language);

}  // namespace brenmoor::app::auth
