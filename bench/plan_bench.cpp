// A plan run against the same backups made one after another, in one run:
//   plan_bench PG_DB_1 PG_DB_2 MARIADB_DB WORK_DIR [ROUNDS]
// Uses the servers of BRENMOOR_TEST_PG_* and BRENMOOR_TEST_MYSQL_*: a scratch metadata database
// registers both servers and two local repositories under WORK_DIR. The sequence is run_backup of
// each database into the first repository followed by a plain file copy of the three archives into
// the second; the plan backs the same databases up (servers in parallel, job limit 2) with the
// second repository as its copy target. Prints both times and their ratio per round.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/core/shared_state.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/plans/plan_engine.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "storage/repo_io.h"
#include "support/test_env.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace brenmoor;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string sealed(const std::string& plain) {
  return "'\\x" + util::hex_encode(metadata::seal_secret(plain)) + "'::bytea";
}

std::vector<fs::path> archives(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".kvz") out.push_back(e.path());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: plan_bench PG_DB_1 PG_DB_2 MARIADB_DB WORK_DIR [ROUNDS]\n";
    return 2;
  }
  const std::string pg1 = argv[1], pg2 = argv[2], my1 = argv[3];
  const fs::path work = argv[4];
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  auto pg = brenmoor::testing::pg_server();
  auto my = brenmoor::testing::mysql_server();
  if (!pg || !my) {
    std::cerr << "BRENMOOR_TEST_PG_* or BRENMOOR_TEST_MYSQL_* not set\n";
    return 2;
  }
  const fs::path repo1 = work / "repo1", repo2 = work / "repo2";
  fs::create_directories(work / "staging");
  base::env_set("KELTO_TEMP_DIR", (work / "staging").string());
  base::env_set("KELTO_PGPASSWORD", pg->password);
  base::env_set("KELTO_SERVER", pg->host);
  brenmoor::testing::ScratchPgDatabase meta(*pg);
  metadata::db::set_metadata_server(
      base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  metadata::db::set_metadata_database_name_for_tests(meta.name());
  metadata::set_process_master_key(archive::generate_key() + "=");
  if (!metadata::ensure_application_schema(true)) {
    std::cerr << "schema failed\n";
    return 1;
  }
  reports::ensure_reports_schema(pg->host, pg->password);
  auto paths = app::core::app_paths();
  paths.history_path = work / "history.csv";
  paths.temp_dir = work / "staging";
  app::core::set_app_paths(paths);
  metadata::set_setting("app", "backup_dir", (work / "home").string());
  metadata::set_setting("app", "job_concurrency", "2");
  metadata::set_setting("app", "report_language", "en");
  metadata::_invalidate_setting_cache();
  metadata::load_runtime_settings();
  meta.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'primary', '" + repo1.string() +
            "'), (2, 'copy', '" + repo2.string() + "')");
  meta.exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (1, 'pg', "
      "'postgres', '" +
      pg->host + "', " + std::to_string(pg->port) + ", '" + pg->user + "', " + sealed(pg->password) + "), " +
      "(2, 'maria', 'mysql', '" + my->host + "', " + std::to_string(my->port) + ", '" + my->user + "', " +
      sealed(my->password) + ")");
  const std::string plan_id = meta.scalar(
      "INSERT INTO backup_plans (name, servers_json, repositories_json, databases_json, send_email_report) "
      "VALUES "
      "('bench', '[1, 2]', '[1, 2]', '[\"1:" +
      pg1 + "\", \"1:" + pg2 + "\", \"2:" + my1 + "\"]', false) RETURNING id");

  for (int round = 1; round <= rounds; ++round) {
    for (const auto& d : {repo1, repo2}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    // The same work by hand: three backups one after another, then a plain copy of each archive.
    const auto t0 = std::chrono::steady_clock::now();
    long long bytes = 0;
    for (const auto& [db, sid] : {std::pair{pg1, 1}, std::pair{pg2, 1}, std::pair{my1, 2}}) {
      app::backup::BackupOptions o;
      o.server_id = sid;
      o.repository_id = 1;
      o.send_email_report = false;
      o.batch_mode = true;
      auto info = app::backup::run_backup(db, "bench", o);
      if (!info || (*info)["status"] != "OK") {
        std::cerr << "run_backup " << db << " failed: " << (info ? info->dump() : "stopped") << "\n";
        return 1;
      }
      bytes += (*info)["size_bytes"].get<long long>();
    }
    const double backups = seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& f : archives(repo1)) {
      const fs::path dst = repo2 / fs::relative(f, repo1);
      fs::create_directories(dst.parent_path());
      fs::copy_file(f, dst);
    }
    const double copy = seconds_since(t1);
    const double sequence = backups + copy;

    for (const auto& d : {repo1, repo2}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (!app::plans::execute_plan_internal(std::stoll(plan_id), "bench")) {
      std::cerr << "the plan did not start\n";
      return 1;
    }
    while (app::core::running_plans_state().contains(std::stoll(plan_id)) ||
           app::jobs::_active_jobs_count() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double plan = seconds_since(t2);
    const auto recent = app::jobs::_recent_jobs_snapshot(1);
    const std::string status = recent.empty() ? "?" : recent.front().value("status", "?");
    if (status != "ok" || archives(repo1).size() != 3 || archives(repo2).size() != 3) {
      std::cerr << "plan run ended " << status << " with " << archives(repo1).size() << "+"
                << archives(repo2).size() << " archives\n";
      return 1;
    }
    std::printf("round %d\n", round);
    std::printf("  archives             %lld bytes (3 databases, copied once more)\n", bytes);
    std::printf("  run_backup x3        %.2f s\n", backups);
    std::printf("  plain file copy      %.2f s\n", copy);
    std::printf("  sum                  %.2f s\n", sequence);
    std::printf("  plan (2 servers)     %.2f s\n", plan);
    std::printf("  ratio plan / sum     %.3f (target <= 1.05)\n", plan / sequence);
  }
  fs::remove_all(repo1);
  fs::remove_all(repo2);
  return 0;
}
