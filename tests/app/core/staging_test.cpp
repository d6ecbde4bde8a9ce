// Staging root choice and the orphaned-file sweep over a fixture tree with set ages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/core/staging.h"
#include "app/core/state.h"
#include "archive/kvz_archive.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace fs = std::filesystem;

namespace {

void age(const fs::path& p, int seconds_ago) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - seconds_ago;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void touch(const fs::path& p, int seconds_ago) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  age(p, seconds_ago);
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brenmoor::util::ScopedTempPath::folder();
    saved_ = core::app_paths();
    core::set_base_dir_for_tests(dir_.path() / "app");
    fs::create_directories(dir_.path() / "app");
  }
  void TearDown() override { core::set_app_paths(saved_); }
  brenmoor::util::ScopedTempPath dir_;
  core::AppPaths saved_;
};

}  // namespace

TEST_F(Staging, RootChoiceFollowsVariables) {
  struct Case {
    const char* temp;
    const char* data;
    fs::path expected;
  };
  const fs::path base = dir_.path() / "app";
  const Case cases[] = {
      {"  /srv/stage  ", "/data", "/srv/stage"},
      {"   ", "/data", "/data/tmp"},
      {nullptr, " /data ", "/data/tmp"},
      {nullptr, nullptr, base / "temp"},
      {"", "", base / "temp"},
  };
  for (const auto& k : cases) {
    brenmoor::testing::ScopedEnv env;
    env.set("KELTO_TEMP_DIR", k.temp);
    env.set("KELTO_DATA_DIR", k.data);
    EXPECT_EQ(core::_staging_root(), k.expected) << (k.temp ? k.temp : "unset");
  }
}

TEST_F(Staging, EnsureEnvKeepsPresetTemporaryVariables) {
  brenmoor::testing::ScopedEnv env;
  const auto root = dir_.path() / "stage";
  env.set("KELTO_TEMP_DIR", root.c_str());
  env.set("TMPDIR", nullptr);
  env.set("TMP", "/preset");
  env.set("TEMP", nullptr);
  // This process's own folder in the staging root, where all its staging files go.
  const fs::path own = core::_ensure_app_temp_env();
  EXPECT_EQ(own.parent_path(), root);
  EXPECT_TRUE(own.filename().string().starts_with(core::STAGING_CLAIM_PREFIX)) << own;
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_EQ(core::_app_temp_root(), own);
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), own.string());
  EXPECT_EQ(std::string(std::getenv("TMP")), "/preset");
  EXPECT_EQ(std::string(std::getenv("TEMP")), own.string());
  // The archive module's plain-data temporaries go there too, not to a preset TMPDIR.
  EXPECT_EQ(brenmoor::archive::staging_folder(), own);
  brenmoor::archive::set_staging_folder({});
}

TEST_F(Staging, SweepDeletesOnlyOldStagingFiles) {
  brenmoor::testing::ScopedEnv env;
  const auto root = dir_.path() / "stage";
  env.set("KELTO_TEMP_DIR", root.c_str());
  const int old_age = 2 * 3600, fresh = 10 * 60;
  struct Case {
    fs::path rel;
    int age;
    bool deleted;
  };
  const Case files[] = {
      {"dump.sql", old_age, true},
      {"DUMP.SQL", old_age, true},
      {"a.kvz", old_age, true},
      {"restore/db.sql.gz", old_age, true},
      {"migration/deep/x.lztmp", old_age, true},
      {"restore/part.zip", old_age, true},
      {"a.err", old_age, true},
      // What a killed archive run leaves: XZ payload, decrypted payload, private output name.
      {"qz_kvz_xz_Ab12Cd.lztmp", old_age, true},
      {"qz_kvz_lz_Ab12Cd.bin", old_age, true},
      {"restore/qz_kvz_out_Ab12Cd.sql", old_age, true},
      {"fresh.kvz", fresh, false},
      {"restore/fresh.sql", fresh, false},
      {"notes.txt", old_age, false},
      {"keep.log", old_age, false},
  };
  for (const auto& f : files) touch(root / f.rel, f.age);
  touch(root / "kvz_old/inner.txt", old_age);
  age(root / "kvz_old", old_age);
  touch(root / "qz_old/inner.bin", fresh);
  age(root / "qz_old", old_age);
  touch(root / "KVZ_upper/inner.txt", old_age);
  age(root / "KVZ_upper", old_age);
  touch(root / "kvz_fresh/inner.txt", fresh);
  age(root / "kvz_fresh", fresh);
  for (auto d : {"restore", "migration", "migration/deep"}) age(root / d, old_age);

  // A process's own folder goes with its process, never by age (a long backup's dump is hours old).
  const std::string claimed = std::string(core::STAGING_CLAIM_PREFIX) + "1-ab";
  touch(root / claimed / "long_run.sql", old_age);
  age(root / claimed, old_age);
  const int removed = core::_sweep_orphaned_staging(1.0);
  EXPECT_TRUE(fs::exists(root / claimed / "long_run.sql"));
  for (const auto& f : files) EXPECT_EQ(!fs::exists(root / f.rel), f.deleted) << f.rel;
  EXPECT_FALSE(fs::exists(root / "kvz_old"));
  EXPECT_FALSE(fs::exists(root / "qz_old"));
  EXPECT_TRUE(fs::exists(root / "KVZ_upper/inner.txt"));
  EXPECT_TRUE(fs::exists(root / "kvz_fresh/inner.txt"));
  EXPECT_TRUE(fs::is_directory(root / "restore"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(removed, 10 + 2);

  // A negative age counts as zero: everything matching goes now.
  EXPECT_EQ(core::_sweep_orphaned_staging(-5.0), 3);  // fresh.kvz, restore/fresh.sql, kvz_fresh
  EXPECT_TRUE(fs::exists(root / claimed / "long_run.sql"));
  EXPECT_EQ(core::_sweep_orphaned_staging(1.0), 0);
}

// A symbolic link to a folder outside the staging root is never followed, whatever its name.
TEST_F(Staging, SweepNeverDescendsIntoLinkedFolders) {
  brenmoor::testing::ScopedEnv env;
  const auto root = dir_.path() / "stage", outside = dir_.path() / "backups";
  env.set("KELTO_TEMP_DIR", root.c_str());
  const int old_age = 2 * 3600;
  for (auto name : {"old.sql", "old.kvz", "deep/old.sql"}) touch(outside / name, old_age);
  age(outside / "deep", old_age);
  fs::create_directories(root / "restore");
  for (auto link : {"linked", "kvz_linked", "restore/qz_linked"}) {
    fs::create_directory_symlink(outside, root / link);
    age(root / link, old_age);
  }
  core::_sweep_orphaned_staging(1.0);
  for (auto name : {"old.sql", "old.kvz", "deep/old.sql"}) EXPECT_TRUE(fs::exists(outside / name)) << name;
}

TEST_F(Staging, LegacyPurgeEmptiesOldFolderOnlyWhenStagingMoved) {
  const auto legacy = dir_.path() / "app/temp";
  touch(legacy / "a.sql", 0);
  touch(legacy / "sub/b.txt", 0);
  fs::create_symlink("/nonexistent", legacy / "link");
  {
    brenmoor::testing::ScopedEnv env;  // staging root is the legacy folder itself: nothing happens
    env.set("KELTO_TEMP_DIR", nullptr);
    env.set("KELTO_DATA_DIR", nullptr);
    EXPECT_EQ(core::_purge_legacy_container_temp(), 0);
    EXPECT_TRUE(fs::exists(legacy / "a.sql"));
  }
  brenmoor::testing::ScopedEnv env;
  env.set("KELTO_DATA_DIR", (dir_.path() / "data").c_str());
  EXPECT_EQ(core::_purge_legacy_container_temp(), 3);
  EXPECT_TRUE(fs::is_directory(legacy));
  EXPECT_TRUE(fs::is_empty(legacy));
  EXPECT_EQ(core::_purge_legacy_container_temp(), 0);
}

TEST_F(Staging, SafeUnlinkRemovesFilesAndLinksOnly) {
  const auto d = dir_.path() / "u";
  touch(d / "f.sql", 0);
  fs::create_directories(d / "folder");
  fs::create_symlink(d / "gone", d / "dangling");
  core::_safe_unlink(d / "f.sql", std::string(), d / "missing", d / "folder", d / "dangling");
  EXPECT_FALSE(fs::exists(d / "f.sql"));
  EXPECT_TRUE(fs::is_directory(d / "folder"));
  EXPECT_FALSE(fs::is_symlink(d / "dangling"));
}

// What each process leaves as its own on the staging root, and what the sweep of gone processes
// does with it: a folder whose lock nobody holds goes whole at once, whatever its age and content;
// one another process holds stays; a folder still being made stays for its moment; an older
// panel's lock file goes once free; a link is never followed; this process's own folder stays.
TEST_F(Staging, AGoneProcesssFolderGoesAtOnceAndALiveOnesStays) {
  brenmoor::testing::ScopedEnv env;
  const auto root = dir_.path() / "stage", outside = dir_.path() / "elsewhere";
  env.set("KELTO_TEMP_DIR", root.c_str());
  const std::string p(core::STAGING_CLAIM_PREFIX);
  touch(outside / "keep.sql", 0);
  struct Case {
    std::string name;
    bool folder;
    bool held;  // locked as a live process holds its claim
    int age;
    bool stays;
  } cases[] = {
      {p + "11-dead", true, false, 0, false},
      {p + "12-dead-old", true, false, 3 * 3600, false},
      {p + "13-live", true, true, 3 * 3600, true},
      {".brenmoor-claiming-14-new", true, false, 0, true},
      {".brenmoor-claiming-15-old", true, false, 3600, false},
      {p + "16-old-panel.lock", false, false, 0, false},
      {p + "17-old-panel.lock", false, true, 0, true},
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    if (c.folder) {
      touch(root / c.name / "dump.sql", c.age);
      touch(root / c.name / "kvz_x" / "part.bin", c.age);
    } else {
      touch(root / c.name, c.age);
    }
    age(root / c.name, c.age);
    if (c.held) {
      // Another open of it: a lock of its own, as another process's would be.
      const int fd =
          ::open((root / c.name).c_str(), (c.folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      held.push_back(fd);
    }
  }
  fs::create_directory_symlink(outside, root / (p + "18-link"));
  const fs::path own = core::_app_temp_root();
  touch(own / "mine.sql", 0);
  EXPECT_EQ(core::_sweep_gone_staging(), 4);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(outside / "keep.sql"));
  EXPECT_TRUE(fs::is_symlink(root / (p + "18-link")));
  EXPECT_TRUE(fs::exists(own / "mine.sql"));
  // A lock let go is a process gone: its folder goes at the next sweep.
  for (int fd : held) ::close(fd);
  EXPECT_EQ(core::_sweep_gone_staging(), 2);
  EXPECT_FALSE(fs::exists(root / (p + "13-live")));
  EXPECT_TRUE(fs::exists(own / "mine.sql"));
}
