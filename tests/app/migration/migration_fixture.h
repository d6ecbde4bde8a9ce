#pragma once
// The launch panel with the migration routes and these servers: 1 "Main PG" and 2 "Other PG" (two
// records of the PostgreSQL test server), 3 "Maria" (the MariaDB test server), 4 "PG Two" (a second
// PostgreSQL cluster) and 9 "Odd" (an engine no migration serves).
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>

#include "app/jobs/task_status.h"
#include "app/migration/routes.h"
#include "launch_fixture.h"

namespace brenmoor::launch_testing {

class MigrationPanel : public LaunchPanel {
 protected:
  void SetUp() override {
    LaunchPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    add_servers();
    if (!has_mysql_) {
      if (testing::servers_required()) FAIL() << "MariaDB test server missing";
      GTEST_SKIP() << "no MariaDB test server";
    }
    const auto& b = second_cluster();
    ASSERT_TRUE(b.params) << b.error;
    pg2_ = *b.params;
    add_server(4, "PG Two", "postgres", pg2_);
    add_server(9, "Odd", "oracle", pg_);
  }
  void register_more_routes(app::core::RouteTable& routes) override { app::migration::register_routes(routes); }

  static json monitor() { return json::parse(app::jobs::task_status_snapshot().dump()); }
  static std::string message() { return monitor().value("message", ""); }
  //! Waits until `pred` holds for the monitor (polling every 10 ms); false after `seconds`.
  static bool wait_monitor(const std::function<bool(const json&)>& pred, double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (pred(monitor())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  //! The .sql files left in the migration staging folder.
  int leftover_dumps() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_dir() / "staging" / "migration", ec))
      if (e.path().extension() == ".sql") ++n;
    return n;
  }

  testing::ServerParams pg2_;
};

//! A database dropped at scope end on a PostgreSQL server (sessions ended first), whether or not
//! the test created it.
struct DropPgAtEnd {
  testing::ServerParams server;
  std::string name;
  ~DropPgAtEnd() {
    try {
      testing::pg_exec(server, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'");
      testing::pg_exec(server, "DROP DATABASE IF EXISTS \"" + name + "\"");
    } catch (const std::exception&) {
    }
  }
};

struct DropMysqlAtEnd {
  testing::ServerParams server;
  std::string name;
  ~DropMysqlAtEnd() {
    try {
      testing::mysql_exec(server, "DROP DATABASE IF EXISTS `" + name + "`");
    } catch (const std::exception&) {
    }
  }
};

inline bool pg_has_db(const testing::ServerParams& s, const std::string& name) {
  return testing::pg_scalar(s, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
}

}  // namespace brenmoor::launch_testing
