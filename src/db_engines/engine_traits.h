#pragma once
// What each engine owns that the runs ask about without holding an adapter: which road its dump
// and its roles take, which client programs it needs, its database-name limits and the texts of its
// dump lines. One row per engine; a run asks the row and never compares engine names.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brenmoor::db_engines {

//! The client programs the panel runs against the engine's servers: psql/pg_dump chosen for the
//! server's major version, mysql/mysqldump, or none (the adapter's own connection, sqlcmd).
enum class ClientTools { none, pg, mysql };
//! How a backup dumps the database: the version-matched pg_dump, or the adapter's export.
enum class DumpRoad { pg_dump, adapter };
//! How a server's roles are written and replayed; none where the panel keeps no roles.
enum class RolesRoad { none, pg_dumpall, mssql_script };
//! What a backup's report and monitor add about what the dump left out.
enum class ExportNotes { none, row_sizes, logical_export };
//! How a database goes to a server of the same engine: a script dump and load, or the direct copy.
enum class SameEngineCopy { script, direct };

struct EngineTraits {
  std::string_view name;               // the normalised engine name ("postgres", "mysql", "mssql")
  std::string_view default_user{};     // the login of a server saved without one
  int default_port = 0;                // the port of a server saved without one
  std::size_t max_db_name_bytes = 63;  // longest database name the server takes
  bool backtick_refused = false;       // a backtick in a database name is refused
  ClientTools clients = ClientTools::none;
  DumpRoad dump_road = DumpRoad::adapter;
  const char* dump_start_key = "";         // monitor line as the adapter's dump starts ({db})
  const char* dump_done_key = "";          // monitor line when the dump is written ({db}, {size})
  long long small_dump_warning_bytes = 0;  // a dump below this is logged as possibly incomplete
  ExportNotes export_notes = ExportNotes::none;
  RolesRoad roles = RolesRoad::none;
  bool roles_with_server = false;  // roles go with a server backup, a plan, a migration
  bool adapter_name_rule = false;  // a restore's target name follows the adapter's own rule
  SameEngineCopy same_engine_copy = SameEngineCopy::script;
  bool copy_keeps_properties = false;  // a same-engine copy keeps the source's character set
  bool native_backups = false;         // the server's own BACKUP/RESTORE files
};

//! Every engine's row, in a fixed order.
std::span<const EngineTraits* const> all_engine_traits();
//! The row of a normalised engine name; nullptr for an engine the panel does not serve.
const EngineTraits* find_engine_traits(std::string_view engine);
//! The row of `engine`; for an unknown one a row with every capability off and a 63-byte name
//! limit (the name rules' fallback). Never throws.
const EngineTraits& engine_traits(std::string_view engine);

//! A server record's login: `username`, else the engine's default user ("" for an unknown engine).
std::string login_user(std::string_view engine, const std::string& username);
//! A server record's port: `port` when above 0, else the engine's default port (0 when unknown).
int login_port(std::string_view engine, int port);

//! Why `db` cannot name a database of `engine` ("control character", "too long"...), or nullptr:
//! the one name rule of backups, restores and migrations. Names reach servers quoted, so blanks,
//! quotes, letters of any script and a leading digit are names like any other.
const char* db_name_refusal(std::string_view db, std::string_view engine);

}  // namespace brenmoor::db_engines
