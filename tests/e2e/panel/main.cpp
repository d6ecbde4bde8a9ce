// The one panel program of the browser tests: `e2e_test_panel <seed>` serves the real application
// on KELTO_WAITRESS_PORT (0: any) until SIGTERM or SIGINT and prints "listening on <port>".
// Exit 77 (skipped) without the PostgreSQL test server, 2 for an unknown seed.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include "base/fernet.h"
#include "e2e/panel/test_panel.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace e2e = brenmoor::e2e_panel;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int serve(int argc, char** argv) {
  const std::map<std::string, std::unique_ptr<e2e::Seed> (*)()> seeds = {{"core", e2e::core_seed},
                                                                         {"dashboard", e2e::dashboard_seed},
                                                                         {"manual", e2e::manual_seed},
                                                                         {"native", e2e::native_seed}};
  const auto chosen = seeds.find(argc > 1 ? argv[1] : "");
  if (chosen == seeds.end()) {
    std::cerr << "usage: " << argv[0] << " core|dashboard|manual|native\n";
    return 2;
  }
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    return 77;
  }
  auto seed = chosen->second();
  auto work = brenmoor::util::ScopedTempPath::folder({}, chosen->first + "-e2e-");
  e2e::Stage stage{*pg, work.path()};
  seed->prepare(stage);

  brenmoor::testing::ScratchPgDatabase db(*pg);
  md::db::set_metadata_database_name_for_tests(db.name());
  md::db::set_metadata_server(
      brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, db.name()});
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  if (!md::ensure_application_schema(true)) return 1;
  db.exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  stage.db = &db;
  seed->fill(stage);

  auto cfg = core::web_config_for("e2e-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  // The areas' hooks read the installation's own metadata database, which this scratch one is not.
  auto app = core::build_application(cfg, false);
  app->routes().add("/_test/sign_in", {"GET"}, "_test_sign_in",
                    [landing = seed->landing(), flash = seed->flash_on_sign_in()](core::Request& req) {
                      auto& s = req.session();
                      s["user"] = "admin";
                      s["role"] = "admin";
                      s["user_id"] = 1;
                      s["lang"] = req.query("lang").value_or("en");
                      s["permissions"] = core::Json::object();
                      if (flash) req.flash("Settings saved.", "success");
                      return core::redirect(req.query("next").value_or(landing));
                    });
  seed->add_routes(*app, stage);

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app->stop();
  });
  const char* port_env = std::getenv("KELTO_WAITRESS_PORT");
  app->serve("127.0.0.1", port_env ? std::atoi(port_env) : 0, 4,
             [](int p) { std::cerr << "listening on " << p << "\n"; });
  g_stop = 1;
  stopper.join();
  // Jobs started from the pages end, with their children, before what they work on goes.
  core::stop_running_jobs();
  app.reset();
  seed.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return serve(argc, argv);
  } catch (const std::exception& e) {
    // A seed that cannot be laid (a server refused a statement) ends the panel with its reason.
    std::cerr << "e2e panel: " << e.what() << "\n";
    return 1;
  }
}
