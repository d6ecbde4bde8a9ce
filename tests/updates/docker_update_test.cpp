// The container image update against the real engine and the loopback registry: the pull proven by
// its digest, the .env edit, the helper container that runs the built program in swap mode, and the
// swap with its rollback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/version_info.h"
#include "docker/running_operations.h"
#include "docker_fixture.h"
#include "support/scoped_env.h"
#include "updates/app_updater.h"
#include "util/environment.h"
#include "util/files.h"

namespace t = brenmoor::testing;
namespace up = brenmoor::updates;
namespace fs = std::filesystem;
using brenmoor::testing::ScopedEnv;
using nlohmann::json;

namespace {

// The distribution is fixed at first use: this program plays a container installation.
struct DockerDistribution : ::testing::Environment {
  void SetUp() override { brenmoor::base::env_set("KELTO_DISTRIBUTION", "docker"); }
};
const auto* const kDist = ::testing::AddGlobalTestEnvironment(new DockerDistribution);

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/updates-docker-XXXXXX";
    path = ::mkdtemp(tmpl);
    fs::permissions(path, fs::perms::all, fs::perm_options::replace);  // the helper's user writes here
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool exists(const brenmoor::docker::DockerEngine& e, const std::string& name) {
  try {
    e.inspect_container(name);
    return true;
  } catch (const brenmoor::docker::DockerEngineError&) {
    return false;
  }
}

// The panel image under a release tag in the loopback registry; returns its registry digest.
std::string push_release(const std::string& sock, const std::string& image, const std::string& repo,
                         const std::string& tag) {
  const std::string api = "curl -sS --unix-socket " + sock + " -X POST ";
  const std::string tag_cmd = api + "'http://localhost/v1.41/images/" + image + "/tag?repo=" + repo + "&tag=" + tag +
                              "' >/dev/null";
  if (std::system(tag_cmd.c_str()) != 0) throw std::runtime_error("tag failed");
  const std::string push = api + "-H 'X-Registry-Auth: e30=' 'http://localhost/v1.41/images/" + repo +
                           "/push?tag=" + tag + "' >/dev/null";
  if (std::system(push.c_str()) != 0) throw std::runtime_error("push failed");
  const brenmoor::docker::DockerEngine e(sock, 60);
  const json info = e.inspect_image(repo + ":" + tag);
  for (const auto& d : info["RepoDigests"]) {
    const std::string s = d.get<std::string>();
    if (s.rfind(repo + "@sha256:", 0) == 0) return s.substr(s.find("@sha256:") + 8);
  }
  throw std::runtime_error("no registry digest after the push");
}

}  // namespace

TEST(UpdateDockerSwap, SwapReplacesTheContainerOrRollsBack) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  const std::string name = sweep.add(t::unique_container_name("upd-swap"));
  sweep.add(name + "-preupdate");
  t::create_sleeper(e, name);
  e.start_container(name);
  // A leftover of an earlier failed swap is removed first.
  t::create_sleeper(e, name + "-preupdate");
  const std::string old_id = e.inspect_container(name)["Id"];

  // The install's .env names the new image only once the new container runs.
  TempDir compose;
  const fs::path env_file = compose.path / ".env";
  const std::string env_before = "KELTO_FERNET_KEY=keep-me\nKELTO_IMAGE=old:1\n";
  brenmoor::util::atomic_write(env_file, env_before, 0600);

  // An image the engine does not have: the create fails and the old container runs again.
  EXPECT_EQ(up::_swap_container(e, name, t::docker_test_registry() + "/brenmoor-test/none:9", env_file.string()), 1);
  json now = e.inspect_container(name);
  EXPECT_EQ(now["Id"], old_id);
  EXPECT_TRUE(now["State"]["Running"].get<bool>());
  EXPECT_FALSE(exists(e, name + "-preupdate"));
  EXPECT_EQ(brenmoor::util::read_file(env_file), env_before) << "a rolled-back swap leaves .env as it was";

  const std::string next = t::docker_test_registry() + "/brenmoor-test/busybox:1";
  e.pull_image(next);
  EXPECT_EQ(up::_swap_container(e, name, next, env_file.string()), 0);
  EXPECT_EQ(brenmoor::util::read_file(env_file), "KELTO_FERNET_KEY=keep-me\nKELTO_IMAGE=" + next + "\n");
  now = e.inspect_container(name);
  EXPECT_NE(now["Id"], old_id);
  EXPECT_TRUE(now["State"]["Running"].get<bool>());
  EXPECT_EQ(now["Config"]["Image"], next);
  EXPECT_FALSE(exists(e, name + "-preupdate"));
}

TEST(UpdateDockerSwap, HelperEnvironmentIsRequired) {
  ScopedEnv env{{"KELTO_UPDATE_IMAGE", "   "}, {"KELTO_UPDATE_LOG", std::nullopt}};
  EXPECT_EQ(up::docker_recreate_main(), 2);
}

TEST(UpdateDockerImage, PulledImageIsProvenSwappedByTheHelperAndLogged) {
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  const std::string panel = t::panel_image(e, *e_sock);
  const std::string repo = t::docker_test_registry() + "/brenmoor-upd";
  const std::string digest = push_release(*e_sock, panel, repo, "1.0.99");
  TempDir compose, logs;
  const std::string env_before = "KELTO_FERNET_KEY=keep-me\nKELTO_IMAGE=old:1\n";
  brenmoor::util::atomic_write(compose.path / ".env", env_before, 0600);

  // The stand-in panel: sleeping, the engine socket and the log folder bound.
  const std::string name = sweep.add(t::unique_container_name("upd-panel"));
  sweep.add(name + "-preupdate");
  sweep.add(up::UPDATE_HELPER_NAME);
  t::create_sleeper(e, name, {{"Binds", {*e_sock + ":/var/run/docker.sock", logs.path.string() + ":/logs-upd"}}});
  e.start_container(name);
  const std::string old_id = e.inspect_container(name)["Id"];
  ScopedEnv env{{"KELTO_DOCKER_SOCK", *e_sock},
                {"KELTO_CONTAINER_NAME", name},
                {"KELTO_COMPOSE_DIR", compose.path.string()},
                {"KELTO_TEMP_DIR", compose.path.string()}};
  up::set_update_log_dir("/logs-upd");

  // A digest that is not the pulled image's: refused before anything changes.
  const json wrong = {{"docker", {{"image", repo + ":1.0.99"}, {"sha256", std::string(64, 'a')}}}};
  EXPECT_THROW(up::_run_docker(wrong), up::ChecksumMismatch);
  EXPECT_EQ(brenmoor::util::read_file(compose.path / ".env"), env_before);
  EXPECT_FALSE(exists(e, up::UPDATE_HELPER_NAME));
  // No digest at all: refused too.
  EXPECT_THROW(up::_run_docker(json{{"docker", {{"image", repo + ":1.0.99"}}}}), up::UpdateError);
  // The running version on offer is a no-op, a chosen older target is not.
  try {
    up::_run_docker(json{{"docker", {{"image", repo + ":" + brenmoor::base::APP_VERSION}, {"sha256", digest}}}});
    ADD_FAILURE();
  } catch (const up::UpdateError& err) {
    EXPECT_EQ(err.reason_key(), "update_not_newer");
  }

  // While a backup, restore or migration runs nothing is swapped, and the refusal names it.
  brenmoor::docker::set_running_operations_source([] { return std::vector<std::string>{"restore:shop"}; });
  try {
    up::_run_docker(json{{"docker", {{"image", repo + ":1.0.99"}, {"sha256", digest}}}});
    ADD_FAILURE() << "an update ran while a restore did";
  } catch (const up::UpdateError& err) {
    EXPECT_EQ(err.reason_key(), "update_jobs_running");
    EXPECT_NE(std::string(err.what()).find("restore:shop"), std::string::npos) << err.what();
  }
  brenmoor::docker::set_running_operations_source(nullptr);
  EXPECT_FALSE(exists(e, up::UPDATE_HELPER_NAME));
  EXPECT_EQ(brenmoor::util::read_file(compose.path / ".env"), env_before);

  up::_run_docker(json{{"docker", {{"image", repo + ":1.0.99"}, {"sha256", digest}}}});
  const std::string pinned = repo + "@sha256:" + digest;
  const json helper = e.inspect_container(up::UPDATE_HELPER_NAME);
  EXPECT_EQ(helper["HostConfig"]["NetworkMode"], "none");

  // The helper swaps the panel's container for one on the new image, with the old configuration.
  // Mid-swap the name is briefly free (old one renamed, new one not yet made): keep looking.
  json now;
  for (int i = 0; i < 300; ++i) {
    try {
      now = e.inspect_container(name);
      if (now["Id"] != old_id && now["State"]["Running"] == true && !exists(e, name + "-preupdate")) break;
    } catch (const std::exception&) {
      now = json::object();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(now.contains("Id")) << "no container named " << name << " after the swap";
  EXPECT_NE(now["Id"], old_id);
  EXPECT_EQ(now["Config"]["Image"], pinned);
  EXPECT_TRUE(now["State"]["Running"].get<bool>());
  EXPECT_FALSE(exists(e, name + "-preupdate"));
  // The helper named the new image in .env once its container ran; nothing else changed.
  const std::string env_after = brenmoor::util::read_file(compose.path / ".env");
  EXPECT_EQ(env_after, "KELTO_FERNET_KEY=keep-me\nKELTO_IMAGE=" + pinned + "\n");
  std::string log;
  for (int i = 0; i < 50 && log.find("docker in-app update") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code ec;
    if (fs::exists(logs.path / "in-app-update.log", ec)) log = brenmoor::util::read_file(logs.path / "in-app-update.log");
  }
  EXPECT_NE(log.find("docker in-app update: " + name + " -> " + pinned), std::string::npos) << log;
  // The work folders are gone.
  EXPECT_TRUE(fs::is_empty(compose.path / "updates"));
}
