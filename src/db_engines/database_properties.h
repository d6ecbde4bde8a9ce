#pragma once
// A database's own properties, which a dump of its contents does not carry: recorded with the
// backup (one comment line at the end of its script) and given to the database a restore creates.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/connection>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

struct DatabaseGrant {
  std::string grantee;  // "" is PUBLIC
  std::string privilege;
  bool grantable = false;
};

struct DatabaseSetting {
  std::string role;     // "" for every role
  std::string setting;  // "name=value", as the server stores it
};

struct DatabaseProperties {
  std::string engine;  // "postgres" or "mysql"
  // MySQL/MariaDB
  std::string charset, collation;
  // PostgreSQL
  std::string encoding, collate, ctype, owner;
  std::string locale_provider, icu_locale;  // "c", "i" or "b"; the ICU or builtin locale
  std::optional<std::string> comment;  // both engines
  std::optional<int> connection_limit;  // PostgreSQL; nullopt: none recorded (older backups)
  std::optional<std::vector<DatabaseGrant>> acl;  // nullopt: the server's default privileges
  std::vector<DatabaseSetting> settings;
  //! PostgreSQL: each extension's name and owner, which a dump does not record; nullopt: not
  //! recorded (older backups).
  std::optional<std::vector<std::pair<std::string, std::string>>> extension_owners;
};

//! The properties of PostgreSQL database `db` on the server of `c`. Throws when it cannot be read.
DatabaseProperties read_pg_database_properties(const Credentials& c, const std::string& db);
//! The default character set, collation and comment of MySQL database `db`. Throws when it cannot
//! be read.
DatabaseProperties read_mysql_database_properties(const Credentials& c, const std::string& db);

//! Appends the properties to the script at `sql` as one ASCII comment line.
void append_database_properties(const std::filesystem::path& sql, const DatabaseProperties& p);
//! How many of a script's closing bytes find_database_properties reads.
inline constexpr std::uint64_t kPropertiesTailBytes = 256 * 1024;
//! The properties recorded at the end of the script at `sql`; nullopt for a script without them
//! (older backups, uploads) or with a record that does not parse.
std::optional<DatabaseProperties> find_database_properties(const std::filesystem::path& sql);

//! Whether the PostgreSQL script at `sql` ends as pg_dump ends a whole dump: its "-- PostgreSQL
//! database dump complete" line, then only comment dashes, blank lines, pg_dump's closing
//! \unrestrict line and the panel's properties line. False for a dump cut short.
bool pg_dump_closing_line_present(const std::filesystem::path& sql);
//! How many of a script's first bytes pg_dump_header_present reads.
inline constexpr std::uint64_t kPgDumpHeaderBytes = 8192;
//! Whether the script's header says pg_dump wrote it: its "-- PostgreSQL database dump" line before
//! anything but comments and blank lines.
bool pg_dump_header_present(const std::filesystem::path& sql);
//! A script whose header says pg_dump wrote it ends with pg_dump's closing line, whoever sealed or
//! uploaded it; else it was cut short (perhaps at a statement's end) and ScriptRefused is thrown.
//! Every check of a PostgreSQL script file calls it before anything is made.
void check_pg_dump_whole(const std::filesystem::path& sql);

//! The owners a pg_dump script names ("Owner: x" of its entries) that the server `c` lacks, in the
//! order the script names them, at most 20. Throws the connection's error.
std::vector<std::string> pg_script_owners_missing(const Credentials& c, const std::filesystem::path& sql);

//! CREATE DATABASE `name` with the recorded encoding and locale (TEMPLATE template0); without
//! properties a plain CREATE DATABASE. A locale the target lacks falls back to C with the same
//! encoding; what was changed goes into `notes`.
void pg_create_database_with(const Credentials& c, const std::string& name,
                             const std::optional<DatabaseProperties>& p, std::vector<std::string>& notes);
//! The same over an open connection to the maintenance database.
void pg_create_database_with(pqxx::connection& conn, const std::string& name,
                             const std::optional<DatabaseProperties>& p, std::vector<std::string>& notes);
//! How a load's rules judge a properties line the panel cannot prove it wrote.
struct PropertiesRule {
  std::string owner;  // the database's owner, decided by the load (its line's owner is not applied)
  //! Whether a privilege or a per-role setting of the role is kept (the owner-could rule).
  std::function<bool(const std::string& role)> role_kept;
};

//! After the import: owner, comment, connection limit, privileges and settings of `name` as recorded, for the roles
//! that exist on the target (the others into `notes`). With `rule` (a file the panel did not make):
//! the owner stays the load's, a privilege or setting of a role goes only to a role the rule keeps,
//! and only settings any role may set for itself are set. Throws when the privileges cannot be set;
//! an owner, setting or comment the target refuses, and what the rule leaves out, go into `notes`.
void pg_apply_database_properties(const Credentials& c, const std::string& name, const DatabaseProperties& p,
                                  std::vector<std::string>& notes, const PropertiesRule* rule = nullptr);
//! The same over `session`, a session of `c` (on any database of the server).
void pg_apply_database_properties(const Credentials& c, pqxx::connection& session, const std::string& name,
                                  const DatabaseProperties& p, std::vector<std::string>& notes,
                                  const PropertiesRule* rule = nullptr);

//! What PUBLIC gets of CONNECT and TEMPORARY when the panel hands a database over: a database it
//! makes is made without them, so no one else holds a session that blocks or watches the run.
//! PUBLIC's entries among them in `acl` (nullopt, the server's default privileges: both).
std::vector<std::string> pg_public_entry(const std::optional<std::vector<DatabaseGrant>>& acl);
//! PUBLIC's CONNECT and TEMPORARY on `db` are held back until the hand-over, which gives `privileges`.
void pg_hold_public_entry(const Credentials& c, const std::string& db, std::vector<std::string> privileges);
//! What the hand-over of `db` gives PUBLIC; nullopt when the panel holds nothing back for it.
std::optional<std::vector<std::string>> pg_public_entry_held(const Credentials& c, const std::string& db);
//! `db` is handed over or gone. Never throws.
void pg_forget_public_entry(const Credentials& c, const std::string& db) noexcept;

//! CREATE DATABASE IF NOT EXISTS `name` with the recorded character set, collation and comment
//! (the server's defaults without them).
void mysql_create_database_with(const Credentials& c, const std::string& name,
                                const std::optional<DatabaseProperties>& p);

//! ALTER DATABASE `name` COMMENT `comment`. Throws when the server refuses it.
void mysql_set_database_comment(const Credentials& c, const std::string& name, const std::string& comment);

//! The SQL of one ALTER DATABASE/ROLE ... SET for `setting` ("name=value"); list settings such as
//! search_path keep their elements. Throws std::invalid_argument for a name that is not one.
std::string pg_setting_statement(const std::string& quoted_db, const std::string& quoted_role,
                                 const std::string& setting);

}  // namespace brenmoor::db_engines
