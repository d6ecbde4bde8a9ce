// A panel for the manual backup and restore browser test and for looking at the info pages: the real
// application object over a scratch metadata database with one administrator, the PostgreSQL test
// server registered as a database server, a local repository, and a source database "shop_…" with
// one table. Test-only routes: sign-in, the row count of the source database, and a few audit rows.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/core/application.h"
#include "app/core/staging.h"
#include "app/core/state.h"
#include "app/reporting/report_finalizers.h"
#include "base/fernet.h"
#include "db_engines/factory.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "storage/repo_access.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;

namespace {
// A signal handler may portably write only a lock-free atomic or a volatile sig_atomic_t, so the
// handler sets this flag and leaves the real work to the stopper thread. The end of main sets it
// as well.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

// The order of the set-up matters: folders and paths first, then the scratch databases and the
// schema, then the rows and settings, and only then the application. The exit status is 77 without
// a PostgreSQL test server, 1 when the schema cannot be made and 0 after a normal stop.
int main() {
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    return 77;
  }
  // Declared before the databases and the application, so it is destroyed after them and its paths
  // stay valid for as long as they run.
  auto dir = brenmoor::util::ScopedTempPath::folder({}, "manual-e2e-");
  core::set_base_dir(dir.path());
  // The program folder as installed: the static files and the release notes beside the program.
  fs::create_directory_symlink(brenmoor::testing::source_dir() / "static", dir.path() / "static");
  // A copy, unlike the linked static folder: edits to the static files in the source tree show at
  // once, edits to the release notes do not.
  fs::copy_file(brenmoor::testing::source_dir() / "release_notes.json", dir.path() / "release_notes.json");
  // A local copy of the paths; changes to it take effect only through set_app_paths().
  auto paths = core::app_paths();
  fs::create_directories(paths.log_dir);
  paths.log_path = paths.log_dir / "app.log";
  paths.history_path = paths.log_dir / "history.csv";
  core::set_app_paths(paths);
  core::setup_application_logging(paths.log_dir);
  core::ensure_history_file(paths.history_path);
  // Read again after logging and the history file are set up, so that the second set_app_paths()
  // starts from the current values and not from the earlier copy.
  paths = core::app_paths();
  paths.app_temp_root = core::_ensure_app_temp_env();
  paths.temp_dir = paths.app_temp_root / "restore";
  fs::create_directories(paths.temp_dir);
  core::set_app_paths(paths);

  brenmoor::testing::ScratchPgDatabase db(*pg);
  brenmoor::testing::ScratchPgDatabase shop(*pg, brenmoor::testing::unique_name("shop"));
  // The three rows let a tester see a restore work: a POST to /_test/shop leaves only the first,
  // and a count of 3 shows that the others are back.
  shop.exec("CREATE TABLE orders (id int PRIMARY KEY, item text); INSERT INTO orders VALUES (1, 'tea'), (2, 'cake'), (3, 'jam')");
  brenmoor::base::MetadataConnectionSettings s{pg->host, pg->port, pg->user, pg->password, db.name()};
  md::db::set_metadata_database_name(db.name());
  md::db::set_metadata_server(s);
  // A new key for each run, set before seal_secret() is called for the server's password. Anything
  // sealed in one run cannot be opened with the key of another.
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  if (!md::ensure_application_schema(true)) return 1;
  db.exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  const fs::path repo = dir.path() / "backups";
  fs::create_directories(repo);
  // The sealed bytes go into the statement as a hex literal, so no byte can upset the quoting: the
  // bytes 01 ff would be written '\x01ff'::bytea.
  const std::string sealed = "'\\x" + brenmoor::util::hex_encode(md::seal_secret(pg->password)) + "'::bytea";
  // RETURNING id hands back the new row's key as text, which the settings below store to make this
  // server the active one.
  const std::string server_id = db.scalar(
      "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('Test PostgreSQL', 'postgres', '" +
      pg->host + "', " + std::to_string(pg->port) + ", '" + pg->user + "', " + sealed + ") RETURNING id");
  const std::string repo_id =
      db.scalar("INSERT INTO repositories (name, path) VALUES ('Local backups', '" + repo.string() + "') RETURNING id");
  md::set_setting("app", "active_db_server_id", server_id);
  md::set_setting("app", "active_repository_id", repo_id);
  md::set_setting("app", "backup_dir", repo.string());
  md::set_setting("app", "pg_bin", "/usr/lib/postgresql/15/bin");
  // One success and one failure by different users, so the audit filters have something to tell
  // apart.
  db.exec("INSERT INTO audit_log (user_name, ip_address, action_type, details, success) VALUES "
          "('admin', '127.0.0.1', 'login', 'Signed in', true), "
          "('jan', '10.0.0.7', 'backup', 'Access denied to backup database: payroll, server: 1', false)");
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // panel starts. The angle brackets show whether the log page escapes its text.
  std::ofstream(paths.log_dir / "restore_error.log") << "2026-12-26 10:00:00 restore of crm failed: <disk full>\n";
  // Comes after the set_setting() calls so that the values written there are among those loaded.
  md::load_runtime_settings();

  const char* port_env = std::getenv("KELTO_WAITRESS_PORT");
  // An unset variable gives 0, and so does text that is not a number. The callback passed to
  // serve() prints the port.
  const int port = port_env ? std::atoi(port_env) : 0;
  auto cfg = core::web_config_for("e2e-manual-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  auto app = core::build_application(cfg, false);
  md::set_database_lister([](const std::string& engine, const md::ServerCredentials& creds) {
    return brenmoor::db_engines::get_adapter(engine, creds)->list_databases();
  });
  brenmoor::app::reporting::install_reporting_services();

  // Fills the session directly, without a password; the admin row above holds no usable hash. The
  // query may choose the language and the page to go on to, with English and /multi_ui as
  // defaults.
  app->routes().add("/_test/sign_in", {"GET"}, "_test_sign_in", [](core::Request& req) {
    auto& ses = req.session();
    ses["user"] = "admin";
    ses["role"] = "admin";
    ses["user_id"] = 1;
    ses["lang"] = req.query("lang").value_or("en");
    ses["permissions"] = core::Json::object();
    return core::redirect(req.query("next").value_or("/multi_ui"));
  });
  const std::string shop_name = shop.name();
  // The database is captured by reference, which holds because shop is declared before app and so
  // outlives it.
  app->routes().add("/_test/shop", {"GET", "POST"}, "_test_shop", [&shop, shop_name](core::Request& req) {
    if (req.method() == "POST") shop.exec("DELETE FROM orders WHERE id > 1");
    std::string rows;
    // The table can be missing while a restore replaces it. The route then answers "error" in
    // place of the count, so a browser test can keep asking. The count itself is sent as text, "3"
    // and not 3.
    try {
      rows = shop.scalar("SELECT count(*) FROM orders");
    } catch (const std::exception& e) {
      rows = "error";
    }
    return core::json(core::Json{{"database", shop_name}, {"rows", rows}});
  });

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // Waits for the flag outside the signal handler, since stopping the application is more than a
  // handler may safely do. A signal is noticed within about 50 ms.
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app->stop();
  });
  app->serve("127.0.0.1", port, 4, [](int p) { std::cerr << "listening on " << p << "\n"; });
  // If serve() returned without a signal, the stopper would still be waiting for the flag and
  // join() would never return.
  g_stop = 1;
  stopper.join();
  // Jobs are stopped here, while the scratch databases and the temporary folder still exist; those
  // go when main returns.
  core::stop_running_jobs();
  return 0;
}
