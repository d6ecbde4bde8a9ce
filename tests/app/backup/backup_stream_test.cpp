// The archive written while the dump is: against the PostgreSQL test server, through a pg_dump that
// runs the real one and keeps a copy of what it wrote, cuts it short, fails half way or goes silent
// half way. The streamed archive reads back as the dump byte for byte; a dump that fails, is cut or
// is stopped half way leaves no archive and no temporary file.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/backup/backup_run.h"
#include "app/jobs/registry.h"
#include "archive/kvz_archive.h"
#include "db_engines/postgres/pg_tool_selector.h"
#include "metadata/master_key.h"
#include "reporting_support.h"
#include "support/run_panel.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace backup = brenmoor::app::backup;
namespace jobs = brenmoor::app::jobs;
namespace t = brenmoor::testing;

namespace {

const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

// About 11 MB of dump: the cut at 3 MB is well inside its rows.
const char* kSeed =
    "CREATE TABLE small (id int PRIMARY KEY, name text);"
    "INSERT INTO small SELECT g, 'n' || g FROM generate_series(1, 300) g;"
    "CREATE TABLE big (id int PRIMARY KEY, body text);"
    "INSERT INTO big SELECT g, md5(g::text) || repeat('x', 80) || md5((g * 7)::text) FROM generate_series(1, 80000) g;";
constexpr std::uintmax_t kCut = 3000000;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BackupStream : public t::RunPanel {
 protected:
  void SetUp() override {
    t::RunPanel::SetUp();
    if (IsSkipped()) return;
    for (const char* major : {"17", "16", "15"})
      if (fs::exists(std::string("/usr/lib/postgresql/") + major + "/bin/pg_dump")) {
        real_ = std::string("/usr/lib/postgresql/") + major + "/bin/pg_dump";
        major_ = major;
        break;
      }
    if (real_.empty()) GTEST_SKIP() << "no pg_dump under /usr/lib/postgresql";
    add_server(7, "pg", "postgres", pg_, pg_.password);
  }

  void TearDown() override {
    brenmoor::db_engines::set_pg_scan_roots_for_tests({});
    t::RunPanel::TearDown();
  }

  //! The clients' folder the panel finds holds a pg_dump that runs the real one and then does
  //! `then` with its output (bash, the output on stdin); its version is the real one's.
  void use_pg_dump(const std::string& name, const std::string& then) {
    const fs::path root = work_.path() / ("pgdg-" + name), bin = root / major_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "pg_dump") << "#!/bin/bash\n"
                                   << "for a in \"$@\"; do case \"$a\" in --version|-V) exec " << real_
                                   << " \"$@\";; esac; done\n"
                                   << "set -o pipefail\n"
                                   << real_ << " \"$@\" | " << then << "\n";
    fs::permissions(bin / "pg_dump", fs::perms::owner_all);
    brenmoor::db_engines::set_pg_scan_roots_for_tests({root.string()});
  }

  //! The pg_dump the panel finds writes a copy of its script too, whose path this returns.
  fs::path use_teeing_pg_dump() {
    const fs::path copy = work_.path() / "copy.sql";
    fs::remove(copy);
    use_pg_dump("tee", "/usr/bin/tee '" + copy.string() + "'");
    return copy;
  }

  backup::BackupOptions options() {
    backup::BackupOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.send_email_report = false;
    return o;
  }

  //! The run's plain dump in the staging folder ("" before it is made).
  fs::path staged(const std::string& suffix) {
    for (const auto& f : files_under(staging_))
      if (f.string().ends_with(suffix) && !f.filename().string().starts_with("brenmoor-")) return f;
    return {};
  }

  std::string real_, major_;
};

TEST_F(BackupStream, TheStreamedArchiveReadsBackAsTheDumpByteForByte) {
  struct Case {
    const char* label;
    const char* seed;
    const char* preset;
  } cases[] = {
      {"two small tables, preset 6", "CREATE TABLE t (id int); INSERT INTO t SELECT generate_series(1, 50);", "6"},
      {"11 MB of rows in 1 MiB blocks, preset 0", kSeed, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t::ScratchPgDatabase src(pg_);
    src.exec(c.seed);
    const fs::path copy = use_teeing_pg_dump();
    set_app({{"kvz_compression_level", c.preset}});
    auto info = backup::run_backup(src.name(), "ola", options());
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ((*info)["status"], "OK") << info->dump();
    const fs::path archive = repo_ / "server_7_pg" / src.name() / (*info)["file"].get<std::string>();
    const fs::path back = work_.path() / "back.sql";
    brenmoor::archive::extract_archive(archive.string(), back.string(), brenmoor::metadata::_backup_encryption_key());
    const std::string dump = read_all(copy), sql = read_all(back);
    ASSERT_GT(dump.size(), 100u);
    ASSERT_GE(sql.size(), dump.size());
    EXPECT_TRUE(sql.compare(0, dump.size(), dump) == 0) << "the archive's script differs from what pg_dump wrote";
    // After the dump only the panel's line of the database's properties.
    const std::string rest = sql.substr(dump.size());
    EXPECT_TRUE(rest.starts_with("\n-- ") && rest.ends_with("\n") &&
                rest.find('\n', 1) == rest.size() - 1)
        << rest.substr(0, 200);
    EXPECT_EQ((*info)["sql_size_bytes"].get<long long>(), static_cast<long long>(sql.size()));
    expect_staging_clean();
  }
}

TEST_F(BackupStream, ADumpThatFailsOrIsCutHalfWayLeavesNoArchiveAndNoTemporaryFile) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kSeed);
  struct Case {
    const char* label;
    const char* name;
    std::string then;
    const char* said;
  } cases[] = {
      {"the dump program fails half way", "fail", "/usr/bin/head -c " + std::to_string(kCut) + "; exit 3", nullptr},
      {"the dump program ends well with its script cut", "cut",
       "/usr/bin/head -c " + std::to_string(kCut) + "; exit 0", "closing line"},
  };
  set_app({{"kvz_compression_level", "0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    use_pg_dump(c.name, c.then);
    auto info = backup::run_backup(src.name(), "ola", options());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
    EXPECT_EQ((*info)["file"], "-");
    if (c.said)
      EXPECT_NE((*info)["compression_info"].get<std::string>().find(c.said), std::string::npos) << info->dump();
    EXPECT_TRUE(files_under(repo_).empty()) << "an archive was kept of a dump cut short";
    expect_staging_clean();
    EXPECT_NE(history().find(",Backup," + src.name() + ",-,ERROR,ola"), std::string::npos) << history();
  }
}

TEST_F(BackupStream, APackerThatFailsOnAChosenBlockWhileTheDumpSucceedsFailsTheRunAndKeepsNoArchive) {
  struct Case {
    const char* label;
    const char* seed;
    std::size_t block;  // the packer fails once it has sealed this block
  } cases[] = {
      {"the only block of a small dump", "CREATE TABLE t (id int); INSERT INTO t SELECT generate_series(1, 50);", 0},
      {"the third of 11 MB in 1 MiB blocks", kSeed, 2},
  };
  set_app({{"kvz_compression_level", "0"}});
  struct Unhook {
    ~Unhook() { backup::set_packed_block_hook_for_tests({}); }
  } unhook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t::ScratchPgDatabase src(pg_);
    src.exec(c.seed);
    // The dump program's own copy shows it wrote the whole script and ended well.
    const fs::path copy = use_teeing_pg_dump();
    std::size_t failed_at = SIZE_MAX;
    backup::set_packed_block_hook_for_tests([&](std::size_t block, std::uint64_t) {
      if (block != c.block) return;
      failed_at = block;
      throw std::runtime_error("no space left on the archive's disk");
    });
    auto info = backup::run_backup(src.name(), "ola", options());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(failed_at, c.block);
    EXPECT_NE(read_all(copy).find("PostgreSQL database dump complete"), std::string::npos)
        << "the dump did not run to its end";
    EXPECT_EQ((*info)["status"], "ERROR") << info->dump();
    EXPECT_EQ((*info)["file"], "-");
    EXPECT_NE((*info)["compression_info"].get<std::string>().find("no space left on the archive's disk"),
              std::string::npos)
        << info->dump();
    EXPECT_TRUE(files_under(repo_).empty()) << "an archive was kept though its packer failed";
    expect_staging_clean();
    EXPECT_NE(history().find(",Backup," + src.name() + ",-,ERROR,ola"), std::string::npos) << history();
  }
}

TEST_F(BackupStream, AStopWhileTheArchiveFollowsTheDumpLeavesNothing) {
  t::ScratchPgDatabase src(pg_);
  src.exec(kSeed);
  // The dump writes its first 3 MB and then goes silent: only the stop ends it.
  use_pg_dump("silent", "/usr/bin/head -c " + std::to_string(kCut) + "; exec /usr/bin/tail -f /dev/null");
  set_app({{"kvz_compression_level", "0"}});
  const std::string job = "job-stream";
  bool asked = false, archive_was_growing = false;
  auto o = options();
  o.batch_mode = true;
  o.job_id = job;
  // The dump's progress comes every second and a half while it runs, grown or not.
  o.progress_callback = [&](int, const std::string&) {
    const fs::path sql = staged(".sql");
    std::error_code ec;
    if (asked || sql.empty() || fs::file_size(sql, ec) < kCut) return;
    const fs::path writing = staged(".writing.kvz");
    archive_was_growing = !writing.empty() && fs::file_size(writing, ec) > 18;
    asked = true;
    jobs::_request_job_cancel({job});
  };
  auto info = backup::run_backup(src.name(), "ola", o);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(asked);
  EXPECT_TRUE(archive_was_growing) << "the archive was not being written beside the dump";
  EXPECT_EQ((*info)["compression_info"], "CANCELLED") << info->dump();
  EXPECT_TRUE(files_under(repo_).empty());
  expect_staging_clean();
  EXPECT_NE(history().find(",Backup," + src.name() + ",-,CANCELLED,ola"), std::string::npos) << history();
}

}  // namespace
