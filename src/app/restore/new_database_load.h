#pragma once
// A MariaDB restore into a database that does not exist loads where its tables will stay, where no
// account but the panel's could act in a database of that name meanwhile (not even the server's
// administrators): no scratch, and no RENAME of every table at the end (each one a durable change of
// the server's dictionary). The new database is written in the panel's journal before it is made and, until
// the load is counted and kept, is dropped by a failure, a stop or the next sweep after a kill, as a scratch
// is. Until then it is this run's alone: another database of that name is never touched.
#include <optional>
#include <string>
#include <vector>

#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "db_engines/database_properties.h"

namespace brenmoor::app::restore {

inline constexpr const char* NEW_DATABASE_MARK = "brenmoor:restore-new:";  // + the journal row's token

//! Whether a restore into `target`, a database of `s` that does not exist, loads into it directly:
//! MariaDB, where no account but the panel's own may act in a database of that name at all (grants
//! matched as the server matches them; the server's administrators too, whose sessions would see and
//! write it half loaded). Else `others` names those that may, with their grants (none when the grant
//! tables could not be read), and the load goes through a scratch.
bool loads_into_new_database(const SwapServer& s, const std::string& target,
                             std::vector<std::string>& others);

//! Throws naming them when any account besides the panel's may now act in `target` (given rights
//! while it loaded): the new database is then not provably the file's.
void refuse_others_in_new_database(const SwapServer& s, const std::string& target);

//! Creates `target`, which must not exist, empty and marked as this run's new database, its journal
//! row written first: the character set and collation of `props` when they are the engine's own,
//! else the server's defaults. Throws, leaving nothing of this run's (a database of that name made
//! meanwhile by someone else stays).
void create_new_database(const SwapServer& s, const std::string& target,
                         const std::optional<db_engines::DatabaseProperties>& props);

//! Drops `target` when this run's open journal row names it as its new database (any other database
//! is left alone); true when it is gone or was never made. False with `why` otherwise. Never throws.
bool drop_new_database(const SwapServer& s, const std::string& target, std::string& why);

//! The load into `target` is counted: the database stays, its journal row closed (from then on a
//! sweep never touches it). Throws when the row cannot be closed.
void keep_new_database(const SwapServer& s, const std::string& target);

//! A new-database row whose run is gone: the database goes when the journal says it was made, or
//! when it still carries the row's own mark (a kill right after its CREATE), and no other account may
//! have written it since (what its own row lent is taken back first); otherwise it is not provably the
//! run's and stays. Throws when the server cannot be asked.
void settle_new_database(const SwapServer& s, const JournalRow& r);

}  // namespace brenmoor::app::restore
