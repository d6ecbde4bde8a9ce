// Each code object's definer looked up on the server and put to the rules of load_rules.h.
#include <mysql.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "db_engines/engine_text.h"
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

//! `name` as the server compares names: without case where lower_case_table_names is not 0.
std::string compared(std::string_view name, bool fold) {
  return fold ? util::lower_ascii(name) : std::string(name);
}

}  // namespace

bool mysql_grant_reaches_only(std::string_view grant_db, std::string_view db, bool fold) {
  std::string literal;
  for (std::size_t i = 0; i < grant_db.size(); ++i) {
    const char c = grant_db[i];
    if (c == '\\' && i + 1 < grant_db.size()) {
      literal += grant_db[++i];
    } else if (c == '_' || c == '%') {
      return false;  // a pattern: it may match other databases, now or later
    } else {
      literal += c;
    }
  }
  return compared(literal, fold) == compared(db, fold);
}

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
  facts.changes = origin.changes.get();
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
  const std::string own = origin.database.empty() ? database : origin.database;
  const bool fold = mysql_folds_table_names(m);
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
    // A global right, a role or a proxy reaches everything; a database's grant the databases its
    // name matches as the server matches it; a table's, column's or routine's its own database.
    a.beyond_database = any_row(
        m,
        "SELECT 1 FROM mysql.global_priv WHERE " + who +
            " AND CAST(JSON_VALUE(Priv, '$.access') AS UNSIGNED) <> 0 UNION ALL SELECT 1 FROM mysql.roles_mapping "
            "WHERE " + who + " UNION ALL SELECT 1 FROM mysql.proxies_priv WHERE " + who + " LIMIT 1",
        true);
    if (!a.beyond_database) {
      try {
        for (const auto& row : mysql_text_rows(
                 m, "SELECT 'db', Db FROM mysql.db WHERE " + who + " UNION ALL SELECT 't', Db FROM mysql.tables_priv "
                    "WHERE " + who + " UNION ALL SELECT 't', Db FROM mysql.columns_priv WHERE " + who +
                    " UNION ALL SELECT 't', Db FROM mysql.procs_priv WHERE " + who)) {
          const std::string granted = row.size() < 2 ? "" : row[1].value_or("");
          const bool pattern = row.empty() || row[0].value_or("") == "db";
          if (pattern ? !mysql_grant_reaches_only(granted, own, fold) : compared(granted, fold) != compared(own, fold))
            a.beyond_database = true;
        }
      } catch (const std::exception&) {
        a.beyond_database = true;  // a question the registered login may not ask
      }
    }
    seen[key] = a;
    return a;
  };
  facts.invoker_definer = MYSQL_INVOKER_SHOWN;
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
  // Those made as their caller's name an account that exists once the run is over: the panel's own.
  if (std::any_of(ruled.begin(), ruled.end(), [&](std::size_t i) {
        return objects[i].ruling && objects[i].ruling->verdict == LoadRuling::invoker;
      }))
    ensure_mysql_invoker_definer(admin);
  return notes;
}

void ensure_mysql_invoker_definer(const Credentials& admin) {
  auto conn = open_mysql(admin);
  MYSQL* m = conn.get();
  const std::string who = "User = " + mysql_hex_literal(MYSQL_INVOKER_USER) +
                          " AND Host = " + mysql_hex_literal(MYSQL_INVOKER_HOST);
  const std::string shown = MYSQL_INVOKER_SHOWN;
  try {
    mysql_exec(m, std::string("CREATE USER IF NOT EXISTS ") + MYSQL_INVOKER_DEFINER + " ACCOUNT LOCK");
  } catch (const std::exception& e) {
    throw std::runtime_error(
        etext("The account {account}, which views and routines that run as their caller "
              "are made under, could not be made: {details}",
              {{"account", shown}, {"details", e.what()}}));
  }
  // Made by someone else, it could hold rights its objects would lend once one is made to run as its
  // definer: it is used only while it holds none and nobody signs in as it.
  const auto held = mysql_text_rows(
      m, "SELECT 1 FROM mysql.global_priv WHERE " + who +
             " AND (CAST(JSON_VALUE(Priv, '$.access') AS UNSIGNED) <> 0 OR COALESCE(JSON_VALUE(Priv, "
             "'$.account_locked'), 'false') NOT IN ('true', '1')) UNION ALL SELECT 1 FROM mysql.db WHERE " +
             who + " UNION ALL SELECT 1 FROM mysql.tables_priv WHERE " + who +
             " UNION ALL SELECT 1 FROM mysql.columns_priv "
             "WHERE " +
             who + " UNION ALL SELECT 1 FROM mysql.procs_priv WHERE " + who +
             " UNION ALL SELECT 1 FROM mysql.roles_mapping WHERE " + who +
             " UNION ALL SELECT 1 FROM mysql.proxies_priv WHERE " + who + " LIMIT 1");
  if (!held.empty())
    throw std::runtime_error(
        etext("The account {account}, which views and routines that run as their caller are "
              "made under, holds rights or can sign in on this server; it is not used. Revoke "
              "them and lock it (ALTER USER {account} ACCOUNT LOCK), or drop it, and run again.",
              {{"account", shown}}));
}

namespace {

// mysql.db's privilege columns and the rights they name (GRANT OPTION is never lent).
constexpr std::pair<const char*, const char*> kDbRights[] = {
    {"Select_priv", "SELECT"},
    {"Insert_priv", "INSERT"},
    {"Update_priv", "UPDATE"},
    {"Delete_priv", "DELETE"},
    {"Create_priv", "CREATE"},
    {"Drop_priv", "DROP"},
    {"References_priv", "REFERENCES"},
    {"Index_priv", "INDEX"},
    {"Alter_priv", "ALTER"},
    {"Create_tmp_table_priv", "CREATE TEMPORARY TABLES"},
    {"Lock_tables_priv", "LOCK TABLES"},
    {"Create_view_priv", "CREATE VIEW"},
    {"Show_view_priv", "SHOW VIEW"},
    {"Create_routine_priv", "CREATE ROUTINE"},
    {"Alter_routine_priv", "ALTER ROUTINE"},
    {"Execute_priv", "EXECUTE"},
    {"Event_priv", "EVENT"},
    {"Trigger_priv", "TRIGGER"},
    {"Delete_history_priv", "DELETE HISTORY"},
};

//! The database-level rights `user`@`host` holds on `db` through its grants whose names match it
//! as the server matches them (`_`, `%`, `\\` escapes), as a GRANT lists them; "" for none.
std::string db_rights(MYSQL* m, const std::string& user, const std::string& host, const std::string& db,
                      bool fold) {
  std::string columns;
  for (const auto& [column, right] : kDbRights) columns += std::string(columns.empty() ? "" : ", ") + column;
  bool held[std::size(kDbRights)] = {};
  const std::string name = mysql_hex_literal(fold ? util::lower_ascii(db) : db);
  for (const auto& row : mysql_text_rows(
           m, "SELECT " + columns + " FROM mysql.db WHERE User = " + mysql_hex_literal(user) + " AND Host = " +
                  mysql_hex_literal(host) + " AND CONVERT(" + name + " USING utf8mb4) COLLATE utf8mb4_bin LIKE " +
                  "CONVERT(" + (fold ? "LOWER(Db)" : "Db") + " USING utf8mb4) COLLATE utf8mb4_bin"))
    for (std::size_t k = 0; k < std::size(kDbRights) && k < row.size(); ++k) held[k] = held[k] || row[k] == "Y";
  std::string rights;
  for (std::size_t k = 0; k < std::size(kDbRights); ++k)
    if (held[k]) rights += std::string(rights.empty() ? "" : ", ") + kDbRights[k].second;
  return rights;
}

}  // namespace

void mysql_take_back_lent_rights(st_mysql* m, const std::string& database,
                                 const std::vector<LentRight>& from) {
  for (const auto& l : from) {
    if (l.rights.empty()) continue;
    const std::string account =
        util::enclose_doubling(l.user, '`') + "@" + util::enclose_doubling(l.host, '`');
    try {
      mysql_exec(m, "REVOKE " + l.rights + " ON " + mysql_grant_db(database) + ".* FROM " + account);
    } catch (const std::exception&) {
      // Never lent (cut before its grant), or the account is gone: nothing to take back.
    }
  }
}

std::string mysql_not_held_exactly(st_mysql* m, const std::string& user, const std::string& host,
                                   const std::string& database, const std::string& rights) {
  std::string columns;
  for (const auto& [column, right] : kDbRights) columns += std::string(columns.empty() ? "" : ", ") + column;
  const std::string escaped = mysql_grant_pattern(database);
  const auto rows =
      mysql_text_rows(m, "SELECT " + columns + " FROM mysql.db WHERE User = " + mysql_hex_literal(user) +
                             " AND Host = " + mysql_hex_literal(host) +
                             " AND CONVERT(Db USING utf8mb4) COLLATE utf8mb4_bin = CONVERT(" +
                             mysql_hex_literal(escaped) + " USING utf8mb4) COLLATE utf8mb4_bin");
  const std::string listed = ", " + rights + ", ";
  std::string out;
  for (std::size_t k = 0; k < std::size(kDbRights); ++k) {
    const std::string word = kDbRights[k].second;
    if (listed.find(", " + word + ", ") == std::string::npos) continue;
    if (!rows.empty() && k < rows[0].size() && rows[0][k] == "Y") continue;
    out += (out.empty() ? "" : ", ") + word;
  }
  return out;
}

std::vector<LentRight> mysql_view_definers_to_lend(st_mysql* m, const std::string& db,
                                                   const std::string& as) {
  std::vector<LentRight> out;
  const bool fold = mysql_folds_table_names(m);
  // Only a view that runs as its definer asks its definer's rights of a view that reads it; one that
  // runs as its caller asks nothing of it (the panel's account without rights, under which it makes
  // those, is never lent any).
  for (const auto& row : mysql_text_rows(m, "SELECT DISTINCT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " +
                                                mysql_hex_literal(db) + " AND SECURITY_TYPE = 'DEFINER' ORDER BY 1")) {
    const std::string definer = row.empty() ? "" : row[0].value_or("");
    const auto at = definer.rfind('@');
    if (at == std::string::npos) continue;
    std::pair<std::string, std::string> account{definer.substr(0, at), definer.substr(at + 1)};
    const std::string who = "User = " + mysql_hex_literal(account.first) + " AND Host = " +
                            mysql_hex_literal(account.second);
    // SELECT and EXECUTE everywhere (their bits in the account's global rights), or any database
    // grant matching `as`: then they are the account's own, never lent or taken back.
    if (any_row(m, "SELECT 1 FROM mysql.global_priv WHERE " + who +
                       " AND CAST(JSON_VALUE(Priv, '$.access') AS UNSIGNED) & 262145 = 262145", true))
      continue;
    if (!any_row(m, "SELECT 1 FROM mysql.global_priv WHERE " + who, false)) continue;  // no such account
    if (!db_rights(m, account.first, account.second, as, fold).empty()) continue;
    // Only what it does not hold on that name already is lent, so taking it back takes nothing of its own.
    std::string lend = mysql_not_held_exactly(m, account.first, account.second, as, MYSQL_VIEW_MAKING_RIGHTS);
    if (!lend.empty()) out.push_back({account.first, account.second, std::move(lend)});
  }
  return out;
}

void mysql_lend_for_views(st_mysql* m, const std::string& db, const std::vector<LentRight>& to, bool lend) {
  if (!lend) {
    mysql_take_back_lent_rights(m, db, to);
    return;
  }
  for (const auto& l : to) {
    if (l.rights.empty()) continue;
    const std::string account =
        util::enclose_doubling(l.user, '`') + "@" + util::enclose_doubling(l.host, '`');
    mysql_exec(m, "GRANT " + l.rights + " ON " + mysql_grant_db(db) + ".* TO " + account);
  }
}

namespace {

//! Of `rights` (as a GRANT lists them), those a view's making asks of its definer
//! (MYSQL_VIEW_MAKING_RIGHTS).
std::string view_making_part(const std::string& rights) {
  const std::string listed = ", " + rights + ", ", asked = std::string(MYSQL_VIEW_MAKING_RIGHTS) + ", ";
  std::string out;
  for (std::size_t at = 0, comma; (comma = asked.find(", ", at)) != std::string::npos; at = comma + 2) {
    const std::string right = asked.substr(at, comma - at);
    if (listed.find(", " + right + ", ") != std::string::npos) out += (out.empty() ? "" : ", ") + right;
  }
  return out;
}

}  // namespace

MysqlLentRights::MysqlLentRights(const Credentials& admin, const std::string& database, const std::string& as,
                                 const std::string& source, const MysqlCodeObjects& found, LoadChanges* changes,
                                 LendingJournal journal)
    : admin_(admin), database_(database), journal_(std::move(journal)) {
  if (found.plan.entries.empty()) return;
  const std::string under = as.empty() ? database : as;
  auto conn = open_mysql(admin);
  MYSQL* m = conn.get();
  const bool fold = mysql_folds_table_names(m);
  const auto kept = [](const LoadEntry& e) {
    return e.definer_named && e.ruling && e.ruling->verdict == LoadRuling::apply;
  };
  using Account = std::pair<std::string, std::string>;
  // Only a view's making asks its definer's rights (a trigger's, routine's or event's, its runs).
  std::set<Account> with_views;
  for (const auto& e : found.plan.entries)
    if (e.kind == LoadEntryKind::view && kept(e)) with_views.insert({e.definer_user, e.definer_host});
  std::map<Account, std::string> strangers;  // granted only the name the script was made under: what to say
  std::set<Account> done;
  std::vector<std::tuple<Account, std::string, std::string>> lends;  // account, as SQL, the rights lent
  try {
    for (const std::size_t i : mysql_objects_made(found, fold)) {
      const auto& e = found.plan.entries[i];
      if (!kept(e)) continue;
      const Account key{e.definer_user, e.definer_host};
      const std::string account =
          util::enclose_doubling(e.definer_user, '`') + "@" + util::enclose_doubling(e.definer_host, '`');
      if (done.insert(key).second) {
        std::string rights = db_rights(m, e.definer_user, e.definer_host, under, fold);
        if (rights.empty() && !source.empty() && source != under) {
          // Granted the name the database had: its objects are made as recorded, with those rights
          // lent for their making, and the run names the GRANT that would make them work here.
          rights = db_rights(m, e.definer_user, e.definer_host, source, fold);
          if (!rights.empty()) {
            strangers[key] = etext(
                "Its definer {definer} holds rights on {source} but none on {db}; the GRANT that would make it "
                "work there: GRANT {rights} ON {on}.* TO {definer};",
                {{"definer", account}, {"source", source}, {"db", under}, {"rights", rights}, {"on", mysql_grant_db(under)}});
            advice_ += (advice_.empty() ? "" : " ") + strangers[key];
          }
        }
        // Where the objects are made under their own name the definer's rights hold there already.
        // Only what the making asks is lent: nothing that would let the definer write while it stands.
        const std::string making = view_making_part(rights);
        if (!making.empty() && with_views.contains(key) && (database != under || strangers.contains(key)))
          lends.emplace_back(key, account, making);
      }
      if (const auto it = strangers.find(key); it != strangers.end() && changes)
        changes->add({e.object_kind + " " + e.object, e.line, it->second});
    }
    // Only what the account does not hold on that name already: taking it back takes nothing of its own.
    std::vector<LentRight> whom;
    for (const auto& [key, account, rights] : lends)
      if (auto lend = mysql_not_held_exactly(m, key.first, key.second, database, rights); !lend.empty())
        whom.push_back({key.first, key.second, std::move(lend)});
    if (!whom.empty()) {
      if (!journal_.lending)
        throw std::runtime_error(
            "the rights a view's definer is lent for its making have no journal to be written in; "
            "nothing was lent");
      journal_.lending(whom);  // written down before the first grant
      journalled_ = true;
    }
    for (const auto& l : whom) {
      lent_.push_back(l);  // before the grant: a grant half made is taken back too
      mysql_exec(m, "GRANT " + l.rights + " ON " + mysql_grant_db(database) + ".* TO " +
                        util::enclose_doubling(l.user, '`') + "@" + util::enclose_doubling(l.host, '`'));
    }
  } catch (...) {
    take_back();
    throw;
  }
}

MysqlLentRights::~MysqlLentRights() { take_back(); }

void MysqlLentRights::take_back() noexcept {
  bool all = true;
  if (!lent_.empty()) {
    try {
      auto conn = open_mysql(admin_);
      mysql_take_back_lent_rights(conn.get(), database_, lent_);
    } catch (const std::exception&) {
      // The server is gone: the journal's row stays open for the next start to take them back.
      all = false;
    }
  }
  lent_.clear();
  if (journalled_ && all && journal_.taken_back) {
    try {
      journal_.taken_back();
    } catch (const std::exception&) {
      // The row stays open: the next start takes back again what is no longer there.
    }
  }
  journalled_ = false;
}

}  // namespace brenmoor::db_engines
