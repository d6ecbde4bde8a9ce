// Server administration: every statement exactly, its connection settings, and the errors.
#include <gtest/gtest.h>

#include "db_engines/mssql/mssql_fixture.h"
#include <cmath>

#include "db_engines/preflight.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
using odbc::Value;

const std::string kListDatabases =
    "SELECT name\nFROM sys.databases\nWHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', 'Brenmoor')\nORDER BY name";
const std::string kSessions =
    "SELECT\ns.session_id,\nDB_NAME(s.database_id) AS dbname,\ns.login_name,\ns.host_name,\ns.program_name,\ns.status,\n"
    "s.login_time\nFROM sys.dm_exec_sessions s\nWHERE s.is_user_process = 1\nAND DB_NAME(s.database_id) IS NOT NULL\n"
    "ORDER BY DB_NAME(s.database_id), s.login_name";
// The name goes in as a bound parameter, so this text stays the same whatever quotes or brackets
// the polled name holds.
const std::string kState = "SELECT state_desc FROM sys.databases WHERE name = ?";

Value t(const char* s) { return Value(std::string(s)); }

TEST(MssqlAdmin, ListsDatabasesAndSessions) {
  MssqlFake f;
  f.server->expect(kListDatabases).rows({{t("Sales")}, {t("sklep")}});
  // The values follow the select list of kSessions. The two NULLs are host_name and program_name,
  // which have to come out as empty optionals in client_addr and app rather than as empty strings.
  f.server->expect(kSessions).rows({{Value(57LL), t("Sales"), t("panel"), Value(), Value(), t("running"),
                                      t("2026-12-26 10:00:00.123")}});
  auto a = f.adapter();
  EXPECT_EQ(a.list_databases(), (std::vector<std::string>{"Sales", "sklep"}));
  const auto rows = a.list_active_connections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 57);
  EXPECT_EQ(rows[0].dbname, "Sales");
  EXPECT_EQ(rows[0].client_addr, std::nullopt);
  EXPECT_EQ(rows[0].app, std::nullopt);
  EXPECT_EQ(rows[0].started, "2026-12-26 10:00:00.123");
  EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
  const auto log = f.server->log();
  // Each operation closes its cursor, then its connection.
  EXPECT_EQ(std::count(log.begin(), log.end(), "close"), 2);
  EXPECT_EQ(log.back(), "close");
  EXPECT_EQ(log[log.size() - 2], "close cursor");
}

TEST(MssqlAdmin, TerminateConnection) {
  struct Case {
    std::string pid;
    bool sent;
  };
  // Blanks around the number are dropped, so " 57 " still sends KILL 57. A blank inside, a hex
  // form, a word and an empty text are refused, which matters because the number becomes part of
  // the statement text and is not bound as a parameter.
  const Case cases[] = {{"57", true}, {" 57 ", true}, {"x", false}, {"5 7", false}, {"0x39", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    MssqlFake f;
    if (c.sent) f.server->expect("KILL 57");
    auto a = f.adapter();
    if (c.sent) {
      EXPECT_TRUE(a.terminate_connection(c.pid));
      const auto log = f.server->log();
      // The last three entries fix the order of the ending: the cursor is closed, the work
      // committed, and then the connection closed.
      EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
                (std::vector<std::string>{"close cursor", "commit", "close"}));
    } else {
      EXPECT_THROW(a.terminate_connection(c.pid), std::invalid_argument);
    }
    EXPECT_TRUE(f.server->problems().empty());
  }
  MssqlFake f;
  f.server->expect("KILL 999").fails(sql_error("42000", 6106, "Process ID 999 is not an active process ID."));
  try {
    // Given as a number instead of text, the id leads to the same form of statement, and the
    // server's error has to reach the caller with its native number intact.
    f.adapter().terminate_connection(999LL);
    FAIL();
  } catch (const odbc::OdbcError& e) {
    EXPECT_EQ(e.native_error(), 6106);
  }
}

TEST(MssqlAdmin, CreateDatabasePollsUntilOnline) {
  struct Case {
    const char* name;
    std::vector<std::string> states;  // one per poll; "" = no row
    bool repeat_last;                 // the last state stays until the deadline
    // Empty when create_database has to return normally. That includes the last case, where no
    // poll finds a row: the deadline raises this error when a state other than ONLINE was seen.
    std::string error;
  };
  const Case cases[] = {
      {"online at once", {"ONLINE"}, false, ""},
      {"online after two polls", {"", "CREATING", "online"}, false, ""},
      {"stays restoring", {"RESTORING"}, true, "MS SQL database 'a]b'c' did not become ONLINE (state=RESTORING)"},
      {"never seen", {""}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MssqlFake f;
    const std::string name = "a]b'c";
    // The name a]b'c meets two quoting rules in one statement: inside N'...' the quote is doubled,
    // giving a]b''c, and inside [...] the closing bracket is doubled, giving a]]b'c.
    f.server->expect("IF DB_ID(N'a]b''c') IS NULL CREATE DATABASE [a]]b'c]").no_rows();
    std::vector<std::string> polls = c.states;
    if (c.repeat_last)
      while (polls.size() < 75) polls.push_back(c.states.back());  // every 0.4 s for 30 s
    for (const auto& s : polls) {
      auto& st = f.server->expect(kState, std::vector<Value>{Value(name)});
      if (s.empty())
        st.rows({});
      else
        st.rows({{Value(s)}});
    }
    auto a = f.adapter();
    if (c.error.empty()) {
      EXPECT_NO_THROW(a.create_database(name));
    } else {
      try {
        a.create_database(name);
        FAIL();
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
    const auto log = f.server->log();
    EXPECT_EQ(log.front(), master_connect());
    // Entries 0 to 2 belong to the connect itself: the login, the converter and the usual
    // statement limit. Autocommit has to be on before the CREATE, since SQL Server refuses CREATE
    // DATABASE inside a transaction.
    EXPECT_EQ(log[3], "autocommit on");
    EXPECT_EQ(log[4], "query timeout 60");
    EXPECT_EQ(log.back(), "close");
    // The wait comes between polls: three polls that end in ONLINE take 2 sleeps, while a state
    // that lasts to the deadline takes one after each of the 75 polls.
    EXPECT_EQ(f.clock->sleeps.size(), polls.size() - (c.repeat_last ? 0 : 1));
  }
}

TEST(MssqlAdmin, CreateErrorStopsBeforePolling) {
  MssqlFake f;
  f.server->expect("IF DB_ID(N'x') IS NULL CREATE DATABASE [x]")
      .fails(sql_error("42000", 1801, "Database 'x' already exists."));
  EXPECT_THROW(f.adapter().create_database("x"), odbc::OdbcError);
  EXPECT_TRUE(f.server->problems().empty());
  MssqlFake g;
  // The CREATE fails only after its first result: still a failure.
  g.server->expect("IF DB_ID(N'x') IS NULL CREATE DATABASE [x]").no_rows().late_error(
      sql_error("42000", 5170, "Cannot create file because it already exists."));
  // The error waits behind the first result, so the adapter meets it by reading on through the
  // remaining results and not at the execute.
  EXPECT_THROW(g.adapter().create_database("x"), odbc::OdbcError);
  EXPECT_TRUE(g.server->problems().empty());
}

TEST(MssqlAdmin, DropDatabase) {
  // ROLLBACK IMMEDIATE puts other sessions out of the database, so that the DROP does not find it
  // in use. The DB_ID guard makes each statement do nothing when the database is absent.
  const std::string alter = "IF DB_ID(N'a]b''c') IS NOT NULL ALTER DATABASE [a]]b'c] SET SINGLE_USER WITH ROLLBACK IMMEDIATE";
  const std::string drop = "IF DB_ID(N'a]b''c') IS NOT NULL DROP DATABASE [a]]b'c]";
  const std::string multi = "IF DB_ID(N'a]b''c') IS NOT NULL ALTER DATABASE [a]]b'c] SET MULTI_USER";
  {
    MssqlFake f;
    f.server->expect(alter).no_rows();
    f.server->expect(drop).no_rows();
    f.adapter().drop_database("a]b'c");
    EXPECT_TRUE(f.server->problems().empty());
    const auto log = f.server->log();
    EXPECT_EQ(log[3], "autocommit on");
    EXPECT_EQ(log[4], "query timeout 30");
  }
  {
    // A DROP that fails, at once or after its first result, puts the database back to MULTI_USER.
    for (bool late : {false, true}) {
      MssqlFake f;
      f.server->expect(alter).no_rows();
      auto& d = f.server->expect(drop);
      const auto err = sql_error("42000", 3702, "Cannot drop database because it is currently in use.");
      if (late)
        d.no_rows().late_error(err);
      else
        d.fails(err);
      // The reset has to follow the failed DROP, or the database would stay limited to a single
      // session.
      f.server->expect(multi).no_rows();
      try {
        f.adapter().drop_database("a]b'c");
        FAIL();
      } catch (const odbc::OdbcError& e) {
        // The caller gets the error of the DROP itself, although another statement ran
        // successfully after it.
        EXPECT_EQ(e.native_error(), 3702);
      }
      EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
    }
  }
  {
    MssqlFake f;
    f.server->expect(alter).fails(sql_error("42000", 5011, "User does not have permission."));
    EXPECT_THROW(f.adapter().drop_database("a]b'c"), odbc::OdbcError);
    EXPECT_TRUE(f.server->problems().empty());  // no DROP after a failed ALTER
  }
  // Case and outer blanks make no difference, so TempDB and " msdb " count as system databases.
  // Brenmoor and an empty name are refused too, all before any login.
  for (const char* name : {"master", "TempDB", " msdb ", "Brenmoor", ""}) {
    MssqlFake f;
    EXPECT_THROW(f.adapter().drop_database(name), PreflightError) << name;
    EXPECT_TRUE(f.server->connects().empty()) << name;
  }
}

TEST(MssqlAdmin, ApplyQueryTimeout) {
  MssqlFake f;
  // Connecting through the manager leaves out the adapter's own set-up, so the log starts with
  // just the connect entry, which begin() + 1 skips below.
  auto conn = f.server->manager()->connect("x", 1);
  auto a = f.adapter();
  // Three calls leave two entries: 12.7 is cut to 12, a missing value becomes 30, and NaN sets
  // nothing, so the limit already on the connection stays.
  a._apply_query_timeout(*conn, 12.7);
  a._apply_query_timeout(*conn);
  a._apply_query_timeout(*conn, std::nan(""));
  const auto log = f.server->log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
            (std::vector<std::string>{"query timeout 12", "query timeout 30"}));
}

}  // namespace
}  // namespace brenmoor::testing
