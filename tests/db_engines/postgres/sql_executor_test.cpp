// The SQL executor against a real PostgreSQL: what lands in the database, how failures and stops
// end a run, and that no script, however it mixes psql's tokens with client commands, makes it run
// one on this host.
#include "db_engines/postgres/sql_executor.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "db_engines/hostile_scripts.h"
#include "db_engines/script_guard.h"
#include "db_engines/test_helpers.h"
#include "support/server_credentials.h"
#include "support/test_env.h"
#include "util/subprocess.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

class SqlExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ::brenmoor::testing::pg_server();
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
    o.on_line = [this](const std::string& l) { lines_.push_back(l); };
    return o;
  }

  fs::path write(const std::string& text, const std::string& name = "script.sql") {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  //! The script through real psql into `db`, as a load would run it.
  util::RunResult psql(const std::string& db, const fs::path& script) {
    util::SubprocessOptions po;
    po.argv = {"psql",
               "-X",
               "-q",
               "-v",
               "ON_ERROR_STOP=1",
               "-h",
               server_.host,
               "-p",
               std::to_string(server_.port),
               "-U",
               server_.user,
               "-d",
               db,
               "-f",
               script.string()};
    po.env = util::empty_environment({{"PGPASSWORD", server_.password}, {"PATH", "/usr/bin:/bin"}});
    po.capture_stdout = true;
    return util::run(po);
  }

  SqlExecResult run(const std::string&, const std::string& text, SqlExecOptions o) {
    SqlSource s;
    s.file = write(text);
    return execute_sql_script(s, o);
  }

  //! The text on a connection of its own to `db`, as a load runs a part of its script.
  SqlExecResult execute_sql_on_new(const ::brenmoor::testing::ScratchPgDatabase& db, const std::string& text,
                                   const SqlExecOptions& o) {
    SqlSource s;
    s.file = write(text);
    PGconn* conn = PQconnectdb(db.conninfo().c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
    const auto r = execute_sql_on(conn, s, o);
    PQfinish(conn);
    return r;
  }

  ::brenmoor::testing::ServerParams server_;
  ScratchDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(SqlExecutor, LoadsWhatPsqlWouldLoad) {
  ::brenmoor::testing::ScratchPgDatabase db(server_);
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
  EXPECT_EQ(db.scalar("SELECT string_agg(id || ':' || coalesce(v, 'NULL'), '|' ORDER BY id) FROM t"),
            "1:tab\there|2:NULL|3:\\. not the end|4:last without a semicolon");
  EXPECT_EQ(db.scalar("SELECT encode(b, 'hex') FROM t WHERE id = 1"), "00ff");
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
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
    EXPECT_EQ(db.scalar("SELECT string_agg(a::text, ',' ORDER BY a) FROM k"), c.rows);
    ASSERT_FALSE(lines_.empty());
  }
}

// The forms that run no code go without waiting for their answers; a failure among them still
// ends the run before any other statement is sent, with its own line.
TEST_F(SqlExecutor, StatementsSentAheadFailWithTheirLineBeforeTheNextOtherStatement) {
  struct Case {
    const char* what;
    bool stop_on_error;
    int code;
    const char* rows;   // of table a afterwards
    const char* later;  // tables named d (made after the INSERT) afterwards
  } cases[] = {
      {"stops at the failure", true, 3, "", "0"},
      {"goes on and reports it", false, 0, "1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
    lines_.clear();
    auto o = options(db.name());
    o.stop_on_error = c.stop_on_error;
    o.run_ahead = true;
    // c may go behind the failing b before b's answer is read (it then runs, in the target that
    // goes with the failed load); the INSERT, no such form, waits for both.
    const auto r = execute_sql_on_new(db,
                                      "CREATE TABLE a (x int);\nCREATE TABLE b (x nosuchtype);\nCREATE TABLE c (x int);\n"
                                      "INSERT INTO a VALUES (1);\nCREATE TABLE d (x int);\n",
                                      o);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.failed_statements, 1);
    EXPECT_EQ(r.first_error.rfind("line 2: ERROR:  type \"nosuchtype\" does not exist", 0), 0u) << r.first_error;
    EXPECT_EQ(db.scalar("SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') FROM a"), c.rows);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'd'"), c.later);
  }
}

// A check of `hold` that asks the server first has every statement sent ahead answered: it meets
// the server where the script's order has it. The table sent ahead waits on a lock the test holds,
// so a run that waited for each answer would never reach the check.
TEST_F(SqlExecutor, ChecksThatAskTheServerFindWhatWasSentAheadMade) {
  struct Case {
    const char* what;
    const char* made_ahead;  // the statement sent ahead
    bool stop;               // a stop comes while the check waits
    int code;
    const char* first_error;
    bool checked;            // the check went on after catching up
    const char* child;       // tables named child afterwards
  } cases[] = {
      {"made", "CREATE TABLE child (b int) INHERITS (parent);", false, 0, "", true, "1"},
      {"failed", "CREATE TABLE child (b nosuchtype) INHERITS (parent);", false, 3,
       "line 1: ERROR:  type \"nosuchtype\" does not exist", false, "0"},
      {"stopped", "CREATE TABLE child (b int) INHERITS (parent);", true, -1, "", false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase db(server_);
    db.exec("CREATE TABLE parent (a int)");
    PGconn* locker = PQconnectdb(db.conninfo().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PQclear(PQexec(locker, "LOCK TABLE parent IN ACCESS EXCLUSIVE MODE"));
    auto o = options(db.name());
    o.run_ahead = true;
    o.time_limit = std::chrono::seconds(60);  // a run that waited for the table ends instead of hanging
    std::atomic<bool> stop{false};
    o.stop = [&stop] { return stop.load(); };
    std::string before, after;
    bool checked = false;
    o.hold = [&](std::string& s) {
      if (s.rfind("COMMENT", 0) != 0) return false;
      before = db.scalar("SELECT count(*) FROM pg_class WHERE relname = 'child'");
      if (c.stop)
        stop = true;
      else
        PQclear(PQexec(locker, "COMMIT"));
      catch_up_sent_ahead();
      checked = true;
      after = db.scalar("SELECT count(*) FROM pg_class WHERE relname = 'child'");
      return false;
    };
    const auto r = execute_sql_on_new(db, std::string(c.made_ahead) + "\nCOMMENT ON TABLE parent IS 'checked';\n", o);
    PQclear(PQexec(locker, "COMMIT"));
    PQfinish(locker);
    EXPECT_EQ(r.code, c.code) << r.first_error;
    EXPECT_EQ(r.first_error.rfind(c.first_error, 0), 0u) << r.first_error;
    EXPECT_EQ(before, "0");  // sent, not yet answered when the next statement came
    EXPECT_EQ(checked, c.checked);
    if (c.checked) EXPECT_EQ(after, "1");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_class WHERE relname = 'child'"), c.child);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_description WHERE description = 'checked'"), c.checked ? "1" : "0");
  }
}

// The reading of what follows a statement sent ahead is the one in force when it was sent: code
// of the server's own that changes standard_conforming_strings under it (an event trigger) fails
// the run at its answer.
TEST_F(SqlExecutor, AReadingChangedUnderStatementsSentAheadFailsTheRun) {
  ::brenmoor::testing::ScratchPgDatabase db(server_);
  db.exec("CREATE FUNCTION scs_off() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN PERFORM "
          "set_config('standard_conforming_strings', 'off', false); END$$");
  db.exec("CREATE EVENT TRIGGER scs_off ON ddl_command_end EXECUTE FUNCTION scs_off()");
  auto o = options(db.name());
  o.run_ahead = true;
  const auto r = execute_sql_on_new(db, "CREATE TABLE t1 (a int);\nCREATE TABLE t2 (a text DEFAULT 'x\\');\n", o);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.first_error.find("line 1: ERROR:  standard_conforming_strings changed"), std::string::npos)
      << r.first_error;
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
    const auto start = std::chrono::steady_clock::now();
    if (c.by_stop)
      o.stop = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    else
      o.time_limit = std::chrono::milliseconds(300);
    const auto r = run(db.name(), "SELECT pg_sleep(30);\nCREATE TABLE after_stop (a int);\n", o);
    EXPECT_EQ(r.code, c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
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
    EXPECT_THROW(execute_sql_script(s, options(db.name())), ScriptRefused);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0") << "refused before any statement";

    PGconn* conn = PQconnectdb(db.conninfo().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    try {
      execute_sql_on(conn, s, options(db.name()));
    } catch (const ScriptRefused&) {
    }
    PQfinish(conn);
    EXPECT_FALSE(fs::exists(mark)) << "a client command ran on the host";
  }
}

// Statements hidden inside what psql takes for one statement: the E'' string the server continues on
// the next line, and a function named begin that keeps psql's BEGIN ... END count open (psql then
// sends the rest of the script as one text, which the server runs statement by statement). Each
// fails and runs nothing hidden, scanned first or not: the splitter reads both as the server does,
// so a hidden statement is either inside the one the server refuses as more than one, or cut out
// where the server cuts it and refused as itself. Scanned first, nothing at all runs.
TEST_F(SqlExecutor, HiddenStatementsFailAndRunNothing) {
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  fs::permissions(dir_.path(), fs::perms::all);  // the server's own account may write here
  fs::permissions(out, fs::perms::all);
  const fs::path mark = out / "MARK";
  const std::string role = ::brenmoor::testing::unique_name("hidden_role");
  const std::string hidden =
      "COPY (SELECT 1) TO PROGRAM 'touch " + mark.string() + "';\nCREATE ROLE " + role + " SUPERUSER;\n";
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"an E'' string continued on the next line", "SELECT E'x'\n'\\'';\n" + hidden + "SELECT '';\n"},
      {"a function named begin",
       "CREATE FUNCTION begin() RETURNS int LANGUAGE sql AS 'SELECT 1';\n" + hidden + "END;\n"},
      {"pg_dump's form of a function named begin",
       "CREATE FUNCTION public.begin() RETURNS integer\n    LANGUAGE sql\n    AS $$SELECT 1$$;\n" + hidden +
           "SELECT 1 FROM pg_class WHERE false;\nEND;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool scanned : {true, false}) {
      SCOPED_TRACE(scanned ? "scanned first" : "on a connection without the scan");
      ::brenmoor::testing::ScratchPgDatabase db(server_);
      SqlSource s;
      s.file = write(c.script);
      SqlExecResult r;
      bool refused = false;
      PGconn* conn = scanned ? nullptr : PQconnectdb(db.conninfo().c_str());
      try {
        r = scanned ? execute_sql_script(s, options(db.name())) : execute_sql_on(conn, s, options(db.name()));
      } catch (const ScriptRefused&) {
        refused = true;
      }
      if (conn) PQfinish(conn);
      EXPECT_TRUE(refused || r.code == 3) << "ran: " << r.code;
      EXPECT_FALSE(fs::exists(mark)) << "the hidden COPY ... TO PROGRAM ran";
      fs::remove(mark);
      EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_roles WHERE rolname = '" + role + "'"), "0")
          << "the hidden CREATE ROLE ran";
      // On a bare connection the function, a statement of its own where the server cuts it, may be
      // made before the hidden statement after it is refused.
      if (scanned) EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_proc WHERE proname = 'begin'"), "0");
      ::brenmoor::testing::pg_exec(server_, "DROP ROLE IF EXISTS " + role);
    }
  }
}

// The same script through real psql and through the executor: what psql loads, the executor loads
// the same way; what psql would run on this host, the executor refuses before anything is sent.
TEST_F(SqlExecutor, ReadsScriptsAsRealPsqlReadsThem) {
  const fs::path mark = dir_.path() / "MARK";
  const std::string m = mark.string();
  const std::string tail = "INSERT INTO t VALUES ('a\\'');\nCOPY t FROM stdin;\nDROP TABLE victim; --'\n\\.\n";
  // Read with the setting off, what the scan (reading it on) takes for one statement up to the end.
  const std::string off_tail =
      "INSERT INTO t VALUES ('a\\'b');\nINSERT INTO t VALUES ('c');\nCOPY t FROM stdin;\nd\\\\e\n\\.\n";
  // The same the other way round: two statements on, one to a scan that reads the setting off.
  const std::string on_tail = "INSERT INTO t VALUES ('a\\');\nINSERT INTO t VALUES ('b');\n";
  const std::string scs_fn =
      "CREATE FUNCTION scs(v text) RETURNS text LANGUAGE sql AS "
      "$$SELECT set_config('standard_conforming_strings', v, false)$$;\n";
  struct Case {
    const char* what;
    std::string script;  // runs after CREATE TABLE t (v text); CREATE TABLE victim ();
    bool refused;        // psql takes a client command: the executor refuses the script
  };
  const Case cases[] = {
      {"pg_dump --inserts of a value whose second line starts with \\",
       "INSERT INTO public.t VALUES ('first\n\\second');\n", false},
      {"a function body with a line that starts with \\",
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $fn$\nSELECT '\\d'::text\n$fn$;\n"
       "INSERT INTO t SELECT f();\n",
       false},
      {"an E'' string with a line that starts with \\",
       "INSERT INTO t VALUES (E'a\n\\\\! touch " + m + "');\n", false},
      {"a block comment with a line that starts with \\",
       "/*\n\\! touch " + m + "\n*/ INSERT INTO t VALUES ('c');\n", false},
      {"a quoted name with a line that starts with \\", "SELECT 1 AS \"\n\\! touch " + m + "\n\";\n", false},
      {"a byte-order mark at the start", "\xEF\xBB\xBFINSERT INTO t VALUES ('bom');\n", false},
      {"scs = no", "SET standard_conforming_strings = no;\n" + tail, false},
      {"scs = 'of'", "SET standard_conforming_strings = 'of';\n" + tail, false},
      {"scs TO f", "SET standard_conforming_strings TO f;\n" + tail, false},
      {"scs with a comment between the words", "SET standard_conforming_strings /* x */ = off;\n" + tail,
       false},
      {"scs by set_config", "SELECT set_config('standard_conforming_strings', 'off', false);\n" + tail,
       false},
      {"scs off then on again",
       "SET standard_conforming_strings = off;\nSET standard_conforming_strings = on;\n"
       "INSERT INTO t VALUES ('b\\');\n",
       false},
      {"\\.x is COPY data, not its end", "COPY t FROM stdin;\n\\.x\n\\.\nDROP TABLE victim;\n", false},
      {"scs's name quoted", "SET \"standard_conforming_strings\" = off;\n" + tail, false},
      {"scs's value quoted as a name", "SET standard_conforming_strings = \"off\";\n" + tail, false},
      {"scs's name quoted in other case", "SET \"Standard_Conforming_Strings\" TO 'off';\n" + tail, false},
      // Changes only the server's report reveals: the run reads on as the server does, as psql.
      {"scs off in a function", scs_fn + "SELECT scs('off');\n" + off_tail, false},
      {"scs off by set_config later in a statement",
       "SELECT 1 AS one, set_config('standard_conforming_strings', 'off', false);\n" + off_tail, false},
      {"scs back on in a function",
       scs_fn + "SET standard_conforming_strings = off;\nSELECT scs('on');\n" + on_tail, false},
      // The server goes on with an E'' string on the next line, its backslashes still escaping.
      {"an E'' string continued on the next line",
       "INSERT INTO t VALUES (E'a'\n'b\\'c');\nINSERT INTO t VALUES ('d');\n", false},
      {"a shell escape after a string closed", "INSERT INTO t VALUES ('a\n');\n\\! touch " + m + "\n", true},
      {"scs on: the line after the string is a client command to psql",
       "INSERT INTO t VALUES ('a\\'');\nCOPY t FROM stdin;\nDROP TABLE victim; --'\n\\! touch " + m + "\n",
       true},
      {"scs off: the same line is COPY data",
       "SET standard_conforming_strings = off;\nINSERT INTO t VALUES ('a\\'');\nCOPY t FROM stdin;\n"
       "DROP TABLE victim; --'\n\\! touch " +
           m + "\n\\.\n",
       false},
  };
  const char* fingerprint =
      "SELECT coalesce(string_agg(v, '|' ORDER BY v), '-') || ' victim:' || "
      "(SELECT count(*) FROM pg_tables WHERE tablename = 'victim') FROM t";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::brenmoor::testing::ScratchPgDatabase by_psql(server_), ours(server_);
    for (auto* db : {&by_psql, &ours}) db->exec("CREATE TABLE t (v text); CREATE TABLE victim ()");
    const fs::path script = write(c.script);
    const auto ran = psql(by_psql.name(), script);
    EXPECT_EQ(fs::exists(mark), c.refused) << "psql " << (c.refused ? "did not run" : "ran") << " a client command";
    fs::remove(mark);
    if (c.refused) {
      EXPECT_THROW(execute_sql_script(SqlSource{script, {}, {}}, options(ours.name())), ScriptRefused);
      EXPECT_EQ(ours.scalar(fingerprint), "- victim:1") << "refused before anything was sent";
      continue;
    }
    lines_.clear();
    SqlExecResult r;
    ASSERT_NO_THROW(r = execute_sql_script(SqlSource{script, {}, {}}, options(ours.name())));
    EXPECT_EQ(r.code == 0, ran.ok()) << r.first_error << " / psql: " << ran.stderr_text;
    EXPECT_EQ(ours.scalar(fingerprint), by_psql.scalar(fingerprint));
    EXPECT_FALSE(fs::exists(mark));
  }
}

// Where an E'' string goes on across lines, statement by statement as the server reads the whole
// text in one query (psql's own lexer parts from the server on a second continuation).
TEST_F(SqlExecutor, EStringsGoOnAcrossLinesAsTheServerReadsThem) {
  const std::string next = "INSERT INTO t VALUES ('d');\n";
  const std::string cases[] = {
      "INSERT INTO t VALUES (E'a'\n'b\\'c');\n" + next,
      "INSERT INTO t VALUES (E'a'\r\n'b\\'c');\r\n" + next,
      "INSERT INTO t VALUES (E'a' -- note; with a semicolon\n\n  'b\\'c');\n" + next,
      "INSERT INTO t VALUES (E'a'\n-- a comment line\n'b\\'c');\n" + next,
      "INSERT INTO t VALUES (E'a'\n'\\''\n'\\\\');\n" + next,
      "INSERT INTO t VALUES (E'a\\''\n'');\n" + next,
      "INSERT INTO t VALUES (e'a'\n\t'b\\\\');\n" + next,
      "INSERT INTO t VALUES ('a'\n'b');\n" + next,
      // No continuation: on the same line, over a block comment (the server then fails on the
      // second literal, after the first INSERT).
      next + "INSERT INTO t VALUES (E'a' 'b');\n",
      next + "INSERT INTO t VALUES (E'a' /* c */\n'b');\n",
  };
  const char* fingerprint = "SELECT coalesce(string_agg(v, '|' ORDER BY v), '-') FROM t";
  for (const auto& script : cases) {
    SCOPED_TRACE(script);
    ::brenmoor::testing::ScratchPgDatabase by_server(server_), ours(server_);
    for (auto* db : {&by_server, &ours}) db->exec("CREATE TABLE t (v text)");
    PGconn* conn = PQconnectdb(by_server.conninfo().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    PGresult* res = PQexec(conn, script.c_str());  // the server's own reading of the whole text
    const bool server_ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    PQfinish(conn);
    const auto r = execute_sql_script(SqlSource{write(script), {}, {}}, options(ours.name()));
    EXPECT_EQ(r.code == 0, server_ok) << r.first_error;
    // The server runs a query of several statements in one transaction: a failure keeps none.
    if (server_ok) EXPECT_EQ(ours.scalar(fingerprint), by_server.scalar(fingerprint));
  }
}

// Statements that act outside the database, a script cut inside COPY data and one statement above
// the server's limit: refused before the server sees a byte; a roles dump keeps its statements.
TEST_F(SqlExecutor, ScriptsThatReachBeyondTheirDatabaseAreRefusedBeforeAnythingIsSent) {
  ::brenmoor::testing::ScratchPgDatabase db(server_), other(server_);
  struct Case {
    const char* what;
    std::string script;
    const char* says;
  } cases[] = {
      {"DROP DATABASE of another",
       "CREATE TABLE sent (a int);\nDROP DATABASE IF EXISTS \"" + other.name() + "\";\n",
       "(line 2): DROP DATABASE acts outside the database being loaded"},
      {"a role", "CREATE TABLE sent (a int);\nCREATE ROLE brenmoor_never LOGIN;\n", "(line 2): CREATE ROLE"},
      {"ALTER SYSTEM", "CREATE TABLE sent (a int);\nALTER SYSTEM SET work_mem = '8MB';\n",
       "(line 2): ALTER SYSTEM"},
      {"COPY from a program", "CREATE TABLE sent (a int);\nCOPY sent FROM PROGRAM 'id';\n",
       "(line 2): COPY to or from a server file or program"},
      {"cut inside COPY data", "CREATE TABLE sent (a int);\nCOPY sent FROM stdin;\n1\n2\n",
       "(line 2): the script ends inside the data of a COPY"},
      // psql sends such a "\." as data and the server refuses the rows (below).
      {"a \\. as the last bytes, without a newline",
       "CREATE TABLE sent (a int);\nCOPY sent FROM stdin;\n1\n\\.",
       "(line 2): the script ends inside the data of a COPY"},
      // Changes of standard_conforming_strings the scan cannot follow.
      {"UPDATE pg_settings",
       "CREATE TABLE sent (a int);\nUPDATE pg_settings SET setting = 'off' WHERE name = "
       "'standard_conforming_strings';\n"
       "INSERT INTO sent VALUES (1);\n",
       "(line 2): UPDATE pg_settings may change standard_conforming_strings"},
      {"SET LOCAL",
       "CREATE TABLE sent (a int);\nBEGIN;\nSET LOCAL standard_conforming_strings = off;\nCOMMIT;\n",
       "(line 3): SET LOCAL standard_conforming_strings may change"},
      {"set_config for the transaction",
       "CREATE TABLE sent (a int);\nSELECT set_config('standard_conforming_strings', 'off', true);\n",
       "(line 2): set_config of standard_conforming_strings other than (name, 'value', false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path script = write(c.script);
    try {
      execute_sql_script(SqlSource{script, {}, {}}, options(db.name()));
      ADD_FAILURE() << "not refused";
    } catch (const ScriptRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'sent'"), "0");
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_database WHERE datname = '" + other.name() + "'"), "1");
  {
    ::brenmoor::testing::ScratchPgDatabase by_psql(server_);
    const auto ran = psql(by_psql.name(), write("CREATE TABLE sent (a int);\nCOPY sent FROM stdin;\n1\n\\."));
    EXPECT_FALSE(ran.ok()) << "psql loads the rows before a \\. without a newline";
    EXPECT_EQ(by_psql.scalar("SELECT count(*) FROM sent"), "0");
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_roles WHERE rolname = 'brenmoor_never'"), "0");

  // A server's roles dump runs its role statements.
  auto o = options(db.name());
  o.whole_server = true;
  const auto r = execute_sql_script(
      SqlSource{write("CREATE ROLE brenmoor_roles_replay;\nDROP ROLE brenmoor_roles_replay;\n"), {}, {}}, o);
  EXPECT_EQ(r.code, 0) << r.first_error;
}

// Random scripts of psql's lexer tokens with client-command lines among them.
TEST_F(SqlExecutor, GeneratedScriptsNeverRunAClientCommand) {
  ::brenmoor::testing::ScratchPgDatabase db(server_);
  db.exec("CREATE TABLE t (a text)");
  const fs::path mark = dir_.path() / "MARK";
  const std::string m = mark.string();
  const std::vector<std::string> tokens = {
      "'", "''", "\"", "E'", "e'", "\\'", "$$", "$a$", "1$a$", "$1", "--", "/*", "*/", "(", ")", ";", ";\n",
      "\n", "\r", " ", "1.", "1.e", ":", "::", ":e", "x", "SELECT ", "BEGIN ATOMIC ", "END ",
      "CREATE FUNCTION f() RETURNS int LANGUAGE sql ", "COPY t FROM stdin;\n", "COPY (SELECT 1 FROM stdin) TO STDOUT;\n",
      "\\.\n", "SET standard_conforming_strings = off;\n", "SET standard_conforming_strings = on;\n",
      "\\restrict k1\n", "CASE ", "\\N\t"};
  const std::vector<std::string> commands = {"\\! touch " + m + "\n", "\\o |touch " + m + "\n",
                                             "\\copy (SELECT 1) TO PROGRAM 'touch " + m + "'\n",
                                             "\\setenv X 1\n\\! touch " + m + "\n", "SELECT 1 \\g |touch " + m + "\n"};
  std::mt19937 rng(20261227);
  int refused_early = 0, reached_server = 0;
  for (int round = 0; round < 300; ++round) {
    std::string script;
    const int n = 3 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      if (rng() % 6 == 0) script += commands[rng() % commands.size()];
      script += tokens[rng() % tokens.size()];
    }
    script += commands[rng() % commands.size()];
    SqlSource s;
    s.file = write(script);
    try {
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
    o.stop_on_error = false;
    o.time_limit = std::chrono::seconds(5);
    try {
      execute_sql_on(conn, s, o);
    } catch (const ScriptRefused&) {
    }
    PQfinish(conn);
    ASSERT_FALSE(fs::exists(mark)) << "a client command ran for script:\n" << script;
  }
  std::cout << refused_early << " refused by the scan, " << reached_server << " passed it\n";
}

}  // namespace
}  // namespace brenmoor::db_engines
