#include <thread>

#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "base/fernet.h"
#include "metadata_fixture.h"
#include "storage/repository.h"
#include "util/crypto.h"

namespace brenmoor::metadata::testing {
namespace {

class MetadataRepos : public MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    exec(
        "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES "
        "(12, ' Main ', ' /srv/main ', ' alice ', " +
        sealed_literal(" pw ") +
        ", ' S3 ', "
        "'{\"bucket\": \" b \"}'), "
        "(13, '', '\\\\nas\\share\\x', 'bob', " +
        sealed_literal("bobpw") +
        ", NULL, NULL), "
        "(14, '', '', '', NULL, NULL, NULL), "
        "(15, 'other', '//nas2/share', 'carol', " +
        other_key_token("c") + ", 'filesystem', NULL)");
  }
  std::string other_key_token(const std::string& plain) {
    base::Fernet other(base::Fernet::generate_key());
    return "'\\x" + util::hex_encode(other.encrypt(plain)) + "'::bytea";
  }
  void set_runtime_pair(const std::string& user, const std::string& password) {
    set_setting("app", "repo_user_unused", "x");  // keeps the store non-empty
    exec(
        "INSERT INTO repositories (id, name, path, username, password) VALUES (50, 'active', "
        "'\\\\nas\\share', '" +
        user + "', " + sealed_literal(password) + ")");
    set_setting("app", "active_repository_id", "50");
    load_runtime_settings();
  }
};

TEST_F(MetadataRepos, AccessorsAcceptOnlyPlainPositiveIds) {
  struct Case {
    std::string id;
    bool usable;
  };
  const Case cases[] = {{"12", true}, {" 12 ", true}, {"", false},
                        {"0", false}, {"12a", false}, {"-3", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(get_repository_path(c.id).has_value(), c.usable) << c.id;
    EXPECT_EQ(get_repository_name(c.id).has_value(), c.usable) << c.id;
    EXPECT_EQ(get_repository_storage_type(c.id), c.usable ? "s3" : "filesystem") << c.id;
    EXPECT_EQ(get_repository_credentials(c.id).username.has_value(), c.usable) << c.id;
  }
  EXPECT_EQ(get_repository_path("12"), "/srv/main");
  EXPECT_EQ(get_repository_name("12"), "Main");
  EXPECT_EQ(get_repository_name("13"), "\\\\nas\\share\\x");  // no name: the root
  EXPECT_EQ(get_repository_name("14"), "Repo 14");
  EXPECT_EQ(get_repository_path("14"), "");
  EXPECT_EQ(get_repository_path("99"), std::nullopt);
  EXPECT_EQ(get_repository_storage_type("13"), "filesystem");
  EXPECT_EQ(get_repository_s3_config("12")["bucket"], "b");
  EXPECT_TRUE(get_repository_s3_config("13").empty());

  auto c12 = get_repository_credentials("12");
  EXPECT_EQ(c12.username, "alice");
  EXPECT_EQ(c12.password, "pw");
  auto c14 = get_repository_credentials("14");
  EXPECT_EQ(c14.username, "");
  EXPECT_EQ(c14.password, "");
  auto c15 = get_repository_credentials("15");  // token of another key: empty password, no warning
  EXPECT_EQ(c15.username, "carol");
  EXPECT_EQ(c15.password, "");

  take_server_down();
  LogCapture logs;
  EXPECT_EQ(get_repository_path("12"), std::nullopt);
  EXPECT_EQ(get_repository_storage_type("12"), "filesystem");
  EXPECT_FALSE(get_repository_credentials("12").username.has_value());
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_repository_credentials(12): "), 1);
  EXPECT_EQ(logs.warnings(), 1);
}

// The one read a handle is built from says what the accessors say, row by row (trimmed root, type
// lower-cased with its default, login opened with the key); no row or a bad id gives none.
TEST_F(MetadataRepos, StoredRowAgreesWithTheAccessors) {
  for (const std::string id : {"12", " 13 ", "14", "15"}) {
    const auto row = get_stored_repository(id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->path, get_repository_path(id)) << id;
    EXPECT_EQ(row->storage_type, get_repository_storage_type(id)) << id;
    const auto creds = get_repository_credentials(id);
    EXPECT_EQ(row->credentials.username, creds.username) << id;
    EXPECT_EQ(row->credentials.password, creds.password) << id;
    EXPECT_EQ(parse_s3_config(row->config_json), get_repository_s3_config(id)) << id;
  }
  for (const std::string id : {"99", "", "0", "12a", "-3"}) EXPECT_FALSE(get_stored_repository(id)) << id;

  take_server_down();
  LogCapture logs;
  EXPECT_FALSE(get_stored_repository("12"));
  EXPECT_EQ(logs.count(spdlog::level::warn, "get_stored_repository(12): "), 1);
}

// A repository id gives a handle with the stored root and login inside; an id that names no row, a
// folder row without a root or a malformed id gives none.
TEST_F(MetadataRepos, HandlesCarryTheStoredRootAndLogin) {
  const auto share = storage::Repository::open(std::string("13"));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->id(), 13);
  EXPECT_EQ(share->root(), "\\\\nas\\share\\x");
  EXPECT_EQ(share->username(), "bob");
  EXPECT_EQ(share->password(), "bobpw");
  const auto bucket = storage::Repository::open(12);
  ASSERT_TRUE(bucket);
  EXPECT_EQ(bucket->root(), "s3://b");
  EXPECT_EQ(bucket->username(), "alice");
  EXPECT_EQ(bucket->password(), "pw");
  // A copy on another thread keeps what it was built with.
  std::optional<std::string> seen;
  std::thread([copy = *share, &seen] { seen = copy.username(); }).join();
  EXPECT_EQ(seen, "bob");

  for (const std::string id : {"99", " 99", "14", "12a", "0", "", "  "}) EXPECT_FALSE(storage::Repository::open(id)) << id;
  // A blank root is never usable.
  EXPECT_FALSE(storage::Repository::at_root("  ").reachable());
  EXPECT_FALSE(storage::Repository::at_root("  ").exists("  "));
}

// The root and login for repository work: an id's own, a given root winning over the id's with the
// id's login coming along; without an id a share takes the runtime login and a folder none.
TEST_F(MetadataRepos, RootAndLoginForWork) {
  set_runtime_pair("rt_user", " rt_pw ");
  auto by_id = _repo_credentials(std::string("13"));
  EXPECT_EQ(by_id.root, "\\\\nas\\share\\x");
  EXPECT_EQ(by_id.username, "bob");
  EXPECT_EQ(by_id.password, "bobpw");
  auto given = _repo_credentials(std::string("13"), std::string("\\\\nas\\share\\y"));
  EXPECT_EQ(given.root, "\\\\nas\\share\\y");
  EXPECT_EQ(given.username, "bob");
  EXPECT_THROW(_repo_credentials(std::string("99")), RepositoryError);
  EXPECT_THROW(_repo_credentials(std::string("12a")), RepositoryError);
  try {
    _repo_credentials(std::string(" 99"));
    ADD_FAILURE() << "no error";
  } catch (const RepositoryError& e) {
    EXPECT_EQ(e.key(), "Repository {id} does not exist");
    EXPECT_EQ(std::string(e.what()), "Repository 99 does not exist");
  }
  for (const std::string root : {"\\\\nas\\share", "smb://nas/share", "//nas2/other"}) {
    auto share = _repo_credentials(std::nullopt, root);
    EXPECT_EQ(share.root, root);
    EXPECT_EQ(share.username, "rt_user") << root;
    EXPECT_EQ(share.password, "rt_pw") << root;
  }
  auto local = _repo_credentials(std::nullopt, std::string("/srv/x"));
  EXPECT_FALSE(local.username.has_value());
  EXPECT_FALSE(local.password.has_value());
}

}  // namespace
}  // namespace brenmoor::metadata::testing
