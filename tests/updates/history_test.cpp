/*
 * Exercises the update history from recording to use: record_version_seen writes entries,
 * load_update_history reads them back newest first, and the list and status calls build on what
 * was stored. Where the recorder would not produce a shape, a test writes the JSON file itself
 * through write(). The literal 1.0.64 stands for the running version, so those expectations move
 * together with base::APP_VERSION.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "base/version_info.h"
#include "updates/update_channel.h"
#include "updates/update_checker.h"
#include "updates_fixture.h"

using namespace brenmoor;
using namespace brenmoor::updates;
namespace fs = std::filesystem;

using UpdateHistory = brenmoor::testing::UpdatesTest;

namespace {

// An ofstream does not create folders, hence the first call. Binary mode keeps bytes such as a
// byte-order mark or \xff as given, and the temporary stream closes at the end of its statement,
// so the file is complete before the reader opens it.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Joins both key fields, as in "1.0.65/beta", so one vector comparison checks content and order
// together; a missing field shows up as "?".
std::vector<std::string> versions_of(const std::vector<OJson>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("version", "?") + "/" + e.value("channel", "?"));
  return out;
}

}  // namespace

TEST_F(UpdateHistory, BlankVersionTouchesNothing) {
  // The folder goes first, so finding it afterwards would prove that the blank recording created
  // it.
  fs::remove_all(root_ / "pd");
  record_version_seen("   ", "beta");
  EXPECT_FALSE(fs::exists(root_ / "pd"));
}

TEST_F(UpdateHistory, RecordingsReplaceSameVersionAndChannelOnly) {
  record_version_seen("1.0.65", "beta", OJson{{"sha256", "aa"}});
  record_version_seen("1.0.65", "stable");
  record_version_seen("1.0.65beta", "beta");
  // Trimming and lower-casing turn this into 1.0.65 on beta, the key of the first recording. It
  // replaces that entry and moves to the front, while 1.0.65beta and the stable entry stay.
  record_version_seen(" 1.0.65 ", "BETA ", OJson(), OJson{{"image", "x:1.0.65"}});
  const auto h = load_update_history();
  EXPECT_EQ(versions_of(h), (std::vector<std::string>{"1.0.65/beta", "1.0.65beta/beta", "1.0.65/stable"}));
  EXPECT_EQ(h[0]["docker"], OJson({{"image", "x:1.0.65"}}));
  // A null windows argument is stored as an empty object; the "aa" of the replaced entry is not
  // carried over.
  EXPECT_EQ(h[0]["windows"], OJson::object());
  EXPECT_TRUE(h[0]["recorded_at"].get<std::string>().find('T') == 10);
}

TEST_F(UpdateHistory, ChecksumIsNeverReplacedByAnEmptyOne) {
  const std::string sum(64, 'a');
  record_version_seen(base::APP_VERSION, "stable", OJson{{"filename", "f.exe"}, {"sha256", sum}});
  ensure_current_in_history("stable");  // the built names carry sha256 ""
  const auto h = load_update_history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["windows"]["sha256"], sum);
  EXPECT_EQ(h[0]["windows"]["filename"], std::string("Brenmoor-Setup-") + base::APP_VERSION + ".exe");
}

// Thirteen recordings exceed the limit by one: 2.0.1, recorded first, drops out, which leaves
// 2.0.13 at the front and 2.0.2 at the back.
TEST_F(UpdateHistory, KeepsTheTwelveNewest) {
  for (int i = 1; i <= 13; ++i) record_version_seen("2.0." + std::to_string(i), "stable");
  const auto h = load_update_history();
  ASSERT_EQ(h.size(), 12u);
  EXPECT_EQ(h.front()["version"], "2.0.13");
  EXPECT_EQ(h.back()["version"], "2.0.2");
}

TEST_F(UpdateHistory, ExactFileFormat) {
  std::vector<OJson> entries;
  OJson e = OJson::object();
  e["version"] = "1.0.1";
  e["channel"] = "stable";
  e["windows"] = OJson::object();
  e["docker"] = {{"note", "zażółć 😀 \"q\"\n"}};
  e["list"] = OJson::array();
  entries.push_back(e);
  save_update_history(entries);
  EXPECT_EQ(util::read_file(history_file()),
            "{\n  \"versions\": [\n    {\n      \"version\": \"1.0.1\",\n      \"channel\": \"stable\",\n"
            "      \"windows\": {},\n      \"docker\": {\n        \"note\": "
            "\"za\\u017c\\u00f3\\u0142\\u0107 \\ud83d\\ude00 \\\"q\\\"\\n\"\n      },\n      \"list\": []\n"
            "    }\n  ]\n}");
}

// Unusable content must give an empty history rather than an exception. In the bare array the 5 is
// skipped and the two objects remain. A byte-order mark makes the history unreadable here,
// although the manifest fetch accepts one.
TEST_F(UpdateHistory, ReaderTable) {
  struct Case {
    const char* name;
    std::string content;
    size_t entries;
  };
  const Case cases[] = {
      {"bare array", R"([{"version":"1.0.1"},5,{"version":"1.0.2"}])", 2},
      {"byte-order mark", "\xEF\xBB\xBF{\"versions\":[{\"version\":\"1\"}]}", 0},
      {"text top value", "\"x\"", 0},
      {"number top value", "7", 0},
      {"versions not an array", R"({"versions":{}})", 0},
      {"invalid JSON", "{", 0},
      {"not UTF-8", "[{\"version\":\"\xff\"}]", 0},
  };
  for (const auto& c : cases) {
    write(history_file(), c.content);
    EXPECT_EQ(load_update_history().size(), c.entries) << c.name;
  }
}

// Of the seven entries, stable keeps three: 1.0.64beta, 1.0.61 (no channel counts as stable) and
// the number 1.5 as text. Blank and null versions drop out. The running version is put in front
// although the file lacks it, and the rest keep file order.
TEST_F(UpdateHistory, InstallableVersionsOfAChannel) {
  write(history_file(), R"({"versions":[
    {"version":"1.0.60","channel":"beta"},
    {"version":"1.0.64beta","channel":"stable"},
    {"version":"1.0.61"},
    {"version":"  ","channel":"stable"},
    {"version":null,"channel":"stable"},
    {"version":1.5,"channel":"stable","windows":{"sha256":"ab"}},
    {"version":"1.0.62","channel":"Beta"}]})");
  const auto list = list_installable_versions("stable");
  std::vector<std::string> got;
  for (const auto& r : list) got.push_back(r["version"].get<std::string>() + (r["is_current"] == true ? "*" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"1.0.64*", "1.0.64beta*", "1.0.61", "1.5"}));
  EXPECT_EQ(list[0]["windows"]["filename"], "Brenmoor-Setup-1.0.64.exe");
  // The stored object is passed through as it is, without a built file name, unlike the entry
  // added for the running version.
  EXPECT_EQ(list[3]["windows"], OJson({{"sha256", "ab"}}));
  // "Beta" with a capital is listed under beta but not replaced by a recording on "beta".
  record_version_seen("1.0.62", "beta");
  const auto beta = list_installable_versions("beta");
  int n = 0;
  for (const auto& r : beta) n += r["version"] == "1.0.62";
  EXPECT_EQ(n, 2);
}

TEST_F(UpdateHistory, OnlyTheRunningVersionWhenTheChannelHasNone) {
  record_version_seen("1.0.70", "beta");
  const auto list = list_installable_versions("stable");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["version"], base::APP_VERSION);
  EXPECT_EQ(list[0]["is_current"], true);
}

TEST(UpdateArtifacts, NamesOfAVersion) {
  const OJson a = artifact_urls_for_version("beta", " 1.0.65 ", " Docker ");
  EXPECT_EQ(a["version"], "1.0.65");
  EXPECT_EQ(a["distribution"], "docker");
  EXPECT_EQ(a["windows"]["download_url"], releases_base_url("beta") + "/Brenmoor-Setup-1.0.65.exe");
  EXPECT_EQ(a["docker"]["compose_package_url"], releases_base_url("beta") + "/docker/Brenmoor-Docker-1.0.65.zip");
  EXPECT_EQ(a["docker"]["pull_command"], std::string("docker pull ") + base::DEFAULT_DOCKER_REGISTRY_IMAGE + ":1.0.65");
  EXPECT_EQ(a["docker"]["sha256"], "");
  EXPECT_EQ(artifact_urls_for_version("stable", "1.0.65beta")["docker"]["filename"], "Brenmoor-Docker-1.0.65beta.zip");
  // Digits and one dot, 120001 characters long: the length alone must lead to the ordinary
  // "Invalid version", not to a crash or another exception type.
  const std::string huge = std::string(60000, '1') + "." + std::string(60000, '2');
  for (const std::string bad : {std::string("V1.0.65"), std::string("1"), std::string("x1"), std::string(""), huge}) {
    try {
      artifact_urls_for_version("stable", bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid version");
    }
  }
}

TEST_F(UpdateHistory, TargetedStatusTakesTheRecordedChecksum) {
  record_version_seen("1.0.60", "stable", OJson{{"sha256", "abc"}});
  // The recording holds just a checksum, so the file name is built from the version and the two
  // are merged. Although 1.0.60 is older than the running version, update_available is true; it is
  // false when the target is the running version itself.
  const OJson st = build_status_for_version("1.0.60", "stable");
  EXPECT_EQ(st["windows"]["sha256"], "abc");
  EXPECT_EQ(st["windows"]["filename"], "Brenmoor-Setup-1.0.60.exe");
  EXPECT_EQ(st["target_version"], "1.0.60");
  EXPECT_EQ(st["allow_downgrade"], true);
  EXPECT_EQ(st["update_available"], true);
  EXPECT_EQ(st.size(), 12u);
  EXPECT_EQ(build_status_for_version(base::APP_VERSION, "stable")["update_available"], false);
  EXPECT_THROW(build_status_for_version("x1", "stable"), std::invalid_argument);
}
