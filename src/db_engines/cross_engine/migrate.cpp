#include "db_engines/cross_engine/migrate.h"

#include <stdexcept>

#include "base/version_info.h"
#include "db_engines/capabilities.h"
#include "db_engines/cross_engine/migrate_pairs.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

RowCounts migrate_cross_engine(std::string_view src_engine, std::string_view tgt_engine,
                               const Credentials& src_creds, const Credentials& tgt_creds,
                               const std::string& source_database, const std::string& target_database,
                               const CrossProgressFn& progress_callback, const CancelFn& cancel_check) {
  // Names are compared lower-cased but untrimmed: " mysql" is no engine.
  const std::string src = util::lower_ascii(src_engine), tgt = util::lower_ascii(tgt_engine);
  if (src == "postgres" && tgt == "mysql")
    return migrate_postgres_to_mysql(src_creds, source_database, tgt_creds, target_database,
                                     progress_callback, cancel_check);
  if (src == "mysql" && tgt == "postgres")
    return migrate_mysql_to_postgres(src_creds, source_database, tgt_creds, target_database,
                                     progress_callback, cancel_check);
  const bool mssql_pair = (src == "mssql" && (tgt == "postgres" || tgt == "mysql")) ||
                          (tgt == "mssql" && (src == "postgres" || src == "mysql"));
  // The copies with SQL Server on one side are not in this release.
  if (mssql_pair)
    throw EngineCapabilityError("unsupported_engine", UNSUPPORTED_ENGINE_KEY,
                                {{"engine", "MSSQL"}, {"app_version", base::APP_VERSION}});
  throw std::invalid_argument("Nieobsługiwana para silników: " + std::string(src_engine) + " → " +
                              std::string(tgt_engine));
}

}  // namespace brenmoor::db_engines::cross_engine
