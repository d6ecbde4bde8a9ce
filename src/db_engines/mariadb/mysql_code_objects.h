#pragma once
// The objects of a MariaDB script that carry a definer and run code (views, routines, triggers,
// events): kept out of the load, whose login may write tables and rows only, and made after the
// data through the registered login by the load plan's applier (load_plan.h), each from its own
// statement as the script wrote it, under the definer the panel's rules allow (load_rules.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/load_changes.h"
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
//! Both read `statement` as `server` does (its version comments).
std::pair<std::string, std::string> mysql_code_object_of(std::string_view statement, bool no_backslash_escapes,
                                                         const MysqlServerKind& server);
//! Whether `statement` is a SET of session settings only (character sets, sql_mode, time zone,
//! note and check switches) and user variables, each given a literal or another such setting.
bool mysql_session_setting(std::string_view statement, const MysqlServerKind& server);

//! The name an object's text gives its own database where the script wrote one (a qualifier, the
//! name before a call of its own function named like a built-in): `name`, spelled as the script
//! wrote it (`spelled`: the database keeps its name) or else in backquotes.
struct MysqlOwnName {
  std::string name;
  bool spelled = true;
};

//! The code objects and settings `reading` found in `script`, with its blanks applied: without
//! `own_as`, without the own database's qualifiers; with it, those after a view's or routine's name
//! and all of a trigger's or event's name `own_as`, as do those before the calls kept.
MysqlCodeObjects find_mysql_code_objects(const std::filesystem::path& script, const MysqlScriptReading& reading,
                                         const std::optional<MysqlOwnName>& own_as = std::nullopt);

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

//! Whether a database grant's name as mysql.db keeps it reaches the database `db` alone: `\_` and
//! `\%` are those characters, an unescaped `_` or `%` a pattern that may match other databases;
//! `fold`: names compared without case (lower_case_table_names is not 0).
bool mysql_grant_reaches_only(std::string_view grant_db, std::string_view db, bool fold);

//! Asks the rules (load_rules.h) of each object's definer, looked up on the server of `admin`, and
//! keeps the ruling on its entry: views and routines to be made as their caller's, under
//! MYSQL_INVOKER_DEFINER (made now where it is missing); throws ScriptRefused naming the line of the
//! first trigger or event whose definer is not kept.
//! `origin.database`: the name the loaded database will have (its grants are the definer's own).
//! The report's lines for the objects marked, in the run's language.
std::vector<std::string> decide_mysql_definers(const Credentials& admin, const std::filesystem::path& script,
                                               const SqlScriptTransfer::ScriptOrigin& origin,
                                               const std::string& database, MysqlCodeObjects& found);

//! The account a view or routine that runs as its caller is made under, in a file the panel did not
//! make: one the panel keeps on each server, locked and without any right, so that the object names an
//! account that exists, and one whose rights a later ALTER ... SQL SECURITY DEFINER lends nobody.
inline constexpr const char* MYSQL_INVOKER_USER = "brenmoor_invoker";
inline constexpr const char* MYSQL_INVOKER_HOST = "localhost";
//! MYSQL_INVOKER_USER@MYSQL_INVOKER_HOST as a DEFINER clause names it, and as the notes show it.
inline constexpr const char* MYSQL_INVOKER_DEFINER = "`brenmoor_invoker`@`localhost`";
inline constexpr const char* MYSQL_INVOKER_SHOWN = "'brenmoor_invoker'@'localhost'";

//! Makes MYSQL_INVOKER_DEFINER on the server of `admin` where it is missing, locked and granted
//! nothing. Throws, naming it, when it cannot be made or holds any right (a global right, a grant, a
//! role, a proxy) or can sign in: its objects would lend those.
void ensure_mysql_invoker_definer(const Credentials& admin);

//! What a view's making asks of its definer, and all that is ever lent for it: reading what the
//! views it reads read, calling what they call.
inline constexpr const char* MYSQL_VIEW_MAKING_RIGHTS = "SELECT, EXECUTE";

//! Takes back from each account of `from` exactly the rights it was lent on database `database`
//! alone (nothing of another account's, nothing by the database's name). Never throws for a right
//! that is not there.
void mysql_take_back_lent_rights(st_mysql* m, const std::string& database,
                                 const std::vector<LentRight>& from);

//! Of `rights` (as a GRANT lists them), those `user`@`host` does not hold on exactly `database`
//! (its grant of that one name), as a GRANT lists them: what lending them adds. Throws.
std::string mysql_not_held_exactly(st_mysql* m, const std::string& user, const std::string& host,
                                   const std::string& database, const std::string& rights);

//! The definers of `db`'s views that run as their definer and hold not both SELECT and EXECUTE everywhere and no database grant
//! matching `as`, each with what of MYSQL_VIEW_MAKING_RIGHTS it lacks on `as`: a view over a function
//! or over another's view is not made in `as` under such a definer unless it is lent those there.
std::vector<LentRight> mysql_view_definers_to_lend(st_mysql* m, const std::string& db, const std::string& as);
//! Lends (`lend`) or takes back each of `to` on exactly `db`: for the making of views in a database
//! their definers hold no rights on. Taking back never throws for a grant that is not there. Throws.
void mysql_lend_for_views(st_mysql* m, const std::string& db, const std::vector<LentRight>& to, bool lend);

//! While it lives, each definer the rules keep for `found`'s views holds on `database` (the scratch
//! a load makes them in) what of MYSQL_VIEW_MAKING_RIGHTS it holds on `as` (the name the objects will
//! live under; empty: `database`), so that a view whose making asks its definer's rights (one over a
//! function or over another's view) is made where it will run as it will run there; nothing is lent
//! where `database` is `as`. A definer with no rights on `as` but some on `source` (the name the
//! script was made under) is lent those of them on `database`, even where it is `as`, so that its
//! objects are made as recorded; each object of it goes into `changes` naming the GRANT that would
//! make it work under `as`, and advice() says the same once per definer. Only what an account does not
//! hold on `database` already is lent, `journal` told of each account and right before anything is
//! lent (there is nothing to lend without it: throws) and once all is taken back. Taken back when it
//! goes, on every path, from those accounts alone.
class MysqlLentRights {
 public:
  MysqlLentRights(const Credentials& admin, const std::string& database, const std::string& as,
                  const std::string& source, const MysqlCodeObjects& found, LoadChanges* changes = nullptr,
                  LendingJournal journal = {});
  ~MysqlLentRights();
  MysqlLentRights(const MysqlLentRights&) = delete;
  MysqlLentRights& operator=(const MysqlLentRights&) = delete;
  //! For each definer granted only `source`, in the run's language ("" for none).
  const std::string& advice() const { return advice_; }

 private:
  void take_back() noexcept;
  Credentials admin_;
  std::string database_;
  std::vector<LentRight> lent_;  // each account lent rights, and those rights
  std::string advice_;
  LendingJournal journal_;
  bool journalled_ = false;  // the journal was told of a lending it has not heard taken back
};

//! The triggers of `found` that the script makes before rows it writes into their table (INSERT or
//! REPLACE for an insert trigger, UPDATE, DELETE or REPLACE for the others): the mysql client fires
//! them for those rows, the panel makes every trigger after the data, so they fire for none. One
//! change each, in the run's language, naming the trigger, its table and the statements of those rows.
//! `fold_tables`: table names compared without case.
std::vector<LoadChange> mysql_triggers_before_rows(const MysqlCodeObjects& found,
                                                   const MysqlScriptReading& reading, bool fold_tables);

//! Makes `found`'s objects in `database` as `admin` through the plan's applier, one statement per
//! message, each under the settings the script had given before it and its own database collation,
//! in the applier's order (routines, views in the order they read each other, triggers, events).
//! Those ruled to run as their caller get `no_rights_definer` (MYSQL_INVOKER_DEFINER) and SQL
//! SECURITY INVOKER; an object not ruled yet is ruled knowing nothing of its definer.
//! Then every object the script made is counted: one missing or one more throws naming them.
//! Throws naming the object.
void create_mysql_code_objects(const Credentials& admin, const std::string& database,
                               const MysqlCodeObjects& found, const std::string& no_rights_definer = {});

}  // namespace brenmoor::db_engines
