#include <gtest/gtest.h>

#include "storage/repo_usage.h"
#include "metadata/repositories.h"
#include "metadata/servers.h"

namespace brenmoor::metadata {
using storage::DiskFigures;
using storage::reconcile_repo_disk_usage;
namespace {

TEST(VerifyArtifactRule, MarksLeftoverTestRestoreDatabases) {
  struct Case {
    std::optional<std::string> name;
    std::string suffix;
    bool expected;
  };
  const Case cases[] = {
      {"Sales_test", "_test", true},
      {"SALES_TEST", "_test", true},
      {"crm_test_test", "_test", true},
      {"Sales_test ", "_test", true},
      {"Sales_testing", "_test", false},
      {"contest", "_test", false},
      {"test", "_test", false},
      {"postgres", "_test", false},
      {"", "_test", false},
      {std::nullopt, "_test", false},
      {"a_verify", "_verify", true},
      {"a_test_test", "_verify", true},
      {"a_test", "_verify", false},
      {"shopdb", "db", true},
      {"msdb", "db", false},
      {"x_test", "   ", true},
      {"Brenmoor", "moor", false},
      {"template1", "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_is_verify_artifact_database(c.name, c.suffix), c.expected)
        << (c.name ? *c.name : "<null>") << " / " << c.suffix;
}

TEST(RepoPaths, S3ConfigIsNormalised) {
  auto cfg = parse_s3_config(
      R"({"endpoint": " https://s3.local:9000/ ", "bucket": " b ", "prefix": "/a/b/", "region": "",
          "force_path_style": false, "object_lock_days": -4, "object_lock_mode": "compliance"})");
  EXPECT_EQ(cfg["endpoint"], "https://s3.local:9000");
  EXPECT_EQ(cfg["bucket"], "b");
  EXPECT_EQ(cfg["prefix"], "a/b");
  EXPECT_EQ(cfg["region"], "us-east-1");
  EXPECT_EQ(cfg["force_path_style"], false);
  EXPECT_EQ(cfg["object_lock_days"], 0);
  EXPECT_EQ(cfg["object_lock_mode"], "COMPLIANCE");

  auto defaults = parse_s3_config(R"({"bucket": "x", "object_lock_days": "7", "object_lock_mode": "other"})");
  EXPECT_EQ(defaults["force_path_style"], true);
  EXPECT_EQ(defaults["object_lock_days"], 7);
  EXPECT_EQ(defaults["object_lock_mode"], "GOVERNANCE");

  for (const char* bad : {"", "not json", "[1,2]", "\"text\""})
    EXPECT_TRUE(parse_s3_config(bad).empty()) << bad;
  EXPECT_TRUE(parse_s3_config(std::nullopt).empty());
}

TEST(RepoUsageFigures, ShareFiguresAreReconciledOnlyWhenImplausible) {
  const std::int64_t GiB = 1024LL * 1024 * 1024;
  struct Case {
    DiskFigures vol;
    std::int64_t backups;
    DiskFigures expected;
  };
  const Case cases[] = {
      {{0, 5, 5}, 0, {0, 5, 5}},                                            // no total: unchanged
      {{100 * GiB, 5 * GiB, 95 * GiB}, 0, {100 * GiB, 5 * GiB, 95 * GiB}},  // within the 5 GiB margin
      {{100 * GiB, 50 * GiB, 50 * GiB}, 10 * GiB, {100 * GiB, 10 * GiB, 50 * GiB}},  // free as the share says
      {{GiB, GiB / 2, GiB / 2}, 0, {GiB, 0, GiB / 2}},  // margin is at least 256 MiB
      {{GiB, GiB / 8, 7 * GiB / 8}, 0, {GiB, GiB / 8, 7 * GiB / 8}},
  };
  for (const auto& c : cases) {
    auto r = reconcile_repo_disk_usage(c.vol, c.backups);
    EXPECT_EQ(r.total, c.expected.total);
    EXPECT_EQ(r.used, c.expected.used);
    EXPECT_EQ(r.free, c.expected.free);
  }
}

}  // namespace
}  // namespace brenmoor::metadata
