#pragma once
// The start-up sequence of the panel: environment, configuration, folders, logging, master key,
// the application object with its hooks and routes, the start-up task and the background services.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/web.h"

namespace brenmoor::app::core {

//! Runs the whole start-up sequence once on the calling thread and returns the application object
//! (owned by the core, alive until the process ends). Throws the error of a fatal step; nothing is
//! served then.
WebApp& initialise_application();

//! Asks every running job to stop and ends the child processes registered with them.
void stop_running_jobs();

//! Labels of the operations a restart would cut off: every job holding a slot, or "monitor" when
//! only the monitor says something runs. Empty when idle.
std::vector<std::string> running_operation_labels();

//! The application object once initialised, else nullptr.
WebApp* application();

// ---- steps, exposed for the tests ----

//! The session-signing key: KELTO_SECRET_KEY when set and not empty; else the stored setting
//! ("app", "flask_secret_key"); else 32 random bytes as 64 hex characters, stored there.
std::string choose_session_key();
//! Creates the metadata database and runs the schema pass when a metadata server is configured.
void prepare_metadata_database_for_start();
//! KELTO_SESSION_COOKIE_SECURE holds a true-value.
bool secure_cookie_from_env();
//! Creates the history log with its header line when nothing exists at `path`. Throws on failure.
void ensure_history_file(const std::filesystem::path& path);
//! Points the process log at `log_path` and stderr, writes the banner and the START line.
void setup_application_logging(const std::filesystem::path& log_dir);
//! Resolves, checks and installs the master key. Throws std::runtime_error when it cannot be used.
void initialise_master_key();
//! The body of the start-up thread.
void _run_application_startup();
//! Waits until the start-up thread has finished (true) or `timeout` passed (false).
bool wait_for_startup_task(std::chrono::milliseconds timeout);
//! One round of the live settling: what gone panel processes left (their jobs "running" closed as
//! interrupted with their History lines, their journal rows and logins settled, their runs'
//! reports filed, their staging folders removed), as a start would, without waiting for one.
//! Never throws.
void settle_gone_processes();
//! Runs settle_gone_processes every `interval` (after the start-up task ended) until
//! stop_live_settling. A second start replaces the first.
void start_live_settling(std::chrono::milliseconds interval = std::chrono::seconds(5));
void stop_live_settling();
//! Web configuration from the environment and the program folder, with `session_key`.
WebConfig web_config_for(const std::string& session_key, bool secure_cookie);
//! Builds the application object: hooks, routes, context provider, 500 handler. `area_hooks` false
//! leaves out the areas' own before-request hooks (page previews without a full metadata setup).
std::unique_ptr<WebApp> build_application(const WebConfig& config, bool area_hooks = true);

//! The handler for uncaught errors: logs the error and its trace, answers "Wystąpił błąd serwera".
Response internal_error(Request& req, const std::exception_ptr& error);

}  // namespace brenmoor::app::core
