#include <thread>

#include "metadata/repositories.h"
#include "metadata/runtime_settings.h"
#include "base/fernet.h"
#include "metadata_fixture.h"
#include "util/crypto.h"

namespace brenmoor::metadata::testing {
namespace {

class MetadataRepos : public MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    clear_thread_repo_context();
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
  void TearDown() override {
    clear_thread_repo_context();
    MetadataDb::TearDown();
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

TEST_F(MetadataRepos, BeginBindsTheRepositoryAndRefusesMissingOrEmptyOnes) {
  {
    auto session = _repo_begin(std::string("13"));
    EXPECT_EQ(session.root(), "\\\\nas\\share\\x");
    EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"bob", "bobpw"}));
  }
  // The binding ends with the session: a pooled thread carries nothing into the next request.
  EXPECT_EQ(get_thread_repo_creds(), (std::pair<std::string, std::string>{"", ""}));

  EXPECT_THROW(_repo_begin(std::string("99")), RepositoryError);  // row gone
  EXPECT_THROW(_repo_begin(std::string("14")), RepositoryError);  // no root
  EXPECT_THROW(_repo_begin(std::string("12a")), RepositoryError);
  EXPECT_THROW(_repo_begin(std::nullopt, std::string("  ")), RepositoryError);
  try {
    _repo_begin(std::string(" 99"));
    ADD_FAILURE() << "no error";
  } catch (const RepositoryError& e) {
    EXPECT_EQ(e.key(), "Repository {id} does not exist");
    EXPECT_EQ(std::string(e.what()), "Repository 99 does not exist");
  }

  // No id and no path: the active repository's folder.
  set_setting("app", "backup_dir", "/stored/dir");
  load_runtime_settings();
  {
    auto s = _repo_begin(std::nullopt);
    EXPECT_EQ(s.root(), "/stored/dir");
    EXPECT_FALSE(s.target().username.has_value());
  }
  // A given path wins over the id's root, but the id's credentials come along.
  auto s = _repo_begin(std::string("13"), std::string("\\\\nas\\share\\y"));
  EXPECT_EQ(s.root(), "\\\\nas\\share\\y");
  EXPECT_EQ(s.target().username, "bob");
}

TEST_F(MetadataRepos, ScopedContextsNestAndStayOnTheirThread) {
  ScopedRepoContext outer("\\\\a\\s", std::string("u1"), std::string("p1"));
  {
    ScopedRepoContext inner("\\\\b\\s", std::string("u2"), std::string("p2"));
    EXPECT_EQ(get_thread_repo_creds().first, "u2");
    std::thread([] { EXPECT_EQ(get_thread_repo_creds().first, ""); }).join();
  }
  EXPECT_EQ(get_thread_repo_creds().first, "u1");
}

TEST_F(MetadataRepos, CredentialChoiceForShareAccess) {
  set_runtime_pair("rt_user", " rt_pw ");
  struct Case {
    const char* name;
    std::optional<std::string> bound_root;  // thread context before the call
    std::string path;
    std::optional<std::string> user, password;
    std::optional<std::string> want_user, want_password;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"caller's pair wins", "\\\\nas\\share", "\\\\nas\\share\\d", std::string("me"), std::string("mine"),
       std::string("me"), std::string("mine")},
      {"empty user is handed on", none, "\\\\nas\\share", std::string(""), std::string(""), std::string(""),
       std::string("")},
      {"thread pair for the same share, any case", "//NAS/Share/x", "\\\\nas\\share\\d", none, none,
       std::string("bob"), std::string("bobpw")},
      {"thread pair never goes to another share", "\\\\nas\\share", "\\\\nas\\other", none, none,
       std::string("rt_user"), std::string("rt_pw")},
      {"thread pair never goes to another server", "\\\\nas\\share", "\\\\nas2\\share", none, none,
       std::string("rt_user"), std::string("rt_pw")},
      {"no thread pair: runtime pair", none, "smb://nas/share", none, none, std::string("rt_user"),
       std::string("rt_pw")},
      {"password alone: runtime pair", none, "\\\\nas\\share", none, std::string("given"),
       std::string("rt_user"), std::string("rt_pw")},
      {"local root: nothing", "\\\\nas\\share", "/srv/local", none, none, none, none},
  };
  for (const auto& c : cases) {
    clear_thread_repo_context();
    std::optional<ScopedRepoContext> scope;
    if (c.bound_root) scope.emplace(*c.bound_root, std::string("bob"), std::string("bobpw"));
    const auto chosen = choose_repo_credentials(c.path, c.user, c.password);
    EXPECT_EQ(chosen.username, c.want_user) << c.name;
    EXPECT_EQ(chosen.password, c.want_password) << c.name;
  }
  // Without an id, a share root takes the runtime pair; a local one takes none.
  auto share = _repo_credentials(std::nullopt, std::string("\\\\nas\\share"));
  EXPECT_EQ(share.username, "rt_user");
  EXPECT_EQ(share.password, "rt_pw");
  auto local = _repo_credentials(std::nullopt, std::string("/srv/x"));
  EXPECT_FALSE(local.username.has_value());
}

}  // namespace
}  // namespace brenmoor::metadata::testing
