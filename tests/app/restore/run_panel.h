/*
 * Gives each test a throwaway panel on top of SettingsDb. SetUp points process-wide state (an
 * environment variable, the application paths, the job registry) into one temporary folder and
 * then inserts the rows a run looks up. TearDown puts that state back before the base class takes
 * its own down. Suites derive from it and add further servers with add_server.
 */
#pragma once
// The panel a restore-run suite works in: the test metadata database, a private staging folder
// and history file, repository 1 (a local folder) and server 7 (the test PostgreSQL).
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace brenmoor::testing {

class RestoreRunPanel : public reporting_testing::SettingsDb {
 protected:
  void SetUp() override {
    SettingsDb::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before pg_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(panel_uses_test_pg());
    reports::ensure_reports_schema(pg_.host, pg_.password);
    app::jobs::reset_registry_for_tests();
    work_ = util::ScopedTempPath::folder();
    staging_ = work_.path() / "staging";
    repo_ = work_.path() / "repo";
    std::filesystem::create_directories(staging_);
    std::filesystem::create_directories(repo_);
    temp_env_ = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"KELTO_TEMP_DIR", staging_.string()}});
    saved_paths_ = app::core::app_paths();
    // Changes a copy, so paths not named here keep their values and saved_paths_ stays as it was
    // for TearDown.
    auto paths = saved_paths_;
    paths.history_path = work_.path() / "history.csv";
    // Only the parent staging_ was created above; this subfolder is not made here.
    paths.temp_dir = staging_ / "restore";
    app::core::set_app_paths(paths);
    set_app({{"backup_dir", (work_.path() / "reports_home").string()}, {"report_language", "en"}});
    exec("INSERT INTO repositories (id, name, path) VALUES (1, 'local', '" + repo_.string() + "')");
    add_server(7, "Main PG", "postgres", pg_, pg_.password);
  }
  void TearDown() override {
    // A null temp_env_ means SetUp stopped before saving the paths, so there is nothing to put
    // back.
    if (temp_env_) app::core::set_app_paths(saved_paths_);
    temp_env_.reset();
    app::jobs::reset_registry_for_tests();
    SettingsDb::TearDown();
  }

  void add_server(int id, const std::string& name, const std::string& engine, const ServerParams& s,
                  const std::string& password) {
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (" +
         std::to_string(id) + ", '" + name + "', '" + engine + "', '" + s.host + "', " +
         std::to_string(s.port) + ", '" + s.user + "', " + sealed_literal(password) + ")");
  }
  std::string message() { return app::jobs::task_status_get("message").get<std::string>(); }

  util::ScopedTempPath work_;
  std::filesystem::path staging_, repo_;
  std::unique_ptr<ScopedEnv> temp_env_;
  app::core::AppPaths saved_paths_;
};

}  // namespace brenmoor::testing
