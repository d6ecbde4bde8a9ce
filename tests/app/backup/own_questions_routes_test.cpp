// The backup and restore routes over HTTP on a database whose owner, a plain login, shadowed the
// catalogue's functions and operators: the size check, the report's inventory, the load's counts
// and the swap run none of them, for the administrator and for a limited user alike.
#include <gtest/gtest.h>

#include "launch_fixture.h"
#include "support/shadow_names.h"
#include "support/test_env.h"

namespace brenmoor::launch_testing {
namespace {

namespace t = brenmoor::testing;

class OwnQuestionsRoutes : public LaunchPanel {
 protected:
  //! A user who may back up and restore `db` on server 1 alone.
  void allow(const std::string& user, const std::string& db) {
    exec("INSERT INTO users (username, password_hash, role, permissions) VALUES ('" + user +
         R"(', 'x', 'user', '{"can_backup_restore": true, "allowed_servers": [1], "allowed_databases": ["1:)" + db +
         R"("]}'))");
  }
};

TEST_F(OwnQuestionsRoutes, BackupsAndRestoresOfAShadowedDatabaseRunNoneOfItsNames) {
  struct Road {
    const char* name;
    std::string user;
    bool whole_server;
  };
  const Road roads[] = {
      {"backup now, administrator", "ola", false},
      {"backup now, limited user", "lim", false},
      {"whole-server backup", "ola", true},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    t::ShadowDatabase shadow(pg_);
    if (road.user != "ola") allow(road.user, shadow.name());
    std::string id;
    if (road.whole_server) {
      auto r = post("/backup_server", road.user,
                    {{"server_id", "1"}, {"databases", shadow.name()}, {"send_email_report", "0"}},
                    Caller::accept_json);
      ASSERT_EQ(r.status, 200) << r.body;
      id = r.as_json()["job_id"];
    } else {
      auto r = post("/backup", road.user, {{"database", shadow.name()}, {"server_id", "1"}}, Caller::page,
                    {{"Referer", same_host_referer("/multi_ui?server_id=1")}});
      ASSERT_EQ(r.status, 302) << r.body;
      id = job_with_label("backup:" + shadow.name());
    }
    ASSERT_FALSE(id.empty());
    const auto done = wait_finished(id, 300);
    ASSERT_TRUE(done) << "job did not finish";
    EXPECT_EQ((*done)["status"], "ok") << done->dump();
    EXPECT_EQ(shadow.marks(), "");
    if (!road.whole_server) {
      // The backup restored in the database's place by the same user: loaded, counted and swapped.
      const auto stored = stored_job(id);
      ASSERT_TRUE(stored && (*stored)["details"].size() == 1) << (stored ? stored->dump() : "");
      const std::string file = (*stored)["details"][0]["file"];
      auto r = post("/restore", road.user, {{"database", shadow.name()}, {"backup_file", file}, {"server_id", "1"}},
                    Caller::accept_json);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto restored = wait_finished(r.as_json()["job_id"], 300);
      ASSERT_TRUE(restored) << "restore did not finish";
      EXPECT_EQ((*restored)["status"], "ok") << restored->dump();
      EXPECT_EQ(shadow.marks(), "");
    }
    EXPECT_FALSE(shadow.owner_is_superuser());
  }
}

}  // namespace
}  // namespace brenmoor::launch_testing
