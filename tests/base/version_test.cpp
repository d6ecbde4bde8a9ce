/*
 * Checks how a version text is stripped and rebuilt for a channel, and how the feature and
 * distribution channels are worked out. Detection reads environment variables and files, so those
 * tests first put both into a known state. The feature channel is looked for in the environment,
 * then in the program folder's file, the working folder's file and the manifest address, and is
 * stable when none of them gives an answer. One test also changes the working folder of the whole
 * process and has to set it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/platform.h"
#include "support/scoped_env.h"
#include "base/version_info.h"
#include "util/files.h"

namespace fs = std::filesystem;
using namespace brenmoor;
using namespace brenmoor::base;
using brenmoor::testing::ScopedEnv;

TEST(Version, BaseVersionAndChannels) {
  struct Case {
    const char* in;
    const char* base;
  };
  // The ending beta goes in either letter case, with or without a hyphen, and so do outer blanks.
  // After a dot it is part of the version and stays. An empty text stands for the program's own
  // version, 1.0.64.
  const Case cases[] = {{"1.0.52beta", "1.0.52"},
                        {"1.0.52-beta", "1.0.52"},
                        {"1.0.52BETA", "1.0.52"},
                        {"1.0.52-Beta", "1.0.52"},
                        {"1.0.52.beta", "1.0.52.beta"},
                        {"  1.0.52beta ", "1.0.52"},
                        {"", "1.0.64"},
                        {"1.0.52", "1.0.52"}};
  for (const auto& c : cases) EXPECT_EQ(base_version(c.in), c.base) << c.in;

  struct Ch {
    const char* channel;
    const char* base;
    const char* out;
  };
  // The base is stripped before the channel's ending is added, so "1.0.52-beta" gives "1.0.52beta"
  // and not a doubled ending. An unknown channel such as nightly gets the plain version.
  const Ch chs[] = {{"beta", "1.0.52", "1.0.52beta"},   {"beta", "1.0.52-beta", "1.0.52beta"},
                    {"stable", "1.0.52beta", "1.0.52"}, {" BETA ", "1.0.52", "1.0.52beta"},
                    {"nightly", "1.0.52", "1.0.52"},    {"beta", "", "1.0.64beta"}};
  for (const auto& c : chs)
    EXPECT_EQ(version_for_channel(c.channel, c.base), c.out) << c.channel << " " << c.base;
}

// The program folder's channel file is put aside for the test (and back afterwards), so every
// check runs wherever the binary lies.
class ProgramChannelFile {
 public:
  // The content is read before the file is removed, as the destructor has nothing else to restore
  // it from.
  ProgramChannelFile() : path_(platform::program_dir() / _FEATURE_CHANNEL_FILE) {
    if (fs::exists(path_)) {
      saved_ = util::read_file(path_);
      fs::remove(path_);
    }
  }
  // Also runs when a check has ended the test early. The error code keeps a missing file from
  // throwing here, and whatever the test wrote is gone before the saved text returns.
  ~ProgramChannelFile() {
    std::error_code ec;
    fs::remove(path_, ec);
    if (saved_) util::atomic_write(path_, *saved_);
  }
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the next detection reads it.
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  void remove() { fs::remove(path_); }

 private:
  fs::path path_;
  // Empty means there was no file, which differs from a file with no text: only the latter is
  // written back.
  std::optional<std::string> saved_;
};

TEST(Version, FeatureChannelDetection) {
  auto cwd = util::ScopedTempPath::folder();
  auto old = fs::current_path();
  // A fresh, empty folder keeps a channel file lying in the real working folder out of the checks.
  fs::current_path(cwd.path());
  ProgramChannelFile program_file;
  ScopedEnv env{{"KELTO_FEATURE_CHANNEL", std::nullopt}, {"KELTO_UPDATE_MANIFEST_URL", std::nullopt}};
  EXPECT_EQ(detect_feature_channel(), "stable");
  EXPECT_EQ(display_version(), "1.0.64");
  // Blank lines, blanks and letter case in the file must not matter.
  std::ofstream(cwd.path() / "feature_channel.txt") << "\n  Beta \n";
  EXPECT_EQ(detect_feature_channel(), "beta");
  EXPECT_EQ(display_version(), "1.0.64beta");
  // The program folder's file comes before the working folder's.
  program_file.write("stable");
  EXPECT_EQ(detect_feature_channel(), "stable");
  program_file.remove();
  // An unknown text in the file falls through to the manifest address.
  std::ofstream(cwd.path() / "feature_channel.txt") << "nightly";
  // The BETA folder in the path decides here, whatever its letter case.
  env.set("KELTO_UPDATE_MANIFEST_URL", "https://x.example/Releases/BETA/release_manifest.json");
  EXPECT_EQ(detect_feature_channel(), "beta");
  env.set("KELTO_UPDATE_MANIFEST_URL", "https://x.example/releases/release_manifest.json");
  EXPECT_EQ(detect_feature_channel(), "stable");
  std::ofstream(cwd.path() / "feature_channel.txt") << "stable";
  // The environment comes first; an unknown value there is ignored.
  env.set("KELTO_FEATURE_CHANNEL", " BeTa ");
  EXPECT_EQ(detect_feature_channel(), "beta");
  env.set("KELTO_FEATURE_CHANNEL", "other");
  EXPECT_EQ(detect_feature_channel(), "stable");
  // Must come before cwd is destroyed at the end of the test, or the process would be left in its
  // temporary folder.
  fs::current_path(old);
}

TEST(Version, DistributionChannel) {
  auto dir = util::ScopedTempPath::folder();
  fs::path mark = dir.path() / "dockerenv";
  ScopedEnv env{{"KELTO_DISTRIBUTION", std::nullopt}, {"KELTO_IN_DOCKER", std::nullopt}};
  struct Case {
    std::optional<std::string> dist, in_docker;
    bool mark;
    const char* want;
  };
  // The marker file wins even over an explicit "windows". KELTO_IN_DOCKER counts for " 1 " but not
  // for "true", and with no sign of a container the answer is windows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "windows"}, {" Container ", std::nullopt, false, "docker"},
      {"DOCKER", std::nullopt, false, "docker"},      {"windows", std::nullopt, true, "docker"},
      {std::nullopt, "true", false, "windows"},       {std::nullopt, " 1 ", false, "docker"},
  };
  for (const auto& c : cases) {
    // Clears the marker of the round before, which would otherwise turn the later cases into
    // docker.
    fs::remove(mark);
    if (c.mark) std::ofstream(mark) << "";
    env.set("KELTO_DISTRIBUTION", c.dist);
    env.set("KELTO_IN_DOCKER", c.in_docker);
    EXPECT_EQ(detect_distribution_channel(mark.string()), c.want)
        << c.dist.value_or("-") << c.in_docker.value_or("-");
  }
}

TEST(Version, ModuleValues) {
  // The same number is written out in the tests above, so a new version means changing those too.
  EXPECT_STREQ(APP_VERSION, "1.0.64");
  EXPECT_EQ(BUNDLED_PG_MAJORS.front(), 9);
  EXPECT_EQ(BUNDLED_PG_MAJORS.back(), 17);
  EXPECT_EQ(SUPPORTED_BACKUP_ENGINES.size(), 3u);
}
