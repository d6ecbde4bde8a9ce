/*
 * Saves the application settings form, and also changes account roles, previews backup names and
 * registers the routes. A save checks the permission, then the form as a whole, then the panel
 * address, and only then writes, so a refused form changes no setting. The writes are separate,
 * not one transaction: one that fails is swallowed and the next still runs. While writing, a local
 * wrapper collects the keys whose value differs from before; after the runtime settings are
 * reloaded, that list becomes the audit rows.
 */
#include "app/settings/save_settings.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/request_ids.h"
#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/auth/sessions.h"
#include "app/core/state.h"
#include "app/plans/clock.h"
#include "app/reporting/mail_params.h"
#include "app/settings/app_settings_view.h"
#include "app/settings/save_access.h"
#include "archive/backup_naming.h"
#include "archive/kvz_archive.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "reports/webhook_alerts.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace fs = std::filesystem;

namespace {


// The 19 keys stored as typed (trimmed), in the order they are written.
const char* const kPlainKeys[] = {"active_repository_id", "pg_bin",          "seven_zip",
                                  "pg_dumpall_path",      "active_db_server_id", "kvz_compression_level",
                                  "kvz_compression_workers", "smtp_server",   "smtp_port",
                                  "email_from",           "email_to",        "email_user",
                                  "waitress_host",        "waitress_port",   "waitress_threads",
                                  "proxy_port",           "cert_mode",       "tls_server_name",
                                  "report_header_text"};

// Compares exactly: "On" or "yes" is off. A missing value is off as well, which is how browsers
// send an unticked box.
bool is_flag_on(const std::optional<std::string>& v) { return v && (*v == "on" || *v == "true" || *v == "1"); }

// Twelve digits at most, so stoll cannot overflow. Signs and decimal points are no digits: "-1"
// and "1.5" give nullopt before any range is looked at.
std::optional<long long> whole_number(const std::string& t) {
  if (!util::is_all_digits(t) || t.size() > 12) return std::nullopt;
  return std::stoll(t);
}

bool has_control_char(const std::string& s) {
  // The bytes must be unsigned: where char is signed, the bytes of UTF-8 letters would be
  // negative, fall below 0x20 and have accented text refused. A tab counts as a control character.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool has_blank(const std::string& s) { return s.find_first_of(" \t") != std::string::npos; }

bool is_http_url(const std::string& s) {
  const std::string l = util::lower_ascii(s);
  std::string rest;
  if (l.rfind("https://", 0) == 0) rest = s.substr(8);
  else if (l.rfind("http://", 0) == 0) rest = s.substr(7);
  else return false;
  return !rest.empty() && rest[0] != '/' && !has_blank(s);
}

// Why a value was refused: an English text key and its placeholder values.
struct Reason {
  std::string key;
  core::Json values = core::Json::object();
  // Deliberately usable as an implicit conversion: check_form builds a Refusal from a field name
  // and a plain text, which would not compile if this constructor were explicit.
  Reason(const char* k) : key(k) {}
  Reason(std::string k, core::Json v) : key(std::move(k)), values(std::move(v)) {}
};

// A value that failed its check: the form field and the reason.
struct Refusal {
  // The form name of the field, which the refusal message shows to the user as it is.
  std::string field;
  Reason reason;
};

using Check = std::function<std::optional<Reason>(const std::string&)>;

Check number_in(long long lo, long long hi) {
  // Captures the bounds by value because the function is kept in the static table of field_checks
  // long after this call has ended. Both bounds are allowed: with 1 to 65535, "65535" passes and
  // "65536" is refused.
  return [lo, hi](const std::string& v) -> std::optional<Reason> {
    auto n = whole_number(v);
    if (!n || *n < lo || *n > hi)
      return Reason("a whole number from {min} to {max}", {{"min", std::to_string(lo)}, {"max", std::to_string(hi)}});
    return std::nullopt;
  };
}

// Sets no upper bound of its own; settings_update brings the number into range when it stores it.
std::optional<Reason> any_whole_number(const std::string& v) {
  if (!whole_number(v)) return Reason("a whole number");
  return std::nullopt;
}

std::optional<Reason> no_blanks(const std::string& v) {
  if (has_blank(v)) return Reason("no spaces allowed");
  return std::nullopt;
}

std::optional<Reason> mail_address(const std::string& v) {
  // Asks for no more than an @ somewhere, so several addresses in one field pass too.
  if (v.find('@') == std::string::npos) return Reason("an e-mail address");
  return std::nullopt;
}

std::optional<Reason> http_url(const std::string& v) {
  if (!is_http_url(v)) return Reason("an http:// or https:// address");
  return std::nullopt;
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // fs::status follows symbolic links, so a link to a program is accepted. One execute bit is
  // enough, whoever it belongs to.
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

std::optional<Reason> tool_folder(const std::string& v) {
  std::error_code ec;
  // A relative path would depend on the working directory of the process. With the error code, a
  // missing or unreadable folder gives false instead of an exception.
  if (!fs::path(v).is_absolute() || !fs::is_directory(v, ec)) return Reason("an existing folder (full path)");
  return std::nullopt;
}

std::optional<Reason> tool_program(const std::string& v) {
  if (!fs::path(v).is_absolute() || !is_executable_file(v)) return Reason("an existing program (full path)");
  return std::nullopt;
}

// The check of each typed field (only applied to non-empty values).
const std::vector<std::pair<std::string, Check>>& field_checks() {
  // Built once, at the first call. The order decides which of several wrong fields is reported,
  // since check_form stops at the first. Typed fields not listed, such as cert_mode or email_user,
  // get just the control-character check.
  static const std::vector<std::pair<std::string, Check>> checks = {
      {"active_repository_id", number_in(1, 2147483647)},
      {"active_db_server_id", number_in(1, 2147483647)},
      {"pg_bin", tool_folder},
      {"seven_zip", tool_program},
      {"pg_dumpall_path", tool_program},
      {"kvz_compression_level", number_in(0, 9)},
      {"kvz_compression_workers", number_in(1, 256)},
      {"smtp_server", no_blanks},
      {"smtp_port", number_in(1, 65535)},
      {"email_from", mail_address},
      {"email_to", mail_address},
      {"waitress_host", no_blanks},
      {"waitress_port", number_in(1, 65535)},
      {"waitress_threads", number_in(1, 256)},
      {"proxy_port", number_in(1, 65535)},
      {"tls_server_name", no_blanks},
      {"gotify_url", http_url},
      {"gotify_priority", number_in(0, 10)},
      {"alert_webhook_url", http_url},
      {"report_retention_days", number_in(0, 36500)},
      {"chart_anomaly_drop_percent", any_whole_number},
  };
  return checks;
}

// Program paths are run by the panel: only an administrator may point them elsewhere.
bool is_program_path_key(const std::string& key) {
  // A new setting that holds a program path must be added here as well, otherwise an account with
  // the settings section but no administrator rights could change it.
  return key == "pg_bin" || key == "seven_zip" || key == "pg_dumpall_path";
}

// Returns the first refusal it finds, or nullopt, and stores nothing, so the caller can drop the
// whole form.
std::optional<Refusal> check_form(core::Request& req) {
  // Trims as settings_update does, so the text checked is the text stored. A field that was not
  // sent reads as empty.
  auto field = [&](const std::string& name) { return util::trim(req.form(name).value_or("")); };
  // Every field the save reads: no line breaks or other control characters anywhere.
  std::vector<std::string> names(std::begin(kPlainKeys), std::end(kPlainKeys));
  // A text field added to settings_update belongs in this list too, or it would be stored without
  // the control-character check.
  for (const char* n : {"backup_filename_pattern", "gotify_url", "gotify_token", "gotify_priority",
                        "alert_webhook_url", "report_retention_days", "chart_anomaly_drop_percent", "timezone",
                        "backup_encryption_key", "email_pass", "app_base_url"})
    names.emplace_back(n);
  for (const auto& n : names)
    if (has_control_char(field(n))) return Refusal{n, "no line breaks or control characters"};

  for (const auto& [name, check] : field_checks()) {
    const std::string v = field(name);
    if (v.empty()) continue;
    // Compared before the administrator test, because the form sends these paths back each time:
    // without it, another account could save no setting at all. An unchanged path also skips its
    // check, so a folder that has since vanished does not block the save.
    if (is_program_path_key(name)) {
      // The form shows the path in force (stored, else the default): sent back unchanged it is no change.
      if (v == util::trim(metadata::get_setting("app", name).value_or("")) ||
          v == util::trim(metadata::_opt(name).value_or("")))
        continue;
      if (!auth::_session_is_admin(req))
        return Refusal{name, "left unchanged: only an administrator may change program paths"};
    }
    if (auto reason = check(v)) return Refusal{name, *reason};
  }
  if (const std::string tz = field("timezone"); !tz.empty() && !plans::is_known_timezone(tz)) {
    spdlog::warn("settings_update: invalid timezone '{}' — ignored", tz);
    return Refusal{"timezone", "a time zone name from the list"};
  }
  // settings_update repeats this condition when it writes. The two must stay alike: a marker taken
  // for a key would be refused here or stored there in place of the real key.
  if (const std::string key = field("backup_encryption_key"); !key.empty() && !is_set_marker(key)) {
    // Called for its exception alone; the key it returns is dropped.
    try {
      (void)archive::_ensure_key(archive::ArchiveKey{key});
    } catch (const std::exception&) {
      return Refusal{"backup_encryption_key", "a key of 43 characters as the generator makes it"};
    }
  }
  return std::nullopt;
}

// One audit row per kind of setting a save changed: mail, Gotify, webhook, the archive key, and
// the application settings; the details name the changed settings, never their values.
void audit_settings_changes(const std::optional<std::string>& user, const std::vector<std::string>& changed,
                            bool key_generated) {
  struct Group {
    const char* action;
    std::vector<std::string> keys;
  };
  // The chain below picks the groups by index, so their order is fixed. The last one takes each
  // key that no earlier test claims.
  Group groups[] = {{"settings_mail", {}}, {"settings_gotify", {}}, {"settings_webhook", {}},
                    {"backup_key_change", {}}, {"settings_update", {}}};
  for (const auto& k : changed) {
    // Changed smtp_port, email_to and timezone give two rows: settings_mail with "Changed:
    // smtp_port, email_to" and settings_update with "Changed: timezone".
    Group& g = k.starts_with("smtp_") || k.starts_with("email_") ? groups[0]
               : k.starts_with("gotify_")                       ? groups[1]
               : k.starts_with("alert_webhook_")                ? groups[2]
               : k == "backup_encryption_key"                   ? groups[3]
                                                                : groups[4];
    g.keys.push_back(k);
  }
  for (const auto& g : groups) {
    if (g.keys.empty()) continue;
    std::string names;
    for (const auto& k : g.keys) names += (names.empty() ? "" : ", ") + k;
    // string_view compares the text; == on the two bare pointers would compare addresses.
    if (std::string_view(g.action) == "backup_key_change")
      auth::log_audit(user, key_generated ? "backup_key_generate" : g.action,
                      key_generated ? "A new archive key was generated" : "The archive key was changed", true);
    else
      auth::log_audit(user, g.action, "Changed: " + names, true);
  }
}

void store(const std::string& key, const std::string& value) {
  try {
    metadata::set_setting("app", key, value);
  } catch (const std::exception&) {
    // The store has logged it; the remaining values are still written.
  }
}

}  // namespace

fs::path certificate_folder() { return core::base_dir() / "certs" / "uploaded"; }
fs::path report_logo_folder() { return core::base_dir() / "static" / "uploaded"; }

core::Response settings_update(core::Request& req) {
  if (auto denied = settings_page_denial(req)) return *denied;
  auto field = [&](const std::string& name) { return util::trim(req.form(name).value_or("")); };
  // Which stored values this save really changed, for the audit rows (names only, never values).
  std::vector<std::string> changed;
  // A key never stored held what the form showed for it (its default): saving that back is no change.
  const auto shown = build_app_settings();
  // Gives a shown value the form it has in the store: strings without quotes, booleans as words,
  // numbers as digits. Calling dump on a string would add quotes and make each untouched default
  // look changed.
  auto shown_text = [&shown](const std::string& key) -> std::string {
    auto it = shown.find(key);
    if (it == shown.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return it->dump();
  };
  auto store = [&changed, &shown_text](const std::string& key, const std::string& value) {
    // The old value has to be read before the write, otherwise the new one would be compared with
    // itself.
    const auto stored = metadata::get_setting("app", key);
    const std::string before = stored && !stored->empty() ? *stored : shown_text(key);
    // The qualifier is needed: inside this lambda the plain name means the variable being defined.
    settings::store(key, value);
    const bool flag = value == "true" || value == "false";
    // Flags are compared by meaning, other values by text: a stored "1" saved as "true" is no
    // change, while a port going from "25" to "587" is.
    if (flag ? is_flag_on(before) != (value == "true") : before != value) changed.push_back(key);
  };

  // Stands ahead of the first write. A smtp_port of "70000" ends here with the reason "a whole
  // number from 1 to 65535", itself translated before it goes into the sentence.
  if (auto refused = check_form(req)) {
    req.flash(req.t("Settings not saved: the field {field} must be {reason}.",
                    {{"field", refused->field}, {"reason", req.t(refused->reason.key, refused->reason.values)}}),
              "error");
    return core::redirect("/settings#app-settings");
  }
  // The address that reset links in mails start with: empty (the request's own) or http(s)://.
  const std::string base_url = field("app_base_url");
  if (!base_url.empty() && ((base_url.rfind("http://", 0) != 0 && base_url.rfind("https://", 0) != 0) ||
                            base_url.find_first_of(" \"<>") != std::string::npos || base_url.size() > 300)) {
    req.flash(req.t("Settings not saved: the panel address must start with http:// or https://."), "error");
    return core::redirect("/settings#app-settings");
  }

  // An empty field keeps the stored value, so these settings cannot be cleared through the form.
  for (const char* key : kPlainKeys)
    if (auto v = field(key); !v.empty()) store(key, v);
  store("archive_format", "kvz");
  store("backup_filename_pattern", archive::normalize_pattern(field("backup_filename_pattern")));

  store("gotify_url", field("gotify_url"));
  store("gotify_token", field("gotify_token"));
  const std::string priority = field("gotify_priority");
  // Unlike the plain fields, an emptied priority does not keep the old number but goes back to 5.
  store("gotify_priority", priority.empty() ? "5" : priority);
  // Flags are written at each save, because an unticked box is not sent. A request that leaves the
  // field out therefore switches the setting off.
  store("gotify_enabled", is_flag_on(req.form("gotify_enabled")) ? "true" : "false");

  store("alert_webhook_url", field("alert_webhook_url"));
  store("alert_webhook_enabled", is_flag_on(req.form("alert_webhook_enabled")) ? "true" : "false");
  const auto raw_format = req.form("alert_webhook_format");
  store("alert_webhook_format",
        reports::normalize_webhook_format(raw_format ? nlohmann::ordered_json(*raw_format) : nullptr));

  if (auto days = field("report_retention_days"); util::is_all_digits(days)) store("report_retention_days", days);
  // Clamped to 1 through 99 rather than refused: "150" is stored as 99 and "0" as 1. Going through
  // the number also drops leading zeros.
  if (auto n = whole_number(field("chart_anomaly_drop_percent")))
    store("chart_anomaly_drop_percent", std::to_string(std::max(1LL, std::min(99LL, *n))));
  store("chart_anomaly_highlight", is_flag_on(req.form("chart_anomaly_highlight")) ? "true" : "false");

  const bool verbose = req.form("verbose_logging").value_or("off") == "on";
  store("verbose_logging", verbose ? "true" : "false");
  if (auto tz = field("timezone"); !tz.empty()) store("timezone", tz);

  // Changes the running logger at once, without a restart. The message for switching off is a
  // warning because an info line would no longer pass the new level.
  if (verbose) {
    spdlog::default_logger()->set_level(spdlog::level::info);
    spdlog::info("Szczegółowe logowanie włączone");
  } else {
    spdlog::default_logger()->set_level(spdlog::level::warn);
    spdlog::warn("Szczegółowe logowanie wyłączone (tylko błędy i ostrzeżenia)");
  }

  if (auto key = field("backup_encryption_key"); !key.empty() && !is_set_marker(key))
    store("backup_encryption_key", key);
  const bool generated = req.form("generate_backup_key").value_or("") == "1";
  // Comes after the typed key, so when both are sent the generated one is written last and stays.
  if (generated) store("backup_encryption_key", archive::generate_key());

  if (auto pass = field("email_pass"); !pass.empty()) {
    store("email_pass", pass);
    metadata::log_debug("Hasło SMTP zostało zaktualizowane w bazie");
  }

  // Three cases: a field not sent leaves the setting alone, a filled one is stored, and one sent
  // empty removes the row.
  if (req.form("app_base_url")) {
    if (!base_url.empty()) {
      store("app_base_url", base_url);
    } else {
      // The store keeps no empty values: an emptied field removes the row.
      try {
        auto c = metadata::db::Conn::open(5);
        c.exec("DELETE FROM settings WHERE category = 'app' AND key = 'app_base_url'");
        // The DELETE goes past the settings store, so the cache must be cleared by hand; otherwise
        // the old address could still be read from it.
        metadata::_invalidate_setting_cache("app");
      } catch (const std::exception& e) {
        spdlog::warn("settings_update: app_base_url: {}", e.what());
      }
    }
  }

  // Runs after the last write so that the reload sees the whole form. If it fails, the values are
  // already stored, so the error is logged and the save still counts as done.
  try {
    metadata::load_runtime_settings();
  } catch (const std::exception& e) {
    spdlog::error("settings_update: błąd przeładowania ustawień: {}", e.what());
  }
  audit_settings_changes(auth::session_user(req.session()), changed, generated);
  req.flash(req.t("Application settings saved."), "success");
  return core::redirect("/settings#app-settings");
}

namespace {

// The role endpoint answers with an "error" key, not with the "status" and "message" pair of
// status_answer.
core::Response role_error(int status, const std::string& text) { return core::json(core::Json{{"error", text}}, status); }

// A JSON integer, or the text of a decimal integer (sign and surrounding blanks allowed).
std::optional<long long> user_id_value(const std::optional<nlohmann::json>& v) {
  if (!v) return std::nullopt;
  return core::parse_id(*v, true);  // 0: the configured administrator; out of range: 400
}

}  // namespace

// Role and id are checked before a connection is opened, and the account is read before it is
// changed, because its name is needed for the own-account test, for ending its sessions and for
// the audit row.
core::Response api_change_role(core::Request& req) {
  // Administrators only, answered 403 also to a caller who is not signed in (audited either way).
  if (auto denied = auth::require(req, {.admin = true, .json = true}))
    return denied->status == 401 ? core::json_error(403, core::ui_text("Access denied.")) : *denied;
  const auto source = reporting::_request_field_source();
  auto role_field = source("role");
  // A role that is no string, such as the number 1, becomes empty text and gets the 400 below
  // instead of an exception. " Admin " is accepted and stored as "admin".
  const std::string role = util::lower_ascii(
      util::trim(role_field && role_field->is_string() ? role_field->get<std::string>() : std::string()));
  if (role != "admin" && role != "user") return role_error(400, core::ui_text("Invalid role (admin or user)."));
  const auto user_id = user_id_value(source("user_id"));
  if (!user_id) return role_error(400, core::ui_text("Invalid user_id."));
  // Zero is let through by the parser so that it gets this answer of its own rather than "Invalid
  // user_id."
  if (*user_id == 0) return role_error(400, core::ui_text("The configured account’s role cannot be changed here."));

  auto conn = metadata::db::Conn::open();
  const auto rows = conn.exec("SELECT username FROM users WHERE id=$1", {metadata::db::num(*user_id)});
  if (rows.empty()) return role_error(404, core::ui_text("User not found."));
  const std::string username = rows[0][0].value_or("");
  // The session knows the user by name, so the id is turned into a name first. This keeps
  // administrators from taking away their own rights.
  if (username == auth::session_user(req.session()).value_or(""))
    return role_error(400, core::ui_text("You cannot change your own role."));
  // Must come before the sessions are ended: in the other order, the account could sign in again
  // in between and carry the old role on.
  conn.exec("UPDATE users SET role=$1 WHERE id=$2", {metadata::db::txt(role), metadata::db::num(*user_id)});
  // A rights change ends the account's sessions: its next request signs in under the new role.
  auth::end_user_sessions(username);
  auth::log_audit(auth::session_user(req.session()), "role_change",
                  "User " + username + " role changed to: " + role, true, req.remote_addr());
  return core::json(core::Json{{"ok", true}});
}

// Builds the name with the archive code and the current key but stores nothing. The answer also
// carries the pattern as normalised, by the same function the save uses.
core::Response api_backup_name_preview(core::Request& req) {
  if (auto denied = auth::require(req, {.section = "can_settings", .json = true})) return *denied;
  const std::string pattern = util::trim(req.query("pattern").value_or(""));
  std::string database = util::trim(req.query("database").value_or(""));
  if (database.empty()) database = "shop";
  archive::NameOptions options;
  const std::string sid = util::trim(req.query("server_id").value_or(""));
  // Text that gives no id leaves the server out of the name options. Zero is a valid id here but
  // has no name looked up.
  if (auto id = core::parse_id(sid, true)) {
    options.server_id = *id;
    if (*options.server_id != 0) options.server_name = metadata::get_server_name(sid);
  }
  const std::string base = archive::build_backup_basename(pattern, database, options);
  // The second part of the plan is the ending put after the base name, so the preview reads as a
  // whole file name.
  const auto plan = archive::_backup_compression_plan(metadata::_backup_encryption_key(),
                                                      metadata::process_master_key());  // throws: 500
  return core::json(core::Json{{"ok", true}, {"preview", base + plan.second}, {"pattern", archive::normalize_pattern(pattern)}});
}

void register_save_routes(core::RouteTable& routes) {
  routes.add("/settings_update", {"POST"}, "settings_update", settings_update);
  routes.add("/api/change_role", {"POST"}, "api_change_role", api_change_role);
  routes.add("/api/backup_name_preview", {"GET"}, "api_backup_name_preview", api_backup_name_preview);
  // These options go to the two upload routes alone; the handlers of the three routes above ask
  // the guard themselves.
  core::RouteOptions uploads;
  uploads.uploads = true;
  uploads.upload_limit = [] { return kSettingsUploadLimit; };
  uploads.access = core::RouteAccess::in_section("can_settings");
  routes.add("/upload_certificates", {"POST"}, "upload_certificates", upload_certificates, uploads);
  routes.add("/upload_report_branding", {"POST"}, "upload_report_branding", upload_report_branding, uploads);
}

}  // namespace brenmoor::app::settings
