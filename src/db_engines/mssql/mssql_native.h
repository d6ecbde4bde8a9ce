#pragma once
// SQL Server's own BACKUP and RESTORE: statement texts, file names and restore moves, host paths,
// backup header rows, and the operations that run them over an adapter's connections.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/odbc/odbc.h"

namespace brenmoor::db_engines {

class MssqlAdapter;

//! (logical file name, physical path) pairs, one MOVE option each, in order.
using MoveList = std::vector<std::pair<std::string, std::string>>;

//! "[" + name with every "]" doubled + "]".
std::string quote_mssql_ident(std::string_view name);
//! N'...' with every "'" doubled: the N keeps paths and names outside the server's code page.
std::string quote_mssql_string(std::string_view value);
//! Kind as every function reads it: empty -> `fallback`, then trimmed and lower-cased.
std::string normalize_backup_type(std::string_view backup_type, std::string_view fallback = "full");
//! ".bak", ".diff" or ".trn"; ".bak" for anything else.
std::string native_file_suffix(std::string_view backup_type);
//! A point in time for STOPAT as "YYYY-MM-DDTHH:MM:SS" (fraction kept up to milliseconds). Accepts
//! a blank or "T" between date and time and an optional fraction; std::invalid_argument otherwise.
std::string normalize_stop_at(std::string_view stop_at);

//! One BACKUP statement; std::invalid_argument "Unsupported backup_type: <as passed>".
std::string build_backup_sql(std::string_view database, std::string_view backup_type, std::string_view disk_path,
                             bool compression = true, bool copy_only = false, bool init = true);
//! One RESTORE statement. `stop_at` goes through normalize_stop_at (log restores only).
std::string build_restore_sql(std::string_view database, std::string_view disk_path,
                              std::string_view backup_type = "full", bool norecovery = true, bool replace = true,
                              const std::optional<std::string>& stop_at = std::nullopt,
                              const MoveList& move_list = {});

//! <safe db>_<kind>_<YYYY-mm-dd_HH-MM-SS><suffix>; the current UTC time without `when`.
std::string suggest_native_filename(std::string_view database, std::string_view backup_type,
                                    std::optional<std::chrono::system_clock::time_point> when = std::nullopt);
//! A random version-4 UUID in lower-case text.
std::string new_backup_set_id();
//! MOVE targets named after the target database under `data_dir` ("/" or "\" as the folder uses).
MoveList suggest_restore_move_paths(const std::vector<std::pair<std::string, std::string>>& logical_files,
                                    std::string_view target_database,
                                    std::string_view data_dir = "/var/opt/mssql/data");
//! The panel's path of a file SQL Server wrote under `sql_root`; the path unchanged when no
//! mapping applies.
std::string map_sql_path_to_host(std::string_view sql_disk_path, std::string_view sql_root,
                                 std::string_view host_root);
//! KELTO_MSSQL_NATIVE_STAGING trimmed; "" when unset or blank.
std::string staging_root_from_env();

//! One RESTORE HEADERONLY row. `present` is false for a file without a backup set; a field whose
//! column is missing holds a null Value. LSNs stay as the driver's decimal text (25 digits).
struct NativeBackupHeader {
  bool present = false;
  odbc::Value backup_type_code, first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn;
  odbc::Value backup_start_date, backup_finish_date, database_name, family_guid, compressed;
  std::vector<std::pair<std::string, odbc::Value>> raw;
};

NativeBackupHeader parse_headeronly_row(const std::vector<std::string>& columns, const odbc::Row& row);
//! The header's type code as an integer; nothing when it is not one.
std::optional<long long> header_code_int(const odbc::Value& code);
//! "log" (2), "diff" (5, 6) or "full" (everything else).
std::string backup_type_from_header_code(const odbc::Value& code);
//! Only a whole-database backup (code 1, or no code) can start a chain: file (4), partial (7)
//! and differential partial (8) backups never stand in for a FULL.
bool header_code_is_database_full(const odbc::Value& code);

//! What native_backup returns.
struct NativeBackupResult {
  bool ok = true;
  std::string backup_type;
  std::string disk_path;
  NativeBackupHeader header;
  std::string resolved_type;
};

struct NativeRestoreOptions {
  std::string backup_type = "full";
  bool norecovery = true;
  bool replace = true;
  std::optional<std::string> stop_at;
  MoveList move_list;
  bool auto_move = false;
  std::optional<std::string> data_dir;
};

//! The native operations of one SQL Server, each on a connection of its own through the adapter.
//! Errors the server sends late (after STATS messages) fail the operation.
class MssqlNative {
 public:
  explicit MssqlNative(const MssqlAdapter& adapter) : a_(adapter) {}

  std::string get_recovery_model(const std::string& database) const;
  NativeBackupResult native_backup(const std::string& database, const std::string& backup_type,
                                   const std::string& disk_path, bool compression = true, bool copy_only = false,
                                   const ProgressFn& progress_callback = {}) const;
  NativeBackupHeader native_headeronly(const std::string& disk_path, odbc::OdbcConnection* conn = nullptr) const;
  std::vector<std::pair<std::string, std::string>> native_filelistonly(const std::string& disk_path) const;
  void native_verifyonly(const std::string& disk_path) const;
  //! One RESTORE step. After a single-user switch, a failed restore sets the database back to
  //! MULTI_USER before the error leaves.
  void native_restore_file(const std::string& database, const std::string& disk_path,
                           const NativeRestoreOptions& options = {}, const ProgressFn& progress_callback = {}) const;

 private:
  const MssqlAdapter& a_;
};

}  // namespace brenmoor::db_engines
