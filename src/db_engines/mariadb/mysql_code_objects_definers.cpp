// Each code object's definer looked up on the server and put to the rules of load_rules.h.
#include <mysql.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

#include "db_engines/load_rules.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_query.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

//! The line each of `offsets` (in order) is on in `script`.
std::vector<std::uint64_t> lines_at(const std::filesystem::path& script, const std::vector<std::uint64_t>& offsets) {
  std::vector<std::uint64_t> out;
  std::ifstream in(script, std::ios::binary);
  std::uint64_t at = 0, line = 1;
  std::string buf(1 << 16, '\0');
  std::size_t have = 0, pos = 0;
  for (const std::uint64_t want : offsets) {
    while (at < want) {
      if (pos == have) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        have = static_cast<std::size_t>(in.gcount());
        pos = 0;
        if (have == 0) break;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have - pos, want - at));
      line += static_cast<std::uint64_t>(std::count(buf.data() + pos, buf.data() + pos + take, '\n'));
      pos += take;
      at += take;
    }
    out.push_back(line);
  }
  return out;
}

//! Whether one row answers `sql`; a question the registered login may not ask answers yes.
bool any_row(MYSQL* m, const std::string& sql, bool if_unknown) {
  try {
    return !mysql_text_rows(m, sql).empty();
  } catch (const std::exception&) {
    return if_unknown;
  }
}

}  // namespace

std::vector<std::string> decide_mysql_definers(const Credentials& admin, const std::filesystem::path& script,
                                               const SqlScriptTransfer::ScriptOrigin& origin,
                                               const std::string& database, MysqlCodeObjects& found) {
  std::vector<std::string> notes;
  auto& objects = found.plan.entries;
  if (objects.empty()) return notes;
  auto conn = open_mysql(admin);
  MYSQL* m = conn.get();
  // Only what the script leaves: a stand-in view it replaces later is never made.
  const auto made = mysql_objects_made(found, mysql_folds_table_names(m));
  LoadFacts facts;
  facts.proven = origin.proven;
  const auto named = [&](std::size_t i) { return objects[i].definer_named; };
  if (origin.proven && std::all_of(made.begin(), made.end(), named)) {
    // Every definer is kept as recorded: nothing to look up.
    facts.definer = [](const LoadEntry& o) { return DefinerAccount{true, o.definer_named}; };
    for (const std::size_t i : made) rule_load_entry(objects[i], facts, nullptr);
    return notes;
  }
  const auto me = mysql_text_rows(m, "SELECT CURRENT_USER()");
  const std::string current = me.empty() || me[0].empty() ? "" : me[0][0].value_or("");
  const auto at = current.rfind('@');
  const std::string my_user = current.substr(0, at == std::string::npos ? current.size() : at);
  const std::string my_host = at == std::string::npos ? "" : util::lower_ascii(current.substr(at + 1));
  const std::string own = mysql_hex_literal(origin.database.empty() ? database : origin.database);
  std::map<std::pair<std::string, std::string>, DefinerAccount> seen;
  facts.definer = [&](const LoadEntry& o) {
    DefinerAccount a;
    a.proven_origin = origin.proven;
    a.named = o.definer_named;
    if (!a.named) return a;
    const auto key = std::make_pair(o.definer_user, o.definer_host);
    if (const auto it = seen.find(key); it != seen.end()) return it->second;
    a.registered_login = o.definer_user == my_user && util::lower_ascii(o.definer_host) == my_host;
    const std::string who =
        "User = " + mysql_hex_literal(o.definer_user) + " AND Host = " + mysql_hex_literal(o.definer_host);
    a.exists = any_row(m, "SELECT 1 FROM mysql.global_priv WHERE " + who, false);
    // Any right of the account outside the database: the object would lend it to whoever uses it.
    a.beyond_database = any_row(
        m,
        "SELECT 1 FROM mysql.global_priv WHERE " + who +
            " AND CAST(JSON_VALUE(Priv, '$.access') AS UNSIGNED) <> 0 UNION ALL SELECT 1 FROM mysql.roles_mapping "
            "WHERE " + who + " UNION ALL SELECT 1 FROM mysql.proxies_priv WHERE " + who +
            " UNION ALL SELECT 1 FROM mysql.db WHERE " + who + " AND Db <> " + own +
            " UNION ALL SELECT 1 FROM mysql.tables_priv WHERE " + who + " AND Db <> " + own +
            " UNION ALL SELECT 1 FROM mysql.columns_priv WHERE " + who + " AND Db <> " + own +
            " UNION ALL SELECT 1 FROM mysql.procs_priv WHERE " + who + " AND Db <> " + own + " LIMIT 1",
        true);
    seen[key] = a;
    return a;
  };
  // The objects the rules change or refuse, up to the first refused: only their lines are read.
  std::vector<std::size_t> ruled;
  std::vector<std::uint64_t> offsets;
  for (const std::size_t i : made) {
    ruled.push_back(i);
    const auto verdict = rule_on(objects[i], objects[i].statement, facts).verdict;
    if (verdict == LoadRuling::apply) continue;
    offsets.push_back(objects[i].begin);
    if (verdict == LoadRuling::refused) break;
  }
  const auto lines = lines_at(script, offsets);
  std::size_t k = 0;
  for (const std::size_t i : ruled)
    if (k < offsets.size() && objects[i].begin == offsets[k]) objects[i].line = lines[k++];
  // Refused: throws naming its line before anything is made; the others' notes for the report.
  for (const std::size_t i : ruled)
    rule_load_entry(objects[i], facts, [&notes](const std::string& note) { notes.push_back(note); });
  return notes;
}

}  // namespace brenmoor::db_engines
