// Migrations across engines against the real servers: PostgreSQL to MariaDB and back, each table's
// rows proven on the monitor, in the audit row and in the report.
#include <gtest/gtest.h>

#include <functional>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_run.h"
#include "migration_fixture.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;
namespace mig = app::migration;

class MigrationCross : public MigrationPanel {};

TEST_F(MigrationCross, PostgresToMariadbAndBackKeepsEveryRow) {
  t::ScratchPgDatabase source(pg_);
  source.exec(
      "CREATE TABLE orders (id int PRIMARY KEY, item text, price numeric(12,2), photo bytea);"
      "INSERT INTO orders SELECT g, 'zażółć ' || g, g * 1.25, decode(md5(g::text), 'hex') FROM generate_series(1, 2500) g;"
      "CREATE TABLE notes (id int PRIMARY KEY, body text); INSERT INTO notes VALUES (1, NULL), (2, 'x');");
  const std::string on_maria = t::unique_name("mig_x"), back = t::unique_name("mig_back");
  DropMysqlAtEnd drop_maria{mysql_, on_maria};
  DropPgAtEnd drop_back{pg2_, back};

  mig::run_migration(1, source.name(), 3, on_maria, false, "ola");
  json m = monitor();
  ASSERT_FALSE(m.value("error", true)) << m.dump();
  EXPECT_EQ(m.value("progress", 0), 100);
  EXPECT_EQ(m["log"].back().get<std::string>(), "Cross-engine row check: source=2,502, target=2,502");
  EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM orders", on_maria), "2500");
  EXPECT_EQ(audits("migrate").back().rfind("migrate|true|Cross-engine migration postgres→mysql: " + source.name() +
                                               " (Main PG) → " + on_maria + " (Maria), 2 tables, 2502 rows, ",
                                           0),
            0u);
  EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                   "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
            "2/2502");

  mig::run_migration(3, on_maria, 4, back, false, "ola");
  m = monitor();
  ASSERT_FALSE(m.value("error", true)) << m.dump();
  const std::string q =
      "SELECT count(*) || ':' || md5(string_agg(item || ':' || price::text || ':' || encode(photo, 'hex'), ',' ORDER BY id)) "
      "FROM orders";
  EXPECT_EQ(t::pg_scalar(pg2_, q, back), source.scalar(q));
  // Each copy has its history line with both servers; a table copy has no dump to measure.
  const std::string h = history();
  EXPECT_NE(h.find(",Migration," + source.name() + "," + on_maria + ",OK,ola,1;3\n"), std::string::npos) << h;
  EXPECT_NE(h.find(",Migration," + on_maria + "," + back + ",OK,ola,3;4\n"), std::string::npos) << h;
}

// The summary names, for the migrated database, what a copy between engines does not carry, in the
// monitor's and in the report's language; a database with tables alone gets no such note.
TEST_F(MigrationCross, TheSummaryNamesWhatTheCopyDidNotCarry) {
  t::ScratchMysqlDatabase maria(mysql_);
  maria.exec(
      "CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(20), qty INT, UNIQUE KEY code_u "
      "(code), "
      "KEY qty_i (qty))");
  maria.exec("INSERT INTO items (code, qty) VALUES ('a', 1), ('b', 2)");
  maria.exec("CREATE VIEW big AS SELECT id FROM items WHERE qty > 1");
  maria.exec("CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
  maria.exec(
      "CREATE TRIGGER items_qty BEFORE INSERT ON items FOR EACH ROW SET NEW.qty = COALESCE(NEW.qty, 0)");
  t::ScratchPgDatabase plain(pg_);
  plain.exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1);");
  t::ScratchPgDatabase coded(pg_);
  coded.exec(
      "CREATE TABLE parent (id int PRIMARY KEY); CREATE TABLE child (id int PRIMARY KEY, parent_id int "
      "REFERENCES "
      "parent (id), note text CHECK (note <> '')); CREATE INDEX child_note ON child (note);"
      "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1, 1, 'x');"
      "CREATE VIEW notes AS SELECT note FROM child; CREATE MATERIALIZED VIEW counted AS SELECT count(*) FROM "
      "child;"
      "CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;"
      "CREATE TRIGGER child_stamp BEFORE INSERT ON child FOR EACH ROW EXECUTE FUNCTION stamp();");
  const std::string on_pg = t::unique_name("mig_nc"), plain_target = t::unique_name("mig_nc"),
                    coded_target = t::unique_name("mig_nc");
  DropPgAtEnd drop_pg{pg2_, on_pg};
  DropMysqlAtEnd drop_plain{mysql_, plain_target};
  DropMysqlAtEnd drop_coded{mysql_, coded_target};

  struct Case {
    int source;
    std::string db;
    int target;
    std::string target_db;
    const char *monitor_lang, *report_lang, *monitor, *report;
  };
  const Case cases[] = {
      {3, maria.name(), 4, on_pg, "en", "pl",
       "⚠️ Not carried between engines, to be made on the target by hand: views: 1, routines: 1, "
       "triggers: "
       "1, "
       "keys and constraints: 1, indexes: 1.",
       "Nie przeniesione między silnikami, do utworzenia ręcznie na serwerze docelowym: widoki: 1, procedury "
       "i "
       "funkcje: 1, wyzwalacze: 1, klucze i ograniczenia: 1, indeksy: 1."},
      {1, coded.name(), 3, coded_target, "pl", "en",
       "⚠️ Nie przeniesione między silnikami, do utworzenia ręcznie na serwerze docelowym: widoki: 2, "
       "procedury i "
       "funkcje: 1, wyzwalacze: 1, klucze i ograniczenia: 2, indeksy: 1.",
       "Not carried between engines, to be made on the target by hand: views: 2, routines: 1, triggers: 1, "
       "keys and "
       "constraints: 2, indexes: 1."},
      {1, plain.name(), 3, plain_target, "pl", "en", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    set_app({{"report_language", c.report_lang}});
    app::jobs::task_status_set({{"lang", c.monitor_lang}});
    mig::run_migration(c.source, c.db, c.target, c.target_db, true, "ola");
    const json m = monitor();
    ASSERT_FALSE(m.value("error", true)) << m.dump();
    const std::string message = m.value("message", "");
    const std::string note = scalar(
        "SELECT COALESCE(metadata->>'not_carried', '') FROM operation_reports WHERE operation_type = "
        "'migration' "
        "ORDER BY id DESC LIMIT 1");
    if (c.monitor) {
      EXPECT_NE(message.find(c.monitor), std::string::npos) << message;
      EXPECT_EQ(note, c.report);
    } else {
      EXPECT_EQ(message.find("⚠️"), std::string::npos) << message;
      EXPECT_EQ(note, "");
    }
  }
  app::jobs::task_status_set({{"lang", "en"}});
  set_app({{"report_language", "en"}});
}

TEST_F(MigrationCross, ReplaceEmptiesTheTargetAndAFailedCopyIsAFailure) {
  t::ScratchPgDatabase source(pg_);
  source.exec("CREATE TABLE fresh (id int PRIMARY KEY); INSERT INTO fresh VALUES (1), (2)");
  t::ScratchMysqlDatabase existing(mysql_);
  existing.exec("CREATE TABLE marker (id INT)");
  mig::run_migration(1, source.name(), 3, existing.name(), true, "ola");
  EXPECT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_EQ(existing.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                            "TABLE_NAME = 'marker'"),
            "0");
  EXPECT_EQ(existing.scalar("SELECT COUNT(*) FROM fresh"), "2");

  // A source without tables: the copier refuses after the target was prepared, and the run fails.
  t::ScratchPgDatabase empty(pg_);
  const std::string tgt = t::unique_name("mig_x");
  DropMysqlAtEnd drop{mysql_, tgt};
  mig::run_migration(1, empty.name(), 3, tgt, false, "ola");
  const json m = monitor();
  EXPECT_TRUE(m.value("error", false));
  EXPECT_EQ(m.value("message", "").rfind("❌ Migration error: ", 0), 0u) << m.value("message", "");
  EXPECT_EQ(audits("migrate").back().rfind("migrate|false|Migration error " + empty.name() + " → " + tgt + ": ", 0), 0u);
  EXPECT_EQ(scalar("SELECT metadata::text FROM operation_reports WHERE operation_type = 'migration' ORDER BY id DESC "
                   "LIMIT 1"),
            "{}");
}

// A copy that fails over an existing target goes into a scratch database: the target keeps every
// row and no scratch database stays behind, on either engine.
TEST_F(MigrationCross, AFailedCopyOverAnExistingTargetLeavesEveryRow) {
  t::ScratchPgDatabase pg_source(pg_);
  // The first table copies; the second holds a time MariaDB cannot keep, so the copy fails midway.
  pg_source.exec("CREATE TABLE a_ok (id int PRIMARY KEY); INSERT INTO a_ok SELECT generate_series(1, 50);"
                 "CREATE TABLE z_bad (id int PRIMARY KEY, at timestamp); INSERT INTO z_bad VALUES (1, 'infinity')");
  t::ScratchMysqlDatabase my_source(mysql_);  // no tables: the copier refuses it

  t::ScratchMysqlDatabase my_target(mysql_);
  my_target.exec("CREATE TABLE keep (id INT PRIMARY KEY); INSERT INTO keep VALUES (1), (2), (3)");
  const std::string pg_target = t::unique_name("mig_keep");
  DropPgAtEnd drop_pg{pg2_, pg_target};
  t::pg_exec(pg2_, "CREATE DATABASE \"" + pg_target + "\"");
  t::pg_exec(pg2_, "CREATE TABLE keep (id int PRIMARY KEY); INSERT INTO keep VALUES (1), (2), (3)", pg_target);

  // Only scratches marked for this target count: other suites restore onto the same servers at once.
  const auto my_scratches = [this](const std::string& target) {
    return t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
                                   "'brenmoor\\_%' AND SCHEMA_COMMENT LIKE '%:" + target + "'");
  };
  const auto pg_scratches = [this](const std::string& target) {
    return t::pg_scalar(pg2_, "SELECT count(*) FROM pg_database WHERE datname LIKE 'brenmoor\\_%' AND "
                              "shobj_description(oid, 'pg_database') LIKE '%:" + target + "'");
  };
  struct Case {
    int source_server;
    std::string source_db;
    int target_server;
    std::string target_db;
    std::function<std::string()> rows_kept;
    std::function<std::string(const std::string&)> scratches;
  };
  const Case cases[] = {
      {1, pg_source.name(), 3, my_target.name(), [&] { return my_target.scalar("SELECT COUNT(*) FROM keep"); },
       my_scratches},
      {3, my_source.name(), 4, pg_target, [&] { return t::pg_scalar(pg2_, "SELECT count(*) FROM keep", pg_target); },
       pg_scratches},
  };
  for (const auto& c : cases) {
    const std::string scratches_before = c.scratches(c.target_db);
    mig::run_migration(c.source_server, c.source_db, c.target_server, c.target_db, true, "ola");
    const json m = monitor();
    EXPECT_TRUE(m.value("error", false)) << c.target_db << " " << m.dump();
    EXPECT_NE(m.value("message", "").find("The existing database " + c.target_db + " was left unchanged."),
              std::string::npos)
        << m.value("message", "");
    EXPECT_EQ(c.rows_kept(), "3") << c.target_db;
    EXPECT_EQ(c.scratches(c.target_db), scratches_before) << c.target_db;
  }
}

TEST_F(MigrationCross, AStopEndsTheCopyAndRolesAreNotCopiedAcrossEngines) {
  t::ScratchPgDatabase source(pg_);
  source.exec("CREATE TABLE big AS SELECT g AS id, md5(g::text) AS h FROM generate_series(1, 3000000) g;"
              "ALTER TABLE big ADD PRIMARY KEY (id)");
  const std::string tgt = t::unique_name("mig_x"), small = t::unique_name("mig_x");
  DropMysqlAtEnd drop{mysql_, tgt}, drop_small{mysql_, small};
  const Answer a = post_json("/migrate_database", "ola",
                             {{"source_server_id", 1}, {"target_server_id", 3}, {"source_db", source.name()},
                              {"target_db_name", tgt}, {"send_email_report", false}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = a.as_json().value("job_id", "");
  ASSERT_TRUE(wait_monitor([](const json& m) { return m.value("progress", 0) >= 30 && m.value("message", "").find("big") != std::string::npos; }, 120))
      << message();
  app::jobs::_request_job_cancel({job});
  const auto done = wait_finished(job, 60);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->value("status", ""), "cancelled") << done->dump();
  // The copy went into a scratch database: the stop removes it and the target was never made.
  EXPECT_EQ(message(), "⛔️ Stopped.");
  EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + tgt + "'"),
            "0");

  // The roles of one engine are never replayed on the other: the run goes on, the log says why.
  t::ScratchPgDatabase tiny(pg_);
  tiny.exec("CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1)");
  const Answer b = post_json("/migrate_database", "ola",
                             {{"source_server_id", 1}, {"target_server_id", 3}, {"source_db", tiny.name()},
                              {"target_db_name", small}, {"include_roles", true}, {"send_email_report", false}});
  ASSERT_EQ(b.status, 200) << b.body;
  const auto ok = wait_finished(b.as_json().value("job_id", ""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value("status", ""), "ok") << ok->dump();
  EXPECT_EQ(monitor()["log"].back().get<std::string>(),
            "Roles migration error: Copying roles between different engines is not supported (postgres → mysql).");
}

}  // namespace
}  // namespace brenmoor::launch_testing
