// Dashboard and picker answer times (figures only): 5,000 backup files across 50 databases in a
// local repository, their chart cache built, and one more server that accepts connections and
// never answers. Usage: dashboard_bench (BRENMOOR_TEST_PG_* name the PostgreSQL server).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "app/core/application.h"
#include "app/dashboard/chart_cache.h"
#include "app/dashboard/routes.h"
#include "app/repository_files/backup_location.h"
#include "app/repository_files/manageable_backups.h"
#include "base/env.h"
#include "base/fernet.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "reports/report_registry.h"
#include <spdlog/spdlog.h>
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "storage/repo_access.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the UTC date that many 24-hour steps back, as YYYY-MM-DD. UTC has no clock changes, so
// neighbouring values of days_ago give neighbouring dates. The result names the fixture files and
// also fills the date query in the request table, so both must use the same format.
std::string day(int days_ago) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                             std::chrono::hours(24 * days_ago));
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&t));
  return buf;
}

// Milliseconds. All four stay 0 when a request of the series failed, so a row of zeros marks a
// failure and not a fast answer.
struct Figures {
  double first = 0, median = 0, p95 = 0, max = 0;
};

// Sends the requests one after another on the same client, so no request competes with another.
// The first answer that is missing or not 200 ends the series and discards the times taken so far.
// Needs runs of at least 1, since the figures index into the samples.
Figures time_get(httplib::Client& cli, const std::string& path, const httplib::Headers& h, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = cli.Get(path, h);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r || r->status != 200) {
      std::cerr << path << ": " << (r ? std::to_string(r->status) : std::string("no answer")) << "\n";
      return {};
    }
  }
  Figures f;
  // Taken before the sort, while the samples are still in sending order: this is the request that
  // met whatever was not yet warmed up.
  f.first = ms.front();
  std::sort(ms.begin(), ms.end());
  f.median = ms[ms.size() / 2];
  // Integer index into the sorted samples: 100 runs give index 95, while the default 20 runs give
  // 20 * 95 / 100 = 19, the last one, so p95 then equals max.
  f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  f.max = ms.back();
  return f;
}

}  // namespace

int main() {
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    return 77;
  }
  brenmoor::base::env_set("KELTO_SERVER", pg->host);
  brenmoor::base::env_set("KELTO_PG_PORT", std::to_string(pg->port));
  brenmoor::base::env_set("KELTO_PGPASSWORD", pg->password);
  auto work = brenmoor::util::ScopedTempPath::folder({}, "dash-bench-");
  // Held by pointer so that it can be destroyed by hand at the end: _Exit runs no destructors.
  auto db_holder = std::make_unique<brenmoor::testing::ScratchPgDatabase>(*pg);
  auto& db = *db_holder;
  md::db::set_metadata_database_name_for_tests(db.name());
  md::db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, db.name()});
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  spdlog::set_level(spdlog::level::err);
  if (!md::ensure_application_schema(true)) return 1;
  brenmoor::reports::ensure_reports_schema(pg->host, pg->password);
  brenmoor::app::dashboard::install_dashboard_services();

  const fs::path repo = work.path() / "repo";
  // An SQL expression, not a plain value: the sealed bytes in PostgreSQL's hex form with a bytea
  // cast, which is why the inserts paste it without quotes of their own. Both server rows use it.
  const std::string sealed = "'\\x" + brenmoor::util::hex_encode(md::seal_secret(pg->password)) + "'::bytea";
  db.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'Local', '" + repo.string() + "')");
  md::set_setting("app", "active_repository_id", "1");
  // The ids are fixed because later steps rely on them: the database lister tests for id 1, the
  // fixture folder is server_1, and the requests pass server_id=1 or 2.
  db.exec("INSERT INTO db_servers (id, name, host, port, username, password, engine) VALUES (1, 'main', '" + pg->host +
          "', " + std::to_string(pg->port) + ", '" + pg->user + "', " + sealed + ", 'postgres')");
  static brenmoor::testing::SilentListener silent;  // held for the whole run
  db.exec("INSERT INTO db_servers (id, name, host, port, username, password, engine) VALUES (2, 'silent', '127.0.0.1', " +
          std::to_string(silent.port()) + ", 'u', " + sealed + ", 'postgres')");
  db.exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  // BENCH_TINY (the suite's run): 8 databases of 5 files, enough for every route to answer.
  const bool tiny = brenmoor::base::env_get("BENCH_TINY").has_value();
  // The small sizes still cover the requests below: db_07 needs at least 8 databases, and day(3)
  // at least 4 days of files.
  const int databases = tiny ? 8 : 50, days = tiny ? 5 : 100;
  std::vector<std::string> names;
  for (int i = 0; i < databases; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "db_%02d", i);
    names.push_back(n);
  }
  // Server 1 lists the 50 databases; server 2 is a real connection attempt to the silent listener.
  md::set_database_lister([names](const std::string& engine, const md::ServerCredentials& c) {
    // Answered from the captured copy of the names, because the fixture databases exist only as
    // backup folders and not on the PostgreSQL server.
    if (c.id == 1) return names;
    return brenmoor::db_engines::get_adapter(engine, c)->list_databases();
  });
  for (const auto& n : names)
    for (int d = 0; d < days; ++d) {
      // Example: server_1/db_07/db_07_<date>_02-00-00.kvz under the repository, one file for each
      // database and day.
      const fs::path f = repo / "server_1" / n / (n + "_" + day(d) + "_02-00-00.kvz");
      fs::create_directories(f.parent_path());
      // Filler bytes, not a real archive. The size grows by one byte per day back, from 1024 to
      // 1123 in the full fixture, so files of one database differ in size.
      std::ofstream(f, std::ios::binary) << std::string(1024 + d, 'x');
    }
  std::cout << "fixture: " << databases * days << " backup files in " << databases
            << " databases, one silent server\n";
  const auto t0 = Clock::now();
  // Run before the web server starts, so the requests timed later find the cache built and do not
  // pay for it.
  brenmoor::app::dashboard::_update({});
  std::cout << "chart cache full rebuild: "
            << std::chrono::duration<double, std::milli>(Clock::now() - t0).count() << " ms\n";

  if (brenmoor::base::env_get("DASH_BENCH_PARTS")) {
    namespace rf = brenmoor::app::repository_files;
    // Calls each function once and drops its result, so a part's figure is a single sample and not
    // a median.
    auto part = [](const char* label, auto fn) {
      const auto t = Clock::now();
      fn();
      std::printf("  part %-40s %8.1f ms\n", label, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    };
    part("list_backups", [] { rf::list_backups("db_07", std::string("1"), 1); });
    part("list_manageable_backups", [] { rf::list_manageable_backups("db_07", std::string("1"), 1); });
    part("available_backup_dates", [] { rf::available_backup_dates(1, 1, std::nullopt); });
    part("chosen_repository", [] { rf::chosen_repository(1); });
  }
  auto cfg = core::web_config_for("dashboard-bench-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  auto app = core::build_application(cfg, false);
  // Fills the session directly, with no password check, so the placeholder password_hash of the
  // users row is never needed here.
  app->routes().add("/_bench/sign_in", {"GET"}, "_bench_sign_in", [](core::Request& req) {
    auto& s = req.session();
    s["user"] = "admin";
    s["role"] = "admin";
    s["user_id"] = 1;
    s["permissions"] = core::Json::object();
    return core::text("ok");
  });
  const int port = app->serve_in_background("127.0.0.1", 4);
  httplib::Client cli("127.0.0.1", port);
  // Leaves room for a page that waits on the silent server: a slow answer is then measured instead
  // of ending its series as a failure.
  cli.set_read_timeout(60, 0);
  auto signed_in = cli.Get("/_bench/sign_in");
  std::string cookie = signed_in->get_header_value("Set-Cookie");
  // Keeps only the name=value pair: attributes after the first semicolon belong to Set-Cookie and
  // are not sent back in a Cookie header.
  cookie = cookie.substr(0, cookie.find(';'));
  const httplib::Headers h{{"Cookie", cookie}};

  const int runs = std::atoi(brenmoor::base::env_get("DASH_BENCH_RUNS").value_or("20").c_str());
  struct Row {
    const char* label;
    std::string path;
  } rows[] = {
      {"dashboard (silent server is the chosen one)", "/dashboard?server_id=2"},
      {"dashboard (default server)", "/dashboard"},
      {"dashboard with a database chosen", "/dashboard?server_id=1&database=db_07"},
      {"/api/backup_files", "/api/backup_files?db=db_07&server_id=1"},
      {"/api/backup_files manage=1", "/api/backup_files?db=db_07&server_id=1&manage=1"},
      {"/api/databases_with_backups", "/api/databases_with_backups?server_id=1"},
      {"/api/available_dates", "/api/available_dates?server_id=1"},
      {"/api/restore_databases_for_date", "/api/restore_databases_for_date?server_id=1&date=" + day(3)},
      {"/charts", "/charts"},
  };
  std::printf("%-46s %9s %9s %9s %9s  (ms, %d runs)\n", "answer", "first", "median", "p95", "max", runs);
  for (const auto& r : rows) {
    // A failed series does not stop the bench: its reason goes to stderr, its row shows zeros and
    // the next path is timed.
    const auto f = time_get(cli, r.path, h, runs);
    std::printf("%-46s %9.1f %9.1f %9.1f %9.1f\n", r.label, f.first, f.median, f.p95, f.max);
  }
  // The order matters from here: the server stops before its files and database go away, and
  // stdout is flushed by hand because _Exit does not flush stdio buffers.
  app->stop();
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(work.path(), ec);
  db_holder.reset();
  std::_Exit(0);  // the silent listing threads are still waiting on their connection
}
