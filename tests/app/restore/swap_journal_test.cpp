// The panel believes only its journal for what it made on a database server. Against the real
// PostgreSQL and MariaDB: what a limited account plants under the panel's names and marks is never
// run, dropped or renamed, and offered for no put-back; a swap, a put-back and a settling killed
// (SIGKILL, in a child process) at each journal step, while an application writes into the live
// content, leave the target old whole or new whole with every committed write, and the next start,
// once or twice, leaves no open row and no stray database.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/restore/lent_rights.h"
#include "app/restore/new_database_load.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/scratch_swap_mysql.h"
#include "app/restore/swap_journal.h"
#include "base/env.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "metadata/metadata_db.h"
#include "storage_servers.h"
#include "support/child_process.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "swap_server_of.h"
#include "support/test_env.h"
#include "util/crypto.h"

namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;
namespace db = brenmoor::metadata::db;

namespace {

//! The test server of `engine` from the environment.
std::optional<t::ServerParams> server_of(const std::string& engine) {
  return engine == "mysql" ? t::mysql_server() : t::pg_server();
}

// ---- what one content looks like -------------------------------------------------------------

void exec_in(const std::string& engine, const t::ServerParams& p, const std::string& db, const std::string& sql) {
  if (engine == "mysql")
    t::mysql_exec(p, sql, db);
  else
    t::pg_exec(p, sql, db);
}

//! The old content of a target with tables, and the new content a load brings.
void drop_database(const std::string& engine, const t::ServerParams& p, const std::string& db) {
  if (engine == "mysql")
    t::mysql_exec(p, "DROP DATABASE IF EXISTS `" + db + "`");
  else
    t::pg_exec(p, "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
}

//! Drops the databases it holds (the test's own names) when it goes.
struct Dropped {
  std::string engine;
  t::ServerParams p;
  std::vector<std::string> dbs;
  ~Dropped() {
    for (const auto& d : dbs) try {
        drop_database(engine, p, d);
      } catch (const std::exception&) {
      }
  }
};

//! Both carry the table an application writes into, its `side` telling which content took a row.
void fill_old(const std::string& engine, const t::ServerParams& p, const std::string& db) {
  if (engine == "mysql")
    exec_in(engine, p, db,
            "CREATE TABLE old_t (v INT); INSERT INTO old_t VALUES (1), (2), (3); CREATE VIEW old_v AS SELECT v FROM "
            "old_t; CREATE TRIGGER old_tr BEFORE INSERT ON old_t FOR EACH ROW SET NEW.v = NEW.v + 10; CREATE TABLE "
            "app (n INT PRIMARY KEY, side VARCHAR(3) NOT NULL DEFAULT 'old')");
  else
    exec_in(engine, p, db,
            "CREATE TABLE old_t (v int); INSERT INTO old_t VALUES (1), (2), (3); CREATE VIEW old_v AS SELECT v FROM "
            "old_t; CREATE TABLE app (n int PRIMARY KEY, side text NOT NULL DEFAULT 'old')");
}

void fill_new(const std::string& engine, const t::ServerParams& p, const std::string& db) {
  if (engine == "mysql")
    exec_in(engine, p, db,
            "CREATE TABLE fresh (v INT); INSERT INTO fresh VALUES (7), (8); CREATE VIEW fresh_v AS SELECT v FROM "
            "fresh; CREATE TRIGGER fresh_tr BEFORE INSERT ON fresh FOR EACH ROW SET NEW.v = NEW.v + 1; CREATE TABLE "
            "app (n INT PRIMARY KEY, side VARCHAR(3) NOT NULL DEFAULT 'new')");
  else
    exec_in(engine, p, db,
            "CREATE TABLE fresh (v int); INSERT INTO fresh VALUES (7), (8); CREATE VIEW fresh_v AS SELECT v FROM "
            "fresh; CREATE TABLE app (n int PRIMARY KEY, side text NOT NULL DEFAULT 'new')");
}

//! A database of the test's own named from `prefix`, with the old content when `filled`; `drop` drops it.
std::string make_target(const std::string& engine, const t::ServerParams& p, const std::string& prefix, bool filled,
                        Dropped& drop) {
  const std::string name = t::unique_name(prefix);
  exec_in(engine, p, engine == "mysql" ? "" : "postgres",
          engine == "mysql" ? "CREATE DATABASE `" + name + "`" : "CREATE DATABASE \"" + name + "\"");
  drop.dbs.push_back(name);
  if (filled) fill_old(engine, p, name);
  return name;
}

//! An application writing into the live content of `target` from a thread of its own, each row
//! under a number of its own and a connection of its own (a swap ends the target's sessions; the
//! application comes back at once). A row counts once its insert has committed and said which
//! content took it.
class Writer {
 public:
  Writer(std::string engine, t::ServerParams p, std::string target, int first)
      : engine_(std::move(engine)), p_(std::move(p)), target_(std::move(target)), next_(first) {
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  //! Waits (up to a minute) until `n` rows of `side` have committed.
  bool await_rows(const std::string& side, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return committed_[side].size() >= n; });
  }
  //! The committed rows of each side ("old", "new"), stopped first.
  std::map<std::string, std::vector<int>> committed() {
    stop();
    return committed_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const int n = next_++;
      lock.unlock();
      std::string side;
      try {
        const std::string sql = "INSERT INTO app (n) VALUES (" + std::to_string(n) + ") RETURNING side";
        side = engine_ == "mysql" ? t::mysql_scalar(p_, sql, target_) : t::pg_scalar(p_, sql, target_);
      } catch (const std::exception&) {
        // No such table or database at this moment, or the session was ended: the next try.
      }
      lock.lock();
      if (!side.empty()) committed_[side].push_back(n);
      cv_.notify_all();
      // A short pause that a stop cuts (the pause itself is the application's pace, not a wait).
      stop_cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; });
    }
  }
  std::string engine_;
  t::ServerParams p_;
  std::string target_;
  std::mutex mu_;
  std::condition_variable cv_, stop_cv_;
  bool stopping_ = false;
  int next_;
  std::map<std::string, std::vector<int>> committed_;
  std::thread thread_;
};

//! Which of `ns` are missing from `db`.app: "" when none.
std::string missing_rows(const std::string& engine, const t::ServerParams& p, const std::string& db,
                         const std::vector<int>& ns) {
  if (ns.empty()) return "";
  std::string list;
  for (const int n : ns) list += (list.empty() ? "" : ",") + std::to_string(n);
  const std::string sql = "SELECT COUNT(*) FROM app WHERE n IN (" + list + ")";
  const std::string found = engine == "mysql" ? t::mysql_scalar(p, sql, db) : t::pg_scalar(p, sql, db);
  return found == std::to_string(ns.size()) ? "" : found + " of " + std::to_string(ns.size()) + " rows";
}

//! `db`'s tables, views and triggers by name, with the rows of the known tables: "" when it is empty,
//! "<none>" when it is not there.
std::string content_of(const std::string& engine, const t::ServerParams& p, const std::string& db) {
  std::string names;
  if (engine == "mysql") {
    if (t::mysql_scalar(p, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'") == "0")
      return "<none>";
    names = t::mysql_scalar(p,
                            "SELECT CONCAT_WS(',', (SELECT GROUP_CONCAT(TABLE_NAME ORDER BY 1) FROM "
                            "information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                db +
                                "'), (SELECT GROUP_CONCAT(TRIGGER_NAME ORDER BY 1) FROM information_schema.TRIGGERS "
                                "WHERE TRIGGER_SCHEMA = '" +
                                db + "'))");
  } else {
    if (t::pg_scalar(p, "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'") == "0") return "<none>";
    names = t::pg_scalar(p,
                         "SELECT coalesce(string_agg(c.relname, ',' ORDER BY c.relname), '') FROM pg_class c JOIN "
                         "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind IN "
                         "('r', 'v')",
                         db);
  }
  const auto rows = [&](const std::string& table) {
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    return engine == "mysql" ? t::mysql_scalar(p, sql, db) : t::pg_scalar(p, sql, db);
  };
  if (names.find("old_t") != std::string::npos) names += " old_t=" + rows("old_t");
  if (names.find("fresh") != std::string::npos) names += " fresh=" + rows("fresh");
  return names;
}

// ---- the child: one journaled operation, killed at its N-th journal write ------------------------

//! Runs in the child process only (the kill table starts this program again with these variables).
TEST(SwapKillChild, RunsOneOperation) {
  const auto op = brenmoor::base::env_get("BRENMOOR_KILL_OP");
  if (!op) GTEST_SKIP() << "started by the kill table only";
  const std::string engine = brenmoor::base::env_get("BRENMOOR_KILL_ENGINE").value_or("");
  const std::string target = brenmoor::base::env_get("BRENMOOR_KILL_TARGET").value_or("");
  const int at = std::atoi(brenmoor::base::env_get("BRENMOOR_KILL_AT").value_or("0").c_str());
  const auto pg = t::pg_server();
  const auto server = server_of(engine);
  ASSERT_TRUE(pg && server);
  db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  db::set_metadata_database_name_for_tests(brenmoor::base::env_get("BRENMOOR_KILL_METADATA").value_or(""));
  std::atomic<int> writes{0};
  restore::_set_journal_hook([&] {
    if (++writes == at) ::raise(SIGKILL);
  });
  const auto s = t::swap_server_of(engine, *server);
  if (*op == "swap") {
    const std::string scratch = restore::new_scratch_name();
    restore::create_scratch_database(s, scratch, target);
    fill_new(engine, *server, scratch);
    restore::swap_into_place(s, scratch, target);
  } else if (*op == "put-back") {
    restore::put_aside_back(s, brenmoor::base::env_get("BRENMOOR_KILL_ASIDE").value_or(""));
  } else {
    restore::sweep_scratch_leftovers(s);
  }
  restore::_set_journal_hook(nullptr);
}

//! The journal write a swap makes right after its move: a kill there leaves the move done and not yet
//! journalled. A PostgreSQL scratch also journals its load login (made, given the scratch, dropped
//! before the move).
int after_the_move(const std::string& engine) { return engine == "postgres" ? 15 : 9; }

//! How a child run of `op` ended.
using Ended = t::ChildEnd;

Ended run_child(const t::ChildVars& vars) {
  return t::wait_child(t::start_child_test("SwapKillChild.RunsOneOperation", vars));
}

class SwapJournal : public t::RunPanel {
 protected:
  //! The step of the open swap row of `target`, "" when none is open.
  std::string swap_step(const std::string& target) {
    return scalar("SELECT coalesce(max(step), '') FROM swap_journal WHERE is_open AND kind = 'swap' AND target = '" +
                  target + "'");
  }
  //! The open journal rows, as "kind:step" in order.
  std::vector<std::string> open_rows() {
    std::vector<std::string> out;
    const std::string all = scalar("SELECT coalesce(string_agg(kind || ':' || step, ' ' ORDER BY id), '') FROM "
                                   "swap_journal WHERE is_open");
    std::size_t at = 0;
    while (at < all.size()) {
      const auto end = std::min(all.find(' ', at), all.size());
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> child_vars(const std::string& op, const std::string& engine,
                                                              const std::string& target, int at) {
    return {{"BRENMOOR_KILL_OP", op},
            {"BRENMOOR_KILL_ENGINE", engine},
            {"BRENMOOR_KILL_TARGET", target},
            {"BRENMOOR_KILL_AT", std::to_string(at)},
            {"BRENMOOR_KILL_METADATA", db::metadata_database_name()}};
  }
};

// ---- planted leftovers are never the panel's ----------------------------------------------------

// An account that may only create and insert plants every shape the panel's leftovers have: an aside
// with the mark naming a victim database and a saved table whose rows are GRANT and DROP statements,
// a marked scratch, a marked aside of another database with tables. The start-up and the leftovers
// list (what Operations shows) run none of it, drop and rename nothing, offer no put-back, and the
// account gains nothing.
TEST_F(SwapJournal, WhatALimitedAccountPlantsIsNeverRunDroppedOrRenamed) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  const struct {
    const char* engine;
    t::ServerParams server;
  } cases[] = {{"mysql", my}, {"postgres", pg_}};
  int id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::string engine = c.engine;
    const bool maria = engine == "mysql";
    const std::string planter = t::unique_name("planter"), password = "Pl4nted-pw";
    const std::string victim = t::unique_name("victim");
    const std::string token = brenmoor::util::hex_encode(brenmoor::util::random_bytes(6));
    const std::string aside = std::string(restore::ASIDE_PREFIX) + token.substr(0, 12);
    const std::string scratch = std::string(restore::SCRATCH_PREFIX) + token.substr(0, 12);
    const std::string other_aside =
        std::string(restore::ASIDE_PREFIX) + brenmoor::util::hex_encode(brenmoor::util::random_bytes(6));
    t::ServerParams as_planter = c.server;
    as_planter.user = planter;
    as_planter.password = password;
    const std::vector<std::string> planted{aside, scratch, other_aside};
    struct Cleanup {
      std::string engine, planter, victim;
      std::vector<std::string> dbs;
      t::ServerParams s;
      ~Cleanup() {
        for (const auto& d : dbs) try {
            if (engine == "mysql")
              t::mysql_exec(s, "DROP DATABASE IF EXISTS `" + d + "`");
            else
              t::pg_exec(s, "DROP DATABASE IF EXISTS \"" + d + "\" WITH (FORCE)");
          } catch (...) {
          }
        try {
          if (engine == "mysql")
            t::mysql_exec(s, "DROP USER IF EXISTS '" + planter + "'@'%'");
          else
            t::pg_exec(s, "DROP ROLE IF EXISTS \"" + planter + "\"");
        } catch (...) {
        }
      }
    } cleanup{engine, planter, victim, {aside, scratch, other_aside, victim}, c.server};
    const auto grants = [&] {
      return maria ? t::mysql_scalar(c.server, "SELECT GROUP_CONCAT(PRIVILEGE_TYPE ORDER BY 1) FROM "
                                               "information_schema.USER_PRIVILEGES WHERE GRANTEE = \"'" + planter +
                                                   "'@'%'\"")
                   : t::pg_scalar(c.server, "SELECT rolsuper::text || rolcreaterole::text || (SELECT count(*) FROM "
                                            "pg_auth_members WHERE member = r.oid)::text FROM pg_roles r WHERE "
                                            "rolname = '" + planter + "'");
    };
    if (maria) {
      t::mysql_exec(c.server, "CREATE USER '" + planter + "'@'%' IDENTIFIED BY '" + password + "'");
      t::mysql_exec(c.server, "GRANT CREATE, INSERT ON *.* TO '" + planter + "'@'%'");
      t::mysql_exec(c.server, "CREATE DATABASE `" + victim + "`");
      t::mysql_exec(c.server, "CREATE TABLE keep (v INT); INSERT INTO keep VALUES (1), (2)", victim);
      t::mysql_exec(as_planter, "CREATE DATABASE `" + aside + "` COMMENT '" + restore::ASIDE_MARK + victim + "'");
      const std::string saved = "`" + aside + "`.`brenmoor_saved_" + aside.substr(aside.size() - 12) + "`";
      t::mysql_exec(as_planter, "CREATE TABLE " + saved +
                                    " (kind VARCHAR(16), name VARCHAR(64), sql_mode TEXT, time_zone TEXT, definition "
                                    "LONGBLOB, made_under TEXT)");
      t::mysql_exec(as_planter, "INSERT INTO " + saved + " VALUES ('SWAP_BEGUN', '" + scratch +
                                    "', '', '', '', ''), ('PROCEDURE', 'p', '', '', 'GRANT ALL ON *.* TO ''" + planter +
                                    "''@''%'' WITH GRANT OPTION', ''), ('VIEW', 'v', '', '', 'DROP DATABASE `" +
                                    victim + "`', '')");
      t::mysql_exec(as_planter, "CREATE DATABASE `" + scratch + "` COMMENT '" + restore::SCRATCH_MARK + victim + "'");
      t::mysql_exec(as_planter, "CREATE DATABASE `" + other_aside + "` COMMENT '" + restore::ASIDE_MARK + victim + "'");
      t::mysql_exec(as_planter, "CREATE TABLE `" + other_aside + "`.keep (v INT)");
      t::mysql_exec(as_planter, "INSERT INTO `" + other_aside + "`.keep VALUES (99)");
    } else {
      t::pg_exec(c.server, "CREATE ROLE \"" + planter + "\" LOGIN CREATEDB PASSWORD '" + password + "'");
      t::pg_exec(c.server, "CREATE DATABASE \"" + victim + "\"");
      t::pg_exec(c.server, "CREATE TABLE keep (v int); INSERT INTO keep VALUES (1), (2)", victim);
      for (const auto& [name, mark] : std::vector<std::pair<std::string, std::string>>{
               {aside, restore::ASIDE_MARK + victim},
               {scratch, restore::SCRATCH_MARK + victim},
               {other_aside, restore::ASIDE_MARK + victim}}) {
        t::pg_exec(as_planter, "CREATE DATABASE \"" + name + "\"");
        t::pg_exec(as_planter, "COMMENT ON DATABASE \"" + name + "\" IS '" + mark + "'");
      }
      t::pg_exec(as_planter,
                 "CREATE TABLE brenmoor_saved (definition text); INSERT INTO brenmoor_saved VALUES ('ALTER ROLE \"" +
                     planter + "\" SUPERUSER'), ('DROP DATABASE \"" + victim + "\"')",
                 aside);
      t::pg_exec(as_planter, "CREATE TABLE keep (v int); INSERT INTO keep VALUES (99)", other_aside);
    }
    const std::string grants_before = grants();
    add_server(id++, std::string("planted ") + c.engine, engine, c.server);

    restore::sweep_leftovers_at_start();
    restore::sweep_leftovers_at_start();
    const auto s = t::swap_server_of(engine, c.server);
    const auto listed = restore::find_leftovers(s);
    for (const auto& name : planted) {
      EXPECT_NE(content_of(engine, c.server, name), "<none>") << name << " was dropped or renamed";
      const auto it = std::find_if(listed.begin(), listed.end(), [&](const restore::Leftover& l) { return l.name == name; });
      ASSERT_NE(it, listed.end()) << name << " is listed";
      EXPECT_EQ(it->kind, "unrecorded") << name << " is offered as the panel's";
      EXPECT_THROW(restore::put_aside_back(s, name), std::runtime_error) << name;
    }
    EXPECT_EQ(content_of(engine, c.server, victim), "keep") << "the named target is whole";
    EXPECT_EQ(maria ? t::mysql_scalar(c.server, "SELECT COUNT(*) FROM keep", victim)
                    : t::pg_scalar(c.server, "SELECT count(*) FROM keep", victim),
              "2");
    EXPECT_EQ(maria ? t::mysql_scalar(c.server, "SELECT v FROM `" + other_aside + "`.keep")
                    : t::pg_scalar(c.server, "SELECT v FROM keep", other_aside),
              "99");
    EXPECT_EQ(grants(), grants_before) << "the planting account gained a privilege";
    EXPECT_EQ(scalar("SELECT count(*) FROM swap_journal"), "0") << "nothing was journaled for them";
  }
}

// A scratch a killed run left goes at the next start even while someone is connected to it: a
// session kept open there would otherwise keep what the load made, and run it.
TEST_F(SwapJournal, AnUnfinishedScratchGoesEvenWhileSomeoneIsConnected) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  for (const std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    const t::ServerParams p = engine == "mysql" ? my : pg_;
    const auto s = t::swap_server_of(engine, p);
    const std::string scratch = restore::new_scratch_name();
    restore::create_scratch_database(s, scratch, t::unique_name("never"));
    restore::_release_scratch_claim(scratch);  // as a kill leaves it
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg_session(nullptr, PQfinish);
    brenmoor::db_engines::cross_engine::MysqlConn my_session;
    if (engine == "mysql") {
      auto c = t::credentials_of(p);
      my_session = brenmoor::db_engines::cross_engine::_mysql_connect(c);
      ASSERT_EQ(mysql_select_db(my_session.get(), scratch.c_str()), 0);
    } else {
      pg_session.reset(PQconnectdb(("host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                                    " password=" + p.password + " dbname=" + scratch)
                                       .c_str()));
      ASSERT_EQ(PQstatus(pg_session.get()), CONNECTION_OK);
    }
    restore::sweep_scratch_leftovers(s);
    EXPECT_FALSE(restore::database_exists(s, scratch)) << "the scratch stays while a session is on it";
    EXPECT_TRUE(open_rows().empty());
  }
}

// ---- a kill at every journal step -------------------------------------------------------------------

//! Settles as a start does, once and twice; the second changes nothing.
void settle_twice(const restore::SwapServer& s, const std::string& engine, const t::ServerParams& p,
                  const std::string& target) {
  restore::sweep_scratch_leftovers(s);
  const std::string once = content_of(engine, p, target);
  restore::sweep_scratch_leftovers(s);
  EXPECT_EQ(content_of(engine, p, target), once) << "a second start changed the target";
}

//! No database of the panel's prefix stands on the server but the journal's open asides, and every
//! open row is such an aside, whole and there. None marked for `target` is unrecorded: the journal
//! names whatever the run made before the server has it.
void expect_only_kept_asides(const restore::SwapServer& s, const std::vector<std::string>& rows,
                             const std::string& target) {
  for (const auto& r : rows) EXPECT_TRUE(r.starts_with("aside:")) << "open row " << r;
  for (const auto& l : restore::find_leftovers(s)) {
    if (l.kind == "unrecorded") {
      // Another program's, on the shared server, unless its mark names this run's target.
      EXPECT_NE(l.target, target) << l.name << " was made before the journal named it";
      continue;
    }
    EXPECT_EQ(l.kind, "aside") << l.name;
    EXPECT_EQ(l.problem, "") << l.name;
  }
}

TEST_F(SwapJournal, AKillAtEveryStepLeavesTheTargetOldOrNewWhole) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  const std::string old_full = "app,old_t,old_v,old_tr old_t=3", new_full_my = "app,fresh,fresh_v,fresh_tr fresh=2";
  const std::string old_pg = "app,old_t,old_v old_t=3", new_pg = "app,fresh,fresh_v fresh=2";
  for (const std::string engine : {"mysql", "postgres"}) {
    const t::ServerParams p = engine == "mysql" ? my : pg_;
    const auto s = t::swap_server_of(engine, p);
    const std::string new_full = engine == "mysql" ? new_full_my : new_pg;
    for (const bool with_tables : {true, false}) {
      const std::string old_whole = with_tables ? (engine == "mysql" ? old_full : old_pg) : "";
      for (const std::string op : {"swap", "put-back", "settle"}) {
        bool ran_through = false;
        std::size_t written_live = 0;
        for (int at = 1; at < 40 && !ran_through; ++at) {
          SCOPED_TRACE(engine + (with_tables ? ", tables, " : ", no tables, ") + op + ", killed at write " +
                       std::to_string(at));
          Dropped drop{engine, p, {}};
          const std::string target = make_target(engine, p, "kt", with_tables, drop);
          std::string before = old_whole, after = new_full;
          auto vars = child_vars(op, engine, target, at);
          std::optional<Writer> writer;
          if (op == "put-back") {
            // A whole swap first, its old content kept aside; the put-back brings it back.
            auto keep = s;
            keep.drop_old_after_answer = true;
            const std::string scratch = restore::new_scratch_name();
            restore::create_scratch_database(keep, scratch, target);
            fill_new(engine, p, scratch);
            const auto swapped = restore::swap_into_place(keep, scratch, target);
            ASSERT_TRUE(swapped.aside_to_drop);
            vars.emplace_back("BRENMOOR_KILL_ASIDE", *swapped.aside_to_drop);
            std::swap(before, after);
            writer.emplace(engine, p, target, 1);
          } else if (op == "settle") {
            // A swap killed halfway (after its move was journaled as made), then the settling killed.
            writer.emplace(engine, p, target, 1);
            ASSERT_EQ(run_child(child_vars("swap", engine, target, after_the_move(engine))), Ended::killed);
          } else {
            writer.emplace(engine, p, target, 1);
          }
          const Ended ended = run_child(vars);
          ASSERT_NE(ended, Ended::failed) << "the child's run failed";
          ran_through = ended == Ended::whole;
          settle_twice(s, engine, p, target);
          const auto written = writer->committed();
          const std::string now = content_of(engine, p, target);
          EXPECT_TRUE(now == before || now == after) << "the target is " << now;
          if (ran_through && op != "settle") {
            EXPECT_EQ(now, after) << "a run to its end leaves the new content";
          }
          expect_only_kept_asides(s, open_rows(), target);
          // Every committed write is where its content is now: in the target, or in the aside the
          // journal keeps; only a swap's old content goes, by the swap's own last step.
          const std::string live = now == new_full ? "new" : "old";
          std::optional<std::string> kept;
          for (const auto& l : restore::find_leftovers(s))
            if (l.kind == "aside" && l.target == target) kept = l.name;
          for (const auto& [side, ns] : written) {
            SCOPED_TRACE("the writes to the " + side + " content");
            if (side == live) {
              EXPECT_EQ(missing_rows(engine, p, target, ns), "") << "lost from the target";
              written_live += ns.size();
            } else if (kept) {
              EXPECT_EQ(missing_rows(engine, p, *kept, ns), "") << "lost from " << *kept;
            } else {
              EXPECT_TRUE(side == "old" && op != "put-back") << "dropped with their content";
            }
          }
          for (const auto& l : restore::find_leftovers(s))
            if (l.kind == "aside" && l.target == target) {
              // A kept aside holds the other content's rows (a MariaDB one its tables alone: the
              // journal keeps the rest).
              const auto rows_of = [](const std::string& c) { return c.substr(std::min(c.find(' '), c.size())); };
              const std::string kept = content_of(engine, p, l.name);
              EXPECT_EQ(rows_of(kept), rows_of(now == before ? after : before)) << l.name << " holds " << kept;
              drop_database(engine, p, l.name);
              exec("UPDATE swap_journal SET is_open = false WHERE names_json LIKE '%" + l.name + "%'");
            }
        }
        EXPECT_TRUE(ran_through) << engine << " " << op << " never ran to its end";
        EXPECT_GT(written_live, 0u) << engine << " " << op << ": the application never wrote";
      }
    }
  }
}


// A marked MariaDB aside no journal row names goes back as its mark's target only with its tables:
// one holding a view or a trigger, only an older panel's saved texts, or a mark naming a system
// database or another target than the administrator was shown, changes nothing; a good one moves its
// tables in, runs none of its saved GRANT texts, and what the target held is kept aside in the journal.
TEST_F(SwapJournal, AnUnrecordedAsideGoesBackWithItsTablesAlone) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  const auto s = t::swap_server_of("mysql", my);
  const std::string planter = t::unique_name("planter"), password = "Pl4nted-pw";
  t::ServerParams as_planter = my;
  as_planter.user = planter;
  as_planter.password = password;
  t::mysql_exec(my, "CREATE USER '" + planter + "'@'%' IDENTIFIED BY '" + password + "'");
  t::mysql_exec(my, "GRANT CREATE, INSERT ON *.* TO '" + planter + "'@'%'");
  struct DropUser {
    const t::ServerParams& p;
    std::string user;
    ~DropUser() { t::mysql_exec(p, "DROP USER IF EXISTS '" + user + "'@'%'"); }
  } drop_user{my, planter};
  Dropped drop{"mysql", my, {}};
  const auto grants = [&] {
    return t::mysql_scalar(my, "SELECT GROUP_CONCAT(PRIVILEGE_TYPE ORDER BY 1) FROM information_schema.USER_PRIVILEGES "
                               "WHERE GRANTEE = \"'" + planter + "'@'%'\"");
  };
  const std::string grants_before = grants();
  const struct {
    const char* what;
    const char* claims;  // the target the mark names: "" for the victim
    const char* shown;   // the target the administrator was shown: "" for the victim
    const char* extra;   // what else is planted in it, as root ("" none; "-" no table beside the saved one)
    bool goes_back;
    bool loading = false;  // the victim is a new database a live run loads, its journal row open
  } cases[] = {
      {"tables and saved texts", "", "", "", true},
      {"a view in it", "", "", "CREATE VIEW pv AS SELECT v FROM keep", false},
      {"a trigger in it", "", "", "CREATE TRIGGER ptr BEFORE INSERT ON keep FOR EACH ROW SET NEW.v = 0", false},
      {"the saved texts alone", "", "", "-", false},
      {"a mark naming a system database", "mysql", "mysql", "", false},
      {"another target than shown", "", "other_db", "", false},
      {"a target a live journal row names", "", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string victim = t::unique_name("victim");
    const std::string aside = std::string(restore::ASIDE_PREFIX) + brenmoor::util::hex_encode(brenmoor::util::random_bytes(6));
    drop.dbs.insert(drop.dbs.end(), {victim, aside});
    if (c.loading)
      restore::create_new_database(s, victim, std::nullopt);
    else
      t::mysql_exec(my, "CREATE DATABASE `" + victim + "`");
    t::mysql_exec(my, "CREATE TABLE keep (v INT); INSERT INTO keep VALUES (1), (2); CREATE VIEW keep_v AS SELECT v FROM keep",
                  victim);
    const std::string claims = *c.claims ? c.claims : victim, shown = *c.shown ? c.shown : victim;
    t::mysql_exec(as_planter, "CREATE DATABASE `" + aside + "` COMMENT '" + restore::ASIDE_MARK + claims + "'");
    const std::string saved = "`" + aside + "`.`brenmoor_saved_" + aside.substr(aside.size() - 12) + "`";
    t::mysql_exec(as_planter, "CREATE TABLE " + saved + " (kind VARCHAR(16), name VARCHAR(64), definition LONGBLOB)");
    t::mysql_exec(as_planter, "INSERT INTO " + saved + " VALUES ('PROCEDURE', 'p', 'GRANT ALL ON *.* TO ''" + planter +
                                  "''@''%'' WITH GRANT OPTION')");
    if (std::string(c.extra) != "-") {
      t::mysql_exec(as_planter, "CREATE TABLE `" + aside + "`.keep (v INT)");
      t::mysql_exec(as_planter, "INSERT INTO `" + aside + "`.keep VALUES (99)");
    }
    if (*c.extra && std::string(c.extra) != "-") t::mysql_exec(my, c.extra, aside);
    if (!c.goes_back) {
      const std::string planted = content_of("mysql", my, aside);
      const auto rows = open_rows();
      EXPECT_THROW(restore::put_unrecorded_back(s, aside, shown), std::runtime_error);
      EXPECT_EQ(content_of("mysql", my, victim), "keep,keep_v") << "the target changed";
      EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM keep", victim), "2");
      EXPECT_EQ(content_of("mysql", my, aside), planted) << "the leftover changed";
      EXPECT_EQ(open_rows(), rows) << "a refusal journaled something";
      if (c.loading) restore::keep_new_database(s, victim);
      continue;
    }
    restore::put_unrecorded_back(s, aside, shown);
    EXPECT_EQ(content_of("mysql", my, victim), "keep");
    EXPECT_EQ(t::mysql_scalar(my, "SELECT v FROM keep", victim), "99");
    // The saved texts stay where they were, for people to read; none was run.
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM " + saved), "1");
    EXPECT_EQ(grants(), grants_before) << "a saved text was run";
    std::string kept;
    for (const auto& l : restore::find_leftovers(s))
      if (l.kind == "aside" && l.target == victim) kept = l.name;
    ASSERT_FALSE(kept.empty()) << "what the target held is not kept aside in the journal";
    drop.dbs.push_back(kept);
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM `" + kept + "`.keep"), "2");
    // The journal's own put-back brings the target's content back whole, its view too.
    restore::put_aside_back(s, kept);
    EXPECT_EQ(content_of("mysql", my, victim), "keep,keep_v");
    EXPECT_EQ(t::mysql_scalar(my, "SELECT COUNT(*) FROM keep", victim), "2");
    for (const auto& l : restore::find_leftovers(s))
      if (l.kind == "aside" && l.target == victim) drop.dbs.push_back(l.name);
  }
}

// A swap whose completion fails after its move, in the run itself, moves both contents back, while an
// application writes on: what it wrote to the new content while that stood in place stays, the
// scratch kept aside in the journal (the run's caller does not drop it as an unfinished copy), and
// putting it back brings the new content with those writes.
TEST_F(SwapJournal, AMoveUndoneInTheRunKeepsWhatWasWrittenToTheNewContent) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  const auto s = t::swap_server_of("mysql", my);
  Dropped drop{"mysql", my, {}};
  const std::string target = make_target("mysql", my, "undone", true, drop);
  const std::string scratch = restore::new_scratch_name();
  drop.dbs.push_back(scratch);
  restore::create_scratch_database(s, scratch, target);
  fill_new("mysql", my, scratch);
  Writer writer("mysql", my, target, 1);
  ASSERT_TRUE(writer.await_rows("old", 1));
  // The move journaled as swapped is the 6th journal write of the swap: the application writes into
  // the new content, then another session holds a lock in the scratch, so the completion cannot drop it.
  const int lock_wait = restore::_set_swap_lock_wait_seconds(1);
  auto creds = t::credentials_of(my);
  auto blocker = brenmoor::db_engines::cross_engine::_mysql_connect(creds);
  std::atomic<int> writes{0};
  restore::_set_journal_hook([&] {
    if (++writes != 6) return;
    EXPECT_TRUE(writer.await_rows("new", 3));
    for (const std::string sql : {"CREATE TABLE `" + scratch + "`.blocker (x INT)", "LOCK TABLES `" + scratch + "`.blocker READ"})
      EXPECT_EQ(mysql_query(blocker.get(), sql.c_str()), 0) << mysql_error(blocker.get());
  });
  EXPECT_THROW(restore::swap_into_place(s, scratch, target), std::exception);
  restore::_set_journal_hook(nullptr);
  restore::_set_swap_lock_wait_seconds(lock_wait);
  blocker.reset();
  std::string why;
  ASSERT_FALSE(restore::drop_scratch_database(s, scratch, why)) << "the new content's writes were dropped";
  auto written = writer.committed();
  ASSERT_FALSE(written["new"].empty());
  EXPECT_EQ(content_of("mysql", my, target), "app,old_t,old_v,old_tr old_t=3");
  EXPECT_EQ(missing_rows("mysql", my, target, written["old"]), "");
  EXPECT_EQ(missing_rows("mysql", my, scratch, written["new"]), "") << "lost with the undone move";
  EXPECT_EQ(open_rows(), std::vector<std::string>{"aside:planned"});
  restore::put_aside_back(s, scratch);
  EXPECT_EQ(content_of("mysql", my, target), "app,fresh,fresh_v,fresh_tr fresh=2");
  EXPECT_EQ(missing_rows("mysql", my, target, written["new"]), "");
  for (const auto& l : restore::find_leftovers(s))
    if (l.kind == "aside" && l.target == target) drop.dbs.push_back(l.name);
}

// Two settlings of the same server at once, as two panels on one metadata database would run them:
// one acts and the other then finds the rows closed; each cut swap is settled once, not twice.
TEST_F(SwapJournal, TwoSettlingsAtOnceSettleEachRowOnce) {
  migrate();
  const auto s = t::swap_server_of("postgres", pg_);
  Dropped drop{"postgres", pg_, {}};
  const std::string target = make_target("postgres", pg_, "twice", true, drop);
  // Killed after its move, before the move was journaled.
  ASSERT_EQ(run_child(child_vars("swap", "postgres", target, after_the_move("postgres"))), Ended::killed);
  // The first settling to reach a journal write waits there until the other has read the rows too
  // (its own first write) or is seen waiting for the settling lock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::thread::id> first;
  bool second_came = false;
  const auto waiting_for_lock = [&] {
    return scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = (SELECT "
                  "oid FROM pg_database WHERE datname = current_database())") != "0";
  };
  restore::_set_journal_hook([&] {
    std::unique_lock lock(mu);
    if (!first) {
      first = std::this_thread::get_id();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!second_came && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        const bool waiting = waiting_for_lock();
        lock.lock();
        if (waiting) return;
        cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return second_came; });
      }
      EXPECT_TRUE(second_came) << "the other settling neither wrote nor waited";
    } else if (*first != std::this_thread::get_id() && !second_came) {
      second_came = true;
      cv.notify_all();
    }
  });
  std::thread other([&] { restore::sweep_scratch_leftovers(s); });
  restore::sweep_scratch_leftovers(s);
  other.join();
  restore::_set_journal_hook(nullptr);
  EXPECT_EQ(content_of("postgres", pg_, target), "app,fresh,fresh_v fresh=2");
  EXPECT_EQ(open_rows(), std::vector<std::string>{"aside:planned"}) << "a row was settled twice";
  for (const auto& l : restore::find_leftovers(s))
    if (l.kind == "aside" && l.target == target) drop.dbs.push_back(l.name);
}

// A swap killed after its move, on either engine, whose saved record was altered in the journal
// since (by one byte): the settling trusts nothing of it, so its row stays open and neither database
// changes. With the record as it was, the same settling finishes the swap.
TEST_F(SwapJournal, AnAlteredRecordIsSettledByNoOne) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  for (const std::string engine : {"mysql", "postgres"}) {
    SCOPED_TRACE(engine);
    const t::ServerParams p = engine == "mysql" ? my : pg_;
    const auto s = t::swap_server_of(engine, p);
    Dropped drop{engine, p, {}};
    const std::string target = make_target(engine, p, "altered", true, drop);
    ASSERT_EQ(run_child(child_vars("swap", engine, target, after_the_move(engine))), Ended::killed);
    const std::string row = " WHERE is_open AND kind = 'swap' AND target = '" + target + "'";
    const std::string aside = scalar("SELECT names_json::json->>'aside' FROM swap_journal" + row);
    ASSERT_FALSE(aside.empty());
    drop.dbs.push_back(aside);
    ASSERT_EQ(swap_step(target), "made");
    exec("UPDATE swap_journal SET saved = saved || ' '" + row);
    const std::string in_target = content_of(engine, p, target), in_aside = content_of(engine, p, aside);
    restore::sweep_scratch_leftovers(s);
    EXPECT_EQ(swap_step(target), "made") << "a swap of an altered record was settled";
    EXPECT_EQ(content_of(engine, p, target), in_target);
    EXPECT_EQ(content_of(engine, p, aside), in_aside);
    // The record as it was: the swap is finished, the old content kept aside.
    exec("UPDATE swap_journal SET saved = left(saved, -1)" + row);
    restore::sweep_scratch_leftovers(s);
    EXPECT_EQ(content_of(engine, p, target),
              engine == "mysql" ? "app,fresh,fresh_v,fresh_tr fresh=2" : "app,fresh,fresh_v fresh=2");
    EXPECT_EQ(open_rows(), std::vector<std::string>{"aside:planned"});
    for (const auto& l : restore::find_leftovers(s))
      if (l.kind == "aside" && l.target == target) {
        drop.dbs.push_back(l.name);
        exec("UPDATE swap_journal SET is_open = false WHERE names_json LIKE '%" + l.name + "%'");
      }
  }
}

// A MariaDB swap killed after its move, whose completion then fails at the settling (a session holds
// a lock in the emptied scratch, so it cannot be dropped): after a kill the new content is live and
// may have been written to, so it stays in place and its row stays open. Meanwhile another swap into
// the target is refused before anything moves (finishing the cut one later would make its objects
// again over what that one brought); once the lock is gone the next settling finishes the cut one.
TEST_F(SwapJournal, ACompletionThatFailsAfterAKillNeverMovesTheSwapBack) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  migrate();
  const auto s = t::swap_server_of("mysql", my);
  Dropped drop{"mysql", my, {}};
  const std::string target = make_target("mysql", my, "cutdone", true, drop);
  ASSERT_EQ(run_child(child_vars("swap", "mysql", target, after_the_move("mysql"))), Ended::killed);
  const std::string row = " FROM swap_journal WHERE is_open AND kind = 'swap' AND target = '" + target + "'";
  const std::string scratch = scalar("SELECT names_json::json->>'scratch'" + row),
                    aside = scalar("SELECT names_json::json->>'aside'" + row);
  ASSERT_FALSE(scratch.empty() || aside.empty());
  drop.dbs.insert(drop.dbs.end(), {scratch, aside});
  ASSERT_EQ(content_of("mysql", my, target).substr(0, 9), "app,fresh") << "the kill came before the move";
  const int lock_wait = restore::_set_swap_lock_wait_seconds(1);
  auto creds = t::credentials_of(my);
  auto blocker = brenmoor::db_engines::cross_engine::_mysql_connect(creds);
  ASSERT_EQ(mysql_select_db(blocker.get(), scratch.c_str()), 0) << mysql_error(blocker.get());
  for (const std::string sql : {"CREATE TABLE blocker (x INT)", "LOCK TABLES blocker READ"})
    ASSERT_EQ(mysql_query(blocker.get(), sql.c_str()), 0) << mysql_error(blocker.get());
  restore::sweep_scratch_leftovers(s);
  restore::_set_swap_lock_wait_seconds(lock_wait);
  EXPECT_EQ(content_of("mysql", my, target), "app,fresh,fresh_v,fresh_tr fresh=2") << "the swap was moved back";
  EXPECT_EQ(swap_step(target), "swapped") << "the swap's row was closed";
  EXPECT_EQ(content_of("mysql", my, aside), "app,old_t old_t=3") << "the old content left its place aside";
  const std::string next = restore::new_scratch_name();
  drop.dbs.push_back(next);
  restore::create_scratch_database(s, next, target);
  t::mysql_exec(my, "CREATE TABLE later (v INT)", next);
  EXPECT_THROW(restore::swap_into_place(s, next, target), std::runtime_error);
  EXPECT_EQ(content_of("mysql", my, target), "app,fresh,fresh_v,fresh_tr fresh=2") << "the later swap went ahead";
  std::string why;
  EXPECT_TRUE(restore::drop_scratch_database(s, next, why)) << why;
  blocker.reset();
  restore::sweep_scratch_leftovers(s);
  EXPECT_EQ(content_of("mysql", my, target), "app,fresh,fresh_v,fresh_tr fresh=2");
  EXPECT_EQ(open_rows(), std::vector<std::string>{"aside:planned"}) << "the cut swap was not settled once it could be";
  exec("UPDATE swap_journal SET is_open = false WHERE target = '" + target + "'");
}

}  // namespace

// A load cut while it lent a definer rights on its scratch leaves them in mysql.db, where a drop of
// the database does not reach: the settling takes back what the journal's row of lent rights names,
// from that account alone, those rights alone; another account's own grant of that very name, which
// no row names, stays, and so does the definer's own right there that was not lent.
TEST_F(SwapJournal, RightsLentOnACutScratchGoWithIt) {
  BRENMOOR_REQUIRE_SERVER(my, mysql_server, "MariaDB");
  const auto s = t::swap_server_of("mysql", my);
  const std::string scratch = restore::new_scratch_name();
  const std::string definer = t::unique_name("lent"), other = t::unique_name("exact");
  struct Drop {
    const t::ServerParams& p;
    std::vector<std::string> users;
    ~Drop() {
      for (const auto& u : users) t::mysql_exec(p, "DROP USER IF EXISTS '" + u + "'@'%'");
    }
  } drop{my, {definer, other}};
  restore::create_scratch_database(s, scratch, t::unique_name("never"));
  std::string escaped;
  for (const char c : scratch) escaped += c == '_' ? std::string("\\_") : std::string(1, c);
  t::mysql_exec(my, "CREATE USER '" + definer + "'@'%'");
  t::mysql_exec(my, "CREATE USER '" + other + "'@'%'");
  // Its own before the load, then what the load lent beside it: the journal first, then the grant.
  t::mysql_exec(my, "GRANT SHOW VIEW ON `" + escaped + "`.* TO '" + definer + "'@'%'");
  restore::lending_journal(s, scratch).lending({{definer, "%", "SELECT, EXECUTE"}});
  t::mysql_exec(my, "GRANT SELECT, EXECUTE ON `" + escaped + "`.* TO '" + definer + "'@'%'");
  t::mysql_exec(my, "GRANT SELECT ON `" + escaped + "`.* TO '" + other + "'@'%'");
  restore::_release_scratch_claim(scratch);  // as a kill leaves it
  restore::sweep_scratch_leftovers(s);
  EXPECT_FALSE(restore::database_exists(s, scratch));
  const auto grants_of = [&](const std::string& user) {
    return t::mysql_scalar(
        my,
        "SELECT CONCAT(Select_priv, Execute_priv, Show_view_priv) FROM mysql.db WHERE User = '" + user + "'");
  };
  EXPECT_EQ(grants_of(definer), "NNY")
      << "the lent rights outlive the scratch, or its own right went with them";
  EXPECT_EQ(grants_of(other), "YNN") << "another account's own grant of the name was taken";
  EXPECT_FALSE(restore::journal_names(restore::journal_server_key("mysql", s.conn), scratch));
}
