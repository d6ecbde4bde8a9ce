// Read-side answer times (figures only): the operations page and history API over 500 stored jobs,
// the report list over 10,000 stored reports, the backup-list exports over 10,000 backup files, and
// the summary PDF of 10,000 rows with its peak memory. Usage: views_bench (BRENMOOR_TEST_PG_* name
// the PostgreSQL server).
#include <sys/resource.h>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "app/core/application.h"
#include "app/core/state.h"
#include "app/reporting/exports.h"
#include "base/env.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "reports/report_registry.h"
#include "support/test_env.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace reporting = brenmoor::app::reporting;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times are in milliseconds. The value with all zeros is also what time_get returns when a request
// fails, so a row of zeros in the table means no figures, not a fast answer.
struct Figures {
  double first = 0, median = 0, p95 = 0, max = 0;
  std::size_t bytes = 0;
};

// Sends the requests one after another on the one client, so nothing competes with the request
// being timed. Each time runs until the whole body has been received. Needs runs of at least 1,
// because the figures are read from the ends of the list.
Figures time_get(httplib::Client& cli, const std::string& path, const httplib::Headers& h, int runs) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = cli.Get(path, h);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A single bad answer discards the times gathered so far for this path. The caller still
    // prints its row and goes on to the next one; only the line on stderr tells why.
    if (!r || r->status != 200) {
      std::cerr << path << ": " << (r ? std::to_string(r->status) : std::string("no answer")) << "\n";
      return {};
    }
    f.bytes = r->body.size();
  }
  // Taken before the sort, which loses the order of the requests. The first request is the one
  // that may pay for cold caches.
  f.first = ms.front();
  std::sort(ms.begin(), ms.end());
  // The upper of the two middle values when the count is even: 20 runs give index 10, the 11th
  // smallest, with no averaging.
  f.median = ms[ms.size() / 2];
  // Integer arithmetic: 100 runs give index 95, while 20 runs give 1900 / 100 = 19, the last one.
  // Up to 20 runs p95 therefore equals max.
  f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  f.max = ms.back();
  return f;
}

// Linux reports ru_maxrss in KiB. It is the peak since the process started and never falls, so
// only a rise between two readings says something about the work between them.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Keeps the name=value pair before the first semicolon, since attributes such as Path do not
// belong in a request's Cookie header. Without an answer the result is an empty string.
std::string cookie_of(httplib::Client& cli, const std::string& path) {
  auto r = cli.Get(path);
  std::string c = r ? r->get_header_value("Set-Cookie") : "";
  return c.substr(0, c.find(';'));
}

}  // namespace

int main() {
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    // Test harnesses such as Automake read exit code 77 as skipped rather than failed.
    return 77;
  }
  brenmoor::base::env_set("KELTO_SERVER", pg->host);
  brenmoor::base::env_set("KELTO_PG_PORT", std::to_string(pg->port));
  brenmoor::base::env_set("KELTO_PGPASSWORD", pg->password);
  auto work = brenmoor::util::ScopedTempPath::folder({}, "views-bench-");
  // Held by pointer so that it can be ended explicitly at the close of main; the reference db is
  // valid only until then.
  auto db_holder = std::make_unique<brenmoor::testing::ScratchPgDatabase>(*pg);
  auto& db = *db_holder;
  md::db::set_metadata_database_name_for_tests(db.name());
  md::db::set_metadata_server(
      brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, db.name()});
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  spdlog::set_level(spdlog::level::err);
  if (!md::ensure_application_schema(true)) return 1;
  brenmoor::reports::ensure_reports_schema(pg->host, pg->password);

  // Nothing here logs in with a password: the bench routes below write the sessions themselves.
  db.exec(
      "INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin'), ('ann', 'x', "
      "'user')");
  db.exec(
      "UPDATE users SET permissions = '{\"can_reports\": true, \"can_dashboard\": true, "
      "\"can_backup_restore\": true}' WHERE username = 'ann'");
  // 20 servers, 5 repositories, 10,000 reports of two users, 500 finished jobs; BENCH_TINY (the
  // suite's run) takes a hundredth of the reports, jobs and files.
  const bool tiny = brenmoor::base::env_get("BENCH_TINY").has_value();
  // Kept as text because the counts are pasted into the SQL below.
  const std::string reports_n = tiny ? "100" : "10000", jobs_n = tiny ? "5" : "500";
  const int databases = tiny ? 5 : 500;
  const fs::path repo = work.path() / "repo";
  db.exec("INSERT INTO db_servers (id, name) SELECT g, 'server ' || g FROM generate_series(1, 20) g");
  db.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'Local', '" + repo.string() + "')");
  db.exec(
      "INSERT INTO repositories (id, name, path) SELECT g, 'repo ' || g, '/nonexistent/' || g "
      "FROM generate_series(2, 5) g");
  // Report g is g minutes old, so g = 1 is the newest. For example, g = 6 is a restore by ann on
  // server 7 and repository 2, not mailed. Even numbers belong to ann, which gives her half of the
  // reports for the row that lists only a user's own.
  db.exec(
      "INSERT INTO operation_reports (created_at, operation_type, user_name, server_id, repository_id, "
      "title, "
      "csv_path, pdf_path, email_sent, metadata) "
      "SELECT now() - g * interval '1 minute', CASE WHEN g % 3 = 0 THEN 'restore' ELSE 'backup' END, "
      "CASE WHEN g % 2 = 0 THEN 'ann' ELSE 'admin' END, 1 + g % 20, 1 + g % 5, 'Report ' || g, "
      "'/r/' || g || '.csv', '/r/' || g || '.pdf', g % 4 = 0, '{\"databases\": [\"shop\"]}'::jsonb "
      "FROM generate_series(1, " +
      reports_n + ") g");
  // Jobs start 60 seconds apart and last 30. Every fourth has plan_id 1; the CASE has no ELSE, so
  // the others get NULL.
  db.exec(
      "INSERT INTO operation_jobs (id, label, kind, plan_id, status, message, server_name, progress, done, "
      "total, "
      "ok_count, error_count, started_at, finished_at, elapsed_sec, log_json, details_json) "
      "SELECT 'job-' || g, 'Backup of shop ' || g, 'backup', CASE WHEN g % 4 = 0 THEN 1 END, 'ok', "
      "'Done', 'server 1', 100, 3, 3, 3, 0, 1700000000 + g * 60, 1700000000 + g * 60 + 30, 30, "
      "'[\"one\", \"two\", \"three\"]', '[{\"db\": \"shop\", \"file\": \"shop.kvz\"}]' "
      "FROM generate_series(1, " +
      jobs_n + ") g");
  // 10,000 backup files: 500 databases of 20 each.
  for (int d = 0; d < databases; ++d) {
    const fs::path dir = repo / "server_1" / ("db_" + std::to_string(1000 + d));
    fs::create_directories(dir);
    // Days 10 to 29 are all valid March dates and need no zero padding. The files are created
    // empty.
    for (int f = 0; f < 20; ++f)
      std::ofstream(
          dir / ("db_" + std::to_string(1000 + d) + "_2026-03-" + std::to_string(10 + f) + "_02-00-00.kvz"));
  }
  std::cout << "fixture: " << reports_n << " stored reports, " << jobs_n << " stored jobs, " << databases * 20
            << " backup files in " << databases << " databases\n";

  auto cfg = core::web_config_for("views-bench-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  core::set_base_dir_for_tests(work.path());
  fs::create_directories(core::log_dir());
  fs::create_directories(core::report_dir());
  auto app = core::build_application(cfg, false);
  // The handler runs after this call has returned, so it captures by value; the two pointers refer
  // to string literals, which live as long as the program.
  auto sign_in = [](const char* user, const char* role, int id) {
    return [user, role, id](core::Request& req) {
      auto& s = req.session();
      s["user"] = user;
      s["role"] = role;
      s["user_id"] = id;
      s["permissions"] =
          core::Json{{"can_reports", true}, {"can_dashboard", true}, {"can_backup_restore", true}};
      return core::text("ok");
    };
  };
  app->routes().add("/_bench/admin", {"GET"}, "_bench_admin", sign_in("admin", "admin", 1));
  app->routes().add("/_bench/ann", {"GET"}, "_bench_ann", sign_in("ann", "user", 2));
  const int port = app->serve_in_background("127.0.0.1", 4);
  httplib::Client cli("127.0.0.1", port);
  // The server may stay silent for two minutes before the client gives up and the request counts
  // as unanswered.
  cli.set_read_timeout(120, 0);
  // Each session is opened once, ahead of the table, so signing in is not part of any time.
  const httplib::Headers admin{{"Cookie", cookie_of(cli, "/_bench/admin")}};
  const httplib::Headers ann{{"Cookie", cookie_of(cli, "/_bench/ann")}};

  const int runs = std::atoi(brenmoor::base::env_get("VIEWS_BENCH_RUNS").value_or("20").c_str());
  struct Row {
    const char* label;
    std::string path;
    const httplib::Headers* who;
    // The exports make a quarter of the runs but at least one: 20 becomes 5, and 3 becomes 1
    // instead of 0. The table's heading shows the undivided number.
    int runs;
  } rows[] = {
      {"/operations (admin)", "/operations", &admin, runs},
      {"/api/operations/history (default 80)", "/api/operations/history", &admin, runs},
      {"/api/operations/history?limit=100", "/api/operations/history?limit=100", &admin, runs},
      {"/reports page", "/reports", &admin, runs},
      {"/api/reports (default 100, admin)", "/api/reports", &admin, runs},
      {"/api/reports?limit=500 (admin)", "/api/reports?limit=500", &admin, runs},
      {"/api/reports?limit=500&offset=9000", "/api/reports?limit=500&offset=9000", &admin, runs},
      {"/api/reports?limit=500 (user, own)", "/api/reports?limit=500", &ann, runs},
      {"/api/reports filtered by type and date", "/api/reports?operation_type=restore&date_from=2020-01-01",
       &admin, runs},
      {"/export_backups/csv (10,000 files)", "/export_backups/csv", &admin, std::max(1, runs / 4)},
      {"/export_backups/pdf (500 rows)", "/export_backups/pdf", &admin, std::max(1, runs / 4)},
  };
  std::printf("%-44s %9s %9s %9s %9s %10s  (ms, %d runs)\n", "answer", "first", "median", "p95", "max",
              "bytes", runs);
  for (const auto& r : rows) {
    const auto f = time_get(cli, r.path, *r.who, r.runs);
    std::printf("%-44s %9.1f %9.1f %9.1f %9.1f %10zu\n", r.label, f.first, f.median, f.p95, f.max, f.bytes);
  }
  // Stopped before the PDF is timed, so that the server does not share the processor with it, and
  // before the database it reads goes away.
  app->stop();

  // The summary PDF drawn directly: 1,000 then 10,000 rows, with the peak memory after each.
  for (int n : tiny ? std::vector<int>{100} : std::vector<int>{1000, 10000}) {
    reporting::BackupSummary summary;
    for (int i = 0; i < n; ++i) {
      // A hundred databases to a repository: i = 250 lands in group 2 as baza_100250. Starting at
      // 100000 keeps the names equally long, so their text order is also their number order.
      auto& st = summary["Repozytorium " + std::to_string(i / 100)]["baza_" + std::to_string(100000 + i)];
      st.count = 20;
      st.total_kb = 1024L * (i + 1);
      st.last_days = 20500 + i % 30;
    }
    // Read after the summary is built, so its memory is not charged to the drawing. The smaller
    // size has to come first: after 10,000 rows the peak would already hide what 1,000 need.
    const long before = peak_rss_kib();
    const auto t0 = Clock::now();
    const std::string pdf = reporting::_generate_backups_summary_pdf(summary, "pl");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Equal numbers on both sides of the arrow mean that the drawing stayed below a peak reached
    // earlier, possibly while serving the pages.
    std::printf("summary PDF, %5d rows: %8.1f ms, %7zu KiB, peak RSS %ld -> %ld KiB\n", n, ms,
                pdf.size() / 1024, before, peak_rss_kib());
  }
  std::fflush(stdout);
  std::error_code ec;
  // The overload with an error code does not throw on a file system error, so the database is
  // still released below.
  fs::remove_all(work.path(), ec);
  db_holder.reset();
  return 0;
}
