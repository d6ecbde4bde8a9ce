// Pure rules of the settings area: host folders, their .env form, plan id lists, S3 error texts.
#include <gtest/gtest.h>

#include "app/settings/host_paths.h"
#include "app/settings/plan_refs.h"
#include "app/settings/settings_page.h"
#include "support/scoped_env.h"

namespace s = brenmoor::app::settings;
using brenmoor::testing::ScopedEnv;

// Each row pairs a folder typed for the host with the verdict expected. A refused folder takes
// what lies beneath it along, as /etc/brenmoor shows, and /srv/../etc is refused although its text
// starts with /srv, so comparing the raw beginning of the path is not enough.
TEST(SettingsHostPaths, RefusedHostFolders) {
  struct Case {
    const char* path;
    bool refused;
  };
  // The near misses fix where a name ends: /var/lib/docker is refused but /var/lib/dockerx passes,
  // and /root is refused but /rooted passes. The /lib rule is wider and takes in /lib64 and
  // /library. Drive roots are refused with either slash and either letter case, while a folder on
  // a drive such as D:\Backups is accepted.
  const Case cases[] = {
      {"/", true},          {"//", false},        {"/etc", true},          {"/etc/", true},
      {"/etc/brenmoor", true}, {"/srv/../etc", true}, {"/usr/local/b", true}, {"/lib", true},
      {"/lib64", true},     {"/library", true},   {"/var/lib/docker", true}, {"/var/lib/dockerx", false},
      {"/var/backups", false}, {"/srv/backups", false}, {"/root", true},      {"/rooted", false},
      {"C:\\", true},       {"c:/", true},        {"D:\\Backups", false},   {"\\\\nas\\share", false},
      {"//nas/share", false}, {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s::is_refused_host_folder(c.path), c.refused) << c.path;
}

TEST(SettingsHostPaths, EnvFormOfFolders) {
  // Outer blanks go first, then the surrounding quotes, and backslashes become forward slashes.
  // Single quotes are stripped in the same way on the next line.
  EXPECT_EQ(s::env_form_of_path(" \"D:\\Backups\\x\" "), "D:/Backups/x");
  EXPECT_EQ(s::env_form_of_path("'/srv/b'"), "/srv/b");
}

TEST(SettingsHostPaths, DisplayPathsInAContainer) {
  ScopedEnv env{{"KELTO_IN_DOCKER", "1"}, {"KELTO_BACKUP_HOST_PATH", std::nullopt}, {"KELTO_BACKUP_DIR", std::nullopt}};
  struct Case {
    const char* stored;
    std::optional<std::string> host;
    const char* shown;
  };
  // The /app/backups prefix is swapped for the host folder and the rest takes that folder's
  // separator: /app/backups/srv1 with D:\Backups gives D:\Backups\srv1. A trailing slash on the
  // host folder must not be doubled, /app/backupsX only resembles the prefix and stays as it is,
  // and without a host folder the path is merely trimmed.
  const Case cases[] = {
      {"/app/backups/srv1", std::string("D:\\Backups"), "D:\\Backups\\srv1"},
      {"/app/backups", std::string("D:\\Backups"), "D:\\Backups"},
      {"/app/backups/a/b", std::string("/srv/b/"), "/srv/b/a/b"},
      {"/app/backupsX", std::string("/srv/b"), "/app/backupsX"},
      {"s3://bucket/p", std::string("/srv/b"), "s3://bucket/p"},
      {" /app/backups/x ", std::nullopt, "/app/backups/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(s::to_display_path(c.stored, c.host), c.shown) << c.stored;
  // This second scope overrides the first one until the test ends. Outside a container the same
  // input must come back untouched, even though a host folder is passed.
  ScopedEnv outside{{"KELTO_IN_DOCKER", "0"}};
  EXPECT_EQ(s::to_display_path("/app/backups/srv1", std::string("D:\\Backups")), "/app/backups/srv1");
}

// The repository form stores what the container path map decides: one rule, so the form and the
// access test never disagree.
TEST(SettingsHostPaths, RepositoryPathsFollowTheContainerPathMap) {
  ScopedEnv env{{"KELTO_IN_DOCKER", "1"}, {"KELTO_BACKUP_HOST_PATH", "D:\\Backups"}, {"KELTO_BACKUP_DIR", std::nullopt}};
  struct Case {
    const char* input;
    const char* stored;  // nullptr: refused
  };
  // With D:\Backups as the host folder, D:\Backups\Prod loses that prefix and becomes
  // /app/backups/Prod. Shares and URLs are stored as typed. Paths outside the mapped folder are
  // refused, and so is //app/backups/x, although the same path with one leading slash is accepted.
  const Case cases[] = {
      {"D:\\Backups\\Prod", "/app/backups/Prod"},
      {"\\app\\backups\\x", "/app/backups/x"},
      {"/app/backups/x", "/app/backups/x"},
      {"\\\\nas\\share", "\\\\nas\\share"},
      {"//nas/share", "//nas/share"},
      {"\\\\nas:1445\\share", "\\\\nas:1445\\share"},
      {"smb://nas/share", "smb://nas/share"},
      {"s3://bucket/p", "s3://bucket/p"},
      {"E:\\Other", nullptr},
      {"/srv/data", nullptr},
      {"//app/backups/x", nullptr},
  };
  for (const auto& c : cases) {
    auto [stored, error] = s::_repo_path_for_storage(c.input, "en");
    if (c.stored) {
      EXPECT_EQ(stored, c.stored) << c.input;
      EXPECT_FALSE(error) << c.input << ": " << error.value_or("");
    } else {
      EXPECT_EQ(stored, "") << c.input;
      // The check has to be fatal because the next line dereferences the error. A refusal returns
      // an empty path together with a message that names the mapped host folder in brackets.
      ASSERT_TRUE(error) << c.input;
      EXPECT_NE(error->find("(D:\\Backups)"), std::string::npos) << *error;
    }
  }
  EXPECT_EQ(s::_repo_path_for_storage("  ", "en").second.value_or(""), "Repository path is required.");
  // A port that is no port is named as such, not left to the client library's "Invalid argument".
  EXPECT_EQ(s::_repo_path_for_storage("\\\\nas:99999\\share", "en").second.value_or(""),
            "The port in the share path must be a number from 1 to 65535 (\\\\server:port\\share).");
  EXPECT_EQ(s::_repo_path_for_storage("//nas:x/share", "pl").second.value_or("").rfind("Port w ścieżce udziału", 0), 0u);
  ScopedEnv outside{{"KELTO_IN_DOCKER", "0"}};
  EXPECT_FALSE(s::in_docker_runtime());
  // Outside a container there is no map to satisfy, so the drive path refused in the table above
  // is now accepted, with only its outer blanks removed.
  EXPECT_EQ(s::_repo_path_for_storage(" E:\\Other ", "en").first, "E:\\Other");
}

TEST(SettingsPlanRefs, IdsMatchExactly) {
  struct Case {
    const char* list;
    long long id;
    bool holds;
  };
  // Looking for the digits as text would find 1 inside [12], so elements are compared as whole
  // numbers. Strings count after trimming, 1.5 is not cut down to 1, and text that is no JSON list
  // holds nothing and raises no error.
  const Case cases[] = {
      {"[12]", 1, false}, {"[12]", 12, true},    {"[\"12\"]", 12, true}, {"[\" 3 \"]", 3, true},
      {"[1.5]", 1, false}, {"not json", 1, false}, {"{\"1\": 1}", 1, false}, {"[]", 1, false},
      {"[\"x1\"]", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s::json_list_holds_id(c.list, c.id), c.holds) << c.list << " " << c.id;

  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("P" + std::to_string(i));
  EXPECT_EQ(s::plan_names_text({names.begin(), names.begin() + 5}, "en"), "\"P0\", \"P1\", \"P2\", \"P3\", \"P4\"");
  // Five names are written out and the rest are counted: six names leave 1, and the full twelve
  // leave 7. Exactly five, as above, get no closing phrase.
  EXPECT_EQ(s::plan_names_text({names.begin(), names.begin() + 6}, "pl"),
            "\"P0\", \"P1\", \"P2\", \"P3\", \"P4\" i 1 innych");
  EXPECT_EQ(s::plan_names_text(names, "en"), "\"P0\", \"P1\", \"P2\", \"P3\", \"P4\" and 7 more");
}

TEST(SettingsS3Messages, NeverCarryTheSecretOrASignedAddress) {
  const std::string secret = "Sup3rSecretKey";
  // The long tail pushes the message past the 300 character limit checked below, so one input
  // exercises both the removal of the secret and signed query and the cutting of the text.
  const std::string raw = "AccessDenied: signature for Sup3rSecretKey failed at "
                          "https://s3.example/b/k?X-Amz-Signature=abc&X-Amz-Credential=AKIA/x " +
                          std::string(400, 'x');
  const std::string shown = s::scrub_s3_message(raw, secret);
  EXPECT_EQ(shown.find(secret), std::string::npos);
  EXPECT_EQ(shown.find("X-Amz-Signature=abc"), std::string::npos);
  EXPECT_EQ(shown.find("AKIA"), std::string::npos);
  EXPECT_LE(shown.size(), 300u);
  EXPECT_EQ(s::scrub_s3_message("S3 bucket is required.", ""), "S3 bucket is required.");
}
