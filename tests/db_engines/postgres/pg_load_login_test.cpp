// The PostgreSQL load login: it may sign in and nothing more, the server learns its password only
// as a verifier (and logs no more than that), and the start-up sweep drops what a killed run left
// while it keeps what a live load holds. On a server of this program's own: the sweep takes every
// leftover login of its server, and the log test turns statement logging on.
#include "db_engines/postgres/pg_load_login.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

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

// The verifier the panel computes for a load login is one the server signs that login in with, at
// any count of iterations, and only with its own password; in the form libpq writes one.
TEST_F(PgLoadLoginTest, TheVerifierThePanelComputesSignsInItsPasswordAndNoOther) {
  const std::string password = util::hex_encode(util::random_bytes(24));
  const std::string salt = util::random_bytes(16);
  const std::regex form(R"(SCRAM-SHA-256\$\d+:[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=:[A-Za-z0-9+/]{43}=)");
  for (const int iterations : {1, PG_LOAD_LOGIN_SCRAM_ITERATIONS, 4096}) {
    SCOPED_TRACE(iterations);
    const std::string role = bt::unique_name("verified");
    bt::PgRoleDropper drop{s_, {role}};
    const std::string verifier = pg_scram_verifier(password, salt, iterations);
    EXPECT_TRUE(std::regex_match(verifier, form)) << verifier;
    bt::pg_exec(s_, "CREATE ROLE " + role + " LOGIN PASSWORD " + q(verifier));
    EXPECT_EQ(scalar("SELECT rolpassword = " + q(verifier) + " FROM pg_authid WHERE rolname = " + q(role)),
              "t")
        << "the server stored it as another form";
    EXPECT_EQ(bt::pg_scalar(bt::ServerParams{s_.host, s_.port, role, password}, "SELECT current_user"), role);
    EXPECT_THROW(bt::pg_scalar(bt::ServerParams{s_.host, s_.port, role, password + "0"}, "SELECT 1"),
                 std::exception);
  }
  EXPECT_THROW(pg_scram_verifier(password, salt, 0), std::exception);
}

// A load login the server will not drop when its run lets it go (it still owns a database whose drop
// failed) signs in no more and holds no verifier; also when the session it held was lost meanwhile.
TEST_F(PgLoadLoginTest, ALoginTheServerWillNotDropSignsInNoMoreAndHoldsNoPassword) {
  struct Case {
    const char* label;
    bool lose_held_session;
  } cases[] = {{"held session alive", false}, {"held session lost", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string db = bt::unique_name("unshed");
    std::string name, password;
    bt::PgRoleDropper drop_role{s_, {}};
    bt::PgDropper drop_db{s_, db};
    {
      PgLoadLogin login(admin());
      name = login.name();
      password = login.creds().password;
      drop_role.roles.push_back(name);
      bt::pg_exec(s_, "CREATE DATABASE " + db);
      login.own(login.session(), db);
      ASSERT_EQ(bt::pg_scalar(bt::ServerParams{s_.host, s_.port, name, password}, "SELECT current_user"),
                name);
      if (c.lose_held_session)
        bt::pg_exec(s_, "SELECT pg_terminate_backend(" + std::to_string(login.session().backendpid()) + ")");
    }
    ASSERT_TRUE(role_exists(name)) << "the server dropped a role that owns a database";
    EXPECT_EQ(
        scalar(
            "SELECT rolcanlogin::text || ' ' || (rolpassword IS NULL)::text FROM pg_authid WHERE rolname = " +
            q(name)),
        "false true");
    EXPECT_THROW(bt::pg_scalar(bt::ServerParams{s_.host, s_.port, name, password}, "SELECT 1"),
                 std::exception);
  }
}

// Shutting the door behind the bank: a session the login opened before it shut (the load's own code
// could have set a password and signed in) is ended; the bank's sessions stay and still answer.
TEST_F(PgLoadLoginTest, ShuttingTheDoorEndsEveryOtherSessionOfTheLogin) {
  PgLoadLogin login(admin());
  bt::ScratchPgDatabase db(s_);
  std::unique_ptr<PGconn, decltype(&PQfinish)> other(
      PQconnectdb(("host=" + s_.host + " port=" + std::to_string(s_.port) + " user=" + login.name() +
                   " password=" + login.creds().password + " dbname=" + db.name())
                      .c_str()),
      PQfinish);
  ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
  const std::string other_pid = std::to_string(PQbackendPID(other.get()));
  const auto bank = login.shut_behind(db.name(), 2);
  ASSERT_EQ(bank->pids().size(), 2u);
  const auto standing = [&](const std::string& pid) {
    return scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "1";
  };
  // The server ends a session on its own time after the signal: looked at until it is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (standing(other_pid) && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_FALSE(standing(other_pid)) << "the session opened before the door shut still stands";
  for (const int pid : bank->pids()) EXPECT_TRUE(standing(std::to_string(pid))) << "a bank session was ended";
  EXPECT_EQ(scalar("SELECT rolcanlogin::text FROM pg_roles WHERE rolname = " + q(login.name())), "false");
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

// A tenant's open transaction holding a lock on what a leftover login made outside its load keeps
// that login for the next start; it never holds this start for ever.
TEST_F(PgLoadLoginTest, ALockATenantHoldsLeavesTheLeftLoginForTheNextStart) {
  const std::string tenant_db = bt::unique_name("tenant_lock"), tenant = bt::unique_name("tenant_lock_login");
  const std::string left = std::string(PG_LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  bt::PgDropper drop_tenant{s_, tenant_db};
  bt::PgRoleDropper drop_roles{s_, {tenant, left}};
  bt::pg_exec(s_, "CREATE ROLE " + tenant + " LOGIN; CREATE ROLE " + left + " LOGIN");
  bt::pg_exec(s_, "CREATE DATABASE " + tenant_db + " OWNER " + tenant);
  bt::pg_exec(s_, "GRANT CREATE ON SCHEMA public TO PUBLIC", tenant_db);
  bt::pg_exec(s_, "SET ROLE " + left + "; CREATE TABLE public.held (v int); GRANT SELECT ON public.held TO PUBLIC",
              tenant_db);
  {
    auto holder = pg_connect(admin(), tenant_db);
    pqxx::work tx(*holder);
    tx.exec("LOCK TABLE public.held IN ACCESS SHARE MODE");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(drop_left_pg_load_login(admin(), left, ""), std::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_TRUE(role_exists(left));
  }
  drop_left_pg_load_login(admin(), left, "");
  EXPECT_FALSE(role_exists(left));
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'held'", tenant_db), "0");
}

// A killed run's login (its journal row names it and the database it was given) goes as a load's
// end has it, handing nothing on: that database (its scratch) is dropped though a client stays
// connected to it, and what it made in a tenant's database is dropped there and told as made
// outside its load. A database it was handed that its row does not name keeps it, untouched.
TEST_F(PgLoadLoginTest, ALeftLoginGoesWithWhatItsRowNamesAndHandsNothingOn) {
  const std::string tenant_db = bt::unique_name("tenant"), tenant = bt::unique_name("tenant_login");
  bt::PgDropper drop_tenant{s_, tenant_db};
  bt::PgRoleDropper drop_tenant_role{s_, {tenant}};
  bt::pg_exec(s_, "CREATE ROLE " + tenant + " LOGIN");
  bt::pg_exec(s_, "CREATE DATABASE " + tenant_db + " OWNER " + tenant);
  bt::pg_exec(s_, "GRANT CREATE ON SCHEMA public TO PUBLIC", tenant_db);
  struct Case {
    const char* label;
    const char* made;  // as the left login
    bool in_scratch;
    const char* told;  // what the settling says it dropped outside; "" for none
  } cases[] = {
      {"its scratch, a client connected", "CREATE TABLE kept (v int); INSERT INTO kept VALUES (7)", true, ""},
      {"a SECURITY DEFINER routine in a tenant's database",
       "CREATE FUNCTION public.sd() RETURNS boolean LANGUAGE sql SECURITY DEFINER AS 'SELECT true'", false,
       "function public.sd()"},
      {"a table with an expression index there",
       "CREATE FUNCTION public.ix(int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1'; CREATE TABLE public.ixt "
       "(v int); CREATE INDEX ixt_i ON public.ixt ((public.ix(v))); INSERT INTO public.ixt VALUES (1)",
       false, "table public.ixt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string left = std::string(PG_LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
    const std::string scratch = bt::unique_name("swept");
    bt::PgRoleDropper drop_left{s_, {left}};
    bt::PgDropper drop_scratch{s_, scratch};
    bt::pg_exec(s_, "CREATE ROLE " + left + " LOGIN");
    bt::pg_exec(s_, "CREATE DATABASE " + scratch + " OWNER " + left);
    bt::pg_exec(s_, "SET ROLE " + left + "; " + c.made, c.in_scratch ? scratch : tenant_db);
    auto client = pg_connect(admin(), scratch);  // stays connected through the settling
    std::vector<PgOutsideObjects> told;
    drop_left_pg_load_login(admin(), left, scratch, [&](const PgOutsideObjects& o) { told.push_back(o); });
    EXPECT_FALSE(role_exists(left)) << "the left login stays";
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_database WHERE datname = " + q(scratch)), "0")
        << "its scratch stays";
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
                     "n.nspname = 'public'",
                     tenant_db) +
                  scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'", tenant_db),
              "00")
        << "what it made in the tenant's database was handed on";
    if (*c.told) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].login, left);
      EXPECT_EQ(told[0].database, tenant_db);
      EXPECT_NE(std::find(told[0].objects.begin(), told[0].objects.end(), c.told), told[0].objects.end());
    } else {
      EXPECT_TRUE(told.empty());
    }
  }

  // Handed a database its row does not name (a tenant who may make it the owner): both stay.
  const std::string handed = std::string(PG_LOAD_LOGIN_PREFIX) + util::hex_encode(util::random_bytes(6));
  const std::string theirs = bt::unique_name("xo_theirs");
  bt::PgRoleDropper drop_handed{s_, {handed}};
  bt::PgDropper drop_theirs{s_, theirs};
  bt::pg_exec(s_, "CREATE ROLE " + handed + " LOGIN");
  bt::pg_exec(s_, "CREATE DATABASE " + theirs + " OWNER " + handed);
  EXPECT_THROW(drop_left_pg_load_login(admin(), handed, ""), std::runtime_error);
  EXPECT_TRUE(role_exists(handed));
  EXPECT_EQ(scalar("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(theirs)), handed);
}

// A role the journal kept as an owner goes once it owns and holds nothing: one whose database went
// (also one cut before its rename, still under its login's name), never one that owns a database
// or a table in another, or holds a right there.
TEST_F(PgLoadLoginTest, AKeptOwnerGoesOnlyOnceItOwnsNothing) {
  const std::string tenant_db = bt::unique_name("kept_tenant");
  bt::PgDropper drop_tenant{s_, tenant_db};
  bt::pg_exec(s_, "CREATE DATABASE " + tenant_db);
  struct Case {
    const char* label;
    const char* owns;  // "db": a database of its own; "table": a table in another; "grant": a right there
    bool cut_before_rename;
    bool dropped;
  } cases[] = {
      {"owns nothing", "", false, true},
      {"owns nothing, cut before its rename", "", true, true},
      {"owns a database", "db", false, false},
      {"owns a table in another database", "table", false, false},
      {"holds a right on a table there", "grant", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string tail = util::hex_encode(util::random_bytes(6));
    const std::string kept = std::string(PG_KEPT_OWNER_PREFIX) + tail, login = std::string(PG_LOAD_LOGIN_PREFIX) + tail;
    const std::string as = c.cut_before_rename ? login : kept, own_db = bt::unique_name("kept_db");
    bt::PgRoleDropper drop_roles{s_, {kept, login}};
    bt::PgDropper drop_db{s_, own_db};
    bt::pg_exec(s_, "CREATE ROLE " + as + (c.cut_before_rename ? " LOGIN" : ""));
    const std::string owns = c.owns;
    if (owns == "db") bt::pg_exec(s_, "CREATE DATABASE " + own_db + " OWNER " + as);
    if (owns == "table") bt::pg_exec(s_, "CREATE TABLE t_" + tail + " (v int); ALTER TABLE t_" + tail + " OWNER TO " + as, tenant_db);
    if (owns == "grant") bt::pg_exec(s_, "CREATE TABLE g_" + tail + " (v int); GRANT SELECT ON g_" + tail + " TO " + as, tenant_db);
    EXPECT_EQ(drop_pg_owner_if_unused(admin(), kept, login), c.dropped);
    EXPECT_EQ(role_exists(kept), !c.dropped);
    EXPECT_FALSE(role_exists(login));
    if (owns == "table" || owns == "grant") bt::pg_exec(s_, "DROP TABLE IF EXISTS t_" + tail + ", g_" + tail, tenant_db);
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
