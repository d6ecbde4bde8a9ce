#pragma once
// The objects of a MariaDB script that carry a definer and run code (views, routines, triggers,
// events): kept out of the load, whose login may write tables and rows only, and made after the
// data through the registered login by the load plan's applier (load_plan.h), each from its own
// statement as the script wrote it, under the definer the panel's rules allow (load_rules.h).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/load_plan.h"
#include "db_engines/mariadb/mysql_script_check.h"

struct st_mysql;

namespace brenmoor::db_engines {

struct MysqlCodeObjects {
  //! The code objects as entries of the load's plan, in the script's order (kind view, routine,
  //! trigger or event; object_kind VIEW, FUNCTION, PROCEDURE, TRIGGER or EVENT; object its name as
  //! the server reads it; statement without its delimiter; session: how many of the settings come
  //! before it; charset and collation: the database's an ALTER DATABASE of the script gave before
  //! it, as mysqldump writes around a routine, trigger or event made under another; reads: the
  //! views a view names), and the script's session settings (character sets, sql_mode, time zone,
  //! user variables), in order.
  LoadPlan plan;
  //! The objects' statements, delimiters included, and in a script that makes a sequence its LOCK
  //! and UNLOCK TABLES: the load never gets them, but their line ends.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  //! (database, table) of each other database's table a table's foreign key references.
  std::vector<std::pair<std::string, std::string>> referenced;
};

//! The kind and name of `statement` when it is exactly one CREATE of a view, routine, trigger or
//! event of the current database (its name unqualified); {"", ""} otherwise. Its strings are read
//! as the session's sql_mode reads them; a name may be in backquotes or (ANSI_QUOTES) double quotes.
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

//! The objects the script leaves, in its order: the last statement of each name, names compared as
//! the server compares them (`fold_tables`: lower_case_table_names is not 0). mysqldump makes a view
//! first as a stand-in for the views before it, drops it and makes it again at the end.
std::vector<std::size_t> mysql_objects_made(const MysqlCodeObjects& found, bool fold_tables);
//! Whether the server of `m` folds table names (lower_case_table_names is not 0).
bool mysql_folds_table_names(st_mysql* m);

//! Asks the rules (load_rules.h) of each object's definer, looked up on the server of `admin`, and
//! keeps the ruling on its entry: views and routines to be made as their caller's; throws
//! ScriptRefused naming the line of the first trigger or event whose definer is not kept.
//! `origin.database`: the name the loaded database will have (its grants are the definer's own).
//! The report's lines for the objects marked, in the run's language.
std::vector<std::string> decide_mysql_definers(const Credentials& admin, const std::filesystem::path& script,
                                               const SqlScriptTransfer::ScriptOrigin& origin,
                                               const std::string& database, MysqlCodeObjects& found);

//! Makes `found`'s objects in `database` as `admin` through the plan's applier, one statement per
//! message, each under the settings the script had given before it and its own database collation,
//! in the applier's order (routines, views in the order they read each other, triggers, events).
//! Those ruled to run as their caller get `no_rights_definer` ('user'@'host' of no account) and
//! SQL SECURITY INVOKER; an object not ruled yet is ruled knowing nothing of its definer.
//! Then every object the script made is counted: one missing or one more throws naming them.
//! Throws naming the object.
void create_mysql_code_objects(const Credentials& admin, const std::string& database,
                               const MysqlCodeObjects& found, const std::string& no_rights_definer = {});

}  // namespace brenmoor::db_engines
