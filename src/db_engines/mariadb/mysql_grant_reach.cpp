#include "db_engines/mariadb/mysql_grant_reach.h"

#include <mysql.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_query.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

using Account = std::pair<std::string, std::string>;  // user, host ("" for a role)
using Rights = std::uint64_t;                          // the global_priv bits of database-level rights

// The database-level rights: their mysql.db column, their name in a table, column or routine grant,
// and their bit in mysql.global_priv's access (GRANT OPTION left out: it gives nothing by itself).
struct Right {
  const char* column;
  const char* word;
  Rights bit;
};
constexpr Right kRights[] = {
    {"Select_priv", "Select", 1ULL << 0},
    {"Insert_priv", "Insert", 1ULL << 1},
    {"Update_priv", "Update", 1ULL << 2},
    {"Delete_priv", "Delete", 1ULL << 3},
    {"Create_priv", "Create", 1ULL << 4},
    {"Drop_priv", "Drop", 1ULL << 5},
    {"References_priv", "References", 1ULL << 11},
    {"Index_priv", "Index", 1ULL << 12},
    {"Alter_priv", "Alter", 1ULL << 13},
    {"Create_tmp_table_priv", "", 1ULL << 16},
    {"Lock_tables_priv", "", 1ULL << 17},
    {"Execute_priv", "Execute", 1ULL << 18},
    {"Create_view_priv", "Create View", 1ULL << 21},
    {"Show_view_priv", "Show view", 1ULL << 22},
    {"Create_routine_priv", "", 1ULL << 23},
    {"Alter_routine_priv", "Alter Routine", 1ULL << 24},
    {"Event_priv", "", 1ULL << 26},
    {"Trigger_priv", "Trigger", 1ULL << 27},
    {"Delete_history_priv", "Delete versioning rows", 1ULL << 29},
};
constexpr Rights kAll = [] {
  Rights all = 0;
  for (const auto& r : kRights) all |= r.bit;
  return all;
}();

//! The rights a SET column of a table, column or routine grant names ("Select,Insert,...").
Rights rights_named(std::string_view set) {
  Rights out = 0;
  while (!set.empty()) {
    const auto comma = set.find(',');
    const std::string_view word = set.substr(0, comma);
    for (const auto& r : kRights)
      if (*r.word && util::lower_ascii(word) == util::lower_ascii(r.word)) out |= r.bit;
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
  }
  return out;
}

std::string hex_of(const std::string& v) { return mysql_hex_literal(v); }

std::mutex g_hook_mu;
std::function<void()> g_between_reads;  // guarded by g_hook_mu

void between_reads() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_between_reads;
  }
  if (hook) hook();
}

//! Every account's and role's own rights on a database named `dbs[0]`, and on one named `dbs[1]`:
//! global, database grants whose pattern matches it, grants of its tables, columns and routines.
//! Both from one read of each grant table, so an account made or dropped meanwhile counts the same
//! on both. An empty name holds no rights.
std::array<std::map<Account, Rights>, 2> own_rights(MYSQL* m, const std::array<std::string, 2>& dbs, bool fold) {
  std::array<std::map<Account, Rights>, 2> out;
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host, CAST(JSON_VALUE(Priv, '$.access') AS UNSIGNED) FROM "
                                          "mysql.global_priv"))
    for (std::size_t i = 0; i < dbs.size(); ++i)
      out[i][{r[0].value_or(""), r[1].value_or("")}] = dbs[i].empty() ? 0 : std::stoull(r[2].value_or("0")) & kAll;
  between_reads();
  // The server's own match: LIKE with `\` escapes, byte for byte (without case where it folds names).
  const std::string db = std::string("CONVERT(") + (fold ? "LOWER(Db)" : "Db") + " USING utf8mb4) COLLATE utf8mb4_bin";
  std::string like[2], same[2];
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    const std::string name =
        "CONVERT(" + hex_of(fold ? util::lower_ascii(dbs[i]) : dbs[i]) + " USING utf8mb4) COLLATE utf8mb4_bin";
    like[i] = dbs[i].empty() ? "FALSE" : "(" + name + " LIKE " + db + ")";
    same[i] = dbs[i].empty() ? "FALSE" : "(" + name + " = " + db + ")";
  }
  std::string columns;
  for (const auto& r : kRights) columns += std::string(", ") + r.column;
  for (const auto& r : mysql_text_rows(m, "SELECT " + like[0] + ", " + like[1] + ", User, Host" + columns +
                                              " FROM mysql.db WHERE " + like[0] + " OR " + like[1])) {
    Rights rights = 0;
    for (std::size_t k = 0; k < std::size(kRights) && k + 4 < r.size(); ++k)
      if (r[k + 4] == "Y") rights |= kRights[k].bit;
    for (std::size_t i = 0; i < dbs.size(); ++i)
      if (r[i] == "1") out[i][{r[2].value_or(""), r[3].value_or("")}] |= rights;
  }
  for (const auto& [table, column] : {std::pair{"tables_priv", "Table_priv"}, std::pair{"tables_priv", "Column_priv"},
                                      std::pair{"columns_priv", "Column_priv"}, std::pair{"procs_priv", "Proc_priv"}})
    for (const auto& r : mysql_text_rows(m, "SELECT " + same[0] + ", " + same[1] + ", User, Host, " + column +
                                                " FROM mysql." + table + " WHERE " + same[0] + " OR " + same[1]))
      for (std::size_t i = 0; i < dbs.size(); ++i)
        if (r[i] == "1") out[i][{r[2].value_or(""), r[3].value_or("")}] |= rights_named(r[4].value_or(""));
  return out;
}

//! Who may take on whose rights: the roles granted each account (and theirs) and the accounts it may
//! proxy (`any`: every account, for a proxy of ''@'%').
struct Mappings {
  std::multimap<Account, Account> may;
  std::set<Account> any;
};

Mappings read_mappings(MYSQL* m) {
  Mappings out;
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host, Role FROM mysql.roles_mapping"))
    out.may.emplace(Account{r[0].value_or(""), r[1].value_or("")}, Account{r[2].value_or(""), ""});
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host, Proxied_user, Proxied_host FROM mysql.proxies_priv")) {
    const Account who{r[0].value_or(""), r[1].value_or("")};
    if (r[2].value_or("").empty())
      out.any.insert(who);
    else
      out.may.emplace(who, Account{r[2].value_or(""), r[3].value_or("")});
  }
  return out;
}

//! `own` with what each account may take on through `maps`, and PUBLIC's.
std::map<Account, Rights> taken_on(const Mappings& maps, std::map<Account, Rights> own) {
  auto may = maps.may;
  const Account pub{"PUBLIC", ""};
  if (own.contains(pub))
    for (const auto& [who, rights] : own)
      if (who != pub) may.emplace(who, pub);
  Rights everyone = 0;
  for (const auto& [who, rights] : own) everyone |= rights;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [who, whose] : may) {
      const auto from = own.find(whose);
      if (from == own.end()) continue;
      Rights& to = own[who];
      if ((to | from->second) != to) {
        to |= from->second;
        changed = true;
      }
    }
    for (const auto& who : maps.any) {
      Rights& to = own[who];
      if ((to | everyone) != to) {
        to |= everyone;
        changed = true;
      }
    }
  }
  return own;
}

}  // namespace

void _set_between_grant_reads_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_between_reads = std::move(hook);
}

std::vector<std::string> mysql_accounts_reaching(st_mysql* m, const std::string& name, const std::string& unless,
                                                 bool writes_only) {
  // SELECT, REFERENCES, CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE and SHOW VIEW change nothing kept.
  constexpr Rights kReadOnly = (1ULL << 0) | (1ULL << 11) | (1ULL << 16) | (1ULL << 17) | (1ULL << 18) | (1ULL << 22);
  const Rights counted = writes_only ? kAll & ~kReadOnly : kAll;
  const bool fold = mysql_folds_table_names(m);
  const auto own = own_rights(m, {name, unless}, fold);
  const auto maps = read_mappings(m);
  const auto reach = taken_on(maps, own[0]);
  const auto anyway = taken_on(maps, own[1]);
  const auto me = mysql_text_rows(m, "SELECT CURRENT_USER()");
  const std::string current = me.empty() || me[0].empty() ? "" : me[0][0].value_or("");
  const auto at = current.rfind('@');
  const Account self{current.substr(0, at), at == std::string::npos ? "" : current.substr(at + 1)};
  std::vector<std::string> out;
  for (const auto& [who, rights] : reach) {
    if (who == self) continue;
    const auto other = anyway.find(who);
    const Rights beyond = rights & counted & ~(other == anyway.end() ? 0 : other->second);
    if (beyond == 0) continue;
    out.push_back(who.second.empty() && who.first != "" ? util::enclose_doubling(who.first, '\'')
                                                        : util::enclose_doubling(who.first, '\'') + "@" +
                                                              util::enclose_doubling(who.second, '\''));
  }
  return out;
}

std::string mysql_account_list(const std::vector<std::string>& accounts) {
  constexpr std::size_t kNamed = 5;
  std::string out;
  for (std::size_t i = 0; i < accounts.size() && i < kNamed; ++i) out += (out.empty() ? "" : ", ") + accounts[i];
  if (accounts.size() > kNamed) out += " (+" + std::to_string(accounts.size() - kNamed) + ")";
  return out;
}

}  // namespace brenmoor::db_engines
