// Uploading, downloading, deleting and clearing backups on a Samba share and in an S3 bucket over
// HTTP against the running panel.
#include <chrono>
#include <thread>

#include "app/jobs/registry.h"
#include "app/repository_files/panel.h"
#include "storage/repository.h"
#include "archive/kvz_archive.h"
#include "storage/storage_servers.h"
#include "support/wait.h"
#include "util/files.h"

using namespace repo_files_testing;
namespace archive = brenmoor::archive;
namespace storage = brenmoor::storage;

namespace {

// The uploaded archive is sealed with this key, and the upload form passes the same value as
// encryption_key so that the panel can open an archive it did not make.
constexpr const char* kForeignKey = "q9Yq3n2cQ0b7nJv0yq1Yb6m7T2h8x5k4W1e0r9t8y7U=";
const std::string kSql = "CREATE TABLE t (id int);\nINSERT INTO t VALUES (2);\n";

bool wait_for_idle_jobs() { return brenmoor::testing::wait_for_idle_jobs(std::chrono::seconds(30)); }

}  // namespace

// Runs one sequence against both kinds of storage: upload the same archive twice, download it as
// SQL and as a raw file, delete one copy, then clear the rest. Each step relies on what the one
// before left behind, so the order matters.
TEST(RemoteRepositoryFiles, UploadDownloadDeleteAndClearOnShareAndBucket) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  storage::smb::set_port(smb.port);
  Panel panel(pg);
  // The source files are kept beside the staging folder, not in it, because the last check expects
  // staging to hold no files at all.
  const fs::path files = panel.dir() / "files";
  fs::create_directories(files);
  std::ofstream(files / "src.sql", std::ios::binary) << kSql;
  archive::create_archive((files / "src.sql").string(), (files / "crm_2026-01-01_10-00-00.kvz").string(),
                          archive::ArchiveKey(std::string(kForeignKey)));
  const std::string foreign = brenmoor::util::read_file(files / "crm_2026-01-01_10-00-00.kvz");
  // The name becomes the folder on the share and the prefix in the bucket. The exact counts
  // further down hold only if no other run's backups lie under the same root.
  const std::string unique = brenmoor::testing::unique_name("fileops");
  storage::S3Config cfg = s3.config();
  cfg.prefix = unique;

  struct Case {
    std::string name, root, type, user, password, config;
  } cases[] = {
      {"SMB share", smb.root() + "\\" + unique, "filesystem", smb.user, smb.password, ""},
      {"S3 bucket", storage::display_s3_path(cfg), "s3", s3.access_key, s3.secret_key,
       storage::s3_config_text(cfg)},
  };
  for (const auto& c : cases) {
    // A direct handle on the storage with the same credentials the panel gets, so the checks do
    // not depend on the panel's own answers.
    const auto repo = c.type == "s3" ? storage::Repository::in_bucket(cfg, c.user, c.password)
                                     : storage::Repository::at_root(c.root, c.user, c.password);
    // The share's folder is new for this run and has to be made first; S3 prefixes need no
    // creating.
    if (c.type != "s3") repo.makedirs(c.root);
    const int id = panel.add_remote_repo(c.root, c.type, c.user, c.password, c.config);
    const std::string rid = std::to_string(id);
    auto exists = [&](const std::string& rel) { return repo.exists(repo.below(c.root, rel)); };

    // Both passes post the same file name. The first is stored under that name; the second finds
    // it taken and is stored with _imported added.
    for (const char* expected : {"crm/crm_2026-01-01_10-00-00.kvz", "crm/crm_2026-01-01_10-00-00_imported.kvz"}) {
      auto a = panel.post_multipart("/api/repository/upload_backup", admin(),
                                    {{"repository_id", rid, "", ""},
                                     {"database", "crm", "", ""},
                                     {"encryption_key", kForeignKey, "", ""},
                                     {"file", foreign, "crm_2026-01-01_10-00-00.kvz", "application/octet-stream"}});
      ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
      // A 200 does not yet mean the backup is stored. The outcome is read from the task status,
      // which is final only once the jobs are idle.
      ASSERT_TRUE(wait_for_idle_jobs());
      // Searching backwards from position 0 can match only at the start, so this is a test for the
      // leading tick.
      EXPECT_EQ(brenmoor::app::jobs::task_status_get("message").get<std::string>().rfind("✅", 0), 0u)
          << c.name << ": " << brenmoor::app::jobs::task_status_get("message");
      EXPECT_TRUE(exists(expected)) << c.name << ": " << expected;
    }
    // Stored under this installation's key: the panel hands out its SQL.
    auto sql = panel.request("GET", "/download_kvz_sql?file=crm_2026-01-01_10-00-00.kvz&database=crm&repository_id=" + rid, admin());
    EXPECT_EQ(sql.status, 200) << c.name << ": " << sql.body;
    EXPECT_EQ(sql.body, kSql) << c.name;
    auto raw = panel.request("GET", "/download_kvz_file?file=crm_2026-01-01_10-00-00_imported.kvz&database=crm&repository_id=" + rid, admin());
    EXPECT_EQ(raw.status, 200) << c.name;
    EXPECT_EQ(raw.body.substr(0, 4), "KVZA") << c.name;

    // One name exists and one does not: the missing one is reported in errors, while the other is
    // still deleted and the status stays 200.
    auto del = panel.post_json("/api/repository/delete_backups", admin(),
                               json{{"repository_id", id},
                                    {"confirm", true},
                                    {"items", {{{"database", "crm"}, {"filename", "crm_2026-01-01_10-00-00_imported.kvz"}},
                                               {{"database", "crm"}, {"filename", "never.kvz"}}}}});
    EXPECT_EQ(del.status, 200) << c.name;
    auto j = json::parse(del.body);
    EXPECT_EQ(j["deleted_count"], 1) << c.name << ": " << del.body;
    EXPECT_EQ(j["errors"], json::array({"never.kvz: the file does not exist"})) << c.name;
    EXPECT_FALSE(exists("crm/crm_2026-01-01_10-00-00_imported.kvz")) << c.name;

    auto clear = panel.post_json("/api/repository/clear", admin(), json{{"repository_id", id}, {"confirm", true}});
    // Two uploads less one deletion leave one backup to clear. The body is compared as text, so
    // the order of the keys and the null for errors count too.
    EXPECT_EQ(clear.body, R"({"deleted_count":1,"errors":null,"ok":true})") << c.name;
    EXPECT_FALSE(exists("crm/crm_2026-01-01_10-00-00.kvz")) << c.name;
  }
  // Only regular files count as leftovers, empty folders may stay; collecting the names makes a
  // failure show which files were left.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(panel.dir() / "staging"))
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}
