// A stored file that came in through the upload form carries its origin; restoring it is the
// administrator's on every road that starts a restore of a stored file, decided before anything
// is fetched, while a non-administrator's restore of the panel's own backup is unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/upload_origin.h"
#include "app/restore/test_database.h"
#include "launch_fixture.h"

namespace brenmoor::launch_testing {
namespace {

namespace jobs = app::jobs;
namespace rf = app::repository_files;

class UploadRestore : public LaunchPanel {
 protected:
  void register_more_routes(app::core::RouteTable& routes) override { app::restore::register_routes(routes); }

  // A panel-made backup, an upload with its mark and an upload whose mark cannot be read, of shop
  // on server 1.
  void SetUp() override {
    LaunchPanel::SetUp();
    dir_ = repo() / "server_1_Main_PG" / "shop";
    fs::create_directories(dir_);
    for (const auto& f : {kOwn, kUpload, kUnreadable}) std::ofstream(dir_ / f) << "not an archive";
    std::ofstream(dir_ / rf::origin_mark_name(kUpload)) << rf::origin_mark_text({"jan", "2026-03-02 10:00"});
    fs::create_directories(dir_ / rf::origin_mark_name(kUnreadable));  // a folder: it cannot be read
  }

  static constexpr const char* kOwn = "shop_2026-03-01_10-00-00.sql.gz";
  static constexpr const char* kUpload = "shop_2026-03-02_10-00-00.sql.gz";
  static constexpr const char* kUnreadable = "shop_2026-03-03_10-00-00.sql.gz";
  fs::path dir_;
};

TEST_F(UploadRestore, AnUploadIsTheAdministratorsToRestoreOnEveryRoad) {
  struct Case {
    const char* name;
    std::string user, path;
    httplib::Params form;
    int status;
    std::string error;  // part of the refusal
  } cases[] = {
      {"restore of an upload", "jan", "/restore",
       {{"database", "shop"}, {"backup_file", kUpload}, {"server_id", "1"}}, 403,
       "was uploaded by jan on 2026-03-02 10:00, not made by this panel; only the administrator can restore it"},
      {"restore to a target", "jan", "/restore_to_target",
       {{"source_db", "shop"}, {"backup_file", kUpload}, {"source_server_id", "1"}, {"target_db_name", "crm"}}, 403,
       "only the administrator can restore it"},
      {"restore of the upload's day", "jan", "/restore_selected",
       {{"source_server_id", "1"}, {"restore_date", "2026-03-02"}, {"databases", "shop"}, {"send_email_report", "0"}},
       403, "uploaded by jan"},
      {"a mark that cannot be read", "jan", "/restore",
       {{"database", "shop"}, {"backup_file", kUnreadable}, {"server_id", "1"}}, 403, "could not be checked"},
      {"the panel's own backup", "jan", "/restore",
       {{"database", "shop"}, {"backup_file", kOwn}, {"server_id", "1"}}, 200, ""},
      {"the administrator restores an upload", "ola", "/restore",
       {{"database", "shop"}, {"backup_file", kUpload}, {"server_id", "1"}, {"send_email_report", "0"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto denied_before = audits("restore").size();
    const auto jobs_before = jobs::_active_jobs_count();
    auto a = post(c.path, c.user, c.form, Caller::accept_json);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_NE(a.as_json()["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
      EXPECT_EQ(jobs::_active_jobs_count(), jobs_before) << "nothing started";
      const auto rows = audits("restore");
      ASSERT_EQ(rows.size(), denied_before + 1);
      EXPECT_EQ(rows.back().rfind("restore|false|Access denied to restore uploaded file: ", 0), 0u) << rows.back();
      continue;
    }
    ASSERT_TRUE(wait_finished(a.as_json()["job_id"]));
  }
  // The administrator's start is audited with the file's origin.
  const auto rows = audits("restore");
  const auto started = std::find_if(rows.rbegin(), rows.rend(), [](const std::string& r) {
    return r.rfind("restore|true|Started restore: ", 0) == 0 && r.find(kUpload) != std::string::npos;
  });
  ASSERT_NE(started, rows.rend());
  EXPECT_NE(started->find("(uploaded by jan on 2026-03-02 10:00)"), std::string::npos) << *started;
  // Nothing of the refused restores was fetched into the staging folder.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(work_dir() / "staging", ec))
    EXPECT_EQ(e.path().filename().string().find("shop_2026-03-02"), std::string::npos) << e.path();
}

TEST_F(UploadRestore, ATestDatabaseFromAnUploadIsTheAdministratorsToo) {
  jobs::task_status_set({{"message", "-"}});
  auto a = post("/create_test_db", "jan", {{"database", "shop"}, {"backup_file", kUpload}});
  EXPECT_EQ(a.status, 302);
  // Said to the caller alone: the shared monitor is left as it was.
  EXPECT_NE(a.flash().find("only the administrator can restore it"), std::string::npos) << a.flash();
  EXPECT_EQ(jobs::task_status_get("message"), "-");
  const auto rows = audits("create_test_db");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("create_test_db|false|Access denied to restore uploaded file: " + std::string(kUpload) +
                                  " (uploaded by jan on 2026-03-02 10:00)",
                              0),
            0u)
      << rows.back();
}

}  // namespace
}  // namespace brenmoor::launch_testing
