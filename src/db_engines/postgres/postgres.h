#pragma once
// The PostgreSQL adapter (libpq), the psql statement texts for preparing a database, and the
// arguments and environment of the PostgreSQL client programs.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/postgres/pg_parallel_import.h"

namespace brenmoor::db_engines {

class PostgresAdapter : public DatabaseAdapter, public DatabaseLifecycle, public SqlScriptTransfer {
 public:
  using DatabaseAdapter::DatabaseAdapter;
  static constexpr std::string_view ENGINE = "postgres";
  std::string_view engine() const override { return ENGINE; }

  //! Timeout 2 s (quick) or 4 s; (false, libpq's text) on any failure.
  ConnectionTestResult test_connection(bool quick = false) override;
  std::vector<std::string> list_databases() override;
  std::vector<SessionRow> list_active_connections() override;
  //! True only when pg_terminate_backend answered true.
  bool terminate_connection(long long pid) override;
  SessionEnd end_session_in(long long pid, const std::optional<std::vector<std::string>>& databases,
                            const std::vector<std::string>& never) override;

  //! CREATE DATABASE over libpq; an existing one is no error. The name rule of _pg_validate_db_name.
  void create_database(const std::string& db_name) override;
  //! Ends the database's sessions, then DROP DATABASE IF EXISTS. Any name of at most 63 bytes
  //! without NUL; the maintenance and template databases are refused (std::invalid_argument).
  void drop_database(const std::string& db_name) override;
  //! The recorded encoding and locale (TEMPLATE template0), C when the target lacks the locale.
  void create_database_with(const std::string& db_name, const std::optional<DatabaseProperties>& props,
                            std::vector<std::string>& notes) override;
  bool database_exists(const std::string& db_name) override;
  std::optional<DatabaseProperties> read_database_properties(const std::string& db_name) override;
  void apply_database_properties(const std::string& db_name, const DatabaseProperties& props,
                                 std::vector<std::string>& notes) override;
  //! Any name of at most 63 bytes without NUL (std::invalid_argument otherwise).
  void set_database_comment(const std::string& db_name, const std::string& comment) override;
  //! Nothing when the last parallel load into `db_name` analysed each table after its data.
  void analyze_database(const std::string& db_name) override;
  //! SHOW data_directory (needs a superuser or pg_read_all_settings; throws otherwise).
  std::optional<std::string> data_directory() override;

  //! `pg_dump_program` with `pg_dump_options` and the connection options, plain SQL into the file.
  void export_database_sql(const std::string& database, const std::string& output_sql_path,
                           const ProgressFn& progress_callback = {},
                           const CancelFn& cancel_check = {}) override;
  //! Through the SQL executor (libpq, never psql). Server lines come as progress(-1, line), the share
  //! of COPY data loaded as progress(percent, ""). Throws ScriptRefused before anything is sent,
  //! util::Stopped after a stop, ScriptImportFailed when a statement failed.
  void execute_sql_file(const std::string& database, const std::string& sql_path,
                        const ProgressFn& progress_callback = {}, const CancelFn& cancel_check = {}) override;
  //! With parallel_load: finds where a pg_dump script may be cut (kept for the next import of it).
  void check_script_file(const std::string& sql_path) override;
  std::pair<int, std::size_t> last_import_spread() const override { return spread_; }
  std::optional<std::pair<long long, long long>> take_import_counts(const std::string& database) override;
  bool loads_while_written() const override { return true; }

  //! The pg_dump chosen for the server's version, and the options it gets before the connection ones.
  std::string pg_dump_program = "pg_dump";
  std::vector<std::string> pg_dump_options;

  //! Set for the next execute_sql_file: a copy between servers (see PgHeldRules).
  bool missing_roles_to_owner = false;

 private:
  std::string planned_path_;
  std::optional<PgDumpLayout> planned_;
  std::pair<int, std::size_t> spread_{0, 0};
  std::string analyzed_;  // the database the last parallel load analysed table by table
  std::string counted_;   // the database the last parallel load counted, with its figures
  std::pair<long long, long long> counts_{0, 0};
};

//! The trimmed name when it passes db_name_refusal for PostgreSQL and holds no backtick; throws
//! std::invalid_argument otherwise.
std::string _pg_validate_db_name(std::optional<std::string_view> name);
std::string _pg_sql_literal_datname(std::string_view name);
std::string _pg_sql_quoted_ident(std::string_view name);
//! Texts for psql -c (run against the maintenance database "postgres").
std::string _pg_psql_c_select_datname_exists(std::string_view db_name);
std::string _pg_psql_c_terminate_backends(std::string_view db_name);
std::string _pg_psql_c_drop_database(std::string_view db_name);
std::string _pg_psql_c_create_database(std::string_view db_name);  // no closing ";"

//! The environment of one PostgreSQL client child: built from scratch (search path, locale, time
//! zone, home, temporary folder) plus PGPASSWORD (empty text when none). Never the panel's secrets,
//! never inherited PG* variables that could point the child elsewhere.
std::map<std::string, std::string> _pg_subprocess_env(const std::optional<std::string>& password);

//! A libpq connection string naming only the database, quoted so that no "=", blank or URI in the
//! name can set another parameter: dbname='...'. Validates the name first.
std::string pg_dbname_conninfo(std::string_view db_name);
//! The connection options of pg_dump/psql/pg_restore/pg_dumpall: -w (never a password prompt) -h host -p port -U user -d "dbname='db'
//! connect_timeout=... keepalives=... tcp_user_timeout=... options='-c statement_timeout=0'".
//! The database is validated; `db_name` empty leaves -d out.
std::vector<std::string> pg_client_connection_args(const Credentials& creds, std::string_view db_name);
//! psql's option set for the panel's own statements (-c): -X (no psqlrc), -v ON_ERROR_STOP=1, -q.
//! Scripts from backups, uploads and other servers never go to psql: see sql_executor.h.
std::vector<std::string> psql_safe_options();

}  // namespace brenmoor::db_engines
