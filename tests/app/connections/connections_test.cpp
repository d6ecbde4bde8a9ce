// The connection monitor against real PostgreSQL and MariaDB sessions: who sees which, and who
// may end which.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <mysql.h>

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

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
using core::Json;
using brenmoor::testing::ServerParams;

namespace {

constexpr const char* kKey = "connections-test-session-key";

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = brenmoor::testing::pg_server();
    auto my = brenmoor::testing::mysql_server();
    if (!pg || !my) {
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL or MariaDB test server missing";
      GTEST_SKIP() << "no PostgreSQL/MariaDB test server";
    }
    pg_ = *pg;
    my_ = *my;
    meta_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(pg_);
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
    brenmoor::app::setup::clear_setup_state_cache();
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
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
  int add_server(const std::string& name, const std::string& engine, const ServerParams& s) {
    md::db::Conn c = md::db::Conn::open(5);
    auto r = c.exec(
        "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ($1,$2,$3,$4,$5,$6) RETURNING id",
        {md::db::txt(name), md::db::txt(engine), md::db::txt(s.host), md::db::num(s.port), md::db::txt(s.user),
         md::db::bin(md::seal_secret(s.password))});
    return std::stoi(*r[0][0]);
  }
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
    for (auto it = groups.begin(); it != groups.end(); ++it)
      for (const auto& e : it.value()) out.insert(e["database"].is_string() ? e["database"].get<std::string>() : "");
    return out;
  }
  long long pid_of(PGconn* c) { return PQbackendPID(c); }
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

TEST_F(Monitor, AllowListsDecideWhichSessionsAreListed) {
  const std::string a = pg_db_a_->name(), b = pg_db_b_->name(), m = my_db_->name();
  struct Case {
    const char* name;
    Json session;
    std::set<std::string> must_see, must_not_see;
  };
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
  EXPECT_FALSE(visible(admin(), "?server_id=" + std::to_string(my_id_)).count(a));
  // No section right: refused.
  httplib::Client cl("127.0.0.1", port_);
  EXPECT_EQ(cl.Get("/connections", as(user(Json{{"can_backup_restore", true}})))->status, 403);
  EXPECT_EQ(cl.Get("/connections")->status, 401);
}

TEST_F(Monitor, AServerThatCannotBeAskedIsNamedNotHidden) {
  md::db::Conn c = md::db::Conn::open(5);
  c.exec("INSERT INTO db_servers (name, engine, host, port, username) VALUES ('gone', 'postgres', '127.0.0.1', 1, 'x')");
  httplib::Client cl("127.0.0.1", port_);
  auto r = Json::parse(cl.Get("/connections", as(admin()))->body);
  ASSERT_EQ(r["failed_servers"].size(), 1u);
  EXPECT_EQ(r["failed_servers"][0]["server"], "gone");
  EXPECT_FALSE(r["groups"].empty());
  // The metadata database itself failing is an error, not an empty list.
  md::db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg_.host, 1, pg_.user, pg_.password, meta_->name()});
  auto failed = cl.Get("/connections", as(admin()));
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(Json::parse(failed->body).contains("error"));
}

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
  kill(admin(), pid_of(pg_a_), 424242, &status);
  EXPECT_EQ(status, 404);
  // Ending works on both engines, and the session is really gone.
  auto ok = kill(only_a, pid_of(pg_a_), pg_id_, &status);
  EXPECT_EQ(status, 200) << ok.dump();
  PGresult* res = PQexec(pg_a_, "SELECT 1");
  EXPECT_NE(PQresultStatus(res), PGRES_TUPLES_OK);
  PQclear(res);
  const long long my_pid = static_cast<long long>(mysql_thread_id(my_conn_));
  auto my_ok = kill(admin(), my_pid, my_id_, &status);
  EXPECT_EQ(status, 200) << my_ok.dump();
  EXPECT_NE(mysql_query(my_conn_, "SELECT 1"), 0);
  EXPECT_EQ(meta_->scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'kill_connection' AND success"), "2");
  EXPECT_EQ(meta_->scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'kill_connection' AND NOT success"), "1");
}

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
    if (cs.server && cs.server->user != brenmoor::db_engines::engine_traits(cs.engine).default_user)
      GTEST_SKIP() << "the test server's login is not the engine's default user";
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
    EXPECT_TRUE(body["failed_servers"].empty()) << body.dump();
    const std::string group = name + " (" + cs.endpoint + ") / " + cs.database;
    ASSERT_TRUE(body["groups"].contains(group)) << body.dump();
    EXPECT_EQ(body["groups"][group][0]["server_engine"], cs.engine);
  }
  const auto connects = sql.server()->connects();
  ASSERT_FALSE(connects.empty());
  for (const auto& cs : connects) {
    EXPECT_NE(cs.find(";UID={sa};"), std::string::npos) << cs;
    EXPECT_NE(cs.find("sqlhost,1433}"), std::string::npos) << cs;
  }
}

}  // namespace
