// The backup folder path rules of a container install.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "docker/docker_path_map.h"
#include "support/scoped_env.h"
#include "util/environment.h"

namespace d = brenmoor::docker;
using brenmoor::testing::ScopedEnv;

namespace {
constexpr const char* kRefused = "docker_host_path_not_mounted";

ScopedEnv in_container() {
  return ScopedEnv{
      {"KELTO_IN_DOCKER", "1"}, {"KELTO_BACKUP_HOST_PATH", std::nullopt}, {"KELTO_BACKUP_DIR", std::nullopt}};
}
}  // namespace

TEST(DockerPathMap, UserPathsToStoredPathsAndAccess) {
  auto env = in_container();
  struct Case {
    const char* input;
    const char* stored;  // nullptr: unchanged (trimmed)
    const char* error;
  };
  // Below the bound folder the user's own letters are kept ("Prod", not "prod").
  const Case cases[] = {
      {"D:\\Backups", "/app/backups", nullptr},
      {"d:/backups/", "/app/backups", nullptr},
      {"D:\\Backups\\Prod\\Daily", "/app/backups/Prod/Daily", nullptr},
      {"d:\\BACKUPS\\Prod", "/app/backups/Prod", nullptr},
      {"D:\\BackupsOld", nullptr, kRefused},
      {"E:\\Other", nullptr, kRefused},
      {"/app/backups", nullptr, nullptr},
      {"\\app\\backups\\x", "/app/backups/x", nullptr},
      {"/app/backups/x/", nullptr, nullptr},
      // The container's file system tells the letters apart: this is not the bound folder.
      {"/APP/Backups/X/", nullptr, kRefused},
      {"/app/other", nullptr, nullptr},
      {"/app", nullptr, kRefused},
      {"/srv/data", nullptr, kRefused},
      {"s3://bucket/prefix", nullptr, nullptr},
      // Shares are reached over the network, never through the bound folder: stored as typed.
      {"\\\\nas\\share", nullptr, nullptr},
      {"//nas/share", nullptr, nullptr},
      {"//app/backups/x", nullptr, kRefused},
      {"relative/dir", nullptr, nullptr},
      {"   ", "", "Repository path is required."},
  };
  const std::optional<std::string> host = std::string("D:\\Backups");
  for (const auto& c : cases) {
    const std::string expected = c.stored ? c.stored : std::string(c.input);
    EXPECT_EQ(d::to_container_path(c.input, host), expected) << c.input;
    auto [path, error] = d::docker_path_for_access(c.input, host);
    EXPECT_EQ(path, expected) << c.input;
    EXPECT_EQ(error.value_or(""), c.error ? c.error : "") << c.input;
  }
}

TEST(DockerPathMap, LinuxHostFolderKeepsCaseAndComparesExactly) {
  auto env = in_container();
  const std::optional<std::string> host = std::string("/srv/Backups");
  struct Case {
    const char* input;
    const char* stored;
    bool refused;
  };
  const Case cases[] = {
      {"/srv/Backups/Prod", "/app/backups/Prod", false},
      {"/srv/Backups", "/app/backups", false},
      // Another folder on a case-sensitive host.
      {"/srv/backups/Prod", "/srv/backups/Prod", true},
      {"/srv/BackupsOld", "/srv/BackupsOld", true},
  };
  for (const auto& c : cases) {
    auto [path, error] = d::docker_path_for_access(c.input, host);
    EXPECT_EQ(path, c.stored) << c.input;
    EXPECT_EQ(error.has_value(), c.refused) << c.input;
  }
}

TEST(DockerPathMap, HostFolderComesFromPreferredThenEnvironment) {
  auto env = in_container();
  EXPECT_EQ(d::host_backup_path(), "");
  auto [path, error] = d::docker_path_for_access("D:\\Backups");
  EXPECT_EQ(error.value_or(""), kRefused);
  EXPECT_EQ(d::docker_path_for_access("/app/backups/x").first, "/app/backups/x");

  env.set("KELTO_BACKUP_DIR", " /srv/dir ");
  EXPECT_EQ(d::host_backup_path(), "/srv/dir");
  env.set("KELTO_BACKUP_HOST_PATH", "/srv/host");
  EXPECT_EQ(d::host_backup_path(), "/srv/host");
  EXPECT_EQ(d::host_backup_path(std::string("  ")), "/srv/host");
  EXPECT_EQ(d::host_backup_path(std::string(" D:\\B ")), "D:\\B");
  // A run-time change counts at the next call, without touching the process environment.
  brenmoor::util::environment_overlay_set("KELTO_BACKUP_HOST_PATH", "/srv/new");
  EXPECT_EQ(d::to_container_path("/srv/new/x"), "/app/backups/x");
  brenmoor::util::environment_overlay_clear();
  EXPECT_EQ(d::host_backup_path(), "/srv/host");
}

TEST(DockerPathMap, OutsideAContainerPathsPassTrimmed) {
  ScopedEnv env{{"KELTO_IN_DOCKER", std::nullopt}, {"KELTO_IGNORE_CONFIG_LOCAL", std::nullopt}};
  if (std::filesystem::exists("/.dockerenv")) GTEST_SKIP() << "this test host is itself a container";
  EXPECT_EQ(d::to_container_path(" D:\\Backups\\x ", std::string("D:\\Backups")), "D:\\Backups\\x");
  auto [path, error] = d::docker_path_for_access(" D:\\Backups\\x ", std::string("D:\\Backups"));
  EXPECT_EQ(path, "D:\\Backups\\x");
  EXPECT_FALSE(error);
  EXPECT_EQ(d::docker_path_for_access("").second.value_or(""), "Repository path is required.");
  EXPECT_EQ(d::to_display_path(" /app/backups/x ", std::string("D:\\B")), "/app/backups/x");
}

TEST(DockerPathMap, StoredPathsShownInTheHostStyle) {
  auto env = in_container();
  struct Case {
    std::optional<std::string> host;
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"D:\\Backups", "/app/backups", "D:\\Backups"},
      {"D:/Backups/", "/app/backups/", "D:/Backups/"},
      {"D:/Backups/", "/app/backups/Prod/Daily", "D:\\Backups\\Prod\\Daily"},
      {"/srv/backups/", "\\app\\backups\\Prod", "/srv/backups/Prod"},
      {"\\\\nas\\bk", "/app/backups/x", "\\\\nas\\bk\\x"},
      {"//nas/bk", "/app/backups/x", "//nas/bk/x"},
      {"C:", "/app/backups/x", "C:\\x"},
      {"D:\\Backups", "/app/other", "/app/other"},
      {"D:\\Backups", "s3://b/p", "s3://b/p"},
      {"D:\\Backups", "//app/backups/x", "//app/backups/x"},
      {"D:\\Backups", "D:\\x", "D:\\x"},
      {"D:\\Backups", "/APP/BACKUPS/x/", "/APP/BACKUPS/x/"},
      {std::nullopt, "/app/backups/x", "/app/backups/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(d::to_display_path(c.stored, c.host), c.shown) << c.stored;
}

TEST(DockerPathMap, ContainerSignals) {
  const auto dir = std::filesystem::temp_directory_path() / ("dpm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "as-dir");
  std::ofstream(dir / "marker") << "";
  struct Case {
    const char* marker;
    std::optional<std::string> in_docker;
    std::optional<std::string> ignore_local;
    bool expected;
  };
  const Case cases[] = {
      {"marker", std::nullopt, std::nullopt, true},       {"as-dir", std::nullopt, std::nullopt, false},
      {"none", std::string("true"), std::nullopt, false}, {"none", std::string("1 "), std::nullopt, false},
      {"none", std::string("1"), std::nullopt, true},     {"none", std::nullopt, std::string("1"), true},
      // The installer's explicit "no" wins over the marker and the other signal.
      {"marker", std::string("0"), std::nullopt, false},  {"none", std::string("0"), std::string("1"), false},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"KELTO_IN_DOCKER", c.in_docker}, {"KELTO_IGNORE_CONFIG_LOCAL", c.ignore_local}};
    EXPECT_EQ(d::in_docker_runtime(dir / c.marker), c.expected) << c.marker;
  }
  std::filesystem::remove_all(dir);
}

TEST(DockerPathMap, EnvFormBindsAndEnvironmentLists) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case forms[] = {{"C:\\Backups", "C:/Backups"},
                        {"\"C:\\Backups\"", "C:/Backups"},
                        {"'D:/x'", "D:/x"},
                        {"\\\\nas\\share", "//nas/share"},
                        {"/srv/backups", "/srv/backups"},
                        {"rel\\x", "rel/x"},
                        {"C:relative", "C:relative"},
                        {"   ", ""}};
  for (const auto& c : forms) EXPECT_EQ(d::format_host_path_for_env(c.in), c.out) << c.in;

  using T = std::tuple<std::string, std::string, std::string>;
  struct Bind {
    const char* bind;
    std::optional<T> parts;
  };
  const Bind binds[] = {
      {"C:\\Backups:/app/backups", T{"C:\\Backups", "/app/backups", ""}},
      {"C:/Backups:/app/backups:rw", T{"C:/Backups", "/app/backups", "rw"}},
      {"/srv/b:/app/backups:ro,z", T{"/srv/b", "/app/backups", "ro,z"}},
      {"vol:/app/backups", T{"vol", "/app/backups", ""}},
      {"/app/backups", std::nullopt},
      {"/srv/b:/app/backups2", std::nullopt},
      {"/srv/b:/app/backups/sub", std::nullopt},
      {"/srv/b:/data", std::nullopt},
  };
  for (const auto& b : binds) EXPECT_EQ(d::split_bind_for_container(b.bind), b.parts) << b.bind;

  using L = std::vector<std::string>;
  EXPECT_EQ(
      d::replace_backup_bind(
          L{"/var/run/docker.sock:/var/run/docker.sock", "C:/Old:/app/backups:rw", "x:/data"}, "D:\\New"),
      (L{"/var/run/docker.sock:/var/run/docker.sock", "D:/New:/app/backups:rw", "x:/data"}));
  EXPECT_EQ(d::replace_backup_bind(L{"x:/data"}, "/srv/new"), (L{"x:/data", "/srv/new:/app/backups"}));
  EXPECT_EQ(d::replace_backup_bind(L{}, "/srv/new"), (L{"/srv/new:/app/backups"}));
  EXPECT_EQ(d::set_env_list_value(L{"A=1", "KELTO_BACKUP_DIR=C:/x", "KELTO_BACKUP_DIR_OLD=1",
                                    "KELTO_BACKUP_DIR=y", "kelto_backup_dir=z", "KELTO_BACKUP_DIR"},
                                  "KELTO_BACKUP_DIR", "D:/New"),
            (L{"A=1", "KELTO_BACKUP_DIR_OLD=1", "kelto_backup_dir=z", "KELTO_BACKUP_DIR",
               "KELTO_BACKUP_DIR=D:/New"}));
  EXPECT_EQ(d::set_env_list_value(L{}, "K", "v"), (L{"K=v"}));
}
