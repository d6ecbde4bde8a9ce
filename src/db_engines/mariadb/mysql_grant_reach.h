#pragma once
// Who besides the panel could act in a database of a given name, asked of the server's grant tables
// and matched as the server matches them: global rights reach every database, a database grant each
// name its pattern matches (`_` and `%` wildcards, `\` escapes), a table's, column's or routine's
// grant its own database, and a role's or a proxied account's rights whoever may take them on.
#include <functional>
#include <string>
#include <vector>

struct st_mysql;

namespace brenmoor::db_engines {

//! The accounts and roles, as 'user'@'host' ('role' for a role), that hold some right on a database
//! named `name` that they do not hold on one named `unless` (empty: on none), the session's own
//! account (CURRENT_USER()) excepted; in the grant tables' order. Both names are judged from one read of
//! each grant table: an account made or dropped meanwhile counts alike on both.
//! `writes_only`: only rights that can change what the database holds count (not SELECT, SHOW VIEW,
//! EXECUTE, LOCK TABLES, temporary tables or REFERENCES). Throws when the grant tables cannot be read.
std::vector<std::string> mysql_accounts_reaching(st_mysql* m, const std::string& name, const std::string& unless,
                                                 bool writes_only = false);

//! Tests: `hook` runs in mysql_accounts_reaching after its first read of the grant tables (null: none).
void _set_between_grant_reads_hook(std::function<void()> hook);

//! `accounts` as one line for a message: "a, b, c" (the first few, then how many more).
std::string mysql_account_list(const std::vector<std::string>& accounts);

}  // namespace brenmoor::db_engines
