#pragma once
// A whole database's dump: mysqldump's structures, routines, triggers and events around every
// table's rows read by the panel in one snapshot, history and exact FLOAT values included.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/child_process.h"

namespace brenmoor::db_engines {

//! mysqldump's options for a complete dump: one snapshot, routines, triggers, events, rows up to
//! the protocol's 1 GiB and, when `program` knows the option, the history of versioned tables.
std::vector<std::string> mysqldump_fidelity_options(const std::string& program);

struct MysqlDumpResult {
  std::uint64_t largest_row = 0;    // bytes of the dump's largest one-row INSERT
  std::uint64_t server_packet = 0;  // the server's max_allowed_packet when it was dumped
  bool row_above_packet() const { return server_packet > 0 && largest_row > server_packet; }
};

//! Dumps `database` into `out_path` under `base` (its env, cancel and hooks): mysqldump writes the
//! tables, views and routines, then the panel every table's rows (versioned history included, FLOAT
//! exact) read in one snapshot, as mysqldump's data blocks, then mysqldump the triggers and events.
//! `extra` goes to each mysqldump run. Throws on failure (util::Stopped after a stop), with
//! STRUCTURE_CHANGED_DURING_BACKUP when a table or column changed between the two.
MysqlDumpResult dump_mysql_database(const Credentials& c, const std::string& database, const std::string& out_path,
                                    const ChildRequest& base, const std::vector<std::string>& extra = {});

//! The warning's text key; {size} and {limit} are bytes.
inline constexpr const char* ROW_ABOVE_PACKET =
    "The largest row ({size}) is above this server's max_allowed_packet ({limit}): a restore needs "
    "max_allowed_packet of at least {size} on its server.";

//! The error of a dump whose tables changed between the structures and the rows (a text key).
inline constexpr const char* STRUCTURE_CHANGED_DURING_BACKUP =
    "the table's structure changed during the backup; run it again";

//! ROW_ABOVE_PACKET in `lang` when the dump's largest row is above the server's limit.
std::optional<std::string> row_size_warning(const MysqlDumpResult& r, std::string_view lang);

//! The catalogue rows (tables, columns) the structure check compares, as one text that depends on
//! what they hold and not on the order the server listed them in. Pure.
std::string structure_state_of(const std::vector<std::vector<std::optional<std::string>>>& catalogue_rows);

}  // namespace brenmoor::db_engines
