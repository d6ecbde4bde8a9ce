// The panel's own questions in a database a plain login owns, whose functions and operators shadow
// the catalogue's: no road runs one of them with the asking login's rights.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "db_engines/database_properties.h"
#include "db_engines/postgres/db_size.h"
#include "db_engines/postgres/pg_libpq.h"
#include "db_engines/postgres/pg_own_questions.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "support/server_credentials.h"
#include "support/shadow_names.h"
#include "support/test_env.h"
#include "util/files.h"

namespace brenmoor::db_engines {
namespace {

namespace t = ::brenmoor::testing;

// A database nobody may connect to is still sized: the size is asked in the maintenance database.
TEST(PgOwnQuestions, ADatabaseThatTakesNoConnectionIsStillSized) {
  BRENMOOR_REQUIRE_PG(pg);
  const std::string db = t::unique_name("closed");
  // Declared before the CREATE, so it is already in scope if a later statement throws.
  t::PgDropper drop{pg, db};
  t::pg_exec(pg, "CREATE DATABASE " + db);
  t::pg_exec(pg, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  // The server refuses a session on such a database even to a superuser, so a size asked from
  // inside `db` would fail here.
  EXPECT_GT(pg_database_size_bytes(t::credentials_of(pg, "postgres"), db), 0);
  // The EXPECT above does not end the test, so a wrong size still reaches this line and `db` is
  // open again before `drop` goes out of scope.
  t::pg_exec(pg, "ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
}

TEST(PgOwnQuestions, NoQuestionInTheOwnersDatabaseRunsItsNames) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ShadowDatabase shadow(pg);
  const Credentials admin = t::credentials_of(pg, "postgres");
  PostgresAdapter adapter(admin);
  struct Road {
    const char* name;
    std::function<void()> run;
  };
  const Road roads[] = {
      {"database size",
       [&] {
         EXPECT_GT(_pg_database_size_bytes(pg.host, std::to_string(pg.port), pg.user, pg.password, shadow.name()), 0);
       }},
      {"exact counts", [&] { EXPECT_EQ(count_pg_tables_and_rows(admin, shadow.name()), std::make_pair(3LL, 7LL)); }},
      {"counts in ranges",
       [&] {
         pq::PgConn c;
         c.conn = PQconnectdb(pg_own_conninfo(admin, shadow.name(), server_query_limits()).c_str());
         // A failed ASSERT returns from this lambda only: the loop below still checks the marks
         // and goes on to the next road.
         ASSERT_EQ(PQstatus(c.conn), CONNECTION_OK);
         const PgCountPlan plan = pg_count_plan(c.conn, 1);
         long long rows = 0;
         // Each statement gives a partial count; the sum must be the 7 rows the exact count finds,
         // so a range left out or counted twice shows.
         for (const auto& s : plan.statements) rows += pg_counted_rows(c.conn, s);
         EXPECT_EQ(rows, 7);
       }},
      {"properties", [&] { EXPECT_EQ(read_pg_database_properties(admin, shadow.name()).owner, shadow.owner()); }},
      {"inventory",
       [&] {
         const auto dbs = adapter.list_databases();
         EXPECT_NE(std::find(dbs.begin(), dbs.end(), shadow.name()), dbs.end());
         EXPECT_TRUE(adapter.database_exists(shadow.name()));
       }},
      {"connections page",
       [&] {
         // Held open until the lambda ends, so the listing has at least one session on the shadow
         // database to show.
         auto held = pg_own_connection(admin, shadow.name());
         const auto rows = adapter.list_active_connections();
         EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const SessionRow& r) { return r.dbname == shadow.name(); }));
       }},
      {"a question on its own connection",
       [&] {
         auto c = pg_own_connection(admin, shadow.name());
         pqxx::nontransaction tx(*c);
         // With `pg_catalog` as the whole path, an unqualified function or operator cannot resolve
         // to one in the owner's schemas.
         EXPECT_EQ(tx.exec("SHOW search_path")[0][0].as<std::string>(), "pg_catalog");
       }},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    r.run();
    // Read after each road, not once at the end, so a failure names its road; all roads share one
    // shadow database.
    EXPECT_EQ(shadow.foreign_marks(), "") << r.name;
  }
  EXPECT_EQ(shadow.marks(), "");
  EXPECT_FALSE(shadow.owner_is_superuser());
}

// A script that writes the shadows and points its own session past them: the load's figures are
// counted by its login on a connection of their own, which sees only the catalogue.
TEST(PgOwnQuestions, TheLoadsCountsNeverMeetTheScriptsNames) {
  BRENMOOR_REQUIRE_PG(pg);
  const Credentials admin = t::credentials_of(pg, "postgres");
  const auto dir = util::ScopedTempPath::folder();
  const auto script = dir.path() / "shadow.sql";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // load reads it. Naming `pg_catalog` after `public` matters: left out of the path, it would be
  // searched first and the shadows would lose.
  std::ofstream(script) << "CREATE TABLE public.items (id int, price numeric);\n"
                           "INSERT INTO public.items SELECT g, g FROM generate_series(1, 5) g;\n"
                        << t::shadow_names_sql() << "SET search_path = public, pg_catalog;\n";
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    // A new database each round, as the script's CREATE TABLE would fail on a second load into the
    // same one.
    t::ScratchPgDatabase target(pg);
    PostgresAdapter adapter(admin);
    adapter.parallel_load = parallel;
    adapter.execute_sql_file(target.name(), script.string());
    // Two tables are `items` and `shadow_marks`; five rows are 5 + 0, so a single mark written
    // before the count would make it 6.
    EXPECT_EQ(adapter.take_import_counts(target.name()), std::make_optional(std::make_pair(2LL, 5LL)));
    // The path is set first so that this check's own `string_agg` and `concat` are the
    // catalogue's. Over no rows `string_agg` gives NULL, read here as an empty string.
    EXPECT_EQ(target.scalar("SET search_path = pg_catalog; SELECT string_agg(concat(who, ':', what), ',') FROM "
                            "public.shadow_marks"),
              "");
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
