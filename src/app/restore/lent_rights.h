#pragma once
// The rights a MariaDB load lends its views' definers on the database it loads, in the panel's journal:
// each account with each right, written before the first grant, so that a run cut meanwhile is
// settled by taking back exactly those from exactly those accounts, never anything by a name.
#include <string>
#include <vector>

#include "app/restore/scratch_swap.h"
#include "app/restore/swap_journal.h"
#include "db_engines/base.h"

namespace brenmoor::app::restore {

//! Where a load into `database` of `s` writes down what it lends there: a row naming each account and
//! its rights, written before the first grant and closed once they are taken back; a kill leaves it
//! for the next start, which takes back those rights from those accounts alone.
db_engines::LendingJournal lending_journal(const SwapServer& s, const std::string& database);

//! The accounts and rights a row of lent rights names (a row of an older panel that names no rights:
//! what a view's making asks, all it ever lent); none for a row that names no account. Throws for a
//! record that cannot be read.
std::vector<db_engines::LentRight> lent_accounts(const JournalRow& r);

}  // namespace brenmoor::app::restore
