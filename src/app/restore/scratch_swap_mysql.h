#pragma once
// The MariaDB/MySQL side of the scratch-then-swap replacement. A schema cannot be renamed there:
// the tables move between schemas in one RENAME TABLE, and views, routines, events and triggers
// are re-created from their SHOW CREATE text, kept in the panel's journal meanwhile.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::app::restore {

//! Creates schema `name` with comment `mark`, in `charset`/`collation` when both are given, else in
//! those of `like` when that schema exists. Throws.
void mysql_create_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark,
                         const std::string& like,
                         const std::string& charset = {}, const std::string& collation = {});
//! Whether schema `name` exists. Throws when the server does not answer.
bool mysql_schema_exists(const db_engines::Credentials& c, const std::string& name);
//! The comment of schema `name`; nothing when there is no such schema. Throws.
std::optional<std::string> mysql_schema_comment(const db_engines::Credentials& c, const std::string& name);
//! Drops schema `name`, its sessions ended first; gone already is fine. Throws.
void mysql_drop_schema(const db_engines::Credentials& c, const std::string& name);
//! (base tables, rows), every table counted exactly. Throws.
std::pair<long long, long long> mysql_count_tables_and_rows(const db_engines::Credentials& c, const std::string& db);
//! (name, comment) of the schemas whose name starts with "brenmoor_". Throws.
std::vector<std::pair<std::string, std::string>> mysql_marked_schemas(const db_engines::Credentials& c);

//! How long a swap waits for the target's locks at most; a wait that runs out names the other
//! sessions' open transactions.
inline constexpr int SWAP_LOCK_WAIT_SECONDS = 30;

//! Tests: how long the swaps from now on wait for a lock, in seconds; the one before comes back.
int _set_swap_lock_wait_seconds(int seconds);

}  // namespace brenmoor::app::restore
