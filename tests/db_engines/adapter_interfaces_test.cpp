// Every engine's adapter behind the same lifecycle and transfer interfaces, against the real
// PostgreSQL and MariaDB test servers: the runs call these instead of naming an engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db_engines/child_process.h"
#include "db_engines/database_properties.h"
#include "db_engines/factory.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/script_guard.h"
#include "db_engines/test_helpers.h"
#include "support/server_credentials.h"

namespace brenmoor::db_engines {
namespace {

namespace bt = ::brenmoor::testing;
using testing::ScratchDir;

using ::brenmoor::testing::credentials_of;

// One engine under test: its server, its adapter and two views of that adapter. life and io point
// into the object that adapter owns, so they are never deleted and are valid only as long as the
// Side is. Either is null if the adapter does not offer that interface.
struct Side {
  std::string engine;
  bt::ServerParams server;
  std::unique_ptr<DatabaseAdapter> adapter;
  DatabaseLifecycle* life = nullptr;
  SqlScriptTransfer* io = nullptr;

  // Asks the server through the test helpers and not through the adapter, so what the adapter did
  // is checked from outside it.
  std::string scalar(const std::string& sql, const std::string& db) const {
    return engine == "postgres" ? bt::pg_scalar(server, sql, db) : bt::mysql_scalar(server, sql, db);
  }
  void exec(const std::string& sql, const std::string& db) const {
    if (engine == "postgres")
      bt::pg_exec(server, sql, db);
    else
      bt::mysql_exec(server, sql, db);
  }
};

// The parameter is the engine's name, which picks the server, the adapter and the SQL dialect of
// each test.
class AdapterInterfaces : public ::testing::TestWithParam<std::string> {
 protected:
  // Fills the Side and answers false only when there is no server. Skipping or failing is left to
  // the macro below.
  bool load(Side& s) {
    s.engine = GetParam();
    auto p = s.engine == "postgres" ? bt::pg_server() : bt::mysql_server();
    if (!p) return false;
    s.server = *p;
    s.adapter = get_adapter(s.engine, credentials_of(s.server));
    s.life = dynamic_cast<DatabaseLifecycle*>(s.adapter.get());
    s.io = dynamic_cast<SqlScriptTransfer*>(s.adapter.get());
    // The dump program is set up for the PostgreSQL adapter alone; this cast gives null for the
    // other one, which skips the block.
    if (auto* pg = dynamic_cast<PostgresAdapter*>(s.adapter.get())) {
      PgToolsRequest rq;
      rq.base_dir = program_folder().string();
      rq.host = s.server.host;
      rq.port = std::to_string(s.server.port);
      rq.user = s.server.user;
      rq.password = s.server.password;
      // The tools are resolved with the server's address and login, not just taken from the search
      // path by name.
      pg->pg_dump_program = resolve_pg_tools(rq).pg_dump;
      // Leaves the ownership commands out of the dump, so loading it does not depend on the role
      // that owned the source.
      pg->pg_dump_options = {"--no-owner"};
    }
    return true;
  }
};

// A macro because FAIL and GTEST_SKIP return from the function they stand in: inside a helper they
// would leave only the helper, and the test would go on with null pointers. It also declares the
// Side under the given name.
#define REQUIRE_SIDE(s)                                                         \
  Side s;                                                                       \
  if (!load(s)) {                                                               \
    if (bt::servers_required()) FAIL() << GetParam() << " test server missing"; \
    GTEST_SKIP() << "no " << GetParam() << " test server";                      \
  }

TEST_P(AdapterInterfaces, EveryEngineCreatesChecksAndDropsThroughTheSameCalls) {
  REQUIRE_SIDE(s);
  // Fatal, since both pointers are used without a check from here on.
  ASSERT_NE(s.life, nullptr);
  ASSERT_NE(s.io, nullptr);
  // A hyphen in a database name works in SQL only when the name is quoted, so this also tests the
  // adapter's quoting.
  const std::string db = bt::unique_name("Life-1");
  EXPECT_FALSE(s.life->database_exists(db));
  s.life->create_database(db);
  s.life->create_database(db);  // exists: no error
  EXPECT_TRUE(s.life->database_exists(db));
  // The name is matched exactly, not as a pattern.
  EXPECT_FALSE(s.life->database_exists(db.substr(0, db.size() - 1) + "_"));
  s.life->drop_database(db);
  s.life->drop_database(db);  // absent: no error
  EXPECT_FALSE(s.life->database_exists(db));

  // Properties of another engine give the server's defaults; the engine's own are kept.
  DatabaseProperties other, own;
  // Each engine is given the other one's name here, so the properties look foreign on both sides.
  other.engine = s.engine == "postgres" ? "mysql" : "postgres";
  own.engine = s.engine;
  if (s.engine == "postgres") {
    own.encoding = "LATIN1";
    // The C locale goes with any PostgreSQL encoding, so LATIN1 can be asked for whatever the
    // server's locale is.
    own.collate = own.ctype = "C";
  } else {
    own.charset = "utf8mb4";
    own.collation = "utf8mb4_unicode_ci";
  }
  // Neither is the test servers' default.
  const std::string want = s.engine == "postgres" ? "LATIN1" : "utf8mb4";
  // Run inside the new database, so the query needs no name: it asks about the database it is
  // connected to.
  const std::string enc_sql = s.engine == "postgres"
                                  ? "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = current_database()"
                                  : "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()";
  struct Case {
    const char* what;
    std::optional<DatabaseProperties> props;
    // Whether the new database must have the encoding in want. False means it must differ, which
    // relies on the server's default being another one.
    bool kept;
    std::size_t notes = 0;
  };
  std::vector<Case> cases = {{"none", std::nullopt, false}, {"other engine", other, false}, {"own", own, true}};
  if (s.engine == "postgres") {
    // Another system's spelling of a locale: the encoding is kept, the locale is C, and it says so.
    DatabaseProperties windows = own;
    // A Windows locale name, which a PostgreSQL server on Linux does not know. Creating must still
    // work and leave one note about the change.
    windows.collate = windows.ctype = "English_United States.1252";
    cases.push_back({"locale spelled by another system", windows, true, 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = bt::unique_name("props");
    // New for every case, so the count below covers this call alone.
    std::vector<std::string> notes;
    s.life->create_database_with(name, c.props, notes);
    EXPECT_TRUE(s.life->database_exists(name));
    EXPECT_EQ(s.scalar(enc_sql, name) == want, c.kept);
    EXPECT_EQ(notes.size(), c.notes);
    s.life->drop_database(name);
  }
}

TEST_P(AdapterInterfaces, ServerTablesAndDataFolderAnswer) {
  REQUIRE_SIDE(s);
  // The path may be absent by its type, but both test servers must give one, and not an empty one.
  const auto dir = s.life->data_directory();
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->empty());
  const std::string db = bt::unique_name("an");
  s.life->create_database(db);
  s.exec("CREATE TABLE t (id int primary key)", db);
  s.exec("INSERT INTO t VALUES (1), (2), (3)", db);
  // The row count in pg_class is an estimate that ANALYZE refreshes, so the 3 read below shows
  // that this call reached the right database.
  s.life->analyze_database(db);
  // What a backup records: the engine's own properties of that database.
  const auto props = s.life->read_database_properties(db);
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->engine, s.engine);
  // The two engines keep the character set in different fields: encoding for PostgreSQL, charset
  // for MySQL.
  EXPECT_FALSE((s.engine == "postgres" ? props->encoding : props->charset).empty());
  if (s.engine == "postgres")
    EXPECT_EQ(s.scalar("SELECT reltuples::bigint FROM pg_class WHERE relname = 't'", db), "3");
  s.life->drop_database(db);
  // Failures throw, never answer "absent".
  Credentials bad = credentials_of(s.server);
  // Nothing is expected to listen on port 1, so connecting fails.
  bad.port = 1;
  // Made outside the check below, so building the adapter must not throw; only the question itself
  // may.
  auto down = get_adapter(s.engine, bad);
  // The database really is gone by now, so a plain false would look right while hiding that the
  // server could not be reached.
  EXPECT_THROW(dynamic_cast<DatabaseLifecycle*>(down.get())->database_exists(db), std::exception);
}

TEST_P(AdapterInterfaces, ScriptGoesOutAndBackThroughTheTransfer) {
  REQUIRE_SIDE(s);
  ScratchDir dir;
  const std::string src = bt::unique_name("src");
  s.life->create_database(src);
  // MySQL gets its character set by name, so the Polish letters do not depend on the server's
  // default.
  s.exec(std::string("CREATE TABLE t (id int primary key, note text)") +
             (s.engine == "mysql" ? " CHARACTER SET utf8mb4" : ""),
         src);
  // The rows hold what a dump loses most easily: letters outside ASCII and a NULL.
  s.exec("INSERT INTO t VALUES (1, 'a'), (2, 'zażółć'), (3, NULL)", src);
  const std::string dump = (dir.path() / "dump.sql").string();
  s.io->export_database_sql(src, dump);
  // One dump is loaded both ways, each time into a database of its own, so neither load can lean
  // on the other's tables.
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "one connection");
    const std::string dst = bt::unique_name("dst");
    s.life->create_database(dst);
    // The flag lives in the adapter and stays set, so each round sets it anew.
    s.io->parallel_load = parallel;
    // Checked before the load, in the order that lets a bad script be refused while the target is
    // still untouched.
    s.io->check_script_file(dump);
    std::vector<std::string> lines;
    s.io->execute_sql_file(dst, dump, [&](int, const std::string& m) {
      if (!m.empty()) lines.push_back(m);
    });
    EXPECT_EQ(s.scalar("SELECT count(*) FROM t", dst), "3");
    // The row count alone would not show letters broken on the way out or back.
    EXPECT_EQ(s.scalar("SELECT note FROM t WHERE id = 2", dst), "zażółć");
    s.life->drop_database(dst);
  }
  s.life->drop_database(src);
}

TEST_P(AdapterInterfaces, StopEndsTheDump) {
  REQUIRE_SIDE(s);
  ScratchDir dir;
  const std::string src = bt::unique_name("stop");
  s.life->create_database(src);
  try {
    // The last argument is the stop question, and it says yes from the first time it is asked.
    s.io->export_database_sql(src, (dir.path() / "d.sql").string(), {}, [] { return true; });
    ADD_FAILURE() << "a stop asked for before the dump must end it";
  } catch (const std::runtime_error& e) {
    // The exact text matters: a stop arrives as a runtime_error like other failures, and only its
    // message tells them apart.
    EXPECT_STREQ(e.what(), "CANCELLED");
  }
  s.life->drop_database(src);
}

// Each test above runs once for each name, and the same names are passed on to get_adapter.
INSTANTIATE_TEST_SUITE_P(Engines, AdapterInterfaces, ::testing::Values("postgres", "mysql"));

// ---- PostgreSQL: the import through the SQL executor ----

class PgImport : public ::testing::Test {
 protected:
  // A missing server skips the tests, unless the run demands servers; then it is a failure, so a
  // broken setup cannot pass unnoticed.
  void SetUp() override {
    auto p = bt::pg_server();
    if (!p) {
      if (bt::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    server = *p;
    adapter = std::make_unique<PostgresAdapter>(credentials_of(server));
  }
  // Writes the text to a new file and gives its path. The stream closes at the end of its
  // statement, so the file is complete on return. Unique names let several scripts share the
  // folder.
  std::string script(const std::string& text) {
    const auto p = (dir.path() / bt::unique_name("s")).string() + ".sql";
    std::ofstream(p) << text;
    return p;
  }
  bt::ServerParams server;
  std::unique_ptr<PostgresAdapter> adapter;
  ScratchDir dir;
};

TEST_F(PgImport, RefusalsFailuresAndStopsAreToldApart) {
  // The client command in the first case would create this file, so its absence shows the command
  // never ran.
  const auto marker = dir.path() / "ran";
  struct Case {
    const char* what;
    std::string sql;
    bool stop;
    const char* outcome;  // "refused", "failed", "cancelled"
  };
  // The first script opens with a valid CREATE TABLE, so a refusal that came too late would leave
  // table a behind. In the second, a is made before the failing statement and b would be made
  // after it; neither may remain.
  const Case cases[] = {
      {"client command", "CREATE TABLE a (x int);\n\\! touch " + marker.string() + "\n", false, "refused"},
      {"failed statement", "CREATE TABLE a (x int);\nINSERT INTO nowhere VALUES (1);\nCREATE TABLE b (x int);\n",
       false, "failed"},
      {"stop", "CREATE TABLE a (x int);\n", true, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh database for each case, as the scripts all create a table a.
    bt::ScratchPgDatabase db(server);
    const std::string path = script(c.sql);
    std::string outcome;
    std::vector<std::string> lines;
    try {
      adapter->execute_sql_file(db.name(), path, [&](int pct, const std::string& m) {
        // Keeps only the messages that come with -1 in place of a percentage; the failed case must
        // produce at least one.
        if (pct == -1) lines.push_back(m);
      }, [&] { return c.stop; });
      outcome = "ran";
    } catch (const ScriptRefused&) {
      outcome = "refused";
    } catch (const ScriptImportFailed& e) {
      outcome = "failed";
      EXPECT_EQ(e.code, 3);
      // The first error must name the missing table, so the user learns the cause and not a later
      // consequence.
      EXPECT_NE(e.first_error.find("nowhere"), std::string::npos) << e.first_error;
    } catch (const std::runtime_error& e) {
      // An unexpected message becomes the outcome itself, so the failed comparison below prints
      // it.
      outcome = std::string(e.what()) == "CANCELLED" ? "cancelled" : e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A refusal comes before anything is sent; a failure stops at the failed statement, and what
    // the failed load made goes (the database's owner is a superuser, who gets none of it).
    const std::string tables = db.scalar("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class WHERE relname IN ('a', 'b')");
    // string_agg over no rows gives NULL, read here as an empty text, so "" means neither table
    // exists.
    EXPECT_EQ(tables, "");
    if (std::string(c.outcome) == "failed") EXPECT_FALSE(lines.empty());
  }
  // The check before the target is touched refuses the same script, in either mode.
  for (const bool parallel : {false, true}) {
    // The parallel path must not get round the check, so the same script is tried with the flag
    // off and on.
    adapter->parallel_load = parallel;
    EXPECT_THROW(adapter->check_script_file(script("\\! true\n")), ScriptRefused);
  }
}

TEST_F(PgImport, TheServersOwnDatabasesAreNeverDropped) {
  for (const char* name : {"postgres", "template0", "template1"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(adapter->drop_database(name), std::invalid_argument);
    // The exception alone is not enough: the database must still be there after the refused drop.
    EXPECT_TRUE(adapter->database_exists(name));
  }
  // Creating is stricter than dropping: a slash is refused here, while the odd name below may be
  // dropped.
  EXPECT_THROW(adapter->create_database("bad/name"), std::invalid_argument);
  // A name users gave (blanks, quotes, a dot) is dropped as itself, and only it.
  const std::string odd = "Sklep \"2024\".old'" + bt::unique_name("x").substr(0, 20);
  // Builds a quoted SQL identifier by hand: an opening quote, then each inner quote doubled, so
  // a"b becomes "a""b" once the closing quote is added below. The name has at most 17 + 20 = 37
  // characters, within PostgreSQL's usual limit of 63 bytes, so it is not cut short.
  std::string quoted = "\"";
  for (char c : odd) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  // Created through the test helper, so the database's name owes nothing to the adapter's own
  // rules or quoting.
  bt::pg_exec(server, "CREATE DATABASE " + quoted + "\"");
  EXPECT_TRUE(adapter->database_exists(odd));
  // Takes the raw name, so quoting it is the adapter's job.
  adapter->drop_database(odd);
  EXPECT_FALSE(adapter->database_exists(odd));
}

}  // namespace
}  // namespace brenmoor::db_engines
