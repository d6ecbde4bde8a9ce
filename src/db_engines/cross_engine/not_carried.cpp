// What a copy between engines leaves behind in its source database: the objects the table copy
// does not carry, named from the source's own catalogue for the migration's summary.
#include <spdlog/spdlog.h>

#include <map>
#include <set>

#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/cross_engine/migrate.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/type_maps.h"
#include "util/text.h"

namespace brenmoor::db_engines::cross_engine {

namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

constexpr const char* kPgUserSchemas =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%' "
    "AND n.nspname NOT LIKE 'pg_temp%'";

// Objects that belong to an extension come with the extension, not with the database's own code.
std::string pg_not_from_extension(const std::string& oid) {
  return "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = " + oid + " AND d.deptype = 'e')";
}

std::vector<std::string> first_column(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[0].value_or(""));
  return out;
}

//! The name a source table gets on the target, as the copies name it.
std::string target_table(bool pg_source, std::string_view tgt, const std::string& schema, const std::string& table) {
  if (!pg_source) return table;  // MySQL: the same name (dbo on SQL Server, public on PostgreSQL)
  if (tgt == "mysql") return pg_table_name_in_mysql(schema, table);
  const std::string s = _mssql_target_schema(schema);
  return s == "dbo" ? table : s + "." + table;
}

//! "grantee (object, ...)" per grantee, in name order.
std::vector<std::string> grouped_grants(const std::map<std::string, std::set<std::string>>& by_grantee) {
  std::vector<std::string> out;
  for (const auto& [grantee, objects] : by_grantee) {
    std::string list;
    for (const auto& o : objects) list += (list.empty() ? "" : ", ") + o;
    out.push_back(grantee + " (" + list + ")");
  }
  return out;
}

NotCarried pg_not_carried(const Credentials& creds, const std::string& database, std::string_view tgt,
                          const std::set<std::string>& known_logins) {
  auto conn = _pg_connect(creds, database);
  PGconn* c = conn.get();
  const std::string user = kPgUserSchemas;
  NotCarried n;
  n.views = first_column(pg_rows(
      c, "SELECT n.nspname || '.' || c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
         "c.relnamespace WHERE c.relkind IN ('v', 'm') AND " +
             user + " AND " + pg_not_from_extension("c.oid") + " ORDER BY 1"));
  n.routines = first_column(pg_rows(
      c, "SELECT n.nspname || '.' || p.proname || '(' || pg_catalog.pg_get_function_identity_arguments(p.oid) || "
         "')' FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE " +
             user + " AND " + pg_not_from_extension("p.oid") + " ORDER BY 1"));
  // A partition's copy of its parent's trigger is not named: the target holds no partitions.
  for (const auto& r : pg_rows(c,
                               "SELECT t.tgname, n.nspname, c.relname FROM pg_catalog.pg_trigger t JOIN "
                               "pg_catalog.pg_class c ON c.oid = t.tgrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
                               "c.relnamespace WHERE NOT t.tgisinternal AND t.tgparentid = 0 AND " +
                                   user + " ORDER BY 2, 3, 1"))
    n.triggers.push_back(r[0].value_or("") + " (" +
                         target_table(true, tgt, r[1].value_or(""), r[2].value_or("")) + ")");
  // Every key and constraint but the primary key, counted with the tables that lose theirs; then
  // the indexes no key makes.
  const auto counts = pg_rows(
      c, "SELECT (SELECT pg_catalog.count(*) FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_namespace n ON "
         "n.oid = k.connamespace WHERE k.contype IN ('f', 'u', 'c', 'x') AND k.conrelid <> 0 AND " +
             user +
             "), (SELECT pg_catalog.count(*) FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = "
             "i.indexrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE " +
             user +
             " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conindid = i.indexrelid AND "
             "k.contype IN ('p', 'u', 'x')))");
  if (!counts.empty()) {
    n.keys = util::parse_whole(counts[0][0].value_or("0")).value_or(0);
    n.indexes = util::parse_whole(counts[0][1].value_or("0")).value_or(0);
  }
  // A MySQL target gets the one primary key the copy makes: on the table's first NOT NULL integer
  // column that numbers itself (serial or identity), as the copy chooses it. Every other is lost.
  const std::string carried =
      tgt == "mysql"
          ? "array_length(k.conkey, 1) = 1 AND k.conkey[1] = (SELECT a.attnum FROM pg_catalog.pg_attribute "
            "a LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE "
            "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attnotnull AND a.atttypid "
            "IN (20, 21, 23) AND (a.attidentity <> '' OR pg_catalog.strpos(pg_catalog.lower("
            "pg_catalog.pg_get_expr(d.adbin, d.adrelid)), 'nextval(') > 0) ORDER BY a.attnum LIMIT 1)"
          : "false";
  for (const auto& r : pg_rows(c,
                               "SELECT n.nspname, c.relname FROM pg_catalog.pg_constraint k JOIN "
                               "pg_catalog.pg_class c ON c.oid = k.conrelid JOIN pg_catalog.pg_namespace n ON "
                               "n.oid = c.relnamespace WHERE k.contype = 'p' AND k.conparentid = 0 AND " +
                                   user + " AND NOT coalesce(" + carried + ", false) ORDER BY 1, 2"))
    n.keyless.push_back(target_table(true, tgt, r[0].value_or(""), r[1].value_or("")));
  n.keys += static_cast<long long>(n.keyless.size());
  // Sequences no column owns: the copy knows only the numbering of serial and identity columns.
  n.sequences = first_column(pg_rows(
      c, "SELECT n.nspname || '.' || c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
         "c.relnamespace WHERE c.relkind = 'S' AND " +
             user + " AND " + pg_not_from_extension("c.oid") +
             " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.objid = c.oid AND d.classid = "
             "'pg_catalog.pg_class'::pg_catalog.regclass AND d.deptype IN ('a', 'i')) ORDER BY 1"));
  // The target's login owns everything the copy makes.
  for (const auto& owner : first_column(pg_rows(
           c, "SELECT DISTINCT pg_catalog.pg_get_userbyid(o) FROM (SELECT c.relowner AS o FROM pg_catalog.pg_class c "
              "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S', "
              "'f') AND " +
                  user + " AND " + pg_not_from_extension("c.oid") +
                  " UNION SELECT p.proowner FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
                  "p.pronamespace WHERE " +
                  user + " AND " + pg_not_from_extension("p.oid") +
                  " UNION SELECT n.nspowner FROM pg_catalog.pg_namespace n WHERE " + user +
                  " AND n.nspname <> 'public') x ORDER BY 1")))
    if (!known_logins.count(owner)) n.owners.push_back(owner);
  // Rights given to others than the owner; a routine's EXECUTE for PUBLIC is every routine's default.
  std::map<std::string, std::set<std::string>> grants;
  for (const auto& r : pg_rows(
           c, "SELECT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE pg_catalog.pg_get_userbyid(a.grantee) END, "
              "n.nspname, c.relname, c.relkind IN ('r', 'p') FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace "
              "n ON n.oid = c.relnamespace CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a WHERE c.relkind IN "
              "('r', 'p', 'v', 'm', 'S', 'f') AND NOT c.relispartition AND a.grantee <> c.relowner AND " +
                  user +
                  " UNION SELECT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE pg_catalog.pg_get_userbyid(a.grantee) "
                  "END, n.nspname, p.proname || '(' || pg_catalog.pg_get_function_identity_arguments(p.oid) || ')', "
                  "false FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace CROSS "
                  "JOIN LATERAL pg_catalog.aclexplode(p.proacl) a WHERE a.grantee <> p.proowner AND NOT (a.grantee "
                  "= 0 AND a.privilege_type = 'EXECUTE') AND " +
                  user))
    grants[r[0].value_or("")].insert(r[3].value_or("f") == "t"
                                         ? target_table(true, tgt, r[1].value_or(""), r[2].value_or(""))
                                         : r[1].value_or("") + "." + r[2].value_or(""));
  n.grants = grouped_grants(grants);
  return n;
}

//! 'user'@'host' as the server names an account in its errors, from information_schema's user@host.
std::string account_text(const std::string& definer) {
  const auto at = definer.rfind('@');
  if (at == std::string::npos) return "'" + definer + "'";
  return "'" + definer.substr(0, at) + "'@'" + definer.substr(at + 1) + "'";
}

NotCarried mysql_not_carried(const Credentials& creds, const std::string& database, std::string_view tgt) {
  auto conn = _mysql_connect(creds);
  MYSQL* m = conn.get();
  NotCarried n;
  const std::vector<std::string> db{database};
  const std::vector<std::string> db2{database, database};
  n.views = first_column(
      mysql_rows(m, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? ORDER BY 1", db));
  // Events are the server's scheduled routines.
  n.routines = first_column(mysql_rows(m,
                                       "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? "
                                       "UNION ALL SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                                       "EVENT_SCHEMA = ? ORDER BY 1",
                                       db2));
  for (const auto& r : mysql_rows(m,
                                  "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE "
                                  "TRIGGER_SCHEMA = ? ORDER BY 2, 1",
                                  db))
    n.triggers.push_back(r[0].value_or("") + " (" + r[1].value_or("") + ")");
  const auto counts =
      mysql_rows(m,
                 "SELECT (SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ?), "
                 "(SELECT COUNT(*) FROM (SELECT DISTINCT s.TABLE_NAME, s.INDEX_NAME FROM "
                 "information_schema.STATISTICS s "
                 "WHERE s.TABLE_SCHEMA = ? AND s.INDEX_NAME <> 'PRIMARY' AND NOT EXISTS (SELECT 1 FROM "
                 "information_schema.TABLE_CONSTRAINTS k WHERE k.CONSTRAINT_SCHEMA = s.TABLE_SCHEMA AND "
                 "k.TABLE_NAME = s.TABLE_NAME AND k.CONSTRAINT_NAME = s.INDEX_NAME)) x)",
                 db2);
  if (!counts.empty()) {
    n.keys = util::parse_whole(counts[0][0].value_or("0")).value_or(0);
    n.indexes = util::parse_whole(counts[0][1].value_or("0")).value_or(0);
  }
  // No other engine's table gets a primary key from the copy.
  n.keyless = first_column(mysql_rows(m,
                                      "SELECT TABLE_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE "
                                      "CONSTRAINT_SCHEMA = ? AND CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY 1",
                                      db));
  n.versioned = first_column(mysql_rows(m,
                                        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                                        "AND TABLE_TYPE = 'SYSTEM VERSIONED' ORDER BY 1",
                                        db));
  const std::vector<std::string> sequences = first_column(mysql_rows(m,
                                                                     "SELECT TABLE_NAME FROM information_schema.TABLES "
                                                                     "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = "
                                                                     "'SEQUENCE' ORDER BY 1",
                                                                     db));
  const bool to_pg = tgt == "postgres";
  if (!to_pg) n.sequences = sequences;
  // MariaDB keeps only the value after a sequence's cache; what the server has cached but not yet
  // given out cannot be read without taking it, so a sequence that has cached values goes on from
  // there on the target: a jump, named with the value it goes on from.
  if (to_pg)
    for (const auto& s : sequences) {
      const auto r = mysql_rows(m, "SELECT next_not_cached_value, cache_size, start_value FROM " + _mysql_q(database) +
                                       "." + _mysql_q(s));
      if (r.empty() || r[0].size() < 3) continue;
      const bool cached = util::parse_whole(r[0][1].value_or("0")).value_or(0) > 0;
      if (cached && r[0][0] != r[0][2]) n.jumped_sequences.push_back(s + " (" + r[0][0].value_or("?") + ")");
    }
  const std::set<std::string> kept(sequences.begin(), sequences.end());
  // Columns that number themselves, as the copy into `tgt` makes them (it reads the same catalogue).
  for (const auto& r : mysql_rows(
           m,
           "SELECT c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
           "c.NUMERIC_SCALE, c.COLUMN_TYPE, c.COLUMN_DEFAULT, c.EXTRA FROM information_schema.COLUMNS c JOIN "
           "information_schema.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME WHERE "
           "c.TABLE_SCHEMA = ? AND t.TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') AND (LOWER(c.EXTRA) LIKE "
           "'%auto_increment%' OR LOWER(c.COLUMN_DEFAULT) LIKE '%nextval(%') ORDER BY 1, c.ORDINAL_POSITION",
           db)) {
    const std::string column = r[0].value_or("") + "." + r[1].value_or("");
    const std::string type = r[2].value_or(""), column_type = r[6].value_or("");
    if (util::lower_ascii(r[8].value_or("")).find("auto_increment") != std::string::npos) {
      const bool kept_numbering =
          to_pg ? pg_identity_type(_mysql_column_to_pg_type(type, opt_num(r[3]), opt_num(r[4]), opt_num(r[5]),
                                                            column_type))
                : _mysql_column_to_mssql_type(type, opt_num(r[3]), opt_num(r[4]), opt_num(r[5]), true, column_type)
                          .find(" IDENTITY") != std::string::npos;
      if (!kept_numbering) n.lost_numbering.push_back(column);
      continue;
    }
    const auto sequence = mysql_default_sequence(r[7], database);
    if (!to_pg || !sequence || !kept.count(*sequence)) n.lost_defaults.push_back(column);
  }
  std::set<std::string> definers;
  for (const auto& d : first_column(mysql_rows(
           m,
           "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? UNION SELECT DEFINER FROM "
           "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? UNION SELECT DEFINER FROM information_schema.TRIGGERS "
           "WHERE TRIGGER_SCHEMA = ? UNION SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ?",
           {database, database, database, database})))
    definers.insert(account_text(d));
  n.definers.assign(definers.begin(), definers.end());
  // Rights on the database itself, its tables and their columns.
  std::map<std::string, std::set<std::string>> grants;
  // A database grant is a pattern the server matches the name against (`io\_l`, `io\_l%`, `io_l`):
  // each one that reaches the database is named as it was written.
  const auto lower = mysql_rows(m, "SELECT @@lower_case_table_names");
  const bool fold = !lower.empty() && !lower[0].empty() && util::parse_whole(lower[0][0].value_or("0")).value_or(0) != 0;
  const std::string subject = fold ? "LOWER(CONVERT(? USING utf8mb4)) COLLATE utf8mb4_bin"
                                   : "CONVERT(? USING utf8mb4) COLLATE utf8mb4_bin";
  const std::string pattern = fold ? "LOWER(CONVERT(TABLE_SCHEMA USING utf8mb4)) COLLATE utf8mb4_bin"
                                   : "CONVERT(TABLE_SCHEMA USING utf8mb4) COLLATE utf8mb4_bin";
  for (const auto& r : mysql_rows(m,
                                  "SELECT GRANTEE, CONCAT(TABLE_SCHEMA, '.*') FROM information_schema.SCHEMA_PRIVILEGES "
                                  "WHERE " + subject + " LIKE " + pattern +
                                      " UNION SELECT GRANTEE, TABLE_NAME FROM information_schema.TABLE_PRIVILEGES WHERE "
                                      "TABLE_SCHEMA = ? UNION SELECT GRANTEE, TABLE_NAME FROM "
                                      "information_schema.COLUMN_PRIVILEGES WHERE TABLE_SCHEMA = ?",
                                  {database, database, database}))
    grants[r[0].value_or("")].insert(r[1] ? *r[1] : database + ".*");
  n.grants = grouped_grants(grants);
  return n;
}

}  // namespace

std::optional<NotCarried> count_not_carried(std::string_view src_engine, const Credentials& src_creds,
                                            const std::string& source_database, std::string_view tgt_engine,
                                            const std::string& target_login) {
  const std::string engine = util::lower_ascii(src_engine);
  std::string target = util::lower_ascii(tgt_engine);
  if (target == "mariadb") target = "mysql";
  if (target == "postgresql") target = "postgres";
  try {
    if (engine == "postgres" || engine == "postgresql")
      return pg_not_carried(src_creds, source_database, target, {src_creds.username, target_login});
    if (engine == "mysql" || engine == "mariadb") return mysql_not_carried(src_creds, source_database, target);
  } catch (const std::exception& e) {
    spdlog::warn("count_not_carried {}: {}", source_database, e.what());
  }
  return std::nullopt;
}

}  // namespace brenmoor::db_engines::cross_engine
