#pragma once
// The MariaDB/MySQL side of the scratch-then-swap replacement. A schema cannot be renamed there:
// the tables move between schemas in one RENAME TABLE, and views, routines, events and triggers
// are re-created from their SHOW CREATE text.
#include <functional>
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
//! Drops schema `name` when its comment starts with `mark_prefix`; true when it is gone (or was
//! never there), false when it stands without the mark. Throws on a server error.
bool mysql_drop_if_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark_prefix);
//! Whether schema `name` exists. Throws when the server does not answer.
bool mysql_schema_exists(const db_engines::Credentials& c, const std::string& name);
//! (base tables, rows), every table counted exactly. Throws.
std::pair<long long, long long> mysql_count_tables_and_rows(const db_engines::Credentials& c, const std::string& db);
//! How many sessions have `db` as their current schema. Throws.
long long mysql_sessions_on(const db_engines::Credentials& c, const std::string& db);
//! (name, comment) of the schemas whose name starts with "brenmoor_". Throws.
std::vector<std::pair<std::string, std::string>> mysql_marked_schemas(const db_engines::Credentials& c);

//! `target` does not exist: creates it like `scratch` and moves the scratch's content in. Throws.
void mysql_move_into_new(const db_engines::Credentials& c, const std::string& scratch, const std::string& target);
//! Moves `target`'s content into the new schema `aside` (marked `aside_mark`, its objects' text kept
//! in a table there, with a last row once the swap is whole) and `scratch`'s content into `target`.
//! The target's sessions are ended first and its locks are waited for SWAP_LOCK_WAIT_SECONDS at most,
//! before anything is taken from it; a wait that runs out names the other sessions' open transactions.
//! `stop` is asked while the swap waits for them, until its tables have moved. A failure puts the old
//! content back and throws (util::Stopped after a stop). The emptied scratch is dropped.
void mysql_swap(const db_engines::Credentials& c, const std::string& scratch, const std::string& target,
                const std::string& aside, const std::string& aside_mark, const std::function<bool()>& stop = {});

//! Puts the old content kept in `aside` (its tables, its objects' saved text) back into `target`;
//! what `target` holds now goes into the new schema `now_aside` (marked `now_aside_mark`) and is
//! kept. A swap that a kill cut short is undone instead: the target gets back what it held before it
//! and the cut swap's new content goes; a put-back that a kill cut short is finished first, so what
//! it took back is kept too. A failure leaves both as they were and throws. The emptied `aside` is
//! dropped.
void mysql_put_back(const db_engines::Credentials& c, const std::string& aside, const std::string& target,
                    const std::string& now_aside, const std::string& now_aside_mark);

//! Whether the swap that made `aside` went to its end (an aside of an older panel counts as whole).
bool mysql_swap_whole(const db_engines::Credentials& c, const std::string& aside);

inline constexpr int SWAP_LOCK_WAIT_SECONDS = 30;

//! Tests: how long the swaps from now on wait for a lock, in seconds; the one before comes back.
int _set_swap_lock_wait_seconds(int seconds);

}  // namespace brenmoor::app::restore
