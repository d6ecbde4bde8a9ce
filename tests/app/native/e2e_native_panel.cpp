// A panel for looking at the native SQL Server pages: the real application over a scratch metadata
// database, one SQL Server with a catalogued chain (FULL, DIFF, three LOGs), a PostgreSQL server and
// a local repository. /_test/sign_in?lang=pl signs in as admin.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/core/application.h"
#include "base/env.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "storage/repo_access.h"
#include "support/test_env.h"
#include "util/crypto.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;

namespace {
// Prepares a scratch database with sample servers and backups, then serves the web application on
// the loopback address until a signal arrives. The order matters: temp folder, database settings
// and master key come first, then the schema, then the sample rows, and the application is built
// last. The stop flag links three parties: the signal handler sets it, a helper thread polls it to
// stop the server, and main sets it too once serving has ended.
volatile std::sig_atomic_t g_stop = 0;
// Setting a sig_atomic_t is among the few things a signal handler may do, so the actual stop
// happens on a thread.
void on_signal(int) { g_stop = 1; }
}  // namespace

int main() {
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    // Leaves before anything is created, with a status distinct from the 1 that a schema failure
    // returns.
    return 77;
  }
  // Declared before the database and the application, so it is destroyed after both.
  auto work = brenmoor::util::ScopedTempPath::folder({}, "native-e2e-");
  brenmoor::base::env_set("KELTO_TEMP_DIR", (work.path() / "staging").string());
  fs::create_directories(work.path() / "staging");
  brenmoor::testing::ScratchPgDatabase db(*pg);
  // The schema call below takes no database argument, so the scratch database has to be selected
  // before it.
  md::db::set_metadata_database_name(db.name());
  md::db::set_metadata_server(brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, db.name()});
  // The key must be set before seal_secret is used for the server passwords below.
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  if (!md::ensure_application_schema(true)) return 1;
  md::ensure_backup_artifacts_schema();
  db.exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  // Builds a PostgreSQL hex literal: the bytes 01 02 become '\x0102'::bytea.
  const std::string sealed = "'\\x" + brenmoor::util::hex_encode(md::seal_secret("pw")) + "'::bytea";
  // The ids are fixed because the backup rows below refer to server 7.
  db.exec("INSERT INTO db_servers (id, name, host, port, username, password, engine, native_backup_path) VALUES "
          "(7, 'Production SQL', 'sql01.example.test', 1433, 'sa', " + sealed + ", 'mssql', '/var/opt/mssql/backup'), "
          "(8, 'Reports PG', 'pg01.example.test', 5432, 'postgres', " + sealed + ", 'postgres', NULL)");
  db.exec("INSERT INTO repositories (id, name, path) VALUES (1, 'Local disk', '" + (work.path() / "repo").string() + "')");
  // Returns the new id as text, ready to be passed as the parent of later rows. parent, first and
  // last are pasted without quotes so that "NULL" becomes an SQL NULL.
  const auto add = [&](const std::string& db_name, const std::string& type, const std::string& file, const std::string& finished,
                       const std::string& parent, const std::string& first, const std::string& last, long long size,
                       bool enc) {
    // Every row gets its own random set id, so DIFF and LOG are tied to their FULL by
    // parent_artifact_id alone.
    return db.scalar(
        "INSERT INTO backup_artifacts (server_id, repository_id, database_name, backup_set_id, backup_type, "
        "parent_artifact_id, file_name, storage_path, size_bytes, first_lsn, last_lsn, finished_at, extras_json) "
        "VALUES (7, 1, '" + db_name + "', gen_random_uuid(), '" + type + "', " + parent + ", '" + file + "', '/repo/" + file +
        "', " + std::to_string(size) + ", " + first + ", " + last + ", '" + finished + "', '{\"encrypted\": " +
        (enc ? "true" : "false") + "}') RETURNING id");
  };
  const std::string full = add("Sales", "full", "Sales_full_2026-12-20_01-00-00.bak.qzenc", "2026-12-20 01:04:11+00", "NULL",
                               "31000000012300001", "31000000015600001", 734003200, true);
  add("Sales", "diff", "Sales_diff_2026-12-21_01-00-00.diff", "2026-12-21 01:01:40+00", full, "31000000016000001",
      "31000000019000001", 52428800, false);
  // Each LOG starts at the LSN where the one before it ended, and this first one starts where the
  // DIFF ended (31000000019000001). Changing one number would open a gap in the chain.
  add("Sales", "log", "Sales_log_2026-12-21_06-00-00.trn", "2026-12-21 06:00:12+00", full, "31000000019000001",
      "31000000020000001", 8388608, false);
  add("Sales", "log", "Sales_log_2026-12-21_12-00-00.trn", "2026-12-21 12:00:09+00", full, "31000000020000001",
      "31000000021000001", 9437184, false);
  // A FULL with no LSNs and no followers gives the pages a database without a chain.
  add("Inventory", "full", "Inventory_full_2026-12-19_01-00-00.bak", "2026-12-19 01:10:00+00", "NULL", "NULL", "NULL", 1048576, false);

  const char* port_env = std::getenv("KELTO_WAITRESS_PORT");
  auto cfg = core::web_config_for("e2e-native-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  auto app = core::build_application(cfg, false);
  // Fills the session directly, without looking up the user row; user_id 1 is simply assumed to be
  // the admin inserted above.
  app->routes().add("/_test/sign_in", {"GET"}, "_test_sign_in", [](core::Request& req) {
    auto& s = req.session();
    s["user"] = "admin";
    s["role"] = "admin";
    s["user_id"] = 1;
    s["lang"] = req.query("lang").value_or("en");
    s["permissions"] = core::Json::object();
    return core::redirect(req.query("next").value_or("/native_mssql"));
  });
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // Stopping the application is not something a signal handler may safely do, so this thread
  // checks the flag every 50 ms and makes the call.
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app->stop();
  });
  // Without the variable the port is 0, which lets the system choose a free one; the callback
  // prints the port really used.
  app->serve("127.0.0.1", port_env ? std::atoi(port_env) : 0, 4, [](int p) { std::cerr << "listening on " << p << "\n"; });
  // If serving ends without a signal, the helper thread would loop forever and join would never
  // return.
  g_stop = 1;
  stopper.join();
  return 0;
}
