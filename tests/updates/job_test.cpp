// The update job: its record, its refusals and the end of every run in the record.
#include <gtest/gtest.h>

#include <thread>

#include "base/version_info.h"
#include "https_server.h"
#include "updates/app_updater.h"
#include "updates/update_checker.h"
#include "updates_fixture.h"

using namespace brenmoor;
using namespace brenmoor::updates;
using brenmoor::testing::release_site;

namespace {

// Site answers, the cached status and the job record outlive a single test, so SetUp clears all
// three; a job left over from the previous test would otherwise be taken for this one's.
class Job : public brenmoor::testing::UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    release_site().clear();
    reset_update_status_cache();
    _reset_job_for_tests();
  }
  // Polls for about 6 seconds at most (300 rounds of 20 ms). Any status outside the four listed
  // counts as the end, so a new running state has to be added here or callers will get an
  // unfinished record.
  static OJson finished() {
    for (int i = 0; i < 300; ++i) {
      auto j = get_update_job();
      if (j && (*j)["status"] != "queued" && (*j)["status"] != "downloading" && (*j)["status"] != "verifying" &&
          (*j)["status"] != "installing")
        return *j;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the job did not end";
    return OJson();
  }
};

}  // namespace

using UpdateJob = Job;

TEST_F(UpdateJob, RecordLogAndProgressRules) {
  EXPECT_EQ(get_update_job(), std::nullopt);
  for (int i = 0; i < 81; ++i) _set_job(OJson{{"log_line", "line " + std::to_string(i)}});
  _set_job(OJson{{"log_line", std::string(500, 'x')}});
  OJson j = *get_update_job();
  EXPECT_EQ(j["log"].size(), 80u);
  EXPECT_EQ(j["log"][0], "line 2");
  EXPECT_EQ(j["log"].back().get<std::string>().size(), 400u);
  const OJson before = j;
  struct Case {
    double in;
    int out;
  };
  // Progress is held within 0 to 100 and loses its fraction without rounding: 42.9 becomes 42.
  for (const Case c : {Case{150, 100}, Case{-3, 0}, Case{42.9, 42}}) {
    _job_progress(c.in, "m");
    EXPECT_EQ((*get_update_job())["progress"], c.out) << c.in;
  }
  EXPECT_EQ(before["log"].size(), 80u) << "a copy handed out never changes";
  EXPECT_EQ(before["log"].back().get<std::string>().size(), 400u);
}

TEST_F(UpdateJob, RefusalTable) {
  struct Case {
    const char* name;
    std::string target;
    bool allow;
    std::string message;
    std::string reason;
  };
  const Case cases[] = {
      {"no newer release (manifest unreachable)", "", false, "No newer version in the manifest.", "update_none"},
      {"same version", base::APP_VERSION, true, "Selected version is already installed.", "update_none"},
      {"older without confirmation", "1.0.10", false,
       "Refusing to install an older version without allow_downgrade.", "update_none"},
      {"invalid version", "x1", true, "Invalid version", ""},
      // Everything passes; the probe refuses (no Windows installer route, no container engine here).
      {"probe refuses", "1.0.99", false, "", base::DISTRIBUTION_CHANNEL() == "windows" ? "update_windows_not_available"
                                                                                        : "update_docker_needs_sock"},
  };
  for (const auto& c : cases) {
    _reset_job_for_tests();
    // The spaces check that the target is trimmed; for the first case nothing remains, which asks
    // for the newest release. The call returns while the job is still queued, so even an invalid
    // version shows up later in the record and not as an exception here.
    const OJson start = start_in_app_update(true, "  " + c.target + "  ", c.allow);
    EXPECT_EQ(start["status"], "queued");
    EXPECT_EQ(start["id"], "app-update");
    const OJson j = finished();
    EXPECT_EQ(j["status"], "error") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(j["error"], c.message) << c.name;
    } else {
      // Without a fixed message, the error must begin with the reason key and a colon; rfind from
      // position 0 is a prefix test.
      EXPECT_EQ(j["error"].get<std::string>().rfind(c.reason + ": ", 0), 0u) << j["error"];
    }
    EXPECT_EQ(j["reason_key"], c.reason) << c.name;
    EXPECT_FALSE(j["finished"].is_null()) << c.name;
    EXPECT_EQ(j["restarting"], false) << c.name;
  }
}

TEST_F(UpdateJob, ABusyJobIsReturnedNotReplaced) {
  // A manifest that answers slowly keeps the first job busy.
  release_site().set("/releases/release_manifest.json", {200, "{}", false, 0, 0, 1500});
  const OJson first = start_in_app_update();
  const OJson second = start_in_app_update();
  EXPECT_EQ(second["started"], first["started"]);
  // The third start needs the first job to have ended, or it would get the busy record back. The
  // delay of 1500 ms also makes the two start times differ, even if they are kept in whole
  // seconds.
  finished();
  const OJson third = start_in_app_update();
  EXPECT_NE(third["started"], first["started"]);
  EXPECT_EQ(third["log"], OJson::array());
  EXPECT_EQ(third["error"], "");
  // Waits so that the third job does not run on into the next test.
  finished();
}
