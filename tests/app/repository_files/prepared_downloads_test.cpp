// Prepared SQL downloads: one-time tokens bound to their user, expiry and the timed sweep.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/state.h"
#include "app/repository_files/prepared_downloads.h"
#include "archive/kvz_archive.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace rf = brenmoor::app::repository_files;
namespace core = brenmoor::app::core;
using brenmoor::util::ScopedTempPath;

namespace {

// The creation time is a parameter so that a test can make a job of any age; the owner is always
// ola, which lets a lookup as jan stand for a stranger.
rf::PrepareJobRecord job(const std::string& status, double created) {
  rf::PrepareJobRecord r;
  r.status = status;
  r.created = created;
  r.user = "ola";
  return r;
}

// Registered downloads and prepare jobs live in process-wide maps, so the fixture empties them
// before and after each test and moves the staging paths into a temporary folder of its own.
class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScopedTempPath::folder({}, "prepared-test-");
    saved_ = core::app_paths();
    auto p = saved_;
    p.app_temp_root = dir_.path() / "staging";
    p.temp_dir = p.app_temp_root / "restore";
    fs::create_directories(p.temp_dir);
    core::set_app_paths(p);
    // The sweep takes the current time as an argument. A time 1e9 seconds ahead is far beyond the
    // 7200 second lifetime, so every entry counts as expired.
    rf::_cleanup_prepared_downloads(rf::now_seconds() + 1e9);  // start from empty maps
  }
  void TearDown() override {
    // The timer stops before the maps are emptied and the paths put back. Most tests never start
    // it, so stopping must also work when nothing runs.
    rf::stop_prepared_download_sweeper();
    rf::_cleanup_prepared_downloads(rf::now_seconds() + 1e9);
    core::set_app_paths(saved_);
  }
  fs::path make(const fs::path& rel, const std::string& content = "SELECT 1;") {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  ScopedTempPath dir_;
  core::AppPaths saved_;
};

TEST_F(Prepared, TokenWorksOnceAndOnlyForItsUser) {
  const auto f = make("staging/dl1/a.sql");
  const std::string token = rf::register_prepared_download(f.string(), "a.sql", "ola");
  EXPECT_EQ(token.size(), 32u);
  // A refused attempt must not use up the token: the owner's own attempt below still succeeds.
  EXPECT_FALSE(rf::take_prepared_download(token, "jan"));
  // A leading 0 becomes 1 and any other digit becomes 0, so the result always differs from the
  // token while keeping its length.
  const std::string other = std::string(1, token[0] == '0' ? '1' : '0') + token.substr(1);  // one digit off
  EXPECT_FALSE(rf::take_prepared_download(other, "ola"));
  auto d = rf::take_prepared_download(token, "ola");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, f.string());
  EXPECT_FALSE(rf::take_prepared_download(token, "ola"));
}

TEST_F(Prepared, SweepRemovesExpiredEntriesFilesAndEmptyFolders) {
  // The time is read once and used both for the ages and for the sweep, so the entry of exactly
  // 7200 seconds cannot slip over the limit while the test runs.
  const double now = rf::now_seconds();
  struct Case {
    fs::path file;
    double age;
    bool extra_in_folder;
    bool file_gone, folder_gone;
  } cases[] = {
      {"staging/keep/a.sql", 7200, false, false, false},   // exactly the lifetime: not yet expired
      {"staging/old/a.sql", 7200.5, false, true, true},    // expired: file and empty folder go
      {"staging/shared/a.sql", 8000, true, true, false},   // the folder holds the upload too
      {"outside/x/a.sql", 8000, false, true, false},       // a folder elsewhere is never touched
  };
  std::vector<std::string> tokens;
  for (const auto& c : cases) {
    const auto f = make(c.file);
    // The second file is not registered, so the sweep must leave it, and with it the folder.
    if (c.extra_in_folder) make(c.file.parent_path() / "upload.kvz");
    tokens.push_back(rf::register_prepared_download(f.string(), "a.sql", "ola", now - c.age));
  }
  // An entry whose file is already gone is dropped without trouble.
  rf::register_prepared_download((dir_.path() / "staging/gone/none.sql").string(), "none.sql", "ola", now - 9000);
  rf::set_prepare_job("j-old", job("error", now - 7201));
  rf::set_prepare_job("j-new", job("ready", now - 10));
  rf::_cleanup_prepared_downloads(now);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(!fs::exists(dir_.path() / c.file), c.file_gone) << c.file;
    EXPECT_EQ(!fs::exists(dir_.path() / c.file.parent_path()), c.folder_gone) << c.file;
  }
  // Five downloads were registered. The old, shared, outside and gone entries have expired, which
  // leaves only the one in keep.
  EXPECT_EQ(rf::prepared_download_count(), 1u);
  EXPECT_FALSE(rf::get_prepare_job("j-old", "ola"));
  EXPECT_TRUE(rf::get_prepare_job("j-new", "ola"));
  // The job is still there, as the line before shows, but another user gets nothing.
  EXPECT_FALSE(rf::get_prepare_job("j-new", "jan"));
}

TEST_F(Prepared, TimerSweepsWithoutAnyJob) {
  const auto f = make("staging/t/a.sql");
  // At 7300 seconds the entry is already past its lifetime, so the first sweep of the timer can
  // remove it.
  rf::register_prepared_download(f.string(), "a.sql", "ola", rf::now_seconds() - 7300);
  rf::start_prepared_download_sweeper(std::chrono::milliseconds(10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop ends as soon as the map is empty; the deadline of 10 seconds keeps a timer that never
  // fires from hanging the test.
  while (rf::prepared_download_count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(rf::prepared_download_count(), 0u);
  // The file is checked only after the sweeper has stopped, because a count of zero says that the
  // entry is gone, not that its file is.
  rf::stop_prepared_download_sweeper();
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(Prepared, JobReadyAndWrongKey) {
  const auto sql = make("src/dump.sql", "CREATE TABLE t (id int);\n");
  const std::string key = brenmoor::archive::generate_key();
  const fs::path kvz = dir_.path() / "src/db.kvz";
  brenmoor::archive::create_archive(sql.string(), kvz.string(), key);
  fs::create_directories(core::TEMP_DIR() / "job1");
  const fs::path out = core::TEMP_DIR() / "job1" / "db.sql";
  rf::set_prepare_job("job1", job("running", rf::now_seconds()));
  rf::PrepareJobOptions o;
  o.database = "db";
  o.file_name = "db.kvz";
  o.encryption_key = key;
  // The job function is called directly on the test's thread, so its record is final when the call
  // returns.
  rf::_run_prepare_kvz_sql_job("job1", kvz.string(), out.string(), "db.sql", "ola", o);
  auto rec = rf::get_prepare_job("job1", "ola");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->status, "ready") << rec->error;
  // The size is that of the unpacked SQL: 24 characters and the newline make 25 bytes.
  EXPECT_EQ(rec->size_bytes, 25);
  // The finished job registers its output as a prepared download, so the token in its record works
  // like any other.
  auto d = rf::take_prepared_download(rec->download_token, "ola");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, out.string());

  const fs::path out2 = core::TEMP_DIR() / "job1" / "db2.sql";
  // A newly generated key does not match the archive, so unpacking has to fail.
  o.encryption_key = brenmoor::archive::generate_key();
  // No record was set for job2 beforehand; the run itself must leave one with the error, and no
  // output file may remain.
  rf::_run_prepare_kvz_sql_job("job2", kvz.string(), out2.string(), "db2.sql", "ola", o);
  auto err = rf::get_prepare_job("job2", "ola");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, "error");
  EXPECT_FALSE(err->error.empty());
  EXPECT_FALSE(fs::exists(out2));
}

}  // namespace
