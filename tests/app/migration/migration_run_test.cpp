// Migration runs against the real servers: same-engine copies compared byte for byte, the
// refusals that protect a source or an existing target, the serial run and the roles copy.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/migration/migration_run.h"
#include "db_engines/postgres/pg_load_login.h"
#include "migration_fixture.h"
#include "support/server_credentials.h"
#include "util/crypto.h"
#include "support/shadow_names.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;
namespace mig = app::migration;

class MigrationRun : public MigrationPanel {
 protected:
  //! How many audit rows of `action` are there; the rows added since `before`.
  std::vector<std::string> audits_since(const std::vector<std::string>& before, const std::string& action) {
    auto all = audits(action);
    return {all.begin() + static_cast<long>(before.size()), all.end()};
  }
  //! The fields after the time of the last history line of the migration src → tgt; empty when none.
  std::vector<std::string> migration_line(const std::string& src, const std::string& tgt) {
    const std::string text = history(), needle = ",Migration," + src + "," + tgt + ",";
    const auto at = text.rfind(needle);
    if (at == std::string::npos) return {};
    const auto end = text.find('\n', at);
    std::vector<std::string> fields;
    std::string rest = text.substr(at + 1, end - at - 1);
    for (std::size_t from = 0;;) {
      const auto comma = rest.find(',', from);
      fields.push_back(rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    return fields;
  }
};

//! The size field of a line holds a positive whole number of bytes.
bool positive_size(const std::vector<std::string>& line) {
  return line.size() == 7 && !line[6].empty() && line[6].find_first_not_of("0123456789") == std::string::npos &&
         std::stoll(line[6]) > 0;
}

// Raw bytes of every value, in row order: what must come across unchanged.
const char* kPgFingerprint =
    "SELECT md5(string_agg(int4send(id) || COALESCE(convert_to(t, 'SQL_ASCII'), '\\x00'::bytea) || "
    "COALESCE(b, '\\x01'::bytea), '\\x02'::bytea ORDER BY id)) FROM items";

TEST_F(MigrationRun, PostgresToPostgresKeepsBlobsAndNonUtf8TextByteForByte) {
  // An SQL_ASCII database holds any byte in text: created as UTF-8, its copy would refuse them.
  const std::string src = t::unique_name("mig_src"), tgt = t::unique_name("mig_tgt");
  DropPgAtEnd drop_src{pg_, src}, drop_tgt{pg2_, tgt};
  t::pg_exec(pg_, "CREATE DATABASE " + src + " TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'");
  t::pg_exec(pg_,
             "CREATE TABLE items (id int PRIMARY KEY, t text, b bytea);"
             "INSERT INTO items VALUES (1, convert_from('\\xe9ff80a0c3'::bytea, 'SQL_ASCII'), "
             "  (SELECT string_agg(set_byte('\\x00'::bytea, 0, g), ''::bytea ORDER BY g) FROM generate_series(0, 255) g)),"
             " (2, NULL, decode(repeat(md5('x'), 65536), 'hex')), (3, 'plain', NULL);",
             src);
  const std::string before = t::pg_scalar(pg_, kPgFingerprint, src);

  mig::run_migration(1, src, 4, tgt, false, "ola");

  const json m = monitor();
  EXPECT_FALSE(m.value("error", true)) << m.dump();
  EXPECT_EQ(m.value("progress", 0), 100);
  EXPECT_EQ(m.value("message", "").rfind("✅ Migration completed: " + src + " → " + tgt + " (PG Two) in ", 0), 0u);
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = '" + tgt + "'"),
            "SQL_ASCII");
  EXPECT_EQ(t::pg_scalar(pg2_, kPgFingerprint, tgt), before);
  EXPECT_EQ(t::pg_scalar(pg_, kPgFingerprint, src), before);
  const auto rows = audits("migrate");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("migrate|true|Migration: " + src + " (Main PG) → " + tgt + " (PG Two), ", 0), 0u);
  EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                   "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
            "1/3");
  EXPECT_EQ(leftover_dumps(), 0);
  // One history line: both servers (the limited users' filter) and the dump's size.
  const auto line = migration_line(src, tgt);
  ASSERT_EQ(line.size(), 7u) << history();
  EXPECT_EQ(std::vector<std::string>(line.begin(), line.begin() + 6),
            (std::vector<std::string>{"Migration", src, tgt, "OK", "ola", "1;4"}));
  EXPECT_TRUE(positive_size(line)) << history();
}

// A source whose owner shadowed the catalogue's functions and operators: the copy's catalogue
// reads and counts, on both roads out of PostgreSQL, run none of them.
TEST_F(MigrationRun, AShadowedSourceIsCopiedWithoutRunningItsNames) {
  t::ShadowDatabase src(pg_);
  struct Road {
    const char* name;
    int target;
  };
  for (const Road road : {Road{"PostgreSQL to PostgreSQL", 4}, Road{"PostgreSQL to MariaDB", 3}}) {
    SCOPED_TRACE(road.name);
    const std::string tgt = t::unique_name("mig_shadow");
    DropPgAtEnd drop_pg{pg2_, tgt};
    t::MyDropper drop_my{mysql_, tgt};
    mig::run_migration(1, src.name(), road.target, tgt, false, "ola");
    const json m = monitor();
    EXPECT_FALSE(m.value("error", true)) << m.dump();
    EXPECT_EQ(src.marks(), "");
    if (road.target == 4) {
      EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                       "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
                "3/7");
      EXPECT_EQ(t::pg_scalar(pg2_,
                             "SET search_path = pg_catalog; SELECT string_agg(concat(who, ':', what), ',') FROM "
                             "public.shadow_marks",
                             tgt),
                "");
    }
  }
  EXPECT_FALSE(src.owner_is_superuser());
}

// A parent with an inheriting child, copied out of PostgreSQL on both roads: the summary counts each
// table's own rows (the child's are not counted again under its parent), and so does the target.
TEST_F(MigrationRun, AnInheritingChildsRowsAreCountedOnceOnEveryRoadOutOfPostgres) {
  t::ScratchPgDatabase src(pg_);
  src.exec(
      "CREATE TABLE parent (x int); CREATE TABLE child (y int) INHERITS (parent);"
      "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (2, 20), (3, 30), (4, 40)");
  struct Road {
    const char* name;
    int target;
    std::function<std::string(const std::string& db, const std::string& table)> own_rows;
  };
  const Road roads[] = {
      {"PostgreSQL to PostgreSQL", 4,
       [&](const std::string& db, const std::string& table) {
         return t::pg_scalar(pg2_, "SELECT count(*) FROM ONLY " + table, db);
       }},
      {"PostgreSQL to MariaDB", 3,
       [&](const std::string& db, const std::string& table) {
         return t::mysql_scalar(mysql_, "SELECT COUNT(*) FROM `" + table + "`", db);
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string tgt = t::unique_name("mig_inh");
    DropPgAtEnd drop_pg{pg2_, tgt};
    t::MyDropper drop_my{mysql_, tgt};
    mig::run_migration(1, src.name(), road.target, tgt, false, "ola");
    const json m = monitor();
    ASSERT_FALSE(m.value("error", true)) << m.dump();
    EXPECT_EQ(scalar("SELECT (metadata->>'tables') || '/' || (metadata->>'rows') FROM operation_reports "
                     "WHERE operation_type = 'migration' ORDER BY id DESC LIMIT 1"),
              "2/4");
    EXPECT_EQ(road.own_rows(tgt, "parent"), "1");
    EXPECT_EQ(road.own_rows(tgt, "child"), "3");
  }
}

TEST_F(MigrationRun, MariadbToMariadbKeepsBlobsAndLatin1ByteForByte) {
  const std::string src = t::unique_name("mig_src"), tgt = t::unique_name("mig_tgt");
  t::ScratchMysqlDatabase source(mysql_, src);
  DropMysqlAtEnd drop_tgt{mysql_, tgt};
  source.exec(
      "CREATE TABLE items (id INT PRIMARY KEY, t VARCHAR(20) CHARACTER SET latin1, u VARCHAR(20) CHARACTER SET "
      "utf8mb4, b LONGBLOB)");
  source.exec("INSERT INTO items VALUES (1, UNHEX('E9FF80A0'), '😀 zażółć', UNHEX('00FF0A0D5C27221A')),"
              " (2, NULL, NULL, REPEAT(UNHEX('00FF5C'), 200000)), (3, 'x', 'y', NULL)");
  const std::string all_bytes = [] {
    std::string h;
    const char* d = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) h += std::string{d[i >> 4], d[i & 15]};
    return h;
  }();
  source.exec("INSERT INTO items VALUES (4, NULL, NULL, UNHEX('" + all_bytes + "'))");
  const std::string q =
      "SELECT GROUP_CONCAT(CONCAT(id, ':', COALESCE(HEX(t), 'N'), ':', COALESCE(HEX(u), 'N'), ':', "
      "COALESCE(MD5(b), 'N'), ':', COALESCE(LENGTH(b), 0)) ORDER BY id SEPARATOR ';') FROM items";
  const std::string before = source.scalar(q);

  mig::run_migration(3, src, 3, tgt, false, "ola");

  EXPECT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_EQ(t::mysql_scalar(mysql_, q, tgt), before);
  const auto log = monitor()["log"].dump();
  EXPECT_NE(log.find("MySQL import: " + tgt), std::string::npos) << log;
  EXPECT_NE(log.find("MySQL import completed"), std::string::npos) << log;
  EXPECT_EQ(leftover_dumps(), 0);
}

TEST_F(MigrationRun, RefusalsLeaveSourceAndTargetAlone) {
  const std::string src = t::unique_name("mig_src");
  t::ScratchPgDatabase source(pg_, src);
  source.exec("CREATE TABLE keep (id int); INSERT INTO keep VALUES (1), (2)");
  t::ScratchPgDatabase existing(pg2_);
  existing.exec("CREATE TABLE marker (id int); INSERT INTO marker VALUES (7)");
  struct Case {
    std::string what;
    int src_id;
    int tgt_id;
    std::string tgt_db;
    std::string message_start;
    std::string audit_start;  // "" for no audit row
  } cases[] = {
      {"same server, same name", 1, 1, src, "🛡️ The target is the source database itself.",
       "migrate|false|Migration blocked: target " + src + " on Main PG is the source database."},
      {"two records of one server, name in capitals", 1, 2, "MIG" + src.substr(3),
       "🛡️ The target is the source database itself.", "migrate|false|Migration blocked: target"},
      {"protected target", 1, 4, "postgres", "🛡️ ", "migrate|false|Migration blocked by preflight [protected_db]: "},
      {"invalid name", 1, 4, "bad/name", "❌ Invalid database name (allowed: letters, digits, underscore; max 63 characters).",
       ""},
      {"engine no migration serves", 1, 9, "copy", "❌ Migration POSTGRES → ORACLE is not supported.", ""},
      {"existing target without replace", 1, 4, existing.name(),
       "❌ Database \"" + existing.name() + "\" already exists on target server.",
       "migrate|false|Migration cancelled: database " + existing.name() + " exists on PG Two, replace not confirmed."},
      {"missing target server", 1, 77, "copy", "❌ Migration error: No parameters for the target server id=77",
       "migrate|false|Migration error " + src + " → copy: No parameters for the target server id=77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = audits("migrate");
    mig::run_migration(c.src_id, src, c.tgt_id, c.tgt_db, false, "ola");
    const json m = monitor();
    EXPECT_EQ(m.value("message", "").rfind(c.message_start, 0), 0u) << m.value("message", "");
    EXPECT_TRUE(m.value("error", false));
    EXPECT_FALSE(m.value("running", true));
    const auto added = audits_since(before, "migrate");
    if (c.audit_start.empty()) {
      EXPECT_TRUE(added.empty()) << added.front();
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].rfind(c.audit_start, 0), 0u) << added[0];
    }
    EXPECT_EQ(source.scalar("SELECT count(*) FROM keep"), "2");
    EXPECT_EQ(existing.scalar("SELECT id FROM marker"), "7");
    EXPECT_EQ(leftover_dumps(), 0);
  }
}

// The names a backup and a restore take, a migration takes too: one name rule per engine.
TEST_F(MigrationRun, NamesTheBackupTakesAreMigrated) {
  const std::string tag = t::unique_name("m");
  for (const std::string& name : {"zamówienia " + tag, "Sales DB " + tag, "1shop" + tag, "shop.eu" + tag}) {
    SCOPED_TRACE(name);
    DropPgAtEnd drop_src{pg_, name}, drop_tgt{pg2_, name};
    t::pg_exec(pg_, "CREATE DATABASE \"" + name + "\"");
    t::pg_exec(pg_, "CREATE TABLE items (id int); INSERT INTO items VALUES (1), (2), (3);", name);
    mig::run_migration(1, name, 4, name, false, "ola");
    const json m = monitor();
    EXPECT_FALSE(m.value("error", true)) << m.dump();
    EXPECT_EQ(t::pg_scalar(pg2_, "SELECT count(*) FROM items", name), "3");
  }
}

TEST_F(MigrationRun, CrossEngineRunRefusesAnExistingTargetUnasked) {
  t::ScratchPgDatabase source(pg_);
  source.exec("CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items VALUES (1)");
  t::ScratchMysqlDatabase existing(mysql_);
  existing.exec("CREATE TABLE marker (id INT); INSERT INTO marker VALUES (7)");
  // A name that looks like a leftover test database is still seen: the check asks the server.
  t::ScratchMysqlDatabase looks_like_test(mysql_, t::unique_name("mig") + "_test");
  looks_like_test.exec("CREATE TABLE marker (id INT); INSERT INTO marker VALUES (8)");
  for (const auto* target : {&existing, &looks_like_test}) {
    mig::run_migration(1, source.name(), 3, target->name(), false, "ola");
    EXPECT_EQ(message(), "❌ Database \"" + target->name() +
                             "\" already exists on target server. Check \"Replace existing database\" and run again.");
    EXPECT_EQ(audits("migrate").back(), "migrate|false|Migration cancelled: database " + target->name() +
                                            " exists on Maria, replace not confirmed.");
  }
  EXPECT_EQ(existing.scalar("SELECT id FROM marker"), "7");
  EXPECT_EQ(looks_like_test.scalar("SELECT id FROM marker"), "8");
}

TEST_F(MigrationRun, ReplaceEndsSessionsOfTheExistingTarget) {
  const std::string src = t::unique_name("mig_src");
  t::ScratchPgDatabase source(pg_, src);
  source.exec("CREATE TABLE fresh (id int); INSERT INTO fresh VALUES (42)");
  t::ScratchPgDatabase existing(pg2_);
  existing.exec("CREATE TABLE old (id int)");
  // A session that stays open on the target: the drop must not wait for it or fail on it.
  std::thread holder([&] {
    try {
      existing.exec("SELECT pg_sleep(30)");
    } catch (const std::exception&) {
    }
  });
  ASSERT_TRUE(wait_monitor([&](const json&) {
    return t::pg_scalar(pg2_, "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + existing.name() + "'") != "0";
  }, 10));

  mig::run_migration(1, src, 4, existing.name(), true, "ola");
  holder.join();

  EXPECT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_EQ(existing.scalar("SELECT id FROM fresh"), "42");
  EXPECT_EQ(existing.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'old'"), "0");
}

TEST_F(MigrationRun, FailingImportIsAFailureWithReportAndLeavesNoDump) {
  // A source the target cannot take: an extension the second cluster lacks would do, but a role
  // kept as owner is simpler: keep_owners names a role that the target does not have.
  const std::string src = t::unique_name("mig_src"), tgt = t::unique_name("mig_tgt");
  const std::string role = t::unique_name("mig_owner");
  t::ScratchPgDatabase source(pg_, src);
  DropPgAtEnd drop_tgt{pg2_, tgt};
  t::pg_exec(pg_, "CREATE ROLE " + role);
  source.exec("CREATE TABLE owned (id int); ALTER TABLE owned OWNER TO " + role);
  mig::MigrationOptions o;
  o.keep_owners = true;
  mig::run_migration(1, src, 4, tgt, false, "ola", o);

  const json m = monitor();
  EXPECT_TRUE(m.value("error", false));
  // The server's first error, named as a restore names it.
  EXPECT_EQ(m.value("message", "").rfind("❌ Migration error: Import SQL failed: ", 0), 0u)
      << m.value("message", "");
  EXPECT_NE(m.value("message", "").find("role \"" + role + "\" does not exist"), std::string::npos)
      << m.value("message", "");
  EXPECT_EQ(m.value("progress", -1), 0);
  const auto log = m["log"].dump();
  EXPECT_NE(log.find(role), std::string::npos) << log;  // psql's own message reached the monitor
  EXPECT_EQ(audits("migrate").back().rfind("migrate|false|Migration error " + src + " → " + tgt + ": Import SQL failed", 0),
            0u);
  EXPECT_EQ(scalar("SELECT metadata::text FROM operation_reports WHERE operation_type = 'migration' ORDER BY id DESC "
                   "LIMIT 1"),
            "{}");
  EXPECT_EQ(leftover_dumps(), 0);
  auto line = migration_line(src, tgt);
  ASSERT_GE(line.size(), 6u) << history();
  EXPECT_EQ(line[3], "ERROR");
  EXPECT_EQ(line[5], "1;4");
  // Without the owners (the default) the same source goes across; the owner the target lacks is
  // a change to what the source had, so the run and its History line say "with changes".
  mig::run_migration(1, src, 4, tgt, true, "ola");
  EXPECT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_EQ(monitor().value("message", "").rfind("⚠️", 0), 0u) << monitor().dump();
  line = migration_line(src, tgt);
  ASSERT_GE(line.size(), 6u) << history();
  EXPECT_EQ(line[3], "WITH_CHANGES");
  t::pg_exec(pg_, "DROP OWNED BY " + role + " CASCADE", src);
  t::pg_exec(pg_, "DROP ROLE " + role);
}

// Owners and privileges come across where the target has the roles; what a role the target lacks
// owned goes to the new database's owner and its grants are left out, each said in the log.
TEST_F(MigrationRun, AcopyKeepsOwnersAndGrantsWhereTheTargetHasTheRoles) {
  const std::string src = t::unique_name("mig_src"), tgt = t::unique_name("mig_tgt");
  const std::string both = t::unique_name("mig_both"), gone = t::unique_name("mig_gone");
  t::ScratchPgDatabase source(pg_, src);
  DropPgAtEnd drop_tgt{pg2_, tgt};
  t::pg_exec(pg_, "CREATE ROLE " + both + "; CREATE ROLE " + gone);
  t::pg_exec(pg2_, "CREATE ROLE " + both);
  source.exec("CREATE TABLE kept (id int); ALTER TABLE kept OWNER TO " + both +
              "; CREATE TABLE orphan (id int); ALTER TABLE orphan OWNER TO " + gone +
              "; CREATE FUNCTION sd() RETURNS int LANGUAGE sql SECURITY DEFINER AS 'SELECT 1';"
              "ALTER FUNCTION sd() OWNER TO " + both + "; REVOKE ALL ON FUNCTION sd() FROM PUBLIC;"
              "GRANT SELECT ON kept TO " + both + "; GRANT SELECT ON kept TO " + gone + ";");
  mig::run_migration(1, src, 4, tgt, false, "ola");
  const json m = monitor();
  EXPECT_FALSE(m.value("error", true)) << m.dump();
  const auto owner_of = [&](const std::string& table) {
    return t::pg_scalar(pg2_, "SELECT tableowner FROM pg_tables WHERE tablename = '" + table + "'", tgt);
  };
  EXPECT_EQ(owner_of("kept"), both);
  EXPECT_EQ(owner_of("orphan"), pg2_.user);  // the source database's owner, which the target has
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'sd'", tgt), both);
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT has_function_privilege('public', 'sd()', 'EXECUTE')::text", tgt), "false");
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT has_table_privilege('" + both + "', 'kept', 'SELECT')::text", tgt), "true");
  const auto log = m["log"].dump();
  EXPECT_NE(log.find("The owner " + gone), std::string::npos) << log;
  EXPECT_NE(log.find("privileges of the role " + gone), std::string::npos) << log;
  t::pg_exec(pg2_, "DROP OWNED BY " + both + " CASCADE", tgt);
  t::pg_exec(pg2_, "DROP ROLE " + both);
  t::pg_exec(pg_, "DROP OWNED BY " + both + " CASCADE; DROP OWNED BY " + gone + " CASCADE", src);
  t::pg_exec(pg_, "DROP ROLE " + both + "; DROP ROLE " + gone);
}

TEST_F(MigrationRun, FailingImportOverAnExistingTargetLeavesItWhole) {
  const std::string src = t::unique_name("mig_src");
  const std::string role = t::unique_name("mig_owner");
  t::ScratchPgDatabase source(pg_, src);
  t::ScratchPgDatabase existing(pg2_);
  existing.exec("CREATE TABLE old (id int); INSERT INTO old VALUES (7)");
  t::pg_exec(pg_, "CREATE ROLE " + role);
  source.exec("CREATE TABLE owned (id int); ALTER TABLE owned OWNER TO " + role);
  mig::MigrationOptions o;
  o.keep_owners = true;  // the owner role is missing on the target: the import fails part-way
  mig::run_migration(1, src, 4, existing.name(), true, "ola", o);
  const json m = monitor();
  EXPECT_TRUE(m.value("error", false));
  EXPECT_NE(m.value("message", "").find("The existing database " + existing.name() + " was left unchanged."),
            std::string::npos)
      << m.value("message", "");
  EXPECT_EQ(existing.scalar("SELECT id FROM old"), "7");
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT count(*) FROM pg_database WHERE datname LIKE 'brenmoor\\_%' AND "
                               "shobj_description(oid, 'pg_database') LIKE '%:" + existing.name() + "'"),
            "0")
      << "the scratch database went";
  // Asked again without the owners: the copy replaces the old content.
  mig::run_migration(1, src, 4, existing.name(), true, "ola");
  EXPECT_FALSE(monitor().value("error", true)) << monitor().dump();
  EXPECT_EQ(existing.scalar("SELECT count(*) FROM pg_tables WHERE tablename IN ('old', 'owned')"), "1");
  t::pg_exec(pg_, "DROP OWNED BY " + role + " CASCADE", src);
  t::pg_exec(pg_, "DROP ROLE " + role);
}

TEST_F(MigrationRun, SerialRunCopiesEachDatabaseAndCountsFailures) {
  t::ScratchPgDatabase a(pg_), b(pg_);
  a.exec("CREATE TABLE x (id int); INSERT INTO x VALUES (1)");
  b.exec("CREATE TABLE y (id int); INSERT INTO y VALUES (2)");
  DropPgAtEnd drop_a{pg2_, a.name()}, drop_b{pg2_, b.name()};
  const std::string missing = t::unique_name("mig_gone");

  mig::run_migration_serial(1, json::array({a.name(), missing, b.name()}), 4, false, "ola");

  const json m = monitor();
  EXPECT_EQ(m.value("message", ""), "✅ Serial migration completed: 3 databases. Errors: " + missing + ".");
  EXPECT_TRUE(m.value("error", false));  // a caller asked for the roles skips them
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT id FROM x", a.name()), "1");
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT id FROM y", b.name()), "2");
  EXPECT_EQ(audits("migrate").back(), "migrate|false|Serial migration: 3 databases (Main PG → PG Two), errors: 1");
  // Each database of the list has its own history line.
  struct Line {
    std::string db, status;
  };
  for (const Line& l : {Line{a.name(), "OK"}, Line{missing, "ERROR"}, Line{b.name(), "OK"}}) {
    const auto line = migration_line(l.db, l.db);
    ASSERT_GE(line.size(), 6u) << l.db << history();
    EXPECT_EQ(line[3], l.status) << l.db;
    EXPECT_EQ(line[5], "1;4") << l.db;
  }

  // Onto the same server every database would be its own target: refused before the first one.
  const auto before = audits("migrate");
  mig::run_migration_serial(1, json::array({a.name()}), 2, true, "ola");
  EXPECT_EQ(message().rfind("🛡️ Source and target are the same server", 0), 0u) << message();
  EXPECT_EQ(audits_since(before, "migrate").size(), 1u);
  EXPECT_EQ(a.scalar("SELECT id FROM x"), "1");

  mig::run_migration_serial(1, json::array(), 4, false, "ola");
  EXPECT_EQ(message(), "❌ No databases to migrate.");
}

TEST_F(MigrationRun, RolesCopyBetweenServersOfOneEngineOnly) {
  const std::string role = t::unique_name("mig_role");
  t::pg_exec(pg_, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role + "'");
  struct CleanRole {
    t::ServerParams a, b;
    std::string role;
    ~CleanRole() {
      for (const auto* s : {&a, &b}) try {
          t::pg_exec(*s, "DROP ROLE IF EXISTS " + role);
        } catch (const std::exception&) {
        }
    }
  } clean{pg_, pg2_, role};

  const auto [ok, warnings] = mig::_migrate_roles_internal(1, 4, "ola");
  EXPECT_TRUE(ok) << warnings.dump();
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'"), "1");
  // The role the panel signs in with keeps its password on the target.
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT 1"), "1");
  EXPECT_EQ(audits("roles_migrate").back(), "roles_migrate|true|Roles migrated Main PG → PG Two");

  struct Case {
    int src, tgt;
    std::string error_start;
  } cases[] = {
      {1, 3, "Copying roles between different engines is not supported (postgres → mysql)."},
      {3, 3, "Roles cannot be copied between mysql servers: the panel has no roles copy for this engine."},
  };
  for (const auto& c : cases) {
    const auto before = audits("roles_migrate").size();
    const auto [fine, detail] = mig::_migrate_roles_internal(c.src, c.tgt, "ola");
    EXPECT_FALSE(fine);
    EXPECT_EQ(detail.get<std::string>(), c.error_start);
    EXPECT_EQ(audits("roles_migrate").size(), before);
  }
}

// The roles copy never carries a role the panel made: neither a live load's login (a member of the
// role the panel signs in with, when that one is no superuser) nor one a killed run left, nor an owner
// it kept for a restored database, nor a membership naming one; the other roles and their memberships
// go across.
TEST_F(MigrationRun, TheRolesCopyCarriesNoTemporaryLogin) {
  const std::string role = t::unique_name("mig_role"), group = t::unique_name("mig_group");
  const std::string left =
      std::string(db_engines::PG_LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  const std::string kept =
      std::string(db_engines::PG_KEPT_OWNER_PREFIX) + util::hex_encode(util::random_bytes(6));
  const db_engines::PgLoadLogin live(t::credentials_of(pg_));
  t::pg_exec(pg_, "CREATE ROLE " + role + " LOGIN PASSWORD 'pw-" + role + "'; CREATE ROLE " + group +
                      "; GRANT " + group + " TO " + role + "; CREATE ROLE " + left +
                      " LOGIN PASSWORD 'pw-left'; GRANT " + group + " TO " + left + "; GRANT " + left +
                      " TO " + role + "; GRANT " + live.name() + " TO " + role + "; CREATE ROLE " + kept + "; GRANT " +
                      group + " TO " + kept);
  struct CleanRoles {
    t::ServerParams a, b;
    std::vector<std::string> roles;
    ~CleanRoles() {
      for (const auto* s : {&a, &b})
        for (const auto& r : roles) try {
            t::pg_exec(*s, "DROP ROLE IF EXISTS " + r);
          } catch (const std::exception&) {
          }
    }
  } clean{pg_, pg2_, {role, left, kept, group, live.name()}};

  const auto [ok, warnings] = mig::_migrate_roles_internal(1, 4, "ola");
  EXPECT_TRUE(ok) << warnings.dump();
  EXPECT_EQ(warnings.dump().find("brenmoor_"), std::string::npos) << warnings.dump();
  EXPECT_EQ(t::pg_scalar(pg2_, "SELECT count(*) FROM pg_roles WHERE rolname IN ('" + left + "', '" +
                                   live.name() + "', '" + kept + "')"),
            "0");
  EXPECT_EQ(t::pg_scalar(pg2_,
                         "SELECT count(*) FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid JOIN "
                         "pg_roles r ON r.oid = m.member WHERE g.rolname = '" +
                             group + "' AND r.rolname = '" + role + "'"),
            "1");
}

}  // namespace
}  // namespace brenmoor::launch_testing
