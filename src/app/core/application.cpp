#include "app/core/application.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "app/core/answer_text.h"
#include "app/core/guard.h"
#include "app/core/route_table.h"
#include "app/core/setup_gate.h"
#include "app/core/staging.h"
#include "app/core/state.h"
#include "app/setup/first_run.h"
#include "app/jobs/task_status.h"
#include "db_engines/engine_text.h"
#include "app/reporting/history_log.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/retention_metrics.h"
#include "app/reporting/run_status.h"
#include "reports/report_registry.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "metadata/schema.h"
#include "metadata/settings_store.h"
#include "base/config.h"
#include "base/env.h"
#include "base/fernet.h"
#include "base/fernet_key_store.h"
#include "base/translations.h"
#include "base/version_info.h"
#include "util/background.h"
#include "util/crypto.h"

#include "app/auth/routes.h"
#include "app/dashboard/chart_cache.h"
#include "app/dashboard/routes.h"
#include "app/jobs/launcher.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/plan_engine.h"
#include "app/plans/scheduler.h"
#include "app/repository_files/prepared_downloads.h"
#include "metadata/servers.h"
#include "db_engines/factory.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/preflight.h"
#include "docker/running_operations.h"
#include "util/text.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<WebApp> g_app;

// Level names as the log has always shown them: DEBUG, INFO, WARNING, ERROR, CRITICAL.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    const char* n = names[static_cast<int>(msg.level)];
    dest.append(n, n + std::strlen(n));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

base::TextValues to_text_values(const Json& values) {
  base::TextValues out;
  if (!values.is_object()) return out;
  for (auto it = values.begin(); it != values.end(); ++it)
    out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
  return out;
}

fs::path dir_from_env(const char* var, const fs::path& fallback) {
  auto v = base::trim(base::env_text(var));
  return v.empty() ? fallback : fs::path(v);
}

}  // namespace

std::vector<std::string> running_operation_labels() {
  std::vector<std::string> out;
  for (const auto& job : jobs::_jobs_snapshot()) {
    const auto label = job.value("label", std::string());
    out.push_back(label.empty() ? job.value("id", std::string("?")) : label);
  }
  const auto running = jobs::task_status_get("running");
  if (out.empty() && running.is_boolean() && running.get<bool>()) out.push_back("monitor");
  return out;
}

WebApp* application() { return g_app.get(); }

void setup_application_logging(const fs::path& log_dir) {
  const fs::path log_path = log_dir / "app.log";
  try {
    std::ofstream touch(log_path, std::ios::app);
  } catch (...) {
  }
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path.string(), false);  // throws: fatal
  auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("brenmoor", spdlog::sinks_init_list{file, console});
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  spdlog::warn("==================================================");
  spdlog::warn("Aplikacja Brenmoor uruchomiona");
  spdlog::warn("Logi zapisywane do: {}", log_path.string());
  try {
    std::ofstream out(log_path, std::ios::app);
    out << util::local_time_text("%Y-%m-%d %H:%M:%S")
        << " - START - Aplikacja Brenmoor uruchomiona (log_dir: " << log_dir.string() << ")\n";
  } catch (...) {
  }
}

void initialise_master_key() {
  const auto& cfg = base::base_config();
  const std::string config_key = cfg.FERNET_KEY;  // _CONFIG_FERNET_KEY
  const auto server = metadata::db::metadata_server();
  base::ProbeTarget target;
  target.host = server.host;
  target.port = server.port;
  target.password = server.password;
  target.dbname = metadata::db::metadata_database_name();
  std::string key;
  try {
    key = base::resolve_fernet_key(config_key, target);
  } catch (const std::runtime_error& e) {
    spdlog::error("❌ {}", e.what());
    throw;
  }
  try {
    auto persisted_key = base::preferred_install_fernet_key(config_key);
    auto env_key = base::trim(base::env_text("KELTO_FERNET_KEY"));
    if (persisted_key && !persisted_key->empty() && !env_key.empty() && *persisted_key != env_key)
      spdlog::warn(
          "KELTO_FERNET_KEY w środowisku różni się od aktywnego klucza instalacji. Aplikacja działa na "
          "kluczu "
          "zapisanym lokalnie, ale przy odtworzeniu bez pliku fernet.key użycie starego .env może zablokować "
          "dostęp do zaszyfrowanych danych.");
  } catch (...) {
  }
  try {
    base::Fernet cipher(key);
    const auto test_data = cipher.encrypt("test");
    if (cipher.decrypt(test_data) != "test") throw std::runtime_error("self-test mismatch");
  } catch (const std::exception& e) {
    spdlog::error("❌ Błąd inicjalizacji Fernet z podanym kluczem: {}", e.what());
    throw std::runtime_error(std::string("Nieprawidłowy klucz szyfrowania: ") + e.what());
  }
  metadata::set_process_master_key(key);
}

std::string choose_session_key() {
  auto env = base::env_get("KELTO_SECRET_KEY");  // SECRET_KEY_ENV
  if (env && !env->empty()) return *env;
  metadata::SettingLookup existing;
  for (int attempt = 0; attempt < 3; ++attempt) {
    existing = metadata::get_setting_checked("app", "flask_secret_key");
    if (existing.state != metadata::SettingRead::failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a database coming up
  }
  if (existing.state == metadata::SettingRead::value && !existing.value.empty()) return existing.value;
  const std::string generated_secret = util::hex_encode(util::random_bytes(32));
  if (existing.state == metadata::SettingRead::failed) {
    // The stored key may well exist: it is never replaced on a failed read, only bridged for this run.
    spdlog::error(
        "⚠️ Nie udało się odczytać klucza sesji z ustawień; ten proces używa klucza tymczasowego (zapisany "
        "klucz pozostaje bez zmian).");
    return generated_secret;
  }
  try {
    metadata::set_setting("app", "flask_secret_key", generated_secret);
    spdlog::warn(
        "⚠️ SECRET_KEY nie został ustawiony w zmiennych środowiskowych. Wygenerowano trwały klucz i "
        "zapisano go w "
        "ustawieniach aplikacji.");
  } catch (const std::exception& e) {
    spdlog::warn(
        "⚠️ Nie udało się zapisać klucza sesji w ustawieniach: {}. Sesje mogą być nieważne po restarcie "
        "aplikacji.",
        e.what());
  }
  return generated_secret;
}

void prepare_metadata_database_for_start() {
  const auto server = metadata::db::metadata_server();
  // Nothing configured yet: the wizard will name the server; trying now would only log errors.
  if (server.password == base::UNSET_PLACEHOLDER || server.password.size() < 3) return;
  try {
    metadata::create_database_if_not_exists();
    metadata::ensure_application_schema();
  } catch (const std::exception& e) {
    spdlog::warn("Startup: {}", e.what());
  }
}

bool secure_cookie_from_env() { return is_true_value(base::env_text("KELTO_SESSION_COOKIE_SECURE")); }

void ensure_history_file(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "Data,Typ,Baza,Plik,Status,Użytkownik\n";
  out.close();
  if (!out) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
}

WebConfig web_config_for(const std::string& session_key, bool secure_cookie) {
  WebConfig cfg;
  cfg.session_key = session_key;
  cfg.secure_cookie = secure_cookie;
  cfg.templates_dir = dir_from_env("KELTO_TEMPLATES_DIR", base_dir() / "templates");
  cfg.static_dir = static_dir();
  cfg.vendor_dir = cfg.static_dir.parent_path() / "node_modules";
  cfg.upload_dir = _APP_TEMP_ROOT().empty() ? fs::temp_directory_path() : _APP_TEMP_ROOT();
  // Addresses separated by commas or blanks; the TLS front proxy on this machine is one of them
  // only when 127.0.0.1 (or ::1) is named.
  const std::string proxies = base::env_text("KELTO_TRUSTED_PROXIES");
  std::string_view rest = proxies;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(", \t");
    if (cut != 0) cfg.trusted_proxies.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  cfg.front_proxy_port = [] {
    const auto port = util::trim(metadata::_opt("proxy_port", std::string("8445")).value_or("8445"));
    return util::is_all_digits(port) && port.size() <= 5 ? std::stoi(port) : 0;
  };
  return cfg;
}

Response internal_error(Request& req, const std::exception_ptr& error) {
  std::string what = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  spdlog::error("500 Internal Server Error: {}", what);
  spdlog::error("Traceback:\n{} {}: {}", req.method(), req.path(), what);
  if (req.wants_json()) return json_error(500, core::ui_text("A server error occurred."));
  try {
    return render_template(req, "500.html", Json{{"message", core::ui_text("A server error occurred.")}}, 500);
  } catch (...) {
    return text("Wystąpił błąd serwera", 500);
  }
}

std::unique_ptr<WebApp> build_application(const WebConfig& config, bool area_hooks) {
  auto app = std::make_unique<WebApp>(config);
  app->set_translator([](std::string_view lang, std::string_view key, const Json& values) {
    return base::get_text(lang, key, to_text_values(values));
  });
  app->add_before_request(_reject_cross_site_mutations);
  app->add_before_request(check_setup);
  if (area_hooks) auth::register_hooks(*app);
  app->add_before_request(_refuse_unreadable_ids);
  register_routes(app->routes());
  app->set_context_provider(auth::inject_nav_permissions);
  app->set_error_handler(internal_error);
  return app;
}

namespace {
std::mutex g_startup_mu;
std::condition_variable g_startup_cv;
bool g_startup_done = false;
bool g_startup_running = false;  // a start-up task has begun and not ended
}  // namespace

bool wait_for_startup_task(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_startup_mu);
  return g_startup_cv.wait_for(lock, timeout, [] { return g_startup_done; });
}

namespace {

//! A backup, restore or test database a killed process left gets its history line, under the word
//! its job shows and pointing to that job, whose record says what became of the database.
//! How many jobs it recorded.
std::size_t record_interrupted_jobs() {
  const auto cut = jobs::_take_interrupted_jobs();
  for (const auto& j : cut) {
    // What the run was working on when it was cut: the line its own end would have written, with
    // its file and servers, under the word its job shows.
    for (const auto& w : j.work) {
      reporting::HistoryEntry line{w.typ, w.db.empty() ? "-" : w.db, w.file.empty() ? "-" : w.file,
                                   std::string(reporting::HISTORY_INTERRUPTED),
                                   !w.user.empty()  ? w.user
                                   : j.user.empty() ? "system"
                                                    : j.user};
      line.server_ids = w.server_ids;
      if (line.server_ids.empty() && j.server_id) line.server_ids.push_back(*j.server_id);
      line.job_id = j.id;
      reporting::log_history_or_warn(line);
    }
    if (j.worked) continue;  // every piece that ended wrote its own line
    if (j.kind == "backup") {
      // A backup of one database names it; one of a whole server names none. Its file never came.
      const bool one = j.label.starts_with("backup:");
      const std::string db = !j.database.empty() ? j.database : one ? j.label.substr(7) : "-";
      reporting::HistoryEntry line;
      line.typ = "Backup";
      line.db = db;
      line.file = "-";
      line.status = reporting::HISTORY_INTERRUPTED;
      line.user = j.user.empty() ? "system" : j.user;
      if (j.server_id) line.server_ids.push_back(*j.server_id);
      line.job_id = j.id;
      reporting::log_history_or_warn(line);
      continue;
    }
    if (j.kind != "restore") continue;
    const bool test_db = j.label.starts_with("create_test_db:");
    const auto colon = j.label.find(':');
    const std::string named = colon == std::string::npos ? j.label : j.label.substr(colon + 1);
    // A restore of a day names the day, not one database.
    const bool of_a_day = j.label.starts_with("restore_all:");
    const std::string db = !j.database.empty() ? j.database : of_a_day ? "-" : named;
    reporting::HistoryEntry line{test_db ? "CreateTestDB" : "Restore", db, of_a_day ? named : "-",
                                 std::string(reporting::HISTORY_INTERRUPTED), j.user.empty() ? "system" : j.user};
    if (j.server_id) line.server_ids.push_back(*j.server_id);
    line.job_id = j.id;
    reporting::log_history_or_warn(line);
  }
  return cut.size();
}

}  // namespace

void _run_application_startup() {
  struct Done {
    ~Done() {
      {
        std::lock_guard lock(g_startup_mu);
        g_startup_done = true;
        g_startup_running = false;
      }
      g_startup_cv.notify_all();
    }
  } done;
  {
    std::lock_guard lock(g_startup_mu);
    g_startup_done = false;
    g_startup_running = true;
  }
  setup::announce_setup_token();
  // Each step on its own: one that fails is logged and the others still run, so a setting the
  // master key cannot open never leaves interrupted jobs "running" or staging files behind.
  const auto step = [](const char* name, const std::function<void()>& fn) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      spdlog::warn("Startup step '{}' failed: {}", name, e.what());
    } catch (...) {
      spdlog::warn("Startup step '{}' failed", name);
    }
    return false;
  };
  bool configured = false;
  step("metadata", [&] {
    const auto server = metadata::db::metadata_server();
    if (server.password == base::UNSET_PLACEHOLDER || server.password.size() < 3)
      throw std::runtime_error("metadata server not configured yet (setup wizard)");
    configured = true;
    metadata::create_database_if_not_exists();
    metadata::ensure_application_schema();
  });
  if (configured) {
    step("runtime settings", [] { metadata::load_runtime_settings(); });
    step("archive key", [] { metadata::_sync_backup_encryption_key_with_fernet(); });
    step("interrupted jobs", [] {
      jobs::_hydrate_recent_jobs_from_db();
      record_interrupted_jobs();
    });
    step("report retention", [] {
      std::string v = base::trim(metadata::_opt("report_retention_days").value_or("0"));
      if (v.empty()) v = "0";
      size_t used = 0;
      long long days = 0;
      try {
        days = std::stoll(v, &used, 10);
      } catch (const std::logic_error&) {
        return;
      }
      if (used == v.size() && days > 0) reporting::run_report_retention_job();
    });
  }
  step("staging", [] {
    _purge_legacy_container_temp();
    _sweep_staging_at_start();
  });
  // Databases a killed restore left: its scratch copies go, an old content put aside is named.
  if (configured) step("restore leftovers", [] { restore::sweep_leftovers_at_start(); });
  // A run a kill cut short is told in its report and mail what became of its database.
  if (configured) step("cut runs' reports", [] { restore::report_killed_runs(); });
}

void settle_gone_processes() {
  try {
    // Only rows whose process is gone: a live panel's running jobs are never touched.
    // Jobs a restore's own settling closed since the last round are recorded here too.
    const int closed = jobs::_finalize_stale_running_operation_jobs();
    if (record_interrupted_jobs() > 0 || closed > 0)
      jobs::_hydrate_recent_jobs_from_db();  // the pages' recent list shows them closed
  } catch (const std::exception& e) {
    spdlog::warn("live settling: jobs: {}", e.what());
  }
  restore::settle_gone_runs();
  restore::report_killed_runs();
  // A gone process's plain dumps and half archives go now, beside the live ones' files.
  try {
    _sweep_gone_staging();
  } catch (const std::exception& e) {
    spdlog::warn("live settling: staging: {}", e.what());
  }
}

namespace {
struct LiveSettling {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  ~LiveSettling() {  // also at exit, when nobody stopped it
    {
      std::lock_guard l(m);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};
std::mutex g_live_settling_lock;
std::unique_ptr<LiveSettling> g_live_settling;
}  // namespace

void start_live_settling(std::chrono::milliseconds interval) {
  stop_live_settling();
  std::lock_guard lk(g_live_settling_lock);
  g_live_settling = std::make_unique<LiveSettling>();
  LiveSettling* s = g_live_settling.get();
  s->thread = std::thread([s, interval] {
    std::unique_lock l(s->m);
    // The start-up settles first, with its reports; the rounds follow it.
    while (!s->cv.wait_for(l, interval, [s] { return s->stop; })) {
      l.unlock();
      bool starting = false;
      {
        std::lock_guard lock(g_startup_mu);
        starting = g_startup_running;
      }
      if (!starting) settle_gone_processes();
      l.lock();
    }
  });
}

void stop_live_settling() {
  std::unique_ptr<LiveSettling> s;
  {
    std::lock_guard lk(g_live_settling_lock);
    s = std::move(g_live_settling);
  }
  if (!s) return;
  s.reset();  // stops and joins it
}

WebApp& initialise_application() {
  if (g_app) return *g_app;
  // 1. Components: the version information is fixed before .env is read.
  (void)base::DISTRIBUTION_CHANNEL();
  (void)base::FEATURE_CHANNEL();
  (void)base::RELEASE_PAGE_URL();
  (void)base::UPDATE_MANIFEST_URL();
  (void)base::DOCKER_REGISTRY_IMAGE();
  // 2. .env beside the program; the environment wins.
  try {
    base::load_dotenv(base_dir() / ".env");
    std::error_code ec;
    if (fs::current_path(ec) != base_dir()) base::load_dotenv(".env");
  } catch (...) {
  }
  // 3. Base configuration (fatal).
  base::init_base_config();
  // 8. Folders (fatal).
  AppPaths paths = app_paths();
  // A test run's panel writes its log in its own folder, never into the one a running panel uses.
  if (auto log_dir = base::env_get("KELTO_LOG_DIR"); log_dir && !base::trim(*log_dir).empty())
    paths.log_dir = fs::absolute(base::trim(*log_dir));
  fs::create_directories(paths.log_dir);
  fs::create_directories(paths.report_dir);
  // 9. Staging.
  paths.app_temp_root = _ensure_app_temp_env();
  paths.temp_dir = paths.app_temp_root / "restore";
  paths.migration_temp_dir = paths.app_temp_root / "migration";
  paths.log_path = paths.log_dir / "app.log";
  paths.history_path = paths.log_dir / "history.csv";
  set_app_paths(paths);
  {
    std::error_code ec;
    if (fs::create_directories(paths.temp_dir, ec), !ec) fs::create_directories(paths.migration_temp_dir, ec);
  }
  // 10. Logging.
  setup_application_logging(paths.log_dir);
  // An unknown import mode is read as "auto" at every import; the operator hears of it once.
  if (const auto unknown = db_engines::mssql_import_mode_unknown())
    spdlog::warn(
        "KELTO_MSSQL_IMPORT={} names no import mode (auto, auto-fallback, sqlcmd, odbc): SQL Server "
        "scripts are imported as with auto",
        *unknown);
  // 11. Master key (fatal).
  initialise_master_key();
  // 12. The metadata database before the session key is read from it (or stored there), so the
  // first start keeps its key and logs no error for a database that is only about to exist.
  prepare_metadata_database_for_start();
  // 13. Application object with its session key and cookie flags.
  auto config = web_config_for(choose_session_key(), secure_cookie_from_env());
  // 15. History file (fatal).
  ensure_history_file(paths.history_path);
  // Engine refusals speak the language of the request answered, else that of the run on the monitor.
  db_engines::set_engine_text_language([] {
    if (const Request* req = current_request()) return req->lang();
    const auto lang = jobs::task_status_get("lang");
    return lang.is_string() ? lang.get<std::string>() : std::string();
  });
  // 14, 18. Hooks, routes, context provider and the 500 handler.
  if (is_true_value(base::env_text("KELTO_ISOLATE_USERS")))
    spdlog::warn(
        "KELTO_ISOLATE_USERS jest ustawione, ale komponent demo_user_isolation nie jest dostępny; "
        "izolacja użytkowników jest nieaktywna.");
  g_app = build_application(config);
  // The engine layer: the metadata database is never a restore target, and the catalogue lists
  // databases through the adapters.
  db_engines::set_app_metadata_db(base::base_config().DB_NAME);
  restore::install_login_journal();  // every load login and kept role is journalled before it is made
  db_engines::ensure_pg_client_encoding_env();
  metadata::set_database_lister([](const std::string& engine, const metadata::ServerCredentials& creds) {
    auto names = db_engines::get_adapter(engine, creds)->list_databases();
    // A restore's scratch and put-aside databases are the panel's own, not the user's to pick.
    std::erase_if(names, [](const std::string& n) {
      return n.starts_with(restore::SCRATCH_PREFIX) || n.starts_with(restore::ASIDE_PREFIX) ||
             restore::own_name_shaped(n);
    });
    return names;
  });
  // The SMTP sender of the password reset and the report service of interrupted test restores.
  reporting::install_reporting_services();
  dashboard::install_dashboard_services();
  // What a restart of the panel's container would cut off: the jobs that hold a slot, or a run
  // the monitor still shows as running without one.
  docker::set_running_operations_source(running_operation_labels);
  // 17. Start-up task, owned by the background owner; no job starts before it has closed
  // interrupted ones.
  jobs::arm_job_recovery_gate();
  if (!util::background_work().start(_run_application_startup))
    spdlog::error("Startup: the start-up task could not be started");
  // What another panel process left when it died is settled while this one runs.
  start_live_settling();
  // 19. Background services.
  if (base::env_text("KELTO_SKIP_BACKGROUND") != "1") {
    // Report retention runs at start and from the scheduler.
    plans::set_report_retention_job([] { reporting::run_report_retention_job(); });
    plans::install_plan_engine();
    try {
      plans::start_backup_scheduler();
      dashboard::init_charts_cache();
      // Expired prepared SQL downloads go even when no later job runs.
      repository_files::start_prepared_download_sweeper();
    } catch (const std::exception& e) {
      spdlog::warn("Startup: {}", e.what());
    }
  }
  return *g_app;
}

void stop_running_jobs() {
  stop_live_settling();
  plans::stop_backup_scheduler();  // no new plan starts while the running ones stop
  repository_files::stop_prepared_download_sweeper();
  // Every job and background thread (start-up task, usage figures, runs) ends before the process does.
  jobs::stop_and_join_all();
}

}  // namespace brenmoor::app::core
