// A keyed repository's object work against the S3 test server, below a prefix of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "storage/keyed_entries.h"
#include "storage_servers.h"
#include "util/files.h"

namespace brenmoor::storage {
namespace {

using brenmoor::testing::unique_name;
using Parts = std::vector<std::optional<std::string>>;

// A folder repository answers false from keys_reachable, and entry_key and key_exists throw
// std::logic_error for it instead of returning an empty result. Code that may hold either kind of
// repository therefore has to ask keys_reachable first.
TEST(KeyedEntries, FolderAndBlankBucketRepositoriesHaveNoKeys) {
  const auto folder = Repository::at_root("/tmp/none");
  EXPECT_FALSE(keys_reachable(folder));
  EXPECT_THROW(entry_key(folder, {std::string("a")}), std::logic_error);
  EXPECT_THROW(key_exists(folder, "a"), std::logic_error);
  // Setting present and an endpoint is not enough: with no bucket given, keys_reachable still
  // answers false.
  S3Config blank;
  blank.present = true;
  blank.endpoint = "http://127.0.0.1:1";
  EXPECT_FALSE(keys_reachable(Repository::in_bucket(blank, "k", "s")));
}

TEST(KeyedEntries, KeysListingsAndObjectsBelowThePrefix) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  auto cfg = s3.config();
  // A prefix of its own keeps the exact listings below free of objects that other tests put in the
  // same bucket. It is configured with a slash on both sides, while the expected keys carry none
  // in front.
  const std::string prefix = unique_name("keyed");
  cfg.prefix = "/" + prefix + "/";
  const auto repo = Repository::in_bucket(cfg, s3.access_key, s3.secret_key);
  ASSERT_TRUE(keys_reachable(repo));

  struct KeyCase {
    Parts parts;
    std::string key;
  };
  // In the second case the backslash becomes a slash, the missing part adds no empty segment and
  // the outer slashes of "/b.bak/" go, which leaves shop/native/b.bak. An empty list of parts
  // gives the bare prefix without a trailing slash.
  for (const auto& c :
       std::vector<KeyCase>{{{std::string("server_3_A"), std::string("shop"), std::string("a.kvz")},
                             prefix + "/server_3_A/shop/a.kvz"},
                            {{std::string("shop\\native"), std::nullopt, std::string("/b.bak/")},
                             prefix + "/shop/native/b.bak"},
                            {{}, prefix}})
    EXPECT_EQ(entry_key(repo, c.parts), c.key);

  // Objects of two server folders, an older name, a longer id and a nested one.
  for (const auto& rel : {"server_3_A/shop/a.kvz", "server_3/shop/b.kvz", "server_3_A/shop/native/c.bak",
                          "server_30/shop/d.kvz", "server_4/shop/e.kvz"})
    put_key_text(repo, prefix + "/" + rel, std::string("body of ") + rel);
  // The stream is a temporary, so it is closed and its ten bytes are written out before
  // put_key_file reads the file.
  auto local = util::ScopedTempPath::file(std::filesystem::temp_directory_path(), "keyed_", ".kvz");
  std::ofstream(local.path(), std::ios::binary) << "0123456789";
  put_key_file(repo, local.path().string(), prefix + "/server_3_A/shop/f.kvz");

  // The argument is matched as the start of a folder name, so "server_3" also brings server_30 and
  // server_3_A but not server_4. A caller that wants one server has to sort out the longer ids
  // itself.
  auto tops = top_key_folders(repo, "server_3");
  std::sort(tops.begin(), tops.end());  // listing order is the store's; each appears once
  EXPECT_EQ(tops, (std::vector<std::string>{"server_3", "server_30", "server_3_A"}));
  EXPECT_TRUE(top_key_folders(repo, "server_9").empty());

  const auto entries = list_key_folder(repo, {std::string("server_3_A"), std::string("shop")});
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.key, prefix + "/server_3_A/shop/" + e.name);
    // This check is skipped if f.kvz is missing from the listing; the comparison of names after
    // the loop catches that case.
    if (e.name == "f.kvz") EXPECT_EQ(e.size, 10);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.kvz", "f.kvz"}));  // the nested folder is not a file here

  EXPECT_TRUE(key_exists(repo, prefix + "/server_3/shop/b.kvz"));
  EXPECT_FALSE(key_exists(repo, prefix + "/server_3/shop/none.kvz"));
  // Seven bytes cut "body of server_3/shop/b.kvz" just before the second space.
  EXPECT_EQ(read_key_head(repo, prefix + "/server_3/shop/b.kvz", 7), "body of");

  for (const auto& rel : {"server_3_A/shop/a.kvz", "server_3/shop/b.kvz", "server_3_A/shop/native/c.bak",
                          "server_30/shop/d.kvz", "server_4/shop/e.kvz", "server_3_A/shop/f.kvz"}) {
    const auto [ok, message] = delete_key_entry(repo, prefix + "/" + rel);
    EXPECT_TRUE(ok) << rel << ": " << message;
    EXPECT_FALSE(key_exists(repo, prefix + "/" + rel)) << rel;
  }
  // A top folder exists only through the keys below it, so once the six objects are deleted none
  // is listed.
  EXPECT_TRUE(top_key_folders(repo, "server_").empty());
}

}  // namespace
}  // namespace brenmoor::storage
