// The panel's own records name every login, role and process: against the real PostgreSQL and
// MariaDB, a login or role that merely carries the panel's prefix stands through every start with
// what it owns (listed, never dropped), a killed load's journalled login goes; a second panel
// process on the same metadata database leaves a live run alone at every step; a run a kill cut
// says what became of its database in its job, its report (CSV and PDF) and its mail; and what the
// panel makes on PostgreSQL lets no other login in until it is handed over with the recorded properties.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/jobs/registry.h"
#include "app/reporting/run_status.h"
#include "app/restore/new_database_load.h"
#include "app/restore/restore_support.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "base/env.h"
#include "base/translations.h"
#include "db_engines/login_journal.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/pg_load_login.h"
#include "metadata/metadata_db.h"
#include "metadata/process_mark.h"
#include "storage_servers.h"
#include "support/child_process.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "swap_server_of.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/crypto.h"

namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace t = brenmoor::testing;
namespace rt = brenmoor::reporting_testing;
namespace db = brenmoor::metadata::db;
namespace de = brenmoor::db_engines;

namespace {

std::string tail() { return brenmoor::util::hex_encode(brenmoor::util::random_bytes(6)); }

bool listed(const std::vector<restore::UnrecordedLogin>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& l) { return l.name == name; });
}

//! The kills and pauses below end this process's mark as a death would: the next run takes a new one.
void as_if_this_process_died() {
  brenmoor::metadata::_become_new_process_for_tests();
  brenmoor::metadata::_drop_old_process_marks_for_tests();
}

class LoginJournal : public t::RunPanel {
 protected:
  std::string open_rows() {
    return scalar("SELECT coalesce(string_agg(kind || ':' || step, ' ' ORDER BY id), '') FROM swap_journal WHERE "
                  "is_open");
  }
};

// ---- a name is never a reason to drop ----------------------------------------------------------

// Hand-made roles of both prefixes on PostgreSQL (owning a database, a table in another tenant's
// database, nothing; with and without LOGIN) and hand-made MariaDB accounts stand through two
// starts with what they own, and are listed; a killed load's journalled login goes on both engines
// (the PostgreSQL one with the database it was given), and a kept owner the journal names goes once
// it owns nothing, never while it owns a database.
TEST_F(LoginJournal, APrefixedNameIsNeverAReasonToDrop) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  ASSERT_NE(de::login_journal(), nullptr) << "the engine layer journals no login";
  const std::string tenant_db = t::unique_name("tenant"), theirs = t::unique_name("xo_theirs"),
                    owned = t::unique_name("owner_db"), given = t::unique_name("given"),
                    kept_db = t::unique_name("kept_db");
  t::PgDropper d1{pg_, tenant_db}, d2{pg_, theirs}, d3{pg_, owned}, d4{pg_, given}, d5{pg_, kept_db};
  struct Role {
    const char* label;
    const char* prefix;
    bool login;
    const std::string* db;  // the database it owns, if any
    bool table;             // it owns a table in the tenant's database
    std::string name;
  };
  std::vector<Role> roles{
      {"a load-named login owning a database and a tenant's table", "brenmoor_load_", true, &theirs, true, ""},
      {"a load-named role owning nothing", "brenmoor_load_", false, nullptr, false, ""},
      {"an owner-named login owning nothing", "brenmoor_owner_", true, nullptr, false, ""},
      {"an owner-named role owning nothing", "brenmoor_owner_", false, nullptr, false, ""},
      {"an owner-named role owning a database", "brenmoor_owner_", false, &owned, false, ""},
      {"an owner-named role owning a tenant's table", "brenmoor_owner_", false, nullptr, true, ""},
  };
  std::vector<std::string> names;
  for (auto& r : roles) names.push_back(r.name = std::string(r.prefix) + tail());
  const std::string kept_nothing = std::string(de::PG_KEPT_OWNER_PREFIX) + tail(),
                    kept_owning = std::string(de::PG_KEPT_OWNER_PREFIX) + tail();
  names.push_back(kept_nothing);
  names.push_back(kept_owning);
  t::PgRoleDropper drop_roles{pg_, names};
  t::pg_exec(pg_, "CREATE DATABASE " + tenant_db);
  int n = 0;
  for (const auto& r : roles) {
    t::pg_exec(pg_, "CREATE ROLE " + r.name + (r.login ? " LOGIN PASSWORD 'x-pw'" : ""));
    if (r.db) t::pg_exec(pg_, "CREATE DATABASE " + *r.db + " OWNER " + r.name);
    if (r.table) {
      const std::string table = "t" + std::to_string(++n);
      t::pg_exec(pg_, "CREATE TABLE " + table + " (v int); ALTER TABLE " + table + " OWNER TO " + r.name, tenant_db);
    }
  }
  t::pg_exec(pg_, "CREATE ROLE " + kept_nothing + "; CREATE ROLE " + kept_owning);
  t::pg_exec(pg_, "CREATE DATABASE " + kept_db + " OWNER " + kept_owning);
  t::pg_exec(pg_, "CREATE DATABASE " + given);
  const std::vector<std::string> accounts{std::string(de::LOAD_LOGIN_PREFIX) + tail(),
                                          std::string(de::LOAD_LOGIN_PREFIX) + tail()};
  t::ScratchMysqlDatabase my_db(my), my_loading(my);
  for (const auto& a : accounts) t::mysql_exec(my, "CREATE USER '" + a + "'@'%' IDENTIFIED BY 'x-pw'");
  t::mysql_exec(my, "GRANT ALL ON `" + my_db.name() + "`.* TO '" + accounts[0] + "'@'%'");
  struct DropAccounts {
    t::ServerParams s;
    std::vector<std::string> names;
    ~DropAccounts() {
      for (const auto& a : names) try {
          t::mysql_exec(s, "DROP USER IF EXISTS '" + a + "'@'%'");
        } catch (...) {
        }
    }
  } drop_accounts{my, accounts};

  const auto my_rights = [&] {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE = \"'" +
                                   accounts[0] + "'@'%'\" AND TABLE_SCHEMA = '" + my_db.name() + "'");
  };
  const std::string rights_before = my_rights();
  ASSERT_NE(rights_before, "0");

  // What the journal names: a load login of each engine, cut; two kept owners.
  const auto pg_s = t::swap_server_of("postgres", pg_), my_s = t::swap_server_of("mysql", my);
  auto pg_login = std::make_unique<de::PgLoadLogin>(pg_s.conn);
  pg_login->own(*de::pg_connect(pg_s.conn, "postgres", brenmoor::base::transfer_limits(10)), given);
  const std::string pg_left = pg_login->name();
  std::optional<de::MysqlLoadLogin> my_login(std::in_place, my_s.conn, my_loading.name());
  const std::string my_left = my_login->creds().username;
  for (const auto& kept : {kept_nothing, kept_owning})
    de::login_journal()->pass_on(
        de::login_journal()->open("postgres", pg_s.conn, de::JOURNAL_LOGIN, "", {{"login", "x"}}), "kept as owner",
        "postgres", pg_s.conn, de::JOURNAL_OWNER, kept_db, {{"owner", kept}, {"database", kept_db}});
  as_if_this_process_died();
  add_server(31, "names pg", "postgres", pg_);
  add_server(32, "names maria", "mysql", my);

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    brenmoor::metadata::testing::LogCapture log;
    restore::sweep_leftovers_at_start();
    const auto pg_listed = restore::find_unrecorded_logins(pg_s);
    for (const auto& r : roles) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT rolcanlogin::text FROM pg_roles WHERE rolname = '" + r.name + "'"),
                r.login ? "true" : "false");
      EXPECT_TRUE(listed(pg_listed, r.name));
      EXPECT_GE(log.count(spdlog::level::warn, "login " + r.name + " carries the panel's name"), 1);
    }
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + theirs + "'"),
              roles[0].name);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + owned + "'"),
              roles[4].name);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT string_agg(tableowner, ',' ORDER BY tablename) FROM pg_tables WHERE "
                                "schemaname = 'public'",
                           tenant_db),
              roles[0].name + "," + roles[5].name);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + pg_left + "'"), "0")
        << "the killed load's login stays";
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + given + "'"), "0")
        << "the database the journal says it was given stays";
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = '" + kept_nothing + "'"), "0")
        << "a journalled owner of nothing stays";
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + kept_db + "'"),
              kept_owning);
    EXPECT_FALSE(listed(pg_listed, kept_owning)) << "the journal's own owner is listed as unrecorded";
    const auto my_listed = restore::find_unrecorded_logins(my_s);
    for (const auto& a : accounts) {
      EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + a + "'"), "1") << a;
      EXPECT_TRUE(listed(my_listed, a)) << a;
    }
    EXPECT_EQ(my_rights(), rights_before) << "the hand-made account's rights changed";
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.user WHERE User = '" + my_left + "'"), "0")
        << "the killed load's account stays";
    EXPECT_EQ(open_rows(), "owner:planned") << "only the owner of a database stays open";
  }
  pg_login.reset();  // the run's own end, long after: finds nothing to drop
  my_login.reset();
}

// ---- what the panel makes on PostgreSQL is its own until handed over ------------------------------

//! Whether `login` may open a session on `db`: "" when it may, the server's refusal otherwise.
std::string visit(const t::ServerParams& p, const std::string& login, const std::string& db) {
  auto c = t::credentials_of(p);
  c.username = login;
  c.password = "Visit-pw-1";
  try {
    de::pg_connect(c, db, brenmoor::base::transfer_limits(5));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A login granted nothing is refused on a scratch while it loads, on the old content put aside, on
// a new database before its swap and on a plan's test database while it loads; the runs finish. The
// target ends with what PUBLIC had as recorded: the server's default for a file that records none,
// none when the file's privileges gave it none, and the old content's own when it is put back.
TEST_F(LoginJournal, NoOtherLoginGetsInUntilTheHandOver) {
  migrate();
  const std::string visitor = t::unique_name("visitor");
  t::PgRoleDropper drop_visitor{pg_, {visitor}};
  t::pg_exec(pg_, "CREATE ROLE " + visitor + " LOGIN PASSWORD 'Visit-pw-1'");
  const auto s_now = t::swap_server_of("postgres", pg_);
  auto s = s_now;
  s.drop_old_after_answer = true;
  struct Case {
    const char* label;
    bool existing;           // a target to replace, with PUBLIC's default entry
    bool recorded_none;      // the file's privileges give PUBLIC nothing
  } cases[] = {
      {"a new database, nothing recorded", false, false},
      {"over an existing database, nothing recorded", true, false},
      {"over an existing database, PUBLIC recorded without CONNECT", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = t::unique_name("visited");
    t::PgDropper drop_target{pg_, target};
    if (c.existing) t::pg_exec(pg_, "CREATE DATABASE " + target);
    std::optional<de::DatabaseProperties> props;
    if (c.recorded_none) {
      props.emplace();
      props->engine = "postgres";
      props->encoding = "UTF8";
      props->collate = props->ctype = "C";
      props->acl = std::vector<de::DatabaseGrant>{{pg_.user, "CONNECT", false}};
    }
    const std::string scratch = restore::new_scratch_name();
    t::PgDropper drop_scratch{pg_, scratch};
    std::vector<std::string> notes;
    restore::create_scratch_database(s, scratch, target, props, notes);
    EXPECT_NE(visit(pg_, visitor, scratch).find("permission denied"), std::string::npos) << "a scratch let it in";
    t::pg_exec(pg_, "CREATE TABLE loaded (v int); INSERT INTO loaded VALUES (1)", scratch);
    const auto swapped = restore::swap_into_place(s, scratch, target);
    const std::string into_target = visit(pg_, visitor, target);
    EXPECT_EQ(into_target.empty(), !c.recorded_none) << into_target;
    if (!swapped.aside_to_drop) continue;
    const std::string aside = *swapped.aside_to_drop;
    t::PgDropper drop_aside{pg_, aside};
    EXPECT_NE(visit(pg_, visitor, aside).find("permission denied"), std::string::npos) << "an aside let it in";
    // Put back, the old content has PUBLIC's entry it had.
    restore::put_aside_back(s, aside);
    EXPECT_EQ(visit(pg_, visitor, target), "");
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_tables WHERE tablename = 'loaded'", target), "0");
    for (const auto& l : restore::find_leftovers(s))
      if (l.kind == "aside") t::pg_exec(pg_, "DROP DATABASE IF EXISTS \"" + l.name + "\" WITH (FORCE)");
  }
  // A plan's test database, made where it loads: refused until it is handed over.
  const std::string test_db = t::unique_name("test_db");
  t::PgDropper drop_test{pg_, test_db};
  restore::pg_make_marked_database("psql", s_now.conn, test_db);
  EXPECT_NE(visit(pg_, visitor, test_db).find("permission denied"), std::string::npos) << "a test database let it in";
  restore::pg_hand_over_test_database("psql", s_now.conn, test_db);
  EXPECT_EQ(visit(pg_, visitor, test_db), "");
}

// ---- a second panel process, and a killed one ------------------------------------------------------

//! The old content of a target, and the new one a run brings.
void fill(const std::string& engine, const t::ServerParams& p, const std::string& db, bool fresh) {
  const std::string sql = fresh ? "CREATE TABLE fresh (v INT); INSERT INTO fresh VALUES (7), (8)"
                                : "CREATE TABLE old_t (v INT); INSERT INTO old_t VALUES (1), (2), (3)";
  if (engine == "mysql")
    t::mysql_exec(p, sql, db);
  else
    t::pg_exec(p, sql, db);
}

//! "old", "new", "none" or what else `db` holds.
std::string content(const std::string& engine, const t::ServerParams& p, const std::string& db) {
  const std::string sql =
      engine == "mysql"
          ? "SELECT COALESCE(GROUP_CONCAT(TABLE_NAME ORDER BY 1), '') FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                db + "'"
          : "SELECT coalesce(string_agg(tablename, ',' ORDER BY 1), '') FROM pg_tables WHERE schemaname = 'public'";
  if (engine == "mysql" ? t::mysql_scalar(p, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'") == "0"
                        : t::pg_scalar(p, "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "0")
    return "none";
  const std::string tables = engine == "mysql" ? t::mysql_scalar(p, sql) : t::pg_scalar(p, sql, db);
  const auto rows = [&](const std::string& table) {
    const std::string q = "SELECT COUNT(*) FROM " + table;
    return engine == "mysql" ? t::mysql_scalar(p, q, db) : t::pg_scalar(p, q, db);
  };
  if (tables == "old_t" && rows("old_t") == "3") return "old";
  if (tables == "fresh" && rows("fresh") == "2") return "new";
  return tables;
}

constexpr int kHoldSpace = 4242;  // the advisory lock a paused child waits on

//! Runs in the child process only: one run of a panel (a job and its journalled restore), paused or
//! killed at its N-th journal write.
TEST(PanelRunChild, RunsOneRestore) {
  const auto op = brenmoor::base::env_get("BRENMOOR_RUN_OP");
  if (!op) GTEST_SKIP() << "started by the two-process and killed-run tables only";
  const std::string engine = brenmoor::base::env_get("BRENMOOR_RUN_ENGINE").value_or("");
  const std::string target = brenmoor::base::env_get("BRENMOOR_RUN_TARGET").value_or("");
  const std::string job = brenmoor::base::env_get("BRENMOOR_RUN_JOB").value_or("");
  const bool kill = brenmoor::base::env_get("BRENMOOR_RUN_END").value_or("") == "kill";
  const int at = std::atoi(brenmoor::base::env_get("BRENMOOR_RUN_AT").value_or("0").c_str());
  const auto pg = t::pg_server();
  const auto server = engine == "mysql" ? t::mysql_server() : t::pg_server();
  ASSERT_TRUE(pg && server);
  db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  db::set_metadata_database_name_for_tests(brenmoor::base::env_get("BRENMOOR_RUN_METADATA").value_or(""));
  const jobs::JobThreadScope scope(job);
  jobs::_persist_operation_job({{"id", job}, {"label", "restore:" + target}, {"kind", "restore"},
                                {"status", "running"}, {"started", 1.0}},
                               true);
  std::atomic<int> writes{0};
  restore::_set_journal_hook([&] {
    if (++writes != at) return;
    if (kill) ::raise(SIGKILL);
    auto c = db::Conn::open(5);  // waits until the other panel has looked
    c.exec("SELECT pg_advisory_lock($1::int4, $2::int4)", {db::num(kHoldSpace), db::num(at)});
    c.exec("SELECT pg_advisory_unlock($1::int4, $2::int4)", {db::num(kHoldSpace), db::num(at)});
  });
  const auto s = t::swap_server_of(engine, *server);
  if (*op == "new") {
    restore::create_new_database(s, target, std::nullopt);
    fill(engine, *server, target, true);
    restore::keep_new_database(s, target);
  } else {
    const std::string scratch = restore::new_scratch_name();
    restore::create_scratch_database(s, scratch, target);
    fill(engine, *server, scratch, true);
    restore::swap_into_place(s, scratch, target);
  }
  restore::_set_journal_hook(nullptr);
  jobs::_persist_operation_job({{"id", job}, {"label", "restore:" + target}, {"kind", "restore"}, {"status", "ok"},
                                {"started", 1.0}, {"finished", 2.0}});
}

struct Road {
  const char* engine;
  const char* op;  // "swap" over an existing target, or "new": a new MariaDB database loaded in place
};

//! What the record of a run cut by a kill says became of its database, as its content shows it.
struct Said {
  const char* content;
  const char* key;
};
constexpr Said kSaid[] = {{"old", "After the restart: {db}: old content kept."},
                          {"new", "After the restart: {db}: new content whole."},
                          {"none", "After the restart: {db}: the copy was removed."}};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string without_blanks(std::string text) {
  std::erase_if(text, [](unsigned char c) { return std::isspace(c); });
  return text;
}

class PanelRuns : public LoginJournal {
 protected:
  t::ChildVars vars(const Road& r, const std::string& target, const std::string& job, int at, const char* end) {
    return {{"BRENMOOR_RUN_OP", r.op},       {"BRENMOOR_RUN_ENGINE", r.engine},
            {"BRENMOOR_RUN_TARGET", target}, {"BRENMOOR_RUN_JOB", job},
            {"BRENMOOR_RUN_AT", std::to_string(at)}, {"BRENMOOR_RUN_END", end},
            {"BRENMOOR_RUN_METADATA", db::metadata_database_name()}};
  }
  std::string rows_now() {
    return scalar("SELECT coalesce(string_agg(id || ':' || step || ':' || is_open::text, ' ' ORDER BY id), '') FROM "
                  "swap_journal");
  }
  std::string job_status(const std::string& job) {
    return scalar("SELECT coalesce(status, '') FROM operation_jobs WHERE id = '" + job + "'");
  }
  //! The metadata database, and both test servers registered for the start-ups to settle.
  void register_both(const t::ServerParams& my) {
    migrate();
    add_server(41, "runs pg", "postgres", pg_);
    add_server(42, "runs maria", "mysql", my);
  }
  //! A target of the road's, with the old content when the road replaces one; dropped with the test.
  std::string make_target(const Road& r, const t::ServerParams& p) {
    const std::string engine = r.engine, target = t::unique_name("run_target");
    if (engine == "mysql")
      my_drops_.push_back(std::make_unique<t::MyDropper>(t::MyDropper{p, target}));
    else
      pg_drops_.push_back(std::make_unique<t::PgDropper>(t::PgDropper{p, target}));
    if (std::string(r.op) == "new") return target;
    if (engine == "mysql")
      t::mysql_exec(p, "CREATE DATABASE `" + target + "`");
    else
      t::pg_exec(p, "CREATE DATABASE \"" + target + "\"");
    fill(engine, p, target, false);
    return target;
  }
  std::vector<std::unique_ptr<t::PgDropper>> pg_drops_;
  std::vector<std::unique_ptr<t::MyDropper>> my_drops_;

  static constexpr int kEnded = -2, kNotJournalled = -1;
  //! Kills the run of road `r` at its `at`-th journal write with the reports in `lang`, then starts
  //! the panel again as a new process and checks every record of the job; returns the index of the
  //! outcome in kSaid the record says, kNotJournalled when the kill left no row to settle, kEnded
  //! when the run has fewer writes. Reads the report's PDF when `read_pdf` says so of the outcome.
  int kill_and_start(const Road& r, const t::ServerParams& p, int at, const std::string& lang,
                     const rt::SmtpPeer& peer, const std::string& to, const std::function<bool(int)>& read_pdf) {
    SCOPED_TRACE(std::string(r.engine) + " " + r.op + " killed at journal write " + std::to_string(at) + ", " + lang);
    set_app({{"report_language", lang}});
    const std::string target = make_target(r, p), job = "run-" + t::unique_name("job");
    const auto end = t::wait_child(t::start_child_test("PanelRunChild.RunsOneRestore", vars(r, target, job, at, "kill")));
    if (end != t::ChildEnd::killed) return kEnded;
    const bool journalled = scalar("SELECT count(*) FROM swap_journal WHERE job_id = '" + job + "' AND is_open AND "
                                   "kind IN ('scratch', 'swap', 'new')") != "0";
    brenmoor::metadata::testing::LogCapture log;
    EXPECT_EQ(jobs::_finalize_stale_running_operation_jobs(), 1);
    restore::sweep_leftovers_at_start();
    restore::sweep_leftovers_at_start();
    EXPECT_EQ(jobs::_finalize_stale_running_operation_jobs(), 0);
    restore::report_killed_runs();
    restore::report_killed_runs();  // each run's report is filed once
    EXPECT_EQ(scalar("SELECT count(*) FROM swap_journal WHERE is_open AND kind NOT IN ('owner', 'aside')"), "0")
        << "only an old content kept aside stays";
    const std::string now = content(r.engine, p, target);
    EXPECT_TRUE(now == "old" || now == "new" || now == "none") << now;
    // An old content kept aside is left for people to look at: the test's own goes with the test.
    std::istringstream asides(scalar("SELECT coalesce(string_agg(DISTINCT names_json::jsonb->>'aside', ' '), '') "
                                     "FROM swap_journal WHERE job_id = '" + job + "'"));
    for (std::string aside; asides >> aside;) {
      if (std::string(r.engine) == "mysql")
        my_drops_.push_back(std::make_unique<t::MyDropper>(t::MyDropper{p, aside}));
      else
        pg_drops_.push_back(std::make_unique<t::PgDropper>(t::PgDropper{p, aside}));
    }
    // The job's record: one outcome, the one the server shows, in the report language.
    const std::string message = scalar("SELECT coalesce(message, '') FROM operation_jobs WHERE id = '" + job + "'");
    int told = kNotJournalled, times = 0;
    for (int i = 0; i < static_cast<int>(std::size(kSaid)); ++i) {
      if (message.find(brenmoor::base::get_text(lang, kSaid[i].key, {{"db", target}})) == std::string::npos) continue;
      told = i;
      ++times;
      EXPECT_EQ(now, kSaid[i].content) << message;
    }
    EXPECT_EQ(times, journalled ? 1 : 0) << message;
    if (journalled) {
      EXPECT_GE(log.count(spdlog::level::info, "restore:") + log.count(spdlog::level::warn, "restore:"), 1);
    }
    // The report and its mail: one each, and only for a run whose rows were settled.
    const std::string reports = "FROM operation_reports WHERE metadata->>'job_id' = '" + job + "'";
    EXPECT_EQ(scalar("SELECT count(*) " + reports), journalled ? "1" : "0");
    const auto mails = mails_naming(peer, to, target);
    EXPECT_EQ(mails.size(), journalled ? 1u : 0u);
    if (told < 0) return kNotJournalled;
    const std::string said = brenmoor::base::get_text(lang, kSaid[told].key, {{"db", target}});
    const std::string other = brenmoor::base::get_text(lang == "pl" ? "en" : "pl", kSaid[told].key, {{"db", target}});
    EXPECT_NE(said, other) << "no Polish text";
    const std::string stored = scalar("SELECT coalesce(max(metadata->>'error'), '') " + reports);
    EXPECT_EQ(stored, said);
    // One status word for the run, as Operations shows the job: "interrupted".
    const std::string status = brenmoor::app::reporting::status_word("interrupted", lang) + ": " + said;
    if (mails.size() == 1) {
      const auto& [subject, body] = mails.front();
      const std::string subject_head =
          brenmoor::base::get_text(lang, "Report subject restore interrupted", {{"db", target}, {"timestamp", ""}});
      EXPECT_TRUE(subject.starts_with(subject_head)) << subject;
      // The subject says the job's own word, whatever the texts' file holds.
      EXPECT_NE(subject.find(lang == "pl" ? " – Przerwano – " : " – Interrupted – "), std::string::npos) << subject;
      EXPECT_EQ(count_of(body, said), 1u) << body;
      EXPECT_EQ(count_of(body, other), 0u) << body;
      EXPECT_NE(body.find(brenmoor::base::get_text(
                    lang, "The restore was cut short: the application restarted before it finished.")),
                std::string::npos)
          << body;
    }
    if (read_pdf(told)) {
      const std::string csv = brenmoor::util::read_file(scalar("SELECT coalesce(max(csv_path), '') " + reports));
      EXPECT_EQ(count_of(csv, status), 1u) << csv;
      // A cell's lines break between words and after a name's separators: read without blanks.
      const std::string pdf = without_blanks(pdf_text(scalar("SELECT coalesce(max(pdf_path), '') " + reports), true));
      EXPECT_EQ(count_of(pdf, without_blanks(status)), 1u) << pdf;
      EXPECT_EQ(count_of(pdf, without_blanks(other)), 0u) << pdf;
    }
    return told;
  }
};

// While one panel process runs a restore (a swap on each engine, a MariaDB new database), a second
// start-up on the same metadata database — its own process and mark — runs at every journal step:
// it closes no running job of the first, settles, drops and renames nothing of its run, and the run
// ends with the new content whole and every row closed.
TEST_F(PanelRuns, ASecondPanelLeavesALiveRunAlone) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  register_both(my);
  for (const Road& r : {Road{"postgres", "swap"}, Road{"mysql", "swap"}, Road{"mysql", "new"}}) {
    const t::ServerParams p = std::string(r.engine) == "mysql" ? my : pg_;
    bool ended = false;
    for (int at = 1; at < 80 && !ended; ++at) {
      SCOPED_TRACE(std::string(r.engine) + " " + r.op + " paused at journal write " + std::to_string(at));
      const std::string target = make_target(r, p), job = "run-" + t::unique_name("job");
      auto holder = db::Conn::open(5);
      holder.exec("SELECT pg_advisory_lock($1::int4, $2::int4)", {db::num(kHoldSpace), db::num(at)});
      const pid_t child = t::start_child_test("PanelRunChild.RunsOneRestore", vars(r, target, job, at, "pause"));
      int status = 0;
      bool reaped = false;
      ASSERT_TRUE(t::wait_until(
          [&] {
            if (::waitpid(child, &status, WNOHANG) == child) return reaped = true;
            return scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND classid = " +
                          std::to_string(kHoldSpace) + " AND objid = " + std::to_string(at) + " AND objsubid = 2") == "1";
          },
          std::chrono::seconds(120), std::chrono::milliseconds(10)));
      if (!reaped) {
        const std::string rows = rows_now();
        ASSERT_EQ(job_status(job), "running");
        // The second panel's start: its job recovery and its settling of every server.
        jobs::_finalize_stale_running_operation_jobs();
        restore::sweep_leftovers_at_start();
        EXPECT_EQ(rows_now(), rows) << "the second panel moved the live run's rows";
        EXPECT_EQ(job_status(job), "running") << "the second panel closed the live run's job";
        holder.exec("SELECT pg_advisory_unlock($1::int4, $2::int4)", {db::num(kHoldSpace), db::num(at)});
        ASSERT_EQ(::waitpid(child, &status, 0), child);
      } else {
        ended = true;  // the run has fewer journal writes: the table is done
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the live run failed";
      EXPECT_EQ(content(r.engine, p, target), "new");
      EXPECT_EQ(scalar("SELECT count(*) FROM swap_journal WHERE is_open"), "0");
    }
    EXPECT_TRUE(ended) << "the run never ended";
  }
}

// A run killed at each journal step: the next start (with a process of its own) marks its job
// interrupted once and settles its rows once, and the job's record says what became of the
// database in the report language (English and Polish by turns), as the server shows it; the
// application log has a line for it. The run's one report and one mail say the same line once, in
// that language: every kill's mail from the SMTP peer, and the PDF (through pdftotext) of one kill
// of each outcome in each language; a step whose outcome came in one language only is killed again
// in the other.
TEST_F(PanelRuns, AKilledRunsRecordSaysWhatBecameOfTheDatabase) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  BRENMOOR_REQUIRE_SMTP(peer);
  register_both(my);
  const std::string to = mail_reports_to(peer, "killedruns");
  std::set<std::pair<int, std::string>> rendered;  // (outcome, language) whose PDF was read
  const auto read_pdf = [&](const std::string& lang) {
    return [&rendered, lang](int told) { return rendered.insert({told, lang}).second; };
  };
  struct First {
    Road road;
    int at;
  };
  std::map<int, First> first;  // the first kill of each outcome
  for (const Road& r : {Road{"postgres", "swap"}, Road{"mysql", "new"}}) {
    const t::ServerParams p = std::string(r.engine) == "mysql" ? my : pg_;
    bool ended = false;
    for (int at = 2; at < 80 && !ended; ++at) {
      const int told = kill_and_start(r, p, at, at % 2 ? "pl" : "en", peer, to, read_pdf(at % 2 ? "pl" : "en"));
      ended = told == kEnded;
      if (told >= 0) first.try_emplace(told, First{r, at});
    }
    EXPECT_TRUE(ended) << "the run never ended";
  }
  EXPECT_EQ(first.size(), std::size(kSaid)) << "a kill of every outcome";
  for (const auto& [told, f] : first)
    for (const std::string lang : {"en", "pl"}) {
      if (rendered.contains({told, lang})) continue;
      const t::ServerParams p = std::string(f.road.engine) == "mysql" ? my : pg_;
      EXPECT_EQ(kill_and_start(f.road, p, f.at, lang, peer, to, read_pdf(lang)), told);
    }
  EXPECT_EQ(rendered.size(), 2 * std::size(kSaid));
  set_app({{"report_language", "en"}});
}

}  // namespace
