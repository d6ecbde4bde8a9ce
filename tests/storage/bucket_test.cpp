// A bucket's handle answers folder questions from its keys, below a prefix of its own, on the S3 test
// server: the same calls a folder or a share takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "storage/repository.h"
#include "storage_servers.h"
#include "support/error_of.h"
#include "util/files.h"

namespace brenmoor::storage {
namespace {

using brenmoor::testing::code_of;
using brenmoor::testing::unique_name;
namespace fs = std::filesystem;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A folder has no bucket behind it, and a bucket without a name reaches nothing.
TEST(BucketHandle, FolderAndBlankBucketHaveNoKeys) {
  const auto folder = Repository::at_root("/tmp/none");
  EXPECT_FALSE(folder.s3_config());
  EXPECT_TRUE(folder.object_sizes().empty());
  S3Config blank;
  blank.present = true;
  blank.endpoint = "http://127.0.0.1:1";
  const auto nameless = Repository::in_bucket(blank, "k", "s");
  EXPECT_FALSE(nameless.reachable());
  EXPECT_FALSE(nameless.exists(nameless.path_of("a")));
  EXPECT_TRUE(code_of([&] { nameless.listdir(nameless.root()); }));
}

TEST(BucketHandle, PathsListingsAndObjectsBelowThePrefix) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  auto cfg = s3.config();
  const std::string prefix = unique_name("keyed");
  cfg.prefix = "/" + prefix + "/";
  const auto repo = Repository::in_bucket(cfg, s3.access_key, s3.secret_key);
  const std::string root = "s3://" + s3.bucket + "/" + prefix;
  ASSERT_EQ(repo.root(), root);

  // Parts become keys: "\" reads as "/", slashes around a part and empty parts go, and a part that
  // starts with "/" stays below the folder.
  struct PathCase {
    std::vector<OptText> parts;
    std::string path;
  };
  for (const auto& c : std::vector<PathCase>{
           {{std::string("server_3_A"), std::string("shop"), std::string("a.kvz")}, root + "/server_3_A/shop/a.kvz"},
           {{std::string("shop\\native"), std::nullopt, std::string("/b.bak/")}, root + "/shop/native/b.bak"},
           {{std::string("/abs")}, root + "/abs"},
           {{}, root}})
    EXPECT_EQ(repo.path(c.parts), c.path);
  EXPECT_EQ(repo.below(root + "/", "x", "y.kvz"), root + "/x/y.kvz");

  // Objects of two server folders, an older name, a longer id and a nested one.
  auto dir = util::ScopedTempPath::folder();
  const std::vector<std::string> rels = {"server_3_A/shop/a.kvz", "server_3/shop/b.kvz",
                                         "server_3_A/shop/native/c.bak", "server_30/shop/d.kvz",
                                         "server_4/shop/e.kvz", "server_3_A/shop/f.kvz"};
  for (const auto& rel : rels) {
    const auto local = dir.path() / "src";
    std::ofstream(local, std::ios::binary) << (rel == "server_3_A/shop/f.kvz" ? "0123456789" : "body of " + rel);
    repo.put(local.string(), repo.below(root, rel));
  }

  // The root lists each top folder once; the caller keeps those of one server id.
  std::vector<std::string> tops;
  for (const auto& name : repo.listdir(root))
    if (name.rfind("server_3", 0) == 0) tops.push_back(name);
  EXPECT_EQ(sorted(tops), (std::vector<std::string>{"server_3", "server_30", "server_3_A"}));
  EXPECT_EQ(sorted(repo.listdir(root)), (std::vector<std::string>{"server_3", "server_30", "server_3_A", "server_4"}));

  // One key folder: its files, and the nested folder as a folder, not a file.
  const std::string shop = repo.path_of("server_3_A", "shop");
  EXPECT_TRUE(repo.isdir(shop));
  EXPECT_EQ(sorted(repo.listdir(shop)), (std::vector<std::string>{"a.kvz", "f.kvz", "native"}));
  auto walk = repo.walk(shop);
  auto first = walk.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->root, shop);
  EXPECT_EQ(sorted(first->files), (std::vector<std::string>{"a.kvz", "f.kvz"}));
  EXPECT_EQ(first->dirs, std::vector<std::string>{"native"});
  EXPECT_EQ(repo.size(repo.below(shop, "f.kvz")), 10);

  EXPECT_TRUE(repo.exists(repo.path_of("server_3", "shop", "b.kvz")));
  EXPECT_FALSE(repo.exists(repo.path_of("server_3", "shop", "none.kvz")));
  std::string head(7, '\0');
  head.resize(repo.open_read(repo.path_of("server_3", "shop", "b.kvz"))->read(head.data(), head.size()));
  EXPECT_EQ(head, "body of");

  for (const auto& rel : rels) {
    repo.remove(repo.below(root, rel));
    EXPECT_FALSE(repo.exists(repo.below(root, rel))) << rel;
  }
  // With its last object gone the prefix is no folder any more.
  EXPECT_FALSE(repo.isdir(root));
  EXPECT_EQ(code_of([&] { repo.listdir(root); }), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace brenmoor::storage
