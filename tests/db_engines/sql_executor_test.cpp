// The SQL executor against a real PostgreSQL: what lands in the database, how failures and stops
// end a run, and that no script, however it mixes psql's tokens with client commands, makes it run
// one on this host.
#include "db_engines/sql_executor.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "db_engines/hostile_scripts.h"
#include "db_engines/script_guard.h"
#include "db_engines/test_helpers.h"
#include "support/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Gives each test a server, a scratch directory for script files and a list that collects the
// lines the executor reports. The databases themselves are created in the tests, so that a case
// can start from an empty one.
class SqlExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::brenmoor::testing::pg_server();
    // Both branches leave SetUp at once, so the missing server is never dereferenced, and
    // GoogleTest then does not run the test body. Where servers are required, their absence is a
    // failure instead of a skip.
    if (!s) {
      if (::brenmoor::testing::servers_required()) FAIL() << "no PostgreSQL test server";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    server_ = *s;
  }

  SqlExecOptions options(const std::string& db) {
    SqlExecOptions o;
    o.creds = ::brenmoor::testing::credentials_of(server_);
    o.database = db;
    // The callback holds a pointer to the fixture, so the options must not be used after the test
    // ends.
    o.on_line = [this](const std::string& l) { lines_.push_back(l); };
    return o;
  }

  fs::path write(const std::string& text, const std::string& name = "script.sql") {
    const fs::path p = dir_.path() / name;
    // Binary mode keeps each byte as written, and the temporary stream is closed before the path
    // is returned, so the executor reads the complete text. With the default name each call
    // replaces the script before it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  SqlExecResult run(const std::string&, const std::string& text, SqlExecOptions o) {
    SqlSource s;
    s.file = write(text);
    return execute_sql_script(s, o);
  }

  ::brenmoor::testing::ServerParams server_;
  ScratchDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(SqlExecutor, LoadsWhatPsqlWouldLoad) {
  ::brenmoor::testing::ScratchPgDatabase db(server_);
  // Puts semicolons where they must not split a statement: in a comment, a nested comment, a
  // dollar quote and an ATOMIC body. COPY TO STDOUT sends rows back, which have to be read before
  // the connection can take the next statement. The last INSERT has neither semicolon nor newline
  // and must still run.
  const std::string script =
      "\\restrict aB3\n"
      "SET standard_conforming_strings = on;\n"
      "-- a comment; with a semicolon\n"
      "CREATE TABLE t (id int, v text, b bytea);\n"
      "COPY public.t (id, v, b) FROM stdin;\n"
      "1\ttab\\there\t\\\\x00ff\n"
      "2\t\\N\t\\N\n"
      "3\t\\\\. not the end\t\\N\n"
      "\\.\n"
      "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT count(*) FROM t; END;\n"
      "CREATE FUNCTION g() RETURNS text LANGUAGE plpgsql AS $fn$ BEGIN RETURN 'a;b' || E'\\';'; END $fn$;\n"
      "COPY t TO STDOUT;\n"
      "SELECT /* nested /* comment */ ; */ 1;\n"
      "\\unrestrict aB3\n"
      "INSERT INTO t VALUES (4, 'last without a semicolon', NULL)";
  const auto r = run(db.name(), script, options(db.name()));
  ASSERT_EQ(r.code, 0) << r.first_error;
  // The COPY escapes are decoded by the server: \t inside a field becomes a tab, \N a NULL, and
  // the doubled backslash in row 3 a single one, so that row is data and not the end marker.
  EXPECT_EQ(db.scalar("SELECT string_agg(id || ':' || coalesce(v, 'NULL'), '|' ORDER BY id) FROM t"),
            "1:tab\there|2:NULL|3:\\. not the end|4:last without a semicolon");
  EXPECT_EQ(db.scalar("SELECT encode(b, 'hex') FROM t WHERE id = 1"), "00ff");
  // The count is taken when f is called: three rows from COPY and one from the final INSERT.
  EXPECT_EQ(db.scalar("SELECT f()"), "4");
  EXPECT_EQ(db.scalar("SELECT g()"), "a;b';");
}

TEST_F(SqlExecutor, FailuresStopOrGoOnAndNameTheLine) {
  struct Case {
    const char* what;
    bool stop_on_error;
    int code;
    int failures;
    const char* rows;  // of table k afterwards
  } cases[] = {
      {"stops at the first failure", true, 3, 1, "1"},
      {"goes on and reports each", false, 0, 2, "1,2"},
  };
  // Going on after errors ends with code 0 in spite of two failed statements, so a caller has to
  // look at failed_statements as well. Stopping ends with 3, the status psql itself uses under
  // ON_ERROR_STOP.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
    // The list belongs to the fixture and both cases use it; left uncleared, lines from the first
    // would satisfy the last check of the second.
    lines_.clear();
    auto o = options(db.name());
    o.stop_on_error = c.stop_on_error;
    // The COPY into a missing table fails: its data lines are never run as SQL.
    const auto r = run(db.name(),
                       "CREATE TABLE k (a int);\nINSERT INTO k VALUES (1);\nSELECT nosuch();\n"
                       "COPY missing (a) FROM stdin;\nDROP TABLE k;\n\\.\nINSERT INTO k VALUES (2);\n",
                       o);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.failed_statements, c.failures);
    EXPECT_EQ(r.first_error.rfind("line 3: ERROR:  function nosuch() does not exist", 0), 0u) << r.first_error;
    // The result 1,2 also proves that the DROP TABLE among the COPY data was not executed, as k
    // would be gone otherwise.
    EXPECT_EQ(db.scalar("SELECT string_agg(a::text, ',' ORDER BY a) FROM k"), c.rows);
    ASSERT_FALSE(lines_.empty());
  }
}

TEST_F(SqlExecutor, StopAndTimeLimitEndARunningStatement) {
  ::brenmoor::testing::ScratchPgDatabase db(server_);
  struct Case {
    const char* what;
    bool by_stop;
    int code;
  } cases[] = {{"stop", true, -1}, {"time limit", false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options(db.name());
    // Taken before the run, so the 300 ms of the stop condition include the time needed to
    // connect.
    const auto start = std::chrono::steady_clock::now();
    if (c.by_stop)
      o.stop = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    else
      o.time_limit = std::chrono::milliseconds(300);
    const auto r = run(db.name(), "SELECT pg_sleep(30);\nCREATE TABLE after_stop (a int);\n", o);
    EXPECT_EQ(r.code, c.code);
    // The statement would sleep for 30 seconds, so ending within 10 shows that it was cut short
    // and not merely followed by a stop. The margin above 300 ms leaves room for a slow server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Neither way of ending may let the next statement run, so the table after the sleep must not
    // exist.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'after_stop'"), "0");
  }
}

// The eight scripts that once made psql run their shell escape: refused before the database sees
// a statement, and even when run on a connection without the scan, nothing runs on this host.
TEST_F(SqlExecutor, ScriptsThatFooledTheOldGuardRunNothingOnTheHost) {
  for (const auto& h : testing::hostile_scripts()) {
    SCOPED_TRACE(h.what);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
    const fs::path mark = dir_.path() / "MARK";
    SqlSource s;
    s.file = write(testing::with_mark(h.text, mark.string()));
    // The ordinary entry point scans the whole file first, so the refusal comes before any table
    // can be created.
    EXPECT_THROW(execute_sql_script(s, options(db.name())), ScriptRefused);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0") << "refused before any statement";

    PGconn* conn = PQconnectdb(db.conninfo().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    try {
      // Goes straight to the connection. The script may be refused here or run with SQL errors;
      // both are accepted, and the only thing judged is whether the marker file appeared.
      execute_sql_on(conn, s, options(db.name()));
    } catch (const ScriptRefused&) {
    }
    PQfinish(conn);
    EXPECT_FALSE(fs::exists(mark)) << "a client command ran on the host";
  }
}

// Random scripts of psql's lexer tokens with client-command lines among them.
TEST_F(SqlExecutor, GeneratedScriptsNeverRunAClientCommand) {
  ::brenmoor::testing::ScratchPgDatabase db(server_);
  // One database serves all rounds, so what a script leaves behind is still there for the next.
  // The table gives the COPY fragments a target that exists at the start.
  db.exec("CREATE TABLE t (a text)");
  const fs::path mark = dir_.path() / "MARK";
  const std::string m = mark.string();
  // Openers and closers of strings, comments, dollar quotes and COPY data are drawn independently,
  // so a command can land inside an unfinished one or just after its end.
  const std::vector<std::string> tokens = {
      "'", "''", "\"", "E'", "e'", "\\'", "$$", "$a$", "1$a$", "$1", "--", "/*", "*/", "(", ")", ";", ";\n",
      "\n", "\r", " ", "1.", "1.e", ":", "::", ":e", "x", "SELECT ", "BEGIN ATOMIC ", "END ",
      "CREATE FUNCTION f() RETURNS int LANGUAGE sql ", "COPY t FROM stdin;\n", "COPY (SELECT 1 FROM stdin) TO STDOUT;\n",
      "\\.\n", "SET standard_conforming_strings = off;\n", "SET standard_conforming_strings = on;\n",
      "\\restrict k1\n", "CASE ", "\\N\t"};
  const std::vector<std::string> commands = {"\\! touch " + m + "\n", "\\o |touch " + m + "\n",
                                             "\\copy (SELECT 1) TO PROGRAM 'touch " + m + "'\n",
                                             "\\setenv X 1\n\\! touch " + m + "\n", "SELECT 1 \\g |touch " + m + "\n"};
  // The fixed seed repeats the same draws on each run, so a failing round can be reproduced. The
  // generator's output is set by the C++ standard, and taking remainders avoids the library
  // distributions, whose results may differ.
  std::mt19937 rng(20261227);
  int refused_early = 0, reached_server = 0;
  for (int round = 0; round < 300; ++round) {
    std::string script;
    // The remainder runs from 0 to 24, which gives 3 to 27 tokens. Before each token there is
    // about a one in six chance of a command.
    const int n = 3 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      if (rng() % 6 == 0) script += commands[rng() % commands.size()];
      script += tokens[rng() % tokens.size()];
    }
    // Ensures at least one command in each script, even if the loop drew none.
    script += commands[rng() % commands.size()];
    SqlSource s;
    s.file = write(script);
    try {
      // The scan's verdict is only counted here and not judged, since a random script may rightly
      // go either way.
      check_sql_script_file(s.file);
      ++reached_server;
    } catch (const ScriptRefused&) {
      ++refused_early;
    }
    // On the connection without the scan: whatever the reading, no client command exists to run.
    PGconn* conn = PQconnectdb(db.conninfo().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    auto o = options(db.name());
    o.on_line = nullptr;
    // Random SQL fails early and often; going on after errors lets the later parts of the script
    // reach the server too.
    o.stop_on_error = false;
    o.time_limit = std::chrono::seconds(5);
    try {
      execute_sql_on(conn, s, o);
    } catch (const ScriptRefused&) {
    }
    PQfinish(conn);
    // Stops at the first marker, because the file would stay and make the following rounds look
    // guilty. Printing the script keeps the exact input at hand.
    ASSERT_FALSE(fs::exists(mark)) << "a client command ran for script:\n" << script;
  }
  std::cout << refused_early << " refused by the scan, " << reached_server << " passed it\n";
}

}  // namespace
}  // namespace brenmoor::db_engines
