// What comes back is what was there: panel backups of MariaDB and PostgreSQL databases restored
// by the panel, value by value and property by property, against the real test servers; and a
// backup whose upload fails ends in ERROR.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/restore/restore_run.h"
#include "base/env.h"
#include "db_engines/database_properties.h"
#include "db_engines/postgres/postgres.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage/repo_s3.h"
#include "storage_servers.h"
#include "support/run_panel.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace backup = brenmoor::app::backup;
namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
namespace dbe = brenmoor::db_engines;

namespace {

// Dynamic initialisation runs top to bottom within one source file, so this call is made before
// the TEST macros below register their tests.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

using brenmoor::testing::PgDropper;
using brenmoor::testing::PgRoleDropper;
using brenmoor::testing::MyDropper;

// The PostgreSQL tests use server 7 without adding it, while the MariaDB tests first register
// server 8 themselves. Both ids must then match in backup_of and to, or the run would look at
// another server.
class Fidelity : public t::RestoreRunPanel {
 protected:
  // An empty result means that the run left no record, which the tests report as "stopped". A
  // failed backup does have a record, with its status in it, so callers check the optional first
  // and the status after.
  std::optional<backup::Record> backup_of(const std::string& db, int server, int repository) {
    return panel_backup(db, server, repository);
  }
  // The target name decides the kind of restore: a new name makes a copy beside the source, the
  // source's own name restores in place.
  restore::RestoreOptions to(int server, int repository, const std::string& target_db) {
    restore::RestoreOptions o;
    o.server_id = server;
    o.repository_id = repository;
    o.target_db = target_db;
    o.send_email_report = false;
    return o;
  }
};

// One query run against the restored database. It is compared either with the same query on the
// source or with a fixed text; fixed texts also catch a value that was already wrong in the
// source.
struct Check {
  const char* sql;
  bool same_as_source;  // else `expected`
  // Null when same_as_source is set, so it must not be turned into a string before that flag is
  // looked at.
  const char* expected;
};

TEST_F(Fidelity, MariadbBackupRestoresFloatsEventsHistoryBigRowsAndCharset) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  // This has to come before the seed: its last table holds a 24 MiB value, and REPEAT gives NULL
  // instead of a value longer than max_allowed_packet.
  t::raise_mysql_packet_limit(my);
  t::ScratchMysqlDatabase src(my);
  t::mysql_exec(my, "ALTER DATABASE `" + src.name() +
                        "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci COMMENT 'zam\xC3\xB3wienia ''q'' \\\\ x'");
  // The order matters. Table f is filled before its trigger exists, so log holds just 100; a
  // restore that fired the trigger would leave 0,1,2,3,100. The two updates of v leave three row
  // versions, x = 1, 2 and 3. The FLOAT 16777217 is 2^24 + 1, which the type stores as 16777216,
  // while MariaDB's usual six-digit text for it would come back as 16777200.
  const char* seed[] = {
      "CREATE TABLE f (id INT PRIMARY KEY, f FLOAT, fs FLOAT(10,3), d DOUBLE, b BLOB, t TEXT, ts TIMESTAMP(6) NULL, "
      "dt DATETIME, bits BIT(5), e ENUM('x','y'), u UUID, g INT AS (id * 2) VIRTUAL, n INT NULL) "
      "CHARACTER SET latin1",
      "INSERT INTO f (id, f, fs, d, b, t, ts, dt, bits, e, u, n) VALUES "
      "(0, 16777217, 1234.567, 0.1, X'00FF0A27', 'caf\xC3\xA9 ''q''', '2024-03-31 01:30:00.123456', "
      "'0000-00-00 00:00:00', b'10101', 'y', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', NULL), "
      "(1, 1234.567, 1.5, 1e300, '', '', NULL, '2024-02-29 23:59:59', b'0', 'x', NULL, 5), "
      "(2, -3.4028234e38, NULL, -2.5e-300, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(3, 1.17549435e-38, 0, 0, 'x', 'x', NULL, NULL, b'11111', NULL, NULL, NULL)",
      "CREATE TABLE log (id INT)",
      // A trigger firing on the rows the restore writes would add them to this table.
      "CREATE TRIGGER f_ins AFTER INSERT ON f FOR EACH ROW INSERT INTO log VALUES (NEW.id)",
      "INSERT INTO log VALUES (100)",
      "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DO DELETE FROM log WHERE id < 0",
      "CREATE TABLE v (id INT PRIMARY KEY, x INT) WITH SYSTEM VERSIONING",
      "INSERT INTO v VALUES (1, 1)",
      "UPDATE v SET x = 2",
      "UPDATE v SET x = 3",
      // A versioned table's FLOAT values, its history included, with all their digits.
      "CREATE TABLE vf (id INT PRIMARY KEY, f FLOAT) WITH SYSTEM VERSIONING",
      "INSERT INTO vf VALUES (1, 16777217)",
      "UPDATE vf SET f = 0.1234567016",
      "CREATE TABLE vp (id INT, f FLOAT, s TIMESTAMP(6) AS ROW START, e TIMESTAMP(6) AS ROW END, "
      "PERIOD FOR SYSTEM_TIME(s, e)) WITH SYSTEM VERSIONING",
      "INSERT INTO vp (id, f) VALUES (1, 16777217)",
      "UPDATE vp SET f = 1234.567",
      "CREATE TABLE big (id INT PRIMARY KEY, body LONGBLOB)",
      "INSERT INTO big VALUES (1, REPEAT('0123456789abcdef', 24 * 65536))",
      "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
  };
  for (const char* sql : seed) src.exec(sql);
  add_server(8, "maria", "mysql", my, my.password);
  const auto info = backup_of(src.name(), 8, 1);
  ASSERT_TRUE(info && (*info)["status"] == "OK") << (info ? info->dump() : "stopped");
  // The monitor names the engine's own tool.
  EXPECT_NE(monitor_log().find("mysqldump finished: " + src.name()), std::string::npos) << monitor_log();
  // The two tools are told apart both ways, so a log that named each of them would fail too.
  EXPECT_EQ(monitor_log().find("pg_dump finished"), std::string::npos) << monitor_log();
  // The big row must pass without the log speaking of the packet limit.
  EXPECT_EQ(monitor_log().find("max_allowed_packet"), std::string::npos) << monitor_log();
  const std::string file = (*info)["file"];
  const std::string target = t::unique_name("fid");
  // Declared before the restore, so its scope also covers the early returns of the ASSERT lines
  // below.
  MyDropper drop{my, target};
  auto row = restore::run_restore(src.name(), file, "ola", to(8, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  ASSERT_EQ((*row)["status"], "OK") << message();
  // The tables' data came over several clients.
  EXPECT_NE(monitor_log().find("Loaded over "), std::string::npos) << monitor_log();

  // CAST to DOUBLE shows the stored FLOAT in full, where its plain text would be rounded: 1234.567
  // is held as 1234.5670166015625. CONCAT_WS leaves NULLs out, so n is spelled out with COALESCE,
  // and rows with NULL and with empty b and t are counted apart: row 2 is the NULL one, row 1 the
  // empty one.
  const Check checks[] = {
      {"SELECT GROUP_CONCAT(CAST(f AS DOUBLE) ORDER BY id SEPARATOR ' ') FROM f", true, nullptr},
      {"SELECT CAST(f AS DOUBLE) FROM f WHERE id = 0", false, "16777216"},
      {"SELECT CAST(f AS DOUBLE) FROM f WHERE id = 1", false, "1234.5670166015625"},
      {"SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', id, fs, d, HEX(b), HEX(t), ts, dt, bits + 0, e, u, g, "
       "COALESCE(n, 'null')) ORDER BY id)) FROM f",
       true, nullptr},
      {"SELECT COUNT(*) FROM f WHERE b IS NULL AND t IS NULL", true, nullptr},
      {"SELECT COUNT(*) FROM f WHERE b = '' AND t = ''", false, "1"},
      {"SELECT GROUP_CONCAT(id ORDER BY id) FROM log", false, "100"},
      {"SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() AND EVENT_NAME = 'ev'", false,
       "1"},
      {"SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()", false, "1"},
      {"SELECT twice(21)", false, "42"},
      {"SELECT COUNT(*) FROM v FOR SYSTEM_TIME ALL", false, "3"},
      {"SELECT GROUP_CONCAT(CAST(f AS DOUBLE) ORDER BY row_start SEPARATOR ' ') FROM vf FOR SYSTEM_TIME ALL", false,
       "16777216 0.12345670163631439"},
      {"SELECT GROUP_CONCAT(CONCAT_WS('|', row_start, row_end, CAST(f AS DOUBLE)) ORDER BY row_start) "
       "FROM vf FOR SYSTEM_TIME ALL",
       true, nullptr},
      {"SELECT GROUP_CONCAT(CONCAT_WS('|', s, e, CAST(f AS DOUBLE)) ORDER BY s) FROM vp FOR SYSTEM_TIME ALL", true,
       nullptr},
      {"SELECT COUNT(*) FROM vp FOR SYSTEM_TIME ALL", false, "2"},
      {"SELECT x FROM v", false, "3"},
      {"SELECT CONCAT(LENGTH(body), ' ', MD5(body)) FROM big", true, nullptr},
      {"SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, ' ', DEFAULT_COLLATION_NAME) FROM information_schema.SCHEMATA "
       "WHERE SCHEMA_NAME = DATABASE()",
       false, "utf8mb4 utf8mb4_unicode_ci"},
      {"SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()", false,
       "zam\xC3\xB3wienia 'q' \\ x"},
  };
  for (const auto& c : checks) {
    const std::string got = t::mysql_scalar(my, c.sql, target);
    // The conditional evaluates one branch, so the null expected of a same_as_source check never
    // reaches the std::string constructor.
    EXPECT_EQ(got, c.same_as_source ? src.scalar(c.sql) : std::string(c.expected)) << c.sql;
  }
  // 16 bytes times 24 times 65536 is 25165824. The length is checked as a number because the
  // comparison with the source would also hold if body were NULL on both sides.
  EXPECT_EQ(t::mysql_scalar(my, "SELECT LENGTH(body) FROM big", target), "25165824");
}

// Objects whose text the load reads as the client and the server do: routine bodies holding
// comments and CREATE DATABASE, a trigger made under NO_BACKSLASH_ESCAPES holding 'C:\', a table
// and a column named like the database beside its own qualifier, bytes the ascii and cp1250 sets
// do not hold and an ENUM's invalid value. Backed up by the panel and restored under a new name and
// in place, every table's checksum and every object's text is the source's.
TEST_F(Fidelity, MariadbObjectsAndBytesComeBackUnderANewNameAndInPlace) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  t::ScratchMysqlDatabase src(my);
  // The quoted name serves as table, column and qualifier below, so a restore that replaced or
  // removed the name wherever it stands would break the table and its column.
  const std::string d = "`" + src.name() + "`";
  src.exec("CREATE TABLE " + d + " (id INT PRIMARY KEY, " + d + " INT); CREATE TABLE u (id INT); "
           "CREATE TABLE enc (id INT PRIMARY KEY, a VARCHAR(10) CHARACTER SET ascii, c VARCHAR(10) CHARACTER SET "
           "cp1250, e ENUM('', 'x'))");
  src.exec("INSERT INTO " + d + " VALUES (1, 10); INSERT INTO u VALUES (1), (2)");
  // With an empty sql_mode the unknown 'bad' is stored as index 0 with a warning; strict mode
  // would refuse the row. Row 2's '' is a real member with index 1, so both rows read as an empty
  // string and differ by index alone.
  src.exec("SET STATEMENT sql_mode = '' FOR INSERT INTO enc VALUES (1, _ascii X'41FF80', _cp1250 X'81', 'bad'), "
           "(2, 'ok', 'ok', '')");
  // The CREATE DATABASE stands in a branch that does not run, so side_db can appear only if
  // something executes the body's text as a statement. The line break ends the -- comment; joining
  // the lines would comment out the rest of the body.
  src.exec("CREATE PROCEDURE pc() BEGIN -- makes a side database, later\n  IF 0 THEN CREATE DATABASE IF NOT EXISTS "
           "side_db; END IF;\n  /* what it counts */ SELECT COUNT(*) FROM " + d + ".u;\nEND");
  // The first name is the table, the second the qualifier of u. One row joined with two gives 2.
  src.exec("CREATE FUNCTION cnt() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM " + d + ", " + d + ".u)");
  src.exec("CREATE VIEW vq AS SELECT t.id FROM " + d + " t JOIN " + d + ".u ON t.id = u.id");
  // MariaDB keeps the sql_mode with the trigger, so the SET must be in force when it is created:
  // under the usual mode the backslash would escape the closing quote. It comes after u was
  // filled, so the rows 1 and 2 stay as inserted.
  src.exec("SET sql_mode = 'NO_BACKSLASH_ESCAPES'; CREATE TRIGGER tr BEFORE INSERT ON u FOR EACH ROW SET NEW.id = "
           "NEW.id + LENGTH('C:\\')");
  ASSERT_EQ(src.scalar("SELECT cnt()"), "2");
  // The texts as each database gives them, its own name put as the source's: a body made under a
  // new name has lost its own qualifier whole, with no run of blanks in its place.
  const auto texts = [&](const std::string& db) {
    std::string out;
    for (const char* sql :
         {"SELECT GROUP_CONCAT(CONCAT_WS('|', ROUTINE_NAME, ROUTINE_DEFINITION, SQL_MODE) ORDER BY ROUTINE_NAME) "
          "FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()",
          "SELECT GROUP_CONCAT(CONCAT_WS('|', TRIGGER_NAME, ACTION_STATEMENT, SQL_MODE)) FROM "
          "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()",
          "SELECT GROUP_CONCAT(VIEW_DEFINITION) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()"}) {
      std::string text = t::mysql_scalar(my, sql, db);
      // Replaces the quoted name and leaves the dot, hence size + 2 for the two backticks. When db
      // is the source itself the text is replaced by the same text, and searching on from at + 1
      // keeps the loop from finding the same place forever.
      for (auto at = text.find("`" + db + "`."); at != std::string::npos; at = text.find("`" + db + "`.", at + 1))
        text.replace(at, db.size() + 2, "`" + src.name() + "`");
      // Erases name, backticks and dot, size + 3, so `src`.u becomes u. The search goes on from
      // the same position because the following text has moved there. A name without a dot, such
      // as the table's own, stays and is compared.
      for (auto at = text.find("`" + src.name() + "`."); at != std::string::npos;
           at = text.find("`" + src.name() + "`.", at))
        text.erase(at, src.name().size() + 3);
      out += text + "\n";
    }
    // The ENUM is read as e + 0, its index, since the invalid value and the '' member have the
    // same text.
    const std::pair<std::string, std::string> tables[] = {
        {d, "id, " + d}, {"u", "id"}, {"enc", "id, a, c, e + 0"}};
    for (const auto& [table, columns] : tables)
      out += table + ": " +
             t::mysql_scalar(my, "SELECT MD5(GROUP_CONCAT(HEX(CONCAT_WS('|', " + columns + ")) ORDER BY id)) FROM " +
                                     table,
                             db) +
             "\n";
    return out;
  };
  const std::string before = texts(src.name());
  // These two checks prove that the snapshot holds the comment and the SQL mode. Without them, the
  // later comparisons could pass on texts that lack both.
  ASSERT_NE(before.find("-- makes a side database"), std::string::npos) << before;
  ASSERT_NE(before.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << before;
  add_server(8, "maria", "mysql", my, my.password);
  const auto info = backup_of(src.name(), 8, 1);
  ASSERT_TRUE(info && (*info)["status"] == "OK") << (info ? info->dump() : "stopped");
  const std::string file = (*info)["file"];

  const std::string target = t::unique_name("fid");
  MyDropper drop{my, target};
  auto row = restore::run_restore(src.name(), file, "ola", to(8, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  ASSERT_EQ((*row)["status"], "OK") << message();
  // Data, bodies, SQL modes and view text are compared in one string. It was taken from the source
  // before the backup ran.
  EXPECT_EQ(texts(target), before);
  // The source would give 2 as well, so this shows that the function runs in the copy; that it no
  // longer names the source is shown by the text comparison.
  EXPECT_EQ(t::mysql_scalar(my, "SELECT cnt()", target), "2");
  // FF and 80 lie outside seven-bit ascii, so a conversion between character sets on the way would
  // have put question marks in their place.
  EXPECT_EQ(t::mysql_scalar(my, "SELECT HEX(a), HEX(c) FROM enc WHERE id = 1", target), "41FF80");
  EXPECT_EQ(t::mysql_scalar(my, "SELECT GROUP_CONCAT(e + 0 ORDER BY id) FROM enc", target), "0,1");
  // The trigger turns 0 into 0 + 3, above the existing 1 and 2. Had the backslash been lost, 'C:'
  // would give 2 and the maximum would stay 2.
  t::mysql_exec(my, "INSERT INTO u VALUES (0)", target);
  EXPECT_EQ(t::mysql_scalar(my, "SELECT MAX(id) FROM u", target), "3") << "the trigger's 'C:\\' has three bytes";
  // The source had two rows; a third would mean that the restore or the insert above reached it
  // through a leftover qualifier.
  EXPECT_EQ(src.scalar("SELECT COUNT(*) FROM u"), "2") << "the copy wrote into the source";
  EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'side_db'"),
            "0");

  // The same file again, now over the source itself, where the qualifiers in the bodies name the
  // right database.
  row = restore::run_restore(src.name(), file, "ola", to(8, 1, src.name())).row;
  ASSERT_TRUE(row.has_value()) << message();
  ASSERT_EQ((*row)["status"], "OK") << message();
  EXPECT_EQ(texts(src.name()), before);
}

// Rows of a FLOAT table were read in a second transaction after mysqldump's: a writer that
// commits into both tables at once left them unequal in the backup.
TEST_F(Fidelity, MariadbBackupIsOneMomentWhileAWriterCommits) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  t::ScratchMysqlDatabase src(my);
  // 20000 rows of 200 characters, about 4 MB, give the dump some work, so that the writer has time
  // to commit while it runs.
  src.exec("CREATE TABLE pad (id INT PRIMARY KEY, body TEXT)");
  src.exec("INSERT INTO pad SELECT seq, REPEAT('x', 200) FROM seq_1_to_20000");
  add_server(8, "maria", "mysql", my, my.password);
  t::PairWriter writer(my, src.name());
  // The backup starts with commits already made, so the lower bound checked at the end is not
  // zero.
  ASSERT_TRUE(writer.await_more(20));
  // The counts before and after enclose the backup. The second is read before the writer is
  // stopped, so it does not take in commits made while stopping.
  const long before = writer.committed();
  const auto info = backup_of(src.name(), 8, 1);
  const long after = writer.committed();
  writer.stop();
  ASSERT_TRUE(info && (*info)["status"] == "OK") << (info ? info->dump() : "stopped");
  // Without a commit during the backup, the equal tables below would prove nothing about a single
  // moment.
  EXPECT_GT(after, before) << "the writer committed nothing while the backup ran";
  const std::string target = t::unique_name("one");
  MyDropper drop{my, target};
  auto row = restore::run_restore(src.name(), (*info)["file"], "ola", to(8, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  ASSERT_EQ((*row)["status"], "OK") << message();
  const std::string a = t::mysql_scalar(my, "SELECT COUNT(*) FROM a", target);
  EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM b", target), a);
  // Equal counts could still hide different rows. Joining on id gives the same number only if each
  // row of a has its partner in b.
  EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM a JOIN b USING (id)", target), a);
  // What was committed before the backup began must be in it; a snapshot may hold more, but not
  // less.
  EXPECT_GE(std::stol(a), before);
}

TEST_F(Fidelity, PostgresBackupRestoresEncodingLocaleOwnerPrivilegesAndSettings) {
  const std::string owner = t::unique_name("fid_owner"), reader = t::unique_name("fid_reader");
  // Declared before the databases' droppers and thus destroyed after them: PostgreSQL refuses to
  // drop a role that still owns a database or holds privileges on one. The names are filled in
  // once the droppers stand.
  PgRoleDropper roles{pg_, {}};
  const std::string src_db = t::unique_name("fidsrc"), target = t::unique_name("fidtgt");
  PgDropper drop_src{pg_, src_db}, drop_tgt{pg_, target};
  roles.roles = {owner, reader};
  const std::string q = dbe::_pg_sql_quoted_ident(src_db);
  t::pg_exec(pg_, "CREATE ROLE " + owner + " NOLOGIN; CREATE ROLE " + reader + " NOLOGIN");
  // PostgreSQL accepts an encoding or locale other than the template's only from template0, and
  // the C locale goes with any encoding.
  t::pg_exec(pg_, "CREATE DATABASE " + q + " TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' OWNER " +
                      owner);
  // Each statement leaves its mark in a different place of the catalogue: comment, privileges,
  // settings for all roles, connection limit and settings of one role. The quoted "$user" and "Odd
  // Schema" test that a list setting keeps its elements apart.
  t::pg_exec(pg_,
             "COMMENT ON DATABASE " + q + " IS 'books ''n'' notes';"
             "REVOKE CONNECT, TEMPORARY ON DATABASE " + q + " FROM PUBLIC;"
             "GRANT CONNECT ON DATABASE " + q + " TO " + reader + " WITH GRANT OPTION;"
             "ALTER DATABASE " + q + " SET search_path = \"$user\", public, \"Odd Schema\";"
             "ALTER DATABASE " + q + " SET work_mem = '8MB';"
             "ALTER DATABASE " + q + " CONNECTION LIMIT 7;"
             "ALTER ROLE " + reader + " IN DATABASE " + q + " SET statement_timeout = '5s'");
  // In a LATIN1 database chr(233) is the single byte E9, so the test does not depend on the
  // client's encoding to send the letter.
  t::pg_exec(pg_, "CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t VALUES (1, 'caf' || chr(233))", src_db);

  const auto info = backup_of(src_db, 7, 1);
  ASSERT_TRUE(info && (*info)["status"] == "OK") << (info ? info->dump() : "stopped");
  auto row = restore::run_restore(src_db, (*info)["file"], "ola", to(7, 1, target)).row;
  ASSERT_TRUE(row.has_value()) << message();
  ASSERT_EQ((*row)["status"], "OK") << message();

  // Evaluates an expression on the database's pg_database row, under the alias d that the
  // expressions use.
  auto of = [&](const std::string& db, const std::string& expr) {
    return t::pg_scalar(pg_, "SELECT " + expr + " FROM pg_database d WHERE d.datname = '" + db + "'");
  };
  // The expressions give names rather than oids wherever an object is meant, because the copy has
  // an oid of its own. In pg_db_role_setting a setrole of 0 means all roles; the join with
  // pg_roles in the last expression picks out the settings of single roles.
  for (const char* expr : {"pg_encoding_to_char(d.encoding)", "d.datcollate", "d.datctype",
                           "pg_get_userbyid(d.datdba)", "shobj_description(d.oid, 'pg_database')", "d.datacl::text",
                           "d.datconnlimit",
                           "(SELECT setconfig::text FROM pg_db_role_setting WHERE setdatabase = d.oid AND setrole = 0)",
                           "(SELECT string_agg(r.rolname || ':' || s.setconfig::text, ';') FROM pg_db_role_setting s "
                           "JOIN pg_roles r ON r.oid = s.setrole WHERE s.setdatabase = d.oid)"})
    EXPECT_EQ(of(target, expr), of(src_db, expr)) << expr;
  // Fixed values beside the comparison, which would also pass if source and copy had both ended
  // with defaults.
  EXPECT_EQ(of(target, "pg_encoding_to_char(d.encoding)"), "LATIN1");
  EXPECT_EQ(of(target, "d.datconnlimit"), "7");
  EXPECT_EQ(of(target, "has_database_privilege('public', d.oid, 'CONNECT')"), "f");
  // Compared as bytes: 63 61 66 is "caf" and E9 the accented letter. In UTF-8 it would be the two
  // bytes C3 A9.
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT convert_to(v, 'LATIN1') FROM t", target), "\\x636166e9");
}

TEST(DatabasePropertiesRecord, OnlyTheScriptsLastLineCounts) {
  brenmoor::util::ScopedTempPath dir = brenmoor::util::ScopedTempPath::folder();
  dbe::DatabaseProperties p;
  p.engine = "mysql";
  p.charset = "utf8mb4";
  p.collation = "utf8mb4_unicode_ci";
  const fs::path with = dir.path() / "with.sql", inside = dir.path() / "inside.sql", bad = dir.path() / "bad.sql";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // record is appended to it.
  std::ofstream(with) << "CREATE TABLE t (x int);\n";
  dbe::append_database_properties(with, p);
  const auto found = dbe::find_database_properties(with);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->collation, "utf8mb4_unicode_ci");
  // A marker inside the data, or one that does not parse, is no record: the restore creates as before.
  std::ofstream(inside) << "-- brenmoor-database-properties: {\"engine\":\"mysql\",\"charset\":\"x\",\"collation\":\"y\"}\n"
                           "INSERT INTO t VALUES (1);\n";
  // The record here is well formed, and it is refused only because an INSERT follows it. Otherwise
  // a row of user data that looks like a record could choose the charset.
  EXPECT_FALSE(dbe::find_database_properties(inside).has_value());
  std::ofstream(bad) << "SELECT 1;\n-- brenmoor-database-properties: {\"engine\":\n";
  EXPECT_FALSE(dbe::find_database_properties(bad).has_value());
  // A file that cannot be found gives an empty result, not an exception.
  EXPECT_FALSE(dbe::find_database_properties(dir.path() / "missing.sql").has_value());
}

TEST(DatabasePropertiesRecord, SettingsReplayAsTheServerStoredThem) {
  struct Case {
    const char* setting;
    const char* sql;
  };
  // The server stores a setting as name=value. For search_path the value is a list, so each
  // element becomes a literal of its own and "Odd ""x""" is read back as Odd "x"; one literal for
  // the whole would name a single schema. In an E'' literal a quote is doubled and so is a
  // backslash, as the last case shows.
  const Case cases[] = {
      {"search_path=\"$user\", public, \"Odd \"\"x\"\"\"",
       "ALTER DATABASE \"d\" SET search_path TO E'$user', E'public', E'Odd \"x\"'"},
      {"work_mem=8MB", "ALTER DATABASE \"d\" SET work_mem TO E'8MB'"},
      {"app.note=it's a \\ path", "ALTER DATABASE \"d\" SET app.note TO E'it''s a \\\\ path'"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbe::pg_setting_statement("\"d\"", "", c.setting), c.sql) << c.setting;
  // An empty role gives ALTER DATABASE, a given one ALTER ROLE ... IN DATABASE. Both names are
  // passed already quoted.
  EXPECT_EQ(dbe::pg_setting_statement("\"d\"", "\"r\"", "statement_timeout=5s"),
            "ALTER ROLE \"r\" IN DATABASE \"d\" SET statement_timeout TO E'5s'");
  // The setting's name goes into the statement without quotes, so a missing =, a blank, a
  // semicolon or an empty name must throw instead of becoming SQL. The dot in app.note above is
  // allowed.
  for (const char* bad : {"no_equals", "bad name=1", "x;DROP=1", "=1"})
    EXPECT_THROW(dbe::pg_setting_statement("\"d\"", "", bad), std::invalid_argument) << bad;
}

TEST_F(Fidelity, BackupIntoAMissingBucketEndsInErrorWithTheReason) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  t::ScratchPgDatabase src(pg_);
  src.exec("CREATE TABLE t (x int); INSERT INTO t VALUES (1)");
  auto cfg = s3.config();
  // A unique name, so that no bucket left by another run can make the upload succeed.
  cfg.bucket = "no-such-bucket-" + t::unique_name("b");
  // Apart from the bucket, the repository is built from the test server's working address and
  // keys, so the missing bucket is what the upload fails on. The secret is stored sealed.
  exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (3, 'b', 's3://" +
       cfg.bucket + "', '" + s3.access_key + "', " + sealed_literal(s3.secret_key) + ", 's3', '" +
       brenmoor::storage::s3_config_text(cfg) + "')");
  const auto info = backup_of(src.name(), 7, 3);
  // Unlike a stopped run, a failed one must still return its record.
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
  // NoSuchBucket is S3's own error code; finding it shows that the server's reason reaches the
  // record and not just a general failure.
  EXPECT_NE((*info)["compression_info"].get<std::string>().find("NoSuchBucket"), std::string::npos) << info->dump();
  // The monitor's error flag and message are checked apart from the record, since they are stored
  // separately from it.
  EXPECT_EQ(jobs::task_status_get("error"), true);
  EXPECT_TRUE(message().starts_with("❌")) << message();
}

}  // namespace
