#pragma once
// The PostgreSQL adapter (libpq), the psql statement texts for preparing a database, and the
// arguments and environment of the PostgreSQL client programs.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

class PostgresAdapter : public DatabaseAdapter {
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
};

//! The PostgreSQL database-name rule: ^[a-zA-Z_][a-zA-Z0-9_-]{0,62}$ on the trimmed name.
//! Returns the trimmed name; throws std::invalid_argument with the Polish message otherwise.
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
