// The adapter contract against the real PostgreSQL and MariaDB test servers, and a PostgreSQL dump
// and restore through the client programs chosen for the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/translations.h"
#include "db_engines/child_process.h"
#include "db_engines/factory.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/postgres/db_size.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/safe_clients.h"
#include "db_engines/script_guard.h"
#include "base/pg_limits.h"
#include <sys/stat.h>
#include "db_engines/test_helpers.h"
#include "support/server_credentials.h"

namespace brenmoor::db_engines {
namespace {

namespace bt = ::brenmoor::testing;
using testing::ScratchDir;

using ::brenmoor::testing::credentials_of;

// A second client session on `db` that the test can probe and that reports its own session id.
class SecondSession {
 public:
  // The tests own sessions through a unique_ptr to this base, so the destructor must be virtual
  // for the derived class to close its client connection.
  virtual ~SecondSession() = default;
  // The number the server itself gives the session: a backend process id on PostgreSQL, a thread
  // id on MySQL. It is what SessionRow::pid is compared with and what terminate_connection takes.
  virtual long long id() = 0;
  // Asks the server with a real query. A session the server has ended still looks open from the
  // client's side until something is sent over it, so a look at the local handle would not do.
  virtual bool alive() = 0;
};

// Uses raw libpq instead of the adapter, so the session under observation does not depend on the
// code under test. The constructor does not report a failed connection; a caller learns of it from
// alive(), which then returns false, and should assert that before using id().
class PgSession : public SecondSession {
 public:
  PgSession(const bt::ServerParams& s, const std::string& db) {
    const std::string port = std::to_string(s.port);
    // The two arrays run in parallel and both end with nullptr, which is how libpq finds their
    // length. The final 0 in the call turns off expansion of dbname, so a database name containing
    // "=" is taken as a name and not as a connection string. The port needs a named string because
    // its c_str() must stay valid until the call returns.
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* vals[] = {s.host.c_str(),     port.c_str(), s.user.c_str(),
                          s.password.c_str(), db.c_str(),   nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
  }
  ~PgSession() override { PQfinish(conn_); }
  long long id() override { return PQbackendPID(conn_); }
  bool alive() override {
    // On a lost connection PQexec may return null; PQresultStatus reports that as a fatal error
    // and PQclear accepts it, so the false result needs no branch of its own.
    PGresult* r = PQexec(conn_, "SELECT 1");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }

 private:
  PGconn* conn_;
};

// The MySQL counterpart, with the same contract: a failed connect shows up as alive() returning
// false. Automatic reconnect is not turned on here; with it, the probe of a killed session would
// quietly open a new one and the termination test would never see it end.
class MySession : public SecondSession {
 public:
  MySession(const bt::ServerParams& s, const std::string& db) {
    m_ = mysql_init(nullptr);
    mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), db.c_str(), s.port, nullptr,
                       0);
  }
  ~MySession() override { mysql_close(m_); }
  long long id() override { return static_cast<long long>(mysql_thread_id(m_)); }
  bool alive() override {
    if (mysql_query(m_, "SELECT 1") != 0) return false;
    // The result has to be fetched and freed even though its value is of no interest. A result
    // left pending makes the next query on this handle fail as out of sync, and alive() is called
    // in a loop.
    mysql_free_result(mysql_store_result(m_));
    return true;
  }

 private:
  MYSQL* m_;
};

// One engine's side of the contract table.
struct Engine {
  // Holds the test parameter, "postgres" or "mysql". The methods below compare it with "postgres"
  // and treat anything else as MySQL, so a third engine would need a branch in each of them.
  std::string name;
  bt::ServerParams server;
  // make_db_with_rows fills one of these two, according to the engine. The scratch database is
  // held as long as the Engine object, so the name returned from there must not be used after the
  // Engine is gone.
  std::unique_ptr<bt::ScratchPgDatabase> pg_db;
  std::unique_ptr<bt::ScratchMysqlDatabase> my_db;

  // Builds the data the dump test counts. PostgreSQL gets 37 rows and a view whose column n is the
  // row count; MySQL gets 4 rows plus a trigger, an audit table and a procedure, because the
  // import has to carry those over as well. A second call on the same Engine replaces the database
  // made by the first.
  std::string make_db_with_rows() {
    if (name == "postgres") {
      pg_db = std::make_unique<bt::ScratchPgDatabase>(server);
      pg_db->exec(
          "CREATE TABLE t (id int primary key, note text); INSERT INTO t SELECT g, 'row ' || g FROM "
          "generate_series(1, 37) g; CREATE VIEW v AS SELECT count(*) AS n FROM t;");
      return pg_db->name();
    }
    my_db = std::make_unique<bt::ScratchMysqlDatabase>(server);
    my_db->exec("CREATE TABLE t (id int primary key, note text) CHARACTER SET utf8mb4");
    my_db->exec("CREATE TABLE audit (n int)");
    // The trigger must exist before the rows go in. Inserting 4 rows then leaves 4 rows in audit,
    // the starting number for the check after the import.
    my_db->exec("CREATE TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW INSERT INTO audit VALUES (NEW.id)");
    my_db->exec("CREATE PROCEDURE p_count() SELECT COUNT(*) FROM t");
    // Row 4 holds letters outside ASCII, so a wrong character set anywhere between dump and import
    // changes its text. The table is declared utf8mb4 to store them whatever the server's default
    // is.
    my_db->exec("INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c'),(4,'zażółć')");
    return my_db->name();
  }
  // The scalar helpers return text. std::stoll throws on text that does not start with a number,
  // so a query giving an empty answer ends the test with an exception instead of counting as 0.
  long long count(const std::string& db, const std::string& sql) {
    return std::stoll(name == "postgres" ? bt::pg_scalar(server, sql, db)
                                         : bt::mysql_scalar(server, sql, db));
  }
  std::unique_ptr<SecondSession> second_session(const std::string& db) {
    if (name == "postgres") return std::make_unique<PgSession>(server, db);
    return std::make_unique<MySession>(server, db);
  }
};

class AdapterContract : public ::testing::TestWithParam<std::string> {
 protected:
  // Returns false when no server is configured for the engine, leaving e.server at its defaults;
  // REQUIRE_ENGINE turns that into a failure or a skip before the test body goes on.
  bool load(Engine& e) {
    e.name = GetParam();
    auto s = e.name == "postgres" ? bt::pg_server() : bt::mysql_server();
    if (!s) return false;
    e.server = *s;
    return true;
  }
};

// Has to be a macro: FAIL and GTEST_SKIP return from the function they are written in, so from a
// helper they would leave the helper and let the test run on without a server. It also declares
// the Engine in the test's own scope. With servers_required() true a missing server is a failure,
// otherwise a skip.
#define REQUIRE_ENGINE(e)                                                       \
  Engine e;                                                                     \
  if (!load(e)) {                                                               \
    if (bt::servers_required()) FAIL() << GetParam() << " test server missing"; \
    GTEST_SKIP() << "no " << GetParam() << " test server";                      \
  }

// A loopback port with a listener; left alone, it accepts nothing and never answers.
class LoopbackListener {
 public:
  // The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one. Once
  // listen has been called, the kernel completes TCP handshakes from the backlog without an
  // accept. A client therefore connects successfully and then waits for a reply that does not
  // come, which a closed port cannot imitate.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The chosen port is known only after bind, so it is read back here and converted from network
    // byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_P(AdapterContract, TestConnection) {
  REQUIRE_ENGINE(e);
  LoopbackListener silent;
  // Each case starts from a fresh copy of the good credentials and changes it, so no case inherits
  // the change of another. The silent-server case captures the listener by reference because its
  // port is known only at run time; the listener has to outlive the loop.
  struct Case {
    std::string what;
    std::function<void(Credentials&)> change;
    bool quick;
    bool ok;
  };
  const Case cases[] = {
      {"good", [](Credentials&) {}, false, true},
      {"good quick", [](Credentials&) {}, true, true},
      {"wrong password", [](Credentials& c) { c.password = "wrong-Secret-9"; }, false, false},
      {"closed port", [](Credentials& c) { c.port = 1; }, true, false},
      {"silent server, quick", [&](Credentials& c) { c.port = silent.port(); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Credentials creds = credentials_of(e.server);
    c.change(creds);
    auto adapter = get_adapter(e.name, creds);
    // The clock starts after the adapter is built, so the limit applies to test_connection alone.
    // A steady clock keeps a wall-clock correction from failing or passing the check by chance.
    const auto start = std::chrono::steady_clock::now();
    auto r = adapter->test_connection(c.quick);
    EXPECT_EQ(r.ok, c.ok) << r.message;
    if (c.ok) {
      EXPECT_EQ(r.message, "OK");
    } else {
      EXPECT_FALSE(r.message.empty());
      // The text is sent in the wrong-password case alone; there it proves that the refusal does
      // not repeat the password. In the other failing cases the search finds nothing by
      // construction.
      EXPECT_EQ(r.message.find("wrong-Secret-9"), std::string::npos);
    }
    if (c.quick) {
      // A quick probe must return within 3.5 seconds whatever the peer does. The silent server is
      // the demanding case: the TCP connection succeeds, so a limit on the handshake alone would
      // not end the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
    }
  }
}

TEST_P(AdapterContract, ListDatabasesLeavesSystemOnesOut) {
  REQUIRE_ENGINE(e);
  const std::string db = e.make_db_with_rows();
  auto adapter = get_adapter(e.name, credentials_of(e.server));
  auto names = adapter->list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), db), names.end());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string sys : {"postgres", "template0", "template1", "mysql", "information_schema",
                                "performance_schema", "sys", "Brenmoor"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), sys), names.end()) << sys;
  }
  // A failure is an error, never an empty list.
  Credentials bad = credentials_of(e.server);
  bad.port = 1;
  EXPECT_THROW(get_adapter(e.name, bad)->list_databases(), std::exception);
}

// Opens a session outside the adapter, finds it in the adapter's list, terminates it and watches
// it end. The session must be open before the list is taken, hence the alive() assertion first; it
// also catches a connection that failed in the constructor.
TEST_P(AdapterContract, ListAndTerminateASecondSession) {
  REQUIRE_ENGINE(e);
  const std::string db = e.make_db_with_rows();
  auto session = e.second_session(db);
  ASSERT_TRUE(session->alive());
  auto adapter = get_adapter(e.name, credentials_of(e.server));
  auto rows = adapter->list_active_connections();
  // Matched by the server's session id and not by user or database, since other sessions may share
  // both.
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const SessionRow& r) { return r.pid == session->id(); });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->dbname, db);
  EXPECT_EQ(it->user, e.server.user);
  EXPECT_TRUE(it->started && !it->started->empty());
  // Sessions on the maintenance database "postgres" must not be offered in the list, where they
  // could be picked for termination.
  for (const auto& r : rows) EXPECT_NE(r.dbname, "postgres");

  EXPECT_TRUE(adapter->terminate_connection(session->id()));
  bool gone = false;
  // A true result means that the server accepted the request; the session itself ends a little
  // later. The probe is therefore repeated up to 50 times, 100 ms apart, about 5 seconds in all,
  // and the loop leaves as soon as the session is gone.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !session->alive();
    if (!gone) ::usleep(100 * 1000);
  }
  EXPECT_TRUE(gone);
  // The engines differ for an id that does not exist: PostgreSQL answers false, while the KILL of
  // MySQL is an error that the adapter throws. 2000000000 still fits a 32-bit integer but lies far
  // above the process ids Linux hands out, so no real session is hit.
  if (e.name == "postgres") {
    EXPECT_FALSE(adapter->terminate_connection(2000000000));
  } else {
    EXPECT_THROW(adapter->terminate_connection(2000000000), std::runtime_error);  // unknown thread id
  }
}

// ---- PostgreSQL through the chosen client programs ----

PgToolSelection chosen_tools(const bt::ServerParams& s) {
  // The request carries full log-in details, not just the host, because the choice of programs
  // depends on the server's major version and that has to be asked from the server.
  PgToolsRequest rq;
  rq.base_dir = program_folder().string();
  rq.host = s.host;
  rq.port = std::to_string(s.port);
  rq.user = s.user;
  rq.password = s.password;
  return resolve_pg_tools(rq);
}

// Builds the argument list as program, caller's options, then connection arguments, and passes the
// password through the environment so that it does not appear on the command line. Standard output
// goes either to stdout_file or into the result: giving a file name turns capturing off. A
// database name that pg_client_connection_args refuses throws here, before a program is started.
ChildResult run_pg_tool(const bt::ServerParams& s, const std::string& program, std::vector<std::string> args,
                        const std::string& db, const std::string& stdout_file = {}) {
  ChildRequest rq;
  rq.argv = {program};
  for (auto& a : args) rq.argv.push_back(a);
  for (auto& a : pg_client_connection_args(credentials_of(s), db)) rq.argv.push_back(a);
  rq.env = _pg_subprocess_env(s.password);
  rq.stdout_file = stdout_file;
  rq.capture_stdout = stdout_file.empty();
  rq.timeout = std::chrono::seconds(60);
  return run_child(rq);
}

std::string trim_copy_for_test(std::string s) {
  // Works on blank input too. For "\n" the first search returns npos and erase empties the string;
  // the second search also returns npos, npos + 1 wraps to 0, and erasing from 0 in an empty
  // string is allowed. psql prints such a lone newline for an empty result.
  s.erase(0, s.find_first_not_of(" \n\t"));
  s.erase(s.find_last_not_of(" \n\t") + 1);
  return s;
}

// Runs one statement while connected to "postgres", since PostgreSQL does not drop the database a
// session is connected to. CREATE and DROP DATABASE also refuse to run inside a transaction block,
// so sql should hold a single statement: several in one -c string would share a transaction.
ChildResult psql_c(const bt::ServerParams& s, const PgToolSelection& t, const std::string& sql) {
  auto opts = psql_safe_options();
  // With -t psql prints rows without header and footer. The callers look for the character '1' in
  // the output, and a footer such as "(1 row)" would contain it as well.
  opts.insert(opts.end(), {"-t", "-c", sql});
  return run_pg_tool(s, t.psql, opts, "postgres");
}

// PostgreSQL goes through the statement builders and psql, MySQL through the adapter's
// DatabaseLifecycle interface; both are checked with the same list_databases call. The dash in the
// name makes the test depend on quoting, because an unquoted Sales-2024 is a syntax error in both
// engines.
TEST_P(AdapterContract, CreateAndDropDatabase) {
  REQUIRE_ENGINE(e);
  const std::string db = bt::unique_name("Sales-2024");
  auto adapter = get_adapter(e.name, credentials_of(e.server));
  auto listed = [&] {
    auto n = adapter->list_databases();
    return std::find(n.begin(), n.end(), db) != n.end();
  };
  if (e.name == "postgres") {
    const auto tools = chosen_tools(e.server);
    auto r = psql_c(e.server, tools, _pg_psql_c_create_database(db));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(psql_c(e.server, tools, _pg_psql_c_select_datname_exists(db)).stdout_text.find('1') !=
                  std::string::npos,
              true);
    EXPECT_TRUE(listed());
    // PostgreSQL refuses to drop a database that still has sessions, so terminating them comes
    // before the drop. Here there may be none; the query then returns no rows and still exits with
    // 0.
    EXPECT_EQ(psql_c(e.server, tools, _pg_psql_c_terminate_backends(db)).exit_code, 0);
    EXPECT_EQ(psql_c(e.server, tools, _pg_psql_c_drop_database(db)).exit_code, 0);
    EXPECT_EQ(psql_c(e.server, tools, _pg_psql_c_drop_database(db)).exit_code, 0);  // absent: no error
    EXPECT_EQ(trim_copy_for_test(psql_c(e.server, tools, _pg_psql_c_select_datname_exists(db)).stdout_text),
              "");
  } else {
    // Creating and dropping is an optional interface beside the adapter's base class, so it is
    // found by dynamic_cast; null means the adapter does not offer it.
    auto* life = dynamic_cast<DatabaseLifecycle*>(adapter.get());
    ASSERT_NE(life, nullptr);
    life->create_database(db);
    life->create_database(db);  // exists: no error
    EXPECT_TRUE(listed());
    life->drop_database(db);
    life->drop_database(db);  // absent: no error
  }
  EXPECT_FALSE(listed());
}

// The names the backup takes reach PostgreSQL quoted: real psql makes, finds and drops exactly
// that database, and a quote in the name never ends the statement.
TEST(PgNamedStatements, NamesOfAnyFormAreQuotedForRealPsql) {
  BRENMOOR_REQUIRE_PG(pg);
  const auto tools = chosen_tools(pg);
  const std::string tag = bt::unique_name("q");
  // The tag keeps names unique between runs. The last name is the sharp one: if its double quote
  // ended the identifier, the rest would read as a DROP DATABASE followed by a comment. Correct
  // quoting doubles the quote and the whole text stays one name.
  for (const std::string& name : {"Sales DB " + tag, "zamówienia " + tag, "1shop" + tag, "it's " + tag,
                                  "x\";DROP DATABASE postgres;--" + tag}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(psql_c(pg, tools, _pg_psql_c_create_database(name)).exit_code, 0);
    EXPECT_NE(psql_c(pg, tools, _pg_psql_c_select_datname_exists(name)).stdout_text.find('1'), std::string::npos);
    EXPECT_EQ(psql_c(pg, tools, _pg_psql_c_drop_database(name)).exit_code, 0);
    EXPECT_EQ(trim_copy_for_test(psql_c(pg, tools, _pg_psql_c_select_datname_exists(name)).stdout_text), "");
  }
  EXPECT_NE(psql_c(pg, tools, "SELECT 1 FROM pg_database WHERE datname = 'postgres'").stdout_text.find('1'),
            std::string::npos);
}

// Dumps a filled database and loads the file into a second, empty one, then compares the two.
// PostgreSQL uses pg_dump and run_psql_script directly; MySQL uses the adapter's SqlScriptTransfer
// interface.
TEST_P(AdapterContract, DumpAndImportIntoANewDatabase) {
  REQUIRE_ENGINE(e);
  const std::string src = e.make_db_with_rows();
  ScratchDir dir;
  const std::string dump = (dir.path() / "dump.sql").string();
  std::string target;
  std::unique_ptr<bt::ScratchPgDatabase> pg_target;
  std::unique_ptr<bt::ScratchMysqlDatabase> my_target;
  if (e.name == "postgres") {
    const auto tools = chosen_tools(e.server);
    // The test is tied to a PostgreSQL 15 server with version 15 client programs installed; moving
    // the test server to another major means changing this number here and in the version tests
    // below.
    ASSERT_EQ(tools.client_major, 15);
    ASSERT_EQ(tools.selection_reason, "exact_major");
    // No output file is among the options, so pg_dump writes the dump to standard output and
    // run_pg_tool sends it to the file. --no-owner leaves out ownership statements, so the restore
    // does not depend on the source's roles.
    auto r = run_pg_tool(e.server, tools.pg_dump, {"--no-owner"}, src, dump);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    pg_target = std::make_unique<bt::ScratchPgDatabase>(e.server);
    target = pg_target->name();
    // A real dump (COPY data, dollar-quoted bodies) passes the script check.
    ChildRequest limits;
    limits.timeout = std::chrono::seconds(60);
    run_psql_script(tools.psql, credentials_of(e.server), target, dump, limits);
    EXPECT_EQ(e.count(target, "SELECT COUNT(*) FROM t"), e.count(src, "SELECT COUNT(*) FROM t"));
    // The view counts the rows of the target when it is queried, so 37 shows that both its
    // definition and the table's data arrived.
    EXPECT_EQ(e.count(target, "SELECT n FROM v"), 37);
  } else {
    auto adapter = get_adapter(e.name, credentials_of(e.server));
    auto* io = dynamic_cast<SqlScriptTransfer*>(adapter.get());
    ASSERT_NE(io, nullptr);
    io->export_database_sql(src, dump);
    my_target = std::make_unique<bt::ScratchMysqlDatabase>(e.server);
    target = my_target->name();
    std::vector<int> seen;
    io->script_origin = {true, target};  // the panel's own dump of a live database
    io->execute_sql_file(target, dump, [&](int p, const std::string&) { seen.push_back(p); });
    // Progress is reported exactly twice for a successful import, 10 at the start and 100 at the
    // end; another step in between would have to be added here.
    EXPECT_EQ(seen, (std::vector<int>{10, 100}));
    EXPECT_EQ(e.count(target, "SELECT COUNT(*) FROM t"), e.count(src, "SELECT COUNT(*) FROM t"));
    // The trigger and the routine came along: a new row fires the trigger.
    bt::mysql_exec(e.server, "INSERT INTO t VALUES (5, 'e')", target);
    // The dump brings the 4 audit rows, and the new row's trigger adds one: 4 + 1 = 5. If the
    // trigger also fired while the import loaded t, the number would be higher; without the
    // trigger it would stay at 4.
    EXPECT_EQ(e.count(target, "SELECT COUNT(*) FROM audit"), 5);
    EXPECT_EQ(
        e.count(target, "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()"),
        1);
    EXPECT_EQ(bt::mysql_scalar(e.server, "SELECT note FROM t WHERE id = 4", target), "zażółć");
  }
}

// The values are the names get_adapter takes; "mysql" also stands for MariaDB. The position
// becomes the suffix of the test name, so a filter on .../0 selects PostgreSQL and .../1 MySQL.
INSTANTIATE_TEST_SUITE_P(Engines, AdapterContract, ::testing::Values("postgres", "mysql"));

// ---- hostile names on the real servers ----

TEST(HostileNames, NeverChangeWhatAConnectionOrCommandDoes) {
  BRENMOOR_REQUIRE_MYSQL(my);
  BRENMOOR_REQUIRE_PG(pg);
  MysqlAdapter adapter(credentials_of(my));
  // Each name would mean something else if passed on raw: a leading dash reads as an option, "="
  // starts a connection string, a backtick ends a quoted MySQL identifier, a backslash escapes,
  // and ".." is a path.
  for (const std::string name : {"-x", "a=b host=evil", "a`b", "a\\b", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(pg_client_connection_args(credentials_of(pg), name), std::invalid_argument);
    EXPECT_THROW(_pg_psql_c_create_database(name), std::invalid_argument);
    // The MySQL adapter is not held to refusing this name, whose "=" and blank have a meaning in a
    // PostgreSQL connection string.
    if (name != "a=b host=evil") {
      EXPECT_THROW(adapter.create_database(name), std::invalid_argument);
      EXPECT_THROW(adapter.drop_database(name), std::invalid_argument);
    }
  }
  // "a`b" is not quietly turned into "ab": that database stays untouched.
  bt::ScratchMysqlDatabase ab(my);
  // Puts a backtick into the name of a database that exists: "abcdef" would become "abc`def". Code
  // that stripped the character instead of refusing the name would arrive at the real database and
  // drop it, which the listing afterwards would show.
  const std::string hostile = ab.name().substr(0, 3) + "`" + ab.name().substr(3);
  EXPECT_THROW(adapter.drop_database(hostile), std::invalid_argument);
  auto names = adapter.list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), ab.name()), names.end());
}

TEST(HostileNames, ScriptCannotRunCommandsOnThePanelHost) {
  BRENMOOR_REQUIRE_MYSQL(my);
  bt::ScratchMysqlDatabase db(my);
  ScratchDir dir;
  const auto marker = dir.path() / "ran";
  const auto script = dir.path() / "evil.sql";
  // Tries both spellings of the mysql client's shell command, "\!" and "system"; either one
  // running would leave the marker file. The stream is a temporary, so it is flushed and closed at
  // the end of this statement, before the client opens the script.
  std::ofstream(script) << "CREATE TABLE x (a int);\n\\! touch " << marker.string() << "\nsystem touch "
                        << marker.string() << "\n";
  MysqlAdapter adapter(credentials_of(my));
  EXPECT_THROW(adapter.execute_sql_file(db.name(), script.string()), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HostileNames, PsqlScriptCannotReachThePanelHost) {
  BRENMOOR_REQUIRE_PG(pg);
  bt::ScratchPgDatabase db(pg);
  ScratchDir dir;
  const auto tools = chosen_tools(pg);
  const auto marker = dir.path() / "ran";
  const auto copied = dir.path() / "copied";
  // The file has to exist, so that a \copy that got through would really load something and a
  // failure could not be put down to a missing file.
  std::ofstream(dir.path() / "secret.txt") << "host secret\n";
  struct Case {
    std::string what;
    std::string script;
  };
  const Case cases[] = {
      {"shell escape", "CREATE TABLE x (a text);\n\\! touch " + marker.string() + "\n"},
      {"client-side copy in", "CREATE TABLE y (a text);\n\\copy y from '" + (dir.path() / "secret.txt").string() + "'\n"},
      {"client-side copy out", "\\copy (SELECT 1) to '" + copied.string() + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto script = dir.path() / "evil.sql";
    std::ofstream(script, std::ios::trunc) << c.script;
    ChildRequest limits;
    limits.timeout = std::chrono::seconds(30);
    // The exact type matters: ScriptRefused comes from the check of the script, while a failure of
    // psql itself would mean that the program had already been started.
    EXPECT_THROW(run_psql_script(tools.psql, credentials_of(pg), db.name(), script, limits), ScriptRefused);
    // Refused before psql ran: not even the SQL before the command reached the server.
    EXPECT_EQ(bt::pg_scalar(pg, "SELECT count(*) FROM pg_class WHERE relname IN ('x', 'y')", db.name()), "0");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(copied));
}

TEST(HostileNames, MysqlScriptCannotReadHostFiles) {
  BRENMOOR_REQUIRE_MYSQL(my);
  bt::ScratchMysqlDatabase db(my);
  ScratchDir dir;
  const auto secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "host secret\n";
  ::chmod(dir.path().c_str(), 0755);
  const auto script = dir.path() / "evil.sql";
  // The table is created first so that the refusal can come from the LOAD DATA statement alone.
  // Unlike the psql scripts above, this one is not turned down before it runs: the count
  // afterwards needs loot to exist, so the first statement did reach the server and the second
  // loaded nothing.
  std::ofstream(script) << "CREATE TABLE loot (line text);\nLOAD DATA LOCAL INFILE '" << secret.string()
                        << "' INTO TABLE loot;\n";
  MysqlAdapter adapter(credentials_of(my));
  EXPECT_THROW(adapter.execute_sql_file(db.name(), script.string()), std::runtime_error);
  EXPECT_EQ(bt::mysql_scalar(my, "SELECT COUNT(*) FROM loot", db.name()), "0");
  const auto opts = mysql_safe_options(resolve_mysql_client());
  EXPECT_NE(std::find(opts.begin(), opts.end(), "--local-infile=0"), opts.end());
}

// ---- time-outs: a lock wait on the real server ends; nothing runs later ----

class ShortStatementLimit {
 public:
  // Overrides a limit shared by the whole process and sets it back to 0 in the destructor, so the
  // override ends even when an assertion leaves the test early. Connections meant to feel the
  // limit must be opened inside its scope.
  explicit ShortStatementLimit(int ms) { base::set_panel_statement_timeout_ms_for_tests(ms); }
  ~ShortStatementLimit() { base::set_panel_statement_timeout_ms_for_tests(0); }
};

TEST(Timeouts, PgLockWaitEndsWithTheStatementLimit) {
  BRENMOOR_REQUIRE_PG(pg);
  bt::ScratchPgDatabase db(pg);
  db.exec("CREATE TABLE held (a int)");
  PgParams p{{"host", pg.host}, {"port", std::to_string(pg.port)}, {"user", pg.user},
             {"password", pg.password}, {"dbname", db.name()}};
  // The lock holder is opened with the transfer limits and before the short limit is set, so it
  // cannot time out itself. The transaction is never committed and keeps the lock until the end of
  // the test; locals are destroyed in reverse order, so it ends before its connection closes.
  auto holder = pg_connect(p, base::transfer_limits());
  pqxx::work lock_tx(*holder);
  lock_tx.exec("LOCK TABLE public.held IN ACCESS EXCLUSIVE MODE");  // the panel's sessions see pg_catalog only
  ShortStatementLimit limit(300);
  auto conn = pg_connect(credentials_of(pg), db.name());
  try {
    pqxx::nontransaction tx(*conn);
    tx.exec("SELECT count(*) FROM public.held");
    FAIL() << "the lock wait did not end";
  } catch (const pqxx::sql_error& e) {
    EXPECT_EQ(e.sqlstate(), "57014") << e.what();  // query_canceled: statement_timeout
  }
  // Dumps and imports carry no statement limit.
  auto transfer = pg_connect(credentials_of(pg), db.name(), base::transfer_limits());
  pqxx::nontransaction t2(*transfer);
  // "0" is how PostgreSQL shows a switched-off limit. The 300 ms override is still in force at
  // this point, so the result shows that transfer_limits takes precedence over it.
  EXPECT_EQ(t2.exec("SHOW statement_timeout")[0][0].as<std::string>(), "0");
}

TEST(Timeouts, MysqlLockWaitEndsAndTheDropNeverHappensLater) {
  BRENMOOR_REQUIRE_MYSQL(my);
  bt::ScratchMysqlDatabase db(my);
  db.exec("CREATE TABLE held (a int)");
  MYSQL* holder = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(holder, my.host.c_str(), my.user.c_str(), my.password.c_str(), db.name().c_str(),
                               static_cast<unsigned>(my.port), nullptr, 0),
            nullptr)
      << mysql_error(holder);
  // The held table lock makes DROP DATABASE wait, since dropping the database means dropping this
  // table.
  ASSERT_EQ(mysql_query(holder, "LOCK TABLES held WRITE"), 0) << mysql_error(holder);
  {
    // MySQL takes its lock wait limit in whole seconds, so 1000 ms is the natural small value: it
    // becomes exactly 1 second, while 300 ms would be rounded up to the same.
    ShortStatementLimit limit(1000);
    MysqlAdapter adapter(credentials_of(my));
    try {
      adapter.drop_database(db.name());
      FAIL() << "the lock wait did not end";
    } catch (const std::runtime_error& e) {
      // Leaves out the first letter so that both "Lock wait timeout" and "lock wait timeout"
      // match.
      EXPECT_NE(std::string(e.what()).find("ock wait timeout"), std::string::npos) << e.what();
    }
  }
  // Released only after the failed drop has returned and its adapter is gone. A drop still queued
  // on the server would get the lock now and go through, and the listing below would miss the
  // database.
  mysql_query(holder, "UNLOCK TABLES");
  mysql_close(holder);
  MysqlAdapter adapter(credentials_of(my));
  auto names = adapter.list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), db.name()), names.end());
}

// ---- PostgreSQL connections and version ----

TEST(PgConnectReal, OpensWithUtf8AndReportsFailures) {
  BRENMOOR_REQUIRE_PG(pg);
  PgParams p{{"host", pg.host},
             {"port", std::to_string(pg.port)},
             {"user", pg.user},
             {"password", pg.password},
             {"dbname", "postgres"}};
  auto conn = pg_connect(p);
  pqxx::nontransaction tx(*conn);
  // The parameters above do not mention an encoding, so UTF8 here comes from the defaults
  // pg_connect adds.
  EXPECT_EQ(tx.exec("SHOW client_encoding")[0][0].as<std::string>(), "UTF8");
  p["password"] = "wrong-Secret-9";
  try {
    pg_connect(p);
    FAIL();
  } catch (const PgConnectionError& e) {
    const std::string text = safe_pg_error_message(e);
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-Secret-9"), std::string::npos);
  }
  // A database name is a value: "=" and blanks in it cannot add a host or another parameter.
  p["password"] = pg.password;
  p["dbname"] = "postgres host=203.0.113.1";
  try {
    pg_connect(p);
    FAIL();
  } catch (const PgConnectionError& e) {
    // This answer can come only from a server that was reached and looked up the whole text as a
    // database name. Had the text been parsed as parameters, the connection would have gone to the
    // other host and failed differently.
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
}

// A peer on loopback that refuses every log-in the way a Polish Windows server does: with an
// ErrorResponse whose text is in Windows-1250.
class Cp1250RefusingPeer {
 public:
  Cp1250RefusingPeer() : listener_() {
    // Started in the constructor body, when listener_ and stop_ are already initialised; serve()
    // uses both from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~Cp1250RefusingPeer() {
    // Must be set before the waking connection is made. serve() checks it right after accept
    // returns; set later, the thread could take the connection for a client, finish with it and
    // block in accept again, and join would wait for ever.
    stop_ = true;
    // Wake the accept with one connection of our own.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    // The thread uses listener_, so it has to be finished before the members are destroyed and the
    // socket is closed.
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  // TCP may deliver a message in pieces, so it reads on until n bytes are there. An end of the
  // stream or an error gives false, and the caller then drops the client.
  static bool read_n(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        break;
      }
      while (true) {
        char head[8];
        if (!read_n(c, head, 4)) break;
        // The packet starts with its length in network byte order, and that length counts its own
        // 4 bytes. The smallest one accepted is 8: 4 for the length and 4 for the code read below,
        // leaving a body of 4. A smaller value would make the body too short for the code, or wrap
        // len - 4 around; the upper bound keeps a stray value from allocating a huge buffer.
        uint32_t len = ntohl(*reinterpret_cast<uint32_t*>(head));
        if (len < 8 || len > 10000) break;
        std::string body(len - 4, '\0');
        if (!read_n(c, body.data(), body.size())) break;
        const uint32_t code = ntohl(*reinterpret_cast<const uint32_t*>(body.data()));
        if (code == 80877103u || code == 80877104u) {  // SSL or GSS encryption request: no
          ::write(c, "N", 1);
          // After the "N" the client stays on the same connection and sends its next packet, so
          // the loop reads again instead of closing.
          continue;
        }
        // The text is split after the first \xB3 because a hex escape takes in all hex digits that
        // follow: written in one piece, the "e" of "em" would become part of the escape.
        const std::string msg =
            "uwierzytelnianie has\xB3"
            "em nie powiod\xB3o si\xEA dla u\xBFytkownika";
        // An ErrorResponse is a row of fields, each a type letter, its text and a zero byte, with
        // one more zero at the end: S severity, C code, M message. The zeros are added as
        // characters because a zero inside a literal would cut the string short on conversion.
        std::string fields = std::string("SFATAL") + '\0' + "C28P01" + '\0' + "M" + msg + '\0' + '\0';
        // The length counts itself and the fields but not the leading "E", hence + 4.
        uint32_t n = htonl(static_cast<uint32_t>(fields.size() + 4));
        std::string packet = "E" + std::string(reinterpret_cast<char*>(&n), 4) + fields;
        ::write(c, packet.data(), packet.size());
        break;
      }
      ::close(c);
    }
  }
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PgConnectReal, RefusalInAWindowsCodePageGivesTheFixedMessage) {
  Cp1250RefusingPeer peer;
  PgParams p{{"host", "127.0.0.1"},
             {"port", std::to_string(peer.port())},
             {"user", "u"},
             {"password", "x"},
             {"dbname", "postgres"},
             {"sslmode", "disable"},
             {"gssencmode", "disable"}};
  try {
    pg_connect(p);
    FAIL();
  } catch (const PgConnectionError& e) {
    // The peer's bytes are not valid UTF-8, so pg_connect replaces them with the fixed text and
    // keeps the original error in cause. Encryption is switched off in the parameters above, so
    // the refusal is the peer's first answer.
    EXPECT_STREQ(e.what(), PG_UNREADABLE_CONNECT_MESSAGE);
    EXPECT_TRUE(e.cause);
    EXPECT_EQ(safe_pg_error_message(e), PG_UNREADABLE_CONNECT_MESSAGE);
  }
  // The adapter's own test passes the server's text on, decoded.
  Credentials c;
  c.host = "127.0.0.1";
  c.port = peer.port();
  auto r = PostgresAdapter(c).test_connection(true);
  EXPECT_FALSE(r.ok);
  // Here the Windows-1250 bytes are decoded instead of replaced: \xB3 becomes ł, \xEA becomes ę
  // and \xBF becomes ż.
  EXPECT_NE(r.message.find("uwierzytelnianie hasłem nie powiodło się dla użytkownika"), std::string::npos)
      << r.message;
}

TEST(PgVersionReal, DetectsAndCachesTheServerVersion) {
  BRENMOOR_REQUIRE_PG(pg);
  auto v = detect_server_pg_version(pg.host, std::to_string(pg.port), pg.user, pg.password);
  EXPECT_EQ(v.major, 15);
  auto tools = chosen_tools(pg);
  EXPECT_EQ(tools.server_major, 15);
  // The full path ties the test to the directory layout of Debian's PostgreSQL packages.
  EXPECT_EQ(tools.pg_dump, "/usr/lib/postgresql/15/bin/pg_dump");
  EXPECT_EQ(pg_selection_line(tools, "en"),
            "PostgreSQL server 15.x → using pg_dump 15 (matching major version).");
  EXPECT_EQ(check_server_status(pg.host, pg.port, pg.user, pg.password), "🟢 Online");
  // An unreachable server is an ordinary answer here, not an exception.
  EXPECT_EQ(check_server_status(pg.host, 1, pg.user, pg.password), "🔴 Offline");
}

TEST(PgToolWrapperReal, ProgramsAndProbeForAServer) {
  BRENMOOR_REQUIRE_PG(pg);
  const Credentials c = credentials_of(pg);
  const PgToolSettings none;
  // A ".exe" ending is dropped from the program name, and an empty name, two lines down, means
  // pg_dump.
  EXPECT_EQ(_pg_executable(none, "psql.exe", c), "/usr/lib/postgresql/15/bin/psql");
  EXPECT_EQ(_pg_executable(none, "pg_restore", c), "/usr/lib/postgresql/15/bin/pg_restore");
  EXPECT_EQ(_pg_executable(none, "", c), "/usr/lib/postgresql/15/bin/pg_dump");
  EXPECT_EQ(_pg_dumpall_executable(none, c), "/usr/lib/postgresql/15/bin/pg_dumpall");
  auto probe = _pg_probe_for_creds(none, c, std::nullopt, "pl");
  EXPECT_EQ(probe["server_major"], 15);
  EXPECT_EQ(probe["selection_reason"], "exact_major");
  EXPECT_EQ(probe["ok"], true);
  // The expected text is fetched by its key from the translation table, so rewording the Polish
  // translation does not break the test; changing the English key does.
  EXPECT_EQ(
      probe["message"],
      base::get_text("pl", "PostgreSQL server {srv}.x → using pg_dump {client} (matching major version).",
                     {{"srv", "15"}, {"client", "15"}}));
  // An unreachable server: no version, no line, still a usable choice.
  Credentials down = c;
  down.port = 1;
  probe = _pg_probe_for_creds(none, down, 424242);
  EXPECT_TRUE(probe["server_major"].is_null());
  EXPECT_EQ(probe["message"], "");
  EXPECT_EQ(probe["ok"], true);
}

TEST(PgToolWrapperReal, WithoutCredentialsTheGivenSettingsNameTheServer) {
  BRENMOOR_REQUIRE_PG(pg);
  // The panel's own server comes from the settings the caller passes, read through its lookup.
  const std::map<std::string, std::string> stored{{"db_host", pg.host},
                                                  {"db_port", std::to_string(pg.port)},
                                                  {"db_user", pg.user},
                                                  {"db_password", pg.password}};
  // The lookup returns nullopt for a key it does not hold, so a setting that is not stored can be
  // told from one stored as empty.
  const PgToolSettings settings = pg_tool_settings([&](const std::string& key) -> std::optional<std::string> {
    auto it = stored.find(key);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  });
  auto probe = _pg_probe_for_creds(settings, std::nullopt, 424243);
  EXPECT_EQ(probe["server_major"], 15);
  // Changing the port alone is enough to lose the server, which shows that the probe connects with
  // the settings it was given.
  PgToolSettings elsewhere = settings;
  elsewhere.db_port = "1";
  probe = _pg_probe_for_creds(elsewhere, std::nullopt, 424244);
  EXPECT_TRUE(probe["server_major"].is_null());
}

}  // namespace
// Every MySQL connection of the panel comes from one opener: no client file can be read by a
// LOAD DATA LOCAL a server or a script asks for, and lock waits end at the panel's limit.
TEST(ConnectionOpeners, MysqlConnectionsKeepClientFilesClosedAndTheLockWaitLimit) {
  BRENMOOR_REQUIRE_MYSQL(my);
  bt::ScratchMysqlDatabase db(my);
  MysqlConnectOptions o;
  o.database = db.name();
  auto m = open_mysql(credentials_of(my), o);
  ASSERT_EQ(mysql_query(m.get(), "CREATE TABLE t (a TEXT)"), 0) << mysql_error(m.get());
  ScratchDir dir;
  const auto secret = dir.path() / "secret.txt";
  std::ofstream(secret) << "top secret\n";
  const std::string load = "LOAD DATA LOCAL INFILE '" + secret.string() + "' INTO TABLE t";
  // The file exists and holds a line, so the refusal is about LOCAL loading itself. The count of 0
  // below confirms that nothing arrived.
  EXPECT_NE(mysql_query(m.get(), load.c_str()), 0);
  ASSERT_EQ(mysql_query(m.get(), "SELECT COUNT(*), @@SESSION.lock_wait_timeout FROM t"), 0) << mysql_error(m.get());
  MYSQL_RES* res = mysql_store_result(m.get());
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "0");
  // Milliseconds are rounded up to whole seconds: 1 ms gives (1 + 999) / 1000 = 1, 1000 ms gives 1
  // and 1001 ms gives 2. Rounding down would turn a short limit into 0 seconds.
  EXPECT_EQ(std::string(row[1]), std::to_string((base::panel_statement_timeout_ms() + 999) / 1000));
  mysql_free_result(res);
  Credentials wrong = credentials_of(my);
  // Appending makes the password wrong whatever the configured one is, even an empty one.
  wrong.password += "-wrong";
  EXPECT_THROW(open_mysql(wrong, o), std::runtime_error);
}

// The size probe goes through the one PostgreSQL opener: a real size, and 0 (never a hang or a throw)
// for a database that is not there.
TEST(ConnectionOpeners, PostgresSizeProbeUsesTheSharedOpener) {
  BRENMOOR_REQUIRE_PG(pg);
  bt::ScratchPgDatabase db(pg);
  const std::string port = std::to_string(pg.port);
  EXPECT_GT(_pg_database_size_bytes(pg.host, port, pg.user, pg.password, db.name()), 0);
  EXPECT_EQ(_pg_database_size_bytes(pg.host, port, pg.user, pg.password, db.name() + "_none"), 0);
  // The port arrives as text, so it may not be a number at all; that also gives 0 instead of an
  // exception.
  EXPECT_EQ(_pg_database_size_bytes(pg.host, "x1", pg.user, pg.password, db.name()), 0);
}

}  // namespace brenmoor::db_engines
