// The restore run against the scripted pipeline on the same backup, in one run:
//   restore_bench DATABASE WORK_DIR
// Uses the PostgreSQL server of BRENMOOR_TEST_PG_*: a scratch metadata database registers that
// server and a local repository under WORK_DIR. The panel backs DATABASE up once (not timed), and
// pg_dump | xz -T0 -6 makes the anchor's dump.xz (not timed). Then run_restore into a new database
// is timed against `xz -dc -T0 dump.xz | psql` into another; prints both times and their ratio.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "reports/report_registry.h"
#include "support/test_env.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace brenmoor;

static double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: restore_bench DATABASE WORK_DIR\n";
    return 2;
  }
  const std::string db = argv[1];
  const fs::path work = argv[2];
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "BRENMOOR_TEST_PG_* not set\n";
    return 2;
  }
  fs::create_directories(work / "repo");
  fs::create_directories(work / "staging");
  base::env_set("KELTO_TEMP_DIR", (work / "staging").string());
  base::env_set("KELTO_PGPASSWORD", pg->password);
  base::env_set("KELTO_SERVER", pg->host);
  brenmoor::testing::ScratchPgDatabase meta(*pg);
  metadata::db::set_metadata_server(
      base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  metadata::db::set_metadata_database_name(meta.name());
  metadata::set_process_master_key(archive::generate_key() + "=");
  if (!metadata::ensure_application_schema(true)) {
    std::cerr << "schema failed\n";
    return 1;
  }
  reports::ensure_reports_schema(pg->host, pg->password);
  auto paths = app::core::app_paths();
  paths.history_path = work / "history.csv";
  paths.temp_dir = work / "staging" / "restore";
  app::core::set_app_paths(paths);
  meta.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'bench', '" + (work / "repo").string() +
            "')");
  meta.exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (1, 'bench', "
      "'postgres', '" +
      pg->host + "', " + std::to_string(pg->port) + ", '" + pg->user + "', '\\x" +
      util::hex_encode(metadata::seal_secret(pg->password)) + "'::bytea)");

  app::backup::BackupOptions bo;
  bo.server_id = 1;
  bo.repository_id = 1;
  bo.send_email_report = false;
  bo.batch_mode = true;
  auto info = app::backup::run_backup(db, "bench", bo);
  if (!info || (*info)["status"] != "OK") {
    std::cerr << "run_backup failed: " << (info ? info->dump() : "stopped") << "\n";
    return 1;
  }
  const std::string file = (*info)["file"];
  const std::string conn = "PGPASSWORD='" + pg->password + "' ";
  const std::string where = " -h " + pg->host + " -p " + std::to_string(pg->port) + " -U " + pg->user;
  const fs::path xz = work / "dump.xz";
  if (std::system((conn + "/usr/lib/postgresql/15/bin/pg_dump" + where + " -d " + db + " | xz -T0 -6 > '" +
                   xz.string() + "'")
                      .c_str()) != 0) {
    std::cerr << "pg_dump | xz failed\n";
    return 1;
  }

  const std::string ours_db = db + "_r_panel", anchor_db = db + "_r_psql";
  auto drop = [&](const std::string& name) {
    std::system(
        (conn + "psql -X -q" + where + " -d postgres -c 'DROP DATABASE IF EXISTS " + name + "' >/dev/null")
            .c_str());
  };
  drop(ours_db);
  drop(anchor_db);

  app::restore::RestoreOptions ro;
  ro.server_id = 1;
  ro.repository_id = 1;
  ro.target_db = ours_db;
  ro.send_email_report = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto row = app::restore::run_restore(db, file, "bench", ro);
  const double ours = seconds_since(t0);
  if (!row) {
    std::cerr << "run_restore failed\n";
    drop(ours_db);
    return 1;
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);

  const auto t1 = std::chrono::steady_clock::now();
  const int rc = std::system((conn + "psql -X -q" + where + " -d postgres -c 'CREATE DATABASE " + anchor_db +
                              "' >/dev/null && xz -dc -T0 '" + xz.string() + "' | " + conn +
                              "psql -X -q -v ON_ERROR_STOP=1" + where + " -d " + anchor_db + " >/dev/null")
                                 .c_str());
  const double anchor = seconds_since(t1);
  drop(ours_db);
  drop(anchor_db);
  if (rc != 0) {
    std::cerr << "xz -dc | psql failed\n";
    return 1;
  }
  std::printf("archive              %lld bytes (dump %lld bytes)\n", (*info)["size_bytes"].get<long long>(),
              (*info)["sql_size_bytes"].get<long long>());
  std::printf("run_restore          %.2f s  (tables %s, rows %s)\n", ours,
              (*row)["tables"].get<std::string>().c_str(), (*row)["rows"].get<std::string>().c_str());
  std::printf("xz -dc -T0 | psql    %.2f s\n", anchor);
  std::printf("ratio                %.3f\n", ours / anchor);
  std::printf("peak memory panel    %.1f MiB\n", self.ru_maxrss / 1024.0);
  fs::remove(xz);
  fs::remove_all(work / "repo");
  return 0;
}
