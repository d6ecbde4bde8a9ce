// Who else may act in a database, asked of the grant tables while other clients change them: an
// account made, dropped or given a role between the reads counts alike on both names, so it is
// never taken for one that reaches the first name alone. Each change runs between the reads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace bt = ::brenmoor::testing;

//! Takes the hook back whatever way the test ends.
struct HookReset {
  ~HookReset() { _set_between_grant_reads_hook(nullptr); }
};

TEST(MysqlGrantReach, AnAccountChangedBetweenTheReadsCountsAlikeOnBothNames) {
  BRENMOOR_REQUIRE_MYSQL(my);
  const HookReset reset;
  const std::string tag = bt::unique_name("gr");
  const std::string name = tag + "_target", scratch = tag + "_scratch";
  const std::string who = "'" + tag + "_a'@'%'", mover = "'" + tag + "_m'@'%'", role = tag + "_r";
  const std::string exact = "`" + tag + "\\_target`.*";  // the first name alone
  struct Case {
    const char* label;
    std::vector<std::string> before, between;
    std::vector<std::string> listed;  // what reaches the first name alone
  };
  const Case cases[] = {
      {"an account with every right dropped", {"CREATE USER " + who, "GRANT ALL ON *.* TO " + who}, {"DROP USER " + who}, {}},
      {"an account with every right made", {}, {"CREATE USER " + who, "GRANT ALL ON *.* TO " + who}, {}},
      {"a pattern over both dropped", {"CREATE USER " + who, "GRANT ALL ON `" + tag + "%`.* TO " + who},
       {"DROP USER " + who}, {}},
      {"a role over both given", {"CREATE USER " + who, "CREATE ROLE " + role, "GRANT ALL ON `%`.* TO " + role},
       {"GRANT " + role + " TO " + who}, {}},
      {"one account on the first name alone, another dropped",
       {"CREATE USER " + mover, "GRANT INSERT ON " + exact + " TO " + mover, "CREATE USER " + who,
        "GRANT ALL ON *.* TO " + who},
       {"DROP USER " + who},
       {mover}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& sql : c.before) bt::mysql_exec(my, sql);
    bool changed = false;
    _set_between_grant_reads_hook([&] {
      if (std::exchange(changed, true)) return;
      for (const auto& sql : c.between) bt::mysql_exec(my, sql);
    });
    auto m = open_mysql(testing::creds_of(my));
    const auto got = mysql_accounts_reaching(m.get(), name, scratch);
    _set_between_grant_reads_hook(nullptr);
    for (const auto& sql : {"DROP USER IF EXISTS " + who, "DROP USER IF EXISTS " + mover, "DROP ROLE IF EXISTS " + role})
      bt::mysql_exec(my, sql);
    EXPECT_EQ(got, c.listed);
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
