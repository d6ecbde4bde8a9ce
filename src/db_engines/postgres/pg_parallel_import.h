#pragma once
// Import of a plain pg_dump script over several connections: the schema first, then the COPY data
// of every table in pieces on parallel connections (each table analysed, and its indexes and
// primary keys queued, on the connection that loaded its last piece), then the remaining indexes
// and keys in parallel, then the rest in the script's order. A script whose shape is not exactly
// pg_dump's runs whole through the SQL executor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/database_properties.h"
#include "db_engines/postgres/pg_own_questions.h"  // the load's counts
#include "db_engines/postgres/sql_executor.h"

namespace brenmoor::db_engines {

//! One COPY ... FROM stdin of the script with the byte range of its data lines (the "\." line and
//! what follows it excluded). A large table gives several pieces of the same statement.
struct CopyPiece {
  std::string statement;  // "COPY public.t (a, b) FROM stdin;"
  std::string table;      // "public.t" as the script spells it; empty when not read plainly
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  //! The session settings in force where its COPY stands, in the script's order.
  std::vector<std::string> settings;
};

//! Where the script may be cut. Offsets are bytes of the script file.
struct PgDumpLayout {
  std::vector<std::string> session_settings;  // the header's SET lines, in order
  std::vector<std::string> schema_settings;   // the SET lines before schema_end, in order
  //! Every session setting line of the script at its offset, in order.
  std::vector<std::pair<std::uint64_t, std::string>> setting_lines;
  std::string restrict_line;                  // pg_dump's "\restrict KEY", if any
  std::uint64_t schema_end = 0;               // [0, schema_end): run first, on one connection
  std::vector<CopyPiece> copies;              // the largest table's first, each table's in order
  //! Ranges of the data section that are not COPY data (sequence values, large objects).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> other_data;
  //! Index and primary/unique key entries that may run at the same time, each with the SET lines
  //! in force before it.
  struct Statement {
    std::vector<std::string> settings;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    //! The table whose data it waits for: it may run once that table's COPY pieces are in. Empty:
    //! after all the data.
    std::string after_table;
    //! The table it builds on, as the script spells it, and whether it takes that table's
    //! exclusive lock (an ALTER TABLE) rather than CREATE INDEX's share lock.
    std::string table;
    bool exclusive = false;
    //! For a primary or unique key of pg_dump's plainest shape on a table loaded by COPY: the
    //! build of its index, which may run beside the table's other index builds, and the statement
    //! that then makes that index the key.
    std::string build, attach;
    //! Its range holds a session setting of its own: the session it ran on is not as `settings`
    //! leave it, but as `settings` and then `own_settings`.
    bool sets = false;
    std::vector<std::string> own_settings;
    //! For a foreign key: the table it refers to, as the script spells it.
    std::string references;
  };
  std::vector<Statement> parallel_keys;
  //! The foreign keys of pg_dump's plainest shape that stand in one run inside the rest, in the
  //! script's order: what stands before them in the rest runs first, then they, then what follows
  //! `foreign_end` (under `foreign_end_settings`). Each may be made beside the others once every
  //! earlier one that names one of its two tables is made.
  std::vector<Statement> foreign_keys;
  std::uint64_t foreign_end = 0;
  std::vector<std::string> foreign_end_settings;
  std::vector<std::string> rest_settings;  // SET lines in force where the rest begins
  std::uint64_t rest_begin = 0;            // [rest_begin, size): run last, on one connection
  std::uint64_t size = 0;
  std::uint64_t copy_bytes = 0;
  //! Every table with data is loaded by COPY, so each can be analysed after its own pieces.
  bool copy_only = false;
};

//! Checks the script as check_psql_script_file does (throws ScriptRefused) and finds its layout in
//! the same pass, with the SQL executor's own scan. Nothing when the script is not cut safely (it
//! then runs whole through the executor).
//! `piece_bytes` bounds the COPY data of one piece; below `min_copy_bytes` of COPY data a single
//! connection is as quick, and nothing is returned either.
std::optional<PgDumpLayout> plan_pg_dump_import(const std::filesystem::path& script, std::uint64_t piece_bytes,
                                                std::uint64_t min_copy_bytes);
//! The same with the piece size chosen from the script's size and the connections of the load, so
//! that every connection gets several pieces.
std::optional<PgDumpLayout> plan_pg_dump_import(const std::filesystem::path& script);
//! The connections a load uses when it is not told: the usable cores, 2 to 8.
int pg_import_connections(int wanted = 0);

struct PgImportOptions {
  Credentials creds;
  std::string database;
  int connections = 0;  // 0: the usable cores, 2 to 8
  //! Server messages ("ERROR:  ..."), for the log.
  std::function<void(const std::string&)> on_line;
  std::function<bool()> stop;
  //! Share of the COPY data loaded, 0 to 1.
  std::function<void(double)> on_progress;
  //! Bytes of the script sent to the server so far and the script's whole size (0 while unknown),
  //! now and then from the load's threads.
  std::function<void(std::uint64_t sent, std::uint64_t size)> on_bytes;
  //! Asked with each statement before it is sent (see SqlExecOptions::hold).
  std::function<bool(std::string&)> hold;
  //! The script is a backup the panel proves it wrote: its owners, grants and superuser-only
  //! objects are applied as recorded (see load_rules.h).
  bool proven = false;
  //! The role the database belonged to when the script was written, as the file names it: believed
  //! in a proven file, judged by the load's rules in any other (see decide_load_owner in load_owner.h).
  std::string owner;
  //! The owner of the database the load will replace (a restore in place); empty otherwise.
  std::string replaced_owner;
  //! The file's properties line: applied once the load is handed back, as recorded in a proven
  //! file, else as the load's rules allow (see pg_apply_database_properties).
  std::shared_ptr<const DatabaseProperties> properties;
  //! A copy between servers: a role the target lacks is no error (see PgHeldRules).
  bool missing_roles_to_owner = false;
  //! Where what the load changed in what the script asked for is recorded; none: not recorded.
  std::shared_ptr<LoadChanges> changes;
};

//! Runs the script in its layout, every statement through the SQL executor. 0 when everything ran,
//! -1 after a stop, 3 (as psql's ON_ERROR_STOP) when a statement failed; the failure is reported
//! through on_line.
int import_pg_dump_parallel(const std::filesystem::path& script, const PgDumpLayout& layout,
                            const PgImportOptions& options);
//! The same with the first failure's text and the pieces and connections the load used.
SqlExecResult import_pg_dump_in_pieces(const std::filesystem::path& script, const PgDumpLayout& layout,
                                       const PgImportOptions& options);
//! A PostgreSQL script from a backup or an upload into `options.database`: in its layout when it has
//! one, else whole through the SQL executor on one connection. Never starts psql. Throws
//! ScriptRefused before anything is sent for a client command.
//! Every connection of the load (statements, COPY pieces, keys, ANALYZE, counts) signs in as a login
//! that owns `options.database` and nothing else (the one kept for it, else one made for this load,
//! which the database is handed to): `options.creds` only makes it and applies, after the load, what
//! that login may not do (see pg_deferred_statements.h). The load is analysed and counted before
//! that. Throws PgLoadLoginRefused, before anything is sent, when no such login can be had.
SqlExecResult import_pg_script(const std::filesystem::path& script, const std::optional<PgDumpLayout>& layout,
                               const PgImportOptions& options);

class ScriptFeed;
//! A script that another thread is still writing (`feed` tells how far), loaded as it grows: the
//! schema once the checks passed it, each COPY piece once they passed its lines, the rest once the
//! whole script passed. A script found late not to be cut safely goes on from there in the
//! script's order; one that is not pg_dump's shape up to its data runs as import_pg_script once
//! written. Throws ScriptRefused (no statement from the refused line on was sent; what ran before
//! it ran in `options.database` only) and ScriptFeedFailed when the writing failed. Under a login
//! of its own, as import_pg_script.
SqlExecResult import_pg_script_streamed(const std::filesystem::path& script, ScriptFeed& feed,
                                        const PgImportOptions& options);

}  // namespace brenmoor::db_engines
