#pragma once
// The SQL Server side of the cross-engine copies. Every SQL Server connection comes from
// MssqlAdapter::_connect, so tests reach the copies through an adapter over a scripted driver.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/cross_engine/migrate.h"
#include "db_engines/mssql.h"

namespace brenmoor::db_engines::cross_engine {

//! Exact row count of [schema].[table] in `database`, on a connection of its own (so it sees only
//! committed rows), closed before it returns. Errors pass through.
long long _count_mssql_rows(const MssqlAdapter& adapter, const std::string& database, const std::string& schema,
                            const std::string& table);


// ---- reading an SQL Server source (MS SQL -> PostgreSQL, MS SQL -> MySQL) ------------------------

// ---- writing into SQL Server (PostgreSQL -> MS SQL, MySQL -> MS SQL) -----------------------------

}  // namespace brenmoor::db_engines::cross_engine
