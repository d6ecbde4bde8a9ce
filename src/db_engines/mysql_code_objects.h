#pragma once
// The objects of a MariaDB script that carry a definer and run code (views, routines, triggers,
// events): kept out of the load, whose login may write tables and rows only, and made after the
// data through the registered login, each from its own statement as the script wrote it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/mysql_script_check.h"

namespace brenmoor::db_engines {

struct MysqlCodeObject {
  std::string kind;  // VIEW, FUNCTION, PROCEDURE, TRIGGER, EVENT
  std::string name;
  std::string text;          // the statement, its delimiter left out
  std::size_t settings = 0;  // how many of the script's settings come before it
};

struct MysqlCodeObjects {
  std::vector<MysqlCodeObject> objects;  // in the script's order
  //! The script's session settings (character sets, sql_mode, time zone, user variables), in order.
  std::vector<std::string> settings;
  //! The objects' statements, delimiters included, and in a script that makes a sequence its LOCK
  //! and UNLOCK TABLES: the load never gets them, but their line ends.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  //! (database, table) of each other database's table a table's foreign key references.
  std::vector<std::pair<std::string, std::string>> referenced;
};

//! The kind and name of `statement` when it is exactly one CREATE of a view, routine, trigger or
//! event of the current database (its name unqualified); {"", ""} otherwise. Its strings are read
//! as the session's sql_mode reads them.
std::pair<std::string, std::string> mysql_code_object_of(std::string_view statement,
                                                         bool no_backslash_escapes = false);
//! Whether `statement` is a SET of session settings only (character sets, sql_mode, time zone,
//! note and check switches) and user variables, each given a literal or another such setting.
bool mysql_session_setting(std::string_view statement);

//! The code objects and settings `reading` found in `script`, with its blanks applied.
MysqlCodeObjects find_mysql_code_objects(const std::filesystem::path& script,
                                         const MysqlScriptReading& reading);

//! `a` and `b` (sorted, not overlapping) as one such list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> merged_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> a,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& b);

//! Makes `found`'s objects in `database` as `admin`, one statement per message, each under the
//! settings the script had given before it: routines first, then views (one may read another or a
//! function), then triggers in the script's order, then events. Throws naming the object.
void create_mysql_code_objects(const Credentials& admin, const std::string& database,
                               const MysqlCodeObjects& found);

}  // namespace brenmoor::db_engines
