#pragma once
// The engine-pair copies the dispatcher chooses from. Each copies every user table of the source
// database into the existing target database and returns the verified row counts, or throws.
#include <string>

#include "db_engines/cross_engine/migrate.h"
#include "db_engines/mssql/mssql.h"

namespace brenmoor::db_engines::cross_engine {

//! Tables of schema public keep their names; others become "<schema>_<table>". Keys "schema.table".
RowCounts migrate_postgres_to_mysql(const Credentials& pg_creds, const std::string& source_database,
                                    const Credentials& mysql_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback = {},
                                    const CancelFn& cancel_check = {});

//! Into schema public under the same names. Keys "<source_database>.<table>".
RowCounts migrate_mysql_to_postgres(const Credentials& mysql_creds, const std::string& source_database,
                                    const Credentials& pg_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback = {},
                                    const CancelFn& cancel_check = {});

//! Into the schemas of the source (dbo for public) on the SQL Server of `mssql`.
RowCounts migrate_postgres_to_mssql(const Credentials& pg_creds, const std::string& source_database,
                                    const MssqlAdapter& mssql, const std::string& target_database,
                                    const CrossProgressFn& progress_callback = {},
                                    const CancelFn& cancel_check = {});

//! Into schema dbo under the same names.
RowCounts migrate_mysql_to_mssql(const Credentials& mysql_creds, const std::string& source_database,
                                 const MssqlAdapter& mssql, const std::string& target_database,
                                 const CrossProgressFn& progress_callback = {}, const CancelFn& cancel_check = {});

//! Into the source's schemas (dbo becomes public).
RowCounts migrate_mssql_to_postgres(const MssqlAdapter& mssql, const std::string& source_database,
                                    const Credentials& pg_creds, const std::string& target_database,
                                    const CrossProgressFn& progress_callback = {},
                                    const CancelFn& cancel_check = {});

RowCounts migrate_mssql_to_mysql(const MssqlAdapter& mssql, const std::string& source_database,
                                 const Credentials& mysql_creds, const std::string& target_database,
                                 const CrossProgressFn& progress_callback = {}, const CancelFn& cancel_check = {});

}  // namespace brenmoor::db_engines::cross_engine
