// The connection search over the scripted driver manager: endpoints, driver order, the connection
// string, time limits and the fixed failure texts.
#include <gtest/gtest.h>

#include "db_engines/mssql/mssql_fixture.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;

TEST(MssqlEndpoints, OrderAndForms) {
  struct Case {
    std::string host;
    int port;
    std::string instance;
    bool quick;
    std::vector<std::string> endpoints;
  };
  const Case cases[] = {
      {"", 0, "", false, {"tcp:127.0.0.1,1433", "127.0.0.1,1433", "127.0.0.1"}},
      {"db1", 0, "SQLEXPRESS", true, {"tcp:db1,1433", "db1,1433", "db1\\SQLEXPRESS"}},
      {"  db1 ", 1500, " I ", false, {"tcp:db1,1500", "db1,1500", "db1\\I", "db1"}},
      {"   ", -3, "", true, {"tcp:127.0.0.1,1433", "127.0.0.1,1433"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mssql_server_candidates(c.host, c.port, c.instance, c.quick), c.endpoints) << c.host;
}

// The driver tried first on each endpoint, in order, when every attempt fails.
std::vector<std::string> drivers_tried(const std::shared_ptr<FakeServer>& s) {
  std::vector<std::string> out;
  for (const auto& cs : s->connects()) {
    // DRIVER={...} opens the connection string, so the first pair of braces holds the driver's
    // name.
    const auto b = cs.find('{') + 1;
    const std::string d = cs.substr(b, cs.find('}') - b);
    // Repeats are merged just when they follow each other. As the expected lists name each driver
    // once, they also show that one driver goes through its endpoints before the next begins; the
    // other nesting would give 17, 18, 17, 18.
    if (out.empty() || out.back() != d) out.push_back(d);
  }
  return out;
}

TEST(MssqlConnect, DriverOrder) {
  const std::vector<std::string> five = {"SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server",
                                         "SQL Server Native Client 11.0", "Other Driver"};
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    bool drivers_fail, quick, allow_legacy;
    std::vector<std::string> tried;
  };
  // ODBC Driver 17 and 18 come before the legacy drivers even where the installed list starts with
  // a legacy one, and Other Driver is passed over. Legacy drivers need both
  // allow_unencrypted_driver and a search that is not quick. With an empty or unreadable list the
  // search falls back on fixed names, 18 before 17.
  const Case cases[] = {
      {"five, legacy allowed", five, false, false, true,
       {"ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server", "SQL Server", "SQL Server Native Client 11.0"}},
      {"five, quick", five, false, true, true, {"ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"}},
      {"five, legacy not allowed", five, false, false, false,
       {"ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"}},
      {"none listed", {}, false, false, true,
       {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server", "SQL Server"}},
      {"list unreadable", {"x"}, true, true, true, {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MssqlFake f;
    f.server->drivers = c.installed;
    f.server->drivers_fail = c.drivers_fail;
    // A refused login does not end the search: the remaining drivers are still tried, which is
    // what lets the whole order be seen.
    f.server->on_connect = [](const std::string&, int) { throw odbc::OdbcError("28000", "Login failed", 18456); };
    auto creds = mssql_creds();
    creds.allow_unencrypted_driver = c.allow_legacy;
    EXPECT_THROW(f.adapter(creds)._connect(std::nullopt, 5, c.quick), std::runtime_error);
    EXPECT_EQ(drivers_tried(f.server), c.tried);
  }
}

// Each value stands in braces with its own closing braces doubled, so text in a password stays one
// value: }};PWD={a becomes {}}}};PWD={a}. Encrypt=yes is written last, outside those braces, and
// the legacy driver gets neither it nor TrustServerCertificate.
TEST(MssqlConnect, ConnectionStringEscapingAndEncryption) {
  struct Case {
    const char* name;
    std::string driver, password, user, instance;
    bool trust;
    // Without a value the DATABASE keyword is left out altogether, and the server picks the
    // login's default database.
    std::optional<std::string> database;
    std::string first_connect;
  };
  const Case cases[] = {
      {"modern, verify", "ODBC Driver 18 for SQL Server", "pw", "panel", "", false, std::nullopt,
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};PWD={pw};Encrypt=yes;"},
      {"modern, trust", "ODBC Driver 18 for SQL Server", "pw", "panel", "", true, std::string("master"),
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};PWD={pw};DATABASE={master};"
       "TrustServerCertificate=yes;Encrypt=yes;"},
      {"legacy", "SQL Server", "pw", "panel", "", true, std::nullopt,
       "DRIVER={SQL Server};SERVER={tcp:db1,1433};UID={panel};PWD={pw};"},
      {"password adds nothing", "ODBC Driver 18 for SQL Server", "x;TrustServerCertificate=yes;Encrypt=no", "panel", "",
       false, std::nullopt,
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};"
       "PWD={x;TrustServerCertificate=yes;Encrypt=no};Encrypt=yes;"},
      {"closing braces doubled", "ODBC Driver 18 for SQL Server", "}};PWD={a", "u}x", "", false, std::string("d;b}"),
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={u}}x};PWD={}}}};PWD={a};"
       "DATABASE={d;b}}};Encrypt=yes;"},
      {"blanks kept", "ODBC Driver 18 for SQL Server", " pw ", "panel", "", false, std::nullopt,
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};PWD={ pw };Encrypt=yes;"},
      // A record saved without a login signs in as the engine's default user, as sqlcmd does.
      {"no login: the engine's default user", "ODBC Driver 18 for SQL Server", "pw", "", "", false, std::nullopt,
       "DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={sa};PWD={pw};Encrypt=yes;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MssqlFake f;
    f.server->drivers = {c.driver};
    auto creds = mssql_creds();
    creds.password = c.password;
    creds.username = c.user;
    creds.trust_server_certificate = c.trust;
    // Needed for the legacy case, whose driver would otherwise be filtered out before any attempt.
    // The strings of the other cases do not depend on it.
    creds.allow_unencrypted_driver = true;
    auto got = f.adapter(creds)._connect_detail(c.database);
    // With one driver installed and no scripted failure, the first endpoint succeeds, so there is
    // exactly one string to compare.
    ASSERT_EQ(f.server->connects().size(), 1u);
    EXPECT_EQ(f.server->connects()[0], c.first_connect);
    // The flag follows the driver that was used, not the trust setting.
    EXPECT_EQ(got.encrypted, c.driver != "SQL Server");
    // Converters first, then the statement limit, before the caller has it.
    const auto log = f.server->log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "converter -155");
    EXPECT_EQ(log[2], "query timeout 60");
  }
}

TEST(MssqlConnect, AnEmptyPasswordIsRefusedBeforeAnyLogin) {
  // An empty user name stands for the default user sa, so the password check has to cover it as
  // well as a named login.
  for (const char* user : {"panel", ""}) {
    MssqlFake f;
    auto creds = mssql_creds();
    creds.username = user;
    creds.password = "";
    EXPECT_THROW(f.adapter(creds)._connect(), std::invalid_argument);
    EXPECT_TRUE(f.server->connects().empty());
    // test_connection turns the same refusal into a result that is not ok, where _connect throws.
    EXPECT_FALSE(f.adapter(creds).test_connection().ok);
  }
}

TEST(MssqlConnect, TimeLimits) {
  struct Case {
    int timeout;
    double left_at_second;  // seconds left before the second attempt (0: not forced)
    int first_login, query_timeout, second_login;
  };
  // The login limit is the timeout, with 0 read as 5 and 20 as the ceiling. The statement limit
  // works out as twelve times that timeout but no less than 30: 2 gives 30, 10 gives 120, 60 gives
  // 720. The second login gets no more than what remains of a 20-second budget: 3.7 s is cut to 3,
  // and 0.4 s is raised to 1.
  const Case cases[] = {{0, 0, 5, 60, 5}, {2, 0, 2, 30, 2}, {10, 0, 10, 120, 10}, {60, 0, 20, 720, 20},
                        {60, 0.4, 20, 720, 1}, {60, 3.7, 20, 720, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout) + "/" + std::to_string(c.left_at_second));
    MssqlFake f;
    auto clock = f.clock;
    const double start = clock->t;
    std::vector<int> logins;
    f.server->on_connect = [&](const std::string&, int login) {
      logins.push_back(login);
      // The first attempt alone fails; the second returns normally, which counts as a successful
      // login.
      if (logins.size() == 1) {
        // Moves the fake clock to the wanted distance from the deadline: for 3.7 it stands at
        // start + 16.3 when the second login limit is worked out.
        if (c.left_at_second > 0) clock->t = start + 20 - c.left_at_second;
        throw odbc::OdbcError("08001", "unreachable");
      }
    };
    auto conn = f.adapter()._connect(std::nullopt, c.timeout);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0], c.first_login);
    EXPECT_EQ(logins[1], c.second_login);
    EXPECT_EQ(f.server->log().at(f.server->log().size() - 1), "query timeout " + std::to_string(c.query_timeout));
  }
}

TEST(MssqlConnect, FailureTexts) {
  auto fail_all = [](const std::shared_ptr<FakeServer>& s, std::function<std::string(const std::string&)> text) {
    // The text function is captured by value because the handler runs after fail_all has returned.
    // No native number is passed, so these errors end in (0) in the final message.
    s->on_connect = [text](const std::string& cs, int) { throw odbc::OdbcError("08001", text(cs)); };
  };
  {
    // Only unusable drivers installed.
    MssqlFake f;
    // SQL Server is installed, but the record does not allow legacy drivers, so nothing is left to
    // try. The message still lists both names as found.
    f.server->drivers = {"Other Driver", "SQL Server"};
    auto creds = mssql_creds();
    try {
      f.adapter(creds)._connect(std::nullopt, 5, true);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "MS SQL connection failed for server 'db1'. No usable ODBC SQL Server driver is installed (found: "
                "Other Driver, SQL Server). Install 'ODBC Driver 18 for SQL Server'. Legacy drivers that cannot "
                "encrypt are used only when the server's settings allow them.");
    }
    EXPECT_TRUE(f.server->connects().empty());
  }
  {
    // Driver-load noise first, then a real failure: the real one is reported.
    MssqlFake f;
    // An empty list makes the search use the fixed names 18 and 17, while the message reports the
    // installed drivers as (none).
    f.server->drivers = {};
    auto creds = mssql_creds();
    // The blanks separate two uses of the host: the message quotes it as stored, the endpoint has
    // it trimmed.
    creds.host = " db1 ";
    creds.instance = "INST";
    fail_all(f.server, [](const std::string& cs) {
      return cs.find("Driver 18") != std::string::npos ? "[unixODBC][Driver Manager]Can't open lib 'x' : file not found"
                                                       : "Login failed for user 'panel'.";
    });
    try {
      f.adapter(creds)._connect(std::nullopt, 5, true);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "MS SQL connection failed for server ' db1 '\\INST. Tried drivers: ODBC Driver 18 for SQL Server, ODBC "
                "Driver 17 for SQL Server. Installed ODBC drivers: (none); error: [08001] Login failed for user "
                "'panel'. (0)");
    }
    EXPECT_EQ(f.server->connects().size(), 6u);  // 2 drivers x 3 endpoints
    EXPECT_NE(f.server->connects()[0].find("SERVER={tcp:db1,1433}"), std::string::npos);
  }
  {
    // Only noise: the last of it.
    MssqlFake f;
    int n = 0;
    // The counter numbers the attempts, so the reported text tells which failure was kept: quick
    // mode without an instance has two endpoints, and #2 is the last.
    fail_all(f.server, [&n](const std::string&) { return "Can't open lib #" + std::to_string(++n); });
    try {
      f.adapter()._connect(std::nullopt, 5, true);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("; error: [08001] Can't open lib #2 (0)"), std::string::npos) << e.what();
    }
  }
  {
    // The deadline before any real failure ends the search.
    MssqlFake f;
    auto clock = f.clock;
    fail_all(f.server, [clock](const std::string&) {
      // At 11 s an attempt the clock has moved 11 after the first and 22 after the second, past
      // the 20-second budget, so the deadline text takes the place of the load error.
      clock->t += 11;
      return std::string("can't open lib");
    });
    try {
      f.adapter()._connect();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("; error: MS SQL login deadline exceeded"), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.server->connects().size(), 2u);  // the third endpoint is never tried
  }
}

TEST(MssqlConnect, FirstWorkingDriverWinsAndTheTestSaysWhenTheLoginWentInClear) {
  MssqlFake f;
  f.server->drivers = {"ODBC Driver 18 for SQL Server", "SQL Server"};
  f.server->on_connect = [](const std::string& cs, int) {
    if (cs.find("Driver 18") != std::string::npos) throw odbc::OdbcError("01000", "Can't open lib 'msodbcsql18'");
  };
  auto creds = mssql_creds();
  // Without this permission the legacy driver would be skipped, and the test would fail instead of
  // succeeding with a warning.
  creds.allow_unencrypted_driver = true;
  const auto r = f.adapter(creds).test_connection();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message,
            "OK. Warning: the driver 'SQL Server' cannot encrypt, so the password crossed the network in clear.");
  EXPECT_EQ(f.server->log().back(), "close");

  MssqlFake g;
  const auto q = g.adapter().test_connection(true);
  EXPECT_EQ(q.message, "OK");
  // The closing 4 is the login limit in seconds, shorter here than the 5 of an ordinary connect.
  EXPECT_EQ(g.server->log().front(),
            "connect DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};PWD={s3cret};"
            "Encrypt=yes; 4");
}

}  // namespace
}  // namespace brenmoor::testing
