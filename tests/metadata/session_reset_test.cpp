// A pooled metadata connection goes back without a reset only when its statements left nothing
// on the session; whatever may have left something is reset before the next lender has it.
#include <pqxx/pqxx>

#include "base/metadata_connection.h"
#include "base/request_scope.h"
#include "metadata_fixture.h"

namespace brenmoor::metadata::testing {
namespace {

// The backend's last statement as another session sees it.
std::string last_statement_of(const std::string& pid) {
  auto settings = db::metadata_server();
  settings.dbname = db::metadata_database_name();
  auto c = base::open_metadata_connection(settings);
  pqxx::nontransaction tx(*c);
  auto r = tx.exec("SELECT query FROM pg_stat_activity WHERE pid = " + pid);
  return r.empty() ? "" : r[0][0].c_str();
}

std::string one(db::Conn& c, const std::string& sql) { return c.exec(sql).at(0).at(0).value_or(""); }

TEST_F(MetadataDb, SessionStateNeverReachesTheNextLender) {
  exec("CREATE TABLE counted (id serial PRIMARY KEY, a int)");
  exec("CREATE SEQUENCE s");
  struct Case {
    const char* label;
    std::vector<std::string> statements;
    bool reset;  // DISCARD ALL before it is lent again
  } cases[] = {
      {"reads", {"SELECT 1", "  with x as (select 2) select * from x"}, false},
      {"writes without sequences", {"UPDATE counted SET a = 1", "DELETE FROM counted WHERE a = 2"}, false},
      {"committed transaction", {"BEGIN", "SELECT count(*) FROM counted", "COMMIT"}, false},
      {"schema steps",
       {"CREATE TABLE IF NOT EXISTS made (a int)", "CREATE INDEX IF NOT EXISTS made_a ON made (a)"},
       false},
      {"SET", {"SET search_path = nowhere"}, true},
      {"set_config", {"SELECT set_config('statement_timeout', '3600000', false)"}, true},
      {"set_config in a CTE",
       {"WITH x AS (SELECT pg_catalog.SET_CONFIG('search_path', 'x', false)) SELECT * FROM x"},
       true},
      {"advisory lock", {"SELECT pg_advisory_lock(42)"}, true},
      {"temporary table", {"CREATE TEMP TABLE tt (a int)"}, true},
      {"temporary table by SELECT INTO", {"SELECT 1 AS a INTO TEMPORARY tt2"}, true},
      {"listen", {"LISTEN chan"}, true},
      {"prepared statement", {"PREPARE p AS SELECT 1"}, true},
      {"held cursor", {"DECLARE c CURSOR WITH HOLD FOR SELECT 1"}, true},
      {"serial default", {"INSERT INTO counted (a) VALUES (7)"}, true},
      {"sequence", {"SELECT nextval('s')"}, true},
      {"failed statement", {"SELECT * FROM no_such_table"}, true},
      {"savepoint", {"BEGIN", "SAVEPOINT a", "RELEASE a", "COMMIT"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::drain_metadata_pool();
    std::string pid;
    {
      auto conn = db::Conn::open();
      pid = one(conn, "SELECT pg_backend_pid()");
      for (const auto& sql : c.statements) {
        try {
          conn.exec(sql);
        } catch (const db::Error&) {
        }
      }
    }
    ASSERT_EQ(base::metadata_pool_idle(), 1u);
    EXPECT_EQ(last_statement_of(pid) == "DISCARD ALL", c.reset) << last_statement_of(pid);
    auto next = db::Conn::open();
    ASSERT_EQ(one(next, "SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(one(next, "SHOW search_path"), "\"$user\", public");
    EXPECT_NE(one(next, "SHOW statement_timeout"), "1h");
    EXPECT_EQ(
        one(next, "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'advisory'"),
        "0");
    EXPECT_EQ(one(next, "SELECT count(*) FROM pg_class WHERE relnamespace = pg_my_temp_schema()"), "0");
    EXPECT_EQ(one(next, "SELECT count(*) FROM pg_listening_channels()"), "0");
    EXPECT_EQ(one(next, "SELECT count(*) FROM pg_prepared_statements"), "0");
    EXPECT_EQ(one(next, "SELECT count(*) FROM pg_cursors WHERE name <> ''"), "0");
    try {
      next.exec("SELECT currval('s')");
      ADD_FAILURE() << "the sequence's session value is still there";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.sqlstate(), "55000") << e.what();
    }
  }
}

TEST(StatementEffect, KnownPlainStatementsOnly) {
  using base::StatementEffect;
  struct Case {
    const char* sql;
    StatementEffect effect;
  } cases[] = {
      {"SELECT 1", StatementEffect::none},
      {"select id from t where name = $1;", StatementEffect::none},
      {"BEGIN", StatementEffect::begins},
      {" commit ;", StatementEffect::ends},
      {"ROLLBACK", StatementEffect::ends},
      {"ROLLBACK TO SAVEPOINT a", StatementEffect::session},
      {"SELECTION", StatementEffect::session},
      {"RESET ALL", StatementEffect::session},
      {"/* x */ SET a = 1", StatementEffect::session},
      {"SELECT 1; SET a = 1", StatementEffect::session},
      {"CREATE TEMPORARY TABLE t (a int)", StatementEffect::session},
      {"CREATE TABLE t AS SELECT 1", StatementEffect::none},
      {"LOCK TABLE t", StatementEffect::session},
      {"DO $$ BEGIN PERFORM 1; END $$", StatementEffect::session},
      {"CALL p()", StatementEffect::session},
      {"", StatementEffect::session},
  };
  for (const auto& c : cases) EXPECT_EQ(base::statement_effect(c.sql), c.effect) << c.sql;
}

// Within one page view a catalogue read is asked once; a change made elsewhere shows on the next
// view, and the view's own writes (or a rolled-back transaction) show at once.
TEST_F(MetadataDb, CatalogueReadsAreKeptForOnePageViewOnly) {
  exec("CREATE TABLE repositories (id int PRIMARY KEY, name text)");
  exec("CREATE TABLE users (id int)");
  exec("INSERT INTO users VALUES (1)");
  exec("INSERT INTO repositories VALUES (1, 'first')");
  const std::string read = "SELECT name FROM repositories WHERE id=$1";
  auto name = [&](db::Conn& c) { return c.exec(read, {db::num(1)}).at(0).at(0).value_or(""); };
  auto elsewhere = [&](const std::string& to) {
    exec("UPDATE repositories SET name = '" + to + "' WHERE id = 1");
  };
  {
    base::ReadOnlyRequestScope view;
    auto c = db::Conn::open();
    EXPECT_EQ(name(c), "first");
    elsewhere("second");
    EXPECT_EQ(name(c), "first");  // the same view
    EXPECT_EQ(db::Conn::open().exec("SELECT name FROM repositories WHERE id = 1")[0][0],
              "second");  // another form
  }
  {
    base::ReadOnlyRequestScope view;
    auto c = db::Conn::open();
    EXPECT_EQ(name(c), "second");  // the next view
    c.exec("UPDATE repositories SET name = 'own' WHERE id = $1", {db::num(1)});
    EXPECT_EQ(name(c), "own");
    c.exec("BEGIN");
    c.exec("UPDATE repositories SET name = 'undone' WHERE id = 1");
    EXPECT_EQ(name(c), "undone");
    c.exec("ROLLBACK");
    EXPECT_EQ(name(c), "own");
    c.exec("INSERT INTO users VALUES (2)");  // another table's write leaves the kept read right
    EXPECT_EQ(name(c), "own");
    c.exec("WITH u AS (UPDATE public.repositories SET name = 'by a CTE' WHERE id = 1 RETURNING 1) SELECT * FROM u");
    EXPECT_EQ(name(c), "by a CTE");
  }
  elsewhere("third");
  auto c = db::Conn::open();
  EXPECT_EQ(name(c), "third");  // outside a view nothing is kept
  elsewhere("fourth");
  EXPECT_EQ(name(c), "fourth");
  // Reads that involve another table, or a function, are never kept.
  base::ReadOnlyRequestScope view;
  struct Case {
    std::string sql;
  } cases[] = {
      {"SELECT name FROM repositories WHERE id IN (SELECT id FROM users) OR id = 1"},
      {"SELECT r.name FROM repositories r, users u WHERE r.id = 1 OR true"},
      {"SELECT name FROM repositories JOIN users ON true WHERE repositories.id = 1 UNION SELECT name FROM "
       "repositories WHERE id = 1"},
      {"SELECT name || now()::text FROM repositories WHERE id = 1"},
      {"SELECT name || clock_timestamp ()::text FROM repositories WHERE id = 1"},
      {"SELECT name || current_timestamp::text FROM repositories WHERE id = 1"},
  };
  for (const auto& k : cases) {
    const auto before = c.exec(k.sql);
    elsewhere(std::string("v") + std::to_string(&k - cases));
    EXPECT_NE(c.exec(k.sql), before) << k.sql;
  }
}

// The process keeps its page reads of the catalogue past one view (exec_kept): every road by which
// this process writes the catalogue forgets them at once, and a read inside a transaction is never
// kept, so no other connection sees what that transaction has not committed.
TEST_F(MetadataDb, KeptCatalogueReadsFollowEveryWriteOfThisProcess) {
  exec("CREATE TABLE db_servers (id int PRIMARY KEY, name text)");
  exec("INSERT INTO db_servers VALUES (1, 'first')");
  const std::string list = "SELECT name FROM db_servers ORDER BY id";
  const auto kept = [&](db::Conn& c) {
    std::string names;
    for (const auto& r : c.exec_kept(list)) names += (names.empty() ? "" : ",") + r.at(0).value_or("");
    return names;
  };
  auto reader = db::Conn::open();
  auto writer = db::Conn::open();
  struct Case {
    const char* label;
    std::vector<std::string> statements;  // on the writer
    std::string after;                    // the reader's kept list then
  } cases[] = {
      {"an autocommit insert", {"INSERT INTO db_servers VALUES (2, 'second')"}, "first,second"},
      {"an autocommit update", {"UPDATE db_servers SET name = 'renamed' WHERE id = 2"}, "first,renamed"},
      {"a committed transaction",
       {"BEGIN", "INSERT INTO db_servers VALUES (3, 'third')", "COMMIT"},
       "first,renamed,third"},
      {"a rolled-back transaction",
       {"BEGIN", "DELETE FROM db_servers WHERE id = 1", "ROLLBACK"},
       "first,renamed,third"},
      {"an autocommit delete", {"DELETE FROM db_servers WHERE id = 3"}, "first,renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kept(reader);  // kept before the write
    kept(writer);
    for (const auto& sql : c.statements) writer.exec(sql);
    EXPECT_EQ(kept(writer), c.after) << "the writer's own connection";
    EXPECT_EQ(kept(reader), c.after) << "another connection of the process";
  }
  // Inside a transaction the list is read afresh and kept for no one: another connection never sees
  // the uncommitted change, and the writer sees it at once. (An insert that may draw on a sequence
  // leaves session state, which keeps nothing anyway: an update on a fresh connection is the plain case.)
  auto in_tx = db::Conn::open();
  in_tx.exec("BEGIN");
  in_tx.exec("UPDATE db_servers SET name = 'uncommitted' WHERE id = 2");
  EXPECT_EQ(kept(in_tx), "first,uncommitted");
  EXPECT_EQ(kept(reader), "first,renamed") << "an uncommitted change reached another connection";
  in_tx.exec("ROLLBACK");
  EXPECT_EQ(kept(reader), "first,renamed");
  EXPECT_EQ(kept(in_tx), "first,renamed");
}

}  // namespace
}  // namespace brenmoor::metadata::testing
