// The logs page over HTTP: log tails with hostile content, the audit filters as bound parameters.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/state.h"
#include "settings_panel.h"

using namespace brenmoor::settings_testing;
using brenmoor::metadata::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

class LogsPage : public Panel {
 protected:
  void write_log(const std::string& name, const std::string& content) {
    std::ofstream(brenmoor::app::core::log_dir() / name, std::ios::binary) << content;
  }
  // The values are joined into the statement as they are, so they must not contain a single quote.
  // The user "NULL" becomes an SQL NULL, while an empty user stays an empty string.
  void audit(const std::string& when, const std::string& user, const std::string& action, bool ok,
             const std::string& details = "d") {
    exec("INSERT INTO audit_log (timestamp, user_name, ip_address, action_type, details, success) VALUES ('" + when +
         "', " + (user == "NULL" ? user : "'" + user + "'") + ", '10.0.0.1', '" + action + "', '" + details + "', " +
         (ok ? "true" : "false") + ")");
  }
  // Text inside the element with this id.
  static std::string element(const std::string& body, const std::string& id) {
    // Returns the text from the end of the opening tag to the next "</", so it suits elements
    // without nested tags. "<missing>" keeps an absent element apart from an empty one.
    auto p = body.find("id=\"" + id + "\"");
    if (p == std::string::npos) return "<missing>";
    p = body.find('>', p) + 1;
    return body.substr(p, body.find("</", p) - p);
  }
  // Counts plain "<tr>" tags in the first table body; a row tag with attributes would not be
  // counted. A page without a table body gives 0.
  static int rows(const std::string& body) {
    const auto start = body.find("<tbody>");
    if (start == std::string::npos) return 0;
    int n = 0;
    for (auto p = body.find("<tr>", start); p != std::string::npos && p < body.find("</tbody>"); p = body.find("<tr>", p + 1))
      ++n;
    return n;
  }
};

// A visitor goes to the start page and a user without the right to the no-access page. Only the
// administrator reaches the log tabs, to which the short addresses lead by fragment.
TEST_F(LogsPage, AccessAndShortAddresses) {
  EXPECT_EQ(get("/logs", nobody()).location, "/");
  EXPECT_EQ(get("/logs", jan()).location, "/no_access?error=brak_uprawnien");
  EXPECT_EQ(get("/app_log", nobody()).location, "/");
  EXPECT_EQ(get("/error_log", jan()).location, "/no_access?error=brak_uprawnien");
  EXPECT_EQ(get("/app_log", admin()).location, "/logs#app");
  EXPECT_EQ(get("/error_log", admin()).location, "/logs#errors");
}

TEST_F(LogsPage, MissingLogsShowTheFixedTexts) {
  auto a = get("/logs", admin());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(element(a.body, "error-content").rfind("No entries. In normal operation", 0), 0u);
  EXPECT_EQ(element(a.body, "app-content").rfind("No entries in the file.", 0), 0u);
  // A file with nothing but blanks and line ends has to look the same as a missing one.
  write_log("app.log", "\n  \n\n");
  write_log("restore_error.log", "   ");
  // The same texts in the session's language.
  json polish = admin();
  polish["lang"] = "pl";
  a = get("/logs", polish);
  EXPECT_EQ(element(a.body, "app-content").rfind("Brak wpisów w pliku.", 0), 0u);
  EXPECT_EQ(element(a.body, "error-content").rfind("Brak wpisów.", 0), 0u);
}

TEST_F(LogsPage, HostileLinesAreEscapedAndBounded) {
  std::string app;
  for (int i = 1; i <= 250; ++i) app += "2026-01-01 00:00:00,000 - INFO - line " + std::to_string(i) + "\n";
  app += "<script>alert('app')</script><img src=x onerror=alert(1)>\n";
  // One line of 100000 letters tests the cut within a line: 2000 are shown, followed by an
  // ellipsis.
  app += std::string(100000, 'L') + "\n";
  write_log("app.log", app);
  write_log("restore_error.log", std::string(12000, 'e') + "</pre><script>alert('err')</script>");
  auto a = get("/logs", admin());
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.find("<script>alert("), std::string::npos);
  EXPECT_EQ(a.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(a.body.find("&lt;script&gt;alert("), std::string::npos);
  const std::string shown = element(a.body, "app-content");
  EXPECT_EQ(shown.find("line 52\n"), std::string::npos);
  EXPECT_NE(shown.find("line 53\n"), std::string::npos);
  EXPECT_NE(shown.find(std::string(2000, 'L') + "…"), std::string::npos);
  EXPECT_EQ(shown.find(std::string(2001, 'L')), std::string::npos);
  const std::string errors = element(a.body, "error-content");
  // Far below the 12000 letters written. The limit leaves some room because escaped characters
  // take up more space than the originals.
  EXPECT_LT(errors.size(), 5200u);
  EXPECT_NE(errors.find("&lt;/pre&gt;&lt;script&gt;"), std::string::npos);
}

TEST_F(LogsPage, AuditFiltersAreBoundAndWholeDays) {
  audit("2024-03-01 00:00:00", "ola", "login", true);
  audit("2024-03-01 23:59:59", "jan", "backup", false);
  audit("2024-03-02 00:00:00", "ola", "backup", true);
  // The leap day just before March checks the lower edge of the date filter. This empty name and
  // the NULL one in the next row are there for the filter lists checked further down.
  audit("2024-02-29 23:59:59", "", "restore", true);
  audit("2024-02-28 10:00:00", "NULL", "restore", true, "<b>bold</b>");
  struct Case {
    std::string query;
    int rows;
  };
  // With from and to on the same day, the rows at 00:00:00 and 23:59:59 both count and the next
  // midnight does not, which makes 2. An unknown outcome such as "yes" filters nothing. The
  // encoded quote with OR 1=1 is compared as a plain user name and matches no row.
  const Case cases[] = {
      {"", 5},
      {"?success=1", 4},
      {"?success=0", 1},
      {"?success=yes", 5},
      {"?from=2024-03-01&to=2024-03-01", 2},
      {"?user=ola&action=backup", 1},
      {"?user=%27%20OR%201%3D1%20--", 0},
      {"?action=backup&from=2024-03-01", 2},
  };
  for (const auto& c : cases) {
    auto a = get("/logs" + c.query, admin());
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(rows(a.body), c.rows) << c.query;
  }
  auto a = get("/logs?success=yes&user=ola", admin());
  EXPECT_NE(a.body.find("<option value=\"ola\" selected>"), std::string::npos);
  EXPECT_NE(a.body.find("<option value=\"\" selected>"), std::string::npos);  // outcome: all
  // Filter lists: distinct, sorted, without empty names.
  a = get("/logs", admin());
  EXPECT_EQ(a.body.find("<option value=\"\"></option>"), std::string::npos);
  // Compares positions in the page, so it checks the order of the names as well as their presence.
  EXPECT_LT(a.body.find("<option value=\"jan\""), a.body.find("<option value=\"ola\""));
  EXPECT_NE(a.body.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
}

// A failure of the audit part leaves the rest of the page working, first with a date that cannot
// be read and then with no database at all.
TEST_F(LogsPage, UnreadableDateAndDatabaseDown) {
  audit("2024-03-01 10:00:00", "ola", "login", true);
  LogCapture logs;
  auto a = get("/logs?from=abc", admin());
  ASSERT_EQ(a.status, 200);
  // An unreadable date gives no rows instead of being ignored, yet the lists for the filters are
  // still filled.
  EXPECT_EQ(rows(a.body), 0);
  EXPECT_NE(a.body.find("<option value=\"ola\""), std::string::npos);
  EXPECT_NE(a.body.find("value=\"abc\""), std::string::npos);  // handed back as typed
  EXPECT_EQ(logs.count(spdlog::level::warn, "logs: błąd odczytu audit_log: "), 1);

  write_log("app.log", "still here\n");
  // The session is made while the database still answers.
  auto session = admin();
  take_server_down();
  a = get("/logs", session);
  ASSERT_EQ(a.status, 200);
  // The log tail comes from a file and so does not need the database.
  EXPECT_EQ(element(a.body, "app-content"), "still here\n");
  EXPECT_NE(a.body.find("id=\"audit-empty\""), std::string::npos);
}

TEST_F(LogsPage, NewestTwoHundred) {
  // Row i gets the time i minutes after midnight, so a250 is the newest and the 200 newest are a51
  // to a250.
  exec("INSERT INTO audit_log (timestamp, user_name, action_type, success) SELECT TIMESTAMP '2024-01-01' + "
       "(i || ' minutes')::interval, 'u', 'a' || i, true FROM generate_series(1, 250) i");
  auto a = get("/logs", admin());
  EXPECT_EQ(rows(a.body), 200);
  EXPECT_LT(a.body.find("<code>a250</code>"), a.body.find("<code>a249</code>"));
  EXPECT_EQ(a.body.find("<code>a50</code>"), std::string::npos);
  EXPECT_NE(a.body.find("<code>a51</code>"), std::string::npos);
}

}  // namespace

namespace {

// The time inside a backup file name is in UTC while the Time column is in the panel's zone: the
// details mark such a name as the other pages do, and leave everything else as stored.
class AuditDetails : public LogsPage {};

// The mark goes directly after the file name, before any comma that follows. A date alone, as in
// the plan's name, gets none.
TEST_F(AuditDetails, BackupNamesInDetailsCarryTheUtcMark) {
  struct Case {
    std::string details;
    std::string shown;  // the cell's text with the mark written as [UTC]
  };
  const Case cases[] = {
      {"Restore completed: shop from file shop_2026-06-05_14-30-45.kvz, time: 3.2s",
       "Restore completed: shop from file shop_2026-06-05_14-30-45.kvz [UTC], time: 3.2s"},
      {"Deleted shop_2026-06-05_14-30-45.kvz", "Deleted shop_2026-06-05_14-30-45.kvz [UTC]"},
      {"Plan created: 4 (Nightly 2026-06-05)", "Plan created: 4 (Nightly 2026-06-05)"},
      {"Password changed", "Password changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    // Leaves one row in the table, so the first details cell found below belongs to this case.
    exec("DELETE FROM audit_log");
    audit("2026-06-05 16:30:45", "ola", "restore", true, c.details);
    const auto a = get("/logs", admin("en"));
    ASSERT_EQ(a.status, 200);
    const auto at = a.body.find("class=\"log-details\"");
    ASSERT_NE(at, std::string::npos);
    // Skips the six characters of "<span>". The mark is an abbr element, so the next "</span>" is
    // still the end of the cell.
    const auto from = a.body.find("<span>", at) + 6;
    std::string cell = a.body.substr(from, a.body.find("</span>", from) - from);
    const std::string mark = "<abbr class=\"utc-mark\" title=\"The time in this name is in UTC\">UTC</abbr>";
    // Swaps each full mark for the short [UTC] of the table. The loop ends because the replacement
    // does not contain the mark, and a mark with other wording would stay and fail the comparison.
    for (auto p = cell.find(mark); p != std::string::npos; p = cell.find(mark)) cell.replace(p, mark.size(), "[UTC]");
    EXPECT_EQ(cell, c.shown);
  }
}

}  // namespace
