// The wizard's JSON endpoints: key generation, import of an existing metadata database, the
// PostgreSQL, mail, Gotify and source-server tests, and the reconfiguration unlock.
#include <spdlog/spdlog.h>

#include <chrono>
#include <climits>
#include <ctime>

#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/throttle.h"
#include "app/reporting/http_post.h"
#include "app/reporting/smtp.h"
#include "app/setup/first_run.h"
#include "app/setup/wizard.h"
#include "base/fernet_key_store.h"
#include "base/server_credentials.h"
#include "base/translations.h"
#include "db_engines/factory.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "metadata/app_zone.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::setup {

namespace md = metadata;
using core::Json;
using core::Request;
using core::Response;

namespace {

std::string t(const std::string& lang, std::string_view key, const base::TextValues& values = {}) {
  return base::get_text(lang, key, values);
}
// Status and message are written after the caller's extra fields, so an extra entry under either
// name is overwritten and the page can rely on both being present.
Response ok(const std::string& message, Json extra = Json::object()) {
  extra["status"] = "OK";
  extra["message"] = message;
  return core::json(extra);
}
// A missing field and a blank one both come back as an empty string. Passwords and keys read
// through here also lose blanks at either end.
std::string field(const Request& req, const char* name) { return util::trim(req.form(name).value_or("")); }

// A port text: empty is the default; a whole number with blanks around it and an optional sign.
std::optional<int> port_value(const std::optional<std::string>& raw, int fallback) {
  // Only an absent or zero-length field takes the fallback. A field holding nothing but blanks
  // goes on to the parser instead.
  if (!raw || raw->empty()) return fallback;
  // Beyond int it is no number of ours (never wrapped into one that looks valid).
  const auto v = util::parse_whole(util::trim_view(*raw));
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  // No port range is applied: " +5432 " gives 5432, but 70000 also comes back as a value, while
  // 2147483648 was refused above. A caller that needs 1 to 65535 has to check it, as the
  // source-server test does.
  return static_cast<int>(*v);
}

// A stored password of fewer than three characters counts as not set, so "ab" never stands in for
// a blank field, while "abc" does unless it equals the placeholder.
bool password_configured(const std::string& pw) { return pw.size() >= 3 && pw != base::UNSET_PLACEHOLDER; }

// The PostgreSQL fields of an import or test; the configured server's password stands in for a
// blank field, and only for that same server.
struct PgFields {
  // Callers test this before using target. After a bad port the target is still default-built, and
  // after a missing field it is only partly filled.
  std::optional<std::string> error;
  PgTarget target;
};
PgFields read_pg_fields(const Request& req, const std::string& lang) {
  PgFields f;
  auto port = port_value(req.form("pg_port"), 5432);
  if (!port) {
    f.error = t(lang, "Invalid port number.");
    return f;
  }
  f.target = PgTarget{field(req, "pg_host"), *port, field(req, "pg_user"), field(req, "pg_password")};
  const auto cur = md::db::metadata_server();
  if (f.target.password.empty() && f.target.host == cur.host && f.target.port == cur.port &&
      f.target.user == cur.user && password_configured(cur.password))
    f.target.password = cur.password;
  // The check follows the substitution, so a blank password is accepted for the configured server
  // and refused for another one.
  if (f.target.host.empty() || f.target.user.empty() || f.target.password.empty())
    f.error = t(lang, "Fill in all required PostgreSQL server fields.");
  return f;
}

// ---- master key ----

Response setup_api_generate_encryption_key(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  // Checked ahead of the guard, so a configured installation gets this refusal whoever asks. The
  // handler itself installs nothing: the key only travels back in the answer and matters once a
  // later form submits it.
  if (is_setup_configured())
    return wizard_error(403, t(lang,
                               "Cannot generate a new encryption key on a configured installation. Keep the "
                               "existing key or paste a replacement explicitly."));
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  try {
    return ok(t(lang, "Encryption key generated. Save it in a safe place."),
              Json{{"key", base::generate_master_encryption_key()}});
  } catch (const std::exception& e) {
    return wizard_error(500, e.what());
  }
}

// ---- import ----

Response setup_api_verify_import_key(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  if (is_setup_configured()) return wizard_error(403, t(lang, "Setup already completed."));
  auto f = read_pg_fields(req, lang);
  if (f.error) return wizard_error(400, *f.error);
  // Trying the login on its own first lets the page tell an unreachable server or refused login
  // apart from a database that cannot be inspected.
  if (auto err = probe_login(f.target, 8))
    return wizard_error(400, t(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", *err}}));
  try {
    // Only the error half of the pair matters here. The resolved key is dropped, and
    // setup_api_finish_import resolves it again under the lock instead of relying on an earlier
    // verification.
    auto [key, err] = _setup_resolve_import_fernet_key(f.target, field(req, "master_encryption_key"), lang);
    if (err) return wizard_error(400, *err);
    return ok(t(lang, "Encryption key is valid for this database."));
  } catch (const std::exception& e) {
    return wizard_error(400, t(lang, "Cannot inspect Brenmoor database: {details}",
                               {{"details", db_engines::safe_pg_error_message(e)}}));
  }
}

// Imports an existing database without creating an account or saving wizard settings: it resolves
// the key, points the process at the server, installs the key, writes the configuration files and
// commits. The page is then sent to the login form, where an account from the imported database is
// used.
Response setup_api_finish_import(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (is_setup_configured()) return wizard_error(403, t(lang, "Setup already completed."));
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  // The same mutex serialises this import, the key unlock and POST /setup, so no two of them
  // switch the server or write the files at once.
  std::unique_lock lock(setup_mutex());
  // The first check ran without the lock. Another request may have completed the setup while this
  // one waited, and importing on top of it would replace a finished configuration.
  if (is_setup_configured()) return wizard_error(403, t(lang, "Setup already completed."));
  auto f = read_pg_fields(req, lang);
  if (f.error) return wizard_error(400, *f.error);
  if (auto err = _setup_probe_can_quick_import(f.target, lang)) return wizard_error(400, *err);
  // Declared outside the try block because the key is needed after it. The dereference further
  // down relies on the resolver returning a key whenever it returns no error.
  std::optional<std::string> key, key_err;
  try {
    std::tie(key, key_err) = _setup_resolve_import_fernet_key(f.target, field(req, "master_encryption_key"), lang);
  } catch (const std::exception& e) {
    return wizard_error(400, t(lang, "Cannot inspect Brenmoor database: {details}",
                               {{"details", db_engines::safe_pg_error_message(e)}}));
  }
  if (key_err) return wizard_error(400, *key_err);
  try {
    // The switch takes effect for good only through commit(). Each early return below leaves the
    // block without it, which abandons the change, so commit() has to stay the last step.
    MetadataSwitch sw;
    sw.switch_server(f.target, lang);
    try {
      // A key that is rejected as malformed is the caller's mistake and is answered with 400,
      // whereas a failure to write the files below is answered with 500.
      sw.install_key(*key);
    } catch (const std::invalid_argument& e) {
      return wizard_error(400, e.what());
    }
    try {
      sw.write_config_files();
    } catch (const std::exception& e) {
      spdlog::warn("setup import: persist/load runtime: {}", e.what());
      return wizard_error(500, t(lang, "Could not save configuration after import: {details}", {{"details", e.what()}}));
    }
    sw.commit();
  } catch (const std::exception& e) {
    return wizard_error(400, e.what());
  }
  // Reloaded after the commit, so the settings come from the database the process now uses.
  md::load_runtime_settings();
  spdlog::info("Setup zakończony przez szybki import z istniejącej bazy Brenmoor.");
  return core::json(Json{{"status", "OK"}, {"redirect", req.app().url_for("login") + "?setup=import_ok"}});
}

// ---- tests ----

Response setup_api_test_postgres(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  auto f = read_pg_fields(req, lang);
  if (f.error) return wizard_error(400, *f.error);
  if (auto err = probe_login(f.target, 8))
    return wizard_error(400, t(lang, "Cannot connect to PostgreSQL server: {details}", {{"details", *err}}));
  TargetInspection ins;
  try {
    ins = inspect_target(f.target);
  } catch (const std::exception& e) {
    return wizard_error(400, t(lang, "Cannot inspect Brenmoor database: {details}",
                               {{"details", db_engines::safe_pg_error_message(e)}}));
  }
  // The login has already succeeded, so a missing database is a good result: on a first
  // installation it is created at the end of the wizard. The statistics stay an empty object
  // because there is nothing to count.
  if (!ins.database_exists)
    return ok(t(lang,
                "PostgreSQL connection OK. The Brenmoor database does not exist yet; it will be created when you "
                "finish the wizard."),
              Json{{"database_exists", false}, {"suggest_import", false}, {"stats", Json::object()}});
  // Import is offered only when there is saved configuration, at least one administrator to sign
  // in with, and no finished setup here. Saved configuration with admin_rows 0 gives false, as
  // does a configured installation.
  const bool suggest = ins.saved_configuration && ins.admin_rows > 0 && !is_setup_configured();
  std::string message;
  // The order of the branches matters. The third is reached only with saved configuration and an
  // administrator while suggest is false, which leaves a configured installation as the sole
  // cause.
  if (suggest)
    message = t(lang,
                "PostgreSQL OK. Existing Brenmoor data detected — enter the encryption key to load settings and "
                "skip the rest of the wizard.");
  else if (ins.saved_configuration && ins.admin_rows < 1)
    message = t(lang,
                "PostgreSQL OK. The database has partial configuration but no administrator account — continue "
                "the wizard to create an admin.");
  else if (ins.saved_configuration)
    message = t(lang, "PostgreSQL OK. This is the metadata database of a configured installation.");
  else
    message = t(lang, "PostgreSQL connection OK. Brenmoor database exists but has no application configuration yet.");
  return ok(message, Json{{"database_exists", true}, {"suggest_import", suggest}, {"stats", ins.stats}});
}

Response setup_api_test_gotify(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  // Trailing slashes go because "/message" is appended below: "push//" becomes "push" and then
  // "push/message", without a doubled slash.
  std::string url = field(req, "gotify_url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string token = field(req, "gotify_token");
  if (url.empty() || token.empty())
    return wizard_error(400, t(lang, "Enter Gotify server URL and application token to run the test."));
  // Unlike a port, a bad priority is not refused. "abc" or an empty field gives 5, and the next
  // line limits the rest to 0 through 10, so "15" is sent as 10 and "-3" as 0.
  int priority = port_value(req.form("gotify_priority"), 5).value_or(5);
  priority = std::max(0, std::min(10, priority));
  const Json body{{"title", "Brenmoor – " + t(lang, "Test notification")},
                  {"message", t(lang, "Test message from the Brenmoor setup wizard.")},
                  {"priority", priority}};
  auto answer = reporting::post_json(url + "/message", body.dump(), {{"X-Gotify-Key", token}});
  if (answer.error)
    return wizard_error(400, t(lang, "Connection error: {details}", {{"details", answer.error->substr(0, 300)}}));
  // Only 200 counts as delivered; another 2xx status is reported as a failure too.
  if (answer.status == 200) return ok(t(lang, "Test notification sent to Gotify."));
  // Only the status: the page must not become a reader of whatever answers at a typed address.
  return wizard_error(400, t(lang, "Gotify returned {code}: {body}", {{"code", std::to_string(answer.status)}, {"body", ""}}));
}

Response setup_api_test_smtp(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  const std::string server = field(req, "smtp_server");
  auto port = port_value(req.form("smtp_port"), 25);
  if (!port) return wizard_error(400, t(lang, "Invalid port number."));
  const std::string user = field(req, "smtp_user"), password = field(req, "smtp_password");
  const std::string from = field(req, "email_from"), to = field(req, "email_to");
  // The stored mail password does not stand in for a blank field here, so the login has to be
  // typed in full for the test.
  if (server.empty()) return wizard_error(400, t(lang, "Enter the SMTP server host to run the test."));
  if (from.empty() || to.empty()) return wizard_error(400, t(lang, "Enter sender and recipient addresses for the test."));
  if (user.empty() || password.empty()) return wizard_error(400, t(lang, "Enter SMTP username and password for the test."));
  // These ports are caught before connecting, because a mail-reading server would answer in
  // another protocol and the resulting error would not point to the wrong port.
  if (*port == 110 || *port == 143 || *port == 993 || *port == 995)
    return wizard_error(400, t(lang,
                               "Port {port} is for receiving mail (IMAP/POP3), not SMTP. Use 587 (STARTTLS) or 465 "
                               "(SSL) to send mail.",
                               {{"port", std::to_string(*port)}}));
  // Kept in one place because two handlers below use it, and it is also the lookup key for the
  // translation, so both must pass exactly the same text.
  const std::string cert_text =
      "SMTP TLS certificate verification failed: {details}. The mail server certificate chain is incomplete or the "
      "app CA bundle is missing. Try port 587 (STARTTLS), or update Brenmoor / install CA certificates.";
  try {
    // Connecting, logging in and sending each report failure by throwing. Success is therefore
    // answered only after send_message has returned, and the handlers below turn each kind of
    // failure into its own message.
    auto session = reporting::smtp_connection(server, *port, 15);
    session->login(user, password);
    reporting::MailMessage m;
    m.subject = "[Test] Brenmoor – " + metadata::app_time_now_text(lang);
    m.from = from;
    m.to = to;
    m.body = t(lang, "This is a test email from the Brenmoor setup wizard.");
    session->send_message(m);
    return ok(t(lang, "Test email sent successfully."));
  } catch (const reporting::SMTPAuthenticationError& e) {
    return wizard_error(400, t(lang, "SMTP authentication failed: {details}", {{"details", e.what()}}));
  } catch (const reporting::SmtpCertificateError& e) {
    return wizard_error(400, t(lang, cert_text, {{"details", e.what()}}));
  } catch (const reporting::SMTPException& e) {
    return wizard_error(400, t(lang, "SMTP error: {details}", {{"details", e.what()}}));
  } catch (const std::system_error& e) {
    // The page gets one of two fixed texts: a timeout reads "timed out", and every other system
    // error reads "connection refused". The system's own wording is not passed on.
    return wizard_error(400, t(lang, "Cannot reach SMTP server: {details}", {{"details", e.code() == std::errc::timed_out ? "timed out" : "connection refused"}}));
  } catch (const reporting::SmtpTlsError& e) {
    return wizard_error(400, t(lang, "SMTP error: {details}", {{"details", e.what()}}));
  } catch (const reporting::SmtpNetworkError& e) {
    // A certificate problem can also arrive as a plain network error, so the text is searched for
    // both spellings, with underscores and with blanks. Without a match the page is told only "no
    // answer".
    const std::string w = e.what();
    if (w.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos ||
        util::lower_ascii(w).find("certificate verify failed") != std::string::npos)
      return wizard_error(400, t(lang, cert_text, {{"details", w}}));
    return wizard_error(400, t(lang, "Cannot reach SMTP server: {details}", {{"details", "no answer"}}));
  } catch (const std::exception& e) {
    // What reaches this handler matched none of the types above, so it is answered as a
    // server-side 500 and not as a mistake in the form.
    return wizard_error(500, t(lang, "Unexpected error: {details}", {{"details", e.what()}}));
  }
}

// Each value from its first field when present and not empty, else the fallback field.
std::string pick(const Request& req, const char* first, const char* fallback, bool trim = true) {
  // Emptiness is judged before trimming. A first field of "  " therefore wins over the fallback
  // and then trims to an empty string.
  auto v = req.form(first);
  if (!v || v->empty()) v = req.form(fallback);
  const std::string s = v.value_or("");
  return trim ? util::trim(s) : s;
}

Response setup_api_test_backup_server(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  if (auto denied = _setup_api_guard_response(req, lang)) return *denied;
  // Normalised first because the comparison with "postgres" below, the default port and the
  // adapter all depend on this name.
  const std::string engine = base::normalize_engine_name(pick(req, "backup_server_engine", "engine"));
  base::ServerCredentials creds;
  creds.instance = pick(req, "backup_server_instance", "instance");
  creds.host = pick(req, "backup_server_host", "host");
  const std::string port = pick(req, "backup_server_port", "port");
  creds.username = pick(req, "backup_server_user", "username");
  // Read untrimmed, unlike the other fields, so a password that begins or ends with a blank is
  // tested as typed.
  creds.password = pick(req, "backup_server_password", "password", false);
  // A blank password is not refused here: it may still be filled in below, and otherwise it is
  // handed to the adapter as it is.
  if (creds.host.empty() || creds.username.empty())
    return wizard_error(400, t(lang, "Fill in host and user to test the backup source server."));
  try {
    // The port is settled before the comparison with the metadata server, which needs a number. A
    // blank port therefore matches that server when its port is the engine's default.
    if (port.empty()) {
      creds.port = db_engines::default_port_for_engine(engine);
    } else {
      auto p = port_value(port, 0);
      // "0" and "70000" parse as numbers but are refused here. The exception is caught at the end
      // of this function and becomes a 400 with the same translated text.
      if (!p || *p < 1 || *p > 65535) throw std::invalid_argument(t(lang, "Invalid port number."));
      creds.port = *p;
    }
    // The metadata server's own password is used only for that same server and login.
    const auto cur = md::db::metadata_server();
    if (creds.password.empty() && engine == "postgres" && creds.host == cur.host && creds.port == cur.port &&
        creds.username == cur.user && password_configured(cur.password))
      creds.password = cur.password;
    creds.engine = engine;
    auto adapter = db_engines::get_adapter(engine, creds);
    auto r = adapter->test_connection(false);
    if (!r.ok) return wizard_error(400, r.message);
    return ok(t(lang, "Connection to the backup source server works."));
  } catch (const std::exception& e) {
    return wizard_error(400, e.what());
  }
}

// ---- reconfiguration unlock ----

auth::LoginThrottle& unlock_throttle() {
  // One object for the whole process, built on the first call, so failed attempts add up across
  // requests and sessions.
  static auth::LoginThrottle throttle;
  return throttle;
}

Response setup_api_unlock_reconfig(Request& req) {
  const std::string lang = _setup_wizard_lang(req);
  // The opposite of the import handlers: unlocking makes sense only once there is a finished
  // configuration to protect.
  if (!is_setup_configured()) return wizard_error(403, t(lang, "Setup is not complete yet — use the first-run wizard."));
  const std::string who = auth::session_user(req.session()).value_or("");
  // Stores the wall-clock time in seconds as the start of the unlock. handle_post erases the same
  // session entry after a successful reconfiguration, so the next one needs a new unlock.
  auto stamp = [&] {
    req.session()[_SETUP_RECONFIG_SESSION_KEY] =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // A signed-in administrator needs no key: the account already proves more than the key would.
  if (!who.empty() && auth::_effective_session_is_admin(req.session())) {
    stamp();
    auth::log_audit(who, "setup_unlock_ok", "Setup wizard unlocked by a signed-in administrator", true);
    return ok(t(lang, "Setup unlocked for this browser for 30 minutes."), Json{{"redirect", "/setup"}});
  }
  const std::string ip = req.client_address();
  // Asked before the key is read or a database is contacted, so a caller who is over the limit
  // costs no further work. Attempts are counted per client address.
  auto [allowed, wait] = unlock_throttle().check_rate_limit(ip);
  if (!allowed)
    return wizard_error(429, t(lang, "Too many attempts. Try again in {seconds} seconds.", {{"seconds", std::to_string(wait)}}));
  const std::string key = field(req, "master_encryption_key");
  // An empty key returns before anything is recorded, so pressing the button with a blank field
  // does not use up an attempt.
  if (key.empty()) return wizard_error(400, t(lang, "Enter the encryption key from the previous installation."));
  std::unique_lock lock(setup_mutex());
  const auto cur = md::db::metadata_server();
  // The target comes from the running configuration and not from the form: a key has to be proven
  // against this installation's own database, not one the caller chooses.
  const PgTarget target{cur.host, cur.port, cur.user, cur.password};
  std::optional<std::string> proven, err;
  try {
    std::tie(proven, err) = _setup_resolve_import_fernet_key(target, key, lang, true);
    // A database that holds nothing sealed proves nothing: no pass.
    if (!err && prove_key(*proven, target) != KeyProof::opens)
      err = t(lang,
              "Import requires the encryption key from the previous installation. Enter the same Fernet key you "
              "used before (from fernet.key or your password manager).");
  } catch (const std::exception& e) {
    // A database that cannot be read says nothing about the key, so this way out records no failed
    // attempt.
    return wizard_error(500, t(lang, "Cannot inspect Brenmoor database: {details}",
                               {{"details", db_engines::safe_pg_error_message(e)}}));
  }
  // A refusal by the resolver and a key that opened nothing both end here, so both count against
  // the address and both are audited.
  if (err) {
    unlock_throttle().record_login_attempt(ip, false);
    auth::log_audit(std::nullopt, "setup_unlock_failed", "Invalid Fernet key for /setup", false);
    return wizard_error(400, *err);
  }
  // Recorded before the files are written: the key has been proven, and a disk error below must
  // not count as a wrong guess.
  unlock_throttle().record_login_attempt(ip, true);
  try {
    MetadataSwitch sw;
    // The key is installed only when it differs from the one in use. The files are written in
    // either case, so what the next start reads agrees with the proven key.
    if (*proven != md::process_master_key()) sw.install_key(*proven);
    sw.write_config_files();
    sw.commit();
  } catch (const std::invalid_argument& e) {
    return wizard_error(400, e.what());
  } catch (const std::exception& e) {
    spdlog::warn("setup import: persist/load runtime: {}", e.what());
    return wizard_error(500, t(lang, "Could not save configuration after import: {details}", {{"details", e.what()}}));
  }
  md::load_runtime_settings();
  // The session is unlocked only after the commit and the reload. If saving fails, the caller has
  // to unlock again.
  stamp();
  // No user name is logged, because a key proves possession and does not identify an account.
  auth::log_audit(std::nullopt, "setup_unlock_ok", "Setup wizard unlocked with Fernet key; settings loaded from database",
                  true);
  return ok(t(lang, "Configuration loaded from the database. Sign in with your existing administrator account."),
            Json{{"redirect", "/setup"}});
}

}  // namespace

// Defined in setup_page.cpp and declared here only so that the route table can refer to it.
core::Response setup(core::Request& req);

// Only /setup answers GET. The JSON endpoints take POST alone, so opening one as a plain link
// starts no test, import or unlock.
void register_routes(core::RouteTable& routes) {
  routes.add("/setup", {"GET", "POST"}, "setup", setup);
  routes.add("/setup/api/unlock_reconfig", {"POST"}, "setup_api_unlock_reconfig", setup_api_unlock_reconfig);
  routes.add("/setup/api/generate_encryption_key", {"POST"}, "setup_api_generate_encryption_key",
             setup_api_generate_encryption_key);
  routes.add("/setup/api/verify_import_key", {"POST"}, "setup_api_verify_import_key", setup_api_verify_import_key);
  routes.add("/setup/api/finish_import", {"POST"}, "setup_api_finish_import", setup_api_finish_import);
  routes.add("/setup/api/test_postgres", {"POST"}, "setup_api_test_postgres", setup_api_test_postgres);
  routes.add("/setup/api/test_smtp", {"POST"}, "setup_api_test_smtp", setup_api_test_smtp);
  routes.add("/setup/api/test_gotify", {"POST"}, "setup_api_test_gotify", setup_api_test_gotify);
  routes.add("/setup/api/test_backup_server", {"POST"}, "setup_api_test_backup_server", setup_api_test_backup_server);
}

}  // namespace brenmoor::app::setup
