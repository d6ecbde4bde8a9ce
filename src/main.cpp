// Process entry: arguments, the port guard and serving; the web core initialises the application.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/application.h"
#include "metadata/runtime_settings.h"
#include "base/process_entry.h"
#include "docker/docker_backup_host.h"
#include "updates/app_updater.h"

using namespace brenmoor;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The backup-folder re-binding helper container runs this program for the swap alone.
  if (std::find(args.begin(), args.end(), docker::REBIND_HELPER_FLAG) != args.end()) {
    const int rc = docker::docker_rebind_main();
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  base::EntryHooks hooks;
  hooks.initialise_application = [] { app::core::initialise_application(); };
  hooks.serve = [](const std::string& host, int port, int threads, std::function<void(int)> on_listening) {
    app::core::initialise_application().serve(host, port, threads, std::move(on_listening));
  };
  hooks.stop_serving = [] {
    if (auto* app = app::core::application()) app->stop();
  };
  hooks.stop_jobs = app::core::stop_running_jobs;
  hooks.opt_int = [](const std::string& key, long long fallback) {
    return static_cast<long long>(metadata::_opt_int(key, fallback));
  };
  hooks.docker_recreate_main = updates::docker_recreate_main;
  const int status = base::run_entry(args, hooks);
  // Detached workers (start-up task, jobs) may still run: the process ends without running static
  // destructors under their feet, after the logs reach the disk.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
