/*
 * Checks how repository paths are moved between kinds of installation, with plain calls and no
 * database. default_local_backup_dir picks the folder to fall back on, remap_repository_path
 * decides about one path, and preview_remap runs that decision over the repositories of a package
 * and gathers those changed and those that need the user. The folder tests change process-wide
 * environment variables, each for the length of a block.
 */
#include <gtest/gtest.h>

#include "installation_migration/installation_migration.h"
#include "support/scoped_env.h"

namespace brenmoor::installation_migration {
namespace {

// Must equal what default_local_backup_dir gives for Windows with ProgramData unset, as a test
// below compares the two.
constexpr const char* kWin = "C:\\ProgramData\\Brenmoor\\backups";
constexpr const char* kDocker = "/app/backups";

TEST(RemapRepositoryPath, DecisionsForTheDefaultFolders) {
  struct Case {
    const char *src, *dst, *path, *out;
    bool automatic, needs_user;
    const char* note;
  };
  // The form of a path counts as well as the two ends. "/app/backups" on a Windows target is
  // replaced even when the source is Windows too, while "C:\app\x" and "\app\backups\x" stay. With
  // an unknown source, a drive letter still marks a Windows path, so "E:\kopie" is mapped;
  // "/mnt/kopie" could come from anywhere, so it is kept and the user is asked. Case in the
  // distribution names is ignored and blanks around a path are cut.
  const Case cases[] = {
      {"windows", "windows", "D:\\Backups", "D:\\Backups", false, false, "unchanged"},
      {"windows", "docker", "D:\\Backups", kDocker, true, false, "mapped_windows_to_docker_default"},
      {"docker", "windows", "/app/backups/main", kWin, true, false, "mapped_docker_to_windows_default"},
      {"docker", "docker", "/app/backups", "/app/backups", false, false, "unchanged"},
      {"windows", "windows", "/app/backups", kWin, true, false, "docker_path_on_windows"},
      {"docker", "windows", "/mnt/kopie", kWin, true, false, "mapped_docker_to_windows_default"},
      {"", "docker", "/mnt/kopie", "/mnt/kopie", false, true, "unknown_cross_platform"},
      {"", "docker", "E:\\kopie", kDocker, true, false, "mapped_windows_to_docker_default"},
      {"windows", "docker", "   ", kDocker, true, false, "empty_repo_path"},
      {"Windows", "DOCKER", "D:\\Backups", kDocker, true, false, "mapped_windows_to_docker_default"},
      {"docker", "docker", "\\app\\backups\\x", "\\app\\backups\\x", false, false, "unchanged"},
      {"windows", "windows", "C:\\app\\x", "C:\\app\\x", false, false, "unchanged"},
      {"windows", "windows", "  D:\\Backups  ", "D:\\Backups", false, false, "unchanged"},
      // Shares and buckets are reached alike from both kinds: never swapped for a local folder.
      {"docker", "docker", "\\\\nas\\share\\kopie", "\\\\nas\\share\\kopie", false, false, "unchanged"},
      {"windows", "windows", "\\\\nas\\share\\kopie", "\\\\nas\\share\\kopie", false, false, "unchanged"},
      {"windows", "docker", "//nas/share/kopie", "//nas/share/kopie", false, false, "unchanged"},
      {"windows", "docker", "\\\\nas\\share", "\\\\nas\\share", false, false, "unchanged"},
      {"docker", "windows", "s3://bucket/prefix", "s3://bucket/prefix", false, false, "unchanged"},
      {"docker", "windows", "smb://nas/share", "smb://nas/share", false, false, "unchanged"},
      {"windows", "windows", "s3://bucket/prefix", "s3://bucket/prefix", false, false, "unchanged"},
  };
  for (const auto& c : cases) {
    // Follows the target, so a case that takes the default also shows which folder was used. Any
    // spelling of Windows other than these two would get the Docker folder here.
    const std::string def =
        std::string(c.dst) == "windows" || std::string(c.dst) == "Windows" ? kWin : kDocker;
    Json d = remap_repository_path(c.path, c.src, c.dst, def);
    EXPECT_EQ(d["path"], c.out) << c.src << "->" << c.dst << " " << c.path;
    EXPECT_EQ(d["auto"], c.automatic) << c.path;
    EXPECT_EQ(d["needs_user"], c.needs_user) << c.path;
    EXPECT_EQ(d["note"], c.note) << c.path;
  }
}

TEST(RemapRepositoryPath, EmptyDefaultAsksTheUser) {
  struct Case {
    const char *src, *dst, *path, *out;
    bool needs_user;
    const char* note;
  };
  // Without a default, a Docker target still falls back to "/app/backups" for a Windows path and
  // asks nobody. A Windows target has no such fallback: the path is kept or left empty and the
  // user must choose. An empty path stays empty and asks, even on Docker.
  const Case cases[] = {
      {"windows", "windows", "/app/x", "/app/x", true, "docker_path_on_windows"},
      {"docker", "windows", "/app/x", "", true, "mapped_docker_to_windows_default"},
      {"docker", "docker", "D:\\x", "/app/backups", false, "windows_path_on_docker"},
      {"windows", "docker", "D:\\x", "/app/backups", false, "mapped_windows_to_docker_default"},
      {"windows", "docker", "", "", true, "empty_repo_path"},
  };
  for (const auto& c : cases) {
    Json d = remap_repository_path(c.path, c.src, c.dst, std::string());
    EXPECT_EQ(d["path"], c.out) << c.path;
    EXPECT_EQ(d["needs_user"], c.needs_user) << c.path;
    EXPECT_EQ(d["note"], c.note) << c.path;
  }
}

TEST(DefaultLocalBackupDir, EnvironmentThenDistribution) {
  testing::ScopedEnv program_data{{"ProgramData", std::nullopt}};
  {
    // A folder given as argument wins and is trimmed. The variable comes next, but only for
    // Docker: the Windows call, whose blank argument counts as none, ignores it.
    testing::ScopedEnv backup{{"KELTO_BACKUP_DIR", std::string("/srv/kopie")}};
    EXPECT_EQ(default_local_backup_dir("docker", " E:\\Kopie "), "E:\\Kopie");
    EXPECT_EQ(default_local_backup_dir("docker"), "/srv/kopie");
    EXPECT_EQ(default_local_backup_dir("windows", "   "), kWin);
  }
  // Cleared explicitly, since the machine running the tests may have it set.
  testing::ScopedEnv backup{{"KELTO_BACKUP_DIR", std::nullopt}};
  EXPECT_EQ(default_local_backup_dir("Docker"), kDocker);
  // An empty or unknown distribution is treated as Windows.
  EXPECT_EQ(default_local_backup_dir(""), kWin);
  EXPECT_EQ(default_local_backup_dir("solaris"), kWin);
  // The closing backslash must not be doubled in the result.
  testing::ScopedEnv pd{{"ProgramData", std::string("D:\\Data\\")}};
  EXPECT_EQ(default_local_backup_dir("windows"), "D:\\Data\\Brenmoor\\backups");
}

TEST(PreviewRemap, ListsEveryRepositoryInPackageOrder) {
  Json pkg = Json::parse(R"({"source": {"distribution": "Windows"}, "tables": {"repositories": [
      {"id": 4, "name": "main", "path": "D:\\B"}, {"id": 5, "name": "cloud", "path": "s3://b/p"},
      {"id": 6, "name": "none", "path": null}]}})");
  // No default is passed, so the null path of repository 6, counted as empty, has nothing to fall
  // back on and needs the user. The bucket is left alone, which makes 4 and 6 the two automatic
  // changes.
  Json p = preview_remap(pkg, "docker", "");
  EXPECT_EQ(p["source_distribution"], "Windows");
  ASSERT_EQ(p["repositories"].size(), 3u);
  EXPECT_EQ(p["repositories"][0]["id"], 4);
  EXPECT_EQ(p["repositories"][0]["path"], "/app/backups");
  EXPECT_EQ(p["repositories"][1]["path"], "s3://b/p");
  EXPECT_EQ(p["repositories"][2]["note"], "empty_repo_path");
  EXPECT_EQ(p["needs_user"].size(), 1u);
  EXPECT_EQ(p["auto_changes"].size(), 2u);

  // Absent tables mean no repositories, but a null or a value of the wrong type in their place
  // throws instead of passing for empty.
  EXPECT_EQ(preview_remap(Json::object(), "docker", "")["repositories"], Json::array());
  EXPECT_THROW(preview_remap(Json::parse(R"({"tables": null})"), "docker", ""), std::runtime_error);
  EXPECT_THROW(preview_remap(Json::parse(R"({"source": 5})"), "docker", ""), std::runtime_error);
}

}  // namespace
}  // namespace brenmoor::installation_migration
