// The ODBC layer against real drivers: psqlODBC and MariaDB Connector/ODBC on the test servers,
// registered in a private odbcinst.ini.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "db_engines/odbc/odbc.h"
#include "db_engines/odbc/odbc_test_env.h"
#include "support/test_env.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines::odbc;

// One engine's way of saying the same things.
struct Engine {
  // The engine tests branch on how this begins ("PostgreSQL" or "MariaDB"), and it must equal a
  // section name registered in use_odbc_drivers, because connect() sends it as DRIVER.
  std::string name;
  std::string driver_file;
  std::string sleep_sql;       // runs about five seconds
  std::string syntax_state;    // SQLSTATE of a syntax error
  long syntax_native;          // native number of a syntax error (0: not checked)
  std::string duplicate_state; // SQLSTATE of a duplicate key
  // The tests read the columns back by position, so every engine's statement must keep this order.
  std::string roundtrip_sql;   // five parameters back: text, integer, real, null, bytes
};

// GoogleTest finds this by argument-dependent lookup and prints the engine's name in its messages.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// The drivers of this program, in this order, in its private odbcinst.ini.
void use_odbc_drivers() {
  // Every caller must pass the same list in the same order, since use_private_odbcinst records a
  // failure when a later list differs from the first. The last entry's library does not exist:
  // listing drivers must still report it, because the listing goes by the registered names.
  use_private_odbcinst({{"PostgreSQL Unicode", debian_odbc_driver("psqlodbcw.so")},
                        {"MariaDB Unicode", debian_odbc_driver("libmaodbc.so")},
                        {"Unused Driver", "/nonexistent/libnothing.so"}});
}

// The native number 0 makes the diagnostics test check the SQLSTATE alone for this engine.
const Engine kPostgres{"PostgreSQL Unicode", "psqlodbcw.so", "SELECT pg_sleep(5)", "42601", 0, "23505",
                       "SELECT CAST(? AS text), CAST(? AS bigint), CAST(? AS float8), CAST(? AS text), CAST(? AS bytea)"};
// Adding 0e0 makes the third column a floating-point number, the counterpart of the float8 cast
// above.
const Engine kMariadb{"MariaDB Unicode", "libmaodbc.so", "SELECT SLEEP(5)", "42000", 1064, "23000",
                      "SELECT CAST(? AS CHAR), CAST(? AS SIGNED), ? + 0e0, CAST(? AS CHAR), CAST(? AS BINARY)"};

// Runs each test once per engine, in a scratch database of its own. A missing server or driver
// library skips the test, or fails it where servers are required.
class OdbcReal : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& e = GetParam();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    const auto server = e.name.rfind("PostgreSQL", 0) == 0 ? pg_server() : mysql_server();
    if (!server) {
      if (servers_required()) FAIL() << "test server missing";
      GTEST_SKIP() << "no test server for " << e.name;
    }
    server_ = *server;
    lib_ = debian_odbc_driver(e.driver_file);
    if (lib_.empty()) {
      if (servers_required()) FAIL() << e.driver_file << " missing (scripts/packages.txt)";
      GTEST_SKIP() << e.driver_file << " not installed";
    }
    // This has to come before the test's first use of the driver manager, which keeps the folder
    // it read first.
    use_odbc_drivers();
    if (e.name.rfind("PostgreSQL", 0) == 0) {
      pgdb_ = std::make_unique<ScratchPgDatabase>(server_);
      db_ = pgdb_->name();
    } else {
      mydb_ = std::make_unique<ScratchMysqlDatabase>(server_);
      db_ = mydb_->name();
    }
  }

  // Opens a new connection to the scratch database with each call. The tests hold connections in
  // local variables, so these are gone before the fixture's database members are destroyed.
  std::unique_ptr<OdbcConnection> connect(int login_timeout = 5) {
    // psqlODBC reads braces around the password but not around the server name.
    const std::string cs = "DRIVER=" + connection_string_value(GetParam().name) + ";SERVER=" + server_.host +
                           ";PORT=" + std::to_string(server_.port) + ";DATABASE=" + db_ + ";UID=" + server_.user +
                           ";PWD=" + connection_string_value(server_.password) + ";";
    return unixodbc_driver_manager()->connect(cs, login_timeout);
  }

  ServerParams server_;
  std::string lib_, db_;
  // SetUp fills one of these two, by engine; the other stays null.
  std::unique_ptr<ScratchPgDatabase> pgdb_;
  std::unique_ptr<ScratchMysqlDatabase> mydb_;
};

TEST_P(OdbcReal, DriverListIsThePrivateOne) {
  EXPECT_EQ(unixodbc_driver_manager()->drivers(),
            (std::vector<std::string>{"PostgreSQL Unicode", "MariaDB Unicode", "Unused Driver"}));
}

TEST_P(OdbcReal, ParametersRoundTripEveryKind) {
  auto conn = connect();
  auto cur = conn->cursor();
  // The text mixes two-byte and four-byte UTF-8 characters with a quote that would end an SQL
  // literal if the value were pasted into the statement.
  const std::string text = "Zażółć gęślą jaźń 🙂 '; DROP TABLE x; --";
  // The zero byte comes first, so a read that stops at a terminator would return nothing; 0xff is
  // never valid in UTF-8.
  const Bytes bytes{0x00, 0xff, 0x10, 0x7f};
  // The integer is -(2^53 + 1), which a double cannot hold: a detour through floating point would
  // bring back -9007199254740992.
  cur->execute(GetParam().roundtrip_sql, {Value(text), Value(-9007199254740993LL), Value(2.5), Value(), Value(bytes)});
  auto row = cur->fetchone();
  ASSERT_TRUE(row);
  ASSERT_EQ(row->size(), 5u);
  EXPECT_EQ(to_text((*row)[0]), text);
  EXPECT_EQ(to_text((*row)[1]), "-9007199254740993");
  EXPECT_EQ(std::stod(to_text((*row)[2])), 2.5);
  EXPECT_TRUE(is_null((*row)[3]));
  EXPECT_EQ(std::get<Bytes>((*row)[4]), bytes);
  EXPECT_FALSE(cur->fetchone());
  conn->close();
}

TEST_P(OdbcReal, LongTextsArriveWhole) {
  auto conn = connect();
  auto cur = conn->cursor();
  // Each pass adds four bytes but three characters (ą takes two bytes), giving 12000 bytes for
  // 9000 characters. Confusing the two counts, or damaging a character split between two reads,
  // breaks the comparison.
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "ąb" + std::to_string(i % 10);  // many reads of the column
  cur->execute(GetParam().roundtrip_sql, {Value(big), Value(1LL), Value(1.0), Value(), Value(Bytes(20000, 0xab))});
  auto row = cur->fetchone();
  ASSERT_TRUE(row);
  EXPECT_EQ(to_text((*row)[0]), big);
  EXPECT_EQ(std::get<Bytes>((*row)[4]).size(), 20000u);
}

TEST_P(OdbcReal, ParameterArraysInsertEveryRowAndNameTheFailedOne) {
  auto conn = connect();
  conn->set_autocommit(true);
  auto cur = conn->cursor();
  cur->execute("CREATE TABLE arr (id INT PRIMARY KEY, label VARCHAR(50), amount FLOAT)");
  // Every seventh label is null, so nulls and texts share a column within one array. COUNT(label)
  // skips nulls: 2500 - 357 = 2143. The ids add up to 2500 * 2501 / 2 = 3126250, so a lost or
  // altered id would change the sum.
  std::vector<Row> rows;
  for (long long i = 1; i <= 2500; ++i)  // more than one array of 1000
    rows.push_back({Value(i), i % 7 ? Value("n" + std::to_string(i)) : Value(), Value(i * 0.5)});
  cur->executemany("INSERT INTO arr (id, label, amount) VALUES (?, ?, ?)", rows);
  cur->execute("SELECT COUNT(*), COUNT(label), SUM(id) FROM arr");
  auto r = cur->fetchone();
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text((*r)[0]), "2500");
  EXPECT_EQ(to_text((*r)[1]), std::to_string(2500 - 2500 / 7));
  EXPECT_EQ(to_text((*r)[2]), "3126250");

  try {
    // Id 5000 is new but 7 was inserted above, so it is the second row that fails; the error must
    // still carry the duplicate key's SQLSTATE.
    cur->executemany("INSERT INTO arr (id, label, amount) VALUES (?, ?, ?)",
                     {{Value(5000LL), Value("a"), Value(1.0)}, {Value(7LL), Value("dup"), Value(1.0)}});
    // FAIL records the failure and returns without throwing OdbcError, so the handler below cannot
    // hide it.
    FAIL() << "a duplicate key passed";
  } catch (const OdbcError& e) {
    EXPECT_EQ(e.sqlstate(), GetParam().duplicate_state) << e.what();
  }
}

TEST_P(OdbcReal, DiagnosticsCarryStateMessageAndNative) {
  auto conn = connect();
  auto cur = conn->cursor();
  try {
    cur->execute("SELEC 1");
    FAIL() << "a syntax error passed";
  } catch (const OdbcError& e) {
    EXPECT_EQ(e.sqlstate(), GetParam().syntax_state);
    const std::string what = e.what();
    // The text has to start with the bracketed state, such as "[42601] ", and for MariaDB also
    // contain "(1064)".
    EXPECT_EQ(what.rfind("[" + GetParam().syntax_state + "] ", 0), 0u) << what;
    if (GetParam().syntax_native) {
      EXPECT_EQ(e.native_error(), GetParam().syntax_native);
      EXPECT_NE(what.find("(" + std::to_string(GetParam().syntax_native) + ")"), std::string::npos) << what;
    }
  }
  // The cursor is usable after the error.
  cur->execute("SELECT 7");
  EXPECT_EQ(to_text(cur->fetchone()->at(0)), "7");
  // A statement without a result has no rows to read.
  cur->execute("CREATE TABLE t_norows (a INT)");
  // At the end of a result fetchone() returns no row; where there is no result set at all it must
  // throw 24000, so callers can tell the two apart.
  try {
    cur->fetchone();
    FAIL() << "rows of a DDL statement";
  } catch (const OdbcError& e) {
    EXPECT_EQ(e.sqlstate(), "24000");
  }
}

TEST_P(OdbcReal, ManualCommitKeepsNothingUncommitted) {
  {
    auto setup = connect();
    // Without autocommit the new table would be lost on PostgreSQL, where CREATE TABLE belongs to
    // the transaction, and the later connections would not find it.
    setup->set_autocommit(true);
    setup->cursor()->execute("CREATE TABLE tx (a INT)");
  }
  {
    auto conn = connect();
    auto cur = conn->cursor();
    cur->execute("INSERT INTO tx VALUES (1)");
    conn->close();  // no commit
  }
  {
    auto conn = connect();
    auto cur = conn->cursor();
    cur->execute("INSERT INTO tx VALUES (2)");
    conn->commit();
    cur->execute("INSERT INTO tx VALUES (3)");
    // The rollback reaches back only to the commit, so it removes 3 and leaves 2.
    conn->rollback();
  }
  // A fresh connection sees committed rows only: 1 went with its closed connection, 3 was rolled
  // back, and 2 remains.
  auto conn = connect();
  auto cur = conn->cursor();
  cur->execute("SELECT a FROM tx ORDER BY a");
  const auto rows = cur->fetchall();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(to_text(rows[0][0]), "2");
}

TEST_P(OdbcReal, QueryTimeoutAndCancelEndALongStatement) {
  // MariaDB Connector/ODBC 3.1 applies neither to SLEEP(); psqlODBC does both.
  if (GetParam().name.rfind("MariaDB", 0) == 0) GTEST_SKIP() << "no statement limits in this driver";
  auto conn = connect();
  conn->set_query_timeout(1);
  auto cur = conn->cursor();
  auto t0 = std::chrono::steady_clock::now();
  bool failed = false;
  try {
    cur->execute(GetParam().sleep_sql);
    // MariaDB ends SLEEP() early and returns 1 instead of failing.
    auto r = cur->fetchone();
    failed = r && to_text(r->at(0)) == "1";
  } catch (const OdbcError&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
  // The statement sleeps for five seconds, so ending in under four shows that it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));

  // Lifts the time limit, so that only cancel() can end the second statement early.
  conn->set_query_timeout(0);
  auto cur2 = conn->cursor();
  // execute() blocks this thread, so the cancel has to come from another one, after a delay that
  // lets the statement start. The thread uses cur2 by reference and must be joined before cur2
  // goes out of scope.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cur2->cancel();
  });
  t0 = std::chrono::steady_clock::now();
  failed = false;
  try {
    cur2->execute(GetParam().sleep_sql);
    auto r = cur2->fetchone();
    failed = r && to_text(r->at(0)) == "1";
  } catch (const OdbcError&) {
    failed = true;
  }
  stopper.join();
  EXPECT_TRUE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST_P(OdbcReal, OutputConverterGetsTheRawBytesOfItsType) {
  auto conn = connect();
  auto cur = conn->cursor();
  // The first run only serves to learn which type number this driver reports for a text column;
  // the converter is then registered under that number.
  cur->execute("SELECT 'abc', 5");
  const int text_type = cur->description().at(0).sql_type;
  std::vector<Value> seen;
  conn->add_output_converter(text_type, [&](const Value& raw) {
    seen.push_back(raw);
    return Value(std::string("converted"));
  });
  cur->execute("SELECT 'abc', 5");
  auto row = cur->fetchone();
  ASSERT_TRUE(row);
  EXPECT_EQ(to_text((*row)[0]), "converted");
  // The integer column has another type, so it must come through unconverted.
  EXPECT_EQ(to_text((*row)[1]), "5");
  // One row with one text column means exactly one call, and the converter must receive bytes, not
  // decoded text.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Bytes>(seen[0]));
}

// GoogleTest allows no spaces in parameter names, so the name is cut at the first one: "PostgreSQL
// Unicode" becomes "PostgreSQL".
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcReal, ::testing::Values(kPostgres, kMariadb),
                         [](const auto& info) { return info.param.name.substr(0, info.param.name.find(' ')); });

// Several statements in one text: every result is reached, and an error of a later statement is
// raised when the cursor moves onto it (MariaDB reports it there; psqlODBC already at the execute).
TEST(OdbcRealResults, MoreResultsReachEveryResultAndRaiseLateErrors) {
  auto server = mysql_server();
  if (!server) {
    if (servers_required()) FAIL() << "MariaDB test server missing";
    GTEST_SKIP();
  }
  use_odbc_drivers();
  ScratchMysqlDatabase db(*server);
  // Option 67108864: several statements per call.
  const std::string cs = "DRIVER={MariaDB Unicode};SERVER=" + server->host + ";PORT=" + std::to_string(server->port) +
                         ";DATABASE=" + db.name() + ";UID=" + server->user +
                         ";PWD=" + connection_string_value(server->password) + ";OPTION=67108864;";
  auto conn = unixodbc_driver_manager()->connect(cs, 5);
  auto cur = conn->cursor();
  cur->execute("SELECT 1; SELECT 2; SELECT 3");
  std::vector<std::string> seen;
  // The first result is already current after execute(), so it is read before nextset() moves on;
  // a plain while loop would lose the "1".
  do {
    for (const auto& r : cur->fetchall()) seen.push_back(to_text(r[0]));
  } while (cur->nextset());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));

  cur->execute("CREATE TABLE late (a INT); INSERT INTO late VALUES (1); INSERT INTO no_such_table VALUES (1)");
  // The CREATE is current after execute(). The first move reaches the good INSERT and is counted;
  // the second reaches the failing one and throws, leaving moves at 1.
  int moves = 0;
  try {
    while (cur->nextset()) ++moves;
    FAIL() << "the late error was not raised";
  } catch (const OdbcError& e) {
    EXPECT_EQ(moves, 1);
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
}

TEST(OdbcLoad, AMissingDriverManagerIsReportedNotFatal) {
  try {
    // The load must throw OdbcUnavailable, with the library's name in its text.
    load_driver_manager("libodbc-not-here.so.9");
    FAIL() << "loaded";
  } catch (const OdbcUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("libodbc-not-here.so.9"), std::string::npos);
  }
}

// A closing brace ends a braced value, so each one inside is doubled, while opening braces,
// semicolons and spaces stay as they are. In "}};PWD={" the two closing braces become four, which
// keeps the rest inside the value instead of starting a new PWD setting.
TEST(OdbcConnectionString, ValuesAreAlwaysBraced) {
  struct Case {
    std::string value, expected;
  };
  const Case cases[] = {{"plain", "{plain}"},
                        {"a;TrustServerCertificate=yes", "{a;TrustServerCertificate=yes}"},
                        {"x}y", "{x}}y}"},
                        {"}};PWD={", "{}}}};PWD={}"},
                        {" padded ", "{ padded }"},
                        {"", "{}"}};
  for (const auto& c : cases) EXPECT_EQ(connection_string_value(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace brenmoor::testing
