#pragma once
// Whether the database server has room for the new copy of a database beside the old one.
#include <string>

#include "db_engines/base.h"

namespace brenmoor::app::restore {

//! The old database stays while the new one loads: both must fit. The script's size at `sql_path`
//! is taken as the new copy's size. A server whose data folder cannot be seen from here is not
//! measured. Throws db_engines::PreflightError ("disk_space") when it does not fit.
void check_room_for_second_copy(const db_engines::Credentials& conn, db_engines::DatabaseLifecycle& life,
                                const std::string& sql_path, const std::string& db);

}  // namespace brenmoor::app::restore
