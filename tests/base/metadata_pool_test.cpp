// The metadata connection pool against the real test server: what comes back clean is lent again,
// anything else (an open or failed transaction, a connection the server ended) never is.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/metadata_connection.h"
#include "support/test_env.h"

namespace base = brenmoor::base;

namespace {

// The pool is reached through free functions and outlives each fixture object, so it is drained
// both before and after a test; exact idle counts such as 1 or 16 hold only from that empty start.
class MetadataPool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = brenmoor::testing::pg_server();
    if (!pg) {
      if (brenmoor::testing::servers_required()) FAIL() << "PostgreSQL test server missing";
      GTEST_SKIP() << "no PostgreSQL test server";
    }
    db_ = std::make_unique<brenmoor::testing::ScratchPgDatabase>(*pg);
    settings_ = base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, db_->name()};
    base::drain_metadata_pool();
  }
  // Runs before db_ is destroyed, so idle connections to the scratch database are drained before
  // that database's own clean-up.
  void TearDown() override { base::drain_metadata_pool(); }

  // Runs one statement with no transaction block of its own and gives the first column of the
  // first row. No rows and a NULL both come back as an empty string. The nontransaction ends on
  // return, which leaves the connection free for the next one.
  static std::string one(pqxx::connection& c, const std::string& sql) {
    pqxx::nontransaction tx(c);
    auto r = tx.exec(sql);
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
  }
  base::PooledConnection lend() { return base::pooled_metadata_connection(settings_); }

  std::unique_ptr<brenmoor::testing::ScratchPgDatabase> db_;
  base::MetadataConnectionSettings settings_;
};

}  // namespace

TEST_F(MetadataPool, OnlyACleanIdleConnectionIsLentAgain) {
  struct Case {
    const char* label;
    std::vector<std::string> statements;  // run on the first connection, errors ignored
    bool reused;
  } cases[] = {
      {"plain reads", {"SELECT 1"}, true},
      {"committed transaction", {"BEGIN", "CREATE TABLE t_ok (a int)", "COMMIT"}, true},
      {"open transaction", {"BEGIN", "INSERT INTO t_ok VALUES (1)"}, false},
      {"failed transaction", {"BEGIN", "SELECT * FROM no_such_table"}, false},
      {"session settings", {"SET statement_timeout = '1h'", "SET search_path = nowhere"}, true},
  };
  // The cases share one database and their order matters: the second creates t_ok, which the third
  // inserts into and the last check counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string pid;
    {
      // The enclosing block ends this loan before the idle count is read.
      auto conn = lend();
      pid = one(*conn, "SELECT pg_backend_pid()");
      for (const auto& sql : c.statements) {
        try {
          // BEGIN goes out as plain SQL, so the server session stays in its transaction after this
          // object is gone. That is how a connection comes back open or failed.
          pqxx::nontransaction tx(*conn);
          tx.exec(sql);
        } catch (const pqxx::sql_error&) {
        }
      }
    }
    // At the end of each round next goes back clean, so a round starts with at most that one idle
    // connection and borrows it. A clean return gives 1, a refused one 0.
    EXPECT_EQ(base::metadata_pool_idle(), c.reused ? 1u : 0u);
    auto next = lend();
    // The backend pid names the server session, so an equal pid means the same connection was lent
    // again.
    EXPECT_EQ(one(*next, "SELECT pg_backend_pid()") == pid, c.reused);
    // Whatever it is, the lent connection is outside any transaction and at the session defaults.
    EXPECT_EQ(one(*next, "SELECT count(*) FROM pg_stat_activity WHERE pid = pg_backend_pid() AND xact_start IS NOT NULL "
                         "AND xact_start < statement_timestamp()"),
              "0");
    EXPECT_EQ(one(*next, "SHOW search_path"), "\"$user\", public");
    EXPECT_NE(one(*next, "SHOW statement_timeout"), "1h");
  }
  // The rows of the open transaction were rolled back with it.
  auto conn = lend();
  // Needs the table from the committed case to exist; only the uncommitted row must be gone.
  EXPECT_EQ(one(*conn, "SELECT count(*) FROM t_ok"), "0");
}

TEST_F(MetadataPool, AConnectionEndedByTheServerWhileIdleIsNotLent) {
  std::string pid;
  {
    auto conn = lend();
    pid = one(*conn, "SELECT pg_backend_pid()");
  }
  ASSERT_EQ(base::metadata_pool_idle(), 1u);
  {
    // Opened outside the pool; a pooled loan could hand out the very connection that is to be
    // ended.
    auto killer = base::open_metadata_connection(settings_);
    one(*killer, "SELECT pg_terminate_backend(" + pid + ")");
    // pg_terminate_backend only signals the session, so this waits until it has left
    // pg_stat_activity: at most 100 rounds of 0.02 s, about 2 seconds of sleep.
    for (int i = 0; i < 100 && one(*killer, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0"; ++i)
      one(*killer, "SELECT pg_sleep(0.02)");
  }
  auto conn = lend();
  EXPECT_NE(one(*conn, "SELECT pg_backend_pid()"), pid);
}

TEST_F(MetadataPool, IdleConnectionsAreBounded) {
  {
    std::vector<base::PooledConnection> many;
    // All 20 are held at once, so they are 20 separate connections. When the vector goes, 16 stay
    // idle and 4 are not kept.
    for (int i = 0; i < 20; ++i) many.push_back(lend());
  }
  EXPECT_EQ(base::metadata_pool_idle(), 16u);
  base::drain_metadata_pool();
  EXPECT_EQ(base::metadata_pool_idle(), 0u);
}

// A forked child never speaks on the parent's pooled sockets: it opens its own, and the parent's
// idle connection still works afterwards.
TEST_F(MetadataPool, AForkedChildLeavesTheParentsConnectionsAlone) {
  std::string parent_pid;
  {
    auto conn = lend();
    parent_pid = one(*conn, "SELECT pg_backend_pid()");
  }
  // Without an idle connection at the fork the child would inherit nothing and the test would
  // prove nothing.
  ASSERT_EQ(base::metadata_pool_idle(), 1u);
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    int code = 0;
    try {
      {
        auto conn = lend();
        code = one(*conn, "SELECT pg_backend_pid()") == parent_pid ? 3 : 0;
      }
      // The child's own connection is back in the pool by now, since the block above has ended.
      base::drain_metadata_pool();
    } catch (...) {
      code = 4;
    }
    // Leaves without returning into the test runner and without running the exit handlers and
    // static destructors copied from the parent.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child was lent the parent's connection; 4: it failed";
  auto conn = lend();
  // The same pid shows that the parent's session outlived the child's loan, drain and exit.
  EXPECT_EQ(one(*conn, "SELECT pg_backend_pid()"), parent_pid);
  EXPECT_EQ(one(*conn, "SELECT 41 + 1"), "42");
}
