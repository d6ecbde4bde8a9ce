#pragma once
// Whether this installation still needs its setup wizard, decided so that it fails closed: only a
// metadata server that answered and holds no administrator (and no configured administrator)
// opens the wizard; an unreachable or slow one is an outage, never an open wizard. Also the
// one-time setup token that lets a browser not on this machine use the wizard.
#include <string>

namespace brenmoor::app::core {
class Request;
}

namespace brenmoor::app::setup {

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
//! setup_state() == ready.
bool is_setup_configured();

//! setup_state() answered from a 2 s cache, so an ordinary page view opens no metadata connection.
SetupState cached_setup_state();
//! Forgets the cached state (after the setup wizard finished, and in tests).
void clear_setup_state_cache();

//! The token of this process (32 hex digits), made on first use. Never logged except by
//! announce_setup_token.
const std::string& setup_token();
//! Prints the token to the log and the console when setup is needed. Never throws.
void announce_setup_token();
//! True when the request comes from this machine (loopback client address) or carries the setup
//! token (form field `setup_token` or header X-Setup-Token), compared in constant time.
bool setup_caller_trusted(const core::Request& req);

}  // namespace brenmoor::app::setup
