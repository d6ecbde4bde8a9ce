// The manual backup and restore page's seed, also for looking at the info pages: the program folder
// as installed (static files and release notes beside it), logs and history, the PostgreSQL test
// server registered as a database server, a local repository, a source database "shop_…" with one
// table of three rows, a few audit rows and an error log. Test route: /_test/shop gives the source
// database's name and row count; a POST first deletes every row but the first. /_test/put_aside?target=
// swaps a scratch holding table new_content into the target as a restore does, keeping the old
// content aside as a kill before its drop leaves it, and gives the aside's name.
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/core/staging.h"
#include "app/core/state.h"
#include "app/restore/scratch_swap.h"
#include "app/reporting/report_finalizers.h"
#include "db_engines/factory.h"
#include "e2e/panel/test_panel.h"
#include "metadata/master_key.h"
#include "metadata/runtime_settings.h"
#include "metadata/servers.h"
#include "metadata/settings_store.h"
#include "util/crypto.h"

namespace brenmoor::e2e_panel {
namespace {

namespace core = app::core;
namespace fs = std::filesystem;
namespace md = metadata;

class ManualSeed : public Seed {
 public:
  std::string landing() const override { return "/multi_ui"; }

  void prepare(Stage& st) override {
    core::set_base_dir_for_tests(st.work);
    fs::create_directory_symlink(testing::source_dir() / "static", st.work / "static");
    fs::copy_file(testing::source_dir() / "release_notes.json", st.work / "release_notes.json");
    auto paths = core::app_paths();
    fs::create_directories(paths.log_dir);
    paths.log_path = paths.log_dir / "app.log";
    paths.history_path = paths.log_dir / "history.csv";
    core::set_app_paths(paths);
    core::setup_application_logging(paths.log_dir);
    core::ensure_history_file(paths.history_path);
    paths = core::app_paths();
    paths.app_temp_root = core::_ensure_app_temp_env();
    paths.temp_dir = paths.app_temp_root / "restore";
    fs::create_directories(paths.temp_dir);
    core::set_app_paths(paths);
  }

  void fill(Stage& st) override {
    const auto& pg = st.pg;
    auto& db = *st.db;
    shop_.emplace(pg, testing::unique_name("shop"));
    shop_->exec(
        "CREATE TABLE orders (id int PRIMARY KEY, item text); "
        "INSERT INTO orders VALUES (1, 'tea'), (2, 'cake'), (3, 'jam')");
    const fs::path repo = st.work / "backups";
    fs::create_directories(repo);
    const std::string sealed = "'\\x" + util::hex_encode(md::seal_secret(pg.password)) + "'::bytea";
    const std::string server_id = db.scalar(
        "INSERT INTO db_servers (name, engine, host, port, username, password) VALUES ('Test PostgreSQL', "
        "'postgres', '" +
        pg.host + "', " + std::to_string(pg.port) + ", '" + pg.user + "', " + sealed + ") RETURNING id");
    const std::string repo_id = db.scalar("INSERT INTO repositories (name, path) VALUES ('Local backups', '" +
                                          repo.string() + "') RETURNING id");
    md::set_setting("app", "active_db_server_id", server_id);
    md::set_setting("app", "active_repository_id", repo_id);
    md::set_setting("app", "backup_dir", repo.string());
    md::set_setting("app", "pg_bin", "/usr/lib/postgresql/15/bin");
    db.exec(
        "INSERT INTO audit_log (user_name, ip_address, action_type, details, success) VALUES "
        "('admin', '127.0.0.1', 'login', 'Signed in', true), "
        "('jan', '10.0.0.7', 'backup', 'Access denied to backup database: payroll, server: 1', false)");
    std::ofstream(core::app_paths().log_dir / "restore_error.log")
        << "2026-12-26 10:00:00 restore of crm failed: <disk full>\n";
    md::load_runtime_settings();
    md::set_database_lister([](const std::string& engine, const md::ServerCredentials& creds) {
      return db_engines::get_adapter(engine, creds)->list_databases();
    });
    app::reporting::install_reporting_services();
  }

  void add_routes(core::WebApp& app, Stage& st) override {
    app.routes().add("/_test/put_aside", {"GET"}, "_test_put_aside", [pg = st.pg](core::Request& req) {
      app::restore::SwapServer s;
      s.engine = "postgres";
      s.conn.host = pg.host;
      s.conn.port = pg.port;
      s.conn.username = pg.user;
      s.conn.password = pg.password;
      s.drop_old_after_answer = true;
      const std::string target = req.query("target").value_or("");
      const std::string scratch = app::restore::new_scratch_name();
      app::restore::create_scratch_database(s, scratch, target);
      testing::pg_exec(pg, "CREATE TABLE new_content (v int)", scratch);
      const auto swapped = app::restore::swap_into_place(s, scratch, target);
      return core::json(core::Json{{"aside", swapped.aside_to_drop.value_or("")}});
    });
    app.routes().add("/_test/shop", {"GET", "POST"}, "_test_shop", [this](core::Request& req) {
      if (req.method() == "POST") shop_->exec("DELETE FROM orders WHERE id > 1");
      std::string rows;
      try {
        rows = shop_->scalar("SELECT count(*) FROM orders");
      } catch (const std::exception&) {
        rows = "error";
      }
      return core::json(core::Json{{"database", shop_->name()}, {"rows", rows}});
    });
  }

 private:
  std::optional<testing::ScratchPgDatabase> shop_;
};

}  // namespace

std::unique_ptr<Seed> manual_seed() { return std::make_unique<ManualSeed>(); }

}  // namespace brenmoor::e2e_panel
