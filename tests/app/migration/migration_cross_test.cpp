// Migrations across engines against the real servers: PostgreSQL to MariaDB and back, each table's
// rows proven on the monitor, in the audit row and in the report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <mutex>
#include <set>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_run.h"
#include "app/reporting/run_changes.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/postgres/pg_load_login.h"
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
  // The copy's row, then the one counting what it left behind (both tables' primary keys).
  const auto rows = audits("migrate");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2].rfind("migrate|true|Cross-engine migration postgres→mysql: " + source.name() +
                                            " (Main PG) → " + on_maria + " (Maria), 2 tables, 2502 rows, ",
                                        0),
            0u);
  EXPECT_EQ(rows.back().rfind("migrate|true|Copy into " + on_maria + " changed 2 things its source had", 0), 0u)
      << rows.back();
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
  // Each copy has its history line with both servers; a table copy has no dump to measure. The way
  // there left the primary keys behind; the way back carried everything MariaDB held.
  const std::string h = history();
  EXPECT_NE(h.find(",Migration," + source.name() + "," + on_maria + ",WITH_CHANGES,ola,1;3\n"), std::string::npos)
      << h;
  EXPECT_NE(h.find(",Migration," + on_maria + "," + back + ",OK,ola,3;4\n"), std::string::npos) << h;
}

// The summary names, for the migrated database, what a copy between engines does not carry, in the
// monitor's and in the report's language: views, routines and triggers by name, tables by the names
// the target gave them, the owners, grants and definers left behind; a database with tables alone
// gets no such note.
TEST_F(MigrationCross, TheSummaryNamesWhatTheCopyDidNotCarry) {
  const std::string reader = t::unique_name("mig_rd"), owner = t::unique_name("mig_own");
  struct CleanAccounts {
    t::ServerParams pg, my;
    std::string reader, owner;
    ~CleanAccounts() {
      try {
        t::mysql_exec(my, "DROP USER IF EXISTS '" + reader + "'@'%'");
        t::pg_exec(pg, "DROP ROLE IF EXISTS " + reader);
        t::pg_exec(pg, "DROP ROLE IF EXISTS " + owner);
      } catch (const std::exception&) {
      }
    }
  } clean{pg_, mysql_, reader, owner};
  t::mysql_exec(mysql_, "CREATE USER '" + reader + "'@'%'");
  t::pg_exec(pg_, "CREATE ROLE " + reader + "; CREATE ROLE " + owner);

  t::ScratchMysqlDatabase maria(mysql_);
  maria.exec(
      "CREATE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(20), qty INT, UNIQUE KEY code_u "
      "(code), "
      "KEY qty_i (qty))");
  maria.exec("INSERT INTO items (code, qty) VALUES ('a', 1), ('b', 2)");
  maria.exec("CREATE DEFINER = 'io_app'@'%' VIEW big AS SELECT id FROM items WHERE qty > 1");
  maria.exec("CREATE DEFINER = 'io_app'@'%' FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2");
  maria.exec(
      "CREATE DEFINER = 'io_app'@'%' TRIGGER items_qty BEFORE INSERT ON items FOR EACH ROW SET NEW.qty = "
      "COALESCE(NEW.qty, 0)");
  maria.exec("GRANT SELECT ON `" + maria.name() + "`.items TO '" + reader + "'@'%'");
  // Grants on the database are patterns the server matches: the escaped name and a prefix with "%"
  // reach it and are named as written; one that matches another name is not.
  std::string escaped;
  for (const char ch : maria.name()) escaped += ch == '_' ? std::string("\\_") : std::string(1, ch);
  const std::string prefix = escaped.substr(0, escaped.size() - 2) + "%";
  maria.exec("GRANT SELECT ON `" + escaped + "`.* TO '" + reader + "'@'%'");
  maria.exec("GRANT INSERT ON `" + prefix + "`.* TO '" + reader + "'@'%'");
  maria.exec("GRANT INSERT ON `zz\\_none%`.* TO '" + reader + "'@'%'");
  const std::set<std::string> granted = {escaped + ".*", prefix + ".*", "items"};
  std::string reader_grants;
  for (const auto& g : granted) reader_grants += (reader_grants.empty() ? "" : ", ") + g;
  // A serial primary key is the one the copy into MariaDB makes; a plain or a composite one is lost.
  t::ScratchPgDatabase plain(pg_);
  plain.exec("CREATE TABLE t (id serial PRIMARY KEY); INSERT INTO t VALUES (1);");
  t::ScratchPgDatabase keyed(pg_);
  keyed.exec(
      "CREATE TABLE s (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, n int NOT NULL);"
      "CREATE TABLE k (a int, b int, PRIMARY KEY (a, b)); CREATE TABLE p (id int PRIMARY KEY, v text);"
      "INSERT INTO s (n) VALUES (1); INSERT INTO k VALUES (1, 2); INSERT INTO p VALUES (1, 'x');"
      // Outside public the table gets its schema as a prefix on MariaDB: it is named so.
      "CREATE SCHEMA clerk; CREATE TABLE clerk.notes (id int PRIMARY KEY, body text);"
      "INSERT INTO clerk.notes VALUES (1, 'n'); ALTER TABLE clerk.notes OWNER TO " +
      owner + "; GRANT SELECT ON clerk.notes TO " + reader +
      ";"
      // The target holds the partitioned table whole: its partitions are never named.
      "CREATE TABLE parted (id int PRIMARY KEY) PARTITION BY RANGE (id);"
      "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (100); INSERT INTO parted VALUES (1);"
      "GRANT SELECT ON parted_1 TO " + reader +
      ";"
      "CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;"
      "CREATE TRIGGER parted_t BEFORE INSERT ON parted FOR EACH ROW EXECUTE FUNCTION touch();");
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
                    coded_target = t::unique_name("mig_nc"), keyed_target = t::unique_name("mig_nc");
  DropPgAtEnd drop_pg{pg2_, on_pg};
  DropMysqlAtEnd drop_plain{mysql_, plain_target};
  DropMysqlAtEnd drop_coded{mysql_, coded_target};
  DropMysqlAtEnd drop_keyed{mysql_, keyed_target};

  struct Case {
    int source;
    std::string db;
    int target;
    std::string target_db;
    const char *monitor_lang, *report_lang;
    std::string monitor, report;
  };
  const Case cases[] = {
      {3, maria.name(), 4, on_pg, "en", "pl",
       "Not carried between engines, to be made on the target by hand: views: big; routines: twice; "
       "triggers: items_qty (items); keys and constraints: 2; indexes: 1. Tables without their primary key on "
       "the target: items. Grants not carried: '" +
           reader + "'@'%' (" + reader_grants + "). Definers of the objects not carried: 'io_app'@'%'.",
       "Nie przeniesione między silnikami, do utworzenia ręcznie na serwerze docelowym: widoki: big; procedury "
       "i funkcje: twice; wyzwalacze: items_qty (items); klucze i ograniczenia: 2; indeksy: 1. Tabele bez "
       "klucza głównego na serwerze docelowym: items. Nie przeniesione uprawnienia: '" +
           reader + "'@'%' (" + reader_grants + "). Definerzy nie przeniesionych obiektów: 'io_app'@'%'."},
      {1, coded.name(), 3, coded_target, "pl", "en",
       "Nie przeniesione między silnikami, do utworzenia ręcznie na serwerze docelowym: widoki: "
       "public.counted, public.notes; procedury i funkcje: public.stamp(); wyzwalacze: child_stamp (child); "
       "klucze i ograniczenia: 4; indeksy: 1. Tabele bez klucza głównego na serwerze docelowym: child, parent.",
       "Not carried between engines, to be made on the target by hand: views: public.counted, public.notes; "
       "routines: public.stamp(); triggers: child_stamp (child); keys and constraints: 4; indexes: 1. Tables "
       "without their primary key on the target: child, parent."},
      {1, keyed.name(), 3, keyed_target, "en", "en",
       "Not carried between engines, to be made on the target by hand: routines: public.touch(); triggers: "
       "parted_t (parted); keys and constraints: 4. Tables without their primary key on the target: clerk_notes, "
       "k, p, parted. Owners not carried (every copied object belongs to the target server's login): " +
           owner + ". Grants not carried: " + reader + " (clerk_notes).",
       "Not carried between engines, to be made on the target by hand: routines: public.touch(); triggers: "
       "parted_t (parted); keys and constraints: 4. Tables without their primary key on the target: clerk_notes, "
       "k, p, parted. Owners not carried (every copied object belongs to the target server's login): " +
           owner + ". Grants not carried: " + reader + " (clerk_notes)."},
      {1, plain.name(), 3, plain_target, "pl", "en", "", ""},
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
    if (!c.monitor.empty()) {
      // What was left out makes the run one with changes, said first, then named.
      EXPECT_EQ(message.rfind("⚠️ ", 0), 0u) << message;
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

// How a copy ended is said in one word wherever it is shown: the job's outcome, its History line
// (opening the job where it changed something), the report's status, the mail's subject and Status
// line in the report's language, and the audit; a copy that left something out is one with changes,
// each thing it left out one of them, named in the reader's language.
TEST_F(MigrationCross, EveryRecordOfACopySaysHowItEnded) {
  BRENMOOR_REQUIRE_SMTP(peer);
  t::ScratchPgDatabase coded(pg_);
  coded.exec(
      "CREATE TABLE child (id serial PRIMARY KEY, note text); CREATE INDEX child_note ON child (note);"
      "INSERT INTO child (note) VALUES ('x'); CREATE VIEW notes AS SELECT note FROM child;");
  t::ScratchPgDatabase plain(pg_);
  plain.exec("CREATE TABLE t (id serial PRIMARY KEY); INSERT INTO t VALUES (1);");
  struct Case {
    const char* what;
    std::string source, lang;
    std::string outcome, history, word, subject;
    std::vector<std::string> said;  // each change as the reader reads it
  };
  const Case cases[] = {
      {"left out, English", coded.name(), "en", "with_changes", "WITH_CHANGES", "⚠️ with changes", " – ⚠️ with changes – ",
       {"VIEW public.notes: not carried between engines; to be made on the target by hand.",
        ": indexes other than its keys' not carried between engines: 1; to be made on the target by hand."}},
      {"left out, Polish", coded.name(), "pl", "with_changes", "WITH_CHANGES", "⚠️ ze zmianami", " – ⚠️ ze zmianami – ",
       {"VIEW public.notes: nie przeniesiono między silnikami; do utworzenia ręcznie na serwerze docelowym.",
        ": nie przeniesiono między silnikami indeksów innych niż tworzone przez klucze: 1; do utworzenia ręcznie na "
        "serwerze docelowym."}},
      {"everything carried", plain.name(), "en", "ok", "OK", "OK", "[Migration] ", {}},
      {"everything carried, Polish", plain.name(), "pl", "ok", "OK", "OK", "[Migracja] ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_app({{"report_language", c.lang}});
    const std::string to = mail_reports_to(peer, "copy_" + c.lang);
    const std::string target = t::unique_name("mig_word");
    DropMysqlAtEnd drop{mysql_, target};
    const auto audits_before = audits("migrate").size();
    const Answer a = post_json("/migrate_database", "ola",
                               {{"source_server_id", 1}, {"target_server_id", 3}, {"source_db", c.source},
                                {"target_db_name", target}, {"send_email_report", true}});
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string id = a.as_json().value("job_id", "");
    const auto done = wait_finished(id, 300);
    ASSERT_TRUE(done);
    // Operations: the job's record and its changes, as the reader reads them.
    const auto stored = stored_job(id);
    ASSERT_TRUE(stored);
    const json view = app::jobs::_job_public_view(id, *stored, std::nullopt, true, true);
    EXPECT_EQ(view.value("outcome", ""), c.outcome) << view.dump();
    const auto said = app::reporting::changes_as_said(view.value("changes", json::array()), c.lang);
    std::string all_said;
    for (const auto& e : said) all_said += e.value("said", "") + "\n";
    for (const auto& line : c.said) EXPECT_NE(all_said.find(line), std::string::npos) << all_said;
    EXPECT_EQ(said.empty(), c.said.empty()) << all_said;
    // History: the line's code, opening the job when there are changes.
    const std::string line = ",Migration," + c.source + "," + target + "," + c.history + ",ola,";
    const std::string h = history();
    const auto at = h.find(line);
    ASSERT_NE(at, std::string::npos) << h;
    const std::string rest = h.substr(at, h.find('\n', at) - at);
    EXPECT_EQ(rest.ends_with("," + id), c.history == "WITH_CHANGES") << rest;
    // The report and the mail.
    const std::string csv_path = scalar(
        "SELECT COALESCE(csv_path, '') FROM operation_reports WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1");
    ASSERT_FALSE(csv_path.empty());
    EXPECT_NE(util::read_file(csv_path).find(c.word), std::string::npos) << util::read_file(csv_path);
    const auto mails = reporting_testing::messages_to(peer, to);
    ASSERT_EQ(mails.size(), 1u);
    const auto mime = reporting_testing::parse_mime(mails[0]["raw"].get<std::string>());
    EXPECT_NE(reporting_testing::decode_header(mime.headers.at("subject")).find(c.subject), std::string::npos)
        << reporting_testing::decode_header(mime.headers.at("subject"));
    std::string text;
    const std::function<void(const reporting_testing::MimePart&)> collect = [&](const reporting_testing::MimePart& p) {
      if (p.parts.empty()) text += p.body;
      for (const auto& part : p.parts) collect(part);
    };
    collect(mime);
    EXPECT_NE(text.find("Status: " + c.word), std::string::npos) << text;
    // The audit counts the changes beside the copy's own row.
    const auto rows = audits("migrate");
    ASSERT_GE(rows.size(), audits_before + 1);
    std::string new_rows;
    for (std::size_t i = audits_before; i < rows.size(); ++i) new_rows += rows[i] + "\n";
    EXPECT_NE(new_rows.find("migrate|true|Cross-engine migration postgres→mysql: " + c.source), std::string::npos)
        << new_rows;
    EXPECT_EQ(new_rows.find("migrate|true|Copy into " + target + " changed ") != std::string::npos, !c.said.empty())
        << new_rows;
  }
  set_app({{"report_language", "en"}});
}

// Every table of a MariaDB database arrives on PostgreSQL or is named: system-versioned tables with
// their current rows (their history named as left behind), application-time period tables,
// sequences with their next value and the defaults that draw from them, AUTO_INCREMENT as an
// identity that goes on where the source would; the row check counts every source table, and the
// summary names only tables the target holds.
TEST_F(MigrationCross, EveryMariadbTableArrivesOnPostgresOrIsNamed) {
  t::ScratchMysqlDatabase rich(mysql_);
  rich.exec("CREATE TABLE ver (id INT PRIMARY KEY, v VARCHAR(10)) WITH SYSTEM VERSIONING");
  rich.exec("INSERT INTO ver VALUES (1, 'first'), (2, 'gone')");
  rich.exec("UPDATE ver SET v = 'now' WHERE id = 1");
  rich.exec("DELETE FROM ver WHERE id = 2");
  rich.exec(
      "CREATE TABLE ver_cols (id INT, rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START, re TIMESTAMP(6) GENERATED "
      "ALWAYS AS ROW END, PERIOD FOR SYSTEM_TIME(rs, re)) WITH SYSTEM VERSIONING");
  rich.exec("INSERT INTO ver_cols (id) VALUES (7)");
  rich.exec("CREATE TABLE booked (room INT, s DATE NOT NULL, e DATE NOT NULL, PERIOD FOR stay(s, e))");
  rich.exec("INSERT INTO booked VALUES (1, '2026-01-01', '2026-01-05'), (2, '2026-02-01', '2026-02-03')");
  rich.exec("CREATE SEQUENCE ticket START WITH 10 INCREMENT BY 5");
  rich.exec("CREATE SEQUENCE alone");
  rich.exec("CREATE TABLE uses (n INT AUTO_INCREMENT PRIMARY KEY, t BIGINT DEFAULT NEXTVAL(ticket))");
  rich.exec("INSERT INTO uses (n) VALUES (NULL), (NULL), (NULL)");
  rich.exec("DELETE FROM uses WHERE n = 3");
  const std::string ticket_next = rich.scalar("SELECT next_not_cached_value FROM ticket");
  // What PostgreSQL cannot keep is named: numbering beyond bigint, a default drawing from another
  // database's sequence.
  t::ScratchMysqlDatabase elsewhere(mysql_);
  elsewhere.exec("CREATE SEQUENCE far");
  rich.exec("CREATE TABLE wide (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY); INSERT INTO wide VALUES (NULL)");
  rich.exec("CREATE TABLE remote (x BIGINT DEFAULT NEXTVAL(`" + elsewhere.name() + "`.far)); INSERT INTO remote VALUES ()");
  // A database whose one table is system-versioned has tables to copy.
  t::ScratchMysqlDatabase only_versioned(mysql_);
  only_versioned.exec("CREATE TABLE kept (id INT) WITH SYSTEM VERSIONING");
  only_versioned.exec("INSERT INTO kept VALUES (1), (2); DELETE FROM kept WHERE id = 2");
  const std::string rich_target = t::unique_name("mig_rich"), only_target = t::unique_name("mig_rich");
  DropPgAtEnd drop_rich{pg2_, rich_target}, drop_only{pg2_, only_target};

  struct Case {
    std::string source, target, row_check;
    std::vector<std::string> said;
    std::vector<std::pair<std::string, std::string>> checks;  // query on the target, its answer
  };
  const Case cases[] = {
      {rich.name(),
       rich_target,
       "Cross-engine row check: source=8, target=8",
       {"System-versioned tables arrived with their current rows only; their history was not carried: ver, ver_cols.",
        "Tables without their primary key on the target: uses, ver, wide.",
        "Columns left without their default, which drew from a sequence not carried: remote.x.",
        "Columns whose numbering (AUTO_INCREMENT or identity) the target does not keep: wide.id.",
        // The source hands out values from its cache; the target goes on after it. An unused one does not jump.
        "Sequences whose numbering jumps: the source keeps only the value after its cache, so the target goes on "
        "from that value: ticket (" + ticket_next + ")."},
       {{"SELECT string_agg(id || ':' || v, ',') FROM public.ver", "1:now"},
        {"SELECT count(*) FROM public.ver_cols WHERE id = 7", "1"},
        {"SELECT string_agg(room || ':' || s || ':' || e, ',' ORDER BY room) FROM public.booked",
         "1:2026-01-01:2026-01-05,2:2026-02-01:2026-02-03"},
        {"SELECT nextval('public.ticket')::text", ticket_next},
        {"SELECT nextval('public.alone')::text", "1"},
        {"SELECT string_agg(n || ':' || t, ',' ORDER BY n) FROM public.uses", "1:10,2:15"},
        // AUTO_INCREMENT goes on past the source's counter; the sequence default still draws.
        {"INSERT INTO public.uses DEFAULT VALUES RETURNING n || ':' || (t - " + ticket_next + ")", "4:5"},
        {"SELECT attidentity FROM pg_attribute WHERE attrelid = 'public.uses'::regclass AND attname = 'n'", "d"},
        {"SELECT count(*) FROM public.remote WHERE x = 1", "1"},
        {"SELECT count(*) FROM pg_attrdef WHERE adrelid = 'public.remote'::regclass", "0"}}},
      {only_versioned.name(),
       only_target,
       "Cross-engine row check: source=1, target=1",
       {"history was not carried: kept."},
       {{"SELECT string_agg(id::text, ',') FROM public.kept", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Answer a = post_json("/migrate_database", "ola",
                               {{"source_server_id", 3}, {"target_server_id", 4}, {"source_db", c.source},
                                {"target_db_name", c.target}, {"send_email_report", false}});
    ASSERT_EQ(a.status, 200) << a.body;
    const auto done = wait_finished(a.as_json().value("job_id", ""));
    ASSERT_TRUE(done);
    const json m = monitor();
    ASSERT_EQ(done->value("status", ""), "ok") << m.dump();
    EXPECT_EQ(m["log"].back().get<std::string>(), c.row_check);
    const std::string said = m.value("message", "");
    for (const auto& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << said;
    for (const auto& [query, expected] : c.checks) EXPECT_EQ(t::pg_scalar(pg2_, query, c.target), expected) << query;
  }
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

// No migration leaves a temporary login on any server: each pair between PostgreSQL and MariaDB,
// copied and failed, ends with none of the logins it made.
TEST_F(MigrationCross, NoMigrationLeavesATemporaryLogin) {
  std::mutex made_mutex;
  std::set<std::string> made;
  const auto seen = [&](const std::string& name) {
    std::lock_guard lock(made_mutex);
    made.insert(name);
  };
  db_engines::_observe_pg_load_logins(seen);
  db_engines::_observe_mysql_load_logins(seen);
  struct Unobserve {
    ~Unobserve() {
      db_engines::_observe_pg_load_logins(nullptr);
      db_engines::_observe_mysql_load_logins(nullptr);
    }
  } unobserve;
  t::ScratchPgDatabase pg_source(pg_), pg_empty(pg_), pg_owned(pg_);
  pg_source.exec("CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  // Its owner is a role the second cluster lacks: kept as the owner, the load fails part-way.
  const std::string owner = t::unique_name("mig_owner");
  t::PgRoleDropper drop_owner{pg_, {owner}};
  t::pg_exec(pg_, "CREATE ROLE " + owner);
  pg_owned.exec("CREATE TABLE owned (id int); ALTER TABLE owned OWNER TO " + owner);
  t::ScratchMysqlDatabase my_source(mysql_), my_empty(mysql_);
  my_source.exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))");
  my_source.exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  // A registered MariaDB login that makes the load's login but cannot grant it the database.
  const std::string limited = t::unique_name("mig_nogrant");
  t::mysql_exec(mysql_, "CREATE USER '" + limited + "'@'%' IDENTIFIED BY 'pw-l1'");
  t::mysql_exec(mysql_, "GRANT ALL ON *.* TO '" + limited + "'@'%'");
  struct DropUser {
    t::ServerParams s;
    std::string user;
    ~DropUser() { t::mysql_exec(s, "DROP USER IF EXISTS '" + user + "'@'%'"); }
  } drop_limited{mysql_, limited};
  t::ServerParams as_limited = mysql_;
  as_limited.user = limited;
  as_limited.password = "pw-l1";
  add_server(10, "Maria no grant", "mysql", as_limited);

  std::vector<std::string> targets;
  for (int i = 0; i < 8; ++i) targets.push_back(t::unique_name("mig_tl"));
  DropPgAtEnd p0{pg2_, targets[0]}, p1{pg2_, targets[1]}, p4{pg2_, targets[4]}, p5{pg2_, targets[5]};
  DropMysqlAtEnd m2{mysql_, targets[2]}, m3{mysql_, targets[3]}, m6{mysql_, targets[6]},
      m7{mysql_, targets[7]};
  struct Case {
    const char* label;
    int source;
    std::string db;
    int target;
    bool keep_owners, ok, makes_login;
  } cases[] = {
      {"PostgreSQL to PostgreSQL", 1, pg_source.name(), 4, false, true, true},
      {"PostgreSQL to PostgreSQL, failed", 1, pg_owned.name(), 4, true, false, true},
      {"MariaDB to MariaDB", 3, my_source.name(), 3, false, true, true},
      {"MariaDB to MariaDB, failed", 3, my_source.name(), 10, false, false, true},
      {"MariaDB to PostgreSQL", 3, my_source.name(), 4, false, true, true},
      {"MariaDB to PostgreSQL, failed", 3, my_empty.name(), 4, false, false, true},
      {"PostgreSQL to MariaDB", 1, pg_source.name(), 3, false, true, false},
      {"PostgreSQL to MariaDB, failed", 1, pg_empty.name(), 3, false, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(made_mutex);
      made.clear();
    }
    mig::MigrationOptions o;
    o.keep_owners = c.keep_owners;
    mig::run_migration(c.source, c.db, c.target, targets[i], false, "ola", o);
    EXPECT_EQ(!monitor().value("error", true), c.ok) << monitor().dump();
    std::lock_guard lock(made_mutex);
    if (c.makes_login) EXPECT_FALSE(made.empty()) << "no load login was made";
    for (const auto& name : made) {
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'"), "0")
          << name;
      EXPECT_EQ(t::pg_scalar(pg2_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "'"), "0")
          << name;
      EXPECT_EQ(t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + name + "'"), "0")
          << name;
    }
  }
  // What the copies made is owned by a role that stays: none by a login that went.
  EXPECT_EQ(t::pg_scalar(pg2_,
                         "SELECT count(*) FROM pg_database d LEFT JOIN pg_roles r ON r.oid = d.datdba "
                         "WHERE d.datname IN ('" +
                             targets[0] + "', '" + targets[4] +
                             "') AND "
                             "r.rolname IS NOT NULL AND r.rolname NOT LIKE 'brenmoor\\_load\\_%'"),
            "2");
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
