#pragma once
// Who besides the panel may act in a database of a given name, answered as the server answers a
// session's access from one read of its grant tables: global rights reach every database; of a
// user's database grants whose pattern matches the name (`_` and `%` wildcards, `\` escapes) the most
// specific decides (the client's host first, then the name), beside the anonymous user's; a table's,
// column's or routine's grant reaches its own database; a role reaches whoever holds it (by default or
// by SET ROLE), with the roles it holds in turn; PUBLIC reaches everyone; a proxy reaches the accounts
// it may become. Where the server's answer depends on the client's host, every answer counts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

namespace brenmoor::db_engines {

//! Database-level rights, one bit each, as mysql.global_priv's access keeps them.
using MysqlRights = std::uint64_t;
inline constexpr MysqlRights MYSQL_SELECT = 1ULL << 0;
inline constexpr MysqlRights MYSQL_INSERT = 1ULL << 1;
inline constexpr MysqlRights MYSQL_UPDATE = 1ULL << 2;
inline constexpr MysqlRights MYSQL_DELETE = 1ULL << 3;
inline constexpr MysqlRights MYSQL_CREATE = 1ULL << 4;
inline constexpr MysqlRights MYSQL_DROP = 1ULL << 5;
inline constexpr MysqlRights MYSQL_TRIGGER = 1ULL << 27;
//! SELECT, REFERENCES, CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE and SHOW VIEW: they change nothing
//! a database keeps.
inline constexpr MysqlRights MYSQL_READ_ONLY_RIGHTS =
    (1ULL << 0) | (1ULL << 11) | (1ULL << 16) | (1ULL << 17) | (1ULL << 18) | (1ULL << 22);
//! What lets a session read what a database holds: SELECT and SHOW VIEW.
inline constexpr MysqlRights MYSQL_READING_RIGHTS = (1ULL << 0) | (1ULL << 22);

//! One account's reach into a database of one name.
struct MysqlReach {
  std::string account;         // 'user'@'host'; PUBLIC for what every account holds
  MysqlRights rights = 0;      // what it may do in a database of that name
  MysqlRights everywhere = 0;  // what it may do in every database: global rights, its own or taken on
  std::string through;         // what lets it in, for people: "ALL ON `b%`.*, role 'r'"
  //! What it holds there beyond what it holds in every database.
  MysqlRights beyond() const { return rights & ~everywhere; }
};

//! The grant tables as one statement read them (every table under one read lock).
class MysqlGrants {
 public:
  //! Reads them through `m`, the panel's session: its own account is never counted. Throws when they
  //! cannot be read.
  static MysqlGrants read(st_mysql* m);
  //! Every account but the session's own, and PUBLIC, holding a right in a database named `name`, in
  //! account order (an account reaching it through PUBLIC alone is PUBLIC's line). Never throws.
  std::vector<MysqlReach> reaching(const std::string& name) const;
  //! The session's own account as the server names it (user@host).
  const std::string& self() const;

  struct Tables;

 private:
  std::shared_ptr<const Tables> t_;
};

//! Those of `reach` that hold a right there beyond what they hold in every database: a name only the
//! panel and the server's administrators may reach is reached by them.
std::vector<MysqlReach> mysql_beyond_everywhere(std::vector<MysqlReach> reach);
//! Those of `reach` holding one of `rights` there.
std::vector<MysqlReach> mysql_holding(std::vector<MysqlReach> reach, MysqlRights rights);
//! `rights` as a GRANT lists them ("SELECT, INSERT"); "ALL PRIVILEGES" for every database-level one.
std::string mysql_rights_text(MysqlRights rights);
//! `reach` as one line for a message: "'a'@'%' (ALL PRIVILEGES ON `b%`.*), PUBLIC (SELECT ON `x`.*)",
//! the first few, then how many more.
std::string mysql_reach_list(const std::vector<MysqlReach>& reach);
//! `accounts` as one line for a message: "a, b, c" (the first few, then how many more).
std::string mysql_account_list(const std::vector<std::string>& accounts);

}  // namespace brenmoor::db_engines
