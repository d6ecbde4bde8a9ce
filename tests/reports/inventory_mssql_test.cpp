// The inventory through the SQL Server adapter's own connection, over the scripted ODBC fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_engines/mssql/mssql_fixture.h"
#include "reports/report_metrics.h"

namespace brenmoor::testing {
namespace {

using odbc::Value;

// The statement is written out in full, line breaks included, because the test hands it to the
// scripted server as the SQL to expect. DB_NAME() ties the count to the connected database, so no
// name is pasted into the text.
const std::string kTables =
    "SELECT COUNT(*)\nFROM INFORMATION_SCHEMA.TABLES\nWHERE TABLE_TYPE = 'BASE TABLE'\nAND TABLE_CATALOG = DB_NAME()";
// Index ids 0 and 1 are the heap and the clustered index, and a table has one or the other. Other
// indexes hold the same rows again and would inflate the sum. COALESCE turns the NULL of a sum
// over no partitions into 0.
const std::string kRows =
    "SELECT COALESCE(SUM(p.rows), 0)\nFROM sys.tables t\nINNER JOIN sys.partitions p ON t.object_id = p.object_id\n"
    "WHERE p.index_id IN (0, 1)";

bool logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(InventoryMssql, AdapterConnectorCountsAndCloses) {
  struct Case {
    const char* name;
    Value tables;
    std::optional<odbc::OdbcError> rows_error;
    std::optional<long long> want_tables, want_rows;
    const char* detail_part;
  };
  // In the late failure the table count has already answered 7 when the row query is refused, yet
  // both numbers must be absent: half an inventory is not reported.
  const Case cases[] = {
      {"counts", Value(7LL), std::nullopt, 7, 123456, ""},
      {"counts as text", Value(std::string("12")), std::nullopt, 12, 123456, ""},
      {"late failure", Value(7LL), sql_error("42000", 229, "The SELECT permission was denied"), std::nullopt,
       std::nullopt, "SELECT permission was denied"},
  };
  for (const auto& c : cases) {
    MssqlFake f;
    f.server->expect(kTables).rows({{c.tables}});
    if (c.rows_error)
      f.server->expect(kRows).fails(*c.rows_error);
    else
      f.server->expect(kRows).rows({{Value(123456LL)}});
    auto adapter = f.adapter();
    reports::MssqlAdapterConnector connector(adapter);
    const auto inv = reports::collect_database_inventory("mssql", {}, "Sprzedaż", &connector);
    EXPECT_EQ(inv.tables, c.want_tables) << c.name;
    EXPECT_EQ(inv.rows, c.want_rows) << c.name;
    EXPECT_NE(inv.detail.find(c.detail_part), std::string::npos) << c.name << ": " << inv.detail;
    EXPECT_TRUE(f.server->problems().empty()) << c.name;
    const auto log = f.server->log();
    // Stops the case here, because front() and back() below need at least one entry.
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_NE(log.front().find("DATABASE={Sprzedaż}"), std::string::npos) << log.front();
    // The connection is closed on success and on failure alike.
    EXPECT_EQ(log.back(), "close") << c.name;
    EXPECT_TRUE(logged(log, "query timeout 60")) << c.name;
  }
}

}  // namespace
}  // namespace brenmoor::testing
