#pragma once
// A test server's address and login in the form the engine layer and the catalogue take.
#include <map>
#include <string>
#include <vector>

#include "base/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::testing {

//! Host, port, user and password of `s`; `engine` as given.
base::ServerCredentials credentials_of(const ServerParams& s, const std::string& engine = {});

//! Every row of `sql` run in `db` as `c` on a MariaDB server, cells tab-joined (NULL as "NULL");
//! throws the server's error, a function's error that comes with its result included.
std::vector<std::string> mysql_rows_as(const base::ServerCredentials& c, const std::string& db, const std::string& sql);

//! SHOW CREATE of every view, routine, trigger and event of `db` as `c`, every column (character
//! set, connection and database collation included; a trigger's creation time left out), the
//! database's own name written <db>: "<KIND> <name>" -> text.
std::map<std::string, std::string> mysql_code_objects_shown(const base::ServerCredentials& c, const std::string& db);

}  // namespace brenmoor::testing
