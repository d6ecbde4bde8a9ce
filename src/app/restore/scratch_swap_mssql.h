#pragma once
// The SQL Server side of the scratch-then-swap replacement: the mark is a database-level extended
// property, the swap is ALTER DATABASE ... MODIFY NAME on master.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::app::restore {

//! Creates `name` empty and sets its "brenmoor" property to `mark`. Throws.
void mssql_create_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark);
//! Whether `name` is a database of the server (its own list). Throws when the server does not answer.
bool mssql_database_exists(const db_engines::Credentials& c, const std::string& name);
//! (tables, rows) of `db` as the server's partition figures give them, as its test restore counts. Throws.
std::pair<long long, long long> mssql_count_tables_and_rows(const db_engines::Credentials& c, const std::string& db);
//! Marks an existing `target` `aside_mark`, renames it to `aside` and `scratch` to `target`, then
//! clears the scratch mark. On any failure the old content gets back its name, leaves single-user
//! and keeps its own mark again, and the error is thrown. True when a target was replaced.
bool mssql_swap(const db_engines::Credentials& c, const std::string& scratch, const std::string& target,
                const std::string& aside, const std::string& aside_mark);

//! Renames `from` to `to` on master. Throws.
void mssql_rename(const db_engines::Credentials& c, const std::string& from, const std::string& to);
//! (name, "brenmoor" property or "") of the databases whose name starts with "brenmoor_". Throws.
std::vector<std::pair<std::string, std::string>> mssql_marked_databases(const db_engines::Credentials& c);

}  // namespace brenmoor::app::restore
