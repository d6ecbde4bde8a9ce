#include "app/auth/db.h"

#include <mutex>

#include "metadata/metadata_db.h"
#include "base/metadata_connection.h"

namespace brenmoor::app::auth {
namespace {
std::mutex g_mu;
MetadataConnector g_connector;
}  // namespace

base::PooledConnection open_metadata() {
  MetadataConnector c;
  {
    std::lock_guard lock(g_mu);
    c = g_connector;
  }
  if (c) return base::unpooled_connection(c());
  // The same target as the metadata layer (the setup wizard may move it).
  auto settings = metadata::db::metadata_server();
  settings.dbname = metadata::db::metadata_database_name();
  return base::pooled_metadata_connection(settings);
}

void set_metadata_connector(MetadataConnector connector) {
  std::lock_guard lock(g_mu);
  g_connector = std::move(connector);
}

bool is_class42(const pqxx::sql_error& e) { return e.sqlstate().rfind("42", 0) == 0; }

}  // namespace brenmoor::app::auth
