// Process entry. `initialise_application` below is the seam where the application's own
// initialisation (web core: routes, hooks, start-up thread) replaces the interim one.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/platform.h"
#include "base/process_entry.h"
#include "util/logging.h"

namespace fs = std::filesystem;
using namespace brenmoor;

namespace {

// Interim initialisation until the web core lands: .env, base configuration, folders, logging, the
// master key checked against the metadata database, and only GET /healthz.
void initialise_application(httplib::Server& server) {
  const fs::path program = base::platform::program_dir();
  base::load_dotenv(program / ".env");
  std::error_code ec;
  if (fs::current_path(ec) != program) base::load_dotenv(".env");

  const base::BaseConfig& cfg = base::init_base_config();
  fs::create_directories(cfg.base_dir / "logs", ec);
  fs::create_directories(cfg.base_dir / "reports", ec);
  util::setup_logging(cfg.base_dir / "logs" / "app.log", false);

  static std::string master_key;  // the process key; handed to the settings store by the web core
  master_key = base::startup_master_key(cfg);

  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "ok"})", "application/json");
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::EntryHooks hooks;
  hooks.initialise_application = initialise_application;
  // Until the runtime settings land, the listening options fall back to their defaults.
  hooks.opt_int = [](const std::string&, long long fallback) { return fallback; };
  hooks.docker_recreate_main = base::docker_recreate_main_unavailable;
  return base::run_entry(args, hooks);
}
