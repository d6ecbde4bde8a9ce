#pragma once
// A PostgreSQL load under a login of its own (see pg_load_login.h): the database is handed to that
// login for the load, what it may not do is held back and applied by the registered login after it.
#include <functional>
#include <string>
#include <vector>

#include "db_engines/postgres/pg_parallel_import.h"

namespace brenmoor::db_engines {

//! Runs `load` with `o.creds` replaced by the login kept for `o.database` (else one made for this
//! load, which the database is handed to) and `o.hold` taking what that login may not run; after a
//! load that went through, analyses and counts the database as that login, applies what was held
//! back, hands every object back to `o.creds` and drops the login. A failure of those steps is the
//! result's first error (code 3).
SqlExecResult load_confined(const PgImportOptions& o, const std::function<SqlExecResult(const PgImportOptions&)>& load);

//! What `database` holds that no load of its script can make without a superuser and that the
//! panel must not make on its owner's behalf: its subscriptions' names. Throws with the server's
//! message.
std::vector<std::string> pg_objects_no_load_makes(const Credentials& creds, const std::string& database);

//! The publications of `database` only a superuser can make (for all tables, or for a schema's
//! tables), which the panel makes after the data through `creds`' login: their names when that
//! login is no superuser, so no restore through it can make them; else none. Throws with the
//! server's message.
std::vector<std::string> pg_publications_no_load_makes(const Credentials& creds, const std::string& database);

}  // namespace brenmoor::db_engines
