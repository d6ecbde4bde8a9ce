#include "app/restore/new_database_load.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "app/jobs/task_status.h"
#include "app/restore/lent_rights.h"
#include "app/restore/scratch_swap_mysql.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_connect.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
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

//! Who besides the panel's own account may act in a database named `target`, as the server answers it.
std::vector<db_engines::MysqlReach> others_in(const SwapServer& s, const std::string& target) {
  auto m = db_engines::open_mysql(s.conn);
  return db_engines::MysqlGrants::read(m.get()).reaching(target);
}

//! Takes back what a load cut on `name` lent there, from the accounts its journal rows name.
void take_back_cut_lending(const SwapServer& s, const std::string& name) {
  for (const auto& l : journal_open_rows(key_of(s))) {
    if (l.kind != KIND_LENT || l.name("database") != name || !journal_run_gone(l)) continue;
    const auto from = lent_accounts(l);
    auto m = db_engines::open_mysql(s.conn);
    db_engines::mysql_take_back_lent_rights(m.get(), name, from);
    journal_close(l.id, from.empty() ? "none named" : "taken back");
    spdlog::info("restore: took back what a cut load lent on {}", name);
  }
}

//! Drops the database of row `r` when it is the row's: the journal says it was made, or it carries
//! the row's own mark (made, but cut before the journal heard of it). The row is closed either way.
//! After a kill (`killed`) the row's word alone is not enough: a made database that no longer carries
//! the mark was finished, or made again by someone since, and one that another account may have
//! written since (granted while it loaded) is no longer the panel's alone: either is left with its row
//! open (throws).
void drop_if_made(const SwapServer& s, const JournalRow& r, bool killed = false) {
  const std::string name = r.name("database");
  const auto comment = mysql_schema_comment(s.conn, name);
  const bool made = r.step == "made" || r.step == "dropping";
  const bool marked = comment && *comment == NEW_DATABASE_MARK + r.token;
  if (killed && made && comment && !marked)
    throw std::runtime_error("database " + name +
                             " no longer carries the mark its journal row gave it; nothing was changed");
  if (killed && comment && (made || marked)) {
    // What a cut load lent its definers there is the journal's, not another's reach: taken back first.
    take_back_cut_lending(s, name);
    // As with a scratch, what the server's administrators may write everywhere is no reason to keep it.
    auto others = others_in(s, name);
    std::erase_if(others, [](const db_engines::MysqlReach& o) {
      return (o.beyond() & ~db_engines::MYSQL_READ_ONLY_RIGHTS) == 0;
    });
    if (!others.empty())
      throw std::runtime_error(
          "database " + name + " may have been written by " + db_engines::mysql_reach_list(others) +
          " while it loaded, so it is not provably the panel's unfinished load; nothing was "
          "changed");
  }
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

bool loads_into_new_database(const SwapServer& s, const std::string& target,
                             std::vector<std::string>& others) {
  others.clear();
  if (s.engine != db_engines::MysqlAdapter::ENGINE) return false;
  try {
    for (const auto& r : others_in(s, target))
      others.push_back(r.account + (r.through.empty() ? "" : " (" + r.through + ")"));
  } catch (const std::exception& e) {
    spdlog::warn("restore: who else may act in {} cannot be read ({}); it loads through a scratch", target, e.what());
    return false;
  }
  return others.empty();
}

void refuse_others_in_new_database(const SwapServer& s, const std::string& target) {
  const auto others = others_in(s, target);
  if (!others.empty())
    throw std::runtime_error(jobs::_task_msg(
        "Accounts {accounts} were given rights on {db} while it loaded, so what it holds is not provably the "
        "backup's alone.",
        {{"accounts", db_engines::mysql_reach_list(others)}, {"db", target}}));
}

void create_new_database(const SwapServer& s, const std::string& target,
                         const std::optional<db_engines::DatabaseProperties>& props) {
  const std::string token = util::hex_encode(util::random_bytes(6));
  // Written before the database exists: whatever a kill leaves of it, the journal names it.
  const long long id = journal_begin(
      key_of(s), s.engine, {KIND_NEW, target, token, {{"database", target}}, nlohmann::json::object()});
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
