#pragma once
// A private ProgramData folder and working directory per test, so the history file, the channel
// files and the compose .env of one test never meet another's.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "support/scoped_env.h"
#include "util/environment.h"
#include "util/files.h"

namespace brenmoor::testing {

class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brenmoor-updates-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(root_ / "cwd");
    std::filesystem::current_path(root_ / "cwd");
    env_.set("ProgramData", (root_ / "pd").string());
    env_.set("KELTO_FEATURE_CHANNEL", nullptr);
    env_.set("KELTO_UPDATE_MANIFEST_URL", nullptr);
    env_.set("KELTO_COMPOSE_DIR", nullptr);
    util::environment_overlay_clear();
    drop_program_channel_file();
  }
  void TearDown() override {
    drop_program_channel_file();
    util::environment_overlay_clear();
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Saving a channel also writes beside the test program; no test may see another's.
  static void drop_program_channel_file() {
    std::error_code ec;
    std::filesystem::remove(base::platform::program_dir() / "feature_channel.txt", ec);
  }
  std::filesystem::path history_file() const { return root_ / "pd" / "Brenmoor" / "update_history.json"; }

  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  ScopedEnv env_;
};

}  // namespace brenmoor::testing
