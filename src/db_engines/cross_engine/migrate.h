#pragma once
// Table-by-table copy of one database between servers of different engines. The migration run
// prepares an empty target database and hands the whole copy to `migrate_cross_engine`.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::db_engines::cross_engine {

//! Rows counted in the source (inside its consistent snapshot) and in the target after the copy.
struct TableRowCount {
  long long source_rows = 0;
  long long target_rows = 0;
  bool skipped = false;  // a table without columns: nothing to create on the target
};

//! Table key (as the copier names it, e.g. "public.orders" or "orders") -> counts, one per table.
using RowCounts = std::map<std::string, TableRowCount>;

//! Percentage with a fraction, and a message naming the engine pair and the table.
using CrossProgressFn = std::function<void(double percent, const std::string& message)>;

//! Copies every user table of `source_database` into the existing, empty `target_database`.
//! Pairs among "postgres", "mysql" and "mssql" with different engines are dispatched (names
//! lower-cased, not trimmed); any other pair throws std::invalid_argument("Nieobsługiwana para
//! silników: <src> → <tgt>"). The SQL Server side is reached through an MssqlAdapter made from its
//! record. The source is read inside one consistent snapshot and
//! every table's target count must equal its source count. A source without user tables, a refused
//! type, value or name, target objects the copy would have to drop, a count that differs, or a stop
//! (`cancel_check` true: util::Stopped) throws; the target keeps what was copied.
//! Progress and cancel functions are called from several threads, never two at once. Blocks until
//! the copy ends.
RowCounts migrate_cross_engine(std::string_view src_engine, std::string_view tgt_engine,
                               const Credentials& src_creds, const Credentials& tgt_creds,
                               const std::string& source_database, const std::string& target_database,
                               const CrossProgressFn& progress_callback = {},
                               const CancelFn& cancel_check = {});

//! What the table copy does not carry, named as the source database holds it; tables by the names
//! the target gives them ("schema.table" only where the target keeps a schema other than its default).
struct NotCarried {
  std::vector<std::string> views;     // views and materialised views
  std::vector<std::string> routines;  // functions, procedures, MariaDB events
  std::vector<std::string> triggers;  // "trigger (table)"
  long long keys = 0, indexes = 0;    // keys and constraints (lost primary keys included); other indexes
  std::vector<std::string> keyless;   // the tables whose primary key the target does not get
  std::vector<std::string> versioned;  // system-versioned tables: their current rows came, their history did not
  std::vector<std::string> sequences;  // sequences the target does not get
  std::vector<std::string> jumped_sequences;  // "name (from N)": the target goes on after the source's cache
  std::vector<std::string> lost_defaults;   // "table.column" whose default draws from a sequence not carried
  std::vector<std::string> lost_numbering;  // "table.column" whose AUTO_INCREMENT or identity is not kept
  std::vector<std::string> owners;    // roles owning the source's objects (other than the two logins)
  std::vector<std::string> grants;    // "grantee (object, ...)"
  std::vector<std::string> definers;  // accounts the views, routines, triggers and events run as
  bool any() const {
    return !views.empty() || !routines.empty() || !triggers.empty() || keys || indexes || !keyless.empty() ||
           !versioned.empty() || !sequences.empty() || !jumped_sequences.empty() || !lost_defaults.empty() || !lost_numbering.empty() ||
           !owners.empty() || !grants.empty() || !definers.empty();
  }
};

//! What a copy between engines into `tgt_engine` leaves behind of the source (PostgreSQL and
//! MySQL/MariaDB sources), read from the source's catalogue; owners that are the source's or the
//! target's login (`target_login`) are not named. Nothing for other engines or when the catalogue
//! cannot be read (logged). Never throws.
std::optional<NotCarried> count_not_carried(std::string_view src_engine, const Credentials& src_creds,
                                            const std::string& source_database, std::string_view tgt_engine,
                                            const std::string& target_login = {});

}  // namespace brenmoor::db_engines::cross_engine
