#include "base/version_info.h"
#include "db_engines/capabilities.h"
#include "db_engines/cross_engine/migrate_pairs.h"

namespace brenmoor::db_engines::cross_engine {

RowCounts migrate_postgres_to_mssql(const Credentials&, const std::string&, const MssqlAdapter&, const std::string&, const CrossProgressFn&, const CancelFn&) {
  throw EngineCapabilityError("unsupported_engine", UNSUPPORTED_ENGINE_KEY,
                              {{"engine", "MSSQL"}, {"app_version", base::APP_VERSION}});
}

}  // namespace brenmoor::db_engines::cross_engine
