#pragma once
// The MySQL/MariaDB adapter (Connector/C), with dump and import through mysqldump/mysql.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/mariadb/mysql_parallel_import.h"
#include "db_engines/mariadb/mysql_script_check.h"

struct st_mysql;

namespace brenmoor::db_engines {

//! Ends the sessions whose current schema is `db`, but `m`'s own. A session that reads the catalogue
//! stands, while it does, in each database whose triggers or views it opens (its state "checking
//! permissions" or "Opening tables"): only a session found in `db` on two looks a moment apart, idle
//! or running a statement that is no catalogue read, is ended. One left running is only waited for,
//! as any other holder of a lock.
void mysql_end_sessions_in(st_mysql* m, const std::string& db);
//! Tests: `hook` runs between mysql_end_sessions_in's two looks (null: none).
void _set_between_looks_hook(std::function<void()> hook);

class MysqlAdapter : public DatabaseAdapter, public DatabaseLifecycle, public SqlScriptTransfer {
 public:
  using DatabaseAdapter::DatabaseAdapter;
  static constexpr std::string_view ENGINE = "mysql";
  std::string_view engine() const override { return ENGINE; }

  //! Connect limit 2 s (quick) or 5 s; no query. Never throws.
  ConnectionTestResult test_connection(bool quick = false) override;
  std::vector<std::string> list_databases() override;
  std::vector<SessionRow> list_active_connections() override;
  //! KILL CONNECTION; true unless the server refused (then it throws).
  bool terminate_connection(long long pid) override;
  SessionEnd end_session_in(long long pid, const std::optional<std::vector<std::string>>& databases,
                            const std::vector<std::string>& never) override;

  void create_database(const std::string& db_name) override;
  void drop_database(const std::string& db_name) override;
  //! CREATE DATABASE IF NOT EXISTS with the recorded character set and collation.
  void create_database_with(const std::string& db_name, const std::optional<DatabaseProperties>& props,
                            std::vector<std::string>& notes) override;
  bool database_exists(const std::string& db_name) override;
  std::optional<DatabaseProperties> read_database_properties(const std::string& db_name) override;
  void set_database_comment(const std::string& db_name, const std::string& comment) override;
  //! ANALYZE TABLE over every base table of the schema whose row figure reads 0, over several
  //! connections when they are many.
  void analyze_database(const std::string& db_name) override;
  //! @@datadir.
  std::optional<std::string> data_directory() override;
  //! mysql_end_sessions_in on a session of its own.
  bool end_sessions_in(const std::string& db_name) override;

  void export_database_sql(const std::string& database, const std::string& output_sql_path,
                           const ProgressFn& progress_callback = {},
                           const CancelFn& cancel_check = {}) override;
  void execute_sql_file(const std::string& database, const std::string& sql_path,
                        const ProgressFn& progress_callback = {}, const CancelFn& cancel_check = {}) override;
  //! The last export's largest row above the server's max_allowed_packet, as
  //! "<row bytes>:<limit bytes>" (row_size_warning's values); empty when none is.
  std::vector<std::string> export_warnings() const override { return export_warnings_; }
  //! Reads the script as the mysql client will (kept for the next import of it): throws ScriptRefused
  //! for a statement acting on another database or a client command; with parallel_load also finds
  //! where a mysqldump script may be cut.
  void check_script_file(const std::string& sql_path) override;
  std::pair<int, std::size_t> last_import_spread() const override { return spread_; }
  //! What the last load of a mysqldump script tallied, where its tallies are exact (see
  //! MysqlDumpLayout::table_rows): its tables all plain tables of engines that keep every row
  //! inserted, each table its INSERTs named among them, and no event that could change rows since.
  std::optional<std::pair<long long, long long>> take_import_counts(const std::string& database) override;

 private:
  std::vector<std::string> export_warnings_;
  std::string planned_path_;
  std::optional<MysqlDumpLayout> planned_;
  std::optional<MysqlScriptReading> reading_;
  std::pair<int, std::size_t> spread_{0, 0};
  std::string counted_;  // the database the last load tallied exactly, with its figures
  std::pair<long long, long long> counts_{0, 0};
};

inline constexpr const char* INVALID_MYSQL_DB_NAME =
    "Invalid MySQL database name: it must not be empty, start with \"-\", be \"..\" or contain a backtick, a "
    "backslash or \"/\".";

inline constexpr const char* MYSQL_LOAD_CAME_OUT_EMPTY =
    "The script inserts rows, but the database it was loaded into came out without any: its statements wrote "
    "elsewhere or removed them.";

//! Refuses (std::invalid_argument INVALID_MYSQL_DB_NAME) an empty MySQL database name, one with a backtick, a
//! backslash, a NUL, a "/", the name ".." or a leading "-"; returns the name unchanged otherwise.
std::string validate_mysql_db_name(std::string_view name);

//! tools/mysql/bin/mysqldump under the program folder, else the first on PATH, else "mysqldump".
std::string resolve_mysqldump();
//! The mysql client beside the mysqldump found, else on PATH, else "mysql".
std::string resolve_mysql_client();

}  // namespace brenmoor::db_engines
