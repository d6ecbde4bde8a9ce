// Ending the sessions of a MariaDB database before it is replaced or dropped: only a session found
// standing in it on both of two looks a moment apart is ended; one that only passed through at one
// of the looks is left alone. The test moves a client between the looks.
#include <gtest/gtest.h>

#include <mysql.h>

#include <chrono>
#include <string>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace bt = ::brenmoor::testing;

class MysqlSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = bt::mysql_server();
    if (!s) {
      if (bt::servers_required()) FAIL() << "no MariaDB test server";
      GTEST_SKIP() << "no MariaDB test server";
    }
    my_ = *s;
  }
  void TearDown() override { _set_between_looks_hook(nullptr); }
  MysqlHandle session_in(const std::string& db) const {
    MysqlConnectOptions o;
    o.database = db;
    return open_mysql(testing::creds_of(my_), o);
  }
  bool standing(MYSQL* m) const {
    return bt::mysql_scalar(my_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                     std::to_string(mysql_thread_id(m))) == "1";
  }
  //! Whether the server has ended `m`: looked at until it is gone (the server closes it on its time).
  bool ended(MYSQL* m) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (standing(m) && std::chrono::steady_clock::now() < deadline) {
    }
    return !standing(m);
  }
  bt::ServerParams my_;
};

TEST_F(MysqlSessions, OnlyASessionInTheDatabaseAtBothLooksIsEnded) {
  bt::ScratchMysqlDatabase target(my_), other(my_);
  const struct {
    const char* label;
    bool first, second;  // in the target at the first look, at the second
  } cases[] = {
      {"at both looks", true, true},
      {"only at the second look", false, true},
      {"only at the first look", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One that stays in the target throughout: the first look is never empty.
    auto steady = session_in(target.name());
    auto client = session_in(c.first ? target.name() : other.name());
    MYSQL* moved = client.get();
    const std::string second = c.second ? target.name() : other.name();
    _set_between_looks_hook([&] { EXPECT_EQ(mysql_select_db(moved, second.c_str()), 0) << mysql_error(moved); });
    EXPECT_TRUE(MysqlAdapter(testing::creds_of(my_)).end_sessions_in(target.name()));
    _set_between_looks_hook(nullptr);
    EXPECT_TRUE(ended(steady.get())) << "the target's own session was left";
    if (c.first && c.second) {
      EXPECT_TRUE(ended(client.get()));
    } else {
      EXPECT_TRUE(standing(client.get())) << "a session that stood in the target at one look only was ended";
      EXPECT_EQ(mysql_query(client.get(), "SELECT 1"), 0) << mysql_error(client.get());
      mysql_free_result(mysql_store_result(client.get()));
    }
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
