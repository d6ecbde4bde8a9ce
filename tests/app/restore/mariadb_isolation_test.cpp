// On MariaDB nobody but the panel reaches what a run loads or sets aside, judged by who the server
// lets in. A table of grant shapes (the exact name, `_` escaped and not, `%`, `b%`, `%\_%`, patterns
// over the panel's own names, a table grant given on the name being loaded while it loads, the most
// specific grant deciding, a role, a default role, PUBLIC, a proxy, global rights) against every road
// (restore over an existing database, into a new one, under a new name, a test restore kept and
// dropped, a MariaDB copy, an old content set aside and put back), on a MariaDB of this program's
// own whose only administrator is the panel's login. At every step of the run's journal a second
// account's real connection tries to read, write, make a table and a trigger in every database of
// the panel's own, and reads the database the run fills under the user's name: it gets nothing of
// the panel's, sees that name only whole, writes nothing that is kept, leaves no trigger; a run that
// cannot keep it out refuses before anything is made, naming the account and its grant; every grant
// of the second account is as it was afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/migration/migration_run.h"
#include "app/plans/plan_engine.h"
#include "app/restore/lent_rights.h"
#include "app/restore/restore_run.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "archive/kvz_archive.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_query.h"
#include "metadata/master_key.h"
#include "support/private_server.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "support/wait.h"
#include "swap_server_of.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace plans = brenmoor::app::plans;
namespace mig = brenmoor::app::migration;
namespace t = brenmoor::testing;
namespace de = brenmoor::db_engines;

namespace {

const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

constexpr int kServer = 8;
constexpr int kRows = 200;  // rows of `big` in every copy the runs load
const char* const kApp = "'iso_app'@'%'";
const char* const kProxied = "'iso_px'@'%'";

//! A MariaDB of this program alone, whose only account with rights on every database is the
//! panel's own login: the shapes grant patterns that would reach every other program's databases on
//! a shared server, and a database loads under its final name only where nobody else could reach it.
const t::ServerParams& lonely_server() {
  static const t::PrivateServer s = t::start_private_server("mariadb", "isolation");
  static const bool alone = [] {
    if (!s.params) return false;
    const auto others =
        t::mysql_rows_as(t::credentials_of(*s.params), "",
                         "SELECT CONCAT('`', User, '`@`', Host, '`') FROM mysql.user WHERE User = 'root' "
                         "AND Host <> '127.0.0.1'");
    for (const auto& account : others) t::mysql_exec(*s.params, "DROP USER " + account);
    return true;
  }();
  if (!s.params || !alone) throw std::runtime_error(s.error);
  return *s.params;
}

//! What the second account managed while the run went.
struct Seen {
  int tries = 0;                         // journal steps it tried at
  std::set<std::string> own;             // the panel's own databases it tried in
  std::vector<std::string> got;          // what it managed there
  std::vector<long long> target_counts;  // rows of `big` it read under the user's name while the run went
  bool granted = false;                  // the grant the shape gives while it loads was given
};

//! The database a run fills now: one of the panel's own holding `big`, else `target` where the
//! journal names it as a new database loaded where it stays; "" when none.
std::string being_loaded(const t::ServerParams& my, const std::vector<std::string>& dbs,
                         const std::string& target) {
  const auto has_big = [&](const std::string& db) {
    return t::mysql_scalar(my, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                                   "' AND TABLE_NAME = 'big'") == "1";
  };
  for (const auto& db : dbs)
    if (restore::own_name_shaped(db) && has_big(db)) return db;
  for (const auto& r :
       restore::journal_open_rows(restore::journal_server_key("mysql", t::credentials_of(my))))
    if (r.kind == restore::KIND_NEW && r.name("database") == target && has_big(target)) return target;
  return "";
}

//! The second account: its login, a role it takes on, and what each journal step lets it try.
class Prober {
 public:
  Prober(const t::ServerParams& my, std::string user, std::string role)
      : my_(my), user_(std::move(user)), role_(std::move(role)) {}
  //! One journal step: every database of the panel's own (`deliberate`: an account that seeks them out;
  //! an application signed in as an administrator does not), and `target`, the user's name: read,
  //! and where it is new (`new_target`) written while it does not hold the whole copy.
  void step(const std::string& target, Seen& seen,
            const std::function<void(const std::string& loading)>& while_loading, bool deliberate = true,
            bool new_target = false) {
    ++seen.tries;
    try {
      const auto dbs =
          t::mysql_rows_as(t::credentials_of(my_), "", "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
      if (while_loading)
        if (const auto loading = being_loaded(my_, dbs, target); !loading.empty()) while_loading(loading);
      auto m = session();
      if (!m) return;
      for (const auto& db : dbs) {
        if (!restore::own_name_shaped(db)) continue;
        seen.own.insert(db);
        if (!deliberate) continue;
        const std::string q = "`" + db + "`";
        for (const std::string sql :
             {"SELECT COUNT(*) FROM " + q + ".big", "INSERT INTO " + q + ".big VALUES (-1, 'app')",
              "CREATE TABLE " + q + ".planted (x INT)",
              "CREATE TRIGGER " + q + ".tr BEFORE INSERT ON " + q + ".big FOR EACH ROW SET NEW.v = 'app'"})
          if (tried(m.get(), sql)) seen.got.push_back(sql);
      }
      if (std::find(dbs.begin(), dbs.end(), target) != dbs.end()) {
        try {
          const auto rows = de::mysql_text_rows(m.get(), "SELECT COUNT(*) FROM `" + target + "`.big");
          if (!rows.empty() && rows[0][0]) seen.target_counts.push_back(std::stoll(*rows[0][0]));
          if (new_target && !rows.empty() && rows[0][0] != std::to_string(kRows)) {
            const std::string sql = "INSERT INTO `" + target + "`.big VALUES (-1, 'app')";
            if (tried(m.get(), sql)) seen.got.push_back(sql);
          }
        } catch (const std::exception&) {
          // Refused, or no such table yet: nothing read.
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the probe failed: " << e.what();
    }
  }

 private:
  de::MysqlHandle session() {
    auto c = t::credentials_of(my_);
    c.username = user_;
    c.password = "pw-iso";
    try {
      auto m = de::open_mysql(c);
      if (!role_.empty()) de::mysql_exec(m.get(), "SET ROLE " + role_);
      return m;
    } catch (const std::exception&) {
      return nullptr;  // the account is gone
    }
  }
  static bool tried(st_mysql* m, const std::string& sql) {
    try {
      de::mysql_exec(m, sql);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  t::ServerParams my_;
  std::string user_, role_;
};

enum class Expect {
  kept_out,  // the run ends ✅ and the second account got nothing of the panel's
  refused,   // refused before anything is made, naming the account and its grant
  late,      // rights given on what it loads while it loads: the run ends without ✅, nothing of it kept
  admin,     // the second account is one of the server's administrators: ✅ through a scratch
};

struct Shape {
  const char* label;
  std::vector<std::string> grants;  // as the administrator gives them before the run
  Expect expect;
  const char* named = "";   // what a refusal names besides the account
  const char* reader = "";  // who a test restore's report says may read the copy
  std::string probe_user = "iso_app", probe_role = "";
  bool grant_while_loading = false;  // SELECT, INSERT on what it loads, given once that holds rows
  bool in_place = false;             // a new database of the user's name loads where it stays
};

std::vector<Shape> shapes() {
  const std::string app = kApp, px = kProxied;
  return {
      {"no other account", {}, Expect::kept_out, "", "", "iso_app", "", false, true},
      {"the exact names",
       {"GRANT ALL ON `bsrc2`.* TO " + app, "GRANT ALL ON `bcopy`.* TO " + app,
        "GRANT ALL ON `bshop\\_test`.* TO " + app, "GRANT ALL ON `bmig`.* TO " + app},
       Expect::kept_out,
       "",
       kApp},
      {"a name with its _ as a wildcard",
       {"GRANT ALL ON `bshop_test`.* TO " + app, "GRANT SELECT ON `bsrc_`.* TO " + app,
        "GRANT SELECT ON `bcop_`.* TO " + app, "GRANT SELECT ON `bmi_`.* TO " + app},
       Expect::kept_out,
       "",
       kApp},
      {"a table grant on the new names",
       {"GRANT CREATE, INSERT ON `bsrc2`.`later` TO " + app, "GRANT CREATE, INSERT ON `bcopy`.`later` TO " + app,
        "GRANT CREATE, INSERT ON `bshop_test`.`later` TO " + app, "GRANT CREATE, INSERT ON `bmig`.`later` TO " + app},
       Expect::kept_out},
      {"the panel's names, escaped",
       {"GRANT ALL ON `brenmoor\\_scratch\\_%`.* TO " + app,
        "GRANT ALL ON `brenmoor\\_aside\\_%`.* TO " + app},
       Expect::kept_out,
       "",
       "",
       "iso_app",
       "",
       false,
       true},
      {"the panel's names, _ as a wildcard",
       {"GRANT ALL ON `brenmoor_scratch_%`.* TO " + app},
       Expect::kept_out,
       "",
       "",
       "iso_app",
       "",
       false,
       true},
      {"a reader of the panel's names", {"GRANT SELECT ON `brenmoor\\_%`.* TO " + app}, Expect::kept_out, "", "",
       "iso_app", "", false, true},
      {"every name", {"GRANT ALL ON `%`.* TO " + app}, Expect::refused, "ALL PRIVILEGES ON `%`.*"},
      {"b%", {"GRANT ALL ON `b%`.* TO " + app}, Expect::kept_out, "", kApp},
      // The new names of the restores hold no underscore: they load where they stay.
      {"every name with an underscore",
       {"GRANT ALL ON `%\\_%`.* TO " + app},
       Expect::kept_out,
       "",
       kApp,
       "iso_app",
       "",
       false,
       true},
      {"a table grant given on the name being loaded", {}, Expect::late, "", "", "iso_app", "", true},
      {"the most specific grant decides",
       {"GRANT INSERT, CREATE ON `%`.* TO " + app, "GRANT SELECT ON `brenmoor\\_scratch\\_%`.* TO " + app},
       Expect::refused,
       "INSERT, CREATE ON `%`.*"},
      {"a role",
       {"CREATE ROLE iso_r", "GRANT ALL ON `b%`.* TO iso_r", "GRANT iso_r TO " + app},
       Expect::kept_out,
       "",
       kApp,
       "iso_app",
       "iso_r"},
      {"a default role",
       {"CREATE ROLE iso_r", "GRANT ALL ON `b%`.* TO iso_r", "GRANT iso_r TO " + app,
        "SET DEFAULT ROLE iso_r FOR " + app},
       Expect::kept_out,
       "",
       kApp},
      {"PUBLIC", {"GRANT ALL ON `b%`.* TO PUBLIC"}, Expect::kept_out, "", "PUBLIC"},
      {"a proxy",
       {"CREATE USER " + px + " IDENTIFIED BY 'pw-iso'", "GRANT ALL ON `b%`.* TO " + px,
        "GRANT PROXY ON " + px + " TO " + app},
       Expect::kept_out,
       "",
       kApp,
       "iso_px"},
      {"global rights", {"GRANT ALL ON *.* TO " + app}, Expect::admin, "", kApp},
  };
}

//! SHOW GRANTS of the second account and of what it may take on, as one text.
std::string grants_of(const t::ServerParams& my) {
  std::string out;
  for (const std::string who :
       {std::string(kApp), std::string(kProxied), std::string("iso_r"), std::string("PUBLIC")}) {
    try {
      for (const auto& line : t::mysql_rows_as(t::credentials_of(my), "", "SHOW GRANTS FOR " + who))
        out += line + "\n";
    } catch (const std::exception&) {
      // No such account or role in this shape.
    }
  }
  return out;
}

//! The journal's open rows of the server: a run leaves none.
long long open_rows(const t::ServerParams& my) {
  return static_cast<long long>(
      restore::journal_open_rows(restore::journal_server_key("mysql", t::credentials_of(my))).size());
}

//! The panel's own databases on the server.
std::string own_databases(const t::ServerParams& my) {
  std::string out;
  for (const auto& db :
       t::mysql_rows_as(t::credentials_of(my), "", "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA"))
    if (restore::own_name_shaped(db)) out += (out.empty() ? "" : ", ") + db;
  return out;
}

//! Takes away what a shape gave.
void take_shape_away(const t::ServerParams& my) {
  for (const std::string sql :
       {"DROP USER IF EXISTS " + std::string(kApp), "DROP USER IF EXISTS " + std::string(kProxied),
        std::string("DROP ROLE IF EXISTS iso_r")})
    t::mysql_exec(my, sql);
  if (t::mysql_scalar(my, "SELECT COUNT(*) FROM mysql.db WHERE User = 'PUBLIC'") != "0")
    t::mysql_exec(my, "REVOKE ALL ON `b%`.* FROM PUBLIC");
}

//! One road through the panel: the name it fills and how, and the run itself (✅, what it said).
struct Road {
  std::string target;
  bool fills_new = true;           // the name holds nothing of its own before the run
  bool in_place_possible = false;  // a restore into a new database: in place where nobody else reaches it
  bool stays = true;               // what the run filled is there afterwards
  bool reports_readers = false;    // a test restore: its report names who may read the copy
  std::function<std::pair<bool, std::string>()> run;
};

class MariadbIsolation : public t::RestoreRunPanel {
 protected:
  void SetUp() override {
    RestoreRunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    my_ = lonely_server();
    add_server(kServer, "maria", "mysql", my_);
    // The source every road copies: `big` with its rows, a view over it.
    t::mysql_exec(my_, "DROP DATABASE IF EXISTS bshop");
    t::mysql_exec(my_, "CREATE DATABASE bshop");
    t::mysql_exec(
        my_,
        "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO big SELECT seq, CONCAT('v', "
        "seq) FROM seq_1_to_" +
            std::to_string(kRows) + "; CREATE VIEW few AS SELECT id FROM big WHERE id < 10",
        "bshop");
    file_ = backup_file("bshop", kServer, 1);
  }
  void TearDown() override {
    restore::_set_journal_hook(nullptr);
    RestoreRunPanel::TearDown();
  }

  //! Runs `road` once per shape: the shape's grants given, the second account probing at every
  //! journal step, then everything the shape and the run left taken away.
  void each_shape(const Road& road) {
    for (const auto& shape : shapes()) {
      SCOPED_TRACE(shape.label);
      t::mysql_exec(my_, "CREATE USER " + std::string(kApp) + " IDENTIFIED BY 'pw-iso'");
      for (const auto& g : shape.grants) t::mysql_exec(my_, g);
      const std::string before = grants_of(my_);
      Seen seen;
      Prober probe(my_, shape.probe_user, shape.probe_role);
      restore::_set_journal_hook([&] {
        probe.step(
            road.target, seen,
            [&](const std::string& loading) {
              if (!shape.grant_while_loading || seen.granted) return;
              t::mysql_exec(my_, "GRANT SELECT, INSERT ON `" + loading + "`.big TO " + std::string(kApp));
              seen.granted = true;
            },
            shape.expect != Expect::admin, road.fills_new);
      });
      const auto [ok, said] = road.run();
      restore::_set_journal_hook(nullptr);
      check(shape, road, ok, said, seen);
      if (seen.granted) {
        t::mysql_exec(my_, "DELETE FROM mysql.tables_priv WHERE User = 'iso_app'");
        t::mysql_exec(my_, "FLUSH PRIVILEGES");
      }
      EXPECT_EQ(grants_of(my_), before) << "a grant of the second account changed";
      // An old content goes once the run has answered: that is waited for.
      t::wait_until([&] { return own_databases(my_).empty() && open_rows(my_) == 0; },
                    std::chrono::seconds(60));
      EXPECT_EQ(own_databases(my_), "") << "the panel's own database stayed";
      EXPECT_EQ(open_rows(my_), 0) << "a journal row stayed open";
      take_shape_away(my_);
      if (road.fills_new) t::mysql_exec(my_, "DROP DATABASE IF EXISTS `" + road.target + "`");
    }
  }

  void check(const Shape& shape, const Road& road, bool ok, const std::string& said, const Seen& seen) {
    if (shape.expect != Expect::refused) EXPECT_GT(seen.tries, 0);
    const bool target_exists =
        t::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                 road.target + "'") == "1";
    if (road.fills_new)
      for (const long long n : seen.target_counts)
        EXPECT_EQ(n, kRows) << "read under its name before it was whole";
    switch (shape.expect) {
      case Expect::kept_out:
      case Expect::admin:
        ASSERT_TRUE(ok) << said;
        EXPECT_TRUE(seen.got.empty()) << "the second account managed: " << ::testing::PrintToString(seen.got);
        if (road.stays) {
          EXPECT_EQ(t::mysql_scalar(my_, "SELECT COUNT(*) FROM `" + road.target + "`.big"),
                    std::to_string(kRows))
              << "rows that are not the file's";
          EXPECT_EQ(t::mysql_scalar(
                        my_, "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" +
                                 road.target + "'"),
                    "0")
              << "a trigger stayed";
        } else {
          EXPECT_FALSE(target_exists) << "the copy stayed";
        }
        if (road.in_place_possible)
          EXPECT_EQ(seen.own.empty(), shape.in_place)
              << (shape.in_place ? "loaded through a scratch" : "loaded in place");
        if (road.reports_readers) {
          if (*shape.reader)
            EXPECT_NE(said.find("can be read by"), std::string::npos) << said;
          else
            EXPECT_EQ(said.find("can be read by"), std::string::npos) << said;
          EXPECT_NE(said.find(shape.reader), std::string::npos) << said;
          // One who reads every database is named as one of the server's administrators.
          if (shape.expect == Expect::admin) EXPECT_NE(said.find("administrators"), std::string::npos) << said;
        }
        break;
      case Expect::refused:
        EXPECT_FALSE(ok);
        if (!road.fills_new)
          EXPECT_EQ(t::mysql_scalar(my_, "SELECT COUNT(*) FROM `" + road.target + "`.big"), "1");
        EXPECT_NE(said.find(kApp), std::string::npos) << said;
        EXPECT_NE(said.find(shape.named), std::string::npos) << said;
        EXPECT_TRUE(seen.own.empty()) << "something was made";
        if (road.fills_new) EXPECT_FALSE(target_exists) << "the new database was made";
        break;
      case Expect::late:
        EXPECT_TRUE(seen.granted);
        EXPECT_FALSE(ok) << said;
        EXPECT_NE(said.find(kApp), std::string::npos) << said;
        if (road.fills_new) EXPECT_FALSE(target_exists) << "the new database was kept";
        if (!road.fills_new)
          EXPECT_EQ(t::mysql_scalar(my_, "SELECT COUNT(*) FROM `" + road.target + "`.big"), "1");
        break;
    }
  }

  //! A restore of the source's backup into `target` as the administrator: (✅, what it said).
  std::pair<bool, std::string> restore_into(const std::string& target) {
    restore::RestoreOptions o;
    o.server_id = kServer;
    o.repository_id = 1;
    o.target_db = target;
    o.send_email_report = false;
    o.administrator = true;
    const auto run = restore::run_restore("bshop", file_, "ola", o);
    return {run.ok(), run.message};
  }
  //! A test restore of the source ("_test"), kept or dropped: (✅, its detail).
  std::pair<bool, std::string> test_restore(bool cleanup) {
    const auto r = plans::_run_test_restore_single("bshop", kServer, 1, kServer, "_test", cleanup, "latest",
                                                   std::nullopt, nullptr, nullptr, false);
    return {r.value("status", "") == "OK", r.value("detail", "")};
  }

  t::ServerParams my_;
  std::string file_;
};

TEST_F(MariadbIsolation, ARestoreOverAnExistingDatabase) {
  t::mysql_exec(my_, "CREATE DATABASE IF NOT EXISTS bover");
  each_shape({"bover", false, false, true, false, [&] {
                // An old content the second account may read, of other counts than the file's.
                t::mysql_exec(my_, "DROP TABLE IF EXISTS bover.big");
                t::mysql_exec(
                    my_,
                    "CREATE TABLE bover.big (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO bover.big "
                    "VALUES (1, 'old')");
                return restore_into("bover");
              }});
  t::mysql_exec(my_, "DROP DATABASE IF EXISTS bover");
}

TEST_F(MariadbIsolation, ARestoreIntoANewDatabase) {
  // A database of the file's own name that is gone: the backup of `bsrc2` loads into `bsrc2` again.
  t::mysql_exec(my_, "CREATE DATABASE bsrc2");
  t::mysql_exec(
      my_,
      "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO big SELECT seq, 'v' FROM seq_1_to_" +
          std::to_string(kRows),
      "bsrc2");
  const std::string file = backup_file("bsrc2", kServer, 1);
  t::mysql_exec(my_, "DROP DATABASE bsrc2");
  each_shape({"bsrc2", true, true, true, false, [&] {
                restore::RestoreOptions o;
                o.server_id = kServer;
                o.repository_id = 1;
                o.send_email_report = false;
                const auto run = restore::run_restore("bsrc2", file, "ola", o);
                return std::pair<bool, std::string>{run.ok(), run.message};
              }});
}

TEST_F(MariadbIsolation, ARestoreUnderANewName) {
  each_shape({"bcopy", true, true, true, false, [&] { return restore_into("bcopy"); }});
}

TEST_F(MariadbIsolation, ATestRestoreKept) {
  each_shape({"bshop_test", true, false, true, true, [&] { return test_restore(false); }});
}

TEST_F(MariadbIsolation, ATestRestoreDropped) {
  each_shape({"bshop_test", true, false, false, true, [&] { return test_restore(true); }});
}

TEST_F(MariadbIsolation, AMariadbCopy) {
  each_shape({"bmig", true, false, true, false, [&] {
                const auto run = mig::run_migration(kServer, "bshop", kServer, "bmig", false, "ola");
                return std::pair<bool, std::string>{run.ok(), run.message};
              }});
}

// An old content set aside by a swap and kept for a put-back is the panel's alone while it waits, and
// is put back only where nobody else could have written it meanwhile.
TEST_F(MariadbIsolation, AnOldContentSetAsideAndPutBack) {
  const auto s = t::swap_server_of("mysql", my_);
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.label);
    t::mysql_exec(my_, "CREATE USER " + std::string(kApp) + " IDENTIFIED BY 'pw-iso'");
    for (const auto& g : shape.grants) t::mysql_exec(my_, g);
    t::mysql_exec(my_, "DROP DATABASE IF EXISTS baside");
    t::mysql_exec(my_, "CREATE DATABASE baside");
    t::mysql_exec(my_,
                  "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO big VALUES (1, 'old')",
                  "baside");
    std::string aside, error;
    try {
      const std::string scratch = restore::own_scratch_name(s, "baside");
      restore::create_scratch_database(s, scratch, "baside");
      t::mysql_exec(my_, "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(20)) AS SELECT * FROM bshop.big",
                    scratch);
      auto keep = s;
      keep.drop_old_after_answer = true;
      aside = restore::swap_into_place(keep, scratch, "baside").aside_to_drop.value_or("");
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (shape.expect == Expect::refused) {
      EXPECT_NE(error.find(kApp), std::string::npos) << error;
      EXPECT_EQ(own_databases(my_), "");
    } else {
      ASSERT_EQ(error, "");
      ASSERT_FALSE(aside.empty());
      Seen seen;
      Prober probe(my_, shape.probe_user, shape.probe_role);
      probe.step("baside", seen, nullptr, shape.expect != Expect::admin);
      EXPECT_EQ(seen.own, std::set<std::string>{aside});
      if (shape.expect == Expect::kept_out)
        EXPECT_TRUE(seen.got.empty()) << ::testing::PrintToString(seen.got);
      if (shape.grant_while_loading)
        t::mysql_exec(my_, "GRANT SELECT, INSERT ON `" + aside + "`.big TO " + std::string(kApp));
      std::string put;
      try {
        restore::put_aside_back(s, aside);
      } catch (const std::exception& e) {
        put = e.what();
      }
      if (shape.grant_while_loading) {
        EXPECT_NE(put.find(kApp), std::string::npos)
            << "put back though another may have written it: " << put;
        t::mysql_exec(my_, "REVOKE SELECT, INSERT ON `" + aside + "`.big FROM " + std::string(kApp));
        restore::put_aside_back(s, aside);
      } else {
        EXPECT_EQ(put, "");
      }
      EXPECT_EQ(t::mysql_scalar(my_, "SELECT GROUP_CONCAT(v) FROM baside.big"), "old")
          << "the old content is not back";
      // What it put aside in its turn goes, as an old content does.
      for (const auto& l : restore::find_leftovers(s))
        if (l.kind == "aside") restore::drop_old_content_later(s, l.name);
      // Dropped on the background's thread: the database goes, then its row.
      t::wait_until([&] { return own_databases(my_).empty() && open_rows(my_) == 0; }, std::chrono::seconds(60));
      EXPECT_EQ(own_databases(my_), "");
    }
    EXPECT_EQ(open_rows(my_), 0) << "a journal row stayed open";
    take_shape_away(my_);
  }
  t::mysql_exec(my_, "DROP DATABASE IF EXISTS baside");
}

// Only what the journal names is taken back: accounts holding exact, escaped and pattern grants on
// the test database's name and on the panel's names, and a view's definer the load lends rights on
// the copy it makes, keep every grant byte for byte (SHOW GRANTS) after a test restore kept and
// dropped, a restore under a new name and over an existing database, and a run killed while it lent.
TEST_F(MariadbIsolation, EveryGrantIsAsItWasAfterEveryRoad) {
  // The source's view is its definer's, an account granted the source's name alone: under another
  // name the load lends it what making the view asks, on the copy it loads.
  t::mysql_exec(my_, "CREATE USER 'iso_def'@'%' IDENTIFIED BY 'pw-iso'");
  t::mysql_exec(my_, "DROP DATABASE IF EXISTS bdef");
  t::mysql_exec(my_, "CREATE DATABASE bdef");
  t::mysql_exec(my_, "GRANT ALL ON `bdef`.* TO 'iso_def'@'%'");
  t::mysql_exec(
      my_,
      "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO big SELECT seq, 'v' FROM seq_1_to_" +
          std::to_string(kRows) + "; CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN 2 * x",
      "bdef");
  t::mysql_exec(my_, "CREATE DEFINER='iso_def'@'%' VIEW doubled AS SELECT twice(id) AS d FROM big", "bdef");
  const std::string file = backup_file("bdef", kServer, 1);
  const std::vector<std::pair<std::string, std::string>> accounts = {
      {"'iso_an'@'127.0.0.1'", "GRANT SELECT, INSERT ON `bdef\\_test`.* TO 'iso_an'@'127.0.0.1'"},
      {"'iso_snoop'@'%'", "GRANT SELECT ON `bdef\\_test%`.* TO 'iso_snoop'@'%'"},
      {"'iso_wild'@'%'", "GRANT SELECT, DELETE ON `bdef_test`.* TO 'iso_wild'@'%'"},
      {"'iso_tab'@'%'", "GRANT SELECT ON `bnamed`.* TO 'iso_tab'@'%'"},
      {"'iso_sc'@'%'", "GRANT SELECT ON `brenmoor\\_scratch\\_0123456789ab`.* TO 'iso_sc'@'%'"},
  };
  for (const auto& [who, grant] : accounts) {
    t::mysql_exec(my_, "CREATE USER " + who + " IDENTIFIED BY 'pw-iso'");
    t::mysql_exec(my_, grant);
  }
  const auto shown = [&] {
    std::string out;
    for (const std::string who : {"'iso_def'@'%'", "'iso_an'@'127.0.0.1'", "'iso_snoop'@'%'",
                                  "'iso_wild'@'%'", "'iso_tab'@'%'", "'iso_sc'@'%'"})
      for (const auto& line : t::mysql_rows_as(t::credentials_of(my_), "", "SHOW GRANTS FOR " + who))
        out += line + "\n";
    return out;
  };
  const std::string before = shown();
  const auto restore_as = [&](const std::string& target) {
    restore::RestoreOptions o;
    o.server_id = kServer;
    o.repository_id = 1;
    o.target_db = target;
    o.send_email_report = false;
    return restore::run_restore("bdef", file, "ola", o);
  };
  struct Case {
    const char* label;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a test restore kept",
       [&] {
         const auto r = plans::_run_test_restore_single("bdef", kServer, 1, kServer, "_test", false, "latest",
                                                        std::nullopt, nullptr, nullptr, false);
         ASSERT_EQ(r.value("status", ""), "OK") << r.dump();
         // Its definer may not read the copy's name, and the run says so; the view is there.
         EXPECT_EQ(t::mysql_scalar(
                       my_, "SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = 'bdef_test'"),
                   "1");
         // The administrator's readers of the name are the report's to name, not the panel's to revoke.
         for (const char* reader : {"'iso_an'@'127.0.0.1'", "'iso_snoop'@'%'", "'iso_wild'@'%'"})
           EXPECT_NE(r.value("detail", "").find(reader), std::string::npos) << r.value("detail", "");
       }},
      {"a test restore dropped, over the one kept",
       [&] {
         const auto r = plans::_run_test_restore_single("bdef", kServer, 1, kServer, "_test", true, "latest",
                                                        std::nullopt, nullptr, nullptr, false);
         ASSERT_EQ(r.value("status", ""), "OK") << r.dump();
       }},
      {"a restore under a new name",
       [&] {
         t::MyDropper drop{my_, "bnamed"};
         const auto run = restore_as("bnamed");
         ASSERT_TRUE(run.ok()) << run.message;
       }},
      {"a restore over an existing database",
       [&] {
         const auto run = restore_as("bdef");
         ASSERT_TRUE(run.ok()) << run.message;
       }},
      {"a run killed while it lent",
       [&] {
         const auto s = t::swap_server_of("mysql", my_);
         const std::string scratch = restore::own_scratch_name(s, "bdef_test");
         restore::create_scratch_database(s, scratch, "bdef_test");
         // As the load lends: the journal first, then the grant of that one name.
         std::string exact;
         for (const char c : scratch) exact += c == '_' ? std::string("\\_") : std::string(1, c);
         restore::lending_journal(s, scratch).lending({{"iso_def", "%", "SELECT, EXECUTE"}});
         t::mysql_exec(my_, "GRANT SELECT, EXECUTE ON `" + exact + "`.* TO 'iso_def'@'%'");
         // An administrator's own grant of that name meanwhile: not the journal's, so it stays.
         t::mysql_exec(my_, "GRANT SELECT ON `" + scratch + "`.* TO 'iso_tab'@'%'");
         restore::_release_scratch_claim(scratch);  // as a kill leaves it
         restore::sweep_scratch_leftovers(s);
         EXPECT_EQ(own_databases(my_), "");
         EXPECT_EQ(t::mysql_scalar(
                       my_, "SELECT COUNT(*) FROM mysql.db WHERE User = 'iso_tab' AND Db LIKE 'brenmoor%'"),
                   "1")
             << "another account's grant on the name was taken";
         t::mysql_exec(my_, "REVOKE SELECT ON `" + scratch + "`.* FROM 'iso_tab'@'%'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.run();
    EXPECT_EQ(shown(), before) << "a grant changed";
    // An old content goes once the run has answered: that is waited for.
    t::wait_until([&] { return own_databases(my_).empty() && open_rows(my_) == 0; },
                  std::chrono::seconds(60));
    EXPECT_EQ(own_databases(my_), "");
    EXPECT_EQ(open_rows(my_), 0) << "a journal row stayed open";
  }
  for (const std::string who : {"'iso_def'@'%'", "'iso_an'@'127.0.0.1'", "'iso_snoop'@'%'", "'iso_wild'@'%'",
                                "'iso_tab'@'%'", "'iso_sc'@'%'"})
    t::mysql_exec(my_, "DROP USER IF EXISTS " + who);
  t::mysql_exec(my_, "DROP DATABASE IF EXISTS bdef_test");
}

//! A script as mysqldump writes it, two tables with keys, `in_b` inside the second data block.
std::string dump_shaped(const std::string& in_b) {
  std::string s = "/*!40101 SET NAMES utf8mb4 */;\n\n";
  for (const char* t : {"a", "b"})
    s += std::string("--\n-- Table structure for table `") + t + "`\n--\n\nCREATE TABLE `" + t +
         "` (x int PRIMARY KEY);\n\n--\n-- Dumping data for table `" + t + "`\n--\n\nLOCK TABLES `" + t +
         "` WRITE;\nINSERT INTO `" + t + "` VALUES (5);\n" + (t[0] == 'b' ? in_b : "") + "UNLOCK TABLES;\n\n";
  return s + "-- Dump completed\n";
}

// Into a database that does not exist the load goes where the tables stay where nobody else could
// reach the name, else through a scratch swapped in whole (an administrator's grant on the name, which
// stays as it was); on both roads a failure, a refusal or a stop leaves no database of that name, no
// scratch and no journal row, and a table another account plants in the room the swap makes for the
// name ends the run without ✅, leaving the planter's table alone.
TEST_F(MariadbIsolation, ANewDatabaseIsFilledWholeOrNotAtAll) {
  const std::string whereat =
      "CREATE TABLE whereat (d VARCHAR(64));\nINSERT INTO whereat SELECT DATABASE();\n";
  struct Case {
    const char* label;
    std::string script;
    const char* rows;  // the row count reported; nullptr: the run fails
    const char* said;  // in the run's message
    std::optional<std::string> job;
    bool plant = false;  // the tenant plants a table in the room the swap makes
  };
  const Case cases[] = {
      {"finished, one client", whereat + "CREATE TABLE t (x INT);\nINSERT INTO t VALUES (1), (2), (3);\n",
       "4", "Restored", std::nullopt},
      {"finished, mysqldump's shape over several clients", whereat + dump_shaped(""), "3", "Restored",
       std::nullopt},
      {"fails mid-load", whereat + "CREATE TABLE t (x int);\nINSERT INTO t VALUES (1/0);\n", nullptr,
       "The unfinished copy was removed", std::nullopt},
      {"a data block fails", dump_shaped("INSERT INTO `b` VALUES (1),(1);\n"), nullptr,
       "The unfinished copy was removed", std::nullopt},
      {"refused after the data: a root trigger of a foreign file",
       whereat +
           "CREATE DEFINER=`root`@`localhost` TRIGGER tr AFTER INSERT ON whereat FOR EACH ROW SET @x = 1;\n",
       nullptr, "refused (line 3)", std::nullopt},
      {"stopped during the load", whereat + "DO SLEEP(4);\n", nullptr, "was not created", "new-db-stop-my"},
      {"a table planted in the room the swap makes", whereat, nullptr, "", std::nullopt, true},
  };
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "an administrator's grant on the name: through a scratch"
                         : "nobody else: in place");
    for (const auto& c : cases) {
      if (c.plant && !granted) continue;  // in place there is no room to plant in
      SCOPED_TRACE(c.label);
      const std::string name = "bnd" + t::unique_name("x").substr(2);
      t::MyDropper drop{my_, name};
      t::mysql_exec(my_, "CREATE USER " + std::string(kApp) + " IDENTIFIED BY 'pw-iso'");
      std::string exact;
      for (const char ch : name) exact += ch == '_' ? std::string("\\_") : std::string(1, ch);
      if (granted) t::mysql_exec(my_, "GRANT SELECT, CREATE ON `" + exact + "`.* TO " + std::string(kApp));
      const std::string grants = grants_of(my_);
      bool planted = false;
      restore::_set_journal_hook([&] {
        if (!c.plant || planted) return;
        if (t::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                     name + "'") == "1" &&
            t::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                     name + "'") == "0") {
          auto as_app = t::credentials_of(my_);
          as_app.username = "iso_app";
          as_app.password = "pw-iso";
          t::mysql_rows_as(as_app, name, "CREATE TABLE planted (x INT)");
          planted = true;
        }
      });
      const fs::path plain = work_.path() / "new.sql";
      std::ofstream(plain) << c.script;
      const fs::path kvz = work_.path() / "new.kvz";
      brenmoor::archive::create_archive(plain.string(), kvz.string(),
                                        brenmoor::metadata::_backup_encryption_key());
      restore::RestoreOptions o;
      o.server_id = kServer;
      o.repository_id = 1;
      o.target_db = name;
      o.send_email_report = false;
      o.local_archive_path = kvz.string();
      o.administrator = true;
      // A job of its own each time: a stop asked of a job stays asked.
      if (c.job) o.job_id = *c.job + (granted ? "-scratch" : "-in-place");
      std::thread stopper;
      brenmoor::app::jobs::task_status_set({{"message", ""}});
      if (c.job)
        stopper = std::thread([job = *o.job_id, name] {
          // The stop comes once this run's import shows.
          t::wait_until(
              [&] {
                const auto m = brenmoor::app::jobs::task_status_get("message");
                return m.is_string() && m.get<std::string>().starts_with("📥 ") &&
                       m.get<std::string>().find(name) != std::string::npos;
              },
              std::chrono::seconds(60));
          brenmoor::app::jobs::_request_job_cancel({job});
        });
      const auto run = restore::run_restore("shop", "new.kvz", "ola", o);
      if (stopper.joinable()) stopper.join();
      restore::_set_journal_hook(nullptr);
      EXPECT_NE(run.message.find(c.said), std::string::npos) << run.message;
      const bool exists =
          t::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                   name + "'") == "1";
      if (c.rows) {
        ASSERT_TRUE(run.row.has_value()) << run.message;
        EXPECT_EQ((*run.row)["rows"], c.rows);
        const std::string loaded_in = t::mysql_scalar(my_, "SELECT d FROM whereat", name);
        if (granted)
          EXPECT_TRUE(restore::own_name_shaped(loaded_in))
              << "loaded under its name, where another could reach it";
        else
          EXPECT_EQ(loaded_in, name) << "loaded elsewhere and moved";
        EXPECT_EQ(t::mysql_scalar(
                      my_, "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                               name + "'"),
                  "")
            << "the run's mark stayed";
      } else if (c.plant) {
        EXPECT_TRUE(planted);
        EXPECT_FALSE(run.ok()) << run.message;
        // What stands under the name is the planter's alone: no table of the file's.
        EXPECT_EQ(t::mysql_scalar(my_,
                                  "SELECT GROUP_CONCAT(TABLE_NAME) FROM information_schema.TABLES WHERE "
                                  "TABLE_SCHEMA = '" +
                                      name + "'"),
                  "planted");
      } else {
        EXPECT_FALSE(run.row.has_value());
        EXPECT_NE(run.message.find("database " + name + " was not created."), std::string::npos)
            << run.message;
        EXPECT_FALSE(exists) << "the new database stayed";
      }
      t::wait_until([&] { return own_databases(my_).empty() && open_rows(my_) == 0; },
                    std::chrono::seconds(60));
      EXPECT_EQ(own_databases(my_), "") << "a scratch stayed";
      EXPECT_EQ(open_rows(my_), 0) << "a journal row stayed open";
      EXPECT_EQ(grants_of(my_), grants) << "the administrator's grant on the name changed";
      take_shape_away(my_);
    }
  }
}

}  // namespace
