#pragma once
// The first-run setup gate: what a request may reach while the installation is unconfigured, and the
// outage answer while a configured installation cannot reach its metadata database.
#include <optional>
#include <set>
#include <string>

#include "app/core/web.h"
#include "app/setup/first_run.h"

namespace brenmoor::app::core {

inline const std::set<std::string> _SETUP_EXEMPT_ENDPOINTS = {"setup",
                                                              "setup_api_unlock_reconfig",
                                                              "setup_api_generate_encryption_key",
                                                              "setup_api_verify_import_key",
                                                              "setup_api_finish_import",
                                                              "setup_api_test_postgres",
                                                              "setup_api_test_smtp",
                                                              "setup_api_test_gotify",
                                                              "setup_api_test_backup_server",
                                                              "static",
                                                              "healthz",
                                                              "security_txt",
                                                              "docs_public"};

// The first-run decision lives with the setup wizard; the gate keeps its old names.
using setup::SetupState;
using setup::setup_state;
using setup::is_setup_needed;
using setup::cached_setup_state;
using setup::clear_setup_state_cache;

//! Before-request hook: a request whose Host is no own host of the panel (WebApp::is_own_host) is
//! refused with 403 on the wizard's endpoints and, while setup is needed, on every endpoint but the
//! public resources; then exempt endpoints pass; `needed` redirects to the setup page; `unreachable`
//! answers 503 with a clear message; `ready` runs the schema step and lets the request go on.
std::optional<Response> check_setup(Request& req);

}  // namespace brenmoor::app::core
