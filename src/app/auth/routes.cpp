/*
 * Serves sign-in, sign-out, password reset by mail and the JSON account endpoints, and re-checks
 * the session on requests. login fills the session with user, role, permissions and id and records
 * it in the store; session_guard then looks that record up, keeps the answer for a few seconds in
 * a mutex-guarded cache, and refreshes or strips the session. Handlers that change a password, a
 * block or permissions commit first, then end the account's sessions, then clear the cache, and
 * that order has to be kept. Hooks and routes are attached through register_hooks and
 * register_routes.
 */
#include "app/auth/routes.h"
#include "util/text.h"
#include "app/auth/route_access.h"
#include "app/core/request_ids.h"

#include "app/auth/access.h"
#include "app/auth/landing.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "app/auth/audit.h"
#include "app/auth/confirm.h"
#include "app/auth/device_cookie.h"
#include "app/auth/db.h"
#include "app/auth/internal.h"
#include "app/auth/mail.h"
#include "app/auth/passwords.h"
#include "app/auth/permission_edit.h"
#include "app/auth/permissions.h"
#include "app/auth/reset_link.h"
#include "app/auth/sessions.h"
#include "app/auth/throttle.h"
#include "app/auth/users.h"
#include "app/core/answer_text.h"
#include "metadata/runtime_settings.h"
#include "util/crypto.h"

namespace brenmoor::app::auth {
namespace {
using core::Json;
using core::Request;
using core::Response;

// ---- request helpers ----

//! The language of this request's texts: the session's `lang`, or the default when it is empty.
std::string request_lang(const Request& req) {
  // Only a non-empty string counts as a chosen language; a session that is not an object, or holds
  // another kind of value, falls through to the default.
  const auto& s = req.session();
  if (s.is_object()) {
    auto it = s.find(SESSION_LANG);
    if (it != s.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return detail::DEFAULT_LANG;
}

// Never returns an empty string, so throttle keys and audit details have a value. Requests without
// a known address therefore share the one key "unknown".
std::string client_address(const Request& req) {
  auto a = req.client_address();
  return a.empty() ? "unknown" : a;
}

//! The fields of an account endpoint: a JSON body that holds a value, else the named form fields.
//! A JSON value that is not an object has no fields (answered by the error handler).
Json request_fields(const Request& req, std::initializer_list<const char*> names) {
  const Json* j = req.json();
  // An empty or otherwise falsy JSON body is treated like no JSON at all, and the form fields are
  // read instead.
  if (j && detail::truthy(*j)) {
    if (!j->is_object()) throw std::runtime_error("request body is not a JSON object");
    return *j;
  }
  // Only fields that were sent are copied, so id_field and text_field can still tell an absent
  // field from an empty one.
  Json out = Json::object();
  for (const char* n : names)
    if (auto v = req.form(n)) out[n] = *v;
  return out;
}

//! A text field; absent or null gives "". A non-empty value of another kind is a bad request.
std::string text_field(const Json& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A falsy value of another kind reads as empty text; only a truthy one reaches the throw below.
  if (!detail::truthy(*it)) return "";
  throw std::runtime_error(std::string("field ") + name + " is not text");
}

// A missing id and an unusable one both come back as nullopt, which callers answer with
// bad_user_id. Zero is a valid result, so test the optional itself and handle 0 separately.
std::optional<long long> id_field(const Json& fields) {
  auto it = fields.find("user_id");
  if (it == fields.end()) return std::nullopt;
  // 0 is the configured administrator; an id out of range is a 400, never a database error.
  return core::parse_id(*it, true);
}

// Removes what identifies the user and grants rights, but leaves the language and the dismissed
// onboarding flag, so the sign-in page that follows still speaks the chosen language.
void sign_out_session(Json& s) {
  for (const char* k : {SESSION_USER, SESSION_ROLE, SESSION_PERMISSIONS, SESSION_USER_ID, SESSION_ID, SESSION_ISSUED})
    s.erase(k);
}

// Splits the wait into whole minutes and leftover seconds: 125 gives "2" and "5", 59 gives "0" and
// "59".
std::string wait_text(const std::string& lang, const char* key, int remaining) {
  return detail::tr(lang, key,
                    {{"minutes", std::to_string(remaining / 60)}, {"seconds", std::to_string(remaining % 60)}});
}

// The administrator-only account endpoints answer 403 also to a caller who is not signed in.
std::optional<Response> admin_only(Request& req) {
  // Only the 401 is rewritten below; a different denial from require passes through unchanged, and
  // nullopt lets the handler go on.
  auto denied = require(req, {.admin = true, .json = true});
  if (denied && denied->status == 401) return core::json_error(403, core::ui_text("Access denied."));
  return denied;
}

// Another user's record: refused and audited.
Response record_denied(Request& req, const std::string& target) {
  // The audit row names both the caller and the account aimed at, while the answer carries only
  // the general text and does not repeat the account name.
  log_audit(session_user(req.session()), "access_denied",
            "Access denied: account " + target + " (" + req.method() + " " + req.path() + ")", false);
  return core::json_error(403, core::ui_text("Access denied."));
}

Response bad_user_id() { return core::json_error(400, core::ui_text("Invalid user_id.")); }

// ---- session guard cache ----

struct GuardEntry {
  // Taken from the steady clock, so setting the system time neither prolongs nor shortens an
  // entry's life.
  std::chrono::steady_clock::time_point checked;
  LiveSession state;
};
// The longest a cached answer is used without asking the store again, and so the delay before a
// change that does not clear this cache is noticed. An entry checked at 10.0 s serves until just
// before 13.0 s.
constexpr auto GUARD_TTL = std::chrono::seconds(3);
// Guards g_guard_cache; hold it for each access to the map, and not while querying the database.
std::mutex g_guard_mu;
// Keyed by session id, not by user, so one account may have several entries.
std::unordered_map<std::string, GuardEntry> g_guard_cache;

// ---- sign-in and sign-out ----

Response render_login(Request& req, const std::optional<std::string>& error) {
  Json ctx = Json::object();
  if (error) ctx["error"] = *error;
  // The query values only select among fixed texts here and below; an unknown value shows no
  // notice, and nothing from the address is copied into the page.
  if (req.query("reset").value_or("") == "ok") ctx["reset_ok"] = true;
  // Where the setup wizard lands: say what just happened and what to do next.
  const std::string setup = req.query("setup").value_or("");
  if (setup == "ok")
    ctx["setup_notice"] = req.t("Setup is complete. Sign in with the administrator account you just created.");
  else if (setup == "reconfig_ok")
    ctx["setup_notice"] = req.t("The new configuration is saved. Sign in again.");
  else if (setup == "import_ok")
    ctx["setup_notice"] = req.t("The existing installation was imported. Sign in with its administrator account.");
  return core::render_template(req, "login.html", ctx);
}

// Seconds since the epoch with a fraction. Device cookies outlive the process, so their times need
// the system clock; steady clock readings mean nothing after a restart.
double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

//! The sign-in's client: its address and, when its browser holds a valid device cookie for the
//! account, that device.
SignInClient sign_in_client(const Request& req, std::string account, const std::string& address) {
  // The account is moved into the client, so the lines below must read c.account; the parameter no
  // longer holds a usable value.
  SignInClient c{std::move(account), address, std::nullopt};
  // The cookie's name depends on the account, so one browser can hold device cookies for several
  // accounts. Without a cookie the device stays unset.
  if (auto v = req.cookie(device_cookie_name(c.account)))
    c.device = read_device_cookie(req.app().config().session_key, *v, c.account, wall_clock_now());
  return c;
}

//! A fresh device cookie for the browser that just signed in to `account` (HttpOnly, SameSite
//! Strict, Secure where the panel is reached over TLS).
void give_device_cookie(const Request& req, Response& answer, const std::string& account) {
  const auto& cfg = req.app().config();
  // Device cookies are issued with the session key, so without a key none is given and sign-in
  // goes on as usual.
  if (cfg.session_key.empty()) return;
  try {
    answer.set_cookie(device_cookie_name(account), issue_device_cookie(cfg.session_key, account, wall_clock_now()),
                      true, cfg.secure_cookie || req.forwarded_https(), DEVICE_COOKIE_LIFETIME, "Strict");
  } catch (const std::exception& e) {
    // The user is already signed in at this point, so a cookie that cannot be made is logged and
    // does not spoil the answer.
    spdlog::warn("login: no device cookie: {}", e.what());
  }
}

// GET shows the form. POST runs in a fixed order: throttle check, password check, session fields,
// a new stored session, then the success record, audit row and redirect. Every way out after the
// throttle check, except a session that could not be recorded, reports its outcome through
// record_sign_in.
Response login(Request& req) {
  auto& s = req.session();
  if (req.method() != "POST") {
    // Only the two supported codes are stored; another value leaves the session's language as it
    // was.
    if (auto l = req.query("lang"); l && (*l == "en" || *l == "pl")) s[SESSION_LANG] = *l;
    return render_login(req, std::nullopt);
  }
  // The name is trimmed, but the password is taken exactly as typed.
  const std::string username = detail::trim(req.form("username").value_or(""));
  const std::string password = req.form("password").value_or("");
  const std::string address = client_address(req);
  const std::string details = "IP: " + address + ", username: " + username;

  // Lower-casing makes "Anna" and "anna" one account for throttling and for the device cookie,
  // while verify_user still gets the name as typed.
  const SignInClient client = sign_in_client(req, util::lower_ascii(username), address);
  const SignInCheck check = check_sign_in(client);
  // A refused attempt returns before verify_user, so while the wait lasts even the right password
  // is not tried and the answer reveals nothing about it.
  if (!check.allowed) {
    record_sign_in(client, check, SignInOutcome::refused);
    log_audit(std::nullopt, "login_failed_rate_limit", details, false, address);
    return render_login(req, wait_text(request_lang(req),
                                       check.account_wide
                                           ? "Too many failed attempts. Try again in {minutes}min {seconds}s, or "
                                             "sign in from a browser that signed in to this account before."
                                           : "Too many failed attempts. Try again in {minutes}min {seconds}s.",
                                       check.wait));
  }
  auto result = verify_user(username, password);
  // The page shows one text whatever made verify_user refuse, so it does not reveal whether the
  // name exists.
  if (!result.ok) {
    record_sign_in(client, check, SignInOutcome::wrong_password);
    log_audit(std::nullopt, "login_failed", details, false, address);
    return render_login(req, detail::tr(request_lang(req), "Wrong username or password."));
  }
  // From here on the name given by verify_user is used, not the typed one, so the queries and the
  // session agree on its spelling.
  const std::string user = *result.username;
  // A missing or empty role counts as "user", so an incomplete record does not gain rights.
  const std::string role = _normalized_role(result.role && !result.role->empty() ? *result.role : "user");
  s[SESSION_USER] = user;
  s[SESSION_ROLE] = role;
  // Administrators hold null instead of a permission list, and for them the list is not loaded at
  // all.
  s[SESSION_PERMISSIONS] = role == "admin" ? Json(nullptr) : load_user_permissions(user);
  long long user_id = 0;
  std::string lang = detail::DEFAULT_LANG;
  // The id and language are extras at this point: if they cannot be read, sign-in continues with
  // id 0 and the default language. The inner try keeps an id already read when only the language
  // query fails.
  try {
    auto tx = open_metadata();
    auto ids = tx.exec("SELECT id FROM users WHERE username=$1", {db::txt(user)});
    if (!ids.empty()) user_id = db::as_int(ids[0][0]);
    try {
      auto langs = tx.exec("SELECT language FROM users WHERE username=$1", {db::txt(user)});
      if (!langs.empty() && langs[0][0]) {
        auto l = detail::trim(*langs[0][0]);
        if (!l.empty()) lang = l;
      }
    } catch (const std::exception&) {
      lang = detail::DEFAULT_LANG;
    }
  } catch (const std::exception&) {
    user_id = 0;
    lang = detail::DEFAULT_LANG;
  }
  // Stays 0 when the name has no row in users; the account endpoints take 0 to mean the configured
  // account.
  s[SESSION_USER_ID] = user_id;
  s[SESSION_LANG] = lang;
  // A new id on every sign-in: a session id planted before it is worth nothing.
  end_session(s);
  try {
    // Must follow end_session, and needs the id settled above. If the session cannot be recorded,
    // the sign-in is undone, because session_guard relies on that record.
    start_session(s, user, user_id, address);
  } catch (const std::exception& e) {
    spdlog::error("login: the session could not be recorded: {}", e.what());
    // Takes back the fields set above, so a half-finished sign-in leaves no user in the session.
    // The language stays and is used for the error text.
    sign_out_session(s);
    return render_login(req, detail::tr(request_lang(req), "An error occurred. Contact the administrator."));
  }
  // Success is reported only once the session exists, so a failure in start_session does not count
  // as a completed sign-in.
  record_sign_in(client, check, SignInOutcome::success);
  log_audit(user, "login", "Role: " + role, true, address);
  // A failed reload of the settings is only logged; the user stays signed in.
  try {
    metadata::load_runtime_settings();
  } catch (const std::exception& e) {
    spdlog::warn("login: przeładowanie ustawień nie powiodło się: {}", e.what());
  }
  // The target is worked out from the session, so role and permissions have to be in place by now.
  auto answer = core::redirect(landing_path(s));
  // Uses the lower-cased account of the client, the same value sign_in_client looks the cookie up
  // by next time.
  give_device_cookie(req, answer, client.account);
  return answer;
}

// Without this a cached "live" answer could keep honouring the session id for up to GUARD_TTL
// after sign-out.
void forget_guard_entry(const Json& s) {
  auto it = s.find(SESSION_ID);
  if (it == s.end() || !it->is_string()) return;
  std::lock_guard lock(g_guard_mu);
  g_guard_cache.erase(it->get<std::string>());
}

Response logout(Request& req) {
  auto& s = req.session();
  // The audit row comes first, while the session still names the user.
  log_audit(session_user(s), "logout", "User logged out", true);
  end_session(s);
  // Reads the session id, which sign_out_session erases, so it has to run before that call.
  forget_guard_entry(s);
  sign_out_session(s);
  return core::redirect("/");
}

// ---- password reset ----

std::string new_reset_token() {
  // Sixteen random bytes become 32 hex digits. The two masks fix six bits in the layout of a
  // version 4 UUID without dashes, leaving 122 random bits: 0xab in byte 6 becomes 0x4b, and 0xff
  // in byte 8 becomes 0xbf.
  auto b = util::random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  return util::hex_encode(b);
}

//! The panel's own address for links: app_base_url when set, else the address the request came
//! to when its host is this machine's, else the listening address.
std::string reset_base_url(const Request& req) {
  ResetLinkInputs in;
  in.app_base_url = metadata::_opt("app_base_url", std::string());
  in.request_host = req.host();
  const char* env_host = std::getenv("KELTO_WAITRESS_HOST");
  in.listen_host = env_host ? env_host : "127.0.0.1";
  const char* env_port = std::getenv("KELTO_WAITRESS_PORT");
  // An unset, empty or "0" port falls back to 8444; port 0 asks the system for a free port and
  // could not be used in a link.
  in.listen_port = env_port && *env_port && std::string_view(env_port) != "0" ? env_port : "8444";
  in.forwarded_proto = req.forwarded_https() ? "https" : "";
  in.machine_name = machine_host_name();
  // Captures the request by reference, which holds because `in` is local and gone before the
  // request is.
  in.is_own_host = [&req](std::string_view authority, int default_port) {
    return req.app().is_own_host(authority, default_port);
  };
  return reset_link_base(in);
}

//! The account's own language for its mail; `fallback` (the asking page's) when it has none.
std::string recipient_language(db::Conn& conn, long long user_id, const std::string& fallback) {
  try {
    auto rows = conn.exec("SELECT language FROM users WHERE id=$1", {db::num(user_id)});
    if (!rows.empty() && rows[0][0]) {
      // Trimmed and lower-cased before comparing, so " PL " gives "pl"; "de" or an empty value
      // gives the fallback.
      const std::string lang = util::lower_ascii(detail::trim(*rows[0][0]));
      if (lang == "en" || lang == "pl") return lang;
    }
  } catch (const db::Error& e) {
    if (!is_class42(e)) throw;  // an older table without the column
  }
  return fallback;
}

// Counts the request against both throttles, looks the address up, stores a token's hash and mails
// the token itself. The order keeps a known and an unknown address alike up to the lookup.
Response forgot_password(Request& req) {
  if (req.method() != "POST") return core::render_template(req, "forgot_password.html");
  const std::string lang = request_lang(req);
  auto page_error = [&](const std::string& key, const std::map<std::string, std::string>& values = {}) {
    return core::render_template(req, "forgot_password.html", Json{{"error", detail::tr(lang, key, values)}});
  };
  const std::string email = detail::trim(req.form("email").value_or(""));
  if (email.empty()) return page_error("Please enter your email address.");
  const std::string address = client_address(req);
  // Lower-cased like the comparison in the query, so changing the case of an address does not open
  // a fresh allowance.
  const std::string account = util::lower_ascii(email);
  // Two separate limits: one per asking address, one per mailbox asked about. Passing only one of
  // them is not enough, and the longer wait is shown: 40 s and 125 s give 2min 5s.
  auto by_address = reset_request_throttle().check_rate_limit(address);
  auto by_account = reset_account_throttle().check_rate_limit(account);
  if (!by_address.first || !by_account.first) {
    const int remaining = std::max(by_address.second, by_account.second);
    return page_error(
        "Too many requests. Try again in {minutes}min {seconds}s.",
        {{"minutes", std::to_string(remaining / 60)}, {"seconds", std::to_string(remaining % 60)}});
  }
  // Recorded before the lookup and always as a failure, so each request uses up allowance whether
  // or not the address belongs to an account.
  reset_request_throttle().record_login_attempt(address, false);
  reset_account_throttle().record_login_attempt(account, false);
  try {
    auto conn = open_metadata();
    std::vector<db::Row> rows;
    {
      // This transaction only reads, so it needs no commit; its block ends before the token's own
      // transaction starts on the same connection.
      db::Transaction tx(conn);
      try {
        rows = tx.exec(
            "SELECT id, username, email FROM users WHERE LOWER(TRIM(email)) = LOWER($1) AND "
            "TRIM(COALESCE(email, '')) != ''",
            {db::txt(email)});
      } catch (const db::Error& e) {
        if (!is_class42(e)) throw;
        return page_error(
            "Password recovery is not configured (email column missing). Contact the administrator.");
      }
    }
    // Known and unknown addresses get the same page.
    if (!rows.empty()) {
      const long long user_id = db::as_int(rows[0][0]);
      const std::string username = rows[0][1].value_or("");
      // The mail goes to the address stored with the account, not to the text typed into the form.
      const std::string stored = detail::trim(rows[0][2].value_or(""));
      const std::string token = new_reset_token();
      {
        db::Transaction tx(conn);
        // Only the SHA-256 of the token is stored, so the table's contents cannot be used as
        // links. Expiry is kept in UTC, as the check in reset_password expects, one hour ahead.
        tx.exec(
            "INSERT INTO password_reset_tokens (token, user_id, expires_at) "
            "VALUES ($1, $2, (CURRENT_TIMESTAMP AT TIME ZONE 'UTC') + INTERVAL '1 hour')",
            {db::txt(util::sha256_hex(token)), db::num(user_id)});
        // Committed before the mail is sent, so a link that arrives quickly already has its row.
        tx.commit();
      }
      const std::string base = reset_base_url(req);
      // Logs the base address and path only; the token must stay out of the log.
      spdlog::info("forgot_password: wygenerowany link resetu: {}/reset_password", base);
      send_password_reset_email(stored, base + "/reset_password?token=" + token, username,
                                recipient_language(conn, user_id, lang));
    }
  } catch (const std::exception& e) {
    spdlog::error("Forgot-credentials email flow failed: {}", e.what());
    // Failures in the database or in sending the mail end here with one general text, while the
    // cause goes to the log.
    return page_error("An error occurred. Contact the administrator.");
  }
  return core::render_template(req, "forgot_password.html", Json{{"success", true}});
}

Response reset_password(Request& req) {
  // The address is looked at first, then the form. Without a token in either there is nothing to
  // reset, and the visitor is sent to the sign-in page.
  std::string token = req.query("token").value_or("");
  if (token.empty()) token = req.form("token").value_or("");
  if (token.empty()) return core::redirect("/");
  // The form posts back to this address, so the token is never written into the page.
  auto page = [&](std::optional<std::string> error) {
    // The template learns only that a token exists, not its value.
    Json ctx{{"has_token", true}};
    if (error) ctx["error"] = *error;
    auto r = core::render_template(req, "reset_password.html", ctx);
    r.set_header("Cache-Control", "no-store");  // its address holds the token
    return r;
  };
  if (req.method() != "POST") return page(std::nullopt);
  // Blanks around the new password are dropped before it is compared, checked and hashed, so " abc
  // " and "abc" count as equal here.
  const std::string pw = detail::trim(req.form("new_password").value_or(""));
  const std::string confirm = detail::trim(req.form("new_password_confirm").value_or(""));
  // The checks on the typed password come before the token is touched, so a typing mistake does
  // not use up the link.
  if (pw.empty()) return page(core::ui_text("Enter the new password."));
  if (pw != confirm) return page(core::ui_text("The password and its confirmation must be identical."));
  if (auto [ok, message] = validate_password_strength(pw); !ok) return page(core::ui_text("Weak password: ") + message);
  bool used = false;
  std::string reset_user;
  try {
    // Hashed before the transaction opens: a hashing failure leaves the token unused, and the row
    // is not held locked during slow work.
    const std::string hash = hash_password(pw);
    auto conn = open_metadata();
    db::Transaction tx(conn);
    // Taking the row out is the check: a token works once, also under concurrent use.
    auto rows = tx.exec(
        "DELETE FROM password_reset_tokens WHERE token = $1 AND expires_at > (CURRENT_TIMESTAMP AT TIME ZONE "
        "'UTC') "
        "RETURNING user_id",
        {db::txt(util::sha256_hex(token))});
    // No row means an unknown, used or expired token; nothing is changed, and `used` stays false.
    if (!rows.empty()) {
      const long long user_id = db::as_int(rows[0][0]);
      tx.exec("UPDATE users SET password_hash = $1 WHERE id = $2", {db::txt(hash), db::num(user_id)});
      // Other links still open for the same account are withdrawn too, so an older mail cannot
      // change the password again.
      tx.exec("DELETE FROM password_reset_tokens WHERE user_id = $1", {db::num(user_id)});
      auto names = tx.exec("SELECT username FROM users WHERE id = $1", {db::num(user_id)});
      if (!names.empty()) reset_user = names[0][0].value_or("");
      // Spending the token, setting the password and withdrawing other links take effect together,
      // or not at all.
      tx.commit();
      used = true;
    }
  } catch (const std::exception& e) {
    spdlog::error("Reset-token handling failed: {}", e.what());
    return page(core::ui_text("An error occurred. Try again."));
  }
  if (!used) return page(core::ui_text("The link has expired or is not valid. Ask for a new link."));
  // Runs after the commit: a session opened with the old password just before it is ended too, and
  // afterwards the old password no longer opens one.
  if (!reset_user.empty()) end_user_sessions(reset_user);
  clear_session_guard_cache();
  log_audit(reset_user, "password_reset", "Password reset through the mailed link for user: " + reset_user, true);
  auto done = core::redirect("/?reset=ok");
  // This address may have been requested with the token in it, so the redirect must not be cached
  // either.
  done.set_header("Cache-Control", "no-store");
  return done;
}

// ---- account endpoints ----

Response api_change_password(Request& req) {
  // Checks the input, then the right to manage the target account, then the current password if
  // the account is the caller's own, and writes last. Id 0 takes a separate path, because the
  // configured account may have no row in users.
  auto& s = req.session();
  if (auto denied = require(req, {.json = true})) return *denied;
  Json f = request_fields(req, {"user_id", "current_password", "new_password", "new_password_confirm"});
  auto uid = id_field(f);
  if (!uid) return bad_user_id();
  const std::string pw = detail::trim(text_field(f, "new_password"));
  const std::string confirm = detail::trim(text_field(f, "new_password_confirm"));
  if (pw.empty()) return core::json_error(400, core::ui_text("The password cannot be empty."));
  if (pw != confirm) return core::json_error(400, core::ui_text("The password and its confirmation must be the same."));
  if (auto [ok, message] = validate_password_strength(pw); !ok)
    return core::json_error(400, core::ui_text("Weak password: ") + message);

  // Changing one's own password needs the current one: a session left open is not enough.
  auto require_current = [&](const std::string& target) -> std::optional<Response> {
    // When the target is someone else's account, _can_manage_user_record has already decided, and
    // no current password is asked for.
    if (target != session_user(s).value_or("")) return std::nullopt;
    // The limit is tested before the password, so the endpoint cannot be used for unlimited
    // guesses from an open session.
    if (auto refused = own_password_throttled(req, target)) return refused;
    const std::string current = text_field(f, "current_password");
    // An empty current password counts as a failed check without calling verify_user, and it is
    // recorded like a wrong one.
    if (current.empty() || !verify_user(target, current).ok) {
      record_own_password_check(req, target, false);
      return core::json_error(400, core::ui_text("The current password is not correct."));
    }
    record_own_password_check(req, target, true);
    return std::nullopt;
  };
  std::string target;
  if (*uid == 0) {
    target = detail::configured_username();
    if (!_can_manage_user_record(s, target)) return record_denied(req, target);
    if (auto bad = require_current(target)) return *bad;
    auto conn = open_metadata();
    db::Transaction tx(conn);
    auto rows = tx.exec("SELECT id FROM users WHERE username=$1", {db::txt(target)});
    // If the configured account has a row, its hash is replaced. Otherwise add_user below creates
    // one with the admin role, and the new password then lives in the database.
    if (!rows.empty()) {
      tx.exec("UPDATE users SET password_hash=$1 WHERE username=$2", {db::txt(hash_password(pw)), db::txt(target)});
      tx.commit();
    } else {
      tx.commit();
      add_user(target, pw, "admin");
    }
  } else {
    auto conn = open_metadata();
    db::Transaction tx(conn);
    auto rows = tx.exec("SELECT username FROM users WHERE id=$1", {db::num(*uid)});
    if (rows.empty()) return core::json_error(404, core::ui_text("User not found."));
    target = rows[0][0].value_or("");
    if (!_can_manage_user_record(s, target)) return record_denied(req, target);
    // Ends the lookup's transaction before the password check, so none is open while that runs;
    // the write gets its own.
    tx.commit();
    if (auto bad = require_current(target)) return *bad;
    db::Transaction update(conn);
    update.exec("UPDATE users SET password_hash=$1 WHERE id=$2", {db::txt(hash_password(pw)), db::num(*uid)});
    update.commit();
  }
  // Follows the committed change, so a session opened with the old password in the meantime is
  // covered too. The cache goes next, or ended sessions could pass session_guard for up to three
  // seconds.
  end_user_sessions(target, &s);
  clear_session_guard_cache();
  log_audit(session_user(s), "password_change", "Password changed for user: " + target, true);
  return core::json(Json{{"ok", true}});
}

// Flips the stored flag instead of taking the wanted state, so sending the same request twice
// restores the starting state. The answer's "blocked" gives the state reached.
Response api_toggle_block(Request& req) {
  auto& s = req.session();
  if (auto denied = admin_only(req)) return *denied;
  Json f = request_fields(req, {"user_id"});
  auto uid = id_field(f);
  if (!uid) return bad_user_id();
  if (*uid == 0)
    return core::json_error(
        400, core::ui_text("The configured account cannot be blocked (change its password first: it is then stored in the database)."));
  auto conn = open_metadata();
  bool now_blocked = false;
  std::string name;
  try {
    db::Transaction tx(conn);
    // A null flag reads as not blocked, so the first call on such a row blocks the account.
    auto rows = tx.exec("SELECT username, COALESCE(blocked, false) FROM users WHERE id=$1", {db::num(*uid)});
    if (rows.empty()) return core::json_error(404, core::ui_text("User not found."));
    name = rows[0][0].value_or("");
    // Keeps an administrator from locking themselves out; it is decided on the stored name of the
    // row, before anything is written.
    if (name == session_user(s).value_or(""))
      return core::json_error(400, core::ui_text("You cannot block your own account."));
    now_blocked = !db::as_bool(rows[0][1]);
    tx.exec("UPDATE users SET blocked=$1 WHERE id=$2", {db::boolean(now_blocked), db::num(*uid)});
    tx.commit();
  } catch (const db::Error& e) {
    // Class 42 errors are taken as a missing column and get a clear answer; other database errors
    // go on to the caller.
    if (!is_class42(e)) throw;
    return core::json_error(500, core::ui_text("The users table has no blocked column."));
  }
  // Only blocking ends sessions. The cache is cleared in both cases, so the next request sees the
  // new state.
  if (now_blocked) end_user_sessions(name);
  clear_session_guard_cache();
  log_audit(session_user(s), "user_block",
            std::string(now_blocked ? "Blocked" : "Unblocked") + " user: " + name, true);
  return core::json(Json{{"ok", true}, {"blocked", now_blocked}});
}

Response api_me(Request& req) {
  const auto& s = req.session();
  auto user = session_user(s);
  // The user is read above but dereferenced only below this check, which turns away a caller who
  // is not signed in.
  if (auto denied = require(req, {.json = true})) return *denied;
  // The session's id is the starting value, or null without one; the row in users replaces it when
  // found.
  Json id = s.contains(SESSION_USER_ID) ? s[SESSION_USER_ID] : Json(nullptr);
  std::string email;
  // A store that cannot be read is not an error here: the answer then holds the session's id and
  // an empty e-mail.
  try {
    auto conn = open_metadata();
    auto rows = conn.exec("SELECT id, email FROM users WHERE username=$1", {db::txt(*user)});
    if (!rows.empty()) {
      id = db::as_int(rows[0][0]);
      if (rows[0][1]) email = detail::trim(*rows[0][1]);
    }
  } catch (const std::exception&) {
  }
  return core::json(Json{{"user_id", id}, {"username", *user}, {"email", email}});
}

Response api_dismiss_server_onboarding(Request& req) {
  auto& s = req.session();
  if (auto denied = require(req, {.json = true})) return *denied;
  // Kept in the session only, and not among the fields sign_out_session erases, so it outlasts a
  // sign-out in the same browser session.
  s[SESSION_DISMISS_ONBOARDING] = true;
  return core::json(Json{{"ok", true}});
}

Response api_update_permissions(Request& req) {
  auto& s = req.session();
  if (auto denied = admin_only(req)) return *denied;
  // The form's field names are these plus one per permission section, a list known only from
  // PERMISSION_SECTIONS. That is why request_fields, with its fixed list, is not used here.
  std::vector<const char*> names{"user_id", "allowed_databases", "allowed_servers"};
  Json f;
  {
    const Json* j = req.json();
    if (j && detail::truthy(*j)) {
      if (!j->is_object()) throw std::runtime_error("request body is not a JSON object");
      f = *j;
    } else {
      f = Json::object();
      for (const auto& sec : PERMISSION_SECTIONS)
        if (auto v = req.form(sec.key)) f[std::string(sec.key)] = *v;
      for (const char* n : names)
        if (auto v = req.form(n)) f[n] = *v;
    }
  }
  auto uid = id_field(f);
  if (!uid) return bad_user_id();
  if (*uid == 0) return core::json_error(400, core::ui_text("The configured administrator’s rights cannot be edited."));
  // The fields are checked and turned into text before the database is opened, so input that is
  // refused costs no connection and changes nothing.
  auto edit = build_permissions_from_fields(f);
  if (!edit.error.empty()) return core::json_error(400, core::ui_text(edit.error));
  const std::string text = serialize_permissions(edit.permissions);
  std::string audit_name;
  auto conn = open_metadata();
  try {
    db::Transaction tx(conn);
    auto rows = tx.exec("SELECT username FROM users WHERE id=$1", {db::num(*uid)});
    if (rows.empty()) return core::json_error(404, core::ui_text("User not found."));  // nothing was saved
    audit_name = rows[0][0].value_or("");
    tx.exec("UPDATE users SET permissions=$1 WHERE id=$2", {db::txt(text), db::num(*uid)});
    tx.commit();
    // Comes after the commit, so a session started from now on loads the new rights.
    if (!rows.empty()) end_user_sessions(audit_name, &s);
  } catch (const db::Error& e) {
    if (!is_class42(e)) throw;
    return core::json_error(500, core::ui_text("The users table has no permissions column."));
  }
  clear_session_guard_cache();
  log_audit(session_user(s), "permission_change",
            "Permissions changed for user: " + audit_name + ", permissions: " + text, true);
  return core::json(Json{{"ok", true}});
}

bool names_missing_email_column(const std::string& message) {
  // Matches the server's message in English or Polish, since its language depends on the server's
  // locale. For example, column "email" of relation "users" does not exist meets the first test,
  // while an unquoted "column email" is enough by itself.
  auto m = util::lower_ascii(message);
  auto has = [&](const char* x) { return m.find(x) != std::string::npos; };
  return (has("column") && has("email") && has("does not exist")) ||
         (has("kolumna") && has("email") && has("nie istnieje")) || has("column email");
}

// Tries the update first and, if the database says the email column is missing, adds it and writes
// again. An empty e-mail is stored as NULL, which clears the address.
Response api_update_user_email(Request& req) {
  auto& s = req.session();
  if (auto denied = require(req, {.json = true})) return *denied;
  Json f = request_fields(req, {"user_id", "email"});
  auto uid = id_field(f);
  if (!uid) return bad_user_id();
  std::optional<std::string> email;
  {
    auto t = detail::trim(text_field(f, "email"));
    if (!t.empty()) email = t;
  }
  if (*uid == 0) return core::json_error(400, core::ui_text("The configured account’s e-mail cannot be edited here."));
  auto conn = open_metadata();
  try {
    db::Transaction tx(conn);
    auto rows = tx.exec("SELECT username FROM users WHERE id=$1", {db::num(*uid)});
    if (rows.empty()) return core::json_error(404, core::ui_text("User not found."));
    const std::string owner = rows[0][0].value_or("");
    // Decided on the owner's name read from the row, before any write; callers who may not manage
    // that account are refused and audited.
    if (!_can_manage_user_record(s, owner)) return record_denied(req, owner);
    tx.exec("UPDATE users SET email=$1 WHERE id=$2", {db::maybe_txt(email), db::num(*uid)});
    tx.commit();
    return core::json(Json{{"ok", true}});
  } catch (const db::Error& e) {
    if (!is_class42(e)) throw;
    const std::string msg = e.what();
    // Other class 42 errors stop here with a 500. Only a missing email column falls through to the
    // repair below, and the UPDATE is the one query above that names that column, so the ownership
    // check has passed by then.
    if (!names_missing_email_column(msg)) {
      spdlog::error("api_update_user_email: ProgrammingError: {}", msg);
      return core::json_error(500, core::ui_text("A server error occurred."));
    }
  }
  try {
    spdlog::info("api_update_user_email: dodawanie kolumny email do tabeli users");
    {
      // The new column is committed by itself, so it stays even if the update that follows fails,
      // and the next attempt finds it.
      db::Transaction tx(conn);
      tx.exec("ALTER TABLE users ADD COLUMN email VARCHAR(255)");
      tx.commit();
    }
    {
      db::Transaction tx(conn);
      tx.exec("UPDATE users SET email=$1 WHERE id=$2", {db::maybe_txt(email), db::num(*uid)});
      tx.commit();
    }
    spdlog::info("api_update_user_email: kolumna email dodana i zaktualizowana dla user_id={}", *uid);
    return core::json(Json{{"ok", true}});
  } catch (const std::exception& e) {
    spdlog::error("api_update_user_email: błąd dodawania kolumny email: {}", e.what());
    return core::json_error(500, core::ui_text("The email column could not be added."));
  }
}

// Can be called repeatedly: an existing column is answered as success with a different message.
// The inner catch handles a refused ALTER, the outer one a failure to reach the database.
Response api_ensure_email_column(Request& req) {
  if (auto denied = admin_only(req)) return *denied;
  try {
    auto conn = open_metadata();
    try {
      db::Transaction tx(conn);
      tx.exec("ALTER TABLE users ADD COLUMN email VARCHAR(255)");
      tx.commit();
    } catch (const db::Error& e) {
      // Recognised by SQLSTATE: a Polish "nie istnieje" must not read as "exists".
      if (e.sqlstate() == "42701")
        return core::json(Json{{"ok", true}, {"message", core::ui_text("The email column already exists.")}});
      spdlog::error("api_ensure_email_column: błąd: {}", e.what());
      return core::json_error(500, core::ui_text("The column could not be added."));
    }
    spdlog::info("api_ensure_email_column: kolumna email dodana");
    return core::json(Json{{"ok", true}, {"message", core::ui_text("The email column was added.")}});
  } catch (const std::exception& e) {
    spdlog::error("api_ensure_email_column: wyjątek: {}", e.what());
    return core::json_error(500, core::ui_text("A server error occurred."));
  }
}

Response api_set_language(Request& req) {
  auto& s = req.session();
  if (auto denied = require(req, {.json = true})) return *denied;
  const auto ct = util::lower_ascii(req.header("Content-Type").value_or(""));
  // A substring test, so "application/json; charset=utf-8" is accepted as well.
  if (ct.find("application/json") == std::string::npos)
    return core::json_error(415, "Unsupported Media Type");
  const Json* j = req.json();
  if (!j) return core::json_error(400, "Bad Request");
  // A falsy body such as null is read as an empty object, which leads to the default language
  // below.
  Json body = detail::truthy(*j) ? *j : Json::object();
  if (!body.is_object()) throw std::runtime_error("request body is not a JSON object");
  std::string lang = util::lower_ascii(detail::trim(text_field(body, "language")));
  // An unsupported code is replaced, not refused; the answer's "language" tells the caller which
  // one was set.
  if (lang != "en" && lang != "pl") lang = detail::DEFAULT_LANG;
  // Set before the database is tried, so the choice holds for this session even when it cannot be
  // saved.
  s[SESSION_LANG] = lang;
  try {
    auto conn = open_metadata();
    db::Transaction tx(conn);
    // Stays unset when the session holds no whole-number id. The query then compares with NULL,
    // matches no row and changes nothing.
    std::optional<std::string> uid;
    if (auto it = s.find(SESSION_USER_ID); it != s.end())
      if (auto n = detail::to_whole_number(*it)) uid = std::to_string(*n);
    try {
      tx.exec("UPDATE users SET language=$1 WHERE id=$2::integer", {db::txt(lang), db::maybe_txt(uid)});
      tx.commit();
    } catch (const db::Error& e) {
      // A class 42 error, such as a missing language column, is passed over silently; others reach
      // the outer catch and are logged.
      if (!is_class42(e)) throw;
    }
  } catch (const std::exception& e) {
    spdlog::warn("api_set_language: {}", e.what());
  }
  return core::json(Json{{"ok", true}, {"language", lang}});
}

}  // namespace

// Runs before the handlers and returns nullopt to let the request continue. An ended session is
// not refused here but stripped, so the route's own rule answers it as signed out; only an
// unreadable store with no earlier answer ends the request, with 503.
std::optional<Response> session_guard(Request& req) {
  auto& s = req.session();
  auto user = session_user(s);
  if (!user) return std::nullopt;
  auto sid = s.find(SESSION_ID);
  if (sid == s.end() || !sid->is_string()) {
    sign_out_session(s);  // signed before sessions could be ended: not honoured
    return std::nullopt;
  }
  // A copy, because sign_out_session below erases the field the iterator points to.
  const std::string key = sid->get<std::string>();
  // Read before the store is asked, so time spent on the lookup counts towards the entry's age.
  const auto now = std::chrono::steady_clock::now();
  // `state` is an answer fresh enough to use at once; `stale` is an older one kept aside in case
  // the store cannot be read.
  std::optional<LiveSession> state;
  std::optional<LiveSession> stale;
  {
    // The lock is released before look_up_session, so a slow database does not hold up other
    // sessions. Two requests with the same id may both look it up, and the later one overwrites
    // the entry.
    std::lock_guard lock(g_guard_mu);
    auto it = g_guard_cache.find(key);
    if (it != g_guard_cache.end()) {
      if (now - it->second.checked < GUARD_TTL)
        state = it->second.state;
      else
        stale = it->second.state;
    }
  }
  if (!state) {
    // An empty result means the store gave no answer, which differs from a state with live =
    // false.
    state = look_up_session(s);
    if (!state) {
      // The store cannot be read: the last answer stands for a while, else nothing is granted.
      if (!stale) {
        const std::string message = req.t("The metadata database cannot be reached.");
        return req.wants_json() ? core::json_error(503, message) : core::text(message, 503);
      }
      // The entry's time is not renewed, so the next request asks the store again.
      state = stale;
    } else {
      std::lock_guard lock(g_guard_mu);
      // A plain bound on memory: beyond 10000 entries the whole map is dropped, and later requests
      // fill it again from the store.
      if (g_guard_cache.size() > 10000) g_guard_cache.clear();
      g_guard_cache[key] = GuardEntry{now, *state};
    }
  }
  // Ended sessions are cached as well, so a browser repeating an old id does not cause a query
  // each time.
  if (!state->live) {
    sign_out_session(s);
    return std::nullopt;
  }
  // Rights come from the user store on every request, never from the cookie.
  s[SESSION_ROLE] = state->role;
  // Replaces what login stored, so changed rights reach a running session without a new sign-in.
  s[SESSION_PERMISSIONS] = state->permissions;
  return std::nullopt;
}

// Drops every entry, because the map is keyed by session id and cannot be searched by account. It
// takes the lock itself, so do not call it while holding g_guard_mu.
void clear_session_guard_cache() {
  std::lock_guard lock(g_guard_mu);
  g_guard_cache.clear();
}

void register_hooks(core::WebApp& app) {
  app.add_before_request([](Request& req) -> std::optional<Response> {
    // Makes the client's address known to code that has no request at hand. The peer address set
    // next is the connection's own and may differ, for instance behind a proxy.
    set_request_client_address(client_address(req));
    set_request_peer_address(req.remote_addr());
    return std::nullopt;
  });
  app.add_before_request(session_guard);
  // Routes' access rules run after the session is known, before any body is read.
  app.set_access_check(check_route_access);
}

// No access rule is passed with these routes: the account endpoints check the caller themselves
// through require or admin_only, while the sign-in and reset pages have to stay open to visitors
// who are signed out.
void register_routes(core::RouteTable& routes) {
  routes.add("/", {"GET", "POST"}, "login", login);
  routes.add("/logout", {"GET"}, "logout", logout);
  routes.add("/forgot_password", {"GET", "POST"}, "forgot_password", forgot_password);
  routes.add("/reset_password", {"GET", "POST"}, "reset_password", reset_password);
  routes.add("/api/change_password", {"POST"}, "api_change_password", api_change_password);
  routes.add("/api/toggle_block", {"POST"}, "api_toggle_block", api_toggle_block);
  routes.add("/api/dismiss_server_onboarding", {"POST"}, "api_dismiss_server_onboarding",
             api_dismiss_server_onboarding);
  routes.add("/api/me", {"GET"}, "api_me", api_me);
  routes.add("/api/update_permissions", {"POST"}, "api_update_permissions", api_update_permissions);
  routes.add("/api/update_user_email", {"POST"}, "api_update_user_email", api_update_user_email);
  routes.add("/api/ensure_email_column", {"POST"}, "api_ensure_email_column", api_ensure_email_column);
  routes.add("/api/set_language", {"POST"}, "api_set_language", api_set_language);
  register_landing_routes(routes);
}

}  // namespace brenmoor::app::auth
