// A panel for the dashboard's browser test and for looking at the dashboard: the real application
// object over a scratch metadata database on the PostgreSQL test server, with that server itself
// registered as a database server and a local repository. BRENMOOR_DASH_SCENARIO chooses what is
// there at start: "empty" (nothing), "one" (one server, no backups), "many" (several servers, one
// of them silent, dozens of backups with an alert and charts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/core/application.h"
#include "app/dashboard/chart_cache.h"
#include "app/dashboard/routes.h"
#include "base/env.h"
#include "base/fernet.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "reports/report_registry.h"
#include "storage/repo_access.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Written by the signal handler and read by the stopper thread; sig_atomic_t is the type the
// language allows a handler to write without a partial update.
volatile std::sig_atomic_t g_stop = 0;
// Sets the flag and nothing more, because few functions may be called from a signal handler.
// Stopping the application is left to the stopper thread.
void on_signal(int) { g_stop = 1; }

// A listener that accepts connections and never answers: a database server that hangs.
int silent_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so the system picks a free one, which getsockname
  // then reads back for the return value.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The thread runs until the process ends, so it is detached and takes the descriptor by value,
  // as this function returns long before.
  std::thread([fd] {
    // Holding the descriptors keeps the connections open; a closed one would show the client an
    // error at once and not a hang.
    std::vector<int> held;
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) held.push_back(c);  // kept open, never read
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Gives a UTC date a number of 24-hour steps back, in the form used in backup file names.
std::string day_text(int days_ago) {
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days_ago);
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&tt));
  return buf;
}

// Writes a file of the given size filled with one letter, creating its folders first. Size 0
// leaves an empty file, which the empty billing backup relies on.
void put(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

}  // namespace

int main() {
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    // 77 is a common exit code for a skipped test, so a missing server is told apart from the
    // failure code 1 used below.
    return 77;
  }
  // The backup metrics go to the configured server: the test server.
  brenmoor::base::env_set("KELTO_SERVER", pg->host);
  brenmoor::base::env_set("KELTO_PG_PORT", std::to_string(pg->port));
  brenmoor::base::env_set("KELTO_PG_ADMIN_USER", pg->user);
  brenmoor::base::env_set("KELTO_PGPASSWORD", pg->password);
  auto work = brenmoor::util::ScopedTempPath::folder({}, "dash-e2e-");
  brenmoor::base::env_set("KELTO_TEMP_DIR", (work.path() / "staging").string());
  fs::create_directories(work.path() / "staging");

  brenmoor::testing::ScratchPgDatabase db(*pg);
  brenmoor::base::MetadataConnectionSettings s{pg->host, pg->port, pg->user, pg->password, db.name()};
  md::db::set_metadata_database_name(db.name());
  md::db::set_metadata_server(s);
  // The key must be set before the first secret is sealed, which happens with the server password
  // further down. It is new on each run, like the scratch database that holds the sealed values.
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  if (!md::ensure_application_schema(true)) return 1;
  brenmoor::reports::ensure_reports_schema(pg->host, pg->password);
  db.exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  brenmoor::app::dashboard::install_dashboard_services();
  // Databases are listed through the real engine adapter, so the panel shows what the test server
  // holds.
  md::set_database_lister([](const std::string& engine, const md::ServerCredentials& creds) {
    return brenmoor::db_engines::get_adapter(engine, creds)->list_databases();
  });

  // Only "empty" and "many" are compared with, so any other value behaves like "one".
  const std::string scenario = brenmoor::base::env_get("BRENMOOR_DASH_SCENARIO").value_or("one");
  const fs::path repo = work.path() / "repo";
  fs::create_directories(repo);
  // An SQL literal in PostgreSQL's hex form for bytea, because the sealed password is binary and
  // goes into the INSERT as text.
  const std::string sealed = "'\\x" + brenmoor::util::hex_encode(md::seal_secret(pg->password)) + "'::bytea";
  // The servers differ in name and port alone; host, user and password are those of the test
  // server. Returns the id of the new row.
  auto add_server = [&](const std::string& name, int port) {
    return std::stoll(db.scalar("INSERT INTO db_servers (name, host, port, username, password, engine) VALUES ('" +
                                name + "', '" + pg->host + "', " + std::to_string(port) + ", '" + pg->user + "', " +
                                sealed + ", 'postgres') RETURNING id"));
  };
  // Names of the databases this run has created, which are the ones dropped at the end.
  std::vector<std::string> created;
  if (scenario != "empty") {
    const long long rid = std::stoll(
        db.scalar("INSERT INTO repositories (name, path) VALUES ('Local disk', '" + repo.string() + "') RETURNING id"));
    md::set_setting("app", "active_repository_id", std::to_string(rid));
    const long long main_id = add_server("Production", pg->port);
    // A database to back up for real.
    const std::string shop = "shop_" + std::to_string(::getpid());
    brenmoor::testing::pg_exec(*pg, "CREATE DATABASE " + shop);
    created.push_back(shop);
    brenmoor::testing::pg_exec(*pg, "CREATE TABLE orders (id serial primary key, note text); "
                                    "INSERT INTO orders (note) SELECT md5(g::text) FROM generate_series(1, 5000) g",
                               shop);
    std::cerr << "database " << shop << " on server " << main_id << "\n";
    if (scenario == "many") {
      const long long reporting_id = add_server("Reporting", pg->port);
      add_server("Legacy ERP", silent_listener());
      const std::vector<std::pair<std::string, long long>> dbs = {
          {"crm", main_id}, {"billing", main_id}, {"analytics", reporting_id}, {"hr", main_id}};
      for (const auto& [name, sid] : dbs) {
        // Creation fails if the name is already taken. The name is then not recorded, so a
        // database that was there before is not dropped on exit, and the backup files below are
        // written either way.
        try {
          brenmoor::testing::pg_exec(*pg, "CREATE DATABASE " + name);
          created.push_back(name);
        } catch (const std::exception&) {
        }
      }
      // Dozens of backups over four weeks: hr stopped 9 days ago, billing's newest is empty,
      // analytics shrank sharply.
      for (const auto& [name, sid] : dbs) {
        const fs::path folder = repo / ("server_" + std::to_string(sid)) / name;
        // d counts days back, from 27 to today.
        for (int d = 27; d >= 0; --d) {
          if (name == "hr" && d < 9) continue;
          // Sizes grow by 9000 bytes a day. For analytics that gives 643600 bytes yesterday and
          // 652600 today, which the division by 5 below turns into 130520: a fall of about 80
          // percent.
          std::size_t size = static_cast<std::size_t>((name == "crm" ? 900 : 400) * 1024 + (27 - d) * 9000);
          if (name == "billing" && d == 0) size = 0;
          if (name == "analytics" && d == 0) size /= 5;
          put(folder / (name + "_" + day_text(d) + "_02-00-00.kvz"), size);
        }
      }
      for (int d = 10; d >= 1; --d)
        put(repo / ("server_" + std::to_string(main_id)) / shop / (shop + "_" + day_text(d) + "_03-00-00.kvz"),
            300 * 1024 + d * 1000);
      db.exec("INSERT INTO audit_log (user_name, action_type, details) VALUES "
              "('admin', 'login', ''), ('admin', 'backup', 'crm'), ('admin', 'settings_save', '')");
      // Fills the chart cache from the files just written, so this must come after them and before
      // the first page is served.
      brenmoor::app::dashboard::_update({});
    }
  }

  const char* port_env = std::getenv("KELTO_WAITRESS_PORT");
  // Port 0 lets the system choose, and the callback given to serve prints the port in use.
  const int port = port_env ? std::atoi(port_env) : 0;
  auto cfg = core::web_config_for("e2e-dashboard-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  auto app = core::build_application(cfg, false);
  // Fills the session directly, so a browser test can start on the dashboard as the admin user;
  // lang in the query picks the language and defaults to English.
  app->routes().add("/_test/sign_in", {"GET"}, "_test_sign_in", [](core::Request& req) {
    auto& s = req.session();
    s["user"] = "admin";
    s["role"] = "admin";
    s["user_id"] = 1;
    s["lang"] = req.query("lang").value_or("en");
    s["permissions"] = core::Json::object();
    return core::redirect("/dashboard");
  });
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // Polls the flag and stops the application from an ordinary thread, which makes the blocking
  // serve call below return.
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app->stop();
  });
  app->serve("127.0.0.1", port, 4, [](int p) { std::cerr << "listening on " << p << "\n"; });
  // serve can also return without a signal. Setting the flag here lets the stopper leave its loop;
  // otherwise the join would wait forever.
  g_stop = 1;
  stopper.join();
  for (const auto& name : created) {
    try {
      // FORCE ends connections that are still open to the database, which would otherwise block
      // the drop. A failure is passed over so that the remaining databases get their turn.
      brenmoor::testing::pg_exec(*pg, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
