// The restore run against the scripted pipeline on the same backup, in one run:
//   restore_bench DATABASE WORK_DIR [mysql]
// Uses the PostgreSQL server of BRENMOOR_TEST_PG_* (with "mysql", DATABASE is on the MariaDB server
// of BRENMOOR_TEST_MYSQL_*): a scratch metadata database registers that server and a local
// repository under WORK_DIR. The panel backs DATABASE up once (not timed), and pg_dump (mysqldump)
// | xz -T0 -6 makes the anchor's dump.xz (not timed). Then run_restore into a new database is timed
// against `xz -dc -T0 dump.xz | psql` (| mysql) into another, and for PostgreSQL against
// `pg_restore -j N` of a `pg_dump -Fd` of the same database, N the usable cores; prints the times,
// CPU seconds (this side's processes and the server's) and ratios (the other tool's time / ours:
// above 1 is faster), and the run's stages with their wall and CPU times, from the run's own log
// lines. BENCH_ROUNDS (default 1) repeats the timed part; the contents are compared table by table
// with the anchor's in every round.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/backup_fetch.h"
#include "app/repository_files/backup_location.h"
#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "bench_shell.h"
#include "base/env.h"
#include "db_engines/mariadb/mysql_parallel_import.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "reports/report_registry.h"
#include "support/test_env.h"
#include "util/cpu_count.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace brenmoor;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double tv(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

//! VmRSS and VmHWM of this process in MiB, from /proc/self/status.
std::pair<double, double> resident_mib() {
  std::ifstream in("/proc/self/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("VmHWM:")) hwm = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, hwm};
}

//! RssAnon, RssFile (MiB) and threads of this process, from /proc/self/status.
std::string resident_parts() {
  std::ifstream in("/proc/self/status");
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:") || line.starts_with("RssFile:") || line.starts_with("Threads:"))
      out += (out.empty() ? "" : ", ") + line;
  return out;
}

//! Starts a new high-water mark of resident memory (the kernel's peak is reset to what is resident).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

//! CPU seconds of this process (all threads) and of its waited-for children.
double own_cpu() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  return tv(self.ru_utime) + tv(self.ru_stime) + tv(kids.ru_utime) + tv(kids.ru_stime);
}

//! CPU seconds the database server has spent: MariaDB's one process, or the PostgreSQL postmaster's
//! ended children (the sessions of a load end before it is measured). -1 when not readable.
double server_cpu(long pid, bool threads) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3; utime 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const int a = threads ? 11 : 13;
  return (std::stod(f[a]) + std::stod(f[a + 1])) / tick;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

//! Keeps the log lines that tell where a run's, a load's and a swap's time went.
class StageSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    if (text.find("stages") != std::string::npos) lines_.push_back(text);
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

//! A stage line of the log ("<what> stages ...: a 0.12 s (cpu 0.03 s), b ...") as a table: each
//! stage's wall time and the CPU time the panel's process spent in it.
void print_stages(const std::string& line) {
  const auto named = line.find("stages");
  const auto colon = line.find(": ", named);
  if (colon == std::string::npos) {
    std::printf("  %s\n", line.c_str());
    return;
  }
  std::printf("  %s:\n", line.substr(0, colon).c_str());
  static const std::regex item(R"(^(?:, )?(.+?) (\d+\.\d+) s \(cpu (-?\d+\.\d+) s\))");
  std::string rest = line.substr(colon + 2);
  for (std::smatch m; std::regex_search(rest, m, item);) {
    std::printf("    %-52s %7s s  cpu %6s s\n", m[1].str().c_str(), m[2].str().c_str(), m[3].str().c_str());
    rest = m.suffix();
  }
  if (rest.find_first_not_of(" ") != std::string::npos) std::printf("    %s\n", rest.c_str());
}

//! The cores process `pid` may run on ("self" for this one), as the kernel lists them.
std::string cores_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Cpus_allowed_list:")) return line.substr(line.find_first_not_of(" \t", 18));
  return "?";
}

struct Figure {
  double wall = 0, cpu = 0, server = -1;
  void print(const char* name, double ours) const {
    std::printf("%-22s %7.2f s  cpu %6.2f s", name, wall, cpu);
    if (server >= 0) std::printf(" + server %6.2f s", server);
    std::printf("  busy %4.2f cores", (cpu + std::max(server, 0.0)) / wall);
    if (ours > 0) std::printf("  ratio %.3f", wall / ours);
    std::printf("\n");
  }
};

//! Runs `work` and measures its wall time, this side's CPU and the server's.
template <class F>
Figure measure(long server_pid, bool threads, F&& work) {
  Figure f;
  const double c0 = own_cpu(), s0 = server_cpu(server_pid, threads);
  const auto t0 = Clock::now();
  work();
  f.wall = seconds_since(t0);
  f.cpu = own_cpu() - c0;
  // The server's sessions end a moment after their clients.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (s0 >= 0) f.server = server_cpu(server_pid, threads) - s0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: restore_bench DATABASE WORK_DIR [mysql]\n";
    return 2;
  }
  const std::string db = argv[1];
  const fs::path work = argv[2];
  const bool mysql = argc > 3 && std::string(argv[3]) == "mysql";
  const int rounds = std::max(1, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "1"));
  auto pg = brenmoor::testing::pg_server();
  auto my = brenmoor::testing::mysql_server();
  if (!pg || (mysql && !my)) {
    std::cerr << "BRENMOOR_TEST_PG_* (and for mysql BRENMOOR_TEST_MYSQL_*) not set\n";
    return 2;
  }
  auto stages = std::make_shared<StageSink>();
  spdlog::default_logger()->sinks().push_back(stages);
  const auto& server = mysql ? *my : *pg;
  fs::create_directories(work / "repo");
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
  spdlog::default_logger()->set_level(spdlog::level::info);  // the load's stage line is an info line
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
  if (bench::run_pipeline(dump_cmd + " | xz -T0 -6 > '" + xz.string() + "'") != 0) {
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
  const std::string ask_pg = pg_conn + "psql -X -q -At" + pg_where;
  const std::string ask_my = my_client + " -N -B";
  long server_pid = 0;
  if (mysql) {
    const std::string pid_file = capture(ask_my + " -e 'SELECT @@pid_file'");
    std::ifstream in(pid_file);
    in >> server_pid;
  } else {
    const std::string first = capture(ask_pg + " -d postgres -c \"SELECT split_part(pg_read_file('postmaster.pid'), "
                                               "E'\\n', 1)\"");
    server_pid = std::atol(first.c_str());
  }

  // What the two read passes of the run cost on their own: the archive's extraction and the check
  // that also finds where the script may be cut.
  {
    const std::string archive_path = app::repository_files::resolve_backup_file_path(db, file, "1", 1);
    const auto t0 = Clock::now();
    const double c0 = own_cpu();
    const std::string sql_path = app::repository_files::_extract_sql_from_backup_file(file, archive_path);
    const double extract = seconds_since(t0), extract_cpu = own_cpu() - c0;
    const auto t1 = Clock::now();
    std::size_t pieces = 0;
    if (mysql) {
      if (auto l = db_engines::plan_mysqldump_import(sql_path)) pieces = l->data.size();
    } else if (auto l = db_engines::plan_pg_dump_import(sql_path)) {
      pieces = l->copies.size();
      std::printf("layout: schema %llu bytes, %zu keys, rest %llu bytes\n",
                  static_cast<unsigned long long>(l->schema_end), l->parallel_keys.size(),
                  static_cast<unsigned long long>(l->size - l->rest_begin));
    }
    const double check = seconds_since(t1);
    std::printf("alone: extraction %.2f s (cpu %.2f s), check and layout %.2f s (%zu pieces)\n", extract,
                extract_cpu, check, pieces);
    std::fflush(stdout);
    fs::remove(sql_path);
  }

  const std::string ours_db = db + "_r_panel", anchor_db = db + "_r_tool", pgr_db = db + "_r_pgrestore";
  auto sql = [&](const std::string& statement) {
    return mysql ? my_client + " -e '" + statement + "'"
                 : pg_conn + "psql -X -q" + pg_where + " -d postgres -c '" + statement + "' >/dev/null";
  };
  auto drop = [&](const std::string& name) {
    std::system((sql("DROP DATABASE IF EXISTS " + name) + " 2>/dev/null").c_str());
  };
  // Every table's rows and a hash of their content, in name order: equal lists are equal contents.
  auto contents = [&](const std::string& name) {
    if (mysql) {
      const std::string tables = capture(ask_my + " -e \"SELECT GROUP_CONCAT(CONCAT('\\`', TABLE_NAME, '\\`') ORDER BY "
                                                  "TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                         name + "' AND TABLE_TYPE = 'BASE TABLE'\"");
      std::string sums = capture(ask_my + " " + name + " -e 'CHECKSUM TABLE " + tables + " EXTENDED'");
      // The lines name the database: only the table and its sum are compared.
      for (std::size_t at; (at = sums.find(name + ".")) != std::string::npos;) sums.erase(at, name.size() + 1);
      return sums;
    }
    return capture(ask_pg + " -d " + name +
                   " -c \"SELECT format('SELECT %L, count(*), sum(hashtext(t::text)) FROM %I.%I t;', c.relname, "
                   "n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                   "c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1\" | " +
                   ask_pg + " -d " + name);
  };
  // Every timed side starts from a server at rest: the pages the last load (or the source's own
  // build) left dirty are written first, else whichever side runs next pays for them.
  auto settle = [&] {
    const auto t0 = Clock::now();
    if (!mysql) {
      std::system((pg_conn + "psql -X -q" + pg_where + " -d postgres -c CHECKPOINT >/dev/null").c_str());
    } else {
      // Until few pages are dirty, or their number has not fallen for two seconds (InnoDB keeps a
      // few hundred when idle).
      long least = -1;
      auto since = Clock::now();
      while (seconds_since(t0) < 180 && seconds_since(since) < 2) {
        const std::string dirty =
            capture(ask_my + " -e \"SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
                             "'INNODB_BUFFER_POOL_PAGES_DIRTY'\"");
        const long now = dirty.empty() ? 0 : std::atol(dirty.c_str());
        if (now < 64) break;
        if (least < 0 || now < least) {
          least = now;
          since = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    return seconds_since(t0);
  };
  const char* tool = mysql ? "xz -dc -T0 | mysql" : "xz -dc -T0 | psql";
  const std::string load = mysql ? my_client + " --max-allowed-packet=1G " + anchor_db
                                 : pg_conn + "psql -X -q -v ON_ERROR_STOP=1" + pg_where + " -d " + anchor_db;
  std::printf("archive              %lld bytes (dump %lld bytes), usable cores %d\n",
              (*info)["size_bytes"].get<long long>(), (*info)["sql_size_bytes"].get<long long>(), jobs);
  std::printf("cores                the bench (and its clients) %s, the server %s\n",
              cores_of("self").c_str(), cores_of(std::to_string(server_pid)).c_str());
  int failed = 0;
  // Each side's wall time and CPU seconds (its own processes, the server's) over the rounds, for the
  // medians.
  std::map<std::string, std::vector<Figure>> sides;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& n : {ours_db, anchor_db, pgr_db}) drop(n);
    app::restore::RestoreOptions ro;
    ro.server_id = 1;
    ro.repository_id = 1;
    ro.target_db = ours_db;
    ro.send_email_report = false;
    const double settled_ours = settle();
    stages->take();
    std::optional<app::jobs::Record> row;
    const double rss_before = resident_mib().first;
    reset_peak();
    const Figure ours =
        measure(server_pid, mysql, [&] { row = app::restore::run_restore(db, file, "bench", ro).row; });
    const auto [rss_after, peak] = resident_mib();
    const auto ours_stages = stages->take();
    if (!row || (*row)["status"] != "OK") {
      std::cerr << "run_restore failed\n";
      drop(ours_db);
      return 1;
    }
    // The same backup over the copy just made: what replacing an existing database costs.
    const double settled_again = settle();
    std::optional<app::jobs::Record> again;
    const Figure in_place =
        measure(server_pid, mysql, [&] { again = app::restore::run_restore(db, file, "bench", ro).row; });
    const auto in_place_stages = stages->take();
    if (!again || (*again)["status"] != "OK") {
      std::cerr << "run_restore over the existing database failed\n";
      drop(ours_db);
      return 1;
    }
    // Each side runs with no other restored copy on the server: autovacuum would work on the copy
    // the side before left, in the next side's time. Its contents are read first.
    const std::string ours_content = contents(ours_db);
    drop(ours_db);
    // The old copy is dropped after the answer: the next side starts once it has gone.
    for (int i = 0; i < 600 && !capture(mysql ? ask_my + " -e \"SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                                          "SCHEMA_NAME LIKE 'brenmoor\\_aside\\_%'\""
                                              : ask_pg + " -d postgres -c \"SELECT count(*) FROM pg_database WHERE "
                                                         "datname LIKE 'brenmoor\\_aside\\_%'\"")
                                       .starts_with("0");
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int rc = 0;
    const double settled_anchor = settle();
    const Figure anchor = measure(server_pid, mysql, [&] {
      rc = bench::run_pipeline(sql("CREATE DATABASE " + anchor_db) + " && xz -dc -T0 '" + xz.string() + "' | " +
                               load + " >/dev/null");
    });
    const std::string anchor_content = rc == 0 ? contents(anchor_db) : std::string();
    drop(anchor_db);
    Figure pgr;
    int pgr_rc = 0;
    const double settled_pgr = mysql ? 0 : settle();
    if (!mysql)
      pgr = measure(server_pid, false, [&] {
        pgr_rc = std::system((sql("CREATE DATABASE " + pgr_db) + " && " + pg_conn + pg_bin + "pg_restore" + pg_where +
                              " -j " + std::to_string(jobs) + " -d " + pgr_db + " '" + dir_dump.string() + "'")
                                 .c_str());
      });
    if (rc != 0 || pgr_rc != 0) {
      std::cerr << "the anchor's load failed\n";
      for (const auto& n : {ours_db, anchor_db, pgr_db}) drop(n);
      return 1;
    }
    drop(pgr_db);
    const bool same = !ours_content.empty() && ours_content == anchor_content;
    if (!same) failed = 1;
    std::printf("round %d: %s (tables %s, rows %s)\n", round, same ? "contents equal table by table" : "CONTENTS DIFFER",
                (*row)["tables"].get<std::string>().c_str(), (*row)["rows"].get<std::string>().c_str());
    if (!same) std::printf("ours:\n%s\nanchor:\n%s\n", ours_content.c_str(), anchor_content.c_str());
    std::printf("  the server settled before each side in %.1f / %.1f / %.1f s\n", settled_ours, settled_anchor,
                settled_pgr);
    ours.print("run_restore", 0);
    std::printf("  memory of the panel: resident %.1f MiB before, peak %.1f MiB during, %.1f MiB after (%s)\n",
                rss_before, peak, rss_after, resident_parts().c_str());
    // What malloc holds beyond what is in use is freed memory a next run would start from.
    const struct mallinfo2 heap = mallinfo2();
    std::printf("  heap: %.1f MiB in use, %.1f MiB held by malloc\n", heap.uordblks / 1048576.0,
                (heap.arena + heap.hblkhd) / 1048576.0);
    std::printf("  (over the existing database: settled %.1f s)\n", settled_again);
    in_place.print("run_restore in place", ours.wall);
    anchor.print(tool, ours.wall);
    if (!mysql) pgr.print(("pg_restore -j " + std::to_string(jobs)).c_str(), ours.wall);
    // Where the run's time went, stage by stage, into a new database and over the existing one.
    std::printf("  stages of run_restore into a new database (wall, the panel's cpu):\n");
    for (const auto& l : ours_stages) print_stages(l);
    std::printf("  stages of run_restore over the existing database:\n");
    for (const auto& l : in_place_stages) print_stages(l);
    std::fflush(stdout);
    auto keep = [&](const std::string& side, const Figure& f) { sides[side].push_back(f); };
    keep("run_restore", ours);
    keep("run_restore in place", in_place);
    keep(tool, anchor);
    if (!mysql) keep("pg_restore -j " + std::to_string(jobs), pgr);
  }
  // The sides ran interleaved round by round; their medians, and the others' against ours.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  struct Medians {
    double wall, cpu, own, server;
  };
  auto medians = [&](const std::string& side) {
    std::vector<double> wall, cpu, own, server;
    for (const auto& f : sides[side]) {
      wall.push_back(f.wall);
      cpu.push_back(f.cpu + std::max(f.server, 0.0));
      own.push_back(f.cpu);
      server.push_back(std::max(f.server, 0.0));
    }
    return Medians{median(wall), median(cpu), median(own), median(server)};
  };
  const Medians ours = medians("run_restore");
  std::printf("medians of %d round(s):\n", rounds);
  for (const auto& [side, figures] : sides) {
    const Medians m = medians(side);
    std::printf("  %-22s %7.2f s  cpu %7.2f s (its side %6.2f + server %6.2f)  ratio %.3f (its time / "
                "run_restore's)\n",
                side.c_str(), m.wall, m.cpu, m.own, m.server, m.wall / ours.wall);
  }
  // The pair the restore is measured by: each side's wall time beside the CPU it and the server
  // spent. On a machine others share, the CPU seconds are the steadier figure.
  if (!mysql) {
    const std::string theirs_name = "pg_restore -j " + std::to_string(jobs);
    const Medians theirs = medians(theirs_name);
    std::printf("PostgreSQL restore pair: run_restore %.2f s wall, cpu %.2f s (panel %.2f + server %.2f); %s %.2f "
                "s wall, cpu %.2f s (pg_restore %.2f + server %.2f); cpu ours / theirs %.3f, wall theirs / ours "
                "%.3f\n",
                ours.wall, ours.cpu, ours.own, ours.server, theirs_name.c_str(), theirs.wall, theirs.cpu, theirs.own,
                theirs.server, ours.cpu / theirs.cpu, theirs.wall / ours.wall);
  }
  double loadavg[3] = {0, 0, 0};
  if (getloadavg(loadavg, 3) == 3)
    std::printf("load average         %.2f %.2f %.2f\n", loadavg[0], loadavg[1], loadavg[2]);
  for (const auto& n : {ours_db, anchor_db, pgr_db}) drop(n);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("peak memory panel    %.1f MiB\n", self.ru_maxrss / 1024.0);
  fs::remove(xz);
  fs::remove_all(dir_dump);
  fs::remove_all(work / "repo");
  return failed;
}
