// The MariaDB swap's look for other databases' foreign keys over the target's tables (RENAME TABLE
// would leave them on the old tables): InnoDB's own list where it answers, the standard view where
// it cannot (a name InnoDB spells otherwise, a registered login without PROCESS). The same answer on
// every road: a key from another database is refused naming it before anything changes; a key
// inside the target, or none, lets the swap go ahead.
#include <gtest/gtest.h>

#include <string>

#include "app/restore/scratch_swap.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "swap_server_of.h"

namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;

namespace {

const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

class MariadbSwapKeys : public t::RunPanel {};

TEST_F(MariadbSwapKeys, AKeyFromAnotherDatabaseIsFoundOnEveryRoad) {
  BRENMOOR_REQUIRE_MYSQL(my);
  // A registered login with every right but PROCESS: InnoDB's list is closed to it.
  const std::string noproc = t::unique_name("fk_np");
  t::mysql_exec(my, "CREATE USER '" + noproc + "'@'%' IDENTIFIED BY 'pw-fk1'");
  struct UserDropper {
    t::ServerParams s;
    std::string name;
    ~UserDropper() { t::mysql_exec(s, "DROP USER IF EXISTS '" + name + "'@'%'"); }
  } drop_user{my, noproc};
  t::mysql_exec(
      my,
      "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW VIEW, "
      "TRIGGER, EVENT, CREATE ROUTINE, ALTER ROUTINE, EXECUTE, LOCK TABLES, REFERENCES ON *.* TO '" +
          noproc + "'@'%'");
  enum class Key { from_another, inside, none };
  struct Case {
    const char* label;
    const char* prefix;  // of the target's name
    bool with_process;
    Key key;
  };
  const Case cases[] = {
      {"a plain name, a key from another database", "fk_plain", true, Key::from_another},
      {"a plain name, a key inside the target", "fk_plain", true, Key::inside},
      {"a plain name, no key", "fk_plain", true, Key::none},
      {"a name InnoDB spells otherwise, a key from another database", "fk-dash", true, Key::from_another},
      {"a name InnoDB spells otherwise, a key inside the target", "fk-dash", true, Key::inside},
      {"a login without PROCESS, a key from another database", "fk_plain", false, Key::from_another},
      {"a login without PROCESS, no key", "fk_plain", false, Key::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t::ScratchMysqlDatabase target(my, t::unique_name(c.prefix));
    t::ScratchMysqlDatabase other(my);
    auto s = t::swap_server_of("mysql", my);
    if (!c.with_process) {
      s.conn.username = noproc;
      s.conn.password = "pw-fk1";
    }
    target.exec("CREATE TABLE parent (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO parent VALUES (1)");
    if (c.key == Key::inside)
      target.exec(
          "CREATE TABLE kid (pid INT, CONSTRAINT kid_parent FOREIGN KEY (pid) REFERENCES parent (id)) "
          "ENGINE=InnoDB; INSERT INTO kid VALUES (1)");
    if (c.key == Key::from_another)
      other.exec("CREATE TABLE child (pid INT, CONSTRAINT child_parent FOREIGN KEY (pid) REFERENCES `" +
                 target.name() + "`.parent (id)) ENGINE=InnoDB; INSERT INTO child VALUES (1)");
    const std::string scratch = restore::own_scratch_name(s, target.name());
    restore::create_scratch_database(s, scratch, target.name());
    t::mysql_exec(my, "CREATE TABLE fresh (v INT); INSERT INTO fresh VALUES (7)", scratch);
    std::string error;
    try {
      restore::swap_into_place(s, scratch, target.name());
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::string tables = t::mysql_scalar(
        my,
        "SELECT GROUP_CONCAT(TABLE_NAME ORDER BY 1) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
            target.name() + "'");
    if (c.key == Key::from_another) {
      EXPECT_NE(error.find(other.name() + ".child.child_parent"), std::string::npos) << error;
      EXPECT_EQ(tables, "parent") << "the target changed";
      std::string why;
      EXPECT_TRUE(restore::drop_scratch_database(s, scratch, why)) << why;
      other.exec("DROP TABLE child");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(tables, "fresh");
    }
  }
}

}  // namespace
