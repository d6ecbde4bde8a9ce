// The manifest, the update status and the artifact download against a local HTTPS release site.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/version_info.h"
#include "https_server.h"
#include "updates/app_updater.h"
#include "updates/release_http.h"
#include "updates/update_checker.h"
#include "updates_fixture.h"
#include "util/background.h"
#include "util/crypto.h"

using namespace brenmoor;
using namespace brenmoor::updates;
using brenmoor::testing::release_site;
using brenmoor::testing::SiteAnswer;
namespace fs = std::filesystem;

namespace {

// The release site address is fixed at first use, so the site runs before any test.
struct SiteEnvironment : ::testing::Environment {
  void SetUp() override {
    // The trailing slash is deliberate: the manifest address expected further down has a single
    // slash after the port, so the setting must be normalised.
    base::env_set("KELTO_RELEASE_PAGE_URL", release_site().url() + "/");
    // Without this CA the client would refuse the site's certificate and each fetch would fail.
    _set_ca_file_for_tests(release_site().ca_file());
  }
};
// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kSite = ::testing::AddGlobalTestEnvironment(new SiteEnvironment);

const std::string kStable = "/releases/release_manifest.json";
const std::string kBeta = "/releases/beta/release_manifest.json";

// A status cached by an earlier test would hide the manifest a test sets, so the cache is dropped
// together with the site's answers.
class Site : public brenmoor::testing::UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    release_site().clear();
    reset_update_status_cache();
  }
  static void manifest(const std::string& path, const std::string& body) { release_site().set(path, {200, body}); }
};

struct Report {
  int pct;
  std::string message;
};

}  // namespace

using UpdateManifest = Site;
using UpdateDownload = Site;

// Whatever goes wrong, from the status code to the encoding or the nesting depth, the fetch
// reports nullopt and does not throw. Valid JSON is not enough: the top value must be an object.
TEST_F(UpdateManifest, FetchTable) {
  struct Case {
    const char* name;
    SiteAnswer answer;
    bool object;
  };
  const Case cases[] = {
      {"object", {200, R"({"latest_version":"1.0.65"})"}, true},
      {"byte-order mark", {200, "\xEF\xBB\xBF{\"latest_version\":\"1.0.65\"}"}, true},
      {"array", {200, "[1, 2]"}, false},
      {"not JSON", {200, "<html>"}, false},
      {"not UTF-8", {200, "{\"a\":\"\xff\"}"}, false},
      {"too deep", {200, std::string(100, '[') + std::string(100, ']')}, false},
      {"error status", {500, "{}"}, false},
  };
  for (const auto& c : cases) {
    release_site().set("/m.json", c.answer);
    EXPECT_EQ(_fetch_manifest(release_site().url() + "/m.json").has_value(), c.object) << c.name;
  }
  // A good answer is put in place first, so the refusals below come from the certificate or the
  // address and not from the content. Both servers share their answers.
  release_site().set("/m.json", {200, "{}"});
  EXPECT_EQ(_fetch_manifest(release_site().untrusted_url() + "/m.json"), std::nullopt) << "wrong CA";
  EXPECT_EQ(_fetch_manifest("http://example.invalid/m.json"), std::nullopt) << "plain http off loopback";
  EXPECT_EQ(_fetch_manifest("ftp://127.0.0.1/m.json"), std::nullopt);
}

// The server holds its answer for 14 seconds, so returning sooner proves that the client gave up
// by itself. The bound leaves about two seconds of slack over the limit in the test's name, and
// the test really takes that long.
TEST_F(UpdateManifest, FetchGivesUpAfterTwelveSeconds) {
  release_site().set("/slow.json", {200, "{\"latest_version\":\"2.0\"}", false, 0, 0, 14000});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_fetch_manifest(release_site().url() + "/slow.json"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(14));
}

// Plain http is accepted for loopback hosts alone, and the host has to match as a whole:
// 127.0.0.1.evil.com merely begins like one. The scheme is compared without regard to case, and an
// https address without a host is refused.
TEST(UpdateUrls, AllowedAddressTable) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {{"https://releases.example.com/x", true}, {"HTTPS://a", true},
                        {"http://127.0.0.1:8000/x", true},        {"http://localhost/x", true},
                        {"http://[::1]:9/x", true},               {"http://example.com/x", false},
                        {"http://127.0.0.1.evil.com/x", false},   {"http://user@127.0.0.1@evil/x", false},
                        {"file:///etc/passwd", false},            {"https://", false}};
  for (const auto& c : cases) EXPECT_EQ(_update_url_allowed(c.url), c.ok) << c.url;
}

TEST_F(UpdateManifest, StatusWithoutManifestIsCachedForAnHour) {
  // The channel tests of another binary write feature_channel.txt into this folder meanwhile.
  env_.set("KELTO_FEATURE_CHANNEL", "stable");
  // No answer is set, so the site returns 404. The status is still complete: the latest version
  // falls back to the current one and the artifact object is empty.
  OJson first = get_update_status();
  EXPECT_EQ(first["manifest_ok"], false);
  EXPECT_EQ(first["update_available"], false);
  EXPECT_EQ(first["downgrade_available"], false);
  EXPECT_EQ(first["latest_version"], first["current_version"]);
  EXPECT_EQ(first["windows"], OJson::object());
  EXPECT_EQ(first["manifest_url"], release_site().url() + kStable);
  EXPECT_EQ(first.size(), 14u);
  EXPECT_EQ(release_site().hits(kStable), 1);
  // Changing the returned object must not reach the cache. The second call makes no request, which
  // shows that a failed fetch is cached too, and still reports the real version. Passing true
  // skips the cache and brings the count to 2.
  first["current_version"] = "changed";
  const OJson second = get_update_status();
  EXPECT_EQ(release_site().hits(kStable), 1);
  EXPECT_EQ(second["current_version"], base::display_version());
  get_update_status(true);
  EXPECT_EQ(release_site().hits(kStable), 2);
}

TEST_F(UpdateManifest, StatusFromAManifest) {
  // The raw string needs the delimiter J because the text contains a closing parenthesis followed
  // by a quote, after alert(1), which would end a plain raw string.
  manifest(kStable, R"J({"latest_version":"1.0.65","release_notes_url":"javascript:alert(1)",
    "channels":{"windows":{"filename":"Brenmoor-Setup-1.0.66.exe","download_url":"https://x/a.exe",
                           "sha256":"  ABCDEF  "},
                "docker":{"sha256":"FF","image":"reg/app:1.0.66"}}})J");
  const OJson st = get_update_status(true);
  EXPECT_EQ(st["manifest_ok"], true);
  EXPECT_EQ(st["latest_version"], "1.0.65");
  // The artifacts name 1.0.66 while latest_version says 1.0.65; channel_version follows the
  // artifacts.
  EXPECT_EQ(st["channel_version"], "1.0.66");
  EXPECT_EQ(st["update_available"], true);
  EXPECT_EQ(st["release_url"], "") << "only http and https links are shown";
  EXPECT_EQ(st["windows"]["sha256"], "abcdef");
  EXPECT_EQ(st["windows"]["instructions_key"], "update_windows_instructions");
  EXPECT_EQ(st["docker"]["pull_command"], "docker pull reg/app:1.0.66");
  EXPECT_EQ(st["docker"]["sha256"], "ff");
  // The offered version went into the history with its checksum; it is a rollback target now.
  bool seen = false;
  for (const auto& r : st["rollback_versions"]) seen |= r["version"] == "1.0.66" && r["windows"]["sha256"] == "abcdef";
  EXPECT_TRUE(seen) << st["rollback_versions"].dump();
}

// Covers the flat keys windows_download_url and docker_image, which fill the same status fields as
// the nested channels object. Version 1.0.60 is below the running one, so it is offered as a
// downgrade and not as an update.
TEST_F(UpdateManifest, TopLevelFormsAndDowngrades) {
  manifest(kStable, R"({"latest_version":"1.0.60","windows_download_url":"https://x/Brenmoor-Setup-1.0.60.exe",
                        "docker_image":"reg/app:1.0.60"})");
  const OJson st = get_update_status(true);
  EXPECT_EQ(st["windows"]["download_url"], "https://x/Brenmoor-Setup-1.0.60.exe");
  EXPECT_EQ(st["docker"]["pull_command"], "docker pull reg/app:1.0.60");
  EXPECT_EQ(st["update_available"], false);
  EXPECT_EQ(st["downgrade_available"], true);
}

// With no artifacts to go by, the image is the registry image tagged with latest_version, and
// channel_version takes the same number.
TEST_F(UpdateManifest, WithoutAnImageTheRegistryImageOfTheLatestVersion) {
  manifest(kStable, R"({"latest_version":"1.0.65"})");
  const OJson st = get_update_status(true);
  EXPECT_EQ(st["docker"]["image"], base::DOCKER_REGISTRY_IMAGE() + ":1.0.65");
  EXPECT_EQ(st["docker"]["pull_command"], "docker pull " + base::DOCKER_REGISTRY_IMAGE() + ":1.0.65");
  EXPECT_EQ(st["channel_version"], "1.0.65");
}

TEST_F(UpdateManifest, EmptyObjectCountsAsNoManifest) {
  manifest(kStable, "{}");
  EXPECT_EQ(get_update_status(true)["manifest_ok"], false);
}

TEST_F(UpdateManifest, AChannelChangeReadsTheNewManifestAtOnce) {
  // Both manifests are in place from the start, so the channel setting alone decides which one is
  // read. The first status fills the cache, which is then reset after the switch; the single beta
  // hit shows where the next status came from.
  manifest(kStable, R"({"latest_version":"1.0.65"})");
  manifest(kBeta, R"({"latest_version":"1.0.70beta"})");
  EXPECT_EQ(get_update_status()["latest_version"], "1.0.65");
  set_persisted_channel("beta");
  reset_update_status_cache();
  const OJson st = get_update_status();
  EXPECT_EQ(st["update_channel"], "beta");
  EXPECT_EQ(st["latest_version"], "1.0.70beta");
  EXPECT_EQ(release_site().hits(kBeta), 1);
}

TEST_F(UpdateDownload, ProgressPartFileAndRename) {
  // The last value makes the site send the 1000 bytes in two writes of 500, so progress can be
  // reported along the way.
  release_site().set("/a/pkg.zip", {200, std::string(1000, 'x'), false, 0, 0, 0, "", 500});
  std::vector<Report> reports;
  const fs::path dest = root_ / "dl" / "pkg.zip";
  _download(release_site().url() + "/a/pkg.zip", dest, [&](int p, const std::string& m) { reports.push_back({p, m}); });
  EXPECT_EQ(util::read_file(dest), std::string(1000, 'x'));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  ASSERT_FALSE(reports.empty());
  // The download covers just the 5 to 85 part of the job's progress, so a message of 100% goes
  // with the value 85.
  EXPECT_EQ(reports.back().pct, 85);
  EXPECT_EQ(reports.back().message, "Downloading update… 100%");
  for (const auto& r : reports) EXPECT_TRUE(r.pct >= 5 && r.pct <= 85) << r.pct;
  // The finished file is readable and writable by its owner alone; the mask limits the comparison
  // to the ordinary permission bits.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdateDownload, RedirectsAndUnknownLengths) {
  release_site().set("/r", {302, "", false, 0, 0, 0, "/a/x.bin"});
  // Sent in chunks, so the length is unknown and no percentage can be worked out; the progress
  // callback must then stay silent while the file still arrives whole.
  release_site().set("/a/x.bin", {200, "hello", true});
  int calls = 0;
  const fs::path dest = root_ / "x.bin";
  _download(release_site().url() + "/r", dest, [&](int, const std::string&) { ++calls; });
  EXPECT_EQ(util::read_file(dest), "hello");
  EXPECT_EQ(calls, 0) << "no progress without Content-Length";
}

TEST_F(UpdateDownload, FailuresLeaveTheOldFileAndNoPartFile) {
  struct Case {
    const char* name;
    std::string path;
    SiteAnswer answer;
    long timeout;
  };
  // The cut transfer announces 200000 bytes and sends 100000, so a short body has to count as a
  // failure. The stalled one sends 10000 bytes and then pauses for 3 seconds, longer than its
  // timeout of 1.
  const Case cases[] = {
      {"404", "/missing", {404, "gone"}, 30},
      {"cut transfer", "/cut", {200, std::string(200000, 'y'), false, 100000}, 30},
      {"stalled transfer", "/stall", {200, std::string(20000, 'z'), false, 0, 3000}, 1},
  };
  for (const auto& c : cases) {
    release_site().set(c.path, c.answer);
    const fs::path dest = root_ / "keep.bin";
    // Written again for each case, so a file damaged by one failure cannot affect the next
    // comparison.
    std::ofstream(dest) << "old";
    try {
      // The query string is there to check the error text: the message names the address up to the
      // path and must leave out the token.
      _download(release_site().url() + c.path + "?token=secret", dest, nullptr, c.timeout);
      ADD_FAILURE() << c.name;
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.reason_key(), "update_download_failed") << c.name;
      EXPECT_EQ(std::string(e.what()).rfind("Download failed (" + release_site().url() + c.path + "): ", 0), 0u)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    EXPECT_EQ(util::read_file(dest), "old") << c.name;
    EXPECT_FALSE(fs::exists(dest.string() + ".part")) << c.name;
  }
}

// A process stop ends a download that would still take long: the stop never waits for it, and the
// old file stays with no part file left.
TEST_F(UpdateDownload, AProcessStopEndsTheDownloadAtOnce) {
  release_site().set("/slow", {200, std::string(200000, 's'), false, 0, 4000});
  const fs::path dest = root_ / "keep.bin";
  std::ofstream(dest) << "old";
  const auto t0 = std::chrono::steady_clock::now();
  // The wait of 300 ms lets the transfer get under way: the first 100000 bytes go out at once and
  // the server then pauses, so the stop meets a download waiting for data.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    util::background_work().refuse_new_work();  // what a process stop does first
  });
  try {
    _download(release_site().url() + "/slow", dest, nullptr, 30);
    ADD_FAILURE() << "the download ended normally";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.reason_key(), "update_download_failed");
    EXPECT_NE(std::string(e.what()).find("stopped"), std::string::npos) << e.what();
  }
  // Joined before reopening; in the other order the refusal could come last and stay in force for
  // later tests, since the background work is shared by the process.
  stopper.join();
  util::background_work().reopen();
  // The bound lies well above the 300 ms before the stop and well below the server's pause, so a
  // download that waited for the server would fail it. The timeout of 30 seconds cannot have ended
  // it either.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));  // the server stalls 4 s
  EXPECT_EQ(util::read_file(dest), "old");
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

TEST_F(UpdateDownload, ChecksumTable) {
  const fs::path f = root_ / "f.bin";
  std::ofstream(f) << "abc";
  const std::string sum = util::sha256_hex("abc");
  EXPECT_EQ(sha256_file(f), sum);
  // The second argument must not affect the digest.
  EXPECT_EQ(sha256_file(f, 1), sum);
  std::string padded(1, ' ');
  padded.append(sum).append(1, ' ');
  EXPECT_EQ(verify_sha256(f, padded), sum);
  std::string upper = sum;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_sha256(f, upper, true), sum);
  // With false as the last argument an empty checksum is accepted, and the call still returns the
  // digest it computed.
  EXPECT_EQ(verify_sha256(f, "", false), sum);
  try {
    verify_sha256(f, "", true);
    ADD_FAILURE();
  } catch (const ChecksumMismatch&) {
    ADD_FAILURE() << "a missing checksum is a refusal, not a mismatch";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "Manifest is missing SHA256 — refusing to run the installer.");
    EXPECT_EQ(e.reason_key(), "update_checksum_mismatch");
  }
  try {
    // Surrounding spaces and upper case are tolerated, but a "sha256:" prefix is not stripped: it
    // is compared as part of the value, so even the right digest behind it is a mismatch.
    verify_sha256(f, "sha256:" + sum, true);
    ADD_FAILURE();
  } catch (const ChecksumMismatch& e) {
    EXPECT_EQ(std::string(e.what()),
              "Checksum mismatch — installer was not run. expected=sha256:" + sum + " actual=" + sum);
  }
}

TEST(UpdateArtifacts, ReadersAndFileNames) {
  // Values of the wrong type read as empty: an array in place of the windows object still yields
  // all three keys, and the image 0 below becomes an empty string.
  EXPECT_EQ(parse_windows_artifact(OJson{{"windows", OJson::array()}}),
            (OJson{{"download_url", ""}, {"sha256", ""}, {"filename", ""}}));
  const OJson d = parse_docker_artifact(OJson{{"docker", {{"sha256", " AB "}, {"image", 0}, {"filename", " f.zip "}}}});
  EXPECT_EQ(d["sha256"], "ab");
  EXPECT_EQ(d["image"], "");
  EXPECT_EQ(d["filename"], "f.zip");
  struct Case {
    const char* filename;
    const char* url;
    const char* expected;
  };
  // The given name is reduced to what follows its last slash or backslash. If it is empty or "..",
  // the last part of the address is used without its query, and an address ending in a slash
  // leaves the default name.
  const Case cases[] = {{"", "https://x/y/Brenmoor-Setup-1.0.7.exe?a=1", "Brenmoor-Setup-1.0.7.exe"},
                        {"", "https://x/y/", "Brenmoor-Setup.exe"},
                        {"../x/pkg.zip", "", "pkg.zip"},
                        {"a\\b\\c.exe", "", "c.exe"},
                        {"..", "https://x/z.exe", "z.exe"}};
  for (const auto& c : cases)
    EXPECT_EQ(_artifact_file_name(c.filename, c.url, "Brenmoor-Setup.exe"), c.expected) << c.filename << c.url;
}
