/*
 * Turns an engine name into a new adapter and answers small questions that depend on the engine.
 * get_adapter normalises the name, asks the replaceable maker if one is set, and only then picks a
 * real adapter. The maker is the one piece of shared state here, and its mutex guards each read
 * and write of it.
 */
#include "db_engines/factory.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "db_engines/engine_traits.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/postgres.h"

namespace brenmoor::db_engines {

bool is_supported_engine(std::string_view normalized_engine) {
  return normalized_engine == PostgresAdapter::ENGINE || normalized_engine == MysqlAdapter::ENGINE ||
         normalized_engine == MssqlAdapter::ENGINE;
}

namespace {
std::mutex g_maker_lock;
AdapterMaker g_maker;
}  // namespace

void set_adapter_maker_for_tests(AdapterMaker make) {
  std::lock_guard lk(g_maker_lock);
  g_maker = std::move(make);
}

std::unique_ptr<DatabaseAdapter> get_adapter(std::optional<std::string_view> engine,
                                             const Credentials& credentials) {
  const std::string name = normalize_engine_name(engine);
  {
    AdapterMaker make;
    {
      std::lock_guard lk(g_maker_lock);
      // Copied under the lock but called after its release, so a maker may itself call get_adapter
      // or the setter without deadlocking.
      make = g_maker;
    }
    if (make)
      if (auto made = make(name, credentials)) return made;
  }
  if (name == PostgresAdapter::ENGINE) return std::make_unique<PostgresAdapter>(credentials);
  if (name == MysqlAdapter::ENGINE) return std::make_unique<MysqlAdapter>(credentials);
  if (name == MssqlAdapter::ENGINE) return std::make_unique<MssqlAdapter>(credentials);
  throw std::invalid_argument("Unsupported database engine: " + std::string(engine.value_or("")));
}

bool same_database_name(std::string_view engine, std::string_view a, std::string_view b) {
  if (normalize_engine_name(engine) != MssqlAdapter::ENGINE) return a == b;
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts are needed because std::tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int default_port_for_engine(std::optional<std::string_view> engine) {
  const auto* row = find_engine_traits(normalize_engine_name(engine));
  // Unlike login_port, which gives 0 for an unknown engine, this falls back to the postgres row.
  return (row ? *row : engine_traits("postgres")).default_port;
}

}  // namespace brenmoor::db_engines
