#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/repo_usage.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "metadata_fixture.h"
#include "storage/repository.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace brenmoor::metadata::testing {
using namespace brenmoor::storage;  // the usage figures live with the drivers
namespace {

void write_bytes(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class MetadataUsage : public MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    reset_repo_usage_for_tests();
    set_repo_file_ops(local_repo_file_ops());
    set_repo_walk_timeouts(600, 60);
    tree_ = util::ScopedTempPath::folder();
    const fs::path r = tree_.path();
    // Counted: 1 + 2 + 4 + 8 + 16 + 32 bytes.
    write_bytes(r / "srv_1" / "db" / "a.KVZ", 1);
    write_bytes(r / "srv_1" / "db" / "DB_2024.SQL.GZ", 2);
    write_bytes(r / "srv_1" / "db" / "native" / "e.bak", 4);
    write_bytes(r / "roles" / "roles_x.sql", 8);
    write_bytes(r / "_raporty" / "x.tar", 16);
    write_bytes(r / "old.sql.7z", 32);
    // Not counted.
    for (const char* n : {"c.trn", "d.qzenc", "f.txt", "g.diff", "h.bak.tmp"})
      write_bytes(r / "srv_1" / n, 1000);
    exec(
        "INSERT INTO repositories (id, name, path) VALUES "
        "(1, 'local', '" +
        r.string() +
        "'), (2, 'blank', '  '), (3, 'bucket', 's3://bucket/prefix'), "
        "(4, NULL, '/no/such/folder')");
  }
  void TearDown() override {
    reset_repo_usage_for_tests();
    set_repo_file_ops(local_repo_file_ops());
    set_repo_walk_timeouts(600, 60);
    MetadataDb::TearDown();
  }
  util::ScopedTempPath tree_;
};

// A bucket is measured by listing its objects: backup kinds are counted, the rest is not, and a
// listing that fails counts nothing instead of failing the other repositories.
TEST_F(MetadataUsage, BucketsCountTheBackupsTheyHold) {
  exec("INSERT INTO repositories (id, name, path, username, storage_type, config_json) VALUES "
       "(5, 'b', 's3://b/p', 'key', 's3', '{\"bucket\": \"b\"}'), "
       "(6, 'broken', 's3://c', 'key', 's3', '{\"bucket\": \"c\"}')");
  RepoFileOps o = local_repo_file_ops();
  std::vector<std::string> asked;
  o.bucket_objects = [&](const Repository& repo) {
    const std::string bucket = repo.s3_config() ? repo.s3_config()->bucket : "(none)";
    asked.push_back(bucket + " " + repo.username().value_or("(none)"));
    if (bucket == "c") throw std::runtime_error("listing refused");
    return std::vector<std::pair<std::string, std::int64_t>>{
        {"p/server_1_a/db/db_2026.kvz", 100}, {"p/server_1_a/db/DB.SQL.GZ", 20}, {"p/notes.txt", 5000},
        {"p/roles/2026/1/roles.sql", 3}};
  };
  set_repo_file_ops(o);
  auto by_id = [](const std::vector<RepoUsageRow>& rows, int id) {
    for (const auto& r : rows)
      if (r.id == id) return r;
    return RepoUsageRow{};
  };
  const auto quick = _compute_repo_usage(false);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(by_id(quick, 5), (RepoUsageRow{5, "b", "s3://b/p", 0, 0, 0, 0}));
  const auto full = _compute_repo_usage(true);
  EXPECT_EQ(by_id(full, 5), (RepoUsageRow{5, "b", "s3://b/p", 0, 0, 0, 123}));
  EXPECT_EQ(by_id(full, 6).used_by_backups, 0);
  EXPECT_EQ(by_id(full, 1).used_by_backups, 63);
  EXPECT_EQ(asked, (std::vector<std::string>{"b key", "c key"}));
}

TEST_F(MetadataUsage, QuickAndFullFiguresOverALocalTree) {
  auto quick = _compute_repo_usage(false);
  ASSERT_EQ(quick.size(), 4u);
  auto by_id = [](const std::vector<RepoUsageRow>& rows, int id) {
    for (const auto& r : rows)
      if (r.id == id) return r;
    return RepoUsageRow{};
  };
  EXPECT_GT(by_id(quick, 1).total, 0);
  EXPECT_EQ(by_id(quick, 1).used_by_backups, 0);
  EXPECT_EQ(by_id(quick, 2), (RepoUsageRow{2, "blank", "", 0, 0, 0, 0}));
  EXPECT_EQ(by_id(quick, 3), (RepoUsageRow{3, "bucket", "s3://bucket/prefix", 0, 0, 0, 0}));
  EXPECT_EQ(by_id(quick, 4), (RepoUsageRow{4, "/no/such/folder", "/no/such/folder", 0, 0, 0, 0}));

  auto full = _compute_repo_usage(true);
  EXPECT_EQ(by_id(full, 1).used_by_backups, 63);
  EXPECT_EQ(by_id(full, 3).used_by_backups, 0);
}

// Each folder row is measured through a handle with its own login; a share row without a user name
// takes the runtime login, one with a blank user name keeps it blank, a local one takes none.
TEST_F(MetadataUsage, FolderRowsAreMeasuredWithTheirOwnLogin) {
  exec("DELETE FROM repositories");
  exec("INSERT INTO repositories (id, name, path, username, password) VALUES "
       "(20, 'active', '\\\\127.0.0.2\\share', 'rt_user', " + sealed_literal("rt_pw") + "), "
       "(21, 'bare share', '//127.0.0.2/other', NULL, NULL), "
       "(22, 'blank user', '\\\\127.0.0.2\\blank', '', NULL), "
       "(23, 'own login', '\\\\127.0.0.3\\own', 'own', " + sealed_literal("own_pw") + "), "
       "(24, 'folder', '" + tree_.path().string() + "', NULL, NULL)");
  set_setting("app", "active_repository_id", "20");
  load_runtime_settings();
  std::map<int, std::pair<std::string, std::string>> seen;
  RepoFileOps o = local_repo_file_ops();
  o.isdir = [&](const Repository& repo) {
    seen[static_cast<int>(repo.id().value_or(0))] = {repo.username().value_or("(none)"), repo.password().value_or("(none)")};
    return false;
  };
  set_repo_file_ops(o);
  _compute_repo_usage(false);
  using Login = std::pair<std::string, std::string>;
  EXPECT_EQ(seen, (std::map<int, Login>{{20, {"rt_user", "rt_pw"}},
                                       {21, {"rt_user", "rt_pw"}},
                                       {22, {"", ""}},
                                       {23, {"own", "own_pw"}},
                                       {24, {"(none)", ""}}}));
}

TEST_F(MetadataUsage, CacheQuickReadThenRefreshThenFiltering) {
  // The refresh's walk of the local tree is counted and held until the test lets it go, so the
  // calls below surely come while it runs.
  std::mutex m;
  std::condition_variable cv;
  int walks = 0;
  bool go = false;
  auto ops = local_repo_file_ops();
  const auto local_walk = ops.walk;
  const std::string root = tree_.path().string();
  ops.walk = [&, local_walk](const Repository& repo, const auto& visit) {
    if (repo.root() == root) {
      std::unique_lock lk(m);
      ++walks;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(30), [&] { return go; });  // hang guard
    }
    local_walk(repo, visit);
  };
  set_repo_file_ops(ops);

  auto first = get_repo_usage();  // a quick read, and the refresh starts
  ASSERT_EQ(first->size(), 4u);
  for (const auto& r : *first) EXPECT_EQ(r.used_by_backups, 0);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return walks == 1; }));
  }
  ASSERT_TRUE(repo_usage_refresh_running());
  // Calls while the refresh runs start no second one.
  refresh_repo_usage_async();
  refresh_repo_usage_async();
  {
    std::lock_guard lk(m);
    go = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3000 && repo_usage_refresh_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(repo_usage_refresh_running());
  {
    std::lock_guard lk(m);
    EXPECT_EQ(walks, 1);  // no second refresh
  }
  set_repo_file_ops(local_repo_file_ops());  // later refreshes must not reach this test's locals
  auto after = get_repo_usage();
  ASSERT_EQ(after->size(), 4u);
  bool found = false;
  for (const auto& r : *after)
    if (r.id == 1) {
      found = true;
      EXPECT_EQ(r.used_by_backups, 63);
    }
  EXPECT_TRUE(found);

  exec("DELETE FROM repositories WHERE id = 4");
  auto filtered = get_repo_usage();
  EXPECT_EQ(filtered->size(), 3u);
  reset_repo_usage_for_tests();

  _invalidate_repo_usage_cache(false);
  EXPECT_FALSE(repo_usage_refresh_running());
  exec("INSERT INTO repositories (id, name, path) VALUES (9, 'new', '/x')");
  EXPECT_EQ(get_repo_usage()->size(), 4u);  // a quick read again, with the new row
}

TEST_F(MetadataUsage, SlowScanIsCutAtItsLimitAndKeepsThePartialSum) {
  auto ops = local_repo_file_ops();
  ops.walk = [](const Repository&,
                const std::function<bool(const std::string&, const std::vector<std::string>&)>& visit) {
    for (int i = 0; i < 100; ++i) {
      if (!visit("/fake", {"x.kvz"})) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  ops.getsize = [](const Repository&, const std::string&) { return std::int64_t{10}; };
  set_repo_file_ops(ops);
  set_repo_walk_timeouts(600, 0.3);
  exec("DELETE FROM repositories WHERE id <> 1");
  LogCapture logs;
  auto rows = _compute_repo_usage(true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].used_by_backups, 0);
  EXPECT_LT(rows[0].used_by_backups, 1000);
  EXPECT_EQ(logs.count(spdlog::level::warn, "skan zajętości przerwany po 0s"), 1);
}

TEST_F(MetadataUsage, DatabaseDownGivesNoRowsAndNoIds) {
  take_server_down();
  LogCapture logs;
  EXPECT_TRUE(_compute_repo_usage(false).empty());
  EXPECT_TRUE(_repository_ids_in_db().empty());
  EXPECT_EQ(logs.count(spdlog::level::warn, "_compute_repo_usage: błąd pobierania repozytoriów: "), 1);
}

}  // namespace
}  // namespace brenmoor::metadata::testing
