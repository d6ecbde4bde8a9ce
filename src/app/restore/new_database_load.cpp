#include "app/restore/new_database_load.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "app/restore/scratch_swap_mysql.h"
#include "db_engines/mariadb/mysql.h"
#include "util/crypto.h"

namespace brenmoor::app::restore {

namespace {

std::string key_of(const SwapServer& s) { return journal_server_key(s.engine, s.conn); }

//! The open new-database row of a live run of this process that names `target`.
std::optional<JournalRow> own_row(const SwapServer& s, const std::string& target) {
  for (auto& r : journal_open_rows(key_of(s)))
    if (r.kind == KIND_NEW && r.name("database") == target && !journal_run_gone(r)) return r;
  return std::nullopt;
}

//! Drops the database of row `r` when it is the row's: the journal says it was made, or it carries
//! the row's own mark (made, but cut before the journal heard of it). The row is closed either way.
//! After a kill (`killed`) the row's word alone is not enough: a made database that no longer carries
//! the mark was finished, or made again by someone since, and is left with its row open (throws).
void drop_if_made(const SwapServer& s, const JournalRow& r, bool killed = false) {
  const std::string name = r.name("database");
  const auto comment = mysql_schema_comment(s.conn, name);
  const bool made = r.step == "made" || r.step == "dropping";
  const bool marked = comment && *comment == NEW_DATABASE_MARK + r.token;
  if (killed && made && comment && !marked)
    throw std::runtime_error("database " + name +
                             " no longer carries the mark its journal row gave it; nothing was changed");
  if (!comment || (!made && !marked)) {
    if (comment)
      spdlog::warn("restore: database {} was not made by the restore that planned it; it is left alone",
                   name);
    journal_close(r.id, "not made");
    return;
  }
  journal_step(r.id, "dropping");
  mysql_drop_schema(s.conn, name);
  journal_close(r.id, "dropped");
}

}  // namespace

bool loads_into_new_database(const SwapServer& s) { return s.engine == db_engines::MysqlAdapter::ENGINE; }

void create_new_database(const SwapServer& s, const std::string& target,
                         const std::optional<db_engines::DatabaseProperties>& props) {
  const std::string token = util::hex_encode(util::random_bytes(6));
  // Written before the database exists: whatever a kill leaves of it, the journal names it.
  const long long id =
      journal_begin(key_of(s), s.engine, {KIND_NEW, target, token, {{"database", target}}, {}});
  try {
    const bool own = props && props->engine == s.engine;
    // No IF NOT EXISTS: a database of that name made since the run looked is refused, never loaded into.
    mysql_create_marked(s.conn, target, NEW_DATABASE_MARK + token, "", own ? props->charset : "",
                        own ? props->collation : "");
    journal_step(id, "made");
  } catch (...) {
    try {
      if (const auto row = journal_row(id)) drop_if_made(s, *row);
    } catch (const std::exception& ex) {
      spdlog::warn("restore: the new database {} stays for the next start: {}", target, ex.what());
      _journal_let_go_naming(target);
    }
    throw;
  }
}

bool drop_new_database(const SwapServer& s, const std::string& target, std::string& why) {
  try {
    const auto row = own_row(s, target);
    if (!row) {
      if (!mysql_schema_exists(s.conn, target)) return true;  // never made
      why = "database " + target + " is not a new database the panel's journal names for this run";
      return false;
    }
    drop_if_made(s, *row);
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    _journal_let_go_naming(target);  // the next sweep's
    return false;
  }
}

void keep_new_database(const SwapServer& s, const std::string& target) {
  const auto row = own_row(s, target);
  if (!row) throw std::runtime_error("database " + target + " is not a new database of this run");
  journal_close(row->id, "kept");
}

void settle_new_database(const SwapServer& s, const JournalRow& r) {
  drop_if_made(s, r, true);
  spdlog::info("restore: settled the unfinished new database {}", r.name("database"));
}

}  // namespace brenmoor::app::restore
