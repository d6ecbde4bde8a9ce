// One cross-engine copy, timed by its caller (scripts/bench migrate measures time and peak memory
// of this process and of the anchors the same way):
//   migrate_bench SRC_ENGINE TGT_ENGINE SOURCE_DB TARGET_DB
// Servers from BRENMOOR_TEST_PG_* and BRENMOOR_TEST_MYSQL_*. Prints the rows copied.
#include <iostream>

#include "db_engines/cross_engine/migrate.h"
#include "support/test_env.h"

using namespace brenmoor;

namespace {

db_engines::Credentials creds_for(const std::string& engine) {
  const auto s = engine == "postgres" ? brenmoor::testing::pg_server() : brenmoor::testing::mysql_server();
  if (!s) throw std::runtime_error("no test server for " + engine);
  db_engines::Credentials c;
  c.host = s->host;
  c.port = s->port;
  c.username = s->user;
  c.password = s->password;
  c.engine = engine;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: migrate_bench SRC_ENGINE TGT_ENGINE SOURCE_DB TARGET_DB\n";
    return 2;
  }
  try {
    const auto counts = db_engines::cross_engine::migrate_cross_engine(argv[1], argv[2], creds_for(argv[1]),
                                                                       creds_for(argv[2]), argv[3], argv[4]);
    long long rows = 0;
    for (const auto& [table, c] : counts) rows += c.target_rows;
    std::cout << rows << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "migration failed: " << e.what() << "\n";
    return 1;
  }
}
