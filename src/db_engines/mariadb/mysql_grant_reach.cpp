#include "db_engines/mariadb/mysql_grant_reach.h"

#include <mysql.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "db_engines/mariadb/mysql_query.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace {

using Account = std::pair<std::string, std::string>;  // user, host ("" for a role and PUBLIC)

// The database-level rights: their mysql.db column, their word in a GRANT, their word in a table's,
// column's or routine's grant, and their bit (GRANT OPTION left out: it gives nothing by itself).
struct Right {
  const char* column;
  const char* word;
  const char* object_word;
  MysqlRights bit;
};
constexpr Right kRights[] = {
    {"Select_priv", "SELECT", "Select", 1ULL << 0},
    {"Insert_priv", "INSERT", "Insert", 1ULL << 1},
    {"Update_priv", "UPDATE", "Update", 1ULL << 2},
    {"Delete_priv", "DELETE", "Delete", 1ULL << 3},
    {"Create_priv", "CREATE", "Create", 1ULL << 4},
    {"Drop_priv", "DROP", "Drop", 1ULL << 5},
    {"References_priv", "REFERENCES", "References", 1ULL << 11},
    {"Index_priv", "INDEX", "Index", 1ULL << 12},
    {"Alter_priv", "ALTER", "Alter", 1ULL << 13},
    {"Create_tmp_table_priv", "CREATE TEMPORARY TABLES", "", 1ULL << 16},
    {"Lock_tables_priv", "LOCK TABLES", "", 1ULL << 17},
    {"Execute_priv", "EXECUTE", "Execute", 1ULL << 18},
    {"Create_view_priv", "CREATE VIEW", "Create View", 1ULL << 21},
    {"Show_view_priv", "SHOW VIEW", "Show view", 1ULL << 22},
    {"Create_routine_priv", "CREATE ROUTINE", "", 1ULL << 23},
    {"Alter_routine_priv", "ALTER ROUTINE", "Alter Routine", 1ULL << 24},
    {"Event_priv", "EVENT", "", 1ULL << 26},
    {"Trigger_priv", "TRIGGER", "Trigger", 1ULL << 27},
    {"Delete_history_priv", "DELETE HISTORY", "Delete versioning rows", 1ULL << 29},
};
constexpr MysqlRights kAll = [] {
  MysqlRights all = 0;
  for (const auto& r : kRights) all |= r.bit;
  return all;
}();

//! The rights a SET column of a table, column or routine grant names ("Select,Insert,...").
MysqlRights rights_named(std::string_view set) {
  MysqlRights out = 0;
  while (!set.empty()) {
    const auto comma = set.find(',');
    const std::string word = util::lower_ascii(set.substr(0, comma));
    for (const auto& r : kRights)
      if (*r.object_word && word == util::lower_ascii(r.object_word)) out |= r.bit;
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
  }
  return out;
}

std::string quoted_account(const Account& a) {
  return util::enclose_doubling(a.first, '\'') + "@" + util::enclose_doubling(a.second, '\'');
}

bool unescaped_wildcard(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      ++i;
      continue;
    }
    if (p[i] == '%' || p[i] == '_') return true;
  }
  return false;
}

//! wild_compare's reading of `pattern` over `s`: `_` one byte, `%` any run, `\` the next byte itself;
//! `fold`: ASCII letters without case (host names).
bool wild_match(std::string_view pattern, std::string_view s, bool fold) {
  const auto same = [fold](char a, char b) {
    if (!fold) return a == b;
    const auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lo(a) == lo(b);
  };
  std::function<bool(std::size_t, std::size_t)> at = [&](std::size_t p, std::size_t i) -> bool {
    while (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '%') {
        while (p < pattern.size() && pattern[p] == '%') ++p;
        if (p == pattern.size()) return true;
        for (std::size_t k = i; k <= s.size(); ++k)
          if (at(p, k)) return true;
        return false;
      }
      if (i >= s.size()) return false;
      if (c == '_') {
        ++p;
        ++i;
        continue;
      }
      char lit = c;
      if (c == '\\' && p + 1 < pattern.size()) lit = pattern[++p];
      if (!same(lit, s[i])) return false;
      ++p;
      ++i;
    }
    return i == s.size();
  };
  return at(0, 0);
}

bool ip_literal(std::string_view h) {
  if (h.empty()) return false;
  if (h.find(':') != std::string_view::npos) return true;
  return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

//! Whether a grant row's host surely matches every client that signs in as an account of `host`.
bool host_covers(const std::string& row, const std::string& account) {
  if (row.empty() || row == "%") return true;
  if (util::lower_ascii(row) == util::lower_ascii(account)) return true;
  return !account.empty() && !unescaped_wildcard(account) && row.find('/') == std::string::npos &&
         wild_match(row, account, true);
}

//! Whether a grant row's host may match some client that signs in as an account of `host`: only two
//! different plain addresses (or two different plain host names) never do.
bool host_may(const std::string& row, const std::string& account) {
  if (host_covers(row, account) || account.empty() || unescaped_wildcard(account) ||
      unescaped_wildcard(row) || row.find('/') != std::string::npos)
    return true;
  return ip_literal(row) != ip_literal(account);
}

//! How generic a pattern is, as the server orders its grants: the smaller, the more specific (a name
//! without wildcards 0); among two that match one name, the smaller decides.
std::uint64_t generality(std::string_view p, std::uint64_t maxlen) {
  std::uint64_t literal = 0, one = 0, runs = 0, prefix = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' || p[i] == '_') {
      if (runs == 0 && one == 0) prefix = literal;
      if (p[i] == '%') {
        ++runs;
        while (i + 1 < p.size() && p[i + 1] == '%') ++i;
      } else {
        ++one;
      }
      continue;
    }
    if (p[i] == '\\' && i + 1 < p.size()) ++i;
    ++literal;
  }
  runs = std::min<std::uint64_t>(runs, 31);
  one = std::min<std::uint64_t>(one, 31);
  const std::uint64_t free = runs && literal + one < maxlen ? maxlen - literal - one : 0;
  const std::uint64_t d = maxlen + 1, d1 = std::min<std::uint64_t>(d, 32);
  if (free > one) return (((free * 2 + 1) * d + runs) * d1 + one) * d + prefix;
  return (((one * 2) * d + free) * d1 + runs) * d + prefix;
}

struct DbRow {
  std::string user, host, db;  // db as matched (folded where the server folds names)
  std::string shown;           // db as stored
  MysqlRights rights = 0;
  std::tuple<std::uint64_t, std::uint64_t, int> order;  // host, name, anonymous: smaller first
};

struct ObjectRow {
  std::string user, host, db, object, shown_db;
  bool routine = false;
  MysqlRights rights = 0;
};

//! What a first match over database grants found: the rights of every row that may be the one the
//! server takes for some client, and whether one row (group) decides for every client.
struct Match {
  MysqlRights rights = 0;
  std::vector<const DbRow*> rows;
  bool sure = false;
  std::tuple<std::uint64_t, std::uint64_t, int> order{};
};

struct Part {
  MysqlRights rights = 0, everywhere = 0;
  std::vector<std::string> through;
  void add(MysqlRights r, std::string why) {
    if (r == 0) return;
    rights |= r;
    if (std::find(through.begin(), through.end(), why) == through.end()) through.push_back(std::move(why));
  }
  void add(const Part& p, const std::string& prefix) {
    rights |= p.rights;
    everywhere |= p.everywhere;
    if (p.rights == 0) return;
    std::string inner;
    for (const auto& t : p.through) inner += (inner.empty() ? "" : ", ") + t;
    add(p.rights, prefix + (inner.empty() ? "" : " (" + inner + ")"));
  }
};

std::string on_database(MysqlRights r, const std::string& pattern) {
  return mysql_rights_text(r) + " ON " + util::enclose_doubling(pattern, '`') + ".*";
}

}  // namespace

struct MysqlGrants::Tables {
  std::string self;
  Account me;
  bool fold = false;
  std::uint64_t host_len = 255, db_len = 64;
  std::map<Account, MysqlRights> global;  // every account and role
  std::set<Account> roles;
  std::vector<DbRow> db;  // in the server's order
  std::vector<ObjectRow> objects;
  std::multimap<Account, std::string> role_of;  // the roles each account or role holds
  std::multimap<Account, Account> proxy_of;     // the accounts each may become
  std::set<Account> proxy_any;

  std::string folded(std::string_view s) const { return fold ? util::lower_ascii(s) : std::string(s); }

  //! The first match among the database grants of `user` (or the anonymous user's, ""), for a client of
  //! an account of `host`, on `name`.
  Match first(const std::string& user, const std::string& host, const std::string& name) const {
    Match m;
    std::size_t i = 0;
    bool found = false;
    while (i < db.size()) {
      std::size_t end = i;
      while (end < db.size() && db[end].order == db[i].order) ++end;
      bool group_sure = false, group_any = false;
      for (std::size_t k = i; k < end; ++k) {
        const auto& r = db[k];
        if (r.user != user || !wild_match(r.db, name, false)) continue;
        const bool covers = host_covers(r.host, host);
        if (!covers && !host_may(r.host, host)) continue;
        m.rights |= r.rights;
        m.rows.push_back(&r);
        group_any = true;
        group_sure = group_sure || covers;
      }
      if (group_any) {
        if (!found) {
          m.order = db[i].order;
          m.sure = group_sure;
        }
        found = true;
      }
      if (group_sure) break;
      i = end;
    }
    return m;
  }

  //! Table, column and routine grants of `user` on `name` (`role`: a role's, whose grants have no host).
  void objects_on(const std::string& user, const std::string& host, const std::string& name, Part& out,
                  bool role = false) const {
    for (const auto& o : objects) {
      if (o.user != user || o.db != name) continue;
      if (role ? !o.host.empty() : !host_may(o.host, host)) continue;
      out.add(o.rights, mysql_rights_text(o.rights) + " ON " + (o.routine ? "ROUTINE " : "") +
                            util::enclose_doubling(o.shown_db, '`') + "." +
                            util::enclose_doubling(o.object, '`'));
    }
  }

  //! A role's reach (PUBLIC's too) with the roles it holds: its database grants and theirs merged name
  //! by name, then matched as one role's.
  Part role_part(const std::string& role, const std::string& name) const {
    std::set<std::string> chain{role};
    std::vector<std::string> todo{role};
    while (!todo.empty()) {
      const std::string r = todo.back();
      todo.pop_back();
      const auto [b, e] = role_of.equal_range(Account{r, ""});
      for (auto it = b; it != e; ++it)
        if (chain.insert(it->second).second) todo.push_back(it->second);
    }
    Part p;
    std::map<std::string, std::pair<MysqlRights, std::string>> merged;  // pattern -> rights, as stored
    for (const auto& r : db)
      if (r.host.empty() && chain.contains(r.user)) {
        auto& m = merged[r.db];
        m.first |= r.rights;
        m.second = r.shown;
      }
    std::vector<std::tuple<std::uint64_t, std::string, MysqlRights, std::string>> rows;
    for (const auto& [pattern, m] : merged)
      rows.emplace_back(generality(pattern, db_len), pattern, m.first, m.second);
    std::sort(rows.begin(), rows.end());
    std::optional<std::uint64_t> decided;
    for (const auto& [order, pattern, rights, shown] : rows) {
      if (decided && order != *decided) break;
      if (!wild_match(pattern, name, false)) continue;
      decided = order;
      p.add(rights, on_database(rights, shown));
    }
    for (const auto& r : chain) {
      objects_on(r, "", name, p, true);
      if (const auto g = global.find(Account{r, ""}); g != global.end() && g->second) {
        p.everywhere |= g->second;
        p.add(g->second, mysql_rights_text(g->second) + " ON *.*");
      }
    }
    return p;
  }

  //! An account's own reach: global rights, its database grants beside the anonymous user's, its
  //! objects' grants and the roles it holds (PUBLIC's is told apart).
  Part account_part(const Account& a, const std::string& name) const {
    Part p;
    if (const auto g = global.find(a); g != global.end() && g->second) {
      p.everywhere |= g->second;
      p.add(g->second, mysql_rights_text(g->second) + " ON *.*");
    }
    const Match own = first(a.first, a.second, name);
    const Match anon = a.first.empty() ? Match{} : first("", a.second, name);
    // The anonymous user's grant beside the account's own: a more specific one takes its place.
    const bool anon_decides =
        own.sure && anon.sure && !anon.rows.empty() && !own.rows.empty() && anon.order < own.order;
    if (!anon_decides)
      for (const auto* r : own.rows) p.add(r->rights, on_database(r->rights, r->shown));
    for (const auto* r : anon.rows)
      p.add(r->rights, on_database(r->rights, r->shown) + " TO ''@" + util::enclose_doubling(r->host, '\''));
    objects_on(a.first, a.second, name, p);
    const auto [b, e] = role_of.equal_range(a);
    for (auto it = b; it != e; ++it)
      p.add(role_part(it->second, name), "role " + util::enclose_doubling(it->second, '\''));
    return p;
  }
};

MysqlGrants MysqlGrants::read(st_mysql* m) {
  auto t = std::make_shared<Tables>();
  const auto text = [](const char* x) {
    return std::string("CONVERT(") + x + " USING utf8mb4) COLLATE utf8mb4_bin";
  };
  std::string db_columns;
  for (const auto& r : kRights) db_columns += std::string(db_columns.empty() ? "" : ", ") + r.column;
  // One statement: the server reads every grant table under one lock, so no account made or dropped
  // meanwhile is seen in one table and not another.
  const std::string sql =
      "SELECT 'g', " + text("User") + ", " + text("Host") +
      ", '', '', CONCAT(COALESCE(JSON_VALUE(Priv, '$.access'), "
      "'0'), ':', COALESCE(JSON_VALUE(Priv, '$.is_role'), 'false')) FROM mysql.global_priv UNION ALL SELECT "
      "'d', " +
      text("User") + ", " + text("Host") + ", " + text("Db") + ", '', CONCAT(" + db_columns +
      ") FROM mysql.db UNION ALL SELECT 't', " + text("User") + ", " + text("Host") + ", " + text("Db") +
      ", " + text("Table_name") +
      ", CONCAT_WS(',', Table_priv, Column_priv) FROM mysql.tables_priv UNION ALL SELECT 'c', " +
      text("User") + ", " + text("Host") + ", " + text("Db") + ", " + text("Table_name") +
      ", Column_priv FROM mysql.columns_priv UNION ALL SELECT 'r', " + text("User") + ", " + text("Host") +
      ", " + text("Db") + ", " + text("Routine_name") +
      ", Proc_priv FROM mysql.procs_priv UNION ALL SELECT 'm', " + text("User") + ", " + text("Host") + ", " +
      text("Role") +
      ", '', '' FROM mysql.roles_mapping UNION ALL SELECT "
      "'x', " +
      text("User") + ", " + text("Host") + ", " + text("Proxied_user") + ", " + text("Proxied_host") +
      ", '' FROM mysql.proxies_priv UNION ALL SELECT 's', " + text("CURRENT_USER()") +
      ", @@lower_case_table_names, '', '', ''";
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> raw_db;
  for (const auto& r : mysql_text_rows(m, sql)) {
    if (r.size() < 6) continue;
    const std::string kind = r[0].value_or(""), user = r[1].value_or(""), host = r[2].value_or(""),
                      a = r[3].value_or(""), b = r[4].value_or(""), rights = r[5].value_or("");
    if (kind == "g") {
      const auto colon = rights.rfind(':');
      MysqlRights bits = 0;
      try {
        bits = std::stoull(rights.substr(0, colon));
      } catch (const std::exception&) {
        bits = kAll;  // unreadable: counted as everything
      }
      t->global[{user, host}] = bits & kAll;
      // JSON_VALUE gives a JSON true as 1.
      if (colon != std::string::npos &&
          (rights.substr(colon + 1) == "1" || rights.substr(colon + 1) == "true"))
        t->roles.insert({user, host});
    } else if (kind == "d") {
      raw_db.emplace_back(user, host, a, rights);
    } else if (kind == "t" || kind == "c" || kind == "r") {
      t->objects.push_back({user, host, a, b, a, kind == "r", rights_named(rights)});
    } else if (kind == "m") {
      t->role_of.emplace(Account{user, host}, a);
    } else if (kind == "x") {
      if (a.empty())
        t->proxy_any.insert({user, host});
      else
        t->proxy_of.emplace(Account{user, host}, Account{a, b});
    } else if (kind == "s") {
      t->self = user;
      t->fold = host != "0";
      const auto at = user.rfind('@');
      t->me = {user.substr(0, at), at == std::string::npos ? "" : user.substr(at + 1)};
    }
  }
  for (auto& o : t->objects) o.db = t->folded(o.db);
  for (const auto& [user, host, pattern, flags] : raw_db) {
    DbRow row{user, host, t->folded(pattern), pattern, 0, {}};
    for (std::size_t k = 0; k < std::size(kRights) && k < flags.size(); ++k)
      if (flags[k] == 'Y') row.rights |= kRights[k].bit;
    row.order = {generality(host, t->host_len), generality(row.db, t->db_len), user.empty() ? 1 : 0};
    t->db.push_back(std::move(row));
  }
  std::stable_sort(t->db.begin(), t->db.end(),
                   [](const DbRow& x, const DbRow& y) { return x.order < y.order; });
  MysqlGrants g;
  g.t_ = std::move(t);
  return g;
}

const std::string& MysqlGrants::self() const { return t_->self; }

std::vector<MysqlReach> MysqlGrants::reaching(const std::string& raw) const {
  const Tables& t = *t_;
  const std::string name = t.folded(raw);
  std::map<Account, Part> parts;
  for (const auto& [a, rights] : t.global)
    if (!t.roles.contains(a)) parts[a] = t.account_part(a, name);
  // A proxy may become another account and act with all it may.
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (auto& [a, p] : parts) {
      std::vector<Account> as;
      const auto [b, e] = t.proxy_of.equal_range(a);
      for (auto it = b; it != e; ++it) as.push_back(it->second);
      if (t.proxy_any.contains(a))
        for (const auto& [other, q] : parts) as.push_back(other);
      for (const auto& other : as) {
        if (other == a) continue;
        const auto it = parts.find(other);
        if (it == parts.end()) continue;
        const Part q = it->second;
        if ((p.rights | q.rights) == p.rights && (p.everywhere | q.everywhere) == p.everywhere) continue;
        p.add(q, "as " + quoted_account(other));
        changed = true;
      }
    }
    if (!changed) break;
  }
  std::vector<MysqlReach> out;
  const Part pub = t.roles.contains(Account{"PUBLIC", ""}) ? t.role_part("PUBLIC", name) : Part{};
  for (const auto& [a, p] : parts) {
    if (a == t.me || p.rights == 0) continue;
    std::string through;
    for (const auto& w : p.through) through += (through.empty() ? "" : ", ") + w;
    out.push_back({quoted_account(a), p.rights, p.everywhere, through});
  }
  if (pub.rights != 0) {
    std::string through;
    for (const auto& w : pub.through) through += (through.empty() ? "" : ", ") + w;
    out.push_back({"PUBLIC", pub.rights, pub.everywhere, through});
  }
  return out;
}

std::vector<MysqlReach> mysql_beyond_everywhere(std::vector<MysqlReach> reach) {
  std::erase_if(reach, [](const MysqlReach& r) { return r.beyond() == 0; });
  return reach;
}

std::vector<MysqlReach> mysql_holding(std::vector<MysqlReach> reach, MysqlRights rights) {
  std::erase_if(reach, [rights](const MysqlReach& r) { return (r.rights & rights) == 0; });
  return reach;
}

std::string mysql_rights_text(MysqlRights rights) {
  if ((rights & kAll) == kAll) return "ALL PRIVILEGES";
  std::string out;
  for (const auto& r : kRights)
    if (rights & r.bit) out += (out.empty() ? "" : ", ") + std::string(r.word);
  return out.empty() ? "USAGE" : out;
}

std::string mysql_reach_list(const std::vector<MysqlReach>& reach) {
  std::vector<std::string> lines;
  for (const auto& r : reach) lines.push_back(r.account + (r.through.empty() ? "" : " (" + r.through + ")"));
  return mysql_account_list(lines);
}

std::string mysql_account_list(const std::vector<std::string>& accounts) {
  constexpr std::size_t kNamed = 5;
  std::string out;
  for (std::size_t i = 0; i < accounts.size() && i < kNamed; ++i) out += (out.empty() ? "" : ", ") + accounts[i];
  if (accounts.size() > kNamed) out += " (+" + std::to_string(accounts.size() - kNamed) + ")";
  return out;
}

}  // namespace brenmoor::db_engines
