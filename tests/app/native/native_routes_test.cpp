// The native routes over HTTP: who may read the catalogue and chains and start a restore, the
// refusals of the restore route (each audited), and the two pages.
#include <gtest/gtest.h>

#include <thread>

#include "app/jobs/registry.h"
#include "app/native/native_backup.h"
#include "app/native/routes.h"
#include "native_fixture.h"
#include "panel_fixture.h"

namespace brenmoor::app::native::testing {
namespace {

using dashboard_testing::Answer;
using nlohmann::json;

class NativeRoutes : public dashboard_testing::Panel {
 protected:
  void add_routes(core::RouteTable& routes) override { native::register_routes(routes); }
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    jobs::reset_registry_for_tests();
    sid_ = add_server("prod", "MSSQL");
    other_ = add_server("pg", "postgres");
    const auto add = [this](ArtifactRow r) {
      r.server = static_cast<int>(sid_);
      return add_artifact([this](const std::string& q) { return scalar(q); }, r);
    };
    full_ = add({.last_lsn = "100"});
    add({.type = "log", .parent = std::to_string(full_), .first_lsn = "100", .last_lsn = "200"});
    other_full_ = add({.db = "Other"});
    add_repo("local", dir().string());
    allowed_ = user("basia", {{"can_backup_restore", true}, {"allowed_databases", {std::to_string(sid_) + ":Sales"}}});
    no_right_ = user("celina", {{"can_dashboard", true}});
  }
  void TearDown() override {
    reset_native_hooks_for_tests();
    Panel::TearDown();
  }
  int denials() { return std::stoi(scalar("SELECT COUNT(*) FROM audit_log WHERE success = false")); }

  long long sid_ = 0, other_ = 0, full_ = 0, other_full_ = 0;
  json allowed_, no_right_;
};

TEST_F(NativeRoutes, ReadsFollowTheRightsAndAllowLists) {
  struct Case {
    std::string name, path;
    json session;
    int status;
    std::string error;
  };
  const std::string chain = "/api/native/mssql/chain/" + std::to_string(full_);
  const std::string other_chain = "/api/native/mssql/chain/" + std::to_string(other_full_);
  const Case cases[] = {
      {"signed out", "/api/native/mssql/artifacts", nullptr, 401, "Not signed in."},
      {"no right", "/api/native/mssql/artifacts", no_right_, 403, "Access denied."},
      {"chain signed out", chain, nullptr, 401, "Not signed in."},
      {"chain outside the allow list", other_chain, allowed_, 403, "Access denied."},
      {"chain of a log", "/api/native/mssql/chain/" + std::to_string(full_ + 1), admin(), 404,
       "Native FULL artifact " + std::to_string(full_ + 1) + " not found"},
      {"chain", chain, allowed_, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = denials();
    const Answer a = get(c.path, c.session);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) { EXPECT_EQ(a.as_json()["error"], c.error); }
    if (c.status == 401 || c.status == 403) { EXPECT_EQ(denials(), before + 1); }
  }
  // A server_id that is no id is refused, never read as "every server".
  EXPECT_EQ(get("/api/native/mssql/artifacts?server_id=abc", allowed_).status, 400);
  const auto listed = get("/api/native/mssql/artifacts?server_id=", allowed_).as_json();
  ASSERT_EQ(listed["artifacts"].size(), 1u);  // Other is outside the allow list
  EXPECT_EQ(listed["artifacts"][0]["log_count"], 1);
  EXPECT_EQ(get("/api/native/mssql/artifacts?database=Other", admin()).as_json()["artifacts"].size(), 1u);
  const auto ch = get(chain, admin()).as_json()["chain"];
  EXPECT_EQ(ch["logs"][0]["first_lsn"], "100");
}

TEST_F(NativeRoutes, RestoreRefusals) {
  struct Case {
    std::string name;
    json session, body;
    int status;
    std::string error;
  };
  const json ok = {{"full_artifact_id", full_}, {"target_database", "Sales_copy"}};
  const auto with = [&](json patch) {
    json b = ok;
    b.merge_patch(patch);
    return b;
  };
  const Case cases[] = {
      {"signed out", nullptr, ok, 401, "Not signed in."},
      {"no right", no_right_, ok, 403, "Access denied."},
      {"no body", admin(), nullptr, 400, "full_artifact_id required"},
      {"id not a number", admin(), with({{"full_artifact_id", "x"}}), 400, "full_artifact_id required"},
      {"id a list", admin(), with({{"full_artifact_id", json::array({1})}}), 400, "full_artifact_id required"},
      {"blank target", admin(), with({{"target_database", "   "}}), 400, "target_database required"},
      {"diff ids not a list", admin(), with({{"include_diff_ids", 3}}), 400, "include_diff_ids must be a list"},
      {"log ids not a list", admin(), with({{"include_log_ids", 5}}), 400, "include_log_ids must be a list"},
      {"log ids not numbers", admin(), with({{"include_log_ids", {"a"}}}), 400, "include_log_ids must be a list"},
      {"stop time not a time", admin(), with({{"stop_at", "2024-05-01'; SHUTDOWN--"}}), 400,
       "The stop time is not a valid date and time."},
      {"missing FULL", admin(), with({{"full_artifact_id", 424242}}), 404, "Native FULL artifact 424242 not found"},
      {"chain outside the allow list", allowed_, with({{"full_artifact_id", other_full_}}), 403, "Access denied."},
      {"target outside the allow list", allowed_, with({{"target_database", "Elsewhere"}}), 403, "Access denied."},
      {"server outside the allow list", allowed_, with({{"server_id", other_}}), 403, "Access denied."},
      {"replacing the source without admin", allowed_, with({{"replace_source", true}}), 403, "Access denied."},
      {"protected target", admin(), with({{"target_database", "master"}}), 400, "master"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = denials();
    const Answer a = post_json("/api/native/mssql/restore", c.session, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.as_json().value("error", "").find(c.error), std::string::npos) << a.body;
    if (c.status != 404) { EXPECT_EQ(denials(), before + 1); }
    EXPECT_EQ(jobs::_active_jobs_count(), 0u);
  }
}

TEST_F(NativeRoutes, AcceptedRestoreRunsAsAJob) {
  // No file lies at the catalogued path: the job starts, fails in staging, and says so.
  const Answer a = post_json("/api/native/mssql/restore", admin(),
                             {{"full_artifact_id", std::to_string(full_)}, {"target_database", " Sales_copy "},
                              {"verify_only", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  const auto id = a.as_json()["job_id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("native-restore-" + std::to_string(full_) + "-"));
  for (int i = 0; i < 2400 && jobs::_active_jobs_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(jobs::_active_jobs_count(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action_type = 'native_restore' AND success = false"), "1");
}

TEST_F(NativeRoutes, Pages) {
  struct Case {
    std::string path;
    json session;
    int status;
    std::string location, text;
  };
  const Case cases[] = {
      {"/native_mssql", nullptr, 302, "/", ""},
      {"/native_mssql", no_right_, 302, "/dashboard?error=brak_uprawnien", ""},
      {"/native_mssql", admin(), 200, "", "prod (127.0.0.1)"},
      {"/manage_backups?repository_id=%203%20", admin(), 200, "", "Logical backups"},
      {"/manage_backups", no_right_, 302, "/dashboard?error=brak_uprawnien", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = get(c.path, c.session);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.location, c.location);
    if (!c.text.empty()) { EXPECT_NE(a.body.find(c.text), std::string::npos); }
  }
  const Answer page = get("/manage_backups", admin());
  EXPECT_EQ(page.body.find(kServerPassword), std::string::npos);  // no password reaches the page
  EXPECT_EQ(get("/native_mssql", admin()).body.find(">pg ("), std::string::npos);  // only SQL Servers
}

}  // namespace
}  // namespace brenmoor::app::native::testing
