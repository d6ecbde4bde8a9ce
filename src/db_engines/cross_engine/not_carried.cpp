// What a copy between engines leaves behind in its source database: the objects the table copy
// does not carry, counted from the source's own catalogue for the migration's summary.
#include <spdlog/spdlog.h>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/migrate.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

constexpr const char* kPgUserSchemas =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%' "
    "AND n.nspname NOT LIKE 'pg_temp%'";

// Objects that belong to an extension come with the extension, not with the database's own code.
constexpr const char* kPgNotFromExtension =
    "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = %s AND d.deptype = 'e')";

std::string pg_not_from_extension(const std::string& oid) {
  std::string s = kPgNotFromExtension;
  s.replace(s.find("%s"), 2, oid);
  return s;
}

NotCarried pg_not_carried(const Credentials& creds, const std::string& database, bool to_mysql) {
  auto conn = _pg_connect(creds, database);
  const std::string sql =
      std::string("SELECT ") +
      "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind IN ('v', 'm') AND " +
      kPgUserSchemas + " AND " + pg_not_from_extension("c.oid") + "), " +
      "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
      "WHERE " +
      kPgUserSchemas + " AND " + pg_not_from_extension("p.oid") + "), " +
      "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE NOT t.tgisinternal AND " +
      kPgUserSchemas + "), " +
      // Every key and constraint but the primary key, counted with the tables that lose theirs;
      // then the indexes no key makes.
      "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_namespace n ON n.oid = "
      "k.connamespace "
      "WHERE k.contype IN ('f', 'u', 'c', 'x') AND k.conrelid <> 0 AND " +
      kPgUserSchemas + "), " +
      "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE " +
      kPgUserSchemas +
      " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conindid = i.indexrelid AND "
      "k.contype IN ('p', 'u', 'x')))";
  const auto rows = pg_rows(conn.get(), sql);
  NotCarried n;
  if (rows.empty()) return n;
  const auto at = [&](std::size_t i) { return util::parse_whole(rows[0][i].value_or("0")).value_or(0); };
  n.views = at(0);
  n.routines = at(1);
  n.triggers = at(2);
  n.keys = at(3);
  n.indexes = at(4);
  // A MySQL target gets the one primary key the copy makes: on the table's first NOT NULL integer
  // column that numbers itself (serial or identity), as the copy chooses it. Every other is lost.
  const std::string carried =
      to_mysql
          ? "array_length(k.conkey, 1) = 1 AND k.conkey[1] = (SELECT a.attnum FROM pg_catalog.pg_attribute "
            "a LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE "
            "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attnotnull AND a.atttypid "
            "IN (20, 21, 23) AND (a.attidentity <> '' OR pg_catalog.strpos(pg_catalog.lower("
            "pg_catalog.pg_get_expr(d.adbin, d.adrelid)), 'nextval(') > 0) ORDER BY a.attnum LIMIT 1)"
          : "false";
  for (const auto& r :
       pg_rows(conn.get(),
               "SELECT n.nspname || '.' || c.relname FROM pg_catalog.pg_constraint k JOIN "
               "pg_catalog.pg_class c ON c.oid = k.conrelid JOIN pg_catalog.pg_namespace n ON "
               "n.oid = c.relnamespace WHERE k.contype = 'p' AND k.conparentid = 0 AND " +
                   std::string(kPgUserSchemas) + " AND NOT coalesce(" + carried + ", false) ORDER BY 1"))
    n.keyless.push_back(r[0].value_or(""));
  n.keys += static_cast<long long>(n.keyless.size());
  return n;
}

NotCarried mysql_not_carried(const Credentials& creds, const std::string& database) {
  auto conn = _mysql_connect(creds);
  const auto rows =
      mysql_rows(conn.get(),
                 "SELECT "
                 "(SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ?), "
                 "(SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ?), "
                 "(SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?), "
                 "(SELECT COUNT(*) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ?), "
                 "(SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ?), "
                 "(SELECT COUNT(*) FROM (SELECT DISTINCT s.TABLE_NAME, s.INDEX_NAME FROM "
                 "information_schema.STATISTICS s "
                 "WHERE s.TABLE_SCHEMA = ? AND s.INDEX_NAME <> 'PRIMARY' AND NOT EXISTS (SELECT 1 FROM "
                 "information_schema.TABLE_CONSTRAINTS k WHERE k.CONSTRAINT_SCHEMA = s.TABLE_SCHEMA AND "
                 "k.TABLE_NAME = s.TABLE_NAME AND k.CONSTRAINT_NAME = s.INDEX_NAME)) x)",
                 {database, database, database, database, database, database});
  NotCarried n;
  if (rows.empty()) return n;
  const auto at = [&](std::size_t i) { return util::parse_whole(rows[0][i].value_or("0")).value_or(0); };
  n.views = at(0);
  n.routines = at(1) + at(3);  // events are the server's scheduled routines
  n.triggers = at(2);
  n.keys = at(4);
  n.indexes = at(5);
  // No other engine's table gets a primary key from the copy.
  for (const auto& r : mysql_rows(conn.get(),
                                  "SELECT TABLE_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE "
                                  "CONSTRAINT_SCHEMA = ? AND CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY 1",
                                  {database}))
    n.keyless.push_back(r[0].value_or(""));
  return n;
}

}  // namespace

std::optional<NotCarried> count_not_carried(std::string_view src_engine, const Credentials& src_creds,
                                            const std::string& source_database, std::string_view tgt_engine) {
  const std::string engine = util::lower_ascii(src_engine), target = util::lower_ascii(tgt_engine);
  try {
    if (engine == "postgres" || engine == "postgresql")
      return pg_not_carried(src_creds, source_database, target == "mysql" || target == "mariadb");
    if (engine == "mysql" || engine == "mariadb") return mysql_not_carried(src_creds, source_database);
  } catch (const std::exception& e) {
    spdlog::warn("count_not_carried {}: {}", source_database, e.what());
  }
  return std::nullopt;
}

}  // namespace brenmoor::db_engines::cross_engine
