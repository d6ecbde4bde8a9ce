#pragma once
// The size of a database on disk, which the dump-progress estimate of the archive side starts from.
#include <cstdint>
#include <string>

namespace brenmoor::db_engines {

//! pg_database_size of `dbname`, asked in the server's maintenance database (pg_database_size_bytes), or
//! 0 on any failure (logged at debug level).
std::int64_t _pg_database_size_bytes(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& password,
                                     const std::string& dbname);

}  // namespace brenmoor::db_engines
