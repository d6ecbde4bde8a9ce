#include "db_engines/mariadb/mysql_grant_reach.h"

#include <mysql.h>

#include <cstdint>
#include <map>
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

//! Every account's and role's own rights on a database named `db`: global, database grants whose
//! pattern matches it, grants of its tables, columns and routines.
std::map<Account, Rights> own_rights(MYSQL* m, const std::string& db, bool fold) {
  std::map<Account, Rights> out;
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host, CAST(JSON_VALUE(Priv, '$.access') AS UNSIGNED) FROM "
                                          "mysql.global_priv"))
    out[{r[0].value_or(""), r[1].value_or("")}] = std::stoull(r[2].value_or("0")) & kAll;
  if (db.empty()) {
    for (auto& [account, rights] : out) rights = 0;
    return out;
  }
  std::string columns;
  for (const auto& r : kRights) columns += std::string(", ") + r.column;
  // The server's own match: LIKE with `\` escapes, byte for byte (without case where it folds names).
  const std::string name = "CONVERT(" + hex_of(fold ? util::lower_ascii(db) : db) + " USING utf8mb4) COLLATE utf8mb4_bin";
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host" + columns + " FROM mysql.db WHERE " + name +
                                              " LIKE CONVERT(" + (fold ? "LOWER(Db)" : "Db") +
                                              " USING utf8mb4) COLLATE utf8mb4_bin")) {
    Rights& rights = out[{r[0].value_or(""), r[1].value_or("")}];
    for (std::size_t k = 0; k < std::size(kRights) && k + 2 < r.size(); ++k)
      if (r[k + 2] == "Y") rights |= kRights[k].bit;
  }
  const std::string same = name + " = CONVERT(" + (fold ? "LOWER(Db)" : "Db") + " USING utf8mb4) COLLATE utf8mb4_bin";
  for (const auto& [table, column] : {std::pair{"tables_priv", "Table_priv"}, std::pair{"tables_priv", "Column_priv"},
                                      std::pair{"columns_priv", "Column_priv"}, std::pair{"procs_priv", "Proc_priv"}})
    for (const auto& r : mysql_text_rows(m, std::string("SELECT User, Host, ") + column + " FROM mysql." + table +
                                                " WHERE " + same))
      out[{r[0].value_or(""), r[1].value_or("")}] |= rights_named(r[2].value_or(""));
  return out;
}

//! `own` with what each account may take on: the roles granted it (and theirs), PUBLIC's, and the
//! rights of the accounts it may proxy (any, for a proxy of ''@'%').
std::map<Account, Rights> taken_on(MYSQL* m, std::map<Account, Rights> own) {
  std::multimap<Account, Account> may;  // who -> whose rights it may take on
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host, Role FROM mysql.roles_mapping"))
    may.emplace(Account{r[0].value_or(""), r[1].value_or("")}, Account{r[2].value_or(""), ""});
  std::set<Account> any;  // may proxy every account
  for (const auto& r : mysql_text_rows(m, "SELECT User, Host, Proxied_user, Proxied_host FROM mysql.proxies_priv")) {
    const Account who{r[0].value_or(""), r[1].value_or("")};
    if (r[2].value_or("").empty())
      any.insert(who);
    else
      may.emplace(who, Account{r[2].value_or(""), r[3].value_or("")});
  }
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
    for (const auto& who : any) {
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

std::vector<std::string> mysql_accounts_reaching(st_mysql* m, const std::string& name, const std::string& unless,
                                                 bool writes_only) {
  // SELECT, REFERENCES, CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE and SHOW VIEW change nothing kept.
  constexpr Rights kReadOnly = (1ULL << 0) | (1ULL << 11) | (1ULL << 16) | (1ULL << 17) | (1ULL << 18) | (1ULL << 22);
  const Rights counted = writes_only ? kAll & ~kReadOnly : kAll;
  const bool fold = mysql_folds_table_names(m);
  const auto reach = taken_on(m, own_rights(m, name, fold));
  const auto anyway = taken_on(m, own_rights(m, unless, fold));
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
