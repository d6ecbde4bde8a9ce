// The application settings view and the user list over the real settings store and users table.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "app/settings/app_settings_view.h"
#include "app/settings/lists.h"
#include "metadata/metadata_db.h"
#include "metadata/settings_store.h"
#include "settings_fixture.h"
#include "support/scoped_env.h"

using namespace brenmoor::testing::settings;
namespace settings = brenmoor::app::settings;
namespace md = brenmoor::metadata;

TEST(SettingsView, DefaultsFlagsAndSecretMarkers) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel p(pg);
  p.db().exec("DELETE FROM settings");
  // The rows were deleted with plain SQL, behind the settings store's back. Without this call the
  // store could still answer from its cache, and the defaults below would be compared with older
  // values.
  md::_invalidate_setting_cache();
  auto empty = settings::build_app_settings();
  EXPECT_EQ(empty.size(), 40u);
  // A flag that was never stored can show as null, which is different from being switched off. The
  // fallback map at the end of this test gives false for the same key.
  EXPECT_TRUE(empty["verbose_logging"].is_null());
  EXPECT_FALSE(empty["gotify_enabled"].get<bool>());
  EXPECT_TRUE(empty["chart_anomaly_highlight"].get<bool>());
  EXPECT_EQ(empty["backup_encryption_key"], "");
  EXPECT_EQ(empty["report_language"], "pl");
  EXPECT_EQ(empty["alert_webhook_format"], "generic");
  EXPECT_EQ(empty["backup_filename_pattern"], "{database}_{date}_{time}");
  EXPECT_EQ(empty["waitress_port"], "8444");

  struct Case {
    const char* key;
    const char* stored;
    nlohmann::ordered_json shown;
  };
  // Flags accept words such as Yes, while the language and webhook format are lowercased. The
  // archive format zip is shown as kvz, secrets are replaced by a fixed marker, and an unknown
  // time zone passes through unchanged.
  const Case cases[] = {
      {"verbose_logging", "Yes", true},      {"chart_anomaly_highlight", "0", false},
      {"report_language", "EN", "en"},       {"alert_webhook_format", "Slack", "slack"},
      {"archive_format", "zip", "kvz"},      {"backup_encryption_key", "my-key", "(ustawione)"},
      {"gotify_token", "tok", "(ustawione)"}, {"timezone", "Mars/Olympus", "Mars/Olympus"},
  };
  // All rows are stored before one view is built. This works because no key occurs twice in the
  // table; a second row for the same key would overwrite the first and make its check fail.
  for (const auto& c : cases) md::set_setting("app", c.key, c.stored);
  auto view = settings::build_app_settings();
  for (const auto& c : cases) EXPECT_EQ(view[c.key], c.shown) << c.key;
  // The whole view is searched as text, so the stored key would also be noticed under some other
  // field.
  EXPECT_EQ(view.dump().find("my-key"), std::string::npos);

  // A failing layout read once: the fallback map.
  int calls = 0;
  settings::set_report_layout_reader_for_tests([&]() -> nlohmann::ordered_json {
    if (calls++ == 0) throw std::runtime_error("layout broken");
    return nlohmann::ordered_json::object();
  });
  auto fallback = settings::build_app_settings();
  // The reader captures a local variable by reference, so it must be taken out before this test
  // returns. The view was already built above, and only checks on its result follow.
  settings::set_report_layout_reader_for_tests({});
  // The fallback has 36 entries against the 40 of the full view, so a key added to one map changes
  // only that count. The time zone is among the keys it leaves out.
  EXPECT_EQ(fallback.size(), 36u);
  EXPECT_EQ(fallback["report_header_text"], "Brenmoor – Panel kopii zapasowych baz danych");
  EXPECT_FALSE(fallback.contains("timezone"));
  EXPECT_FALSE(fallback["verbose_logging"].get<bool>());
}

// The mail defaults of an installation nobody configured reach nobody: the form shows them as its
// placeholders, so a save of the form never stores them as if someone had chosen them.
TEST(SettingsView, MailDefaultsAreShownAsPlaceholdersNeverAsValues) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel p(pg);
  struct Case {
    const char* key;
    std::optional<std::string> stored;  // nothing: never stored
    std::string shown, placeholder;
  };
  // A stored value equal to the default after trimming counts as not configured: " smtp.invalid "
  // gives an empty value, just as a missing row does. Another value is shown as the value, and the
  // placeholder stays the default in both situations.
  const Case cases[] = {
      {"smtp_server", std::nullopt, "", "smtp.invalid"},
      {"smtp_server", " smtp.invalid ", "", "smtp.invalid"},
      {"smtp_server", "mail.example.org", "mail.example.org", "smtp.invalid"},
      {"email_from", std::nullopt, "", "brenmoor@example.invalid"},
      {"email_from", "panel@example.org", "panel@example.org", "brenmoor@example.invalid"},
      {"email_to", std::nullopt, "", "admin@example.invalid"},
      {"email_to", "admin@example.invalid", "", "admin@example.invalid"},
      {"email_user", std::nullopt, "", "smtp-user"},
      {"email_user", "smtp-user", "", "smtp-user"},
      {"email_user", "ola", "ola", "smtp-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.value_or("<never stored>"));
    // Every case starts from an empty table and cache; otherwise a value stored by an earlier row
    // would pass for one of the cases marked as never stored.
    p.db().exec("DELETE FROM settings");
    md::_invalidate_setting_cache();
    if (c.stored) md::set_setting("app", c.key, *c.stored);
    EXPECT_EQ(settings::build_app_settings()[c.key], c.shown);
    // The page's field: its value, and the default it stands for.
    const auto page = p.get("/settings", admin_session());
    // The pattern stays within one input tag and expects value and placeholder directly after the
    // name, in that order. Reordering these attributes in the page template breaks the match even
    // if the values are right.
    const std::regex field("<input[^>]*name=\"" + std::string(c.key) +
                           "\" value=\"([^\"]*)\" placeholder=\"([^\"]*)\"");
    std::smatch m;
    // The groups read below exist only after a match, hence the fatal check. They point into the
    // page's text, so the page must outlive them.
    ASSERT_TRUE(std::regex_search(page.body, m, field)) << c.key;
    EXPECT_EQ(m[1].str(), c.shown);
    EXPECT_EQ(m[2].str(), c.placeholder);
  }
}

TEST(SettingsView, UserListFallsBackOnOlderSchemas) {
  BRENMOOR_REQUIRE_PG(pg);
  brenmoor::testing::ScopedEnv env{{"KELTO_USERNAME", "admin"}};
  Panel p(pg);
  // The row is spelled Admin while the configured name is admin, so the two do not count as the
  // same user. The other values cover unreadable permissions, an e-mail with blanks around it,
  // empty permissions and a NULL e-mail.
  p.db().exec("INSERT INTO users (username, password_hash, role, permissions, email) VALUES "
              "('Admin', 'x', 'admin', 'not json', ' a@b.c '), ('u2', 'x', 'user', '', NULL)");
  auto conn = md::db::Conn::open(5);
  auto full = settings::build_user_list(conn);
  ASSERT_EQ(full.size(), 3u) << "the configured administrator comes first: no row bears its exact name";
  EXPECT_TRUE(full[0]["from_config"].get<bool>());
  EXPECT_EQ(full[1]["email"], "a@b.c");
  EXPECT_EQ(full[1]["permissions"], nlohmann::json::object());
  EXPECT_EQ(full[2]["permissions"], "");

  // The connection opened before the change is used again for the shorter table. PostgreSQL needs
  // an exclusive lock for this statement, so a list call that left its transaction open would make
  // it wait.
  p.db().exec("ALTER TABLE users DROP COLUMN email");
  auto no_email = settings::build_user_list(conn);
  EXPECT_EQ(no_email[1]["email"], "");
  p.db().exec("ALTER TABLE users DROP COLUMN permissions");
  auto no_permissions = settings::build_user_list(conn);
  EXPECT_EQ(no_permissions[2]["permissions"], nlohmann::json::object());
  // The table now has three rows, one of them named exactly admin. The total remains three because
  // the entry taken from the configuration drops out as the new row comes in.
  p.db().exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  EXPECT_EQ(settings::build_user_list(conn).size(), 3u) << "no configured entry once a row bears the name";
}
