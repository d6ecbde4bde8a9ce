// The restore's exact counts against a real server: a large table is counted in block ranges on
// several connections, and every row is counted once whatever the catalogue says of its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

TEST(PgTableCounts, ALargeTableIsCountedInRangesEachRowOnce) {
  BRENMOOR_REQUIRE_PG(server);
  ::brenmoor::testing::ScratchPgDatabase db(server);
  // wide: about 150 pages when analysed, then grown past what the catalogue says; small: two rows;
  // fresh: never analysed (no pages in the catalogue).
  db.exec("CREATE TABLE wide (id int, pad text); INSERT INTO wide SELECT g, repeat('x', 200) FROM "
          "generate_series(1, 5000) g; CREATE TABLE small (id int); INSERT INTO small VALUES (1), (2); "
          "ANALYZE wide, small; INSERT INTO wide SELECT g, repeat('z', 200) FROM generate_series(1, 3000) g; "
          "CREATE TABLE fresh (id int); INSERT INTO fresh SELECT generate_series(1, 7)");
  pq::PgConn c;
  c.conn = PQconnectdb(db.conninfo().c_str());
  ASSERT_EQ(PQstatus(c.conn), CONNECTION_OK) << PQerrorMessage(c.conn);
  struct Case {
    long long pages_per_part;
    bool split;
  } cases[] = {{16384, false}, {40, true}, {1, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pages_per_part);
    const PgCountPlan plan = pg_count_plan(c.conn, k.pages_per_part);
    EXPECT_EQ(plan.tables, 3);
    EXPECT_EQ(plan.statements.size() > 3u, k.split);
    EXPECT_LE(plan.statements.size(), 16u + 2u);  // at most 16 ranges a table
    const long long rows = std::accumulate(plan.statements.begin(), plan.statements.end(), 0LL,
                                           [&](long long n, const std::string& s) { return n + pg_counted_rows(c.conn, s); });
    EXPECT_EQ(rows, 5000 + 3000 + 2 + 7);
    if (k.split) {
      // Each range reads only its own blocks.
      for (const auto& s : plan.statements)
        if (s.find("ctid") != std::string::npos) {
          const auto plan_lines = pq::column_of(c.conn, "EXPLAIN " + s);
          EXPECT_TRUE(std::any_of(plan_lines.begin(), plan_lines.end(),
                                  [](const std::string& l) { return l.find("Tid Range Scan") != std::string::npos; }))
              << s;
        }
    }
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
