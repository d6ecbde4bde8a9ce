#pragma once
// The plan engine's fixture: the run panel with the plan engine's hooks reset, a second local
// repository, Gotify and the alert webhook pointed at a receiver, and helpers that wait for a
// plan's run and read its job, report and hooks. Each test program has its own copy.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/shared_state.h"
#include "app/core/state.h"
#include "app/core/web.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/plan_copies.h"
#include "app/plans/plan_engine.h"
#include "app/plans/routes.h"
#include "app/plans/scheduler.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "storage/repo_s3.h"
#include "storage_servers.h"
#include "support/run_panel.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace plans = brenmoor::app::plans;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;
using brenmoor::reporting_testing::Receiver;
using nlohmann::json;

namespace brenmoor::plan_engine_testing {

inline const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

inline const char* kPgSeed =
    "CREATE TABLE items (id serial PRIMARY KEY, name text);"
    "INSERT INTO items (name) SELECT 'i' || g FROM generate_series(1, 300) g;";

//! The backup archives below a folder (reports and other files left out), sorted.
inline std::vector<fs::path> archives_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // Backup archives only: a roles dump is sealed as .sql.kvz too, under roles/.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".kvz" &&
        fs::relative(e.path(), dir).begin()->string() != "roles")
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class PlanEngine : public t::RunPanel {
 protected:
  void SetUp() override {
    RunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    plans::reset_plan_engine_hooks_for_tests();
    plans::plan_engine_hooks().clear_delay_sec = 0.05;
    repo2_ = work_.path() / "repo2";
    fs::create_directories(repo2_);
    set_app({{"timezone", "UTC"},
             {"alert_webhook_enabled", "true"},
             {"alert_webhook_url", hooks_rx_.url("/hook")},
             {"gotify_enabled", "true"},
             {"gotify_url", hooks_rx_.url("/gotify")},
             {"gotify_token", "tok"}});
    jobs::set_job_concurrency_source_for_tests([this] { return std::optional<std::string>(concurrency_); });
    exec("INSERT INTO repositories (id, name, path) VALUES (2, 'second', '" + repo2_.string() + "')");
  }
  void TearDown() override {
    plans::reset_plan_engine_hooks_for_tests();
    jobs::set_job_concurrency_source_for_tests(nullptr);
    RunPanel::TearDown();
  }

  void add_server(int id, const std::string& name, const std::string& engine, const t::ServerParams& s,
                  std::optional<int> port = std::nullopt) {
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (" +
         std::to_string(id) + ", '" + name + "', '" + engine + "', '" + s.host + "', " +
         std::to_string(port.value_or(s.port)) + ", '" + s.user + "', " + sealed_literal(s.password) + ")");
  }
  long long add_plan(const std::string& servers, const std::string& repos, const std::string& dbs,
                     const std::string& extra_cols = "", const std::string& extra_vals = "") {
    return std::stoll(
        scalar("INSERT INTO backup_plans (name, servers_json, repositories_json, databases_json" +
               extra_cols + ") VALUES ('nightly', '" + servers + "', '" + repos + "', '" + dbs + "'" +
               extra_vals + ") RETURNING id"));
  }

  //! Waits for the run of the plan to end: its job released and stored, `last_run_at` written.
  void wait_run(long long plan_id, double timeout_s = 240) {
    const auto ended = [&] {
      return !core::running_plans_state().contains(plan_id) && jobs::_active_jobs_count() == 0 &&
             last_run_at(plan_id) != "<null>";
    };
    if (!t::wait_until(ended, std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000))))
      ADD_FAILURE() << "plan " << plan_id << " did not end";
  }
  //! The finished job of the last run, with its details.
  jobs::Record last_job() {
    auto recent = jobs::_recent_jobs_snapshot(1);
    if (recent.empty()) return jobs::Record::object();
    auto row = jobs::_get_operation_job_from_db(recent.front()["id"].get<std::string>());
    return row ? jobs::_operation_job_row_to_meta(*row) : jobs::Record::object();
  }
  std::vector<std::string> hook_bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : hooks_rx_.requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }
  std::string csv_of_last_report() {
    const std::string path =
        scalar("SELECT COALESCE(csv_path, '') FROM operation_reports ORDER BY id DESC LIMIT 1");
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec) ? brenmoor::util::read_file(path) : "";
  }
  std::string last_run_at(long long id) {
    return scalar("SELECT COALESCE(last_run_at::text, '<null>') FROM backup_plans WHERE id = " +
                  std::to_string(id));
  }

  fs::path repo2_;
  Receiver hooks_rx_;
  std::string concurrency_ = "2";
};

}  // namespace brenmoor::plan_engine_testing
