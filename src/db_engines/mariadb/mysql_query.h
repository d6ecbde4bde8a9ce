#pragma once
// Plain text-protocol statements on an open MySQL/MariaDB connection, read whole.
#include <optional>
#include <string>
#include <vector>

struct st_mysql;

namespace brenmoor::db_engines {

using MysqlTextRows = std::vector<std::vector<std::optional<std::string>>>;

//! Runs `sql`; a result it gives is drained, so the connection stays usable. Throws std::runtime_error with
//! the server's message.
void mysql_exec(st_mysql* m, const std::string& sql);

//! Every row of `sql` (SHOW statements included), NULL as nullopt; none for a statement that gives no
//! result. Throws std::runtime_error with the server's message.
MysqlTextRows mysql_text_rows(st_mysql* m, const std::string& sql);

//! A text literal that no sql_mode reads differently: the bytes as hex, read as utf8mb4.
std::string mysql_hex_literal(const std::string& text);

//! Database `db` as a database grant's pattern names it alone, unquoted: its `_`, `%` and `\`
//! escaped (the server reads `a\b` as `ab`). As mysql.db stores it.
std::string mysql_grant_pattern(const std::string& db);
//! mysql_grant_pattern(`db`) in backquotes, as GRANT ... ON <it>.* names it.
std::string mysql_grant_db(const std::string& db);

}  // namespace brenmoor::db_engines
