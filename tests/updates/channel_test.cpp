/*
 * Checks how a channel word is reduced to "stable" or "beta", looked up across several stores,
 * saved, and written into a compose folder's .env. Lookups take a reader function, so a test hands
 * over the stored setting directly, while the other stores are real files and environment
 * variables. Those keep what earlier steps wrote, so within a test the order of the steps matters.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/version_info.h"
#include "updates/update_channel.h"
#include "updates_fixture.h"
#include "util/environment.h"

using namespace brenmoor;
using namespace brenmoor::updates;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of its statement, so the data can be read back as soon as
// this returns. Opening truncates, so a second write to the same path replaces the first.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The reader ignores which setting it is asked for and gives its own copy of v; nullopt plays a
// setting that was never stored.
SettingReader fixed(std::optional<std::string> v) {
  return [v](const std::string&, const std::string&) { return v; };
}

}  // namespace

using UpdateChannel = brenmoor::testing::UpdatesTest;

TEST(UpdateChannelRules, NormalizeTable) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  // Blanks around the word and its case are dropped, then the whole word has to match: " bEtA\n"
  // gives "beta", but "betax" and "beta." fall back to "stable".
  const Case cases[] = {{std::nullopt, "stable"}, {"", "stable"},      {"   ", "stable"},
                        {"BETA", "beta"},        {" bEtA\n", "beta"},  {"Stable", "stable"},
                        {"preview", "stable"},   {"betax", "stable"}, {"beta.", "stable"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_channel(c.in), c.out) << c.in.value_or("<none>");
}

TEST(UpdateChannelRules, Addresses) {
  const std::string base = base::RELEASE_PAGE_URL();
  EXPECT_EQ(releases_base_url("beta"), base + "/releases/beta");
  EXPECT_EQ(manifest_url_for_channel(" BETA "), base + "/releases/beta/release_manifest.json");
  // An unknown word counts as stable, whose manifest lies directly under /releases with no channel
  // folder.
  EXPECT_EQ(manifest_url_for_channel("other"), base + "/releases/release_manifest.json");
}

TEST_F(UpdateChannel, PersistedChannelOrder) {
  // No store at all: stable.
  EXPECT_EQ(get_persisted_channel(fixed(std::nullopt)), "stable");
  // The manifest hint is read lower-cased.
  env_.set("KELTO_UPDATE_MANIFEST_URL", "https://x/RELEASES/BETA/release_manifest.json");
  EXPECT_EQ(get_persisted_channel(fixed(std::nullopt)), "beta");
  // With the hint cleared, the next "beta" can only come from the file.
  env_.set("KELTO_UPDATE_MANIFEST_URL", nullptr);
  // A file in the working directory: mixed case, blanks and CR LF.
  write(fs::current_path() / "feature_channel.txt", "  BeTa\r\n");
  EXPECT_EQ(get_persisted_channel(fixed(std::nullopt)), "beta");
  // The environment beats the file, the setting beats the environment.
  env_.set("KELTO_FEATURE_CHANNEL", " Stable ");
  // The file still says "beta" here, so "stable" shows which of the two was taken.
  EXPECT_EQ(get_persisted_channel(fixed(std::nullopt)), "stable");
  EXPECT_EQ(get_persisted_channel(fixed("beta")), "beta");
  // A setting that is neither word, or a reader that fails, is passed over.
  EXPECT_EQ(get_persisted_channel(fixed("preview")), "stable");
  // The exception must not reach the caller. The environment still holds " Stable " and the file
  // "beta", so falling through to the file would show up as "beta".
  EXPECT_EQ(get_persisted_channel([](const std::string&, const std::string&) -> std::optional<std::string> {
              throw std::runtime_error("db down");
            }),
            "stable");
}

TEST_F(UpdateChannel, FileCandidatesSkipOtherWordsAndFolders) {
  // A file with an unknown word must not end the search as "stable"; the next candidate, under
  // pd/Brenmoor, still has its say.
  write(fs::current_path() / "feature_channel.txt", "preview");
  write(root_ / "pd" / "Brenmoor" / "feature_channel.txt", "beta");
  EXPECT_EQ(get_persisted_channel(fixed(std::nullopt)), "beta");
  fs::remove(fs::current_path() / "feature_channel.txt");
  // A folder now bears the candidate's name: the path exists but holds no word, and the lookup has
  // to move on without failing. The file had to be removed first, since create_directory does not
  // replace one.
  fs::create_directory(fs::current_path() / "feature_channel.txt");
  EXPECT_EQ(get_persisted_channel(fixed(std::nullopt)), "beta");
}

TEST_F(UpdateChannel, SaveWritesEveryStoreWithoutWriter) {
  const OJson r = set_persisted_channel(" BETA ");
  EXPECT_EQ(r["channel"], "beta");
  EXPECT_EQ(r["manifest_url"], manifest_url_for_channel("beta"));
  EXPECT_EQ(r["docker_env_patched"], false);
  EXPECT_EQ(r["note"], CHANNEL_NOTE);
  // Both file candidates get the bare normalised word, without a line break.
  EXPECT_EQ(util::read_file(fs::current_path() / "feature_channel.txt"), "beta");
  EXPECT_EQ(util::read_file(root_ / "pd" / "Brenmoor" / "feature_channel.txt"), "beta");
  // The process's own environment changes as well, so it agrees with the files for later lookups
  // in the same process.
  EXPECT_EQ(util::environment_get("KELTO_FEATURE_CHANNEL").value_or(""), "beta");
  EXPECT_EQ(util::environment_get("KELTO_UPDATE_MANIFEST_URL").value_or(""), manifest_url_for_channel("beta"));
  // No writer given: a stored "stable" stays and still wins.
  EXPECT_EQ(get_persisted_channel(fixed("stable")), "stable");
}

TEST_F(UpdateChannel, SaveGoesOnWhenTheWriterFails) {
  std::vector<std::string> seen;
  // The arguments are recorded before the throw, so the test can tell a writer that failed from
  // one that was not called.
  const OJson r = set_persisted_channel("anything", [&](const std::string& c, const std::string& k, const std::string& v) {
    seen = {c, k, v};
    throw std::runtime_error("db down");
  });
  // The writer gets the normalised word: "anything" has already become "stable".
  EXPECT_EQ((std::vector<std::string>{"app", "update_channel", "stable"}), seen);
  EXPECT_EQ(r["channel"], "stable");
  // The failed writer must not keep the file from being written.
  EXPECT_EQ(util::read_file(fs::current_path() / "feature_channel.txt"), "stable");
}

TEST_F(UpdateChannel, ComposeEnvPatchTable) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string m = manifest_url_for_channel("beta");
  // A key that is present is replaced on its own line, and a missing one is appended, the channel
  // before the manifest address. In the CR LF case only the address exists, so it stays on the
  // second line and the channel follows it. A line counts only when it starts with the exact key
  // and "=", so "export " in front or a blank before "=" leaves it alone and both keys are
  // appended.
  const Case cases[] = {
      {"replaces and keeps others", "A=1\nKELTO_FEATURE_CHANNEL=stable\n",
       "A=1\nKELTO_FEATURE_CHANNEL=beta\nKELTO_UPDATE_MANIFEST_URL=" + m + "\n"},
      {"no final line break", "A=1", "A=1\nKELTO_FEATURE_CHANNEL=beta\nKELTO_UPDATE_MANIFEST_URL=" + m + "\n"},
      {"empty file", "", "KELTO_FEATURE_CHANNEL=beta\nKELTO_UPDATE_MANIFEST_URL=" + m + "\n"},
      {"CR LF becomes LF", "A=1\r\nKELTO_UPDATE_MANIFEST_URL=old\r\n",
       "A=1\nKELTO_UPDATE_MANIFEST_URL=" + m + "\nKELTO_FEATURE_CHANNEL=beta\n"},
      {"look-alikes stay", "export KELTO_FEATURE_CHANNEL=stable\nKELTO_FEATURE_CHANNEL = stable\n",
       "export KELTO_FEATURE_CHANNEL=stable\nKELTO_FEATURE_CHANNEL = stable\nKELTO_FEATURE_CHANNEL=beta\n"
       "KELTO_UPDATE_MANIFEST_URL=" + m + "\n"},
      // Line breaks other than LF inside values are kept, never read as new lines.
      {"other breaks kept", "X=a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\nKELTO_FERNET_KEY=k\n",
       "X=a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\nKELTO_FERNET_KEY=k\nKELTO_FEATURE_CHANNEL=beta\n"
       "KELTO_UPDATE_MANIFEST_URL=" + m + "\n"},
  };
  for (const auto& c : cases) {
    env_.set("KELTO_COMPOSE_DIR", (root_ / "compose").string());
    write(root_ / "compose" / ".env", c.before);
    // An existing file counts as patched even when it was empty.
    EXPECT_TRUE(patch_docker_env_channel("beta")) << c.name;
    EXPECT_EQ(util::read_file(root_ / "compose" / ".env"), c.after) << c.name;
  }
}

TEST_F(UpdateChannel, ComposeEnvMissingGivesFalse) {
  env_.set("KELTO_COMPOSE_DIR", (root_ / "nowhere").string());
  EXPECT_FALSE(patch_docker_env_channel("beta"));
  // The patch must not create the folder either.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}
