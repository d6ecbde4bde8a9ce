/*
 * Works out the SMTP settings for two uses: sending the password reset mail and testing the mail
 * settings from a request. The reset mail takes stored settings and falls back to the base
 * configuration. The test puts the request's own fields ahead of both, read through a FieldSource
 * that hides whether they came as JSON or as a form. Its password follows a stricter rule than the
 * other values, tied to the host, port and login already chosen, so those must be settled first.
 */
#include "app/reporting/mail_params.h"

#include <spdlog/spdlog.h>

#include "app/auth/mail.h"
#include "app/core/web.h"
#include "app/reporting/smtp.h"
#include "base/config.h"
#include "base/translations.h"
#include "metadata/runtime_settings.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

// The reset mail's text as one table key, so each language reads as a whole.
constexpr const char* PASSWORD_RESET_MAIL_BODY =
    "Hello {username},\n\n"
    "You are receiving this message because a request was made to recover access to your account in "
    "Brenmoor Backup Console.\n\n"
    "Click the link below to set a new password (the link is valid for 1 hour):\n\n{link}\n\n"
    "If you did not make this request, ignore this e-mail.\n\n"
    "—\n"
    "Brenmoor Backup Console\n";

// Takes plain digits only, so "+25", "25.0" and blank text give nothing. The limit of nine digits
// keeps stoi from overflowing.
std::optional<int> whole_port(const std::string& text) {
  const std::string t = util::trim(text);
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(t);
}

// dump would put quotes around a string, so strings are taken as they are. Other values use their
// JSON text, which lets a port sent as the number 587 work like the form text "587".
std::string json_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

bool send_password_reset_email(const std::string& to_email, const std::string& reset_link,
                               const std::string& username, const std::string& language) {
  try {
    const auto& cfg = base::base_config();
    const std::string host = metadata::_opt("smtp_server").value_or(cfg.SMTP_SERVER);
    const std::string port = metadata::_opt("smtp_port").value_or(std::to_string(cfg.SMTP_PORT));
    const std::string sender = metadata::_opt("email_from").value_or(cfg.EMAIL_FROM);
    // Login and password are tested for blank text because value_or replaces only a missing
    // setting and would keep an empty one.
    const std::string stored_login = util::trim(metadata::_opt("email_user").value_or(""));
    const std::string login = !stored_login.empty() ? stored_login : cfg.EMAIL_USER;
    const std::string stored_pass = util::trim(metadata::_opt("email_pass").value_or(""));
    std::string password = !stored_pass.empty() ? stored_pass : cfg.EMAIL_PASS;
    if (password == base::UNSET_PLACEHOLDER) password.clear();

    const std::string body = base::get_text(language, PASSWORD_RESET_MAIL_BODY,
                                            {{"username", username}, {"link", reset_link}});
    // The message is built once here and the result dropped, so that an error in building it comes
    // up before a connection is opened.
    MailMessage msg{base::get_text(language, "Brenmoor – account access recovery"), sender, to_email, body, {}};
    (void)build_mime_message(msg);
    {
      // The inner block ends the client's lifetime before success is logged. Without both a login
      // and a password the mail is sent with no authentication step.
      auto client = smtp_connection(host, port, 10);
      if (!login.empty() && !password.empty()) client->login(login, password);
      client->send_message(msg);
    }
    spdlog::info("E-mail resetu hasła wysłany do {}", to_email);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("Wysyłka e-maila resetu hasła: {}", e.what());
    return false;
  }
}

// Outside a request the returned source finds no field. A JSON body that is empty, unreadable or
// not an object falls through to the form lookup. That form source keeps a pointer to the request,
// so it must not be used after the request has ended.
FieldSource _request_field_source() {
  auto* req = core::current_request();
  if (!req) return [](const std::string&) { return std::optional<nlohmann::json>(); };
  const std::string ctype = util::lower_ascii(util::trim(req->header("Content-Type").value_or("")));
  // Compared as a prefix, so a content type with parameters, such as "application/json;
  // charset=utf-8", also matches.
  if (ctype.rfind("application/json", 0) == 0) {
    const auto* body = req->json();
    if (body && body->is_object() && !body->empty()) {
      nlohmann::json copy = *body;
      return [copy](const std::string& name) -> std::optional<nlohmann::json> {
        auto it = copy.find(name);
        if (it == copy.end() || it->is_null()) return std::nullopt;
        return *it;
      };
    }
  }
  return [req](const std::string& name) -> std::optional<nlohmann::json> {
    auto v = req->form(name);
    if (!v) return std::nullopt;
    return nlohmann::json(*v);
  };
}

// Returns the first name with non-blank text, so an empty input box counts as not given: with
// "email_user" blank and "smtp_user" set to "ops", the result is "ops". The check on the source
// matters because calling an empty std::function throws.
std::string _from_form(const std::vector<std::string>& names, const FieldSource& source) {
  if (!source) return "";
  for (const auto& n : names) {
    auto v = source(n);
    if (!v || v->is_null()) continue;
    std::string t = util::trim(json_text(*v));
    if (!t.empty()) return t;
  }
  return "";
}

SmtpTestParams _smtp_params_for_test(const FieldSource& source) {
  const auto& cfg = base::base_config();
  // Request, stored setting, configuration: an empty value at one step passes the choice to the
  // next. Only the request's text is trimmed on the way, so the login is trimmed again before it
  // is compared below.
  auto pick = [&](const std::vector<std::string>& fields, const std::string& key, const std::string& conf) {
    std::string v = _from_form(fields, source);
    if (v.empty()) v = metadata::_opt(key).value_or("");
    if (v.empty()) v = conf;
    return v;
  };
  SmtpTestParams p;
  p.host = pick({"smtp_server"}, "smtp_server", cfg.SMTP_SERVER);
  p.sender = pick({"email_from"}, "email_from", cfg.EMAIL_FROM);
  p.recipients = pick({"email_to"}, "email_to", cfg.EMAIL_TO);
  p.login = util::trim(pick({"email_user", "smtp_user"}, "email_user", cfg.EMAIL_USER));

  // A port that is not a whole number falls back to the configured one, not the stored one: "abc"
  // typed over a stored 587 gives 25 if 25 is configured.
  const std::string port_text = pick({"smtp_port"}, "smtp_port", std::to_string(cfg.SMTP_PORT));
  if (auto port = whole_port(port_text)) {
    p.port = *port;
  } else {
    p.port = whole_port(std::to_string(cfg.SMTP_PORT)).value_or(25);
  }

  p.password = _from_form({"email_pass", "smtp_password"}, source);
  if (p.password.empty()) {
    // A stored secret goes only to the server it was stored for: a test aimed elsewhere needs its
    // own password, or anyone with the test right could collect the stored one.
    const std::string stored_host = util::trim(metadata::_opt("smtp_server").value_or(cfg.SMTP_SERVER));
    // Uses the same fallback as the port above, so an unreadable stored port still matches when
    // the request leaves the field blank.
    const auto stored_port = whole_port(metadata::_opt("smtp_port").value_or(std::to_string(cfg.SMTP_PORT)))
                                 .value_or(cfg.SMTP_PORT);
    const std::string stored_login = util::trim(metadata::_opt("email_user").value_or(cfg.EMAIL_USER));
    // All three must match, or the password stays empty: a test on port 465 gets none when 587 is
    // stored. Host names ignore letter case; the login is compared exactly. The configured
    // password below is bound by the same condition.
    if (util::lower_ascii(util::trim(p.host)) == util::lower_ascii(stored_host) && p.port == stored_port && p.login == stored_login) {
      std::string stored = util::trim(metadata::_opt("email_pass").value_or(""));
      // The placeholder stands for "no password set", so it must not be sent as one. In the stored
      // setting it leads to the configured password; found there too, it leaves the result empty.
      if (stored.empty() || stored == base::UNSET_PLACEHOLDER) {
        stored = util::trim(cfg.EMAIL_PASS);
        if (stored == base::UNSET_PLACEHOLDER) stored.clear();
      }
      p.password = stored;
    }
  }
  return p;
}

SmtpTestParams _smtp_params_for_test() { return _smtp_params_for_test(_request_field_source()); }

// The lambda captures nothing, so it depends on no object's lifetime, and it passes the send
// result back to auth.
void install_password_reset_sender() {
  auth::set_password_reset_sender([](const auth::PasswordResetMail& m) {
    return send_password_reset_email(m.to_email, m.reset_link, m.username, m.language);
  });
}

}  // namespace brenmoor::app::reporting
