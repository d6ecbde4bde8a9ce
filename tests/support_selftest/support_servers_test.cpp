/*
 * The scratch tests let the database object go out of scope and then ask the server's own
 * catalogue whether its name is gone; the last test checks that a wrong password is refused.
 */
#include "support/test_env.h"

namespace bt = brenmoor::testing;

TEST(TestServers, PostgresScratchDatabaseIsCreatedAndDropped) {
  BRENMOOR_REQUIRE_PG(pg);
  std::string name;
  {
    bt::ScratchPgDatabase db(pg);
    name = db.name();
    db.exec("CREATE TABLE t(id int); INSERT INTO t VALUES (1),(2)");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), "2");
  }
  // Only the copied name is left here, so a count of 0 means the destructor dropped the database.
  EXPECT_EQ(bt::pg_scalar(pg, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'"), "0");
}

TEST(TestServers, MariadbScratchDatabaseIsCreatedAndDropped) {
  BRENMOOR_REQUIRE_MYSQL(my);
  std::string name;
  {
    bt::ScratchMysqlDatabase db(my);
    name = db.name();
    db.exec("CREATE TABLE t(id int); INSERT INTO t VALUES (1),(2),(3)");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), "3");
  }
  EXPECT_EQ(bt::mysql_scalar(my, "SELECT count(*) FROM information_schema.schemata WHERE schema_name = '" + name + "'"),
            "0");
}

TEST(TestServers, PostgresRequiresPassword) {
  BRENMOOR_REQUIRE_PG(pg);
  auto wrong = pg;
  wrong.password = "not-the-password";
  // A server that trusted its clients would run the SELECT under any password and throw nothing.
  EXPECT_THROW(bt::pg_exec(wrong, "SELECT 1"), std::runtime_error);
}
