/*
 * Checks collect_database_inventory against PostgreSQL and MariaDB servers from the test
 * environment, and for SQL Server through a fake connector that returns fixed numbers. The server
 * tests fill a scratch database, refresh its statistics and only then compare, since the row
 * figure is read from estimates. Failures must come back as absent counts with a reason in the
 * detail and one warning in the log. An unsupported engine gives the same shape without logging.
 * The last test also covers format_int, which prints such counts, absent ones included.
 */
#include <gtest/gtest.h>

#include "metadata/metadata_fixture.h"
#include "reports/report_metrics.h"
#include "support/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::reports {
namespace {

using J = nlohmann::ordered_json;
using metadata::testing::LogCapture;

using ::brenmoor::testing::credentials_of;

TEST(Inventory, PostgresCountsTablesAndEstimates) {
  BRENMOOR_REQUIRE_PG(pg);
  brenmoor::testing::ScratchPgDatabase db(pg);
  // A database without tables reports 0 and 0, not null: null is kept for an inventory that could
  // not be taken.
  EXPECT_EQ(J(collect_database_inventory("pg", credentials_of(pg), db.name())),
            (J{{"tables", 0}, {"rows", 0}, {"rows_approx", true}, {"detail", ""}}));
  // Four tables are to be counted: a, b, s.c in a second schema, and never_analysed. The view must
  // not count. Autovacuum is off for never_analysed so that no background run gives it statistics
  // during the test.
  db.exec("CREATE TABLE a (i int); CREATE TABLE b (i int); CREATE SCHEMA s; CREATE TABLE s.c (i int);"
          "CREATE VIEW v AS SELECT 1;"
          "INSERT INTO a SELECT generate_series(1, 1000); INSERT INTO s.c SELECT generate_series(1, 250);"
          "CREATE TABLE never_analysed (i int) WITH (autovacuum_enabled = false); INSERT INTO never_analysed SELECT generate_series(1, 77);");
  // The table never_analysed is left out on purpose. The estimates then add up to 1000 + 0 + 250 =
  // 1250, and its 77 rows must neither show up nor spoil the sum.
  db.exec("ANALYZE a; ANALYZE b; ANALYZE s.c");
  // An absent or empty engine means PostgreSQL, and the name is matched without regard to case or
  // surrounding blanks.
  for (const auto& engine : {std::optional<std::string>(), std::optional<std::string>(""),
                             std::optional<std::string>(" PostgreSQL "), std::optional<std::string>("PG")}) {
    auto inv = collect_database_inventory(engine, credentials_of(pg), db.name());
    EXPECT_EQ(inv.tables, 4) << engine.value_or("(none)");
    EXPECT_EQ(inv.rows, 1250) << engine.value_or("(none)");
    EXPECT_EQ(inv.detail, "");
  }
  auto as_text_port = credentials_of(pg);
  as_text_port.username = "";  // defaults to postgres, which the test server has
  EXPECT_EQ(collect_database_inventory("postgres", as_text_port, db.name()).tables, 4);
}

TEST(Inventory, PostgresNameIsAValueAndFailuresGiveReasons) {
  BRENMOOR_REQUIRE_PG(pg);
  LogCapture logs;
  auto bad = credentials_of(pg);
  bad.password = "wrong-password";
  bad.username = "nobody_here";
  auto inv = collect_database_inventory("postgres", bad, "postgres");
  EXPECT_FALSE(inv.tables);
  EXPECT_FALSE(inv.rows);
  EXPECT_TRUE(inv.rows_approx);
  EXPECT_FALSE(inv.detail.empty());
  // The reason is cut to a bounded length, at most 200 bytes, however long the driver's message
  // is.
  EXPECT_LE(inv.detail.size(), 200u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "collect_database_inventory(postgres/postgres): "), 1);
  // A name that reads like a connection string names a (missing) database, never another server.
  auto trick = collect_database_inventory("postgres", credentials_of(pg), "host=203.0.113.1 dbname=postgres");
  EXPECT_FALSE(trick.tables);
  EXPECT_NE(trick.detail.find("does not exist"), std::string::npos) << trick.detail;
}

TEST(Inventory, MariaDbCountsTablesAndEstimates) {
  BRENMOOR_REQUIRE_MYSQL(my);
  brenmoor::testing::ScratchMysqlDatabase db(my);
  auto empty = collect_database_inventory("mysql", credentials_of(my), db.name());
  EXPECT_EQ(empty.tables, 0) << empty.detail;
  EXPECT_EQ(empty.rows, 0);
  db.exec("CREATE TABLE a (i int primary key) ENGINE=InnoDB");
  db.exec("CREATE TABLE b (i int) ENGINE=MyISAM");
  db.exec("CREATE VIEW v AS SELECT 1 AS x");
  db.exec("INSERT INTO b VALUES (1),(2),(3),(4),(5)");
  db.exec("INSERT INTO a VALUES (1),(2),(3)");
  // Refreshes InnoDB's stored row estimate, which otherwise may lag behind the three inserts. The
  // expected sum is 3 from a plus 5 from b, and the view adds neither a table nor a row.
  db.exec("ANALYZE TABLE a, b");
  auto inv = collect_database_inventory(" MySQL ", credentials_of(my), db.name());
  EXPECT_EQ(inv.tables, 2) << inv.detail;
  EXPECT_EQ(inv.rows, 8);  // MyISAM is exact, InnoDB's estimate after ANALYZE matches here
  EXPECT_EQ(inv.detail, "");
  // The name is bound: a quote in it is no SQL.
  auto odd = collect_database_inventory("mysql", credentials_of(my), "x' OR '1'='1");
  EXPECT_FALSE(odd.tables);
  auto wrong_port = credentials_of(my);
  wrong_port.port = 1;
  // Capturing starts after the call with the odd name, so the one warning counted below belongs to
  // the wrong port alone.
  LogCapture logs;
  EXPECT_FALSE(collect_database_inventory("mysql", wrong_port, db.name()).tables);
  EXPECT_EQ(logs.count(spdlog::level::warn, "collect_database_inventory(mysql/"), 1);
}

// Answers by the text of the query: "123456" when it mentions sys.partitions, otherwise "7". The
// counts arrive as text, so the collector has to convert them. The SQL goes into a vector owned by
// the connector, because the caller owns the connection and may destroy it before the test looks.
struct FakeConn : MssqlQueryConnection {
  std::vector<std::string>* sql;
  bool fail_close;
  FakeConn(std::vector<std::string>* s, bool f) : sql(s), fail_close(f) {}
  std::vector<std::optional<std::string>> fetch_one(const std::string& q) override {
    sql->push_back(q);
    return {q.find("sys.partitions") != std::string::npos ? "123456" : "7"};
  }
  void close() override {
    if (fail_close) throw std::runtime_error("close failed");
  }
};

// Must outlive the connections it makes, which keep a pointer to its sql vector. The value of
// fail_close is copied at connect time, so set it before the collection starts.
struct FakeMssql : MssqlConnector {
  std::vector<std::string> sql;
  std::vector<std::string> databases;
  bool fail_close = false;
  std::unique_ptr<MssqlQueryConnection> _connect(const std::string& database) override {
    databases.push_back(database);
    return std::make_unique<FakeConn>(&sql, fail_close);
  }
};

TEST(Inventory, MssqlThroughTheAdapter) {
  FakeMssql fake;
  // Both counts are already read when close() throws, so the error must not cost the result.
  fake.fail_close = true;
  metadata::ServerCredentials unread;  // not consulted with an adapter given
  auto inv = collect_database_inventory("MSSQL", unread, "Sprzedaż", &fake);
  EXPECT_EQ(inv.tables, 7);
  EXPECT_EQ(inv.rows, 123456);
  EXPECT_EQ(fake.databases, (std::vector<std::string>{"Sprzedaż"}));
  ASSERT_EQ(fake.sql.size(), 2u);
  EXPECT_NE(fake.sql[0].find("TABLE_CATALOG = DB_NAME()"), std::string::npos);
  // Without an adapter the SQL Server adapter of the credentials is used: no login, no connection.
  LogCapture logs;
  auto none = collect_database_inventory("mssql", unread, "db");
  EXPECT_FALSE(none.tables);
  EXPECT_FALSE(none.detail.empty());
  EXPECT_EQ(logs.count(spdlog::level::warn, "collect_database_inventory(mssql/db): "), 1);
}

TEST(Inventory, UnsupportedEngineAndFormatInt) {
  LogCapture logs;
  auto inv = collect_database_inventory(" Oracle ", {}, "db");
  EXPECT_EQ(J(inv), (J{{"tables", nullptr}, {"rows", nullptr}, {"rows_approx", true},
                       {"detail", "unsupported engine: oracle"}}));
  // An engine that is not supported is an answer, not a failure, so nothing is logged.
  EXPECT_EQ(logs.lines().size(), 0u);
  // Numbers are grouped by threes with a blank and fractions are cut, so 12.9 gives "12". Text is
  // treated as a number only if it is a whole one: " -42 " is trimmed and read, while "12.5" comes
  // back unchanged.
  const std::pair<J, std::string> cases[] = {
      {nullptr, "-"},        {0, "0"},          {999, "999"},       {1000, "1 000"},   {1234567, "1 234 567"},
      {-1234, "-1 234"},     {-1234567, "-1 234 567"}, {12.9, "12"}, {"1000", "1 000"}, {" -42 ", "-42"},
      {"12.5", "12.5"},      {"dużo", "dużo"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_int(n), text) << n.dump();
  EXPECT_EQ(format_int(J(collect_database_inventory("x", {}, "d"))["tables"]), "-");
}

}  // namespace
}  // namespace brenmoor::reports
