// A MariaDB to MariaDB migration onto an existing name keeps what a plain mysqldump and a bare
// CREATE DATABASE would lose: exact FLOAT values, events, triggers that do not fire on the copied
// rows, and the source's default character set and collation.
#include <gtest/gtest.h>

#include "app/migration/migration_run.h"
#include "migration_fixture.h"
#include "support/own_name_objects.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;
namespace mig = app::migration;

class MigrationFidelity : public MigrationPanel {};

TEST_F(MigrationFidelity, MariadbOntoAnExistingNameKeepsFloatsEventsAndCharset) {
  t::ScratchMysqlDatabase source(mysql_);
  t::ScratchMysqlDatabase existing(mysql_);
  t::mysql_exec(mysql_, "ALTER DATABASE `" + source.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  t::mysql_exec(mysql_, "ALTER DATABASE `" + existing.name() + "` CHARACTER SET latin1 COLLATE latin1_swedish_ci");
  t::mysql_exec(mysql_, "ALTER DATABASE `" + source.name() + "` COMMENT 'the shop''s data'");
  t::mysql_exec(mysql_, "ALTER DATABASE `" + existing.name() + "` COMMENT 'old'");
  existing.exec("CREATE TABLE marker (id INT)");
  for (const char* sql :
       {"CREATE TABLE f (id INT PRIMARY KEY, f FLOAT, t VARCHAR(10))",
        "INSERT INTO f VALUES (1, 16777217, 'a'), (2, 1234.567, ''), (3, NULL, NULL)", "CREATE TABLE log (id INT)",
        "CREATE TRIGGER f_ins AFTER INSERT ON f FOR EACH ROW INSERT INTO log VALUES (NEW.id)",
        "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DO DELETE FROM log WHERE id < 0"})
    source.exec(sql);

  mig::run_migration(3, source.name(), 3, existing.name(), true, "ola");
  ASSERT_FALSE(monitor().value("error", true)) << monitor().dump();

  struct Check {
    const char* sql;
    const char* expected;
  };
  const Check checks[] = {
      {"SELECT GROUP_CONCAT(COALESCE(f + 0e0, 'null') ORDER BY id SEPARATOR ' ') FROM f",
       "16777216 1234.5670166015625 null"},
      {"SELECT COUNT(*) FROM f WHERE t = ''", "1"},
      {"SELECT COUNT(*) FROM log", "0"},
      {"SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()", "1"},
      {"SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()", "1"},
      {"SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'marker'",
       "0"},
      {"SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()",
       "utf8mb4_unicode_ci"},
      {"SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()", "the shop's data"},
  };
  for (const auto& c : checks) EXPECT_EQ(t::mysql_scalar(mysql_, c.sql, existing.name()), c.expected) << c.sql;
  EXPECT_EQ(leftover_dumps(), 0);
}

// A copy whose objects run as an account the target server lacks says so, naming the account and
// its objects (they would fail with ERROR 1449); objects run as their caller, or as an account the
// target has, are not named.
TEST_F(MigrationFidelity, MariadbCopyNamesEveryDefinerTheTargetLacks) {
  const std::string gone = t::unique_name("mig_gone"), here = t::unique_name("mig_here");
  struct DropAccount {
    t::ServerParams server;
    std::string name;
    ~DropAccount() {
      try {
        t::mysql_exec(server, "DROP USER IF EXISTS '" + name + "'@'%'");
      } catch (const std::exception&) {
      }
    }
  } drop_here{mysql_, here};
  t::mysql_exec(mysql_, "CREATE USER '" + here + "'@'%'");
  struct Case {
    std::string definer;
    std::string expected;  // the note naming the missing account; empty: none
  };
  const Case cases[] = {
      {gone, "The target server lacks the accounts these copied objects run as; until they are made there, using "
             "the objects fails (ERROR 1449): '" +
                 gone + "'@'%' (PROCEDURE bump, TRIGGER tab_ins)."},
      {here, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definer);
    t::ScratchMysqlDatabase source(mysql_);
    const std::string copy = t::unique_name("mig_def");
    DropMysqlAtEnd drop{mysql_, copy};
    const std::string as = "DEFINER = '" + c.definer + "'@'%' ";
    source.exec("CREATE TABLE tab (id INT); INSERT INTO tab VALUES (1)");
    source.exec("CREATE " + as + "PROCEDURE bump() SQL SECURITY DEFINER UPDATE tab SET id = id + 1");
    source.exec("CREATE " + as + "FUNCTION mine() RETURNS INT SQL SECURITY INVOKER RETURN 1");
    source.exec("CREATE " + as + "TRIGGER tab_ins BEFORE INSERT ON tab FOR EACH ROW SET NEW.id = NEW.id");
    mig::run_migration(3, source.name(), 3, copy, false, "ola");
    const json m = monitor();
    ASSERT_FALSE(m.value("error", true)) << m.dump();
    const std::string message = m.value("message", "");
    const std::string noted = scalar(
        "SELECT COALESCE(metadata->>'missing_definers', '') FROM operation_reports WHERE operation_type = "
        "'migration' ORDER BY id DESC LIMIT 1");
    // Each object that runs as a missing account is a change of the run: its History line says so.
    const std::string h = history();
    if (c.expected.empty()) {
      EXPECT_EQ(message.rfind("✅ ", 0), 0u) << message;
      EXPECT_EQ(noted, "");
      EXPECT_NE(h.find(",Migration," + source.name() + "," + copy + ",OK,ola,"), std::string::npos) << h;
    } else {
      EXPECT_EQ(message.rfind("⚠️ Migration completed: ", 0), 0u) << message;
      EXPECT_NE(message.find("with 2 changes to what the file asked for"), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      EXPECT_EQ(noted, "[\"'" + gone + "'@'%' (PROCEDURE bump, TRIGGER tab_ins)\"]");
      EXPECT_NE(h.find(",Migration," + source.name() + "," + copy + ",WITH_CHANGES,ola,"), std::string::npos) << h;
    }
  }
}

// Views, routines and a trigger that name their own database, and a view whose definer is gone,
// work in the copy, under a new name and over an existing one, and leave the source alone.
TEST_F(MigrationFidelity, MariadbObjectsThatNameTheirOwnDatabaseWorkInTheCopy) {
  t::ScratchMysqlDatabase source(mysql_);
  const t::OwnNameObjects objects(mysql_, source.name());
  t::ScratchMysqlDatabase existing(mysql_);
  existing.exec("CREATE TABLE marker (id INT)");
  const std::string fresh = t::unique_name("mig_own");
  t::MyDropper drop{mysql_, fresh};
  for (const std::string& name : {fresh, existing.name()}) {
    SCOPED_TRACE(name);
    mig::run_migration(3, source.name(), 3, name, true, "ola");
    ASSERT_FALSE(monitor().value("error", true)) << monitor().dump();
    objects.expect_working(name);
  }
  EXPECT_EQ(leftover_dumps(), 0);
}

// A column that takes the next value of the database's own sequence names the copy's database,
// under a new name and over an existing one: an insert that uses the default works there.
TEST_F(MigrationFidelity, MariadbSequenceDefaultsNameTheCopy) {
  t::ScratchMysqlDatabase source(mysql_);
  source.exec("CREATE SEQUENCE s START WITH 100; CREATE TABLE t (id INT DEFAULT NEXTVAL(s) PRIMARY KEY, v INT); "
              "INSERT INTO t (v) VALUES (1)");
  t::ScratchMysqlDatabase existing(mysql_);
  existing.exec("CREATE TABLE t (id INT)");
  const std::string fresh = t::unique_name("mig_seq");
  t::MyDropper drop{mysql_, fresh};
  for (const std::string& name : {fresh, existing.name()}) {
    SCOPED_TRACE(name);
    mig::run_migration(3, source.name(), 3, name, true, "ola");
    ASSERT_FALSE(monitor().value("error", true)) << monitor().dump();
    EXPECT_EQ(t::mysql_scalar(mysql_,
                              "SELECT COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                              "AND TABLE_NAME = 't' AND COLUMN_NAME = 'id'",
                              name),
              "nextval(`" + name + "`.`s`)");
    t::mysql_exec(mysql_, "INSERT INTO t (v) VALUES (2)", name);
    EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT GROUP_CONCAT(v ORDER BY id) FROM t", name), "1,2");
  }
  EXPECT_EQ(source.scalar("SELECT GROUP_CONCAT(v) FROM t"), "1") << "the copy wrote into its source";
}

// The migration's dump is one moment too: a writer committing into both tables at once.
TEST_F(MigrationFidelity, MariadbCopyIsOneMomentWhileAWriterCommits) {
  t::ScratchMysqlDatabase source(mysql_);
  t::ScratchMysqlDatabase existing(mysql_);
  source.exec("CREATE TABLE pad (id INT PRIMARY KEY, body TEXT)");
  source.exec("INSERT INTO pad SELECT seq, REPEAT('x', 200) FROM seq_1_to_20000");
  t::PairWriter writer(mysql_, source.name());
  ASSERT_TRUE(writer.await_more(20));
  const long before = writer.committed();
  mig::run_migration(3, source.name(), 3, existing.name(), true, "ola");
  const long after = writer.committed();
  writer.stop();
  ASSERT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_GT(after, before) << "the writer committed nothing while the migration ran";
  const std::string a = t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM a", existing.name());
  EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM b", existing.name()), a);
  EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM a JOIN b USING (id)", existing.name()), a);
  EXPECT_GE(std::stol(a), before);
}

}  // namespace
}  // namespace brenmoor::launch_testing
