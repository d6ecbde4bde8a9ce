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

//! What the table copy does not carry, as the source database holds it: views (and materialised
//! views), routines (functions, procedures, MariaDB events), triggers, keys and constraints (the
//! primary keys the target does not get among them), and indexes that no key makes.
struct NotCarried {
  long long views = 0, routines = 0, triggers = 0, keys = 0, indexes = 0;
  std::vector<std::string> keyless;  // the tables whose primary key the target does not get
  bool any() const { return views || routines || triggers || keys || indexes; }
};

//! The source's count of what a copy between engines into `tgt_engine` leaves behind (PostgreSQL and
//! MySQL/MariaDB sources); nothing for other engines or when the catalogue cannot be read (logged).
//! Never throws.
std::optional<NotCarried> count_not_carried(std::string_view src_engine, const Credentials& src_creds,
                                            const std::string& source_database, std::string_view tgt_engine);

}  // namespace brenmoor::db_engines::cross_engine
