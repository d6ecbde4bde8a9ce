// The repository handle built from a stored row: its root form, what it lets a caller open
// directly, and the kind texts the settings form and the catalogue store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/repository.h"
#include "util/files.h"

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

// Where a name becomes a path (a folder made, a file put), a name that is no UTF-8 is refused and
// nothing is left under the root; a name that is UTF-8 is made as before.
TEST(RepositoryWrites, NamesThatAreNoUtf8NeverBecomeAPath) {
  auto dir = util::ScopedTempPath::folder();
  const auto repo = Repository::at_root(dir.path().string());
  const std::string local = (dir.path() / "src.kvz").string();
  struct Case {
    std::string name;
    bool made;
  } cases[] = {
      {"\xff", false}, {"shop\xe2\x80", false}, {"\xc0\xaf", false}, {"zażółć", true}, {"shop", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(local) << "x";
    const std::string folder = repo.path_of("server_1", c.name);
    const std::string file = repo.path_of("server_1", "db", c.name + ".kvz");
    if (c.made) {
      EXPECT_NO_THROW(repo.makedirs(folder));
      EXPECT_NO_THROW(repo.makedirs(repo.path_of("server_1", "db")));
      EXPECT_NO_THROW(repo.put(local, file));
      EXPECT_TRUE(std::filesystem::is_directory(folder));
      EXPECT_TRUE(std::filesystem::is_regular_file(file));
    } else {
      EXPECT_THROW(repo.makedirs(folder), std::invalid_argument);
      EXPECT_THROW(repo.put(local, file), std::invalid_argument);
      EXPECT_FALSE(std::filesystem::exists(folder));
      EXPECT_FALSE(std::filesystem::exists(file));
    }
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
