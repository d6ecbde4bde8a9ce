// The backup run against the scripted pipeline on the same database, in one run:
//   backup_bench DATABASE WORK_DIR [mysql]
// Uses the PostgreSQL server of BRENMOOR_TEST_PG_* (with "mysql", the database is on the MariaDB
// server of BRENMOOR_TEST_MYSQL_*): a scratch metadata database registers that server and a local
// repository under WORK_DIR; prints both times, their ratio, where the run's time went (from its
// progress steps), CPU time and peak memory. For PostgreSQL also, in the same run, the panel's
// former road (the whole dump first, then its archive: pg_dump into a file, then create_archive at
// the same preset) and `pg_dump -Fd -j N` (N the usable cores, its default gzip). BENCH_PRESETS (e.g.
// "0 1 3 6 9") then times run_backup once per preset and prints what each costs and saves.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <algorithm>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "archive/kvz_archive.h"
#include "bench_shell.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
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
    std::cerr << "usage: backup_bench DATABASE WORK_DIR\n";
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
  metadata::db::set_metadata_server(base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, "unused"});
  metadata::db::set_metadata_database_name_for_tests(meta.name());
  metadata::set_process_master_key(archive::generate_key() + "=");
  if (!metadata::ensure_application_schema(true)) {
    std::cerr << "schema failed\n";
    return 1;
  }
  reports::ensure_reports_schema(pg->host, pg->password);
  auto paths = app::core::app_paths();
  paths.history_path = work / "history.csv";
  app::core::set_app_paths(paths);
  meta.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'bench', '" + (work / "repo").string() + "')");
  meta.exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (1, 'bench', '" +
            std::string(mysql ? "mysql" : "postgres") + "', '" + server.host + "', " + std::to_string(server.port) +
            ", '" + server.user + "', '\\x" + util::hex_encode(metadata::seal_secret(server.password)) + "'::bytea)");

  app::backup::BackupOptions o;
  o.server_id = 1;
  o.repository_id = 1;
  o.send_email_report = false;
  o.batch_mode = true;  // figures of the run itself, without the report
  // The panel loads its runtime settings once at start-up (one metadata read per key); a run
  // never pays for that, so neither does the timed one.
  metadata::load_runtime_settings();
  // First moment each progress step was reached: 2 dump starts, 45 dump done, 46 archive starts,
  // 88 archive done, 90 upload starts.
  const int steps[] = {2, 45, 46, 88, 90};
  std::mutex mu;
  std::map<int, double> reached;
  const auto t0 = std::chrono::steady_clock::now();
  o.progress_callback = [&](int p, const std::string&) {
    std::lock_guard lk(mu);
    for (int s : steps)
      if (p >= s && !reached.count(s)) reached[s] = seconds_since(t0);
  };
  auto info = app::backup::run_backup(db, "bench", o);
  const double ours = seconds_since(t0);
  if (!info || (*info)["status"] != "OK") {
    std::cerr << "run_backup failed: " << (info ? info->dump() : "stopped") << "\n";
    return 1;
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  rusage dump_child{};
  getrusage(RUSAGE_CHILDREN, &dump_child);

  const fs::path xz_out = work / "pipeline.sql.xz";
  // The dump options are the ones the panel's MySQL export uses.
  const std::string cmd =
      mysql ? "MYSQL_PWD='" + server.password + "' mysqldump --no-defaults -h " + server.host + " -P " +
                  std::to_string(server.port) + " -u " + server.user +
                  " --single-transaction --routines --triggers " + db + " | xz -T0 -6 > '" + xz_out.string() + "'"
            : "PGPASSWORD='" + pg->password + "' /usr/lib/postgresql/15/bin/pg_dump -h " + pg->host + " -p " +
                  std::to_string(pg->port) + " -U " + pg->user + " -d " + db + " | xz -T0 -6 > '" +
                  xz_out.string() + "'";
  // The pipeline runs under a small measuring process started fresh (python3): a child forked
  // straight from this process would carry the panel's own memory as its peak.
  const fs::path figures = work / "pipeline.figures";
  const std::string measured =
      "/usr/bin/python3 -c 'import resource, subprocess, sys, time\n"
      "t = time.monotonic()\n"
      "rc = subprocess.call([\"/bin/bash\", \"-c\", sys.argv[1]])\n"
      "s = time.monotonic() - t\n"
      "r = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
      "print(\"%.3f %d %.3f %d\" % (s, r.ru_maxrss, r.ru_utime + r.ru_stime, rc))' \"$BENCH_PIPELINE\" > '" +
      figures.string() + "'";
  base::env_set("BENCH_PIPELINE", bench::pipefail_line(cmd));  // a failed dump fails it
  if (std::system(measured.c_str()) != 0) {
    std::cerr << "pipeline measurement failed\n";
    return 1;
  }
  double pipeline = 0, pipeline_cpu = 0;
  long long pipeline_kib = 0;
  int pipeline_rc = 1;
  if (std::FILE* f = std::fopen(figures.c_str(), "r")) {
    if (std::fscanf(f, "%lf %lld %lf %d", &pipeline, &pipeline_kib, &pipeline_cpu, &pipeline_rc) != 4) pipeline_rc = 1;
    std::fclose(f);
  }
  fs::remove(figures);
  if (pipeline_rc != 0) {
    std::cerr << "pipeline failed (exit " << pipeline_rc << ")\n";
    return 1;
  }
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  auto at = [&](int s) { return reached.count(s) ? reached[s] : ours; };

  std::printf("dump size            %lld bytes\n", (*info)["sql_size_bytes"].get<long long>());
  std::printf("run_backup           %.2f s  (archive %lld bytes)\n", ours, (*info)["size_bytes"].get<long long>());
  std::printf("%s | xz -T0 -6  %.2f s  (xz %lld bytes)\n", mysql ? "mysqldump" : "pg_dump", pipeline,
              static_cast<long long>(fs::file_size(xz_out)));
  std::printf("ratio                %.3f\n", ours / pipeline);
  std::printf("speed vs pipeline    %.2fx (its time / ours)\n", pipeline / ours);
  // The archive is written beside the dump: "dump" is the dump with the compression beside it,
  // "archive" what the compression needed after the dump ended.
  std::printf(
      "run stages           preparation %.2f s, dump (archive beside it) %.2f s, archive after the dump %.2f s, "
      "upload and completion %.2f s\n",
      at(2), at(45) - at(2), at(88) - at(46), ours - at(88));
  const double ours_cpu = cpu(self) + cpu(dump_child);
  // Busy cores = CPU seconds / wall seconds: how many of the usable cores each side kept working.
  std::printf("cpu run_backup       %.1f s panel + %.1f s dump program = %.1f s, busy %.2f of %d cores\n", cpu(self),
              cpu(dump_child), ours_cpu, ours_cpu / ours, util::usable_cores());
  std::printf("cpu pipeline         %.1f s (dump program and xz), busy %.2f cores\n", pipeline_cpu,
              pipeline_cpu / pipeline);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average         %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("peak memory panel    %.1f MiB (the run, compression included)\n", self.ru_maxrss / 1024.0);
  std::printf("peak memory children %.1f MiB (largest process of the pipeline: dump program or xz)\n",
              static_cast<double>(pipeline_kib) / 1024.0);
  fs::remove(xz_out);

  // The same run's other roads: wall time of a shell command (and its exit status).
  auto timed = [](const std::string& command) {
    const auto t = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    return std::make_pair(seconds_since(t), rc);
  };
  auto folder_bytes = [](const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) n += e.file_size();
    return static_cast<long long>(n);
  };
  auto set_preset = [&](int p) {
    metadata::set_setting("app", "kvz_compression_level", std::to_string(p));
    metadata::_invalidate_setting_cache();
    metadata::load_runtime_settings();
  };
  const int preset_now = 6;
  if (!mysql) {
    const std::string pg_env = "PGPASSWORD='" + pg->password + "' ";
    const std::string where = " -h " + pg->host + " -p " + std::to_string(pg->port) + " -U " + pg->user;
    const fs::path plain = work / "former.sql", former = work / "former.kvz", dir = work / "dump.d";
    const auto [dump_s, dump_rc] = timed(pg_env + "/usr/lib/postgresql/15/bin/pg_dump" + where + " -d " + db + " -f '" +
                                         plain.string() + "'");
    const auto t = std::chrono::steady_clock::now();
    if (dump_rc == 0)
      archive::create_archive(plain.string(), former.string(), metadata::_backup_encryption_key(), preset_now);
    const double pack_s = seconds_since(t);
    if (dump_rc == 0)
      std::printf("former road          %.2f s (dump %.2f s, then archive %.2f s; %lld bytes): streaming saves %.2f s\n",
                  dump_s + pack_s, dump_s, pack_s, static_cast<long long>(fs::file_size(former)),
                  dump_s + pack_s - ours);
    fs::remove(plain);
    fs::remove(former);
    const int n = util::usable_cores();
    const auto [fd_s, fd_rc] = timed(pg_env + "/usr/lib/postgresql/15/bin/pg_dump" + where + " -Fd -j " +
                                     std::to_string(n) + " -f '" + dir.string() + "' -d " + db);
    if (fd_rc == 0)
      std::printf("pg_dump -Fd -j %-2d    %.2f s (%lld bytes): ours at preset %d is %.2fx its speed\n", n, fd_s,
                  folder_bytes(dir), preset_now, fd_s / ours);
    fs::remove_all(dir);
  }
  // What each preset costs and saves, on the same dump.
  if (const char* list = std::getenv("BENCH_PRESETS"); list && *list) {
    std::printf("preset  run_backup  archive bytes  of the dump  cpu s\n");
    std::istringstream in(list);
    for (int p; in >> p;) {
      set_preset(std::clamp(p, 0, 9));
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      const auto t = std::chrono::steady_clock::now();
      o.progress_callback = nullptr;
      auto run = app::backup::run_backup(db, "bench", o);
      const double s = seconds_since(t);
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      if (!run || (*run)["status"] != "OK") {
        std::printf("%6d  FAILED\n", p);
        continue;
      }
      const long long bytes = (*run)["size_bytes"].get<long long>(), sql = (*run)["sql_size_bytes"].get<long long>();
      std::printf("%6d  %8.2f s  %13lld  %9.1f %%  %5.1f\n", p, s, bytes, 100.0 * bytes / sql, cpu(after) - cpu(before));
      std::fflush(stdout);
    }
  }
  fs::remove_all(work / "repo");
  return 0;
}
