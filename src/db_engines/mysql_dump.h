#pragma once
// mysqldump's run over a whole database, with what a plain run of it would lose kept: events,
// large rows, the history of system-versioned tables and the exact values of FLOAT columns.
#include <string>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/child_process.h"

namespace brenmoor::db_engines {

//! A FLOAT column without a fixed scale: the server's text form of it keeps 6 significant digits.
struct FloatColumn {
  std::string table, column;
  bool versioned = false;  // its table keeps history, which only mysqldump writes
};

//! mysqldump's options for a complete dump: one snapshot, routines, triggers, events, rows up to
//! the protocol's 1 GiB and, when `program` knows the option, the history of versioned tables.
std::vector<std::string> mysqldump_fidelity_options(const std::string& program);

//! The FLOAT columns of `database`'s base tables, in table and column order.
std::vector<FloatColumn> mysql_float_columns(const Credentials& c, const std::string& database);

struct MysqlDumpResult {
  std::vector<FloatColumn> kept_short;  // FLOAT columns of versioned tables: 6 significant digits
  std::string float_check_error;        // the FLOAT columns could not be listed: why
};

//! Dumps `database` into `out_path` with mysqldump under `base` (its env, cancel and hooks); the
//! rows of tables with FLOAT columns are written by the panel with their exact values, before the
//! triggers, which mysqldump writes last. `extra` goes to each mysqldump run. When the FLOAT
//! columns cannot be listed, mysqldump runs alone and the result says why. Throws on failure
//! (util::Stopped after a stop).
MysqlDumpResult dump_mysql_database(const Credentials& c, const std::string& database, const std::string& out_path,
                                    const ChildRequest& base, const std::vector<std::string>& extra = {});

//! "table.column, ..." of `cols`.
std::string float_column_list(const std::vector<FloatColumn>& cols);

//! The warning's text key; {columns} is a float_column_list.
inline constexpr const char* FLOAT_KEPT_SHORT =
    "FLOAT columns of versioned tables kept only to 6 significant digits: {columns}";
//! The warning's text key when the columns could not be listed; {details} is the reason.
inline constexpr const char* FLOAT_UNCHECKED =
    "FLOAT columns not checked, their values may be kept only to 6 significant digits: {details}";

}  // namespace brenmoor::db_engines
