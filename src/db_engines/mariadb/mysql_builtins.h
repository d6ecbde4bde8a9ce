#pragma once
// The server's own function names, which a stored function of a database may also take.
#include <string_view>

namespace brenmoor::db_engines {

//! Whether `name` (any case) is a function MariaDB has built in: `db`.`name`(…) calls the
//! database's own function, `name`(…) the built-in one.
bool builtin_function(std::string_view name);

}  // namespace brenmoor::db_engines
