/*
 * Opens metadata connections, by default or through a replaceable connector whose failures are
 * rethrown as db::Error.
 */
#include "app/auth/db.h"

#include <mutex>

#include <pqxx/except>

namespace brenmoor::app::auth {
namespace {
std::mutex g_mu;
MetadataConnector g_connector;
}  // namespace

db::Conn open_metadata() {
  MetadataConnector c;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock but called outside it, so a slow connect does not hold up other
    // threads.
    c = g_connector;
  }
  // The default is the metadata layer's own target (the setup wizard may move it).
  if (!c) return db::Conn::open();
  try {
    return db::Conn::adopt(base::unpooled_connection(c()));
  } catch (const pqxx::sql_error& e) {
    throw db::Error(e.what(), e.sqlstate());
  } catch (const std::exception& e) {
    throw db::Error(e.what(), "");
  }
}

void set_metadata_connector_for_tests(MetadataConnector connector) {
  std::lock_guard lock(g_mu);
  g_connector = std::move(connector);
}

bool is_class42(const db::Error& e) { return e.sqlstate().rfind("42", 0) == 0; }
bool is_undefined_table(const db::Error& e) { return e.sqlstate() == "42P01"; }

}  // namespace brenmoor::app::auth
