// The PostgreSQL load login: it may sign in and nothing more, the server learns its password only
// as a verifier (and logs no more than that), and the start-up sweep drops what a killed run left
// while it keeps what a live load holds. On a server of this program's own: the sweep takes every
// leftover login of its server, and the log test turns statement logging on.
#include "db_engines/postgres/pg_load_login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/test_helpers.h"
#include "support/private_server.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/text.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
namespace bt = ::brenmoor::testing;
using testing::creds_of;
using testing::ScratchDir;
using testing::write_text;

const bt::PrivateServer& own_server() {
  static const bt::PrivateServer s = bt::start_private_server("postgres", "pgloadlogin");
  return s;
}

std::string q(const std::string& s) { return util::enclose_doubling(s, '\''); }

class PgLoadLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bt::pg_server()) {
      if (bt::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    ASSERT_TRUE(own_server().params) << own_server().error;
    s_ = *own_server().params;
  }
  Credentials admin() const { return creds_of(s_); }
  std::string scalar(const std::string& sql, const std::string& db = "postgres") const {
    return bt::pg_scalar(s_, sql, db);
  }
  bool role_exists(const std::string& name) const {
    return scalar("SELECT count(*) FROM pg_roles WHERE rolname = " + q(name)) == "1";
  }
  bt::ServerParams s_;
};

// Every right a role may carry beyond signing in, read from the catalogue and tried as the login.
TEST_F(PgLoadLoginTest, TheLoginMaySignInAndNothingMore) {
  PgLoadLogin login(admin());  // dropped after the database that holds its grant
  bt::ScratchPgDatabase db(s_);
  db.exec(
      "CREATE TABLE hidden (v int); INSERT INTO hidden VALUES (1); ALTER TABLE hidden ENABLE ROW LEVEL "
      "SECURITY");
  const std::string n = login.name();
  bt::pg_exec(s_, "GRANT SELECT ON hidden TO " + n, db.name());
  EXPECT_EQ(scalar("SELECT concat_ws(',', rolcanlogin, rolsuper, rolcreaterole, rolcreatedb, rolreplication, "
                   "rolbypassrls) FROM pg_roles WHERE rolname = " +
                   q(n)),
            "t,f,f,f,f,f");
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member WHERE "
                   "r.rolname = " +
                   q(n)),
            "0")
      << "the login is a member of a role";
  bt::ServerParams as = s_;
  as.user = n;
  as.password = login.creds().password;
  const std::string made = n + "_made";
  struct Undo {
    bt::ServerParams s;
    std::string name;
    ~Undo() {
      for (const std::string& sql :
           {"DROP DATABASE IF EXISTS " + name, "DROP ROLE IF EXISTS " + name,
            "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '" +
                name + "'"})
        try {
          bt::pg_exec(s, sql);
        } catch (const std::exception&) {
        }
    }
  } undo{s_, made};
  struct Try {
    const char* right;
    std::string sql;
  } tries[] = {
      {"SUPERUSER", "COPY (SELECT 1) TO PROGRAM 'true'"},
      {"CREATEROLE", "CREATE ROLE " + made},
      {"CREATEDB", "CREATE DATABASE " + made},
      {"REPLICATION", "SELECT pg_create_physical_replication_slot('" + made + "')"},
  };
  for (const auto& t : tries) EXPECT_THROW(bt::pg_exec(as, t.sql), std::exception) << t.right;
  // BYPASSRLS: a table whose row security has no policy shows it no row.
  EXPECT_EQ(bt::pg_scalar(as, "SELECT count(*) FROM hidden", db.name()), "0") << "BYPASSRLS";
}

// With every statement of the registered login logged, a load and a login made by hand leave
// only SCRAM verifiers in the server's log, never a password.
TEST_F(PgLoadLoginTest, NoPasswordOfALoadLoginReachesTheServerLog) {
  const fs::path log = fs::path(own_server().dir) / "pg-log" / "pg.log";
  ASSERT_TRUE(fs::exists(log));
  // Every new session of the registered login logs each statement it runs.
  bt::pg_exec(s_, "ALTER ROLE " + s_.user + " SET log_statement = 'all'");
  struct Reset {
    bt::ServerParams s;
    ~Reset() { bt::pg_exec(s, "ALTER ROLE " + s.user + " RESET log_statement"); }
  } reset{s_};
  const auto from = fs::file_size(log);
  std::set<std::string> names;
  std::mutex names_mutex;
  _observe_pg_load_logins([&](const std::string& name) {
    std::lock_guard lock(names_mutex);
    names.insert(name);
  });
  struct Unobserve {
    ~Unobserve() { _observe_pg_load_logins(nullptr); }
  } unobserve;
  std::string password;
  {
    PgLoadLogin login(admin());
    password = login.creds().password;
    bt::pg_scalar(bt::ServerParams{s_.host, s_.port, login.name(), password}, "SELECT 1");
  }
  bt::ScratchPgDatabase db(s_);
  ScratchDir dir;
  PostgresAdapter pg(admin());
  EXPECT_EQ(
      testing::load_error(pg, db.name(),
                          write_text(dir, "CREATE TABLE t (v int);\nCOPY t (v) FROM stdin;\n1\n2\n\\.\n")),
      "");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), "2");
  ASSERT_GE(names.size(), 2u);

  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::stringstream text;
  text << in.rdbuf();
  const std::string logged = text.str();
  EXPECT_EQ(logged.find(password), std::string::npos) << "the password is in the server's log";
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto at = logged.find("CREATE ROLE \"" + name + "\"");
    ASSERT_NE(at, std::string::npos) << "the login's creation was not logged:\n" << logged.substr(0, 4000);
    const std::string line = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(line.find(" PASSWORD 'SCRAM-SHA-256$"), std::string::npos) << line;
    EXPECT_EQ(line.find(" PASSWORD '", line.find(" PASSWORD '") + 1), std::string::npos) << line;
    EXPECT_FALSE(role_exists(name));
  }
}

// A killed run's login (nothing holds its lock) goes, and what it owned is kept under another
// owner; a live load's login, owning the database it loads, stays with everything it owns.
TEST_F(PgLoadLoginTest, TheSweepDropsALeftLoginAndKeepsALiveLoadsLogin) {
  const std::string left = std::string(PG_LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  const std::string left_db = bt::unique_name("swept"), live_db = bt::unique_name("loading");
  bt::PgRoleDropper drop_left{s_, {left}};
  bt::PgDropper d1{s_, left_db}, d2{s_, live_db};
  bt::pg_exec(s_, "CREATE ROLE " + left + " LOGIN");
  bt::pg_exec(s_, "CREATE DATABASE " + left_db + " OWNER " + left);
  bt::pg_exec(s_, "SET ROLE " + left + "; CREATE TABLE kept (v int); INSERT INTO kept VALUES (7)", left_db);
  bt::pg_exec(s_, "CREATE DATABASE " + live_db);
  PgLoadLogin live(admin());
  live.own(*pg_connect(admin(), "postgres"), live_db);
  bt::pg_exec(s_, "SET ROLE " + live.name() + "; CREATE TABLE loading (v int)", live_db);

  EXPECT_EQ(sweep_pg_load_logins(admin()), 1);

  EXPECT_FALSE(role_exists(left)) << "the left login stays";
  EXPECT_EQ(scalar("SELECT v FROM kept", left_db), "7");
  EXPECT_EQ(
      scalar("SELECT count(*) FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba WHERE d.datname = " +
             q(left_db)),
      "1")
      << "the left database has no owner";
  EXPECT_TRUE(role_exists(live.name())) << "the live load's login was swept";
  EXPECT_EQ(scalar("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(live_db)),
            live.name());
  EXPECT_EQ(scalar("SELECT tableowner FROM pg_tables WHERE tablename = 'loading'", live_db), live.name());
  // Nothing is left for a second sweep, and the live login still ends with its load.
  EXPECT_EQ(sweep_pg_load_logins(admin()), 0);
  live.finish(live_db);
  EXPECT_FALSE(role_exists(live.name()));
}

}  // namespace
}  // namespace brenmoor::db_engines
