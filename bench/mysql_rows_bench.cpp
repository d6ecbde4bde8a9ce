// The panel's MariaDB dump (mysqldump's structures around the panel's rows from one snapshot)
// against a plain mysqldump of the same 500,000-row FLOAT table and of its DOUBLE twin, in one run.
//   mysql_rows_bench WORK_DIR [ROWS]
// Uses the MariaDB server of BRENMOOR_TEST_MYSQL_*. Figures only.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_dump.h"
#include "db_engines/safe_clients.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace dbe = brenmoor::db_engines;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

dbe::ChildRequest child(const std::string& password) {
  dbe::ChildRequest req;
  req.env = dbe::mysql_child_env(password);
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mysql_rows_bench WORK_DIR [ROWS]\n";
    return 2;
  }
  const fs::path work = argv[1];
  const long rows = argc > 2 ? std::stol(argv[2]) : 500000;
  auto my = brenmoor::testing::mysql_server();
  if (!my) {
    std::cerr << "BRENMOOR_TEST_MYSQL_* not set\n";
    return 2;
  }
  fs::create_directories(work);
  dbe::Credentials c;
  c.host = my->host;
  c.port = my->port;
  c.username = my->user;
  c.password = my->password;
  const std::string n = std::to_string(rows);
  struct Db {
    const char* name;
    const char* type;
  } dbs[] = {{"bench_rows_float", "FLOAT"}, {"bench_rows_double", "DOUBLE"}};
  for (const auto& d : dbs) {
    const std::string db = d.name;
    brenmoor::testing::mysql_exec(*my, "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db);
    brenmoor::testing::mysql_exec(*my,
                                  std::string("CREATE TABLE t (id INT PRIMARY KEY, f ") + d.type + ", g " + d.type +
                                      ", label VARCHAR(64), at DATETIME)",
                                  db);
    brenmoor::testing::mysql_exec(
        *my,
        "INSERT INTO t SELECT seq, seq / 7, seq * 1.000001, CONCAT('row ', seq, ' ', MD5(seq) ), "
        "'2026-01-01' + INTERVAL seq SECOND FROM seq_1_to_" + n,
        db);
  }
  auto time_mysqldump = [&](const std::string& db) {
    auto req = child(c.password);
    req.argv = {dbe::resolve_mysqldump(), "--no-defaults"};
    for (auto& a : dbe::mysql_client_connection_args(c)) req.argv.push_back(a);
    for (auto& o : dbe::mysqldump_fidelity_options(req.argv[0])) req.argv.push_back(o);
    req.argv.push_back(db);
    req.stdout_file = (work / (db + "-mysqldump.sql")).string();
    const auto t = std::chrono::steady_clock::now();
    const auto r = dbe::run_child(req);
    if (r.exit_code != 0) throw std::runtime_error(r.stderr_text);
    return seconds_since(t);
  };
  auto time_panel = [&](const std::string& db) {
    const auto t = std::chrono::steady_clock::now();
    dbe::dump_mysql_database(c, db, (work / (db + "-panel.sql")).string(), child(c.password));
    return seconds_since(t);
  };
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    best[0] = std::min(best[0], time_mysqldump("bench_rows_float"));
    best[1] = std::min(best[1], time_panel("bench_rows_float"));
    best[2] = std::min(best[2], time_mysqldump("bench_rows_double"));
    best[3] = std::min(best[3], time_panel("bench_rows_double"));
  }
  auto size = [&](const std::string& f) { return static_cast<long long>(fs::file_size(work / f)); };
  std::printf("rows: %ld (best of 3)\n", rows);
  std::printf("FLOAT  mysqldump %.2f s (%lld bytes)  panel %.2f s (%lld bytes)  ratio %.2f\n", best[0],
              size("bench_rows_float-mysqldump.sql"), best[1], size("bench_rows_float-panel.sql"), best[1] / best[0]);
  std::printf("DOUBLE mysqldump %.2f s (%lld bytes)  panel %.2f s (%lld bytes)  ratio %.2f\n", best[2],
              size("bench_rows_double-mysqldump.sql"), best[3], size("bench_rows_double-panel.sql"), best[3] / best[2]);
  std::printf("panel on FLOAT against mysqldump on DOUBLE: %.2f\n", best[1] / best[2]);
  for (const auto& d : dbs) brenmoor::testing::mysql_exec(*my, std::string("DROP DATABASE ") + d.name);
  fs::remove_all(work);
  return 0;
}
