// The dashboard's seed: the PostgreSQL test server registered as a database server, a local
// repository and a source database "shop_<pid>" with 5,000 rows. BRENMOOR_DASH_SCENARIO chooses
// what is there at start: "empty" (nothing), "one" (one server, no backups), "many" (several
// servers, one of them silent, dozens of backups with an alert and charts).
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "app/dashboard/chart_cache.h"
#include "app/dashboard/routes.h"
#include "base/env.h"
#include "db_engines/factory.h"
#include "e2e/panel/test_panel.h"
#include "metadata/master_key.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "reports/report_registry.h"
#include "support/silent_listener.h"
#include "util/crypto.h"

namespace brenmoor::e2e_panel {
namespace {

namespace fs = std::filesystem;
namespace md = metadata;

// Builds the dashboard's data in two steps: prepare points the environment at the test server,
// then fill adds rows, real databases and dummy backup files, stopping early for the smaller
// scenarios. Backup files get their age from the UTC date in their name, which is made here, and
// their size from the loop in fill. Databases live on the test server outside the scratch metadata
// database, so fill records each one it creates and the destructor drops them.
std::string day_text(int days_ago) {
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days_ago);
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&tt));
  return buf;
}

// Makes the missing parent folders first. A size of 0 still leaves a file, just an empty one.
void put(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

class DashboardSeed : public Seed {
 public:
  std::string landing() const override { return "/dashboard"; }

  ~DashboardSeed() override {
    for (const auto& name : created_) {
      // Each drop has its own try, so one failure neither keeps the remaining databases nor lets
      // an exception leave the destructor, which would end the program.
      try {
        testing::pg_exec(*pg_, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
      } catch (const std::exception&) {
      }
    }
  }

  void prepare(Stage& st) override {
    // Kept as a pointer for the destructor, which gets no Stage; the server parameters must
    // therefore outlive the seed.
    pg_ = &st.pg;
    // The backup metrics go to the configured server: the test server.
    base::env_set("KELTO_SERVER", st.pg.host);
    base::env_set("KELTO_PG_PORT", std::to_string(st.pg.port));
    base::env_set("KELTO_PG_ADMIN_USER", st.pg.user);
    base::env_set("KELTO_PGPASSWORD", st.pg.password);
    base::env_set("KELTO_TEMP_DIR", (st.work / "staging").string());
    fs::create_directories(st.work / "staging");
  }

  void fill(Stage& st) override {
    const auto& pg = st.pg;
    auto& db = *st.db;
    reports::ensure_reports_schema(pg.host, pg.password);
    app::dashboard::install_dashboard_services();
    md::set_database_lister([](const std::string& engine, const md::ServerCredentials& creds) {
      return db_engines::get_adapter(engine, creds)->list_databases();
    });

    const std::string scenario = base::env_get("BRENMOOR_DASH_SCENARIO").value_or("one");
    // Even the empty scenario has the reports schema, the dashboard services and the database
    // lister; it lacks servers, a repository and backups.
    if (scenario == "empty") return;
    const fs::path repo = st.work / "repo";
    fs::create_directories(repo);
    // The sealed password becomes a PostgreSQL hex literal: the bytes 1 and 35 would give
    // '\x0123'::bytea. Sealing needs the process master key, which the panel sets before it calls
    // fill.
    const std::string sealed = "'\\x" + util::hex_encode(md::seal_secret(pg.password)) + "'::bytea";
    auto add_server = [&](const std::string& name, int port) {
      return std::stoll(
          db.scalar("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ('" + name +
                    "', '" + pg.host + "', " + std::to_string(port) + ", '" + pg.user + "', " + sealed +
                    ", 'postgres') RETURNING id"));
    };
    const long long rid = std::stoll(db.scalar(
        "INSERT INTO repositories (name, path) VALUES ('Local disk', '" + repo.string() + "') RETURNING id"));
    md::set_setting("app", "active_repository_id", std::to_string(rid));
    const long long main_id = add_server("Production", pg.port);
    // A database to back up for real.
    const std::string shop = "shop_" + std::to_string(::getpid());
    testing::pg_exec(pg, "CREATE DATABASE " + shop);
    // Recorded after CREATE DATABASE succeeded, so the destructor drops what this seed made.
    created_.push_back(shop);
    testing::pg_exec(pg,
                     "CREATE TABLE orders (id serial primary key, note text); "
                     "INSERT INTO orders (note) SELECT md5(g::text) FROM generate_series(1, 5000) g",
                     shop);
    std::cerr << "database " << shop << " on server " << main_id << "\n";
    if (scenario != "many") return;
    const long long reporting_id = add_server("Reporting", pg.port);
    // A database server that hangs.
    add_server("Legacy ERP", silent_.emplace().port());
    const std::vector<std::pair<std::string, long long>> dbs = {
        {"crm", main_id}, {"billing", main_id}, {"analytics", reporting_id}, {"hr", main_id}};
    for (const auto& [name, sid] : dbs) {
      try {
        // These names are fixed, so one may already exist on the test server. The failed CREATE
        // then skips the push_back, and the existing database is left alone at the end.
        testing::pg_exec(pg, "CREATE DATABASE " + name);
        created_.push_back(name);
      } catch (const std::exception&) {
      }
    }
    // Dozens of backups over four weeks: hr stopped 9 days ago, billing's newest is empty,
    // analytics shrank sharply.
    for (const auto& [name, sid] : dbs) {
      const fs::path folder = repo / ("server_" + std::to_string(sid)) / name;
      for (int d = 27; d >= 0; --d) {
        if (name == "hr" && d < 9) continue;
        // Sizes grow by 9000 bytes a day: crm goes from 921600 at d = 27 to 1164600 today. For
        // analytics, today's 652600 is divided by 5 to 130520, against 643600 the day before.
        std::size_t size = static_cast<std::size_t>((name == "crm" ? 900 : 400) * 1024 + (27 - d) * 9000);
        if (name == "billing" && d == 0) size = 0;
        if (name == "analytics" && d == 0) size /= 5;
        put(folder / (name + "_" + day_text(d) + "_02-00-00.kvz"), size);
      }
    }
    // The real database gets ten daily files, ending yesterday, each 1000 bytes smaller than the
    // one before: 317200 down to 308200.
    for (int d = 10; d >= 1; --d)
      put(repo / ("server_" + std::to_string(main_id)) / shop / (shop + "_" + day_text(d) + "_03-00-00.kvz"),
          300 * 1024 + d * 1000);
    db.exec(
        "INSERT INTO audit_log (user_name, action_type, details) VALUES "
        "('admin', 'login', ''), ('admin', 'backup', 'crm'), ('admin', 'settings_save', '')");
    // Called last, when the files and rows are in place.
    app::dashboard::_update({});
  }

 private:
  const testing::ServerParams* pg_ = nullptr;
  std::vector<std::string> created_;
  // Empty unless the scenario is "many".
  std::optional<testing::SilentListener> silent_;
};

}  // namespace

std::unique_ptr<Seed> dashboard_seed() { return std::make_unique<DashboardSeed>(); }

}  // namespace brenmoor::e2e_panel
