// The restore run against the scripted pipeline on the same backup, in one run:
//   restore_bench DATABASE WORK_DIR [mysql]
// Uses the PostgreSQL server of BRENMOOR_TEST_PG_* (with "mysql", DATABASE is on the MariaDB server
// of BRENMOOR_TEST_MYSQL_*): a scratch metadata database registers that server and a local
// repository under WORK_DIR. The panel backs DATABASE up once (not timed), and pg_dump (mysqldump)
// | xz -T0 -6 makes the anchor's dump.xz (not timed). Then run_restore into a new database is timed
// against `xz -dc -T0 dump.xz | psql` (| mysql) into another, and for PostgreSQL against
// `pg_restore -j N` of a `pg_dump -Fd` of the same database, N the usable cores; prints the times
// and ratios (the other tool's time / ours: above 1 is faster).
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
#include "util/cpu_count.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace brenmoor;

static double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: restore_bench DATABASE WORK_DIR [mysql]\n";
    return 2;
  }
  const std::string db = argv[1];
  const fs::path work = argv[2];
  const bool mysql = argc > 3 && std::string(argv[3]) == "mysql";
  auto pg = brenmoor::testing::pg_server();
  auto my = brenmoor::testing::mysql_server();
  if (!pg || (mysql && !my)) {
    std::cerr << "BRENMOOR_TEST_PG_* (and for mysql BRENMOOR_TEST_MYSQL_*) not set\n";
    return 2;
  }
  const auto& server = mysql ? *my : *pg;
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
  meta.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (1, 'bench', '" +
            std::string(mysql ? "mysql" : "postgres") + "', '" + server.host + "', " + std::to_string(server.port) +
            ", '" + server.user + "', '\\x" + util::hex_encode(metadata::seal_secret(server.password)) +
            "'::bytea)");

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
  const std::string pg_conn = "PGPASSWORD='" + pg->password + "' ";
  const std::string pg_where = " -h " + pg->host + " -p " + std::to_string(pg->port) + " -U " + pg->user;
  const std::string my_client = "MYSQL_PWD='" + server.password + "' mysql --no-defaults -h " + server.host +
                                " -P " + std::to_string(server.port) + " -u " + server.user;
  const std::string pg_bin = "/usr/lib/postgresql/15/bin/";
  const fs::path xz = work / "dump.xz";
  const std::string dump_cmd =
      mysql ? "MYSQL_PWD='" + server.password + "' mysqldump --no-defaults -h " + server.host + " -P " +
                  std::to_string(server.port) + " -u " + server.user +
                  " --single-transaction --routines --triggers --events --max-allowed-packet=1G " + db
            : pg_conn + pg_bin + "pg_dump" + pg_where + " -d " + db;
  if (std::system((dump_cmd + " | xz -T0 -6 > '" + xz.string() + "'").c_str()) != 0) {
    std::cerr << "dump | xz failed\n";
    return 1;
  }
  const int jobs = util::usable_cores();
  const fs::path dir_dump = work / "dump.d";
  if (!mysql && std::system((pg_conn + pg_bin + "pg_dump" + pg_where + " -Fd -j " + std::to_string(jobs) + " -f '" +
                             dir_dump.string() + "' -d " + db)
                                .c_str()) != 0) {
    std::cerr << "pg_dump -Fd failed\n";
    return 1;
  }

  const std::string ours_db = db + "_r_panel", anchor_db = db + "_r_tool", pgr_db = db + "_r_pgrestore";
  auto sql = [&](const std::string& statement) {
    return mysql ? my_client + " -e '" + statement + "'"
                 : pg_conn + "psql -X -q" + pg_where + " -d postgres -c '" + statement + "' >/dev/null";
  };
  auto drop = [&](const std::string& name) {
    std::system((sql("DROP DATABASE IF EXISTS " + name) + " 2>/dev/null").c_str());
  };
  for (const auto& n : {ours_db, anchor_db, pgr_db}) drop(n);

  app::restore::RestoreOptions ro;
  ro.server_id = 1;
  ro.repository_id = 1;
  ro.target_db = ours_db;
  ro.send_email_report = false;
  const auto t0 = std::chrono::steady_clock::now();
  auto row = app::restore::run_restore(db, file, "bench", ro);
  const double ours = seconds_since(t0);
  if (!row || (*row)["status"] != "OK") {
    std::cerr << "run_restore failed\n";
    drop(ours_db);
    return 1;
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);

  const std::string load = mysql ? my_client + " --max-allowed-packet=1G " + anchor_db
                                 : pg_conn + "psql -X -q -v ON_ERROR_STOP=1" + pg_where + " -d " + anchor_db;
  const auto t1 = std::chrono::steady_clock::now();
  const int rc = std::system((sql("CREATE DATABASE " + anchor_db) + " && xz -dc -T0 '" + xz.string() + "' | " + load +
                              " >/dev/null")
                                 .c_str());
  const double anchor = seconds_since(t1);
  double pgr = 0;
  int pgr_rc = 0;
  if (!mysql) {
    const auto t2 = std::chrono::steady_clock::now();
    pgr_rc = std::system((sql("CREATE DATABASE " + pgr_db) + " && " + pg_conn + pg_bin + "pg_restore" + pg_where +
                          " -j " + std::to_string(jobs) + " -d " + pgr_db + " '" + dir_dump.string() + "'")
                             .c_str());
    pgr = seconds_since(t2);
  }
  for (const auto& n : {ours_db, anchor_db, pgr_db}) drop(n);
  if (rc != 0 || pgr_rc != 0) {
    std::cerr << "the anchor's load failed\n";
    return 1;
  }
  const char* tool = mysql ? "xz -dc -T0 | mysql" : "xz -dc -T0 | psql";
  std::printf("archive              %lld bytes (dump %lld bytes)\n", (*info)["size_bytes"].get<long long>(),
              (*info)["sql_size_bytes"].get<long long>());
  std::printf("run_restore          %.2f s  (tables %s, rows %s)\n", ours,
              (*row)["tables"].get<std::string>().c_str(), (*row)["rows"].get<std::string>().c_str());
  std::printf("%-20s %.2f s   ratio %.3f\n", tool, anchor, anchor / ours);
  if (!mysql) std::printf("pg_restore -j %-6d %.2f s   ratio %.3f\n", jobs, pgr, pgr / ours);
  std::printf("usable cores         %d\n", jobs);
  std::printf("peak memory panel    %.1f MiB\n", self.ru_maxrss / 1024.0);
  fs::remove(xz);
  fs::remove_all(dir_dump);
  fs::remove_all(work / "repo");
  return 0;
}
