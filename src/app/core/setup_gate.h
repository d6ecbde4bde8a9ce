#pragma once
// The first-run setup gate: what a request may reach while the installation is unconfigured, and the
// outage answer while a configured installation cannot reach its metadata database.
#include <optional>
#include <set>
#include <string>

#include "app/core/web.h"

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

enum class SetupState {
  ready,        // configured, metadata database reachable with an administrator
  needed,       // really unconfigured: the wizard may open
  unreachable,  // configured, but the metadata database cannot be reached: 503, wizard closed
};

//! Fails closed: `needed` only without configuration and key file, or when the metadata server
//! answers and holds no administrator (no database, no users table, or no admin row). Never throws.
SetupState setup_state();
//! setup_state() == needed.
bool is_setup_needed();

//! setup_state() answered from a 2 s cache, so an ordinary page view opens no metadata connection.
SetupState cached_setup_state();
//! Forgets the cached state (after the setup wizard finished, and in tests).
void clear_setup_state_cache();

//! Before-request hook: exempt endpoints pass; `needed` redirects to the setup page; `unreachable`
//! answers 503 with a clear message; `ready` runs the schema step and lets the request go on.
std::optional<Response> check_setup(Request& req);

}  // namespace brenmoor::app::core
