// The settings page over HTTP: access, the server, repository and user forms, the live status with
// its deadline, and the key reveal, against the real metadata PostgreSQL, MariaDB, Samba and S3.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/auth/throttle.h"
#include "app/settings/settings_page.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/settings_store.h"
#include "settings_fixture.h"
#include "storage/storage_servers.h"
#include "support/scoped_env.h"
#include "support/silent_listener.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor::testing::settings;
using brenmoor::testing::ScopedEnv;
using brenmoor::util::ScopedTempPath;

namespace {

// Not a container install, whatever the machine running the tests is.
ScopedEnv not_in_container() { return ScopedEnv{{"KELTO_IN_DOCKER", "0"}, {"KELTO_IGNORE_CONFIG_LOCAL", "0"}}; }

using brenmoor::testing::SilentListener;

// Joins one row into a string that is easy to compare. NULL is spelled out because it would
// otherwise blank the whole result, and so that it can be told from an empty string. The condition
// is raw SQL and should match a single row.
std::string server_row(Panel& p, const std::string& where) {
  return p.db().scalar("SELECT name || '|' || COALESCE(engine, 'NULL') || '|' || COALESCE(instance, 'NULL') || '|' || "
                       "host || '|' || port || '|' || username FROM db_servers WHERE " + where);
}

// Writes the row directly, past the form's checks, so a test can store a server the form might
// refuse. The password is sealed with the process master key, so a Panel must already exist.
int add_server_row(Panel& p, const std::string& name, const std::string& host, int port, const std::string& user,
                   const std::string& password, const std::string& engine = "postgres") {
  return std::stoi(p.db().scalar("INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('" +
                                 name + "', '" + engine + "', '" + host + "', " + std::to_string(port) + ", '" + user +
                                 "', " + Panel::sealed_literal(password) + ") RETURNING id"));
}

// An empty password is still sealed, so the column holds a sealed empty string and not NULL.
int add_repo_row(Panel& p, const std::string& name, const std::string& path, const std::string& user = "",
                 const std::string& password = "") {
  return std::stoi(p.db().scalar("INSERT INTO repositories (name, path, username, password, storage_type) VALUES ('" +
                                 name + "', '" + path + "', '" + user + "', " + Panel::sealed_literal(password) +
                                 ", 'filesystem') RETURNING id"));
}

// The last four arguments are pasted in as SQL, so the caller passes either NULL or a complete
// literal, quotes included, such as '[3]'. A plan can name a server or repository in two ways: by
// the single id column or inside the JSON list.
void add_plan(Panel& p, const std::string& name, const std::string& first_server, const std::string& servers_json,
              const std::string& first_repo, const std::string& repos_json) {
  p.db().exec("INSERT INTO backup_plans (name, server_id, servers_json, repository_id, repositories_json) VALUES ('" +
              name + "', " + first_server + ", " + servers_json + ", " + first_repo + ", " + repos_json + ")");
}

}  // namespace

// Tries each kind of visitor with GET and POST and checks the status and the redirect target.
// Signed-out visitors go to the start page, while signed-in users without the right go to the
// dashboard with an error code.
TEST(SettingsPage, AccessChecksComeFirst) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  struct Case {
    const char* what;
    nlohmann::json session;
    const char* method;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"signed out GET", nullptr, "GET", 302, "/"},
      {"signed out POST", nullptr, "POST", 302, "/"},
      {"no settings right", plain_user_session(), "GET", 302, "/dashboard?error=brak_uprawnien"},
      {"no settings right POST", plain_user_session(), "POST", 302, "/dashboard?error=brak_uprawnien"},
      {"settings right", settings_user_session(), "GET", 200, ""},
      {"administrator", admin_session(), "GET", 200, ""},
  };
  for (const auto& c : cases) {
    // The posted form has the fields an add needs, so a refusal here comes from the access check
    // and not from a missing field. That is what gives the row count after the loop its meaning.
    auto a = std::string(c.method) == "GET"
                 ? p.get("/settings", c.session)
                 : p.post("/settings", c.session, {{"form_type", "add_server"}, {"name", "x"}, {"host", "h"},
                                                  {"username", "u"}, {"password", "p"}});
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.location, c.location) << c.what;
  }
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM db_servers"), 0) << "a refused POST changes nothing";
  // The first four cases are denied and the last two are let through, hence exactly four failed
  // rows.
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM audit_log WHERE NOT success"), 4) << "every denial is one audit row";

  // Unknown form types render the page; cleanup redirects only for digits.
  EXPECT_EQ(p.post("/settings", admin_session(), {{"form_type", "Add_Server"}}).status, 200);
  // The id is trimmed and read as a number before it goes into the address: " 012 " becomes 12.
  EXPECT_EQ(p.post("/settings", admin_session(), {{"form_type", "cleanup_repo"}, {"repo_id", " 012 "}}).location,
            "/cleanup_repository/12");
  // A word, nothing at all, a sign and a decimal point: each gives the ordinary page with status
  // 200 instead of a redirect.
  for (const char* id : {"abc", "", "-3", "1.5"}) {
    auto a = p.post("/settings", admin_session(), {{"form_type", "cleanup_repo"}, {"repo_id", id}});
    EXPECT_EQ(a.status, 200) << id;
  }
}

// Posts variations of one complete form and compares the stored row, which shows how blank fields
// are filled in and how the engine name is normalised.
TEST(SettingsPage, ServerFormsStoreWhatTheyShould) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  // form holds only the fields that differ from the base form built in the loop below.
  struct Case {
    httplib::Params form;
    std::string expected_row;  // "" when nothing may be stored
    std::string error;         // text in #server-error
  };
  // A missing or blank port follows the engine: 1433 for mssql, 3306 for mysql and 5432 for the
  // others here, oracle included. " MSSQL " is trimmed and lower-cased, and an instance made of
  // spaces is stored as NULL. The first case shows that a port inside the valid range can still be
  // refused when it is another engine's default.
  const Case cases[] = {
      {{{"engine", "mssql"}, {"port", "5432"}}, "",
       "Port 5432 is the PostgreSQL default. For MS SQL use port 1433 (or your instance port)."},
      {{{"engine", " MSSQL "}, {"port", ""}, {"instance", "  "}}, "s|mssql|NULL|h|1433|u", ""},
      {{{"engine", "mysql"}}, "s|mysql|NULL|h|3306|u", ""},
      {{{"engine", ""}}, "s|postgres|NULL|h|5432|u", ""},
      {{{"engine", "   "}}, "s|postgres|NULL|h|5432|u", ""},  // a blank engine is PostgreSQL, as it reads back
      {{{"engine", "oracle"}, {"instance", " A "}}, "s|oracle|A|h|5432|u", ""},
      {{{"port", "x"}}, "", "The port must be a whole number from 1 to 65535."},
      {{{"port", "70000"}}, "", "The port must be a whole number from 1 to 65535."},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table, so the row read afterwards is the one this post made.
    p.db().exec("DELETE FROM db_servers");
    httplib::Params form{{"form_type", "add_server"}, {"name", "s"}, {"host", "h"}, {"username", "u"}, {"password", "pw"}};
    // Params is a multimap: emplace alone would put a second value beside the base one, so the old
    // entry is erased first.
    for (const auto& [k, v] : c.form) {
      form.erase(k);
      form.emplace(k, v);
    }
    auto a = p.post("/settings", admin_session(), form);
    // A refused form also answers 200 with the page, so the status proves only that the request
    // was handled; the error text tells the outcome.
    ASSERT_EQ(a.status, 200) << c.error;
    EXPECT_EQ(element_text(a.body, "server-error"), c.error);
    EXPECT_EQ(c.expected_row.empty() ? "" : server_row(p, "true"), c.expected_row);
  }
  // The password is stored sealed, never in clear.
  p.db().exec("DELETE FROM db_servers");
  p.post("/settings", admin_session(),
         {{"form_type", "add_server"}, {"name", "s"}, {"host", "h"}, {"username", "u"}, {"password", "S3cret pw"}});
  // The sealed value is text kept in a bytea column; convert_from turns it back into the string
  // that open_secret takes.
  const std::string token = p.db().scalar("SELECT convert_from(password, 'UTF8') FROM db_servers");
  EXPECT_EQ(token.find("S3cret"), std::string::npos);
  EXPECT_EQ(brenmoor::metadata::open_secret(token).value_or(""), "S3cret pw");
  // The form sent neither engine nor port, so postgres and 5432 here are the filled-in defaults.
  // The audit text carries no password.
  EXPECT_EQ(p.last_audit(), "server_create|true|Server added: s (postgres, h:5432)");
  // A form that lacks a required field is a bad request.
  EXPECT_EQ(p.post("/settings", admin_session(), {{"form_type", "add_server"}, {"name", "s"}}).status, 400);
  // Polish session, Polish text.
  auto pl = p.post("/settings", admin_session("ola", 1, "pl"),
                   {{"form_type", "add_server"}, {"name", "s"}, {"host", "h"}, {"engine", "mssql"}, {"port", "5432"}});
  EXPECT_EQ(element_text(pl.body, "server-error"),
            "Port 5432 to domyślny PostgreSQL — dla MS SQL użyj portu 1433 (lub portu instancji).");
}

// The stored password may be reused only while the host and the user name stay the same. Without
// this rule, an edit could send a stored password to a different host.
TEST(SettingsPage, EditingAServerKeepsItsPasswordOnlyForTheSameHostAndUser) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  const int id = add_server_row(p, "main", pg.host, pg.port, pg.user, pg.password);
  const std::string sid = std::to_string(id);
  // The sealed bytes are compared, not the password inside them, so a changed value shows that the
  // column was written anew.
  const std::string before = p.db().scalar("SELECT encode(password, 'hex') FROM db_servers");
  struct Case {
    httplib::Params form;
    std::string error;
    bool token_kept;
  };
  // The cases run in order against one row, and the one that replaces the password must stay last,
  // since every comparison is with the value read at the start. The first case breaks two rules, a
  // blank name and the PostgreSQL port for mssql, and the message about the name wins. A password
  // of spaces counts as not typed.
  const Case cases[] = {
      {{{"name", " "}, {"engine", "mssql"}, {"port", "5432"}}, "Name, host and username are required.", true},
      {{{"host", "elsewhere.example"}, {"password", "  "}}, "The host or user name has changed: type the password again.", true},
      {{{"username", "other"}}, "The host or user name has changed: type the password again.", true},
      {{{"name", "renamed"}, {"password", "   "}}, "", true},
      {{{"name", "renamed"}, {"host", pg.host}, {"password", " new pw "}}, "", false},
  };
  for (const auto& c : cases) {
    // The base form repeats what is already stored, so an override is the only difference the page
    // sees.
    httplib::Params form{{"form_type", "edit_server"}, {"server_id", sid}, {"name", "main"},
                         {"host", pg.host},            {"port", std::to_string(pg.port)},
                         {"username", pg.user},        {"password", ""}};
    for (const auto& [k, v] : c.form) {
      form.erase(k);
      form.emplace(k, v);
    }
    auto a = p.post("/settings", admin_session(), form);
    EXPECT_EQ(element_text(a.body, "server-error"), c.error);
    const std::string now = p.db().scalar("SELECT encode(password, 'hex') FROM db_servers");
    EXPECT_EQ(now == before, c.token_kept) << c.error;
  }
  // The outer spaces survive: a password is tested for being blank but is not trimmed when it is
  // stored.
  EXPECT_EQ(brenmoor::metadata::open_secret(p.db().scalar("SELECT convert_from(password, 'UTF8') FROM db_servers")),
            " new pw ");
  // The suffix records that the password was replaced, without showing it.
  EXPECT_EQ(p.last_audit(), "server_update|true|Server updated, ID " + sid + " (new password)");
}

// Checks the two flags first on adding a server and then on editing it twice, once keeping the
// password and once changing it.
TEST(SettingsPage, SqlServerSecurityFlagsAreStoredForSqlServerOnly) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  // Reads both flags as one string such as "true|false"; the table holds a single row whenever
  // this is called.
  auto flags = [&p] {
    return p.db().scalar("SELECT trust_server_certificate::text || '|' || allow_unencrypted_driver::text FROM "
                         "db_servers");
  };
  struct Case {
    httplib::Params extra;
    std::string stored;
  };
  // "1" and "on" count as ticked, while other text such as "yes please" counts as not ticked. Each
  // case names its engine, which the edit part below relies on.
  const Case cases[] = {
      {{{"engine", "mssql"}}, "false|false"},
      {{{"engine", "mssql"}, {"trust_server_certificate", "1"}}, "true|false"},
      {{{"engine", "mssql"}, {"allow_unencrypted_driver", "on"}}, "false|true"},
      {{{"engine", "mssql"}, {"trust_server_certificate", "1"}, {"allow_unencrypted_driver", "1"}}, "true|true"},
      {{{"engine", "mssql"}, {"trust_server_certificate", "yes please"}}, "false|false"},
      // Another engine never carries them, whatever the form sends.
      {{{"engine", "postgres"}, {"trust_server_certificate", "1"}, {"allow_unencrypted_driver", "1"}}, "false|false"},
  };
  for (const auto& c : cases) {
    p.db().exec("DELETE FROM db_servers");
    httplib::Params form{{"form_type", "add_server"}, {"name", "s"}, {"host", "h"}, {"port", "1433"},
                         {"username", "u"},           {"password", "pw"}};
    // None of these keys is in the base form, so nothing has to be erased first.
    for (const auto& [k, v] : c.extra) form.emplace(k, v);
    ASSERT_EQ(p.post("/settings", admin_session(), form).status, 200);
    EXPECT_EQ(flags(), c.stored) << c.stored;
    // Editing sets them as the form says, with or without a new password.
    const std::string sid = p.db().scalar("SELECT id FROM db_servers");
    // The empty password keeps the stored one and the other replaces it; the flags must be updated
    // either way.
    for (const char* password : {"", "new pw"}) {
      httplib::Params edit{{"form_type", "edit_server"}, {"server_id", sid}, {"name", "s"}, {"host", "h"},
                           {"port", "1433"},             {"username", "u"},  {"password", password}};
      for (const auto& [k, v] : c.extra) edit.emplace(k, v);
      // The edit sends the opposite of the trust flag that the add stored, so the check shows a
      // real change: a stored true is sent as blank, and a stored false as "1".
      edit.erase("trust_server_certificate");
      edit.emplace("trust_server_certificate", c.stored.rfind("true", 0) == 0 ? "" : "1");
      auto a = p.post("/settings", admin_session(), edit);
      EXPECT_EQ(element_text(a.body, "server-error"), "");
      const bool mssql = c.extra.find("engine")->second == "mssql";
      // The expected flag is the flipped one, but only for mssql. From "true|false" the edit leads
      // to "false|false"; for postgres the sent "1" is dropped and the flag stays false.
      const bool trust = mssql && c.stored.rfind("true", 0) != 0;
      // The part from the bar onwards is taken over unchanged, because the second flag is sent in
      // the edit just as it was in the add.
      EXPECT_EQ(flags(), std::string(trust ? "true" : "false") + c.stored.substr(c.stored.find('|')))
          << c.stored << " edit " << password;
    }
  }
  // The page offers them ticked as stored, in a part shown for SQL Server only.
  auto page = p.get("/settings", admin_session());
  // This looks for the marker of the mssql-only part; the ticks themselves are not examined.
  EXPECT_NE(page.body.find("data-engine-only=\"mssql\""), std::string::npos);
}

// A plan can hold a server by its id column or in its JSON list, and either one must block the
// deletion and name the plan.
TEST(SettingsPage, DeletingAServerThatAPlanUsesIsRefusedByName) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  const int first = add_server_row(p, "a", "h", 1, "u", "p");
  const int listed = add_server_row(p, "b", "h", 1, "u", "p");
  const int free = add_server_row(p, "c", "h", 1, "u", "p");
  const int lookalike = add_server_row(p, "d", "h", 1, "u", "p");  // its id is a digit of another's
  // With ids 1, 2 and 4 the Weekly list is [1, "2", 44]. It mixes a number and a string because
  // both forms must count as a use, and 44 must not be taken for server 4, as a search for the
  // digit in the text would do.
  add_plan(p, "Nightly", std::to_string(first), "NULL", "NULL", "NULL");
  add_plan(p, "Weekly", "NULL", "'[" + std::to_string(first) + ", \"" + std::to_string(listed) + "\", " +
                                    std::to_string(lookalike * 10 + lookalike) + "]'",
           "NULL", "NULL");
  struct Case {
    int id;
    std::string error;
    bool gone;
  };
  // The first server is held by both plans in different ways and gets one message naming both. The
  // lookalike is deleted although its digit appears in the Weekly list.
  const Case cases[] = {
      {first, "This server cannot be deleted because backup plans use it: \"Nightly\", \"Weekly\". Delete or change "
              "those plans under “Backup plans”, then try again.",
       false},
      {listed, "This server cannot be deleted because backup plans use it: \"Weekly\". Delete or change those plans "
               "under “Backup plans”, then try again.",
       false},
      {free, "", true},
      {lookalike, "", true},
  };
  for (const auto& c : cases) {
    auto a = p.post("/settings", admin_session(), {{"form_type", "delete_server"}, {"server_id", std::to_string(c.id)}});
    EXPECT_EQ(element_text(a.body, "server-error"), c.error);
    // A refusal leaves the row in place, so the count is 1; after a deletion it is 0.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM db_servers WHERE id=" + std::to_string(c.id)), c.gone ? 0 : 1);
  }
  // The lookalike is the last case and its deletion succeeds. The audit text still carries the
  // name d, though the row has gone.
  EXPECT_EQ(p.last_audit(), "server_delete|true|Server deleted, ID " + std::to_string(lookalike) + ": d");
}

// Real servers give the online answers; a wrong password, the oracle row and a row without a
// password give the offline ones. The page must list the states in row order, although probes may
// finish in another order.
TEST(SettingsPage, LiveStatusShowsOnlineOfflineInRowOrder) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  auto env = not_in_container();
  Panel p(pg);
  add_server_row(p, "pg-ok", pg.host, pg.port, pg.user, pg.password);
  add_server_row(p, "pg-wrong-password", pg.host, pg.port, pg.user, "not-the-password");
  // MariaDB is registered under the engine name mysql.
  add_server_row(p, "maria-ok", my.host, my.port, my.user, my.password, "mysql");
  add_server_row(p, "oracle", "h", 1, "u", "p", "oracle");
  // Inserted by hand because add_server_row always seals a password, and this row needs a NULL
  // one. The engine is left to the column's default.
  p.db().exec("INSERT INTO db_servers (name, host, port, username, password) VALUES ('no-password', 'h', 1, 'u', NULL)");
  auto a = p.get("/settings", admin_session());
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> states;
  // Walks the page from one server marker to the next and reads the status that follows it; 13 is
  // the length of data-status=" including the quote. Adding one to the position keeps the search
  // from finding the same marker again.
  for (size_t at = 0; (at = a.body.find("data-server-id=\"", at)) != std::string::npos; ++at) {
    const auto s = a.body.find("data-status=\"", at) + 13;
    states.push_back(a.body.substr(s, a.body.find('"', s) - s));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"online", "offline", "online", "offline", "offline"}));
  EXPECT_EQ(a.body.find(pg.password), std::string::npos) << "no password reaches the page";
}

// Twenty servers point at a listener that gives no answer, so the probes cannot settle them and
// the page has to give up on time. With at most eight probes at once, waiting for each in turn
// would take several rounds.
TEST(SettingsPage, SilentServersNeverHoldThePagePastItsDeadline) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  SilentListener silent;
  for (int i = 0; i < 20; ++i) add_server_row(p, "silent" + std::to_string(i), "127.0.0.1", silent.port(), "u", "p");
  // The short deadline keeps the test quick. The limit of 1.8 seconds checked below leaves one
  // second above it for the rest of the request.
  brenmoor::app::settings::set_probe_deadline_for_tests(std::chrono::milliseconds(800));
  auto a = p.get("/settings", admin_session());
  // The deadline is shared by the process, so it is raised before the assertions: ASSERT_EQ
  // returns from the test when it fails, and the short value would then remain for later tests.
  brenmoor::app::settings::set_probe_deadline_for_tests(std::chrono::milliseconds(3000));
  ASSERT_EQ(a.status, 200);
  EXPECT_LT(a.seconds, 1.8) << "the page answers at its deadline";
  // unknown means the deadline passed without a verdict, unlike offline, which the status test
  // expects for a failed sign-in. All twenty rows must say so.
  size_t unknown = 0;
  for (size_t at = 0; (at = a.body.find("data-status=\"unknown\"", at)) != std::string::npos; ++at) ++unknown;
  EXPECT_EQ(unknown, 20u);
  EXPECT_LE(silent.max_open(), 8) << "at most 8 probes at once";
  // The script's route answers within the same deadline.
  const std::string id = p.db().scalar("SELECT MIN(id) FROM db_servers");
  auto s = p.get("/api/settings/server_status/" + id, admin_session());
  EXPECT_EQ(s.status, 200);
  // The deadline is now 3 seconds, so this leaves half a second for the rest of the request.
  EXPECT_LT(s.seconds, 3.5);
  EXPECT_EQ(s.cache_control, "no-store");
  // The status route answers with 401 and 403, where the page itself redirects the same two
  // visitors.
  EXPECT_EQ(p.get("/api/settings/server_status/" + id, nullptr).status, 401);
  EXPECT_EQ(p.get("/api/settings/server_status/" + id, plain_user_session()).status, 403);
}

// Adds a folder repository from a valid form with one field overridden, and checks that a refused
// form stores nothing.
TEST(SettingsPage, LocalRepositoryFormsTestBeforeTheyWrite) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  ScopedTempPath dir = ScopedTempPath::folder({}, "settings-repo-");
  const std::string missing = (dir.path() / "nope").string();
  struct Case {
    httplib::Params form;
    std::string error;
  };
  // An unknown storage type is not an error: the row checked after the loop shows that "ftp" was
  // stored as filesystem.
  const Case cases[] = {
      {{{"name", " "}}, "Repository name is required."},
      {{{"path", "  "}}, "Repository path is required."},
      {{{"storage_type", "ftp"}}, ""},
  };
  for (const auto& c : cases) {
    // The name carries spaces on purpose; the stored name and the audit text show it trimmed.
    httplib::Params form{{"form_type", "add_repo"}, {"name", " Local "}, {"path", dir.path().string()}};
    for (const auto& [k, v] : c.form) {
      form.erase(k);
      form.emplace(k, v);
    }
    const long long before = p.count("SELECT COUNT(*) FROM repositories");
    auto a = p.post("/settings", admin_session(), form);
    EXPECT_EQ(element_text(a.body, "repo-error"), c.error);
    // The count is taken before every post, so a case is judged by what it added: one row when
    // there is no error, none otherwise.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM repositories"), before + (c.error.empty() ? 1 : 0)) << c.error;
  }
  // The third case is the only one that stores anything, so the query yields a single row.
  // config_json stays NULL for a folder.
  EXPECT_EQ(p.db().scalar("SELECT name || '|' || path || '|' || storage_type || '|' || (config_json IS NULL)::text "
                          "FROM repositories"),
            "Local|" + dir.path().string() + "|filesystem|true");
  EXPECT_EQ(p.last_audit(), "repo_create|true|Repository added: Local (" + dir.path().string() + ")");
}

// A repository form names its repository by repo_id; one it cannot read is answered on the page by
// the form itself, as the panel runs it (the request-id guard before the handler), and changes nothing.
TEST(SettingsPage, RepositoryFormsAnswerAnUnreadableIdOnThePage) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  ScopedTempPath dir = ScopedTempPath::folder({}, "settings-repo-");
  const int id = add_repo_row(p, "kept", dir.path().string());
  // lang selects the language of the session, so the same bad id can be checked with English and
  // Polish text.
  struct Case {
    std::string form;
    std::optional<std::string> repo_id;  // nothing: the field is not sent
    std::string lang, error;
  };
  // Every form below posts a path that exists, so this text is the edit form's answer to the id,
  // not to the path field.
  const std::string edit_refused = "Repository path is required.";
  const std::string delete_refused = "Could not delete the repository: not a repository id";
  // 99999999999 consists of digits but exceeds the largest 32-bit integer, 2147483647, and counts
  // as unreadable like the words and signs. A cleanup form with a bad id shows the page with no
  // error text.
  const Case cases[] = {
      {"edit_repo", "abc", "en", edit_refused},
      {"edit_repo", "-1", "en", edit_refused},
      {"edit_repo", "1.5", "en", edit_refused},
      {"edit_repo", "   ", "en", edit_refused},
      {"edit_repo", "", "en", edit_refused},
      {"edit_repo", "99999999999", "en", edit_refused},
      {"edit_repo", std::nullopt, "en", edit_refused},
      {"edit_repo", "abc", "pl", "Podaj ścieżkę repozytorium."},
      {"delete_repo", "abc", "en", delete_refused},
      {"delete_repo", "-3", "en", delete_refused},
      {"cleanup_repo", "abc", "en", ""},
      {"cleanup_repo", "", "en", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form + " " + c.repo_id.value_or("<none>") + " " + c.lang);
    httplib::Params form{{"form_type", c.form}, {"name", "renamed"}, {"path", dir.path().string()}};
    // An empty field and a field that is not sent are different requests, so the key is added only
    // when the case has a value.
    if (c.repo_id) form.emplace("repo_id", *c.repo_id);
    auto a = p.post("/settings", admin_session("ola", 1, c.lang), form);
    // Status 200 without a location shows that the form itself answered: there was neither a
    // redirect nor a bad-request reply from the id guard.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.location, "");
    EXPECT_EQ(element_text(a.body, "repo-error"), c.error);
  }
  // Each edit posted the name "renamed", so finding "kept" proves that none of them reached the
  // row.
  EXPECT_EQ(p.db().scalar("SELECT name FROM repositories WHERE id = " + std::to_string(id)), "kept");
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM repositories"), 1);
}

// The client-tool probe names a registered server by its JSON server_id or probes the host typed: a
// blank or null server_id is the typed host's probe, as the panel runs it (the request-id guard
// before it), and an id that is no id is refused.
TEST(SettingsPage, TheClientToolProbeReadsABlankServerAsAProbeOfTheTypedHost) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel p(pg);
  // The reply when the request names nothing to probe; the blank, empty and null cases and the
  // form post at the end share it.
  const nlohmann::json required = {{"ok", false}, {"error", "host or server_id required"}};
  // Host and credentials of the real PostgreSQL server, as somebody would type them before
  // registering it.
  const nlohmann::json typed = {
      {"host", pg.host}, {"port", pg.port}, {"username", pg.user}, {"password", pg.password}};
  struct Case {
    std::string what;
    nlohmann::json body;
    int status;
    // A subset of the reply: keys that are not listed here are not compared.
    nlohmann::json expect;  // keys that must match
  };
  // null and blank text count as no server_id at all, while 0 and "abc" are ids that are refused
  // with their own message.
  const Case cases[] = {
      {"blank", {{"server_id", "   "}}, 400, required},
      {"empty", {{"server_id", ""}}, 400, required},
      {"null", {{"server_id", nullptr}}, 400, required},
      {"blank beside a typed host",
       [&] {
         // Copies the typed host and adds a blank server_id. The probe must then go to that host,
         // and the empty server_name shows that no registered server was used.
         auto b = typed;
         b["server_id"] = " ";
         return b;
       }(),
       200,
       {{"ok", true}, {"server_name", ""}, {"selection_reason", "exact_major"}}},
      {"no id", {{"server_id", "abc"}}, 400, {{"error", "Invalid server_id."}}},
      {"zero", {{"server_id", 0}}, 400, {{"error", "Invalid server_id."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = p.post_json("/api/pg_tool_probe", admin_session(), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Parsing is told not to throw, so a body that is not JSON does not end the test with an
    // exception.
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(j[k], v) << k << " in " << a.body;
  }
  // A form is no JSON request: nothing to probe, whatever it holds.
  const auto form = p.post("/api/pg_tool_probe", admin_session(), {{"host", pg.host}});
  EXPECT_EQ(form.status, 400);
  // The body is compared whole this time, so an extra key would fail the check.
  EXPECT_EQ(nlohmann::json::parse(form.body, nullptr, false), required);
}

// "Test connection" and "Test and save" answer one check for the same typed folder: mapped to the
// container's own path in a container install, and a local folder that does not exist yet checked as
// setup checks it and made on save (a folder that cannot be made is refused by both, naming why).
TEST(SettingsPage, TestConnectionAndTestAndSaveJudgeATypedFolderAlike) {
  BRENMOOR_REQUIRE_PG(pg);
  // The folder tree is shared by all the cases, while the database is new for each one.
  ScopedTempPath dir = ScopedTempPath::folder({}, "settings-repo-");
  const fs::path host_backups = dir.path() / "host-backups", elsewhere = dir.path() / "elsewhere";
  fs::create_directories(host_backups);
  fs::create_directories(elsewhere);
  // An ordinary file where a folder would be needed, so no folder can be created below it.
  std::ofstream(dir.path() / "a-file") << "x";
  const std::string under_file = (dir.path() / "a-file" / "repo").string();
  // Neither "new" nor "repo" exists yet, so saving has to create both levels.
  const std::string fresh = (dir.path() / "new" / "repo").string();
  const std::string not_current =
      "That folder is not the current backup folder on this computer (" + host_backups.string() + ").";
  struct Case {
    std::string name;
    bool in_container;
    std::string path;
    std::string test_status, message_start;  // of /test_repo
    std::string save_error_start;            // "" when saved
  };
  // The folder "elsewhere" appears twice: it is refused in a container install because it is not
  // the configured backup folder, and accepted outside one. The path that does not exist yet must
  // be used once only, because saving creates it.
  const Case cases[] = {
      {"an existing folder that is not the container's backup folder", true, elsewhere.string(), "ERROR",
       not_current, not_current},
      {"a folder that does not exist yet", false, fresh, "OK",
       "The folder " + fresh + " does not exist yet; saving the repository makes it.", ""},
      {"a folder below a file", false, under_file, "ERROR",
       "The repository folder " + under_file + " cannot be made: " + (dir.path() / "a-file").string() +
           " is not a folder.",
       "The repository folder " + under_file + " cannot be made: "},
      {"an existing folder", false, elsewhere.string(), "OK", "Repository accessible.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set before the panel is built and last for one turn of the loop, so a case
    // does not inherit the install type of the one before.
    ScopedEnv env{{"KELTO_IN_DOCKER", c.in_container ? "1" : "0"},
                  {"KELTO_IGNORE_CONFIG_LOCAL", "0"},
                  {"KELTO_BACKUP_HOST_PATH", host_backups.string()}};
    // A fresh panel starts with a fresh database, so the rows named R counted below belong to this
    // case.
    Panel p(pg);
    // The test request comes before the save. In the other order the folder would already exist,
    // and the message about making it could not appear.
    auto tested = p.post("/test_repo", admin_session(), {{"path", c.path}});
    const auto j = nlohmann::json::parse(tested.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << tested.body;
    EXPECT_EQ(j.value("status", ""), c.test_status) << tested.body;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(j.value("message", "").rfind(c.message_start, 0), 0u) << j.value("message", "");
    auto saved =
        p.post("/settings", admin_session(), {{"form_type", "add_repo"}, {"name", "R"}, {"path", c.path}});
    const std::string error = element_text(saved.body, "repo-error");
    if (c.save_error_start.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(p.count("SELECT COUNT(*) FROM repositories WHERE name = 'R'"), 1);
      // For the path that was missing, this shows that saving really made the folder.
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      EXPECT_EQ(error.rfind(c.save_error_start, 0), 0u) << error;
      EXPECT_EQ(p.count("SELECT COUNT(*) FROM repositories WHERE name = 'R'"), 0);
    }
  }
}

// Checks the three reasons for refusing to delete a repository: a plan uses it, it is the default
// one, or its id cannot be read.
TEST(SettingsPage, DeletingARepositoryChecksPlansByExactId) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  ScopedTempPath dir = ScopedTempPath::folder({}, "settings-repo-");
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(add_repo_row(p, "r" + std::to_string(i), dir.path().string()));
  const std::string r0 = std::to_string(ids[0]), r1 = std::to_string(ids[1]);
  // The digits of r1 written twice: for an id of 2 this is 22. A plan that lists 22 must not block
  // the deletion of repository 2.
  const std::string lookalike = r1 + r1;  // "1" is inside "11"
  // Together with the five plans of the next line, six plans use r0: one through the id column and
  // five through the JSON list.
  add_plan(p, "P-first", "NULL", "NULL", r0, "NULL");
  for (int i = 0; i < 5; ++i) add_plan(p, "P" + std::to_string(i), "NULL", "NULL", "NULL", "'[" + r0 + "]'");
  add_plan(p, "Lookalike", "NULL", "NULL", "NULL", "'[" + lookalike + "]'");
  // Makes the third repository the default one. No plan uses it, so its refusal can come only from
  // this setting.
  brenmoor::metadata::set_setting("app", "active_repository_id", std::to_string(ids[2]));
  struct Case {
    std::string id;
    std::string error;
  };
  // The message names five plans and counts the rest, so six plans give five names "and 1 more".
  const Case cases[] = {
      {r0, "This repository cannot be deleted because backup plans use it: \"P-first\", \"P0\", \"P1\", \"P2\", \"P3\" "
           "and 1 more. Delete or change those plans under “Backup plans”, then try again."},
      {r1, ""},
      {std::to_string(ids[2]), "This is the default repository. Choose another default repository in the application "
                               "settings first, then delete this one."},
      {"abc", "Could not delete the repository: not a repository id"},
  };
  for (const auto& c : cases) {
    auto a = p.post("/settings", admin_session(), {{"form_type", "delete_repo"}, {"repo_id", c.id}});
    EXPECT_EQ(element_text(a.body, "repo-error"), c.error) << c.id;
  }
  // Twelve were added and only r1 could be deleted.
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM repositories"), 11);
  // Two refusals came after this deletion, yet it is still the newest audit row, so those refusals
  // wrote none.
  EXPECT_EQ(p.last_audit(), "repo_delete|true|Repository deleted, ID " + r1);
  // A missing repo_id is a bad request, whereas an unreadable one such as "abc" is answered on the
  // page.
  EXPECT_EQ(p.post("/settings", admin_session(), {{"form_type", "delete_repo"}}).status, 400);
  // The Polish refusal and its tail.
  auto pl = p.post("/settings", admin_session("ola", 1, "pl"), {{"form_type", "delete_repo"}, {"repo_id", r0}});
  EXPECT_NE(element_text(pl.body, "repo-error").find("\"P3\" i 1 innych. Usuń lub zmodyfikuj te plany w sekcji „Plany kopii”"),
            std::string::npos);
}

// Uses a real Samba share, since adding and editing both connect to it. The stored password may be
// used again only for the same share and user name.
TEST(SettingsPage, ShareRepositoryEditReusesTheStoredPasswordOnlyForTheSameShareAndUser) {
  BRENMOOR_REQUIRE_PG(pg);
  auto smb = brenmoor::testing::smb_server();
  if (!smb) {
    // Where the servers are required, a missing one fails the test; elsewhere the test is skipped.
    if (brenmoor::testing::servers_required()) FAIL() << "Samba test server missing";
    GTEST_SKIP() << "no Samba test server";
  }
  auto env = not_in_container();
  Panel p(pg);
  // The escapes produce an ordinary share path of the form \\host\share.
  const std::string share = "\\\\" + smb->host + "\\" + smb->share;
  // The add form proves the share with the typed credentials.
  auto bad = p.post("/settings", admin_session(), {{"form_type", "add_repo"}, {"name", "nas"}, {"path", share},
                                                   {"username", smb->user}, {"password", "wrong"}});
  // Only the start of the message is fixed, because the rest comes from the failed connection.
  EXPECT_EQ(element_text(bad.body, "repo-error").rfind("SMB connection failed: ", 0), 0u) << bad.body.size();
  while (brenmoor::storage::repo_usage_refresh_running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto ok = p.post("/settings", admin_session(), {{"form_type", "add_repo"}, {"name", "nas"}, {"path", share},
                                                  {"username", smb->user}, {"password", smb->password}});
  EXPECT_EQ(element_text(ok.body, "repo-error"), "");
  // The add with the wrong password stored nothing, so the table holds just the row from the
  // second add.
  const std::string id = p.db().scalar("SELECT id FROM repositories");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string path, user, password, error;
  };
  // The first case leaves the password blank and succeeds, which needs the stored one. The third
  // keeps the share name and changes only the host, and that already counts as another share.
  const Case cases[] = {
      {share, smb->user, "", ""},  // tested with the stored password
      {share, "someone-else", "", "The share or user name has changed: type the password again."},
      {"\\\\other.example\\" + smb->share, smb->user, "", "The share or user name has changed: type the password again."},
  };
  for (const auto& c : cases) {
    // The SMB client library must not run on two threads at once: let the usage recount finish.
    while (brenmoor::storage::repo_usage_refresh_running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The spaces around the id are deliberate: the form must trim them before it reads the number.
    auto a = p.post("/settings", admin_session(), {{"form_type", "edit_repo"}, {"repo_id", " " + id + " "},
                                                   {"name", "nas2"}, {"path", c.path}, {"username", c.user},
                                                   {"password", c.password}});
    EXPECT_EQ(element_text(a.body, "repo-error"), c.error) << c.user;
  }
  while (brenmoor::storage::repo_usage_refresh_running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Only the first case was accepted, and its edit carried the new name.
  EXPECT_EQ(p.db().scalar("SELECT name FROM repositories"), "nas2");
  // The two refused edits came later and left no newer audit row.
  EXPECT_EQ(p.last_audit(), "repo_update|true|Repository updated, ID " + id);
}

// Adds a bucket to a real S3 server, first with wrong data, then with correct data, then without a
// secret. The stored row is compared in its normalised form.
TEST(SettingsPage, S3RepositoryIsTestedAndStoredNormalised) {
  BRENMOOR_REQUIRE_PG(pg);
  auto s3 = brenmoor::testing::s3_server();
  if (!s3) {
    if (brenmoor::testing::servers_required()) FAIL() << "S3 test server missing";
    GTEST_SKIP() << "no S3 test server";
  }
  auto env = not_in_container();
  Panel p(pg);
  // Several values are untidy on purpose: spaces and a capital in the storage type, a slash after
  // the endpoint, slashes around the prefix, a word for the number of lock days and a lower-case
  // lock mode. The wrong secret and the unknown bucket make the first attempt fail.
  httplib::Params form{{"form_type", "add_repo"},       {"name", "bucket"},        {"storage_type", " S3 "},
                       {"path", "/ignored"},            {"username", s3->access_key}, {"password", "secret-xyz"},
                       {"s3_endpoint", s3->endpoint + "/"}, {"s3_bucket", "no-such-bucket-xyz"}, {"s3_prefix", "/a/"},
                       {"s3_force_path_style", "1"},     {"s3_object_lock_days", "abc"},
                       {"s3_object_lock_mode", "compliance"}};
  auto refused = p.post("/settings", admin_session(), form);
  const std::string error = element_text(refused.body, "repo-error");
  // The wording depends on the server, so only limits are checked: some text, without the typed
  // secret, at most 300 bytes long.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("secret-xyz"), std::string::npos) << error;
  EXPECT_LE(error.size(), 300u);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM repositories"), 0);

  // The same form is posted again with the real secret and bucket, leaving the untidy fields as
  // they were.
  form.erase("password");
  form.emplace("password", s3->secret_key);
  form.erase("s3_bucket");
  form.emplace("s3_bucket", s3->bucket);
  auto ok = p.post("/settings", admin_session(), form);
  EXPECT_EQ(element_text(ok.body, "repo-error"), "");
  // The path is built from bucket and prefix, not from the posted "/ignored". The prefix "/a/"
  // became "a", the endpoint lost its last slash, "abc" days became 0 and the mode is in capitals.
  // The region was not sent and is filled in. The JSON is compared as text, so key order and
  // spacing count too.
  EXPECT_EQ(p.db().scalar("SELECT path || ' ' || storage_type || ' ' || config_json FROM repositories"),
            "s3://" + s3->bucket + "/a s3 {\"endpoint\": \"" + s3->endpoint + "\", \"bucket\": \"" + s3->bucket +
                "\", \"prefix\": \"a\", \"region\": \"us-east-1\", \"force_path_style\": true, \"object_lock_days\": 0, "
                "\"object_lock_mode\": \"COMPLIANCE\"}");
  // Missing keys: the S3 test's own text.
  form.erase("password");
  form.emplace("password", "");
  auto nokey = p.post("/settings", admin_session(), form);
  // A row with this endpoint and access key already exists by now, but adding does not borrow its
  // secret.
  EXPECT_EQ(element_text(nokey.body, "repo-error"), "S3 access key and secret key are required.");
}

// A bucket is edited like the other kinds: its form shows the stored settings (never the secret),
// the stored secret is used only for the same endpoint and access key, and a refused edit keeps
// the row as it was; a folder path posted for a bucket never turns it into a folder.
TEST(SettingsPage, S3RepositoryEditKeepsItsKindAndItsSecretForTheSameEndpoint) {
  BRENMOOR_REQUIRE_PG(pg);
  auto s3 = brenmoor::testing::s3_server();
  if (!s3) {
    if (brenmoor::testing::servers_required()) FAIL() << "S3 test server missing";
    GTEST_SKIP() << "no S3 test server";
  }
  auto env = not_in_container();
  Panel p(pg);
  auto added = p.post("/settings", admin_session(),
                      {{"form_type", "add_repo"}, {"name", "bucket"}, {"storage_type", "s3"},
                       {"username", s3->access_key}, {"password", s3->secret_key}, {"s3_endpoint", s3->endpoint},
                       {"s3_bucket", s3->bucket}, {"s3_prefix", "a"}, {"s3_force_path_style", "1"}});
  ASSERT_EQ(element_text(added.body, "repo-error"), "");
  const std::string id = p.db().scalar("SELECT id FROM repositories");
  auto page = p.get("/settings", admin_session());
  // The page must carry an edit form for this bucket, filled with the stored bucket name.
  EXPECT_NE(page.body.find("id=\"edit-repo-" + id + "\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + s3->bucket + "\""), std::string::npos);
  // The secret field starts empty (the test server's access key and secret are the same word).
  EXPECT_NE(page.body.find("id=\"er-s3-pass-" + id + "\" name=\"password\" autocomplete"), std::string::npos);

  // Taken once before the edits; a refused edit must leave the path and configuration equal to it.
  const std::string before = p.db().scalar("SELECT path || ' ' || config_json FROM repositories");
  struct Case {
    const char* what;
    std::string endpoint, user, password, prefix, error;
  };
  // Every case asks for the prefix "b" while "a" is stored, so an edit that should have been
  // refused would show up in the path. Only the last case matches the stored endpoint and access
  // key, and so may use the stored secret.
  const Case cases[] = {
      {"other endpoint, no secret", "http://other.example:9", s3->access_key, "", "b",
       "The endpoint or access key has changed: type the secret key again."},
      {"other access key, no secret", s3->endpoint, "someone-else", "", "b",
       "The endpoint or access key has changed: type the secret key again."},
      {"stored secret", s3->endpoint, s3->access_key, "", "b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The form sends the folder path "/tmp" and no storage type, so the kind of repository has to
    // come from the stored row.
    auto a = p.post("/settings", admin_session(),
                    {{"form_type", "edit_repo"}, {"repo_id", id}, {"name", "bucket2"}, {"path", "/tmp"},
                     {"username", c.user}, {"password", c.password}, {"s3_endpoint", c.endpoint},
                     {"s3_bucket", s3->bucket}, {"s3_prefix", c.prefix}, {"s3_force_path_style", "1"}});
    const std::string error = element_text(a.body, "repo-error");
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(p.db().scalar("SELECT path || ' ' || config_json FROM repositories"), before);
    }
  }
  // The accepted edit changed the name and the prefix; the kind is still s3 and "/tmp" has left no
  // trace.
  EXPECT_EQ(p.db().scalar("SELECT name || ' ' || storage_type || ' ' || path FROM repositories"),
            "bucket2 s3 s3://" + s3->bucket + "/b");
  // The last edit sent a blank secret, and the stored one must still open to the same key.
  EXPECT_EQ(brenmoor::metadata::get_repository_credentials(id).password.value_or(""), s3->secret_key);
}

// Goes through the refusals for adding and deleting users first, while ola is the only
// administrator row, then through the same actions when they are allowed.
TEST(SettingsPage, UserFormsAreForAdministratorsAndKeepTheLastOne) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  // The sessions below use these names, so the sender finds these rows and does not create its
  // own. That is why the row counts in this test can be exact.
  const int ola = p.add_user("ola", "Admin-pass-1", "admin");
  const int jan = p.add_user("jan", "User-pass-1", "user", R"({"can_settings": true})");
  struct Case {
    nlohmann::json session;
    httplib::Params form;
    std::string error;
  };
  // The first two forms have no further fields, which shows that the right is checked before the
  // contents. The confirmation differs only by a trailing space, so passwords are compared
  // untrimmed. The role is matched exactly, so "ADMIN" is refused, and "short" has 5 characters
  // where 8 are needed.
  const Case cases[] = {
      {settings_user_session(), {{"form_type", "add_user"}}, "You are not allowed to add users."},
      {settings_user_session(), {{"form_type", "delete_user"}}, "You are not allowed to delete users."},
      {admin_session(), {{"form_type", "add_user"}, {"username", "  "}}, "Enter a login."},
      {admin_session(), {{"form_type", "add_user"}, {"username", "x"}}, "Enter a password."},
      {admin_session(), {{"form_type", "add_user"}, {"username", "x"}, {"password", "Ab1!efgh"}, {"password_confirm", "Ab1!efgh "}},
       "The password and its confirmation must be the same."},
      {admin_session(), {{"form_type", "add_user"}, {"username", "x"}, {"password", "Ab1!efgh"}, {"password_confirm", "Ab1!efgh"}, {"role", "ADMIN"}},
       "Choose the role admin or user."},
      {admin_session(), {{"form_type", "add_user"}, {"username", "x"}, {"password", "short"}, {"password_confirm", "short"}},
       "Weak password: The password must have at least 8 characters."},
      {admin_session(), {{"form_type", "delete_user"}, {"user_id", std::to_string(ola)}}, "You cannot delete your own account."},
      // The configured administrator (no row) may not take away the last administrator row.
      {admin_session("admin", 0), {{"form_type", "delete_user"}, {"user_id", std::to_string(ola)}},
       "The last administrator cannot be deleted. Make another account an administrator first."},
  };
  for (const auto& c : cases) {
    auto a = p.post("/settings", c.session, c.form);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(element_text(a.body, "user-error"), c.error);
  }
  // Just ola and jan are left: no refused form added a user, and the configured administrator's
  // session did not create a row either. The name "admin" must therefore match the configured one.
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM users"), 2);
  // The two refused deletions came after the weak password and left no audit row, so the failed
  // creation is still the newest.
  EXPECT_EQ(p.last_audit(), "user_create|false|Error creating user x: Weak password: The password must have at least 8 characters.");

  // The login is trimmed to "kasia". An email of spaces counts as none, so it is stored as NULL
  // and written as "none" in the audit text.
  auto added = p.post("/settings", admin_session(), {{"form_type", "add_user"}, {"username", " kasia "},
                                                     {"password", "Ab1!efgh"}, {"password_confirm", "Ab1!efgh"},
                                                     {"email", "  "}, {"role", "admin"}});
  EXPECT_EQ(element_text(added.body, "user-error"), "");
  EXPECT_EQ(p.last_audit(), "user_create|true|User created: kasia, role: admin, email: none");
  EXPECT_EQ(p.db().scalar("SELECT role || '|' || COALESCE(email, 'NULL') FROM users WHERE username='kasia'"), "admin|NULL");
  // With a second administrator the first can go; its reset tokens go with it.
  p.db().exec("INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES ('t', " + std::to_string(jan) +
              ", now() + interval '1 hour')");
  // jan owns the reset token inserted just above, so an empty token table shows that it went with
  // the account.
  p.post("/settings", admin_session(), {{"form_type", "delete_user"}, {"user_id", std::to_string(jan)}});
  EXPECT_EQ(p.last_audit(), "user_delete|true|User deleted: jan");
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM password_reset_tokens"), 0);
  // The same request was refused earlier, when ola was the last administrator; now kasia is one
  // too.
  p.post("/settings", admin_session("admin", 0), {{"form_type", "delete_user"}, {"user_id", std::to_string(ola)}});
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM users WHERE username='ola'"), 0);
  EXPECT_EQ(p.post("/settings", admin_session(), {{"form_type", "delete_user"}}).status, 400);
}

// Checks which paths are accepted as the backup folder, who may set it, and how the .env file and
// the stored setting look afterwards.
TEST(SettingsPage, BackupFolderFormRefusesSystemFoldersAndQuotesTheEnvFile) {
  BRENMOOR_REQUIRE_PG(pg);
  ScopedTempPath compose = ScopedTempPath::folder({}, "settings-compose-");
  // The second line is indented on purpose, to show that a line is recognised and replaced with
  // its leading spaces kept.
  std::ofstream(compose.path() / ".env") << "KELTO_FERNET_KEY=keep\n  KELTO_BACKUP_DIR=/old\n";
  ScopedEnv env{{"KELTO_IN_DOCKER", "0"},           {"KELTO_IGNORE_CONFIG_LOCAL", "0"},
                {"KELTO_COMPOSE_DIR", compose.path().string()}, {"KELTO_BACKUP_HOST_PATH", "/was/here"},
                {"KELTO_BACKUP_DIR", std::nullopt}};
  Panel p(pg);
  const std::string shape = "Enter a folder path on this computer (for example D:\\Brenmoor\\backup or /backup/brenmoor).";
  const std::string system = "This folder cannot be the backup folder: it is the root or a system folder of the host.";
  struct Case {
    std::string path, error;
  };
  // "/usr/../etc/x" is resolved to /etc/x before it is judged, so dots do not hide a system
  // folder. A folder below a system one is refused as well. "C:" lacks the separator that makes it
  // a full path, whereas "C:\" is one and is refused as a root. The apostrophe is a valid
  // character in a path but not one the .env file can keep.
  const Case cases[] = {
      {"   ", "Backup folder path is required."}, {"/app/backups", shape}, {"backups", shape}, {"C:", shape},
      {"/srv/a\nb", shape},                       {"/", system},            {"/etc", system}, {"/usr/../etc/x", system},
      {"/lib64", system},                          {"/var/lib/docker/v", system}, {"C:\\", system},
      {"/srv/it's", "The folder path holds a character that the install configuration (.env) cannot keep."},
  };
  for (const auto& c : cases) {
    auto a = p.post("/settings", admin_session(), {{"form_type", "docker_backup_host"}, {"backup_host_path", c.path}});
    EXPECT_EQ(element_text(a.body, "repo-error"), c.error) << c.path;
  }
  // The right to settings is enough to open the page, but not to change this folder.
  auto user = p.post("/settings", settings_user_session(), {{"form_type", "docker_backup_host"}, {"backup_host_path", "/srv/b"}});
  EXPECT_EQ(element_text(user.body, "repo-error"), "Only an administrator can change the backup folder.");

  auto ok = p.post("/settings", admin_session(),
                   {{"form_type", "docker_backup_host"}, {"backup_host_path", "D:\\Backups"}, {"apply_remount", "1"}});
  EXPECT_EQ(element_text(ok.body, "repo-error"), "");
  // No engine socket here: the recreate is not started, and the page says so.
  EXPECT_NE(element_text(ok.body, "repo-info").find("could not be recreated from this page"), std::string::npos);
  std::ifstream in(compose.path() / ".env");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The backslash is written as a forward slash in the file. The existing KELTO_BACKUP_DIR line is
  // replaced where it stands, the host path had no line and is added at the end, and the unrelated
  // key line is untouched.
  EXPECT_EQ(text, "KELTO_FERNET_KEY=keep\n  KELTO_BACKUP_DIR=D:/Backups\nKELTO_BACKUP_HOST_PATH=D:/Backups\n");
  // The audit row and the stored setting keep the path as it was typed, with its backslash. The
  // remount was asked for but not started, so it is recorded as False.
  EXPECT_EQ(p.last_audit(), "docker_backup_host|true|Backup host path set to D:\\Backups remount=False");
  EXPECT_EQ(brenmoor::metadata::get_setting("docker", "backup_host_path").value_or(""), "D:\\Backups");
}

// Two routes reveal a key, and both must refuse other methods, other visitors and wrong passwords
// without letting the key slip into the reply.
TEST(SettingsPage, KeysAreShownOnlyToAnAdministratorWhoReentersThePassword) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  // The account is created here with a real password hash. Otherwise the sender would insert its
  // own row for ola, and the password typed below would not match it.
  p.add_user("ola", "Admin-pass-1", "admin");
  // The throttle is shared by the process, so failures counted in earlier tests are cleared first.
  brenmoor::app::auth::password_check_throttle().clear();
  for (const char* path : {"/api/get_backup_key", "/api/migration/install_fernet"}) {
    // A GET is refused with 405 even for an administrator, and the reply has to mention POST.
    auto get = p.get(path, admin_session());
    EXPECT_EQ(get.status, 405) << path;
    EXPECT_NE(get.body.find("POST"), std::string::npos);
    EXPECT_EQ(p.post(path, settings_user_session(), {{"password", "x"}}).status, 403);
    EXPECT_EQ(p.post(path, nullptr, {{"password", "x"}}).status, 401);
    auto wrong = p.post(path, admin_session(), {{"password", "nope"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.cache_control, "no-store");
    EXPECT_EQ(wrong.body.find(kMasterKey), std::string::npos);
  }
  // The master key route is the second in the loop, so its refused password is the newest audit
  // row.
  EXPECT_EQ(p.last_audit(), "install_fernet_reveal|false|Password check refused: wrong password");
  auto fernet = p.post("/api/migration/install_fernet", admin_session(), {{"password", "Admin-pass-1"}});
  EXPECT_EQ(fernet.status, 200);
  // The reply holds the key itself, so it must not be kept in a cache; the refusals carry the same
  // header.
  EXPECT_EQ(fernet.cache_control, "no-store");
  EXPECT_EQ(nlohmann::json::parse(fernet.body)["key"], kMasterKey);
  EXPECT_EQ(p.last_audit(), "install_fernet_reveal|true|Install master key revealed");
  // The archive key is the master key unless one of its own is set.
  auto same = nlohmann::json::parse(p.post("/api/get_backup_key", admin_session(), {{"password", "Admin-pass-1"}}).body);
  EXPECT_EQ(same["key"], kMasterKey);
  // No separate archive key is set here, so the two keys match and there is no hint to show.
  EXPECT_TRUE(same["matches_install_fernet"].get<bool>());
  EXPECT_TRUE(same["hint"].is_null());
  EXPECT_EQ(p.last_audit(), "backup_key_reveal|true|Archive key revealed");
  // Wrong passwords are throttled: after them the right one opens nothing, while sign-ins are
  // left alone (their throttle never saw these).
  for (int i = 0; i < 8; ++i) p.post("/api/get_backup_key", admin_session(), {{"password", "guess"}});
  auto throttled = p.post("/api/get_backup_key", admin_session(), {{"password", "Admin-pass-1"}});
  // The password is right this time, so 429 can only come from the failed attempts before it.
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.body.find(kMasterKey), std::string::npos);
  EXPECT_EQ(p.last_audit(), "backup_key_reveal|false|Password check refused: too many failed attempts");
  // Asks the sign-in throttle about the same user and address: the failures above must not lock
  // the user out of signing in.
  EXPECT_TRUE(brenmoor::app::auth::check_sign_in({"ola", "127.0.0.1", std::nullopt}).allowed);
  // Cleared again so that these failures do not affect later tests in the same process.
  brenmoor::app::auth::password_check_throttle().clear();
  // Retired routes.
  EXPECT_EQ(p.get("/backup_settings", admin_session()).location, "/settings#section-migration");
  // A signed-out visitor is sent to the start page and not on to the settings section.
  EXPECT_EQ(p.get("/backup_settings", nullptr).location, "/");
  auto gone = p.post("/restore_settings", admin_session(), {{"x", "y"}});
  // The old address answers a POST with 410, meaning gone for good, and a GET with 405.
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(p.get("/restore_settings", admin_session()).status, 405);
}

// The catalogue a page reads is read afresh on every page view: a change made by another process
// shows on the very next view, in both the server and the repository lists.
TEST(SettingsPage, CatalogueChangesMadeElsewhereShowOnTheNextView) {
  BRENMOOR_REQUIRE_PG(pg);
  auto env = not_in_container();
  Panel p(pg);
  const int sid = add_server_row(p, "server-before", "127.0.0.1", 1, "u", "pw");
  // The folder does not exist, yet the page must still list the repository.
  const int rid = add_repo_row(p, "repo-before", "/nonexistent/brenmoor-repo");
  // Every worker has served the page before the change.
  for (int i = 0; i < 12; ++i) {
    auto before = p.get("/settings", admin_session());
    ASSERT_EQ(before.status, 200);
    EXPECT_NE(before.body.find("server-before"), std::string::npos);
    EXPECT_NE(before.body.find("repo-before"), std::string::npos);
  }
  // The rows are changed by SQL, not through the forms, so no code of the application learns of
  // it. A list kept in memory would go on showing the old names.
  p.db().exec("UPDATE db_servers SET name = 'server-after' WHERE id = " + std::to_string(sid));
  p.db().exec("UPDATE repositories SET name = 'repo-after' WHERE id = " + std::to_string(rid));
  // The view is repeated because each request opens a new connection and may be handled by a
  // different worker; a single worker with an old list would fail the check.
  for (int i = 0; i < 12; ++i) {
    auto next = p.get("/settings", admin_session());
    ASSERT_EQ(next.status, 200);
    // The old names must be gone and the new ones present; checking only one of the two would let
    // through a page showing both, or an empty list.
    for (const char* gone : {"server-before", "repo-before"})
      EXPECT_EQ(next.body.find(gone), std::string::npos) << gone;
    for (const char* shown : {"server-after", "repo-after"})
      EXPECT_NE(next.body.find(shown), std::string::npos) << shown;
  }
}
