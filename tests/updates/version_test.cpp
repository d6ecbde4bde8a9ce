#include <gtest/gtest.h>

#include "updates/update_checker.h"

using namespace brenmoor::updates;

TEST(UpdateVersions, ParseVersionTable) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {"1", "0", "64"}},  // the running version stands in for an empty text
      {std::nullopt, {"1", "0", "64"}},
      {"   ", {"0"}},
      {"beta", {"0"}},
      {"abc", {"0"}},
      {"1.02", {"1", "2"}},
      {"2024-01-05", {"2024", "1", "5"}},
      {"x64-1.0", {"64", "1", "0"}},
      {"1.0.52beta", {"1", "0", "52"}},
      {"1.0.52-beta", {"1", "0", "52"}},
      {"1.0.52.beta", {"1", "0", "52"}},
      {"V1.0.052", {"1", "0", "52"}},
      {"1.0.52-rc1", {"1", "0", "52", "1"}},
      {"1.0.99999999999999999999999", {"1", "0", "99999999999999999999999"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_version(c.text), c.expected) << c.text.value_or("<none>");
}

TEST(UpdateVersions, GreaterThanTable) {
  struct Case {
    const char* left;
    const char* right;
    bool expected;
  };
  const Case cases[] = {
      {"1.0.52beta", "1.0.51", true},   {"1.0.52beta", "1.0.52", false}, {"1.0.52", "1.0.52beta", false},
      {"1.0.100", "1.0.99", true},      {"1.0.0", "1.0", true},          {"1.0", "1.0.0", false},
      {"0.9", "abc", true},             {"", "1.0.63", true},            {"1.0.64", "1.0.64", false},
      {"1.0.100000000000000000001", "1.0.99999999999999999999", true},
      {"1.0.007", "1.0.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_version_gt(c.left, c.right), c.expected) << c.left << " > " << c.right;
}

TEST(UpdateVersions, VersionFromTextTable) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Brenmoor-Setup-1.0.52.exe", "1.0.52"},
      {"Brenmoor-Docker-1.0.52beta.zip", "1.0.52beta"},
      {"docker pull registry.example.com/brenmoor/app:V1.0.60", "1.0.60"},
      {"1.0.52-beta", "1.0.52"},
      {"1.0.52BETA", "1.0.52BETA"},
      {"x/1.0.52.beta", "1.0.52"},
      {"V2.3.4.5.6.7", "2.3.4.5.6"},
      {"1.0.52beta1", "1.0"},
      {"1.0.52_x", "1.0"},
      {"release1.0.52", ""},
      {"Setup 1.0.52", ""},
      {"1", ""},
      {"app:latest", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_version_from_text(c.text), c.expected) << c.text;
  // Hostile lengths end in an answer, not a stack overflow.
  EXPECT_EQ(_version_from_text("1." + std::string(60000, '1')), "");
  EXPECT_EQ(_version_from_text(std::string(3000, '/') + "1.2"), "1.2");
  EXPECT_EQ(_version_from_text(std::string(200000, '-')), "");
}

TEST(UpdateVersions, ChannelPackageVersion) {
  EXPECT_EQ(_channel_package_version(OJson(), "windows", " 1.0.1 "), "1.0.1");
  OJson rec = {{"filename", "Brenmoor-Setup-1.0.66.exe"}, {"image", "reg/app:1.0.70"}};
  EXPECT_EQ(_channel_package_version(rec, "windows"), "1.0.66");
  // Only exactly "windows" reads the installer fields; any other kind the container ones.
  EXPECT_EQ(_channel_package_version(rec, "Windows"), "1.0.70");
  EXPECT_EQ(_channel_package_version(OJson{{"download_url", "https://x/y/"}}, "windows", ""), "");
  // A registry on an address with dots and digits: the version is read from the tag only.
  EXPECT_EQ(_channel_package_version(OJson{{"image", "127.0.0.1:5000/app:1.0.64"}}, "docker"), "1.0.64");
  EXPECT_EQ(_channel_package_version(OJson{{"image", "10.0.0.2:5000/app:latest"}}, "docker", "fb"), "fb");
  EXPECT_EQ(_channel_package_version(OJson{{"pull_command", "docker pull 10.1.2.3/app:V1.0.60"}}, "docker"), "1.0.60");
  EXPECT_EQ(_channel_package_version(OJson{{"image", "10.1.2.3/app@sha256:ab"}, {"filename", "Brenmoor-Docker-1.0.7.zip"}},
                                     "docker"),
            "1.0.7");
}

TEST(UpdateVersions, ReleaseLinksKeepOnlyWebSchemes) {
  EXPECT_EQ(safe_release_url(" https://example.com/notes "), "https://example.com/notes");
  EXPECT_EQ(safe_release_url("HTTP://example.com"), "HTTP://example.com");
  EXPECT_EQ(safe_release_url("javascript:alert(1)"), "");
  EXPECT_EQ(safe_release_url("data:text/html,x"), "");
}
