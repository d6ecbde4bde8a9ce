/*
 * Answers the settings page's "test" buttons: mail, Gotify, webhook, database server, repository
 * and the PostgreSQL client tools, plus the route that deletes a server. Each handler first asks
 * for a denial answer and returns it before touching anything else. Most tests then take the
 * posted values, fall back to the stored settings where a field is blank, make one real attempt
 * against the outside service and turn the outcome into a status and a text for the page. A stored
 * Gotify token, server password or repository secret fills a blank field only when the posted
 * target matches the one it was saved for. The handlers share no state of their own;
 * register_test_routes at the end binds them to their paths.
 */
#include "app/settings/test_endpoints.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include "app/auth/access.h"
#include "app/core/answer_text.h"
#include "app/core/request_ids.h"
#include "app/reporting/http_post.h"
#include "app/reporting/mail_params.h"
#include "app/reporting/smtp.h"
#include "app/reporting/webhooks.h"
#include "app/settings/host_paths.h"
#include "app/settings/save_access.h"
#include "app/settings/settings_page.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/factory.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/restore_readiness.h"
#include "metadata/app_zone.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "metadata/test_hooks.h"
#include "reports/webhook_alerts.h"
#include "storage/repo_form.h"
#include "storage/repository.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace {

using reporting::_from_form;
using reporting::FieldSource;

// The time a test mail names, as the pages and reports show it: the application zone, the session's language.
std::string local_now() {
  // Outside a request there is no session to ask, so the text falls back to English.
  const core::Request* req = core::current_request();
  return metadata::app_time_now_text(req ? req->lang() : "en");
}

// Reads a stored option with a missing one as "", so callers can test for empty alone.
std::string opt_text(const std::string& key) { return metadata::_opt(key).value_or(""); }

// The limit of nine digits keeps std::stoi from overflowing: the largest accepted value,
// 999999999, still fits a 32-bit int. Signs, blanks and longer numbers are refused, and callers
// then take their default or skip the lookup.
bool is_digits(const std::string& s) { return !s.empty() && s.size() <= 9 && util::is_all_digits(s); }

}  // namespace

// ---- mail --------------------------------------------------------------------------------------

core::Response test_email(core::Request& req) {
  // Tests the mail settings by really sending one message. Settings that are missing answer 400
  // before any connection, a refusal by the mail server or the network answers 200 with status
  // ERROR and a text for the page, and anything unforeseen ends in the outer catch as 500.
  if (auto denied = settings_json_denial(req)) return *denied;
  // Logs the same text that the page gets, so the log line is in the user's language too.
  auto fail = [](int http, const std::string& text) {
    spdlog::error("{}", text);
    return status_answer(http, "ERROR", text);
  };
  // Declared outside the try because network_fail captures it by reference and is called from the
  // catch blocks, where the parameters themselves are out of scope. It has to be filled before the
  // connection is opened, or the message would name no server.
  std::string where;
  auto network_fail = [&](const std::string& what) {
    spdlog::error("Nie można połączyć się z serwerem SMTP {}: {}", where, what);
    return status_answer(200, "ERROR",
                         core::ui_text("❌ Cannot connect to the SMTP server {server}: {reason}\nCheck that the SMTP server "
                                       "is reachable and the port is right.",
                                       {{"server", where}, {"reason", what}}));
  };
  try {
    // Stays inside the outer try: a failure to read the settings then becomes a 500 answer with
    // its reason instead of leaving the handler.
    const auto p = reporting::_smtp_params_for_test();
    where = p.host + ":" + std::to_string(p.port);
    metadata::log_debug("=== TEST E-MAIL ===");
    metadata::log_debug("SMTP Server: " + where);
    metadata::log_debug("From: " + p.sender + ", To: " + p.recipients);
    metadata::log_debug("User: '" + p.login + "'");
    if (util::trim(p.host).empty()) return fail(400, core::ui_text("❌ No SMTP server is set."));
    if (util::trim(p.sender).empty()) return fail(400, core::ui_text("❌ No sender address (email_from) in the settings."));
    if (util::trim(p.recipients).empty()) return fail(400, core::ui_text("❌ No recipient address (email_to) in the settings."));
    if (p.login.empty()) return fail(400, core::ui_text("❌ No SMTP login (email_user) in the settings or the configuration."));
    if (p.password.empty()) return fail(400, core::ui_text("❌ No SMTP password (email_pass) in the settings or the configuration."));

    // The inner try covers connecting, signing in and sending, so that these failures can be told
    // apart by type; whatever it does not name falls through to the outer catch.
    try {
      metadata::log_debug("Próba połączenia z SMTP " + where);
      auto client = reporting::smtp_connection(p.host, p.port, kSmtpTestTimeout);
      metadata::log_debug("Połączenie SMTP nawiązane");
      metadata::log_debug("Próba logowania SMTP jako '" + p.login + "'...");
      // Checked after the connection is up, so an unreachable server is reported first, and before
      // login, so this literal is never sent as a password.
      if (p.password == "Password:") {
        spdlog::error("Hasło SMTP wygląda na niepoprawne (dosłownie 'Password:').");
        return status_answer(400, "ERROR",
                             core::ui_text("❌ The SMTP password looks wrong (literally 'Password:'). Check the "
                                           "settings.\n\nHint: type the password again in the SMTP password field and "
                                           "save the settings."));
      }
      client->login(p.login, p.password);
      metadata::log_debug("✅ Logowanie SMTP zakończone sukcesem");
      const std::string subject = core::ui_text("[Test] Brenmoor – test e-mail – {time}", {{"time", local_now()}});
      const std::string body = core::ui_text(
          "This is a test e-mail from Brenmoor.\n\nSMTP settings:\n- Server: {host}\n- Port: {port}\n- Sender: "
          "{sender}\n- Recipient: {recipients}\n- SMTP login: {login}\n- Password: ***\n\nIf you received this "
          "e-mail, the SMTP settings work.\n\n---\nBrenmoor – database backup panel\nMade: {time}\n",
          {{"host", p.host},
           {"port", std::to_string(p.port)},
           {"sender", p.sender},
           {"recipients", p.recipients},
           {"login", p.login},
           {"time", local_now()}});
      metadata::log_debug("Wysyłanie wiadomości do " + p.recipients + "...");
      // The success answer below is reached only when this call returns; a recipient or message
      // refused here lands in the same catch blocks as a failed sign-in.
      client->send_message(reporting::MailMessage{subject, p.sender, p.recipients, body, {}});
    } catch (const reporting::SMTPAuthenticationError& e) {
      // Handled ahead of the general SMTP error so that a refused login gets the advice to check
      // login and password.
      spdlog::error("Błąd autoryzacji SMTP: {}", e.what());
      return status_answer(200, "ERROR",
                           core::ui_text("❌ SMTP sign-in failed: {reason}\nCheck the SMTP login and password.",
                                         {{"reason", e.what()}}));
    } catch (const reporting::SMTPException& e) {
      spdlog::error("Błąd SMTP: {}", e.what());
      return status_answer(200, "ERROR", core::ui_text("❌ SMTP error: ") + e.what());
    } catch (const reporting::SmtpTlsError& e) {
      // TLS, network and system errors share one answer, since for the user each means that the
      // server at host and port could not be used.
      return network_fail(e.what());
    } catch (const reporting::SmtpNetworkError& e) {
      return network_fail(e.what());
    } catch (const std::system_error& e) {
      return network_fail(e.what());
    }
    spdlog::info("✅ Testowy e-mail wysłany pomyślnie!");
    return status_answer(200, "OK", core::ui_text("✅ The test e-mail was sent to: ") + p.recipients);
  } catch (const std::exception& e) {
    spdlog::error("Nieoczekiwany błąd w test_email: {}", e.what());
    return status_answer(500, "ERROR",
                         core::ui_text("❌ Error: {reason}\nThe details are in the log.", {{"reason", e.what()}}));
  }
}

// ---- Gotify and webhook ------------------------------------------------------------------------

namespace {

// Lets "/message" be appended without a double slash and lets two spellings of one server compare
// equal: "host/" and "host//" both become "host".
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Any other text, including "", counts as off, so a caller that must tell "absent" from "off" has
// to check for empty first.
bool flag_text(const std::string& v) {
  const std::string l = util::lower_ascii(v);
  return l == "1" || l == "true" || l == "on" || l == "yes";
}

// Brings a priority into 0 to 10, with 5 for text that is no number. "12" gives 10, "-3" gives 0,
// "abc" and "" give 5. A number of ten or more digits also gives 5, not 10, because the length
// check that protects std::stoll rejects it first.
int clamp_priority(const std::string& text) {
  const std::string t = util::trim(text);
  long long n = 5;
  // Only the digits after one leading sign are checked, while std::stoll gets the signed text,
  // which it can read itself.
  std::string digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
  if (!digits.empty() && digits.size() <= 9 && util::is_all_digits(digits)) n = std::stoll(t);
  return static_cast<int>(std::max(0LL, std::min(10LL, n)));
}

}  // namespace

// Sends one real notification with the form's values laid over the stored ones. Because the page
// may post before saving, a form that brings both URL and token is tested even while notifications
// are switched off.
core::Response api_test_gotify(core::Request& req) {
  if (auto denied = settings_json_denial(req)) return *denied;
  try {
    // A failure here is only logged: the test goes on with the options as they can be read.
    metadata::load_runtime_settings();
  } catch (const std::exception& e) {
    spdlog::warn("api_test_gotify: load_runtime_settings: {}", e.what());
  }
  const FieldSource source = reporting::_request_field_source();
  const std::string form_enabled = _from_form({"gotify_enabled"}, source);
  // A posted flag wins over the stored one, and only a blank or absent field falls back. A posted
  // "0" therefore means off even when the stored option is on.
  const bool enabled = form_enabled.empty() ? metadata::_opt_bool("gotify_enabled", false) : flag_text(form_enabled);
  const std::string form_url = _from_form({"gotify_url"}, source);
  const std::string form_token = _from_form({"gotify_token"}, source);
  // Needs both fields: a URL alone with notifications off still gets the "switch them on" answer.
  const bool request_carries = !form_url.empty() && !form_token.empty();
  if (!enabled && !request_carries)
    return status_answer(400, "ERROR", core::ui_text("Gotify notifications are off. Switch them on and save the settings."));

  // Both addresses go through the same trimming, so the comparison that releases the stored token
  // is not upset by a blank or a trailing slash. With a blank form URL the two are equal by
  // construction.
  const std::string stored_url = strip_trailing_slashes(util::trim(opt_text("gotify_url")));
  const std::string url = strip_trailing_slashes(util::trim(form_url.empty() ? stored_url : form_url));
  std::string token = form_token;
  // The stored token goes only to the server it was saved for.
  if (token.empty() && url == stored_url) token = util::trim(opt_text("gotify_token"));
  std::string priority_text = _from_form({"gotify_priority"}, source);
  if (priority_text.empty()) priority_text = metadata::_opt("gotify_priority").value_or("5");
  const int priority = clamp_priority(priority_text);
  // Also reached when a new URL was typed without a token: the stored token was held back above,
  // so the user is asked to enter one.
  if (url.empty() || token.empty())
    return status_answer(400, "ERROR", core::ui_text("Fill in the Gotify server URL and the application token, then save."));

  const nlohmann::ordered_json message = {
      {"title", "Brenmoor – Test"}, {"message", core::ui_text("Test notification from the settings.")}, {"priority", priority}};
  // The token travels in a header and not in the URL, so it does not become part of the address.
  const auto answer =
      reporting::post_json(url + "/message", message.dump(), {{"X-Gotify-Key", token}}, kGotifyTestTimeout);
  // Tested before the status, because a transport error means there is no HTTP answer to judge.
  if (answer.error) {
    const std::string text = util::first_chars(*answer.error, 300);
    spdlog::warn("Gotify test: {}", text);
    return status_answer(500, "ERROR", core::ui_text("Connection: ") + text);
  }
  // Only 200 counts as success; other codes, even in the 2xx range, are shown with the start of
  // the answer's body.
  if (answer.status == 200) return status_answer(200, "OK", core::ui_text("Test notification sent to Gotify."));
  const std::string text = core::ui_text("Gotify answered {status}: {body}", {{"status", std::to_string(answer.status)},
                                                                              {"body", util::first_chars(answer.body, 250)}});
  spdlog::warn("Gotify test: {}", text);
  return status_answer(500, "ERROR", text);
}

// Posts one sample alert built by the same payload builder and format names as the reports code. A
// blank URL or format comes from the stored options, and the format ends at "generic" when neither
// is set.
core::Response api_test_webhook(core::Request& req) {
  if (auto denied = settings_json_denial(req)) return *denied;
  const FieldSource source = reporting::_request_field_source();
  std::string url = _from_form({"alert_webhook_url"}, source);
  if (url.empty()) url = util::trim(opt_text("alert_webhook_url"));
  if (url.empty()) return status_answer(400, "ERROR", core::ui_text("Enter the webhook URL."));
  std::string format = _from_form({"alert_webhook_format"}, source);
  if (format.empty()) format = metadata::_opt("alert_webhook_format").value_or("generic");
  reports::WebhookAlert alert;
  alert.level = "info";
  alert.summary = "Brenmoor – test webhook";
  alert.items = {"settings"};
  alert.timestamp = reporting::_iso_utc(metadata::now_seconds()) + "Z";
  const auto payload = reports::build_webhook_payload(reports::normalize_webhook_format(format), alert);
  // The replace handler swaps bytes that are not valid UTF-8 for the replacement character; with
  // the default handler dump would throw, and there is no try in this handler to catch it.
  const auto answer = reporting::post_json(
      url, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), {}, kWebhookTestTimeout);
  if (answer.error) return status_answer(500, "ERROR", core::ui_text("Connection: ") + util::first_chars(*answer.error, 300));
  // Redirects count as failure: 204 is a success, 302 is reported as "HTTP 302" with the start of
  // the body.
  if (answer.status < 300) {
    // A session without a language gets the Polish text here.
    const std::string lang = req.session().contains("lang") ? session_lang(req) : "pl";
    return status_answer(200, "OK", base::get_text(lang, "Test webhook sent."));
  }
  return status_answer(500, "ERROR",
                       "HTTP " + std::to_string(answer.status) + ": " + util::first_chars(answer.body, 200));
}

// ---- database servers --------------------------------------------------------------------------

core::Response test_server(core::Request& req) {
  // Tries the posted server settings in two steps, first the plain connection and then what a
  // restore needs. The answer is OK, WARNING when only restores would be refused, or ERROR; all
  // three come with HTTP 200 because the test itself ran.
  if (auto denied = settings_json_denial(req)) return *denied;
  const std::string engine = base::normalize_engine_name(req.form("engine"));
  db_engines::Credentials creds;
  creds.instance = util::trim(req.form("instance").value_or(""));
  creds.host = req.form("host").value_or("");
  const std::string port = util::trim(req.form("port").value_or(""));
  // A blank or non-numeric port is not an error but means the engine's default, so the engine name
  // has to be normalized first.
  creds.port = is_digits(port) ? std::stoi(port) : db_engines::default_port_for_engine(engine);
  creds.username = req.form("username").value_or("");
  creds.password = req.form("password").value_or("");
  if (engine == "mssql") {
    // An unchecked box is not posted at all, so an absent field reads as false. Other engines
    // leave both flags at their defaults.
    auto on = [&](const char* name) {
      const std::string v = util::lower_ascii(util::trim(req.form(name).value_or("")));
      return v == "1" || v == "on" || v == "true";
    };
    creds.trust_server_certificate = on("trust_server_certificate");
    creds.allow_unencrypted_driver = on("allow_unencrypted_driver");
  }
  const std::string server_id = util::trim(req.form("server_id").value_or(""));
  // A password of blanks only counts as not typed. Without a usable server_id, as for a server not
  // saved yet, the test simply runs with what was posted.
  if (util::trim(creds.password).empty() && is_digits(server_id)) {
    try {
      auto conn = metadata::db::Conn::open();
      // Host and login come along with the password because both must match the posted ones: the
      // host without regard to case, the login exactly, each after trimming. A changed host leaves
      // the password blank, and the user has to type it again.
      auto rows = conn.exec("SELECT password, host, username FROM db_servers WHERE id=$1",
                            {metadata::db::num(std::stoll(server_id))});
      // The stored password is sent only to the host and login it was saved for.
      if (!rows.empty() && rows[0][0] &&
          util::lower_ascii(util::trim(rows[0][1].value_or(""))) == util::lower_ascii(util::trim(creds.host)) &&
          util::trim(rows[0][2].value_or("")) == util::trim(creds.username)) {
        auto plain = metadata::open_secret(metadata::db::Conn::bytea(*rows[0][0]));
        // Thrown only to reach the catch below, so a secret that does not open is logged like a
        // failed query and the test goes on with the posted password.
        if (!plain) throw std::runtime_error("token does not open");
        creds.password = *plain;
      }
    } catch (const std::exception&) {
      spdlog::warn("test_server: could not load stored password for server_id={}", server_id);
    }
  }
  try {
    auto adapter = db_engines::get_adapter(engine, creds);
    const auto result = adapter->test_connection();
    // Returns before the restore check, which makes sense only on a connection that works.
    if (!result.ok) return status_answer(200, "ERROR", "❌ " + result.message);
    // Backups need only the connection; every restore also makes a login and a database of its own.
    const std::string blocker = db_engines::restore_blocker(engine, creds);
    if (blocker.empty())
      return status_answer(200, "OK", core::ui_text("✅ The connection to the database server works."));
    return status_answer(200, "WARNING",
                         core::ui_text("⚠️ The connection works and backups will run, but restores on this server will "
                                       "be refused until its login gets what they need: {reason}",
                                       {{"reason", blocker}}));
  } catch (const std::exception& e) {
    return status_answer(200, "ERROR", std::string("❌ ") + e.what());
  }
}

core::Response delete_server_route(core::Request& req) {
  // A plain form post and not a script call, hence the page form of the denial and a redirect on
  // success.
  if (auto denied = settings_page_denial(req)) return *denied;
  auto conn = metadata::db::Conn::open();
  // The dereference relies on the `<int:server_id>` part of the route, which lets only numbers
  // through. remove_server also returns nullopt for a server already gone, so a repeated click
  // ends in the same redirect and not in an error.
  const auto refused = remove_server(conn, *req.param_int("server_id"),
                                     auth::session_user(req.session()).value_or(""), session_lang(req));
  // A server still in use is a conflict with existing records, so the answer is 409 with the
  // reason from remove_server.
  if (refused) return status_answer(409, "ERROR", *refused);
  return core::redirect("/settings");
}

// ---- repositories ------------------------------------------------------------------------------

namespace {

// What the test of a bucket proves beside its listing: a small file is written under the prefix,
// read back whole and deleted, as every backup will need.
std::pair<bool, std::string> write_read_delete(const storage::Repository& repo, const std::string& lang) {
  const auto cfg = repo.s3_config();
  const std::string bucket = cfg ? cfg->bucket : repo.root();
  const std::string prefix = cfg && !cfg->prefix.empty() ? cfg->prefix : "/";
  // Six random bytes give twelve hex digits, so two tests running at once do not write, read or
  // delete each other's file.
  const std::string name = ".brenmoor-test-" + util::hex_encode(util::random_bytes(6));
  // The content carries the random name, so an object left by another test cannot pass for this
  // one.
  const std::string content = "brenmoor repository test " + name + "\n";
  const std::string key = repo.path_of(name);
  // Tracks how far the round trip got. The catch block reads it to choose the message and to
  // decide whether there is a file to clean up, so it must change right after a step succeeds and
  // before the next one starts.
  const char* step = "writing";
  try {
    {
      // The inner block removes the local temporary file as soon as the upload is over, before the
      // reading starts.
      const auto local = util::ScopedTempPath::file({}, "brenmoor-repo-test-");
      util::atomic_write(local.path(), content);
      repo.put(local.path().string(), key);
    }
    step = "reading";
    std::string back;
    {
      // The block closes the reader before the object is deleted.
      auto in = repo.open_read(key);
      char buf[256];
      // Stops once more than the expected length has arrived, so a wrong, very large object is not
      // pulled into memory whole. One surplus chunk is enough to make the comparison below fail.
      for (std::size_t n; (n = in->read(buf, sizeof buf)) > 0 && back.size() <= content.size();) back.append(buf, n);
    }
    if (back != content) throw std::runtime_error("the file read back differs from the one written");
    step = "deleting";
    repo.remove(key);
    // A delete that reports no error is not taken as proof; the key must be gone from the
    // repository's view as well.
    if (repo.exists(key)) throw std::runtime_error("the file is still listed");
  } catch (const std::exception& e) {
    // After the write step the test file exists, so one more delete is tried. Its own failure is
    // swallowed, because the answer must give the first reason and not the one from the cleanup.
    if (std::string_view(step) != "writing") {
      try {
        repo.remove(key);
      } catch (const std::exception&) {
      }
    }
    return {false, base::get_text(lang, std::string_view(step) == "writing"   ? "The bucket {bucket} answered, but writing a test file under {prefix} failed: {why}"
                                        : std::string_view(step) == "reading" ? "The bucket {bucket} answered and took a test file, but reading it back failed: {why}"
                                                                              : "The bucket {bucket} answered and a test file was written and read back, but deleting it failed: {why}",
                                  {{"bucket", bucket}, {"prefix", prefix}, {"why", util::trim(e.what())}})};
  }
  return {true, base::get_text(lang, "OK: bucket {bucket} answered, and a test file under {prefix} was written, read back and deleted with this key.",
                               {{"bucket", bucket}, {"prefix", prefix}})};
}

}  // namespace

core::Response test_repo(core::Request& req) {
  // Tests a repository as typed in the form. Folders and shares go to check_typed_repository; a
  // bucket must first answer test_access and then pass the write, read and delete round trip.
  if (auto denied = settings_json_denial(req)) return *denied;
  const std::string lang = session_lang(req);
  const std::string username = util::trim(req.form("username").value_or(""));
  std::string password = req.form("password").value_or("");
  const storage::FormField field = [&](std::string_view name) { return req.form(name).value_or(""); };
  // Built with the typed password even if that is blank, because names_stored_place needs a
  // repository object to compare with the saved one. It is built again below once the stored
  // secret is released.
  auto repo = storage::repository_from_form(field, username, password);
  const std::string repo_id = util::trim(req.form("repo_id").value_or(""));
  if (util::trim(password).empty() && is_digits(repo_id)) {
    // The stored secret goes only where it was saved for: the same place and the same login.
    const bool same_place = storage::names_stored_place(repo, repo_id);
    const auto stored = metadata::get_repository_credentials(repo_id);
    if (same_place && util::trim(stored.username.value_or("")) == username) {
      // The variable itself is overwritten, not just passed on: scrub_s3_message below removes
      // this value from the texts, so it has to be the secret really used.
      password = stored.password.value_or("");
      repo = storage::repository_from_form(field, username, password);
    }
  }
  // A folder or share is tested as "Test and save" stores and tests it.
  if (storage::typed_root(repo)) {
    const auto checked =
        check_typed_repository(req.form("path").value_or(""), username, password, lang, false);
    return status_answer(200, checked.ok ? "OK" : "ERROR", checked.message);
  }
  // Runs before the write test so that a wrong key or bucket name is reported as such and nothing
  // is written.
  const auto result = repo.test_access(lang);
  if (!result.first) return status_answer(200, "ERROR", scrub_s3_message(result.second, password));
  const auto proof = write_read_delete(repo, lang);
  // The success text is scrubbed as well, so both outcomes leave by the same path.
  return status_answer(200, proof.first ? "OK" : "ERROR", scrub_s3_message(proof.second, password));
}

// ---- PostgreSQL client tools -------------------------------------------------------------------

namespace {

db_engines::PgToolSettings tool_settings() {
  // Options are fetched by name through the callback, which keeps the selector code free of the
  // metadata store.
  return db_engines::pg_tool_settings([](const std::string& k) { return metadata::_opt(k); });
}

// Asks for the settings section right and wants a JSON denial, since both tool routes answer a
// script.
std::optional<core::Response> tools_denial(core::Request& req) {
  return auth::require(req, {.section = "can_settings", .json = true});
}

// Keeps the shape {"ok": false, "error": ...} that the other refusals of the tool probe use, so
// the script has one form of error to read.
core::Response tools_failure(const char* endpoint, const std::exception& e) {
  spdlog::error("{}: {}", endpoint, e.what());
  return core::json(core::Json{{"ok", false}, {"error", e.what()}}, 500);
}

// A JSON value that counts as "nothing": null, false, zero, "", [] or {}.
bool is_empty_json(const core::Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

// A string is returned without its JSON quotes, which dump would add: "5432" and 5432 both give
// the text 5432.
std::string json_as_text(const core::Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Accepts a number or a numeric string: 5432.9 is cut to 5432 and " +5432 " gives 5432. Text such
// as "abc", a boolean or more than 12 digits throws; 12 digits always fit a long long. In
// api_pg_tool_probe the exception becomes a 500 answer with this text.
long long json_integer(const core::Json& v, const char* what) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  const std::string t = util::trim(json_as_text(v));
  std::string digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
  if (digits.empty() || digits.size() > 12 || !util::is_all_digits(digits))
    throw std::invalid_argument(std::string("invalid literal for int() with base 10 (") + what + "): '" + t + "'");
  return std::stoll(t);
}

}  // namespace

core::Response api_pg_clients(core::Request& req) {
  if (auto denied = tools_denial(req)) return *denied;
  try {
    nlohmann::ordered_json out = {{"ok", true}};
    const nlohmann::ordered_json status = db_engines::_pg_clients_status(tool_settings());
    for (auto it = status.begin(); it != status.end(); ++it) out[it.key()] = it.value();
    // Goes through text to turn the ordered JSON into the type that core::json takes.
    return core::json(core::Json::parse(out.dump()));
  } catch (const std::exception& e) {
    return tools_failure("api_pg_clients", e);
  }
}

// Probes which client tools suit a PostgreSQL server, given either as the id of a saved server or
// as typed host, port, user and password. The id wins when both are sent.
core::Response api_pg_tool_probe(core::Request& req) {
  if (auto denied = tools_denial(req)) return *denied;
  core::Json data = core::Json::object();
  const std::string ctype = util::lower_ascii(req.header("Content-Type").value_or(""));
  // Drops parameters: "application/json; charset=utf-8" becomes "application/json". With no
  // semicolon, find returns npos and substr keeps the whole text.
  const std::string mime = util::trim(ctype.substr(0, ctype.find(';')));
  // The "+json" suffix needs at least one character before it. A body of another type is ignored,
  // leaving `data` an empty object, which ends in the 400 answer for a missing host.
  if (mime == "application/json" || (mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0))
    if (const auto* body = req.json(); body && !is_empty_json(*body)) {
      if (!body->is_object()) throw std::invalid_argument("request body is not a JSON object");  // 500 handler
      data = *body;
    }
  try {
    std::string server_name;
    std::optional<int> server_id;
    db_engines::Credentials creds;
    auto sid = data.find("server_id");
    // A null or blank server_id counts as absent and leads to the typed fields; one that is
    // present but does not parse is refused and does not fall back to them.
    if (sid != data.end() && !sid->is_null() && !util::trim(json_as_text(*sid)).empty()) {
      const auto parsed = core::parse_id(*sid);
      if (!parsed)
        return core::json(
            core::Json{{"ok", false}, {"error", base::get_text(session_lang(req), "Invalid server_id.")}},
            400);
      const long long id = *parsed;
      auto stored = metadata::get_server_credentials(static_cast<int>(id));
      if (!stored)
        return core::json(core::Json{{"ok", false}, {"error", "Server id=" + std::to_string(id) + " not found"}}, 404);
      const std::string& engine = stored->engine;
      if (engine != "postgres") {
        std::string upper = engine;
        // The cast to unsigned char is needed because std::toupper is undefined for negative char
        // values.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return core::json(core::Json{{"ok", false},
                                     {"error", base::get_text(session_lang(req),
                                                              "PG tool probe applies only to PostgreSQL servers "
                                                              "(engine: {engine}).",
                                                              {{"engine", upper}})}},
                          400);
      }
      server_name = metadata::get_server_name(std::to_string(id)).value_or("");
      // A server without a name is shown by its id.
      if (server_name.empty()) server_name = std::to_string(id);
      creds = *stored;
      server_id = static_cast<int>(id);
    } else {
      auto text_of = [&](const char* k) {
        auto it = data.find(k);
        return it == data.end() || it->is_null() ? std::string() : json_as_text(*it);
      };
      creds.host = util::trim(text_of("host"));
      auto port = data.find("port");
      long long p = 0;
      if (port != data.end() && !port->is_null() && !(port->is_string() && port->get<std::string>().empty()))
        p = json_integer(*port, "port");
      // Zero stands for "not given", so a missing, null, "" or 0 port becomes 5432.
      creds.port = p == 0 ? 5432 : static_cast<int>(p);
      const std::string user = text_of("username");
      creds.username = user.empty() ? "postgres" : util::trim(user);
      // Not trimmed, unlike host and user name: blanks may belong to a password.
      creds.password = text_of("password");
      if (creds.host.empty())
        return core::json(core::Json{{"ok", false}, {"error", "host or server_id required"}}, 400);
    }
    // Read once, so the probe and the client list below work from the same settings.
    const auto settings = tool_settings();
    // server_id stays empty for typed credentials, which tells the probe that no saved server is
    // involved.
    nlohmann::ordered_json result = db_engines::_pg_probe_for_creds(settings, creds, server_id, session_lang(req));
    result["server_name"] = server_name;
    const auto status = db_engines::_pg_clients_status(settings);
    result["clients"] = status.contains("clients") ? status["clients"] : nlohmann::ordered_json::array();
    // "ok" is set first to give it the leading place and a default of true. The loop then copies
    // the probe's fields over it, so a false from the probe stands.
    nlohmann::ordered_json out = {{"ok", result.value("ok", true)}};
    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
    return core::json(core::Json::parse(out.dump()));
  } catch (const std::exception& e) {
    return tools_failure("api_pg_tool_probe", e);
  }
}

// Whatever changes state or contacts a server from posted data is bound to POST; only the client
// list is a GET. The parameter name in the delete path must match the one delete_server_route asks
// for.
void register_test_routes(core::RouteTable& routes) {
  routes.add("/test_email", {"POST"}, "test_email", test_email);
  routes.add("/api/test_gotify", {"POST"}, "api_test_gotify", api_test_gotify);
  routes.add("/api/test_webhook", {"POST"}, "api_test_webhook", api_test_webhook);
  routes.add("/test_server", {"POST"}, "test_server", test_server);
  routes.add("/delete_server/<int:server_id>", {"POST"}, "delete_server", delete_server_route);
  routes.add("/test_repo", {"POST"}, "test_repo", test_repo);
  routes.add("/api/pg_clients", {"GET"}, "api_pg_clients", api_pg_clients);
  routes.add("/api/pg_tool_probe", {"POST"}, "api_pg_tool_probe", api_pg_tool_probe);
}

}  // namespace brenmoor::app::settings
