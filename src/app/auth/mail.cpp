/*
 * Keeps one process-wide sender callback behind a mutex and passes password reset mails to it.
 * While none is installed, or when it throws a standard exception, the send is logged as a warning
 * and reports false.
 */
#include "app/auth/mail.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace brenmoor::app::auth {
namespace {
std::mutex g_mu;
PasswordResetSender g_sender;
}  // namespace

void set_password_reset_sender(PasswordResetSender sender) {
  std::lock_guard lock(g_mu);
  g_sender = std::move(sender);
}

bool send_password_reset_email(const std::string& to_email, const std::string& reset_link,
                               const std::string& username, const std::string& language) {
  PasswordResetSender sender;
  {
    // The callback is copied under the lock and called after its release, so a slow send does not
    // hold up set_password_reset_sender.
    std::lock_guard lock(g_mu);
    sender = g_sender;
  }
  if (!sender) {
    spdlog::warn("Wysyłka e-maila resetu hasła: e-mail nie jest skonfigurowany");
    return false;
  }
  try {
    return sender(PasswordResetMail{to_email, reset_link, username, language});
  } catch (const std::exception& e) {
    spdlog::warn("Wysyłka e-maila resetu hasła: {}", e.what());
    return false;
  }
}

}  // namespace brenmoor::app::auth
