// The Windows installer update through a scripted platform: the probe's decisions, the argument
// lists, the helper script (a golden file) and the launch fall-backs.
#include <gtest/gtest.h>

#include <fstream>

#include "https_server.h"
#include "updates/app_updater.h"
#include "updates/windows_update.h"
#include "updates_fixture.h"
#include "util/crypto.h"

using namespace brenmoor;
using namespace brenmoor::updates;
using brenmoor::testing::release_site;
namespace fs = std::filesystem;

namespace {

struct FakeWindows : WindowsPlatform {
  bool avail = true, admin = false;
  long sid = 1;
  std::string session = "Console";
  long runas_result = 42;
  std::vector<int> schtasks_codes;  // exit code of each schtasks call, in order
  std::vector<std::vector<std::string>> calls;
  bool available() const override { return avail; }
  bool is_admin() const override { return admin; }
  long session_id() const override { return sid; }
  std::string session_name() const override { return session; }
  long shell_execute_runas(const std::string& file, const std::string& params) override {
    calls.push_back({"runas", file, params});
    return runas_result;
  }
  CommandResult run(const std::string& program, const std::vector<std::string>& args, int timeout_s) override {
    std::vector<std::string> c{program, "timeout=" + std::to_string(timeout_s)};
    c.insert(c.end(), args.begin(), args.end());
    calls.push_back(c);
    const int code = schtasks_codes.empty() ? 0 : schtasks_codes.front();
    if (!schtasks_codes.empty()) schtasks_codes.erase(schtasks_codes.begin());
    return {code, " out ", " err "};
  }
  void spawn_detached(const std::string& program, const std::vector<std::string>& args, unsigned long flags,
                      const std::string& cwd) override {
    std::vector<std::string> c{"spawn", program, std::to_string(flags), cwd};
    c.insert(c.end(), args.begin(), args.end());
    calls.push_back(c);
  }
};

class Win : public brenmoor::testing::UpdatesTest {
 protected:
  void SetUp() override {
    UpdatesTest::SetUp();
    fake_ = std::make_shared<FakeWindows>();
    set_windows_platform_for_tests(fake_);
    _reset_job_for_tests();
    release_site().clear();
  }
  void TearDown() override {
    set_windows_platform_for_tests(nullptr);
    UpdatesTest::TearDown();
  }
  OJson status_for(const std::string& body, const std::string& sha) {
    release_site().set("/r/Brenmoor-Setup-1.0.99.exe", {200, body});
    return OJson{{"windows",
                  {{"download_url", release_site().url() + "/r/Brenmoor-Setup-1.0.99.exe?x=1"}, {"sha256", sha}}}};
  }
  std::shared_ptr<FakeWindows> fake_;
};

std::vector<std::string> job_log() {
  std::vector<std::string> out;
  const auto job = get_update_job();
  if (job)
    for (const auto& l : (*job)["log"]) out.push_back(l.get<std::string>());
  return out;
}

}  // namespace

using UpdateWindows = Win;

TEST(UpdateWindowsProbe, DecisionTable) {
  struct Case {
    bool admin;
    long sid;
    const char* session;
    bool supported;
    const char* mode;
    const char* reason;
    bool interactive;
  };
  const Case cases[] = {
      {false, 0, "services", false, "windows_installer", "update_windows_uac_no_ui", false},
      {true, 0, "", true, "windows_installer", "", false},
      {false, 1, "Console", true, "windows_installer_uac", "update_windows_uac_prompt", true},
      {false, -1, "services", false, "windows_installer", "update_windows_uac_no_ui", false},
      {false, -1, " CONSOLE ", true, "windows_installer_uac", "update_windows_uac_prompt", true},
      {false, 2, "RDP-Tcp#1", true, "windows_installer_uac", "update_windows_uac_prompt", true},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    w.admin = c.admin;
    w.sid = c.sid;
    w.session = c.session;
    const OJson p = windows_probe(w);
    EXPECT_EQ(p["supported"], c.supported) << c.session << c.sid;
    EXPECT_EQ(p["mode"], c.mode) << c.session << c.sid;
    EXPECT_EQ(p["reason_key"], c.reason) << c.session << c.sid;
    EXPECT_EQ(p["elevated"], c.admin);
    EXPECT_EQ(p["interactive"], c.interactive) << c.session << c.sid;
  }
  // The system's own platform here: the installer route is clearly not available.
  const OJson here = probe_apply(OJson{{"distribution", "windows"}});
  EXPECT_EQ(here["supported"], false);
  EXPECT_EQ(here["reason_key"], "update_windows_not_available");
  // A container status on this system: the container readiness decides.
  EXPECT_EQ(probe_apply(OJson{{"distribution", "docker"}})["mode"], "docker_zip_fallback");
}

TEST(UpdateWindowsScript, GoldenHelperScriptAndQuoting) {
  EXPECT_EQ(_inno_args("x", "C:\\l.log"),
            (std::vector<std::string>{"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS",
                                      "/FORCECLOSEAPPLICATIONS", "/TASKS=", "/LOG=C:\\l.log"}));
  EXPECT_EQ(_ps_literal("it's"), "'it''s'");
  const std::string script =
      _helper_script("C:\\ProgramData\\Brenmoor\\updates\\O'Brien Setup.exe", "C:\\ProgramData\\Brenmoor\\logs\\in-app-update.log",
                     "C:\\ProgramData\\Brenmoor\\logs\\in-app-update-inno.log", "ABC123");
  const std::string golden = util::read_file(fs::path(BRENMOOR_GOLDEN_DIR) / "qz-apply-update.ps1");
  EXPECT_EQ(script, golden);
  if (std::getenv("BRENMOOR_UPDATE_GOLDEN")) std::ofstream(fs::path(BRENMOOR_GOLDEN_DIR) / "qz-apply-update.ps1", std::ios::binary) << script;
}

TEST_F(UpdateWindows, HelperPathSchedulesOrFallsBack) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    const char* last_log;
    size_t calls;
  };
  const Case cases[] = {
      {"scheduled", {0, 0}, "scheduled BrenmoorInAppUpdate as SYSTEM", 2},
      {"create fails", {1}, "spawned detached PowerShell helper (schtasks unavailable)", 2},
      {"run fails", {0, 1}, "spawned detached PowerShell helper (schtasks unavailable)", 3},
  };
  for (const auto& c : cases) {
    fake_->calls.clear();
    fake_->schtasks_codes = c.codes;
    _reset_job_for_tests();
    const std::string body = "installer-bytes";
    _run_windows(status_for(body, util::sha256_hex(body)), OJson{{"mode", ""}});
    const auto log = job_log();
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log.back(), c.last_log) << c.name;
    EXPECT_EQ(std::count(log.begin(), log.end(), "SHA256"), 1) << c.name;
    ASSERT_EQ(fake_->calls.size(), c.calls) << c.name;
    const fs::path dir = root_ / "pd" / "Brenmoor" / "updates";
    const std::string helper = (dir / "qz-apply-update.ps1").string();
    EXPECT_EQ(fake_->calls[0],
              (std::vector<std::string>{"schtasks.exe", "timeout=30", "/Create", "/TN", "BrenmoorInAppUpdate", "/TR",
                                        std::string(WINDOWS_POWERSHELL) + " -NoProfile -ExecutionPolicy Bypass -File \"" +
                                            helper + "\"",
                                        "/SC", "ONCE", "/ST", "00:00", "/RU", "SYSTEM", "/RL", "HIGHEST", "/F"}))
        << c.name;
    if (std::string(c.name) != "scheduled") {
      EXPECT_EQ(fake_->calls.back(),
                (std::vector<std::string>{"spawn", WINDOWS_POWERSHELL, "150995464", dir.string(), "-NoProfile",
                                          "-ExecutionPolicy", "Bypass", "-File", helper}))
          << c.name;
    }
    EXPECT_EQ(util::read_file(dir / "Brenmoor-Setup-1.0.99.exe"), body);
    EXPECT_NE(util::read_file(helper).find("$expected = '" + util::sha256_hex(body) + "'"), std::string::npos);
  }
}

TEST_F(UpdateWindows, UacPathPassesSwitchesAsOneText) {
  const std::string body = "installer";
  _run_windows(status_for(body, util::sha256_hex(body)), OJson{{"mode", "windows_installer_uac"}});
  const fs::path dir = root_ / "pd" / "Brenmoor" / "updates";
  ASSERT_EQ(fake_->calls.size(), 1u);
  EXPECT_EQ(fake_->calls[0][1], (dir / "Brenmoor-Setup-1.0.99.exe").string());
  EXPECT_EQ(fake_->calls[0][2], "/VERYSILENT /NORESTART /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS "
                                "/TASKS= /LOG=" + (dir / "inno-update.log").string());
  fake_->runas_result = 5;
  try {
    _run_windows(status_for(body, util::sha256_hex(body)), OJson{{"mode", "windows_installer_uac"}});
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.reason_key(), "update_windows_uac_no_ui");
  }
}

TEST_F(UpdateWindows, UnverifiedInstallersNeverStart) {
  struct Case {
    const char* name;
    std::string sha;
    std::string reason;
  };
  const Case cases[] = {{"no checksum", "", "update_checksum_mismatch"},
                        {"wrong checksum", std::string(64, '0'), "update_checksum_mismatch"}};
  for (const auto& c : cases) {
    fake_->calls.clear();
    try {
      _run_windows(status_for("evil", c.sha), OJson{{"mode", "windows_installer"}});
      ADD_FAILURE() << c.name;
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.reason_key(), c.reason) << c.name;
    }
    EXPECT_TRUE(fake_->calls.empty()) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "pd" / "Brenmoor" / "updates" / "Brenmoor-Setup-1.0.99.exe")) << c.name;
  }
  EXPECT_THROW(_run_windows(OJson{{"windows", {{"sha256", "ab"}}}}, OJson()), UpdateError);
}
