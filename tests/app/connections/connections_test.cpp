// The connection monitor against real PostgreSQL and MariaDB sessions: who sees which, and who
// may end which.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "app/auth/access.h"
#include "app/core/application.h"
#include "app/restore/mssql_server_model.h"
#include "app/setup/first_run.h"
#include "base/fernet.h"
#include "db_engines/engine_traits.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
using core::Json;
using brenmoor::testing::ServerParams;

namespace {

// Signs the cookies in as() and is given to the application in SetUp; with two different keys no
// request would count as signed in.
constexpr const char* kKey = "connections-test-session-key";

// Each test gets a new metadata database, one PostgreSQL and one MariaDB server row, and open
// client sessions that serve as targets for the panel. The metadata database lies on the same
// PostgreSQL server that is registered as "pg", so the panel's own sessions turn up among those it
// could list or end.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = brenmoor::testing::pg_server();
    auto my = brenmoor::testing::mysql_server();
    if (!pg || !my) {
      // Where the servers are required, a missing one fails the test instead of skipping it, so a
      // broken setup cannot pass as a quiet run.
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL or MariaDB test server missing";
      GTEST_SKIP() << "no PostgreSQL/MariaDB test server";
    }
    pg_ = *pg;
    my_ = *my;
    meta_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_);
    // The metadata server and name must be set before the schema is made, and the master key
    // before add_server, which seals the password it stores.
    md::db::set_metadata_database_name_for_tests(meta_->name());
    md::db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg_.host, pg_.port, pg_.user, pg_.password, meta_->name()});
    md::set_process_master_key(brenmoor::base::Fernet::generate_key());
    ASSERT_TRUE(md::ensure_application_schema(true));
    meta_->exec("INSERT INTO users (username, password_hash, role) VALUES ('root', 'x', 'admin')");
    pg_id_ = add_server("pg", "postgres", pg_);
    my_id_ = add_server("maria", "mysql", my_);
    pg_db_a_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_);
    pg_db_b_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_);
    my_db_ = std::make_unique<brenmoor::testing::ScratchMysqlDatabase>(my_);
    // One session in each database, so the database name alone tells the tests which session was
    // listed.
    pg_a_ = PQconnectdb(pg_db_a_->conninfo().c_str());
    pg_b_ = PQconnectdb(pg_db_b_->conninfo().c_str());
    pg_meta_ = PQconnectdb(meta_->conninfo().c_str());
    ASSERT_EQ(PQstatus(pg_a_), CONNECTION_OK);
    my_conn_ = mysql_init(nullptr);
    ASSERT_TRUE(mysql_real_connect(my_conn_, my_.host.c_str(), my_.user.c_str(), my_.password.c_str(),
                                   my_db_->name().c_str(), my_.port, nullptr, 0));
    auto cfg = core::web_config_for(kKey, false);
    cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = brenmoor::testing::source_dir() / "static";
    app_ = core::build_application(cfg, false);
    // The metadata database is new for each test, so a setup state remembered from an earlier one
    // is dropped before the first request.
    brenmoor::app::setup::clear_setup_state_cache();
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
    // The panel stops first, so that no request still uses the servers. The clients close before
    // their databases are dropped, because PostgreSQL refuses to drop a database with open
    // sessions. The null checks matter after a skip or an early failure, when only part of SetUp
    // has run.
    if (app_) app_->stop();
    for (PGconn* c : {pg_a_, pg_b_, pg_meta_})
      if (c) PQfinish(c);
    if (my_conn_) mysql_close(my_conn_);
    pg_db_a_.reset();
    pg_db_b_.reset();
    my_db_.reset();
    md::db::set_metadata_server(std::nullopt);
    md::db::set_metadata_database_name_for_tests("Brenmoor");
    meta_.reset();
  }
  // Registers a real test server with its working login, so the panel can open its own connections
  // to it. Returns the new row's id, which requests and allow lists use.
  int add_server(const std::string& name, const std::string& engine, const ServerParams& s) {
    md::db::Conn c = md::db::Conn::open(5);
    auto r = c.exec(
        "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6) RETURNING id",
        {md::db::txt(name), md::db::txt(engine), md::db::txt(s.host), md::db::num(s.port), md::db::txt(s.user),
         md::db::bin(md::seal_secret(s.password))});
    return std::stoi(*r[0][0]);
  }
  // No sign-in request is made: the rights under test are written straight into the signed cookie.
  // The Origin is the panel's own address, as a browser would send it.
  httplib::Headers as(const Json& session) {
    return {{"Cookie", "session=" + core::encode_session(session, kKey)},
            {"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  }
  Json admin() { return Json{{"user", "root"}, {"role", "admin"}}; }
  Json user(Json permissions) { return Json{{"user", "someone"}, {"role", "user"}, {"permissions", permissions}}; }
  //! Database names in the groups answered to this session.
  std::set<std::string> visible(const Json& session, const std::string& query = "") {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/connections" + query, as(session));
    EXPECT_EQ(r->status, 200) << r->body;
    std::set<std::string> out;
    const Json groups = Json::parse(r->body)["groups"];
    // groups is an object from a label to an array of sessions. A session in no database has no
    // string there and is entered as an empty name; several sessions in one database give one
    // entry.
    for (auto it = groups.begin(); it != groups.end(); ++it)
      for (const auto& e : it.value()) out.insert(e["database"].is_string() ? e["database"].get<std::string>() : "");
    return out;
  }
  // libpq keeps this number on the client side, so it can be read without a query and even after
  // the session has ended.
  long long pid_of(PGconn* c) { return PQbackendPID(c); }
  // Sends only the process id and the server id, so the panel has to find out for itself where the
  // session stands. The answer must be JSON for refusals too, or the parse throws.
  Json kill(const Json& session, long long pid, int server_id, int* status) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/kill_connection", as(session),
                    Json{{"pid", pid}, {"server_id", server_id}}.dump(), "application/json");
    *status = r->status;
    return Json::parse(r->body);
  }

  ServerParams pg_, my_;
  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> meta_, pg_db_a_, pg_db_b_;
  std::unique_ptr<brenmoor::testing::ScratchMysqlDatabase> my_db_;
  PGconn *pg_a_ = nullptr, *pg_b_ = nullptr, *pg_meta_ = nullptr;
  MYSQL* my_conn_ = nullptr;
  int pg_id_ = 0, my_id_ = 0;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

}  // namespace

// Other sessions may exist on the test servers, so a case states only which of the three databases
// must or must not show up, not the whole list.
TEST_F(Monitor, AllowListsDecideWhichSessionsAreListed) {
  const std::string a = pg_db_a_->name(), b = pg_db_b_->name(), m = my_db_->name();
  struct Case {
    const char* name;
    Json session;
    std::set<std::string> must_see, must_not_see;
  };
  // An entry in allowed_databases is the server id, a colon and the database name: with pg_id_ 1
  // and a database "x" it is "1:x". That opens a, but neither b on the same server nor m on the
  // other. In the last case the right to the section alone shows none of the three.
  const Case cases[] = {
      {"administrator", admin(), {a, b, m}, {}},
      {"every server, every database",
       user(Json{{"can_connections", true}, {"can_backup_restore", true}}), {a, b, m}, {}},
      {"PostgreSQL server only",
       user(Json{{"can_connections", true}, {"can_backup_restore", true}, {"allowed_servers", {pg_id_}}}), {a, b}, {m}},
      {"one database on one server",
       user(Json{{"can_connections", true},
                 {"can_backup_restore", true},
                 {"allowed_databases", {std::to_string(pg_id_) + ":" + a}}}),
       {a}, {b, m}},
      {"no database right", user(Json{{"can_connections", true}}), {}, {a, b, m}},
  };
  for (const auto& c : cases) {
    const auto seen = visible(c.session);
    for (const auto& d : c.must_see) EXPECT_TRUE(seen.count(d)) << c.name << ": " << d;
    for (const auto& d : c.must_not_see) EXPECT_FALSE(seen.count(d)) << c.name << ": " << d;
  }
  // Search and one server.
  EXPECT_EQ(visible(admin(), "?q=" + a.substr(0, a.size())), (std::set<std::string>{a}));
  // The server filter leaves out database a even for an administrator, because a lies on the
  // PostgreSQL server.
  EXPECT_FALSE(visible(admin(), "?server_id=" + std::to_string(my_id_)).count(a));
  // No section right: refused.
  httplib::Client cl("127.0.0.1", port_);
  // Signed in but without can_connections gives 403; no cookie at all, below, gives 401.
  EXPECT_EQ(cl.Get("/connections", as(user(Json{{"can_backup_restore", true}})))->status, 403);
  EXPECT_EQ(cl.Get("/connections")->status, 401);
}

TEST_F(Monitor, AServerThatCannotBeAskedIsNamedNotHidden) {
  md::db::Conn c = md::db::Conn::open(5);
  c.exec("INSERT INTO db_servers (name, engine, host, port, username) VALUES ('gone', 'postgres', '127.0.0.1', 1, 'x')");
  httplib::Client cl("127.0.0.1", port_);
  auto r = Json::parse(cl.Get("/connections", as(admin()))->body);
  // Port 1 refuses the connection, so exactly the added row is reported as failed, while the
  // sessions of the two real servers are still answered next to it.
  ASSERT_EQ(r["failed_servers"].size(), 1u);
  EXPECT_EQ(r["failed_servers"][0]["server"], "gone");
  EXPECT_FALSE(r["groups"].empty());
  // The metadata database itself failing is an error, not an empty list.
  md::db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg_.host, 1, pg_.user, pg_.password, meta_->name()});
  auto failed = cl.Get("/connections", as(admin()));
  // Without its metadata the panel cannot know which servers there are; an empty list with status
  // 200 would look like a quiet system.
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(Json::parse(failed->body).contains("error"));
}

// The refusals come first because they need their targets alive; the two successful endings
// follow, and the audit counts at the end cover the whole sequence.
TEST_F(Monitor, EndingSessionsChecksTheRealDatabaseAndIsAudited) {
  int status = 0;
  const Json only_a = user(Json{{"can_connections", true},
                                {"can_backup_restore", true},
                                {"allowed_databases", {std::to_string(pg_id_) + ":" + pg_db_a_->name()}}});
  // A user allowed on database a may not end a session on database b, whatever it names.
  kill(only_a, pid_of(pg_b_), pg_id_, &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(PQstatus(pg_b_), CONNECTION_OK);
  // The panel's own metadata sessions and unknown ids are refused.
  kill(admin(), pid_of(pg_meta_), pg_id_, &status);
  EXPECT_EQ(status, 403);
  kill(admin(), 999999, pg_id_, &status);
  EXPECT_EQ(status, 404);
  // A server id without a row also gives 404. This try is not among the three refusals counted at
  // the end.
  kill(admin(), pid_of(pg_a_), 424242, &status);
  EXPECT_EQ(status, 404);
  // Ending works on both engines, and the session is really gone.
  auto ok = kill(only_a, pid_of(pg_a_), pg_id_, &status);
  EXPECT_EQ(status, 200) << ok.dump();
  // The client learns that its session is gone only by using it: the query then brings back an
  // error result instead of rows.
  PGresult* res = PQexec(pg_a_, "SELECT 1");
  EXPECT_NE(PQresultStatus(res), PGRES_TUPLES_OK);
  PQclear(res);
  // MariaDB's counterpart to the backend pid, read from the client handle while the session still
  // stands.
  const long long my_pid = static_cast<long long>(mysql_thread_id(my_conn_));
  auto my_ok = kill(admin(), my_pid, my_id_, &status);
  EXPECT_EQ(status, 200) << my_ok.dump();
  EXPECT_NE(mysql_query(my_conn_, "SELECT 1"), 0);
  // Two endings answered 200, one on each engine, so two successful rows.
  EXPECT_EQ(meta_->scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'kill_connection' AND success"), "2");
  // Each refused try is audited: database b, the metadata session and the unknown id.
  EXPECT_EQ(meta_->scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'kill_connection' AND NOT success"), "3");
}

// Covers the label's special cases. A row with an instance shows host and instance in place of the
// port, so 1433 does not appear for Reports. A NULL engine is shown as POSTGRES and a NULL port as
// 0.
TEST_F(Monitor, ServerListLabels) {
  md::db::Conn c = md::db::Conn::open(5);
  c.exec("INSERT INTO db_servers (name, engine, host, port, instance) VALUES ('Reports', 'mssql', '127.0.0.1', 1433, 'SQLEXPRESS')");
  c.exec("INSERT INTO db_servers (name, engine, host, port) VALUES ('', NULL, '10.0.0.5', NULL)");
  httplib::Client cl("127.0.0.1", port_);
  auto r = Json::parse(cl.Get("/api/connections_servers", as(admin()))->body);
  std::set<std::string> labels;
  for (auto& s : r["servers"]) labels.insert(s["label"].get<std::string>());
  EXPECT_TRUE(labels.count("Reports [MSSQL] (127.0.0.1\\SQLEXPRESS)"));
  EXPECT_TRUE(labels.count("pg [POSTGRES] (" + pg_.host + ":" + std::to_string(pg_.port) + ")"));
  bool unnamed = false;
  // Looks for a part of the label only, since what stands before the engine for an empty name is
  // left open here.
  for (auto& s : r["servers"]) unnamed |= s["label"].get<std::string>().find("[POSTGRES] (10.0.0.5:0)") != std::string::npos;
  EXPECT_TRUE(unnamed);
}

namespace {

// A server saved without a login is asked for its sessions as its engine's default user, and the
// monitor names it with its engine's default port when it has none: the SQL Server row is the
// scripted server saved without a port, whose every connection names "sa" and 1433. (The real
// servers run on free ports, so their rows keep the port.)
TEST_F(Monitor, AServerSavedWithoutALoginOrPortIsAskedWithItsEnginesDefaults) {
  brenmoor::testing::SqlServerModel sql({"shop"});
  // Answers only the statement that begins with the session query's text, with one session, 61, in
  // database shop; for other statements the hook gives no answer of its own.
  sql.set_hook([](const std::string& s) -> std::optional<brenmoor::testing::FakeStatement> {
    if (s.rfind("SELECT\ns.session_id", 0) != 0) return std::nullopt;
    using brenmoor::db_engines::odbc::Value;
    return brenmoor::testing::FakeStatement{}.rows(
        {{Value(61LL), Value(std::string("shop")), Value(std::string("sa")), Value(std::string("app1")),
          Value(std::string("orders")), Value(std::string("running")), Value(std::string("2026-01-02 10:00:00"))}});
  });
  struct Case {
    const char* engine;
    std::optional<ServerParams> server;  // nullopt: the scripted SQL Server
    std::string database, endpoint;
  } cases[] = {
      {"postgres", pg_, pg_db_a_->name(), pg_.host + ":" + std::to_string(pg_.port)},
      {"mysql", my_, my_db_->name(), my_.host + ":" + std::to_string(my_.port)},
      {"mssql", std::nullopt, "shop", "sqlhost:1433"},
  };
  md::db::Conn c = md::db::Conn::open(5);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.engine);
    // A blank login can reach a real server only if the server's login is the engine's default
    // user. The skip leaves the whole test, so the engines after this one are not tried either.
    if (cs.server && cs.server->user != brenmoor::db_engines::engine_traits(cs.engine).default_user)
      GTEST_SKIP() << "the test server's login is not the engine's default user";
    // The scripted server has port 0 here, but its row below gets a NULL port; the real servers'
    // rows store their port as text.
    ServerParams blank = cs.server.value_or(ServerParams{"sqlhost", 0, "", "s3cret"});
    blank.user = "";
    const std::string name = std::string("blank ") + cs.engine;
    auto r = c.exec(
        "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,'',$5) RETURNING id",
        {md::db::txt(name), md::db::txt(cs.engine), md::db::txt(blank.host),
         md::db::maybe_txt(cs.server ? std::optional<std::string>(std::to_string(blank.port)) : std::nullopt), md::db::bin(md::seal_secret(blank.password))});
    const int id = std::stoi(*r[0][0]);
    httplib::Client cl("127.0.0.1", port_);
    auto answer = cl.Get("/connections?server_id=" + std::to_string(id), as(admin()));
    ASSERT_EQ(answer->status, 200) << answer->body;
    const Json body = Json::parse(answer->body);
    // Checked before the group, so that a failed connection shows up as such and not merely as a
    // missing label.
    EXPECT_TRUE(body["failed_servers"].empty()) << body.dump();
    // For the scripted server this gives "blank mssql (sqlhost:1433) / shop", where 1433 can only
    // come from the engine's default, as the row holds none.
    const std::string group = name + " (" + cs.endpoint + ") / " + cs.database;
    ASSERT_TRUE(body["groups"].contains(group)) << body.dump();
    EXPECT_EQ(body["groups"][group][0]["server_engine"], cs.engine);
  }
  const auto connects = sql.server()->connects();
  ASSERT_FALSE(connects.empty());
  // Every connection counts, not just the one that read the sessions. The closing brace after 1433
  // makes sure that the port ends there.
  for (const auto& cs : connects) {
    EXPECT_NE(cs.find(";UID={sa};"), std::string::npos) << cs;
    EXPECT_NE(cs.find("sqlhost,1433}"), std::string::npos) << cs;
  }
}

}  // namespace

namespace {

//! A MariaDB session of the test's own: in `db` (none when empty), able to move with USE and to run
//! a long statement on a thread of its own.
class MySession {
 public:
  // A null database name leaves the session in no database. A failed connection is recorded with
  // ADD_FAILURE because gtest's fatal assertions cannot return from a constructor.
  MySession(const ServerParams& s, const std::string& db) : m_(mysql_init(nullptr)) {
    if (!mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), db.empty() ? nullptr : db.c_str(),
                            s.port, nullptr, 0))
      ADD_FAILURE() << mysql_error(m_);
  }
  ~MySession() {
    // The thread uses m_, so it must end before the handle is closed. The join waits until the
    // long statement finishes or the session is ended.
    if (busy_.joinable()) busy_.join();
    mysql_close(m_);
  }
  long long id() { return static_cast<long long>(mysql_thread_id(m_)); }
  bool run(const std::string& sql) {
    if (mysql_query(m_, sql.c_str()) != 0) return false;
    // The result must be fetched and freed even if nobody reads it, or the next query on this
    // connection fails as out of sync.
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    return true;
  }
  void run_long(const std::string& sql) {
    // Set before the thread starts, so alive() cannot see false before the statement has begun.
    // Call it once per session: assigning to a thread that is still joinable ends the program.
    // From then on the connection belongs to the thread.
    running_ = true;
    busy_ = std::thread([this, sql] {
      run(sql);
      running_ = false;
    });
  }
  //! Whether the session still stands: its long statement still runs, or it answers a query.
  bool alive() {
    // The thread stays joinable after its work is done, so a session that ran a long statement is
    // judged by the flag alone and never queried from a second thread.
    if (busy_.joinable()) return running_;
    return run("SELECT 1");
  }

 private:
  MYSQL* m_;
  std::thread busy_;
  std::atomic<bool> running_{false};
};

}  // namespace

// Who may end which session, judged where each stands on the server when it is ended: sessions in
// the user's database (one reading another database's catalogue too), in another one (one reading
// the user's catalogue, one whose name differs from the user's only in case), in no database, and
// one that moves between databases after the list showed it; a limited user and an administrator
// on MariaDB and PostgreSQL. Only the sessions standing where the user may act end; every try is one
// audit row.
TEST_F(Monitor, ASessionIsEndedOnlyWhereItStandsWhenItIsEnded) {
  // The process id keeps parallel runs apart. The names are chosen here because twin has to be
  // mine in capitals: "kc_42_shop" becomes "KC_42_SHOP". The server must treat the two as
  // different databases.
  const std::string mine = "kc_" + std::to_string(::getpid()) + "_shop", other = "kc_" + std::to_string(::getpid()) + "_secret";
  std::string twin = mine;
  for (char& ch : twin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // my_meta is a MariaDB database that merely bears the name of the panel's PostgreSQL metadata
  // database.
  brenmoor::testing::ScratchMysqlDatabase my_mine(my_, mine), my_other(my_, other), my_twin(my_, twin),
      my_meta(my_, meta_->name());
  // A table each, so that a read of the catalogue has a row to sleep on.
  my_mine.exec("CREATE TABLE t (id INT)");
  my_other.exec("CREATE TABLE t (id INT)");
  const std::string a = pg_db_a_->name(), b = pg_db_b_->name();
  const Json limited = user(Json{{"can_connections", true},
                                 {"can_backup_restore", true},
                                 {"allowed_databases", {std::to_string(my_id_) + ":" + mine, std::to_string(pg_id_) + ":" + a}}});
  const Json admin_session = admin();
  // Counts successes and refusals alike, so each try must raise it by one whatever its outcome.
  const auto audits = [&] {
    return std::stoi(meta_->scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'kill_connection'"));
  };

  struct Try {
    const char* who;
    const Json* session;
    int status;
  };
  // start and alive are functions so that a session is opened only when its row's turn comes. They
  // share the pointers declared above the table by reference.
  struct Row {
    std::string name;
    std::function<long long()> start;  // opens the session, gives its id
    std::function<bool()> alive;
    std::vector<Try> tries;             // in order; the session is ended by the first 200
    int server_id;
  };
  // Keeps the sessions until the test ends; through unique_ptr the plain pointers stay valid while
  // the vector grows. Declared after the scratch databases, it is destroyed before them, so the
  // sessions close first.
  std::vector<std::unique_ptr<MySession>> held;
  const auto maria = [&](const std::string& db, const std::string& long_sql = "") {
    held.push_back(std::make_unique<MySession>(my_, db));
    MySession* s = held.back().get();
    if (!long_sql.empty()) {
      s->run_long(long_sql);
      // Waits, over another connection, until the server shows the statement as running. Otherwise
      // the try could reach a session that is still idle, and the row would not test what its name
      // says.
      EXPECT_TRUE(brenmoor::testing::wait_until(
          [&, id = s->id()] {
            return my_mine.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                           std::to_string(id) + " AND INFO IS NOT NULL") == "1";
          },
          std::chrono::seconds(10)));
    }
    return s;
  };
  std::vector<PGconn*> pg_held;
  const auto pg = [&](brenmoor::testing::ScratchPgDatabase& db) {
    pg_held.push_back(PQconnectdb(db.conninfo().c_str()));
    EXPECT_EQ(PQstatus(pg_held.back()), CONNECTION_OK);
    return pg_held.back();
  };
  const auto pg_alive = [](PGconn* c) {
    PGresult* r = PQexec(c, "SELECT 1");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  };
  // Ends inside an open quote; each use adds the database name and the closing quote. The one
  // table there makes one row and so one sleep of 60 seconds, far longer than the 10 seconds
  // allowed for an ending.
  const std::string sleep_in_catalogue_of = "SELECT SLEEP(60) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '";
  MySession *in_mine = nullptr, *in_other = nullptr, *in_twin = nullptr, *no_db = nullptr, *reads_mine = nullptr,
            *reads_other = nullptr;
  MySession* in_meta = nullptr;
  PGconn *pg_in_a = nullptr, *pg_in_b = nullptr, *pg_reads = nullptr, *pg_in_meta = nullptr;
  // The order within a row matters: the limited user's refusal must leave the session standing for
  // the administrator's try after it.
  const Try refused{"limited", &limited, 403}, ended{"limited", &limited, 200}, by_admin{"admin", &admin_session, 200},
      admin_refused{"admin", &admin_session, 403};
  // What decides is the session's current database, not the tables its statement reads: in mine
  // while reading other, the limited user may end it; in other while reading mine, not. A session
  // in no database and one in the metadata database are refused to the administrator as well.
  std::vector<Row> rows = {
      {"MariaDB: in the user's database", [&] { return (in_mine = maria(mine))->id(); }, [&] { return in_mine->alive(); },
       {ended}, my_id_},
      {"MariaDB: in another database", [&] { return (in_other = maria(other))->id(); }, [&] { return in_other->alive(); },
       {refused, by_admin}, my_id_},
      {"MariaDB: in a database named as the user's but for case", [&] { return (in_twin = maria(twin))->id(); },
       [&] { return in_twin->alive(); }, {refused, by_admin}, my_id_},
      {"MariaDB: in no database", [&] { return (no_db = maria(""))->id(); }, [&] { return no_db->alive(); },
       {refused, admin_refused}, my_id_},
      {"MariaDB: in another database, reading the user's catalogue",
       [&] { return (reads_mine = maria(other, sleep_in_catalogue_of + mine + "'"))->id(); },
       [&] { return reads_mine->alive(); }, {refused, by_admin}, my_id_},
      {"MariaDB: in the user's database, reading another's catalogue",
       [&] { return (reads_other = maria(mine, sleep_in_catalogue_of + other + "'"))->id(); },
       [&] { return reads_other->alive(); }, {ended}, my_id_},
      // The panel's own metadata database is never one to end sessions in, for anyone.
      {"MariaDB: in a database named as the panel's metadata",
       [&] { return (in_meta = maria(meta_->name()))->id(); }, [&] { return in_meta->alive(); },
       {admin_refused}, my_id_},
      {"PostgreSQL: in the panel's metadata database", [&] { return PQbackendPID(pg_in_meta = pg(*meta_)); },
       [&] { return pg_alive(pg_in_meta); }, {admin_refused}, pg_id_},
      {"PostgreSQL: in the user's database", [&] { return PQbackendPID(pg_in_a = pg(*pg_db_a_)); },
       [&] { return pg_alive(pg_in_a); }, {ended}, pg_id_},
      {"PostgreSQL: in another database", [&] { return PQbackendPID(pg_in_b = pg(*pg_db_b_)); },
       [&] { return pg_alive(pg_in_b); }, {refused, by_admin}, pg_id_},
      {"PostgreSQL: in another database, reading the catalogue",
       [&] {
         pg_reads = pg(*pg_db_b_);
         // Sent without waiting for the result, so the session is still busy with its read when
         // the tries begin.
         PQsendQuery(pg_reads, "SELECT pg_catalog.pg_sleep(60) FROM pg_catalog.pg_database LIMIT 1");
         return static_cast<long long>(PQbackendPID(pg_reads));
       },
       [&] {
         // Alive while its read still runs; ended, the read fails.
         return PQconsumeInput(pg_reads) == 1 && PQisBusy(pg_reads) == 1;
       },
       {refused, by_admin}, pg_id_},
      {"PostgreSQL: a server process in no database",
       [&] {
         // The autovacuum launcher belongs to the server itself and has no database. It must
         // survive both tries, so its row has no ending.
         return std::stoll(pg_db_a_->scalar("SELECT pid FROM pg_catalog.pg_stat_activity WHERE datname IS NULL AND "
                                            "backend_type = 'autovacuum launcher'"));
       },
       [&] { return pg_db_a_->scalar("SELECT COUNT(*) FROM pg_catalog.pg_stat_activity WHERE backend_type = "
                                     "'autovacuum launcher'") == "1"; },
       {refused, admin_refused}, pg_id_},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const long long pid = row.start();
    for (const auto& t : row.tries) {
      SCOPED_TRACE(t.who);
      const int before = audits();
      int status = 0;
      const Json answer = kill(*t.session, pid, row.server_id, &status);
      EXPECT_EQ(status, t.status) << answer.dump();
      EXPECT_EQ(audits(), before + 1) << "each try is one audit row";
      // The answer can come before the server has closed the session, so the end is waited for,
      // while a refused session must be alive right away.
      if (t.status == 200)
        EXPECT_TRUE(brenmoor::testing::wait_until([&] { return !row.alive(); }, std::chrono::seconds(10)));
      else
        EXPECT_TRUE(row.alive());
      // After an ending there is no session left for a further try.
      if (t.status == 200) break;
    }
  }

  // A session the list showed in the user's database, then moved: judged where it stands now.
  MySession mover(my_, mine);
  std::set<std::string> seen = visible(limited, "?server_id=" + std::to_string(my_id_));
  EXPECT_TRUE(seen.count(mine));
  // USE moves the session without a new connection, so its id stays the one the list showed.
  ASSERT_TRUE(mover.run("USE `" + other + "`"));
  int status = 0;
  kill(limited, mover.id(), my_id_, &status);
  EXPECT_EQ(status, 403);
  EXPECT_TRUE(mover.alive());
  // The newest audit row belongs to the try just made; its details must name the database the
  // session moved to, not the one it was listed in.
  EXPECT_EQ(meta_->scalar("SELECT details FROM audit_log WHERE action_type = 'kill_connection' ORDER BY id DESC LIMIT 1")
                .find(other) != std::string::npos,
            true)
      << "the refusal names where it stood";
  // The same user and the same id now succeed, so only the place where the session stands made the
  // difference.
  ASSERT_TRUE(mover.run("USE `" + mine + "`"));
  kill(limited, mover.id(), my_id_, &status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(brenmoor::testing::wait_until([&] { return !mover.alive(); }, std::chrono::seconds(10)));
  // Also needed for sessions the server has ended, since PQfinish frees the client's side.
  for (PGconn* c : pg_held) PQfinish(c);
}

// A limited user's list holds only sessions in databases it may use, never one in no database;
// a user allowed every database of a server sees those too.
TEST_F(Monitor, SessionsInNoDatabaseAreListedOnlyToWhoMayUseEveryDatabaseThere) {
  MySession no_db(my_, "");
  // Compares process ids and not database names, because other sessions without a database would
  // look the same.
  const auto listed_ids = [&](const Json& session) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/connections?server_id=" + std::to_string(my_id_), as(session));
    std::set<long long> ids;
    const Json groups = Json::parse(r->body)["groups"];
    for (auto it = groups.begin(); it != groups.end(); ++it)
      for (const auto& e : it.value()) ids.insert(e["pid"].get<long long>());
    return ids;
  };
  // The last case may use the whole server, yet its database list names nothing there: the right
  // to a server does not show sessions without a database while a database list narrows it.
  struct Case {
    const char* name;
    Json session;
    bool sees;
  } cases[] = {
      {"administrator", admin(), true},
      {"every database", user(Json{{"can_connections", true}, {"can_backup_restore", true}}), true},
      {"one database", user(Json{{"can_connections", true}, {"can_backup_restore", true},
                                 {"allowed_databases", {my_db_->name()}}}), false},
      {"a list naming no database there", user(Json{{"can_connections", true}, {"can_backup_restore", true},
                                        {"allowed_servers", {my_id_}}, {"allowed_databases", {"nothing_here"}}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_ids(c.session).count(no_db.id()), c.sees ? 1u : 0u) << c.name;
}
