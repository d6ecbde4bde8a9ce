#pragma once
// Whether a registered server's login can do what every restore on it needs: make the load's
// temporary login and a new database, and let that login sign in. Backups need none of it.
#include <string>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

//! What restores on the server of `creds` will be refused for, in the run's language; empty when
//! they can run. Makes, signs in and drops a throwaway load login as a restore does. Never throws.
std::string restore_blocker(const std::string& engine, const Credentials& creds);

//! The same read from the login's rights alone, making nothing (for the page's live status); empty
//! when the rights suffice or the engine has no such need. Never throws.
std::string restore_blocker_from_rights(const std::string& engine, const Credentials& creds);

}  // namespace brenmoor::db_engines
