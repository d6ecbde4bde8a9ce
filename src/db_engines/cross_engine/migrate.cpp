/*
 * Picks the copy function for an ordered pair of engine names and hands it the whole job. The
 * pair's row counts come back as they are, and its exceptions pass through. Equal or unknown names
 * match no branch and reach the final throw.
 */
#include "db_engines/cross_engine/migrate.h"
#include "db_engines/cross_engine/copy_text.h"

#include <stdexcept>

#include "db_engines/cross_engine/migrate_pairs.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

RowCounts migrate_cross_engine(std::string_view src_engine, std::string_view tgt_engine,
                               const Credentials& src_creds, const Credentials& tgt_creds,
                               const std::string& source_database, const std::string& target_database,
                               const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  // Names are compared lower-cased but untrimmed: " mysql" is no engine.
  const std::string src = util::lower_ascii(src_engine), tgt = util::lower_ascii(tgt_engine);
  // Both sides' credentials and database names share the same types, so arguments given in the
  // wrong order would still compile and reverse the copy.
  if (src == "postgres" && tgt == "mysql")
    return migrate_postgres_to_mysql(src_creds, source_database, tgt_creds, target_database,
                                     progress_callback, cancel_check);
  if (src == "mysql" && tgt == "postgres")
    return migrate_mysql_to_postgres(src_creds, source_database, tgt_creds, target_database,
                                     progress_callback, cancel_check);
  // The temporary adapter lives until the call has returned, so the callee may use its reference
  // throughout but must not keep it.
  if (src == "postgres" && tgt == "mssql")
    return migrate_postgres_to_mssql(src_creds, source_database, MssqlAdapter(tgt_creds), target_database,
                                     progress_callback, cancel_check);
  if (src == "mysql" && tgt == "mssql")
    return migrate_mysql_to_mssql(src_creds, source_database, MssqlAdapter(tgt_creds), target_database,
                                  progress_callback, cancel_check);
  if (src == "mssql" && tgt == "postgres")
    return migrate_mssql_to_postgres(MssqlAdapter(src_creds), source_database, tgt_creds, target_database,
                                     progress_callback, cancel_check);
  if (src == "mssql" && tgt == "mysql")
    return migrate_mssql_to_mysql(MssqlAdapter(src_creds), source_database, tgt_creds, target_database,
                                  progress_callback, cancel_check);
  // Shows the names as the caller wrote them, so the blank in " mysql" stays visible. The wording
  // follows the run's language; the exception type does not change.
  throw std::invalid_argument(ctext("Unsupported engine pair: {source} → {target}",
                                    {{"source", std::string(src_engine)}, {"target", std::string(tgt_engine)}}));
}

}  // namespace brenmoor::db_engines::cross_engine
