#pragma once
// A PostgreSQL load under a login of its own (see pg_load_login.h): the database is handed to that
// login for the load, what it may not do is held back and applied by the registered login after it.
#include <functional>

#include "db_engines/pg_parallel_import.h"

namespace brenmoor::db_engines {

//! Runs `load` with `o.creds` replaced by the login kept for `o.database` (else one made for this
//! load, which the database is handed to) and `o.hold` taking what that login may not run; after a
//! load that went through, analyses and counts the database as that login, applies what was held
//! back, hands every object back to `o.creds` and drops the login. A failure of those steps is the
//! result's first error (code 3).
SqlExecResult load_confined(const PgImportOptions& o, const std::function<SqlExecResult(const PgImportOptions&)>& load);

}  // namespace brenmoor::db_engines
