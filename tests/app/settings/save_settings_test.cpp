// The application settings save, the role change and the file-name preview over HTTP.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <regex>

#include "app/settings/app_settings_view.h"
#include "metadata/settings_store.h"
#include "util/crypto.h"
#include "settings_panel.h"

using namespace brenmoor::settings_testing;
using brenmoor::metadata::testing::LogCapture;

namespace {

// Adds nothing to Panel; the separate type gives the save tests a suite name of their own.
class SettingsSave : public Panel {};

// Two kinds of refusal: a signed-out caller is sent to the start page, while jan, who is signed in
// without the right, is sent to the no-access page.
TEST_F(SettingsSave, RefusedCallersChangeNothing) {
  set_app({{"smtp_server", "mail.old.test"}});
  // Taken after the seed and compared after both posts, so a write by either of them to any
  // setting in the snapshot would show.
  const auto before = all_settings();
  auto a = post_form("/settings_update", nobody(), {{"smtp_server", "evil.test"}});
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "/");
  a = post_form("/settings_update", jan(), {{"smtp_server", "evil.test"}});
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "/no_access?error=brak_uprawnien");
  EXPECT_EQ(all_settings(), before);
}

// Each row posts one form and checks only the keys it lists. The rows share one database with no
// reset between them, so a new row must not count on a key it does not send being unset.
TEST_F(SettingsSave, GoodValuesAreStoredNormalised) {
  struct Case {
    const char* name;
    httplib::Params form;
    std::map<std::string, std::string> expected;
  };
  // A flag missing from the form is stored as "false", as the empty form shows. Matching is exact:
  // "1" and "on" switch a flag on but "TRUE" does not, and verbose_logging accepts "on" alone. The
  // drop threshold is held to 1..99, so 0 becomes 1 and 150 becomes 99, and it is stored as a
  // plain number, so "007" becomes "7". A retention of 0 is a value in its own right and stays 0.
  const Case cases[] = {
      {"empty form",
       {},
       {{"archive_format", "kvz"},
        {"backup_filename_pattern", "{database}_{date}_{time}"},
        {"gotify_priority", "5"},
        {"gotify_enabled", "false"},
        {"alert_webhook_enabled", "false"},
        {"alert_webhook_format", "generic"},
        {"chart_anomaly_highlight", "false"},
        {"verbose_logging", "false"}}},
      {"pattern trimmed", {{"backup_filename_pattern", " {db}_{date} "}}, {{"backup_filename_pattern", "{db}_{date}"}}},
      {"threshold 0 clamps to 1", {{"chart_anomaly_drop_percent", "0"}}, {{"chart_anomaly_drop_percent", "1"}}},
      {"threshold 150 clamps to 99", {{"chart_anomaly_drop_percent", "150"}}, {{"chart_anomaly_drop_percent", "99"}}},
      {"threshold 007", {{"chart_anomaly_drop_percent", "007"}}, {{"chart_anomaly_drop_percent", "7"}}},
      {"retention trimmed", {{"report_retention_days", " 30 "}}, {{"report_retention_days", "30"}}},
      {"retention 0", {{"report_retention_days", "0"}}, {{"report_retention_days", "0"}}},
      {"flags exact", {{"gotify_enabled", "1"}, {"alert_webhook_enabled", "TRUE"}, {"chart_anomaly_highlight", "on"}},
       {{"gotify_enabled", "true"}, {"alert_webhook_enabled", "false"}, {"chart_anomaly_highlight", "true"}}},
      {"verbose only on", {{"verbose_logging", "1"}}, {{"verbose_logging", "false"}}},
      {"verbose on", {{"verbose_logging", "on"}}, {{"verbose_logging", "true"}}},
      {"webhook format", {{"alert_webhook_format", " Slack "}}, {{"alert_webhook_format", "slack"}}},
      {"unknown format", {{"alert_webhook_format", "xml"}}, {{"alert_webhook_format", "generic"}}},
      {"time zone", {{"timezone", "Europe/Warsaw"}}, {{"timezone", "Europe/Warsaw"}}},
      {"panel address for mails", {{"app_base_url", " https://backup.example.test/ "}},
       {{"app_base_url", "https://backup.example.test/"}}},
      {"plain keys trimmed",
       {{"smtp_server", " mail.example.test "}, {"smtp_port", "587"}, {"email_to", "ops@example.test"},
        {"waitress_threads", "8"}, {"report_header_text", "Kopie – Brenmoor"}},
       {{"smtp_server", "mail.example.test"}, {"smtp_port", "587"}, {"email_to", "ops@example.test"},
        {"waitress_threads", "8"}, {"report_header_text", "Kopie – Brenmoor"}}},
      {"urls", {{"gotify_url", "https://gotify.example.test/"}, {"alert_webhook_url", "http://127.0.0.1:9/hook"}},
       {{"gotify_url", "https://gotify.example.test/"}, {"alert_webhook_url", "http://127.0.0.1:9/hook"}}},
      {"smtp password trimmed", {{"email_pass", "  s3cret  "}}, {{"email_pass", "s3cret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post_form("/settings_update", admin(), c.form);
    // An assertion here ends the whole test, since the checks below would mean little without the
    // redirect.
    ASSERT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/settings#app-settings") << "the page opens on the tab it saved";
    EXPECT_EQ(notice(a), "success|Application settings saved.");
    for (const auto& [k, v] : c.expected) EXPECT_EQ(setting(k), v) << k;
  }
}

// An empty field, a field of spaces and a field left out of the form (report_retention_days here)
// each leave the stored value alone. For the archive key the page's marker counts as untouched
// too, or the marker text would replace the real key.
TEST_F(SettingsSave, EmptiedFieldsKeepStoredValues) {
  // The key field comes back with the marker of an English or a Polish page.
  for (const char* marker : {"(ustawione)", "(set)"}) {
    SCOPED_TRACE(marker);
    // Seeded again on each pass, so that the second marker is tried against the same stored values
    // as the first.
    set_app({{"email_pass", "stored-pass"}, {"gotify_url", "https://g.example.test"}, {"timezone", "Europe/Berlin"},
             {"backup_encryption_key", "k"}, {"report_retention_days", "12"}});
    auto a = post_form("/settings_update", admin(),
                       {{"email_pass", ""}, {"gotify_url", " "}, {"timezone", ""}, {"backup_encryption_key", marker}});
    ASSERT_EQ(a.status, 302);
    EXPECT_EQ(setting("email_pass"), "stored-pass");
    EXPECT_EQ(setting("gotify_url"), "https://g.example.test");
    EXPECT_EQ(setting("timezone"), "Europe/Berlin");
    EXPECT_EQ(setting("backup_encryption_key"), "k");
    EXPECT_EQ(setting("report_retention_days"), "12");
  }
}

TEST_F(SettingsSave, GeneratedArchiveKeyWinsOverTypedOne) {
  // Built from 32 bytes so that it passes as a key; "too-short" is refused in a later test.
  const std::string typed = brenmoor::util::base64url_encode(std::string(32, 'a'));
  // The typed key is first saved by itself to show that it is acceptable. The different result of
  // the second post can then come only from the generate flag.
  auto a = post_form("/settings_update", admin(), {{"backup_encryption_key", typed}});
  ASSERT_EQ(a.status, 302);
  EXPECT_EQ(setting("backup_encryption_key"), typed);
  a = post_form("/settings_update", admin(), {{"backup_encryption_key", typed}, {"generate_backup_key", "1"}});
  const std::string stored = setting("backup_encryption_key");
  // 32 bytes are 256 bits, and at 6 bits a character base64url without padding needs 43
  // characters.
  EXPECT_EQ(stored.size(), 43u);
  EXPECT_NE(stored, typed);
}

// A save writes one audit row per kind of setting it changed, naming the settings, never a value.
TEST_F(SettingsSave, ChangesAreAuditedByKind) {
  set_app({{"smtp_server", "mail.old.test"}, {"gotify_url", "https://g.old.test"}, {"email_pass", "old-secret"}});
  // Joins the matching audit rows, oldest first, as "type|details;type|details". string_agg gives
  // NULL when no row matches, which COALESCE turns into an empty string. The prefixes keep other
  // kinds of audit row out of the result.
  auto rows = [&] {
    return scalar("SELECT COALESCE(string_agg(action_type || '|' || details, ';' ORDER BY id), '') FROM audit_log "
                  "WHERE success AND (action_type LIKE 'settings_%' OR action_type LIKE 'backup_key_%')");
  };
  // Cleared after the seeding, so that the rows read below come from the one post that follows.
  exec("DELETE FROM audit_log");
  // Two mail settings change, gotify_url is sent with the value it already has, the webhook gets
  // an address, and a new key is asked for.
  ASSERT_EQ(post_form("/settings_update", admin(),
                      {{"smtp_server", "mail.new.test"}, {"email_pass", "new-secret"},
                       {"gotify_url", "https://g.old.test"}, {"alert_webhook_url", "https://hook.test/x"},
                       {"alert_webhook_enabled", "on"}, {"generate_backup_key", "1"}})
                .status,
            302);
  const std::string written = rows();
  // Searched as substrings, so the order of the rows is free and further names may follow
  // alert_webhook_url. The two mail settings must share one row, in this order.
  for (const char* want : {"settings_mail|Changed: smtp_server, email_pass", "settings_webhook|Changed: alert_webhook_url",
                           "backup_key_generate|A new archive key was generated"})
    EXPECT_NE(written.find(want), std::string::npos) << want << " in " << written;
  EXPECT_EQ(written.find("settings_gotify|Changed: gotify_url"), std::string::npos) << "an unchanged value is no change";
  // Neither the password nor the harmless server name may appear: the rule covers values of every
  // kind, not just secrets.
  EXPECT_EQ(written.find("new-secret"), std::string::npos);
  EXPECT_EQ(written.find("mail.new.test"), std::string::npos);
}

// A new installation stores nothing: the first save sends back the values the form showed, which are
// no change, while a value typed over a default still is one.
TEST_F(SettingsSave, FirstSaveOfTheShownFormAuditsOnlyWhatWasTyped) {
  // Direct SQL goes past the settings cache, so the cache is dropped next; otherwise the form
  // below could be built from values already deleted.
  exec("DELETE FROM settings WHERE category = 'app'");
  brenmoor::metadata::_invalidate_setting_cache("app");
  // Built once while nothing is stored, so it holds the defaults that both cases send back.
  const auto shown = brenmoor::app::settings::build_app_settings();
  const std::vector<std::string> keys = {"smtp_server", "smtp_port", "waitress_host", "waitress_port",
                                         "waitress_threads", "proxy_port", "cert_mode", "tls_server_name",
                                         "report_header_text", "kvz_compression_level", "gotify_priority",
                                         "backup_filename_pattern", "report_retention_days",
                                         "chart_anomaly_drop_percent", "timezone"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> typed;
    std::string audited;
  };
  const Case cases[] = {
      {"the form as shown", {}, ""},
      {"one port typed over its default", {{"waitress_port", "9444"}}, "settings_update|Changed: waitress_port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The save of the case before has stored its values. Without this reset the next form would be
    // compared with those instead of with the defaults.
    exec("DELETE FROM settings WHERE category = 'app'");
    brenmoor::metadata::_invalidate_setting_cache("app");
    exec("DELETE FROM audit_log");
    httplib::Params form;
    for (const auto& k : keys) {
      // A setting that is not a string is sent as an empty field.
      std::string v = shown[k].is_string() ? shown[k].get<std::string>() : std::string();
      for (const auto& [tk, tv] : c.typed)
        if (tk == k) v = tv;
      form.emplace(k, v);
    }
    // A flag left out is saved as false, which would differ from the checked box and add an audit
    // row.
    form.emplace("chart_anomaly_highlight", "on");  // shown checked
    ASSERT_EQ(post_form("/settings_update", admin(), form).status, 302);
    // Compares the full joined text, so an extra row or an extra name fails too. The untouched
    // form must give an empty string; typing 9444 must give one row that names waitress_port
    // alone.
    EXPECT_EQ(scalar("SELECT COALESCE(string_agg(action_type || '|' || details, ';' ORDER BY id), '') FROM audit_log "
                     "WHERE action_type LIKE 'settings_%'"),
              c.audited);
  }
}

TEST_F(SettingsSave, PanelAddressMustBeHttp) {
  for (const char* bad : {"javascript:alert(1)", "backup.example.test", "https://a b.test", "ftp://x.test"}) {
    SCOPED_TRACE(bad);
    auto a = post_form("/settings_update", admin(), {{"app_base_url", bad}});
    ASSERT_EQ(a.status, 302);
    EXPECT_EQ(notice(a), "error|Settings not saved: the panel address must start with http:// or https://.");
    EXPECT_EQ(setting("app_base_url"), "<none>");
  }
  // Emptied again, links go back to the request's own address.
  post_form("/settings_update", admin(), {{"app_base_url", "http://127.0.0.1:8444"}});
  EXPECT_EQ(setting("app_base_url"), "http://127.0.0.1:8444");
  // Two spaces trim to nothing, and for this field an empty value removes the stored one. That
  // differs from gotify_url and timezone, where a blank keeps what was there.
  post_form("/settings_update", admin(), {{"app_base_url", "  "}});
  EXPECT_EQ(setting("app_base_url"), "<none>");
}

// A save is all or nothing. Every form but the smtp_server one pairs its bad field with a good
// mail server and a request for a new key, and one refusal must hold back all of it.
TEST_F(SettingsSave, EveryRefusalNamesTheFieldAndWritesNothing) {
  // eva may open and save the settings but is not an administrator, which matters for the tool
  // paths.
  exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('eva', 'x', 'user', "
       "'{\"can_settings\": true}')");
  set_app({{"smtp_server", "mail.old.test"}, {"pg_bin", "/usr/lib/postgresql/15/bin"}});
  struct Case {
    const char* field;
    const char* value;
    // Set for the one row whose value is refused because of who sends it: "/tmp" is accepted from
    // an administrator further down.
    bool as_eva = false;
  };
  // The numbers fail as text, as a fraction, with a trailing letter ("30d") or outside their
  // range, such as port 70000 above 65535. The URLs carry schemes other than http and https. The
  // line breaks sit in values that take a single line. The paths are a missing folder, a relative
  // path and a file that is not the expected tool.
  const Case cases[] = {
      {"smtp_port", "abc"},
      {"smtp_port", "70000"},
      {"waitress_port", "0"},
      {"kvz_compression_level", "12"},
      {"active_repository_id", "-1"},
      {"chart_anomaly_drop_percent", "-1"},
      {"chart_anomaly_drop_percent", "1.5"},
      {"report_retention_days", "30d"},
      {"gotify_priority", "abc"},
      {"gotify_priority", "11"},
      {"gotify_url", "ftp://gotify.example.test"},
      {"gotify_url", "javascript:alert(1)"},
      {"alert_webhook_url", "file:///etc/passwd"},
      {"timezone", "Mars/Olympus_Mons"},
      {"backup_encryption_key", "too-short"},
      {"email_to", "nobody"},
      {"report_header_text", "line\r\nBcc: x@example.test"},
      {"smtp_server", "mail.exa\nmple.test"},
      {"pg_bin", "/no/such/folder"},
      {"seven_zip", "relative/7z"},
      {"pg_dumpall_path", "/etc/passwd"},
      {"pg_bin", "/tmp", true},
  };
  // One snapshot serves all rows, because none of them may change anything.
  const auto before = all_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // A new capture for each row, so the count of 1 below covers this post only.
    LogCapture logs;
    httplib::Params form = {{c.field, c.value}, {"smtp_server", "mail.new.test"}, {"generate_backup_key", "1"}};
    // Params can hold the same name twice, so this row is sent without the good smtp_server value
    // that would otherwise stand beside the bad one.
    if (std::string(c.field) == "smtp_server") form = {{c.field, c.value}};
    auto a = post_form("/settings_update", c.as_eva ? json{{"user", "eva"}, {"role", "user"}} : admin(), form);
    ASSERT_EQ(a.status, 302);
    EXPECT_EQ(a.location, "/settings#app-settings");
    // Stops at "must be", since the rest of the sentence depends on the field.
    EXPECT_NE(notice(a).find(std::string("error|Settings not saved: the field ") + c.field + " must be"),
              std::string::npos)
        << notice(a);
    EXPECT_EQ(all_settings(), before);
    if (std::string(c.field) == "timezone") {
      // The time zone refusal is also logged as a warning, with the rejected name in it.
      EXPECT_EQ(logs.count(spdlog::level::warn, "settings_update: invalid timezone 'Mars/Olympus_Mons'"), 1);
    }
  }
  // An administrator may point the tools elsewhere; the other user may resubmit the stored value.
  auto a = post_form("/settings_update", admin(), {{"pg_bin", "/tmp"}});
  EXPECT_EQ(notice(a), "success|Application settings saved.");
  EXPECT_EQ(setting("pg_bin"), "/tmp");
  // The table above refused this same path from eva. It passes now because the administrator has
  // just stored it, so she is not changing it. Port 25 shows that the rest of her form was saved.
  a = post_form("/settings_update", json{{"user", "eva"}, {"role", "user"}}, {{"pg_bin", "/tmp"}, {"smtp_port", "25"}});
  EXPECT_EQ(notice(a), "success|Application settings saved.");
  EXPECT_EQ(setting("smtp_port"), "25");
  // A path in force that does not exist on this host (the page shows it) does not block a save.
  exec("UPDATE settings SET value = " + sealed_literal("C:\\PostgreSQL\\bin") + " WHERE key = 'pg_bin'");
  // The UPDATE went past the settings store. A cached "/tmp" would make the path eva sends look
  // like a change and have it refused.
  brenmoor::metadata::_invalidate_setting_cache();
  // The port differs from the 25 saved before, so reading 26 proves that this save went through.
  a = post_form("/settings_update", json{{"user", "eva"}, {"role", "user"}},
                {{"pg_bin", "C:\\PostgreSQL\\bin"}, {"smtp_port", "26"}});
  EXPECT_EQ(notice(a), "success|Application settings saved.");
  EXPECT_EQ(setting("smtp_port"), "26");
}

// Both the sentence and the rule inside it are translated, while the field keeps its form name.
// The rule also states the port range, 1 to 65535.
TEST_F(SettingsSave, RefusalIsTranslated) {
  auto a = post_form("/settings_update", admin("pl"), {{"smtp_port", "x"}});
  EXPECT_EQ(notice(a), "error|Ustawienia nie zostały zapisane: pole smtp_port musi być: liczba całkowita od 1 do 65535.");
}

// The level is read straight after each reply, with no restart between. "1" does not count as "on"
// for this flag, so the second save takes the logger from info back to warn.
TEST_F(SettingsSave, VerboseLoggingSetsTheLevelAtOnce) {
  post_form("/settings_update", admin(), {{"verbose_logging", "on"}});
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::info);
  post_form("/settings_update", admin(), {{"verbose_logging", "1"}});
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::warn);
}

// Info logging is switched on first, because at warn level the search for the password would pass
// without testing much. The second form repeats the flag, since leaving it out would store false.
TEST_F(SettingsSave, SmtpPasswordNeverReachesTheLog) {
  post_form("/settings_update", admin(), {{"verbose_logging", "on"}});
  LogCapture logs;
  post_form("/settings_update", admin(), {{"email_pass", "Very-Secret-99"}, {"verbose_logging", "on"}});
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("Very-Secret-99"), std::string::npos) << l.text;
  // Proves that the password save did write an info line, so the search above had something to
  // look through.
  EXPECT_EQ(logs.count(spdlog::level::info, "Hasło SMTP zostało zaktualizowane w bazie"), 1);
}

// ---- role change ----

class RoleChange : public Panel {};

// Fixes which check answers first when a request is wrong in two ways: the session, then the role,
// then the form of the id, then the account itself. "abc" with the role "root" is therefore
// answered about the role.
TEST_F(RoleChange, AnswersInOrder) {
  // A real user, so the first two rows are refused for the caller's session and not for a missing
  // account.
  const int eva = std::stoi(scalar("INSERT INTO users (username, password_hash) VALUES ('eva', 'x') RETURNING id"));
  struct Case {
    const char* name;
    json session;
    json body;
    int status;
    json answer;
  };
  // An id must be a whole number that fits a signed 32-bit integer: 2.5 fails, and so does
  // 2147483648, one above the maximum. 0 is well formed but stands for the configured account,
  // which gets its own answer, and 9999 is well formed but belongs to nobody.
  const Case cases[] = {
      {"signed out", nobody(), {{"user_id", eva}, {"role", "admin"}}, 403, {{"error", "Access denied."}}},
      {"not an admin", jan(), {{"user_id", eva}, {"role", "admin"}}, 403, {{"error", "Access denied."}}},
      {"role first", admin(), {{"user_id", "abc"}, {"role", "root"}}, 400, {{"error", "Invalid role (admin or user)."}}},
      {"no role", admin(), {{"user_id", eva}}, 400, {{"error", "Invalid role (admin or user)."}}},
      {"bad id", admin(), {{"user_id", "abc"}, {"role", "user"}}, 400, {{"error", "Invalid user_id."}}},
      {"fraction", admin(), {{"user_id", 2.5}, {"role", "user"}}, 400, {{"error", "Invalid user_id."}}},
      {"no id", admin(), {{"role", "user"}}, 400, {{"error", "Invalid user_id."}}},
      {"id out of range", admin(), {{"user_id", 2147483648LL}, {"role", "user"}}, 400, {{"error", "Invalid user_id."}}},
      {"config account", admin(), {{"user_id", 0}, {"role", "user"}}, 400,
       {{"error", "The configured account’s role cannot be changed here."}}},
      {"no such user", admin(), {{"user_id", 9999}, {"role", "user"}}, 404, {{"error", "User not found."}}},
      {"own account", admin(), {{"user_id", ola_id}, {"role", "user"}}, 400, {{"error", "You cannot change your own role."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = post_json("/api/change_role", c.session, c.body);
    EXPECT_EQ(a.status, c.status);
    // The whole JSON body is compared, so an additional member would fail as well.
    EXPECT_EQ(a.as_json(), c.answer);
  }
  // Refused attempts leave no role_change row, and the attempt by ola on her own account has not
  // taken her admin role.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'role_change'"), "0");
  EXPECT_EQ(scalar("SELECT role FROM users WHERE username = 'ola'"), "admin");
}

// The same endpoint takes a JSON body and a form. Each change is audited, and the first also shows
// that the user's sessions are removed.
TEST_F(RoleChange, JsonAndFormChangeTheRoleAuditAndEndTheSessions) {
  const int eva = std::stoi(scalar("INSERT INTO users (username, password_hash) VALUES ('eva', 'x') RETURNING id"));
  // eva is signed in somewhere: the rights change ends that session.
  get("/multi_ui", json{{"user", "eva"}, {"role", "user"}});
  // Without a session at this point, the count of 0 after the change would prove nothing.
  ASSERT_NE(scalar("SELECT count(*) FROM user_sessions WHERE username = 'eva'"), "0");

  // The id may come as a string, and the role is trimmed and lower-cased, so " Admin " is stored
  // as "admin".
  auto a = post_json("/api/change_role", admin(), {{"user_id", std::to_string(eva)}, {"role", " Admin "}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.as_json(), (json{{"ok", true}}));
  EXPECT_EQ(scalar("SELECT role FROM users WHERE id = " + std::to_string(eva)), "admin");
  EXPECT_EQ(scalar("SELECT count(*) FROM user_sessions WHERE username = 'eva'"), "0");
  // The details name the user who was changed, while user_name holds the administrator who did it.
  EXPECT_EQ(scalar("SELECT details || '|' || success::text || '|' || user_name FROM audit_log WHERE action_type = "
                   "'role_change'"),
            "User eva role changed to: admin|true|ola");

  // Sent as a form with spaces around the id, and setting the role back, so the audit count grows
  // from 1 to 2.
  a = post_form("/api/change_role", admin(), {{"user_id", " " + std::to_string(eva) + " "}, {"role", "user"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(scalar("SELECT role FROM users WHERE id = " + std::to_string(eva)), "user");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'role_change'"), "2");
}

// ---- file-name preview ----

class NamePreview : public Panel {};

TEST_F(NamePreview, PreviewsWhatABackupWouldBeCalled) {
  // The server's name is left empty on purpose, to reach the fallback "Serwer_" plus the id in the
  // last row.
  const std::string sid = scalar("INSERT INTO db_servers (name, host, port, username) VALUES ('', 'h', 5432, 'u') RETURNING id");
  struct Case {
    std::string query;
    std::string preview;  // regular expression
    std::string pattern;
  };
  // Without a pattern the default one is used, and without a database the sample name is "shop".
  // The second query decodes to " {db}_{date} " and is trimmed. A server_id of "abc" yields
  // nothing, and the underscore before it goes too, giving "shop.kvz"; 0 is a valid number and
  // gives "shop_0.kvz".
  const Case cases[] = {
      {"", R"(shop_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.kvz)", "{database}_{date}_{time}"},
      {"?pattern=%20%7Bdb%7D_%7Bdate%7D%20", R"(shop_\d{4}-\d\d-\d\d\.kvz)", "{db}_{date}"},
      {"?pattern=%7Bdb%7D&database=sales", R"(sales\.kvz)", "{db}"},
      {"?pattern=%7Bdb%7D_%7Bserver_id%7D&server_id=abc", R"(shop\.kvz)", "{db}_{server_id}"},
      {"?pattern=%7Bdb%7D_%7Bserver_id%7D&server_id=0", R"(shop_0\.kvz)", "{db}_{server_id}"},
      {"?pattern=%7Bserver%7D_%7Bdb%7D&server_id=" + sid, "Serwer_" + sid + R"(_shop\.kvz)", "{server}_{db}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = get("/api/backup_name_preview" + c.query, admin());
    ASSERT_EQ(a.status, 200) << a.body;
    const auto j = a.as_json();
    EXPECT_TRUE(j["ok"].get<bool>());
    // regex_match must cover the entire name, so stray text before it or after the extension
    // fails. A pattern is needed because the date and time change from run to run.
    EXPECT_TRUE(std::regex_match(j["preview"].get<std::string>(), std::regex(c.preview))) << j["preview"];
    EXPECT_EQ(j["pattern"], c.pattern);
  }
  // This endpoint answers a signed-out caller with 401, where the settings save redirects to the
  // start page.
  EXPECT_EQ(get("/api/backup_name_preview", nobody()).status, 401);
  EXPECT_EQ(get("/api/backup_name_preview", jan()).as_json(), (json{{"error", "Access denied."}}));
}

}  // namespace
