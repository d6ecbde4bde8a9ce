// The repository handle built from a stored row: its root form, what it lets a caller open
// directly, and the kind texts the settings form and the catalogue store.
#include <gtest/gtest.h>

#include "storage/repository.h"

namespace brenmoor::storage {
namespace {

TEST(RepositoryKinds, StoredTextsReadBack) {
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {"s3", Kind::s3},           {" S3 ", Kind::s3},          {"filesystem", Kind::filesystem},
      {"", Kind::filesystem},     {"smb", Kind::filesystem},   {"s3x", Kind::filesystem},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_from_text(c.text), c.kind) << "'" << c.text << "'";
  for (Kind k : kinds()) EXPECT_EQ(kind_from_text(kind_text(k)), k);
  EXPECT_EQ(kinds().front(), Kind::filesystem) << "the form's first choice is a folder";
}

TEST(RepositoryRecords, RootAndReachByKind) {
  struct Case {
    std::string name;
    RepositoryRecord rec;
    std::string root;
    bool remote, implicit_folders;
  } cases[] = {
      {"folder", {7, "/srv/backups", "filesystem", std::nullopt, std::nullopt, std::nullopt}, "/srv/backups", false,
       false},
      {"share", {8, "\\\\nas\\b", "filesystem", "u", "p", std::nullopt}, "\\\\nas\\b", true, false},
      {"bucket with prefix",
       {9, "s3://ignored", "s3", "AK", "SK", R"({"bucket":"bk","prefix":"/team/x/","endpoint":"http://h"})"},
       "s3://bk/team/x",
       true,
       true},
      {"bucket", {10, "", "S3", "AK", "SK", R"({"bucket":"bk"})"}, "s3://bk", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repo = Repository::from_record(c.rec);
    EXPECT_EQ(repo.id(), c.rec.id);
    EXPECT_EQ(repo.root(), c.root);
    EXPECT_EQ(repo.remote(), c.remote);
    EXPECT_EQ(repo.folders_implicit(), c.implicit_folders);
    const std::string file = repo.path_of("db", "a.kvz");
    EXPECT_EQ(repo.local_path(file).has_value(), !c.remote) << file;
  }
}

TEST(RepositoryRecords, JoinKeepsEachKindsSeparator) {
  EXPECT_EQ(Repository::at_root("/srv/b").path_of("server_1", "db", "a.kvz"), "/srv/b/server_1/db/a.kvz");
  EXPECT_EQ(Repository::at_root("\\\\nas\\b").path_of("server_1", "db"), "\\\\nas\\b\\server_1\\db");
  S3Config cfg;
  cfg.present = true;
  cfg.bucket = "bk";
  cfg.prefix = "p";
  EXPECT_EQ(Repository::in_bucket(cfg, "a", "s").path_of("db", "a.kvz"), "s3://bk/p/db/a.kvz");
}

// A bucket path is reachable only through its own handle; a folder handle finds nothing there.
TEST(RepositoryRecords, BucketPathsNeedTheirHandle) {
  const auto folder = Repository::at_root("/srv/b");
  EXPECT_FALSE(folder.exists("s3://bk/db/a.kvz"));
  EXPECT_THROW(folder.size("s3://bk/db/a.kvz"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace brenmoor::storage
