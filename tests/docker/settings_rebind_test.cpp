// The backup folder re-binding through the settings page of a panel in a container, against the
// real engine: the form writes .env, starts the helper, and the panel's container comes back with
// the new folder bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/settings/settings_fixture.h"
#include "docker_fixture.h"
#include "support/scoped_env.h"
#include "util/environment.h"
#include "util/files.h"

namespace t = brenmoor::testing;
namespace s = brenmoor::testing::settings;
namespace fs = std::filesystem;
using brenmoor::testing::ScopedEnv;

TEST(DockerSettingsForm, RebindsThePanelsBackupFolder) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_DOCKER(e);
  t::ContainerSweep sweep(e);
  const std::string image = t::panel_image(e, *e_sock);
  brenmoor::util::ScopedTempPath work = brenmoor::util::ScopedTempPath::folder({}, "settings-rebind-");
  const fs::path old_dir = work.path() / "old", new_dir = work.path() / "New";
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  fs::create_directories(work.path() / "compose");
  // The file starts without KELTO_BACKUP_HOST_PATH and with an unrelated key, so the comparison
  // after the post shows one line replaced, one appended and the rest untouched.
  brenmoor::util::atomic_write(work.path() / "compose" / ".env",
                               "KELTO_FERNET_KEY=keep\nKELTO_BACKUP_DIR=" + old_dir.string() + "\n", 0600);

  const std::string name = sweep.add(t::unique_container_name("page"));
  // The order of the binds matters: the last check reads the backup folder as Binds[1], after the
  // socket.
  const std::string old_id = t::create_sleeper(
      e, name, {{"Binds", {*e_sock + ":/var/run/docker.sock", old_dir.string() + ":/app/backups"}}}, {},
      image);
  e.start_container(name);
  ScopedEnv env{{"KELTO_IN_DOCKER", "1"},
                {"KELTO_DOCKER_SOCK", *e_sock},
                {"KELTO_CONTAINER_NAME", name},
                {"KELTO_COMPOSE_DIR", (work.path() / "compose").string()},
                {"KELTO_BACKUP_HOST_PATH", std::nullopt},
                {"KELTO_BACKUP_DIR", old_dir.string()}};
  s::Panel p(pg);
  const auto page = p.get("/settings", s::admin_session());
  ASSERT_EQ(page.status, 200);
  const auto box = page.body.find("id=\"docker-remount\"");
  ASSERT_NE(box, std::string::npos);
  // The text searched runs from the id to the tag's closing bracket, so a disabled attribute on a
  // later element does not count.
  EXPECT_EQ(page.body.substr(box, page.body.find('>', box) - box).find("disabled"), std::string::npos);

  const auto a = p.post(
      "/settings", s::admin_session(),
      {{"form_type", "docker_backup_host"}, {"backup_host_path", new_dir.string()}, {"apply_remount", "1"}});
  EXPECT_EQ(s::element_text(a.body, "repo-error"), "");
  EXPECT_NE(s::element_text(a.body, "repo-info").find("being recreated"), std::string::npos)
      << s::element_text(a.body, "repo-info");
  EXPECT_EQ(p.last_audit(),
            "docker_backup_host|true|Backup host path set to " + new_dir.string() + " remount=True");
  EXPECT_EQ(brenmoor::util::read_file(work.path() / "compose" / ".env"),
            "KELTO_FERNET_KEY=keep\nKELTO_BACKUP_DIR=" + new_dir.string() +
                "\nKELTO_BACKUP_HOST_PATH=" + new_dir.string() + "\n");

  const std::string helper = name + "-backup-rebind";
  // The answer to the post says "being recreated", so the swap may still be going on; the helper's
  // exit marks its end, and its log explains a failure.
  const auto code = t::wait_exit(e, helper, 60);
  ASSERT_TRUE(code.has_value()) << t::container_logs(e, helper);
  EXPECT_EQ(*code, 0) << t::container_logs(e, helper);
  const auto now = e.inspect_container(name);
  // Docker cannot change the binds of an existing container, so a successful change shows as a new
  // id under the same name.
  EXPECT_NE(now["Id"], old_id);
  EXPECT_TRUE(now["State"]["Running"].get<bool>());
  EXPECT_EQ(now["HostConfig"]["Binds"][1], new_dir.string() + ":/app/backups");
  brenmoor::util::environment_overlay_clear();
}
