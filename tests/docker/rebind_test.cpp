// Re-creating containers against the real dockerd: the create body from real inspect records, the
// own-container search, and the backup folder re-binding with its rollback, in-process and through
// the helper container running the built panel program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "docker/docker_backup_host.h"
#include "docker/running_operations.h"
#include "docker/docker_path_map.h"
#include "docker_fixture.h"
#include "support/scoped_env.h"
#include "util/environment.h"
#include "util/files.h"

namespace d = brenmoor::docker;
namespace t = brenmoor::testing;
namespace fs = std::filesystem;
using brenmoor::testing::ScopedEnv;
using nlohmann::json;

namespace {

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag) {
    char tmpl[] = "/tmp/rebind-XXXXXX";
    path = fs::path(::mkdtemp(tmpl)) / tag;
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path.parent_path()); }
};

std::vector<std::string> binds_of(const json& info) {
  std::vector<std::string> out;
  for (const auto& b : info["HostConfig"]["Binds"]) out.push_back(b.get<std::string>());
  return out;
}

size_t count_prefix(const json& env, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : env)
    if (e.get<std::string>().rfind(prefix, 0) == 0) ++n;
  return n;
}

bool exists(const d::DockerEngine& e, const std::string& name) {
  try {
    e.inspect_container(name);
    return true;
  } catch (const d::DockerEngineError&) {
    return false;
  }
}

// No self-identification through this test process's own mounts.
d::SelfProbe probe_with(const std::string& host, const fs::path& mountinfo = "/nonexistent") {
  return d::SelfProbe{mountinfo, "/nonexistent", "/nonexistent", host};
}

}  // namespace

TEST(DockerRecreate, CreateBodyReplaysARealContainer) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  TempDir dir("b");
  const std::string name = sweep.add(t::unique_container_name("replay"));
  const std::string sock = *e_sock;
  t::create_sleeper(e, name,
                    {{"Binds", {sock + ":/var/run/docker.sock", dir.path.string() + ":/app/backups:rw"}},
                     {"Privileged", false},
                     {"Memory", 0},
                     {"Dns", json::array()},
                     {"RestartPolicy", {{"Name", "unless-stopped"}}},
                     {"NetworkMode", "none"}},
                    {"A=1", "KELTO_BACKUP_DIR=/old"});
  const auto info = e.inspect_container(name);
  const auto body = d::spec_from_inspect(info, t::docker_test_image());
  EXPECT_EQ(body["HostConfig"]["NetworkMode"], "none");
  EXPECT_FALSE(body.contains("NetworkingConfig"));
  EXPECT_FALSE(body["HostConfig"].contains("Mounts"));
  EXPECT_EQ(body["HostConfig"]["Privileged"], false);
  EXPECT_FALSE(body["HostConfig"].contains("Dns"));
  EXPECT_EQ(body["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(body["StopSignal"], "SIGKILL");
  EXPECT_EQ(body["User"], "");

  // The engine takes the body: the copy has the same binds, environment and command.
  const std::string copy = sweep.add(t::unique_container_name("replay-copy"));
  e.create_container(copy, body);
  const auto again = e.inspect_container(copy);
  EXPECT_EQ(binds_of(again), binds_of(info));
  EXPECT_EQ(again["Config"]["Env"], info["Config"]["Env"]);
  EXPECT_EQ(again["Config"]["Entrypoint"], info["Config"]["Entrypoint"]);

  // A user other than root, with the socket bound: the copy keeps that user.
  const std::string user = sweep.add(t::unique_container_name("replay-user"));
  nlohmann::ordered_json ubody = {
      {"Image", t::docker_test_image()},
      {"Cmd", {"/bin/sleep", "1"}},
      {"User", "1000:1000"},
      {"HostConfig", {{"Binds", {sock + ":/var/run/docker.sock"}}, {"NetworkMode", "none"}}}};
  e.create_container(user, ubody);
  EXPECT_EQ(d::spec_from_inspect(e.inspect_container(user), "x")["User"], "1000:1000");
}

TEST(DockerRecreate, FindsItsOwnContainer) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  const std::string self = sweep.add(t::unique_container_name("self"));
  const std::string decoy = sweep.add(t::unique_container_name("decoy"));
  const std::string id = t::create_sleeper(e, self);
  t::create_sleeper(e, decoy);
  TempDir dir("p");
  std::ofstream(dir.path / "mountinfo")
      << "1 2 0:5 /var/lib/docker/containers/" << id << "/hostname /etc/hostname rw - ext4 /dev/vda rw\n";
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::string host;
    fs::path mountinfo;
    std::optional<std::string> found;  // container name, nullopt: nothing
  };
  const Case cases[] = {
      {"configured name", self, "unrelated", "/nonexistent", self},
      {"configured name with blanks", "  " + self + " ", "", "/nonexistent", self},
      {"host name = id prefix", std::string("no-such-x"), id.substr(0, 12), "/nonexistent", self},
      {"host name = whole id", std::string("no-such-x"), id, "/nonexistent", self},
      {"host name = a name", std::string("no-such-x"), self, "/nonexistent", self},
      {"name in other letters", std::string("no-such-x"), "SELF-NOPE", "/nonexistent", std::nullopt},
      {"no host name", std::string("no-such-x"), "", "/nonexistent", std::nullopt},
      // The mounts name the real container even when the configured name is another one.
      {"mounts win over a stale name", decoy, "unrelated", dir.path / "mountinfo", self},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"KELTO_CONTAINER_NAME", c.configured}};
    const auto got = d::find_self_container(e, probe_with(c.host, c.mountinfo));
    EXPECT_EQ(got.has_value(), c.found.has_value()) << c.what;
    if (got && c.found) {
      EXPECT_EQ((*got)["Name"], "/" + *c.found) << c.what;
    }
  }
  // What a process inside a container really sees names that container.
  const std::string looker = sweep.add(t::unique_container_name("looker"));
  nlohmann::ordered_json body = {{"Image", t::docker_test_image()},
                                 {"Cmd", {"/bin/sh", "-c", "cat /proc/self/mountinfo /proc/self/cgroup"}},
                                 {"HostConfig", {{"NetworkMode", "none"}}}};
  const std::string looker_id = e.create_container(looker, body);
  e.start_container(looker);
  ASSERT_EQ(t::wait_exit(e, looker, 30), 0);
  std::ofstream(dir.path / "seen") << t::container_logs(e, looker);
  const auto ids = d::own_container_ids(d::SelfProbe{dir.path / "seen", "/nonexistent", "/nonexistent", ""});
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids[0], looker_id);
  ScopedEnv stale{{"KELTO_CONTAINER_NAME", decoy}};
  const auto found =
      d::find_self_container(e, d::SelfProbe{dir.path / "seen", "/nonexistent", "/nonexistent", "stale"});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["Id"], looker_id);

  // No engine: the name lookup fails quietly, the list failure reaches the caller.
  ScopedEnv env{{"KELTO_CONTAINER_NAME", "x"}};
  const d::DockerEngine gone("/tmp/no-such-engine.sock", 2);
  EXPECT_THROW(d::find_self_container(gone, probe_with("host")), d::DockerEngineError);
  EXPECT_FALSE(d::find_self_container(gone, probe_with("")));
}

TEST(DockerRebind, SwapsTheBindAndRollsBack) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  TempDir old_dir("old"), new_dir("New Folder");
  const std::string name = sweep.add(t::unique_container_name("rebind"));
  // A leftover of an earlier attempt under the parked name goes first.
  t::create_sleeper(e, name + "-prebackupmount");
  const std::string old_id = t::create_sleeper(
      e, name,
      {{"Binds", {*e_sock + ":/var/run/docker.sock", old_dir.path.string() + ":/app/backups:rw"}},
       {"Mounts", json::array()}},
      {"A=1", "KELTO_BACKUP_DIR=/old", "KELTO_BACKUP_HOST_PATH=/old", "KELTO_BACKUP_DIR=/dup"});
  e.start_container(name);

  ASSERT_TRUE(d::_remount_backup_bind(e, name, new_dir.path.string()));
  const auto now = e.inspect_container(name);
  EXPECT_NE(now["Id"], old_id);
  EXPECT_TRUE(now["State"]["Running"].get<bool>());
  EXPECT_EQ(binds_of(now), (std::vector<std::string>{*e_sock + ":/var/run/docker.sock",
                                                     new_dir.path.string() + ":/app/backups:rw"}));
  EXPECT_EQ(count_prefix(now["Config"]["Env"], "KELTO_BACKUP_DIR="), 1u);
  EXPECT_EQ(count_prefix(now["Config"]["Env"], "KELTO_BACKUP_HOST_PATH=" + new_dir.path.string()), 1u);
  EXPECT_FALSE(exists(e, name + "-prebackupmount"));

  // The new container cannot start (a file where a folder is bound): the old one comes back.
  const fs::path file = new_dir.path / "a-file";
  std::ofstream(file) << "x";
  const std::string before_id = now["Id"];
  EXPECT_ANY_THROW(d::_remount_backup_bind(e, name, file.string()));
  const auto back = e.inspect_container(name);
  EXPECT_EQ(back["Id"], before_id);
  EXPECT_TRUE(back["State"]["Running"].get<bool>());
  EXPECT_FALSE(exists(e, name + "-prebackupmount"));

  // The image is gone (untagged): the create fails, the old container runs again under its name.
  const std::string tag = "brenmoor-test/rebind-" + std::to_string(::getpid()) + ":1";
  const auto slash = tag.find(':');
  e._request("POST", "/images/" + d::encode_image(t::docker_test_image()) +
                         "/tag?repo=" + d::encode_id(tag.substr(0, slash)) + "&tag=1");
  const std::string tagged = sweep.add(t::unique_container_name("rebind-img"));
  const std::string tagged_id =
      t::create_sleeper(e, tagged, {{"Binds", {old_dir.path.string() + ":/app/backups"}}}, {}, tag);
  e.start_container(tagged);
  e._request("DELETE", "/images/" + d::encode_image(tag) + "?force=1");
  EXPECT_ANY_THROW(d::_remount_backup_bind(e, tagged, new_dir.path.string()));
  const auto restored = e.inspect_container(tagged);
  EXPECT_EQ(restored["Id"], tagged_id);
  EXPECT_TRUE(restored["State"]["Running"].get<bool>());
  EXPECT_EQ(binds_of(restored), (std::vector<std::string>{old_dir.path.string() + ":/app/backups"}));

  // A container that removes itself when stopped is left alone.
  const std::string self_removing = sweep.add(t::unique_container_name("rebind-rm"));
  const std::string rm_id = t::create_sleeper(e, self_removing, {{"AutoRemove", true}});
  e.start_container(self_removing);
  EXPECT_ANY_THROW(d::_remount_backup_bind(e, self_removing, new_dir.path.string()));
  EXPECT_EQ(e.inspect_container(self_removing)["Id"], rm_id);
  EXPECT_TRUE(e.inspect_container(self_removing)["State"]["Running"].get<bool>());
}

TEST(DockerRebind, ApplyWritesEnvAndOverlay) {
  TempDir compose("compose");
  const fs::path env_file = compose.path / ".env";
  brenmoor::util::atomic_write(env_file, "KELTO_FERNET_KEY=k\nKELTO_BACKUP_DIR=/old\n", 0640);
  ScopedEnv env{{"KELTO_COMPOSE_DIR", " " + compose.path.string() + " "},
                {"KELTO_DOCKER_SOCK", "/tmp/no-such-engine.sock"},
                {"KELTO_BACKUP_DIR", "/before"},
                {"KELTO_BACKUP_HOST_PATH", std::nullopt}};
  struct Case {
    const char* folder;
    bool ok;
    const char* key;
    const char* detail;
  };
  const Case cases[] = {
      {"   ", false, "Backup folder path is required.", ""},
      {"/srv/a\nKELTO_FERNET_KEY=x", false,
       "The folder path holds a character that the install configuration (.env) cannot keep.", ""},
      {"/srv/a:/etc", false, "The folder path holds a character that the container engine cannot bind.", ""},
      {"D:/a:b", false, "The folder path holds a character that the container engine cannot bind.", ""},
      {"\"D:\\Backups\\New\"", true, "backup_folder_saved_needs_recreate", "D:/Backups/New"},
  };
  for (const auto& c : cases) {
    const auto r = d::apply_backup_host_path(c.folder, true);
    EXPECT_EQ(r.ok, c.ok) << c.folder;
    EXPECT_EQ(r.message_key, c.key) << c.folder;
    EXPECT_EQ(r.detail, c.detail) << c.folder;
    EXPECT_FALSE(r.remounted);
    EXPECT_FALSE(r.remount_scheduled);
    EXPECT_EQ(r.patched_env.has_value(), c.ok) << c.folder;
  }
  EXPECT_EQ(brenmoor::util::read_file(env_file),
            "KELTO_FERNET_KEY=k\nKELTO_BACKUP_DIR=D:/Backups/New\nKELTO_BACKUP_HOST_PATH=D:/Backups/New\n");
  EXPECT_EQ(d::host_backup_path(), "D:/Backups/New");
  brenmoor::util::environment_overlay_clear();

  // No .env there: saved in the process only.
  fs::remove(env_file);
  const auto status = d::backup_host_apply_status();
  EXPECT_FALSE(status.can_patch_env);
  EXPECT_FALSE(status.can_remount);
  EXPECT_EQ(status.compose_dir, compose.path.string());
  const auto r = d::apply_backup_host_path("/srv/x");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.patched_env, false);
  EXPECT_FALSE(fs::exists(env_file));
  brenmoor::util::environment_overlay_clear();
}

TEST(DockerRebind, HelperContainerRebindsThePanelEndToEnd) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  const std::string image = t::panel_image(e, *e_sock);
  TempDir old_dir("old"), new_dir("new");
  const std::string name = sweep.add(t::unique_container_name("panel"));
  // The stand-in panel: the panel image, sleeping, with the socket and the backup folder bound.
  const std::string old_id = t::create_sleeper(
      e, name, {{"Binds", {*e_sock + ":/var/run/docker.sock", old_dir.path.string() + ":/app/backups"}}},
      {"KELTO_BACKUP_DIR=" + old_dir.path.string()}, image);
  e.start_container(name);

  ScopedEnv env{
      {"KELTO_DOCKER_SOCK", *e_sock}, {"KELTO_CONTAINER_NAME", name}, {"KELTO_COMPOSE_DIR", std::nullopt}};
  // While an operation runs the container is not recreated: refused before anything changes.
  d::set_running_operations_source([] { return std::vector<std::string>{"backup:shop", "migration:crm"}; });
  const auto busy = d::apply_backup_host_path(new_dir.path.string(), true);
  d::set_running_operations_source(nullptr);
  EXPECT_FALSE(busy.ok);
  EXPECT_FALSE(busy.remount_scheduled);
  EXPECT_EQ(busy.detail, "backup:shop, migration:crm");
  EXPECT_FALSE(exists(e, name + "-backup-rebind"));
  EXPECT_EQ(e.inspect_container(name)["Id"], old_id);
  EXPECT_NE(brenmoor::util::environment_get("KELTO_BACKUP_DIR").value_or(""), new_dir.path.string());

  const auto r = d::apply_backup_host_path(new_dir.path.string(), true);
  brenmoor::util::environment_overlay_clear();
  ASSERT_TRUE(r.ok) << r.remount_error;
  ASSERT_TRUE(r.remount_scheduled) << r.remount_error;
  EXPECT_FALSE(r.remounted);
  EXPECT_EQ(r.message_key, "backup_folder_remount_scheduled");

  // A second request while the helper runs is refused.
  const auto again = d::apply_backup_host_path(new_dir.path.string(), true);
  brenmoor::util::environment_overlay_clear();
  EXPECT_FALSE(again.remount_scheduled);
  EXPECT_NE(again.remount_error.find("already under way"), std::string::npos) << again.remount_error;

  const std::string helper = name + "-backup-rebind";
  const auto code = t::wait_exit(e, helper, 60);
  ASSERT_TRUE(code.has_value()) << t::container_logs(e, helper);
  EXPECT_EQ(*code, 0) << t::container_logs(e, helper);
  const auto helper_info = e.inspect_container(helper);
  EXPECT_EQ(helper_info["HostConfig"]["NetworkMode"], "none");
  EXPECT_EQ(binds_of(helper_info), (std::vector<std::string>{*e_sock + ":/var/run/docker.sock"}));

  const auto now = e.inspect_container(name);
  EXPECT_NE(now["Id"], old_id);
  EXPECT_TRUE(now["State"]["Running"].get<bool>());
  EXPECT_EQ(binds_of(now), (std::vector<std::string>{*e_sock + ":/var/run/docker.sock",
                                                     new_dir.path.string() + ":/app/backups"}));
  EXPECT_FALSE(exists(e, name + "-prebackupmount"));
  EXPECT_NE(t::container_logs(e, helper).find("docker backup bind remounted: " + name), std::string::npos);

  // A folder the new container cannot bind: the helper rolls back to the running old container.
  const fs::path file = new_dir.path / "a-file";
  std::ofstream(file) << "x";
  const std::string current = now["Id"];
  const auto bad = d::apply_backup_host_path(file.string(), true);
  brenmoor::util::environment_overlay_clear();
  ASSERT_TRUE(bad.remount_scheduled) << bad.remount_error;
  const auto bad_code = t::wait_exit(e, helper, 60);
  ASSERT_TRUE(bad_code.has_value());
  EXPECT_EQ(*bad_code, 1) << t::container_logs(e, helper);
  const auto kept = e.inspect_container(name);
  EXPECT_EQ(kept["Id"], current);
  EXPECT_TRUE(kept["State"]["Running"].get<bool>());
  EXPECT_NE(t::container_logs(e, helper).find("backup remount failed; rolling back " + name),
            std::string::npos);
}

TEST(DockerRebind, StatusSeesTheEngineAndTheHelperNeedsItsInputs) {
  BRENMOOR_REQUIRE_DOCKER(e);
  {
    ScopedEnv env{{"KELTO_DOCKER_SOCK", " " + *e_sock + " "}, {"KELTO_COMPOSE_DIR", std::nullopt}};
    const auto s = d::backup_host_apply_status();
    EXPECT_TRUE(s.can_remount);
    EXPECT_FALSE(s.can_patch_env);
    EXPECT_EQ(s.compose_dir, "");
  }
  // The helper's side of the program with its inputs missing does nothing and says so (2).
  struct Case {
    const char* env;
    int status;
  };
  const Case cases[] = {{"KELTO_REBIND_TARGET= KELTO_REBIND_HOST_PATH=/x", 2},
                        {"KELTO_REBIND_TARGET=x KELTO_REBIND_HOST_PATH='  '", 2}};
  for (const auto& c : cases) {
    const std::string cmd = std::string("env -i ") + c.env + " KELTO_DOCKER_SOCK=/nonexistent '" +
                            t::brenmoor_binary().string() + "' --rebind-backup-folder >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << c.env;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.env;
  }
}
