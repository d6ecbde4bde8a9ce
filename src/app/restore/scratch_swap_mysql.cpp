#include "app/restore/scratch_swap_mysql.h"

#include "app/restore/scratch_engine.h"

#include <mysqld_error.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/jobs/task_status.h"
#include "app/restore/mysql_swap_objects.h"
#include "app/restore/restore_support.h"
#include "base/translations.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/mariadb/mysql_script_check.h"
#include "util/crypto.h"
#include "util/stopped.h"

namespace brenmoor::app::restore {

namespace ce = db_engines::cross_engine;

namespace {

using namespace mysql_objects;

using db_engines::mysql_hex_literal;
using db_engines::mysql_text_rows;

std::optional<std::string> comment_of(MYSQL* m, const std::string& name) {
  const auto rows = ce::mysql_rows(
      m, "SELECT COALESCE(SCHEMA_COMMENT, '') FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {name});
  if (rows.empty()) return std::nullopt;
  return rows[0][0].value_or("");
}

//! The tables RENAME TABLE can move (base tables, system-versioned tables, sequences).
std::vector<std::string> movable_tables(MYSQL* m, const std::string& db) {
  std::vector<std::string> out;
  for (const auto& r : ce::mysql_rows(m,
                                      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                                      "TABLE_TYPE <> 'VIEW' ORDER BY 1",
                                      {db}))
    out.push_back(r[0].value_or(""));
  return out;
}

std::string rename_list(const std::string& from, const std::vector<std::string>& tables, const std::string& to) {
  std::string out;
  for (const auto& t : tables) out += (out.empty() ? "" : ", ") + q(from) + "." + q(t) + " TO " + q(to) + "." + q(t);
  return out;
}

void create_schema(MYSQL* m, const std::string& name, const std::string& mark, const std::string& like,
                   const std::string& charset = {}, const std::string& collation = {}) {
  std::string options;
  if (charset_word(charset) && charset_word(collation)) {
    options = " CHARACTER SET " + q(charset) + " COLLATE " + q(collation);
  } else {
  const auto cs = ce::mysql_rows(
      m,
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
      "SCHEMA_NAME = ?",
      {like});
  if (!cs.empty() && cs[0][0] && cs[0][1])
    options = " CHARACTER SET " + q(*cs[0][0]) + " COLLATE " + q(*cs[0][1]);
  }
  std::string comment;
  if (!mark.empty()) {
    std::string buf(mark.size() * 2 + 1, '\0');
    buf.resize(mysql_real_escape_string(m, buf.data(), mark.data(), mark.size()));
    comment = " COMMENT '" + buf + "'";
  }
  ce::mysql_exec(m, "CREATE DATABASE " + q(name) + options + comment);
}

//! The column defaults of `target`'s tables that name `scratch` (NEXTVAL of the database's own
//! sequences: the load made them there) name `target` instead, once the tables have moved (the server
//! takes a default only over a sequence that is there). Throws for one that cannot be read so.
void defaults_as(MYSQL* m, const std::string& target, const std::string& scratch) {
  std::vector<std::pair<std::string, std::string>> changes;  // table, its ALTER COLUMN list
  for (const auto& r :
       ce::mysql_rows(m,
                      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE "
                      "TABLE_SCHEMA = ? AND INSTR(COLUMN_DEFAULT, ?) > 0 ORDER BY TABLE_NAME, ORDINAL_POSITION",
                      {target, scratch})) {
    const std::string table = r[0].value_or(""), column = r[1].value_or(""), expr = r[2].value_or("");
    const std::string as = db_engines::own_qualifier_as(expr, scratch, target);
    if (as.find(scratch) != std::string::npos)
      throw std::runtime_error(jobs::_task_msg(
          "The default of column {column} ({default}) names the database it was loaded into and cannot be "
          "given the name {db}.",
          {{"column", table + "." + column}, {"default", expr}, {"db", target}}));
    const std::string change = "ALTER COLUMN " + q(column) + " SET DEFAULT " + as;
    if (!changes.empty() && changes.back().first == table)
      changes.back().second += ", " + change;
    else
      changes.emplace_back(table, change);
  }
  for (const auto& [table, list] : changes)
    ce::mysql_exec(m, "ALTER TABLE " + q(target) + "." + q(table) + " " + list);
}

//! Moves the tables and objects of `from` into `to` (which holds none of its names).
void move_content(MYSQL* m, const std::string& from, const std::string& to) {
  auto objs = read_objects(m, from);
  objects_as(objs, from, to);
  const auto tables = movable_tables(m, from);
  drop_objects(m, from, objs, true);
  if (!tables.empty()) ce::mysql_exec(m, "RENAME TABLE " + rename_list(from, tables, to));
  defaults_as(m, to, from);
  create_objects(m, to, objs);
}

}  // namespace

void mysql_create_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark,
                         const std::string& like, const std::string& charset, const std::string& collation) {
  auto m = ce::_mysql_connect(c);
  create_schema(m.get(), name, mark, like, charset, collation);
}

bool mysql_drop_if_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark_prefix) {
  auto m = ce::_mysql_connect(c);
  const auto mark = comment_of(m.get(), name);
  if (!mark) return true;
  if (!mark->starts_with(mark_prefix)) return false;
  ce::mysql_exec(m.get(), "DROP DATABASE IF EXISTS " + q(name));
  return true;
}

bool mysql_schema_exists(const db_engines::Credentials& c, const std::string& name) {
  auto m = ce::_mysql_connect(c);
  return comment_of(m.get(), name).has_value();
}

std::pair<long long, long long> mysql_count_tables_and_rows(const db_engines::Credentials& c, const std::string& db) {
  auto m = ce::_mysql_connect(c);
  std::vector<std::string> tables;
  for (const auto& r : ce::mysql_rows(m.get(),
                                      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
                                      "TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED')",
                                      {db}))
    tables.push_back(r[0].value_or(""));
  long long rows = 0;
  constexpr std::size_t kChunk = 100;
  for (std::size_t i = 0; i < tables.size(); i += kChunk) {
    std::string sum;
    for (std::size_t k = i; k < std::min(tables.size(), i + kChunk); ++k)
      sum += (sum.empty() ? "" : " + ") + std::string("(SELECT COUNT(*) FROM ") + q(db) + "." + q(tables[k]) + ")";
    const auto res = mysql_text_rows(m.get(), "SELECT " + sum);
    rows += std::stoll(cell(res, 0, "the row count"));
  }
  return {static_cast<long long>(tables.size()), rows};
}

long long mysql_sessions_on(const db_engines::Credentials& c, const std::string& db) {
  auto m = ce::_mysql_connect(c);
  const auto rows = ce::mysql_rows(
      m.get(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()", {db});
  return rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

std::vector<std::pair<std::string, std::string>> mysql_marked_schemas(const db_engines::Credentials& c) {
  auto m = ce::_mysql_connect(c);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : ce::mysql_rows(m.get(),
                                      "SELECT SCHEMA_NAME, COALESCE(SCHEMA_COMMENT, '') FROM "
                                      "information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'brenmoor\\_%' ORDER BY 1",
                                      {}))
    out.emplace_back(r[0].value_or(""), r[1].value_or(""));
  return out;
}

void mysql_move_into_new(const db_engines::Credentials& c, const std::string& scratch, const std::string& target) {
  auto m = ce::_mysql_connect(c);
  create_schema(m.get(), target, "", scratch);
  try {
    move_content(m.get(), scratch, target);
  } catch (const std::exception& e) {
    // The new name was never there: it goes again, its tables back in the scratch first.
    const std::string cause = e.what();
    try {
      const auto back = movable_tables(m.get(), target);
      if (!back.empty()) ce::mysql_exec(m.get(), "RENAME TABLE " + rename_list(target, back, scratch));
      ce::mysql_exec(m.get(), "DROP DATABASE " + q(target));
    } catch (const std::exception& undo) {
      throw std::runtime_error(cause + "; " + undo.what());
    }
    throw std::runtime_error(cause);
  }
  ce::mysql_exec(m.get(), "DROP DATABASE " + q(scratch));
}

namespace {

//! The rows a swap adds to its saved table as it begins and once it is whole (an aside without the
//! first one is an older panel's, made by a whole swap).
constexpr const char* kBegun = "SWAP_BEGUN";
constexpr const char* kWhole = "SWAP_WHOLE";

std::atomic<int> g_lock_wait{SWAP_LOCK_WAIT_SECONDS};

//! How long the move itself may wait once the swap has had its locks: only a session that slipped in
//! between is waited for, with the target's triggers already gone.
constexpr int kMoveWaitSeconds = 2;

//! Waits for and lets go at once the locks that moving `tables` needs, while nothing has been taken
//! away yet: one LOCK TABLES of them all for writing (which waits for every session that reads or
//! writes one), then UNLOCK TABLES. No table is renamed for it: each rename costs the server a
//! durable write of its dictionary.
void wait_for_locks(MYSQL* m, const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
  std::string list;
  for (const auto& [db, names] : tables)
    for (const auto& t : names) list += (list.empty() ? "" : ", ") + q(db) + "." + q(t) + " WRITE";
  if (list.empty()) return;
  ce::mysql_exec(m, "LOCK TABLES " + list);
  ce::mysql_exec(m, "UNLOCK TABLES");
}

//! What a lock wait that ran out says. Without performance_schema (off by default) MariaDB cannot
//! tell who holds a metadata lock: the open transactions of other sessions are named instead, oldest
//! first, as the one that holds it is almost always among them.
std::string held_lock_text(MYSQL* m, const std::string& target, int seconds, const std::string& cause) {
  Rows rows;
  try {
    rows = mysql_text_rows(
        m,
        "SELECT p.ID, p.USER, p.HOST, p.DB, t.trx_started FROM information_schema.INNODB_TRX t JOIN "
        "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE p.ID <> CONNECTION_ID() "
        "ORDER BY t.trx_started, p.ID");
  } catch (const std::exception& e) {
    spdlog::warn("restore: the open transactions on the server of {} cannot be read: {}", target, e.what());
    return cause;
  }
  const base::TextValues values = {{"db", target}, {"seconds", std::to_string(seconds)}};
  if (rows.empty())
    return jobs::_task_msg(
        "Another session held a lock on a table of {db} for {seconds} s, so {db} could not be "
        "replaced. No other session has an open transaction (a LOCK TABLES or a long "
        "statement may hold the lock); ending the session that holds it lets it go "
        "through when run again.",
        values);
  constexpr std::size_t kNamed = 5;
  std::string sessions;
  for (std::size_t i = 0; i < std::min(rows.size(), kNamed); ++i) {
    const auto& r = rows[i];
    const auto at = [&](std::size_t k) { return r.size() > k ? r[k].value_or("") : std::string(); };
    base::TextValues v = {{"id", at(0)}, {"user", at(1)}, {"host", at(2)}, {"db", at(3)}, {"since", at(4)}};
    const char* text = r.size() > 3 && r[3]
                           ? "session {id} ({user}@{host}, database {db}, open since {since})"
                           : "session {id} ({user}@{host}, no database, open since {since})";
    sessions += (sessions.empty() ? "" : "; ") + jobs::_task_msg(text, v);
  }
  if (rows.size() > kNamed)
    sessions += "; " + jobs::_task_msg("{n} more", {{"n", std::to_string(rows.size() - kNamed)}});
  auto with = values;
  with["sessions"] = sessions;
  return jobs::_task_msg(
      "Another session held a lock on a table of {db} for {seconds} s, so {db} could not be "
      "replaced. Open transactions of other sessions, oldest first: {sessions}. Ending the "
      "session that holds the lock (KILL CONNECTION with its number) lets it go through when "
      "run again.",
      with);
}

//! Ends the sessions whose current schema is `db`, but this one.
void end_sessions(MYSQL* m, const std::string& db) {
  for (const auto& r : ce::mysql_rows(
           m, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()", {db})) {
    try {
      ce::mysql_exec(m, "KILL CONNECTION " + std::to_string(std::stoll(r[0].value_or("0"))));
    } catch (const std::exception& e) {
      spdlog::debug("restore: session of {} not ended: {}", db, e.what());  // gone meanwhile
    }
  }
}

//! While it lives, a stop asked for ends the statement `m` runs (KILL QUERY from a session of its own).
class StopWatch {
 public:
  StopWatch(const db_engines::Credentials& c, MYSQL* m, std::function<bool()> stop) : stop_(std::move(stop)) {
    if (!stop_) return;
    const unsigned long id = mysql_thread_id(m);
    // Its session is opened now: when the stop comes, a busy server may have no room for one.
    try {
      killer_ = ce::_mysql_connect(c);
    } catch (const std::exception& e) {
      spdlog::warn("restore: the swap's wait cannot be ended by a stop: {}", e.what());
      return;
    }
    thread_ = std::thread([this, id] {
      std::unique_lock lock(mu_);
      while (!done_) {
        if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) break;
        if (!stop_()) continue;
        fired_ = true;
        lock.unlock();
        try {
          ce::mysql_exec(killer_.get(), "KILL QUERY " + std::to_string(id));
        } catch (const std::exception& e) {
          spdlog::warn("restore: the swap's wait could not be ended: {}", e.what());
        }
        return;
      }
    });
  }
  ~StopWatch() { end(); }
  //! Stops watching; true when a stop was asked for meanwhile.
  bool end() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::function<bool()> stop_;
  ce::MysqlConn killer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

//! What one swap saved about itself, in a table of its aside schema beside the old tables, so that a
//! kill leaves all of it on the server: the schema `aside` holding what `target` had, the old
//! objects' text, where the content moved in came from, and whether the swap began ("began" row)
//! and went to its end ("whole" row). Read and written here only.
struct SavedSwap {
  std::string aside, target;
  std::string from;                 // a scratch, or the aside a put-back takes back (empty: an older panel's)
  std::vector<Object> objects;      // the old objects, as they were made in the target
  std::vector<std::string> tables;  // as read: the old tables standing in the aside (not the saved table)
  bool whole = true;                // as read: no "began" row (an older panel's, made whole) or a "whole" one

  //! The state saved in `aside` (what `target` had). Throws.
  static SavedSwap read(MYSQL* m, const std::string& aside, const std::string& target) {
    SavedSwap s{aside, target, {}, {}, {}, whole_at(m, aside)};
    // An older panel's saved table has no made_under column: its objects get the connection's settings.
    const bool made_under =
        !ce::mysql_rows(
             m,
             "SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND "
             "COLUMN_NAME = 'made_under'",
             {aside, table_of(aside)})
             .empty();
    for (const auto& r :
         mysql_text_rows(m, "SELECT kind, name, sql_mode, time_zone, definition" +
                                std::string(made_under ? ", made_under" : "") + " FROM " + s.table() +
                                " WHERE kind <> " + mysql_hex_literal(kWhole) + " ORDER BY 1, 2")) {
      if (r.size() < 5) continue;
      if (r[0] == kBegun) {
        s.from = r[1].value_or("");
        continue;
      }
      s.objects.push_back(
          {r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), r[3].value_or(""), r[4].value_or("")});
      if (r.size() > 5) read_made_under(s.objects.back(), r[5].value_or(""));
    }
    for (auto& t : movable_tables(m, aside))
      if (t != table_of(aside)) s.tables.push_back(std::move(t));
    return s;
  }
  //! Whether the swap that saved `aside` went to its end; true without a saved table. Throws.
  static bool whole_at(MYSQL* m, const std::string& aside) {
    if (!has_table(m, aside)) return true;
    const auto rows = mysql_text_rows(m, "SELECT SUM(kind = " + mysql_hex_literal(kBegun) +
                                             "), SUM(kind = " + mysql_hex_literal(kWhole) + ") FROM " +
                                             q(aside) + "." + q(table_of(aside)));
    const auto count = [&](std::size_t i) { return rows.empty() ? "0" : rows[0][i].value_or("0"); };
    return count(0) == "0" || count(1) != "0";
  }
  //! Makes the saved table in the existing `aside` with `objects` and the "began" row (naming
  //! `from`). Throws.
  void begin(MYSQL* m) const {
    ce::mysql_exec(
        m, "CREATE TABLE " + table() +
               " (kind VARCHAR(16), name VARCHAR(64), sql_mode TEXT, time_zone TEXT, definition LONGBLOB, "
               "made_under TEXT) DEFAULT CHARSET=utf8mb4");
    for (const auto& o : objects)
      ce::mysql_exec(m, "INSERT INTO " + table() + " VALUES (" + mysql_hex_literal(o.kind) + ", " +
                            mysql_hex_literal(o.name) + ", " + mysql_hex_literal(o.sql_mode) + ", " +
                            mysql_hex_literal(o.time_zone) + ", " + binary_literal(o.create) + ", " +
                            mysql_hex_literal(made_under_text(o)) + ")");
    ce::mysql_exec(
        m, "INSERT INTO " + table() + " VALUES (" + mysql_hex_literal(kBegun) + ", " + mysql_hex_literal(from) +
               ", '', '', '', '')");
    ce::mysql_exec(m, "COMMIT");
  }
  //! Adds the "whole" row: from now on the swap is finished, never undone. Throws.
  void mark_whole(MYSQL* m) const {
    ce::mysql_exec(
        m, "INSERT INTO " + table() + " VALUES (" + mysql_hex_literal(kWhole) + ", '', '', '', '', '')");
    ce::mysql_exec(m, "COMMIT");
  }

 private:
  static std::string table_of(const std::string& aside) {
    return "brenmoor_saved_" + aside.substr(aside.size() - 12);
  }
  static bool has_table(MYSQL* m, const std::string& aside) {
    return !ce::mysql_rows(
                m, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                {aside, table_of(aside)})
                .empty();
  }
  std::string table() const { return q(aside) + "." + q(table_of(aside)); }
};

//! What moves into a target: the tables of schema `from` and its objects' text as made there.
struct Incoming {
  std::string from;
  std::vector<std::string> tables;
  std::vector<Object> objects;
};

//! The exchange under both the swap and the put-back: `target`'s tables and objects go into the new
//! schema `aside` (marked `aside_mark`, its saved state written first), `in`'s into `target`; a
//! failure puts the old content back and throws. `in.from` is dropped at the end.
void exchange(const db_engines::Credentials& c, MYSQL* m, const Incoming& in, const std::string& target,
              const std::string& aside, const std::string& aside_mark,
              const std::function<bool()>& stop = {}) {
  const std::string& from = in.from;
  const auto& new_objs = in.objects;
  const auto& new_tables = in.tables;
  // RENAME TABLE carries a key of another database along to the old tables: refused before anything.
  std::string keys;
  for (const auto& r : ce::mysql_rows(m,
                                      "SELECT CONCAT(CONSTRAINT_SCHEMA, '.', TABLE_NAME, '.', CONSTRAINT_NAME) FROM "
                                      "information_schema.REFERENTIAL_CONSTRAINTS WHERE UNIQUE_CONSTRAINT_SCHEMA = ? "
                                      "AND CONSTRAINT_SCHEMA <> ? ORDER BY 1",
                                      {target, target}))
    keys += (keys.empty() ? "" : ", ") + r[0].value_or("");
  if (!keys.empty())
    throw std::runtime_error("foreign keys of other databases reference " + target + " (" + keys +
                             "); the swap would leave them on the old tables. Drop them before the restore and "
                             "re-create them after it. Nothing was changed.");
  const SavedSwap saved{aside, target, from, read_objects(m, target), {}};
  const auto& old_objs = saved.objects;
  const auto old_tables = movable_tables(m, target);
  create_schema(m, aside, aside_mark, target);
  // The old objects' text stays with the old tables: after a kill the aside schema holds all of it.
  saved.begin(m);

  // A table with triggers cannot change schema: they go first and come back after the move.
  bool moved = false;
  bool stopped = false;
  const int wait = g_lock_wait.load();
  const std::string full_wait = "SET SESSION lock_wait_timeout = " + std::to_string(wait);
  try {
    // Readers of the target queue behind a waiting RENAME: its sessions end, and no lock is waited
    // for long.
    ce::mysql_exec(m, full_wait);
    end_sessions(m, target);
    drop_objects(m, from, new_objs, true);  // no one's live database
    {
      StopWatch watch(c, m, stop);
      int waited = wait;
      try {
        wait_for_locks(m, {{target, old_tables}, {from, new_tables}});
        // The locks were free a moment ago: the triggers go and the tables move at once, and a session
        // that slipped in between is waited for briefly. A kill from here to the RENAME's end leaves
        // the target without its triggers until the start-up puts them back.
        waited = kMoveWaitSeconds;
        ce::mysql_exec(m, "SET SESSION lock_wait_timeout = " + std::to_string(waited));
        drop_objects(m, target, old_objs, true);
        std::string renames = rename_list(target, old_tables, aside);
        const std::string into = rename_list(from, new_tables, target);
        if (!into.empty()) renames += (renames.empty() ? "" : ", ") + into;
        if (!renames.empty()) ce::mysql_exec(m, "RENAME TABLE " + renames);
      } catch (const std::exception& e) {
        const unsigned err = mysql_errno(m);
        stopped = watch.end();
        if (!stopped && err == ER_LOCK_WAIT_TIMEOUT)
          throw std::runtime_error(held_lock_text(m, target, waited, e.what()));
        throw;
      }
    }
    moved = true;
    ce::mysql_exec(m, full_wait);
    defaults_as(m, target, from);
    drop_objects(m, target, old_objs, false);
    create_objects(m, target, new_objs);
    saved.mark_whole(m);
  } catch (const std::exception& e) {
    const std::string cause = e.what();
    try {
      ce::mysql_exec(m, "UNLOCK TABLES");
      ce::mysql_exec(m, full_wait);
      // Back as it was: the new tables where they came from, the old ones home, their objects re-made.
      if (moved) {
        drop_objects(m, target, new_objs, true);
        drop_objects(m, target, new_objs, false);
        std::string renames = rename_list(target, new_tables, from);
        const std::string home = rename_list(aside, old_tables, target);
        if (!home.empty()) renames += (renames.empty() ? "" : ", ") + home;
        if (!renames.empty()) ce::mysql_exec(m, "RENAME TABLE " + renames);
      }
      // Every old object back, in the order they depend on each other; the aside goes only then.
      create_objects(m, target, old_objs, true);
      ce::mysql_exec(m, "DROP DATABASE " + q(aside));
    } catch (const std::exception& undo) {
      throw std::runtime_error(cause + "; the old content could not be put back and is kept in database " +
                               aside + ": " + undo.what());
    }
    if (stopped) throw util::Stopped();
    throw std::runtime_error(cause);
  }
  // The schema itself stays: its defaults become the new content's, as a new database would have.
  const auto cs = ce::mysql_rows(
      m, "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {from});
  if (!cs.empty() && cs[0][0] && cs[0][1])
    ce::mysql_exec(m, "ALTER DATABASE " + q(target) + " CHARACTER SET " + q(*cs[0][0]) + " COLLATE " + q(*cs[0][1]));
  ce::mysql_exec(m, "DROP DATABASE " + q(from));
}

//! Swap: the scratch's tables and objects into `target`, the target's into the new schema `aside`
//! with their saved state. Cut before its RENAME, the target keeps its tables (its triggers may be
//! gone) beside an aside that holds the saved state alone; cut after it, the new content stands in
//! the target without the "whole" row. The settling at start-up undoes either.
void swap_step(const db_engines::Credentials& c, MYSQL* m, const std::string& scratch,
               const std::string& target, const std::string& aside, const std::string& aside_mark,
               const std::function<bool()>& stop) {
  Incoming in{scratch, movable_tables(m, scratch), read_objects(m, scratch)};
  objects_as(in.objects, scratch, target);
  exchange(c, m, in, target, aside, aside_mark, stop);
}

//! A put-back cut after its RENAME, finished: the content it took back from `cut.from` stands in the
//! target already and gets its objects from the text saved there; what it put aside in `cut.aside`
//! is whole from now on and `cut.from` goes. Undone instead, the target's content would be taken for
//! a cut swap's new one and dropped. Cut, it is finished again from the same state. Throws.
void finish_put_back(MYSQL* m, const SavedSwap& cut) {
  const auto back = SavedSwap::read(m, cut.from, cut.target);
  defaults_as(m, cut.target, cut.from);
  drop_objects(m, cut.target, cut.objects, false);
  create_objects(m, cut.target, back.objects, true);
  cut.mark_whole(m);
  ce::mysql_exec(m, "DROP DATABASE " + q(cut.from));
}

//! Put back: the old content `saved` holds goes into its target again; what the target holds goes
//! into the new schema `now_aside` (marked `now_aside_mark`) with its own saved state and is kept,
//! except a cut swap's new content, which was never a restored database and goes (a cut put-back is
//! finished first: both contents are someone's). A failure leaves both as they were. Cut, it leaves
//! what the swap step leaves, with `now_aside` as the aside and `saved.aside` standing until its own
//! drop; the start-up finishes or undoes it from there.
void put_back_step(const db_engines::Credentials& c, MYSQL* m, SavedSwap saved, const std::string& now_aside,
                   const std::string& now_aside_mark) {
  if (!saved.whole && !saved.tables.empty() && saved.from.starts_with(ASIDE_PREFIX) &&
      comment_of(m, saved.from) && comment_of(m, saved.target)) {
    finish_put_back(m, saved);
    saved.whole = true;
  }
  const std::string& aside = saved.aside;
  const std::string& target = saved.target;
  if (!saved.whole && saved.tables.empty() && comment_of(m, target)) {
    // Cut before its tables moved: they never left the target, which gets back what the swap had
    // dropped (its triggers).
    create_objects(m, target, saved.objects, true);
    ce::mysql_exec(m, "DROP DATABASE " + q(aside));
    return;
  }
  if (comment_of(m, target)) {
    exchange(c, m, {aside, saved.tables, saved.objects}, target, now_aside, now_aside_mark);
    if (!saved.whole) ce::mysql_exec(m, "DROP DATABASE IF EXISTS " + q(now_aside));
    return;
  }
  create_schema(m, target, "", aside);
  try {
    if (!saved.tables.empty()) ce::mysql_exec(m, "RENAME TABLE " + rename_list(aside, saved.tables, target));
    create_objects(m, target, saved.objects);
  } catch (const std::exception& e) {
    const std::string cause = e.what();
    try {
      const auto back = movable_tables(m, target);
      if (!back.empty()) ce::mysql_exec(m, "RENAME TABLE " + rename_list(target, back, aside));
      ce::mysql_exec(m, "DROP DATABASE " + q(target));
    } catch (const std::exception& undo) {
      throw std::runtime_error(cause + "; " + undo.what());
    }
    throw std::runtime_error(cause);
  }
  ce::mysql_exec(m, "DROP DATABASE " + q(aside));
}

}  // namespace

void mysql_swap(const db_engines::Credentials& c, const std::string& scratch, const std::string& target,
                const std::string& aside, const std::string& aside_mark, const std::function<bool()>& stop) {
  auto conn = ce::_mysql_connect(c);
  swap_step(c, conn.get(), scratch, target, aside, aside_mark, stop);
}

int _set_swap_lock_wait_seconds(int seconds) { return g_lock_wait.exchange(seconds); }

bool mysql_swap_whole(const db_engines::Credentials& c, const std::string& aside) {
  if (aside.size() < 12) throw std::invalid_argument("Invalid database name");
  auto conn = ce::_mysql_connect(c);
  return SavedSwap::whole_at(conn.get(), aside);
}

void mysql_put_back(const db_engines::Credentials& c, const std::string& aside, const std::string& target,
                    const std::string& now_aside, const std::string& now_aside_mark) {
  if (aside.size() < 12) throw std::invalid_argument("Invalid database name");
  auto conn = ce::_mysql_connect(c);
  put_back_step(c, conn.get(), SavedSwap::read(conn.get(), aside, target), now_aside, now_aside_mark);
}

}  // namespace brenmoor::app::restore

namespace brenmoor::app::restore {

namespace {

// A session that holds a server-wide named lock of the scratch's name for as long as the run lives.
class MysqlClaim : public ScratchClaim {
 public:
  MysqlClaim(ce::MysqlConn c, std::string name) : conn_(std::move(c)), name_(std::move(name)) {}
  // Let go before the session closes: the server ends a closed session in its own time, and a sweep
  // or run that asks at once would still find the name taken.
  ~MysqlClaim() override {
    try {
      ce::mysql_rows(conn_.get(), "SELECT RELEASE_LOCK(?)", {name_});
    } catch (const std::exception&) {
      // The session is gone already, and its lock with it.
    }
  }

 private:
  ce::MysqlConn conn_;
  std::string name_;
};

class MysqlScratch : public ScratchEngine {
 public:
  std::unique_ptr<ScratchClaim> claim(const SwapServer& s, const std::string& scratch) const override {
    return claim_of(s, scratch);
  }
  bool claimed(const SwapServer& s, const std::string& scratch) const override {
    auto m = ce::_mysql_connect(s.conn);
    const auto got = ce::mysql_rows(m.get(), "SELECT IS_USED_LOCK(?)", {scratch});
    return got.empty() || got[0][0].has_value();
  }
  long long sessions_on(const SwapServer& s, const std::string& db) const override {
    return mysql_sessions_on(s.conn, db);
  }
  void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark, const std::string& like,
                     const std::optional<db_engines::DatabaseProperties>& props,
                     std::vector<std::string>&) const override {
    if (props)
      mysql_create_marked(s.conn, scratch, mark, like, props->charset, props->collation);
    else
      mysql_create_marked(s.conn, scratch, mark, like);
  }
  bool drop_if_marked(const SwapServer& s, const std::string& name, const std::string& mark_prefix,
                      std::string&) const override {
    return mysql_drop_if_marked(s.conn, name, mark_prefix);
  }
  bool exists(const SwapServer& s, const std::string& db) const override { return mysql_schema_exists(s.conn, db); }
  std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const override {
    return mysql_count_tables_and_rows(s.conn, db);
  }
  bool swap(const SwapServer& s, const std::string& scratch, const std::string& target, const std::string& aside,
            const std::string& aside_mark) const override {
    if (!mysql_schema_exists(s.conn, target)) {
      mysql_move_into_new(s.conn, scratch, target);
      return false;
    }
    mysql_swap(s.conn, scratch, target, aside, aside_mark, s.stop);
    return true;
  }
  void settle_killed_runs(const SwapServer& s) const override {
    db_engines::sweep_mysql_load_logins(s.conn);
    for (const auto& [name, mark] : mysql_marked_schemas(s.conn)) {
      if (!mark.starts_with(ASIDE_MARK) || !name.starts_with(ASIDE_PREFIX)) continue;
      const std::string target = mark.substr(std::string_view(ASIDE_MARK).size());
      try {
        if (settle_step(s, name, target))
          spdlog::warn("restore: the swap into {} that a kill cut short was undone", target);
      } catch (const std::exception& e) {
        spdlog::warn("restore: the swap into {} that a kill cut short stays as {}: {}", target, name, e.what());
      }
    }
  }
  //! The aside holds a table per old table: dropping them all is not the job's to wait for.
  bool drops_aside_later() const override { return true; }
  void drop_aside(const SwapServer& s, const std::string& aside) const override {
    mysql_drop_if_marked(s.conn, aside, ASIDE_MARK);
  }
  std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const override {
    return mysql_marked_schemas(s.conn);
  }
  std::string put_back(const SwapServer& s, const std::string& aside) const override {
    std::optional<std::string> target;
    for (const auto& [name, mark] : mysql_marked_schemas(s.conn))
      if (name == aside && mark.starts_with(ASIDE_MARK)) target = mark.substr(std::string_view(ASIDE_MARK).size());
    if (!target || !aside.starts_with(ASIDE_PREFIX))
      throw std::runtime_error("database " + aside + " is not an old content the panel put aside");
    put_back_claimed(s, aside, *target);
    return *target;
  }

 private:
  //! The claim on `scratch`; nothing when another session holds it. Throws.
  static std::unique_ptr<ScratchClaim> try_claim(const SwapServer& s, const std::string& scratch) {
    auto m = ce::_mysql_connect(s.conn);
    // An idle session is ended after wait_timeout (8 h by default); a load may take longer.
    ce::mysql_exec(m.get(), "SET SESSION wait_timeout = 31536000");
    const auto got = ce::mysql_rows(m.get(), "SELECT GET_LOCK(?, 0)", {scratch});
    if (got.empty() || got[0][0].value_or("") != "1") return nullptr;
    return std::make_unique<MysqlClaim>(std::move(m), scratch);
  }
  static std::unique_ptr<ScratchClaim> claim_of(const SwapServer& s, const std::string& scratch) {
    auto held = try_claim(s, scratch);
    if (!held) throw std::runtime_error("the scratch database " + scratch + " is claimed by another session");
    return held;
  }
  //! Settle at start-up: the aside `aside` of `target`, unless a live session claims it (a run, a
  //! put-back under way, another panel's sweep), is read from its saved state; a cut swap is undone
  //! by the put-back step (the target as it was before the run), a whole one is left to be dropped or
  //! put back. True when it undid one. Cut, it leaves what the put-back step leaves. Throws.
  static bool settle_step(const SwapServer& s, const std::string& aside, const std::string& target) {
    // Held while it is undone: two undoing one swap at once would each take the other's tables.
    const auto held = try_claim(s, SCRATCH_PREFIX + aside.substr(std::string_view(ASIDE_PREFIX).size()));
    if (!held || mysql_swap_whole(s.conn, aside)) return false;
    put_back_claimed(s, aside, target);
    return true;
  }
  //! What stands under the name now is kept aside in its turn: putting back destroys nothing. That
  //! aside is claimed as a run's is, so no sweep takes it for a cut swap while it is being made.
  static void put_back_claimed(const SwapServer& s, const std::string& aside, const std::string& target) {
    const std::string next = new_scratch_name();
    const auto held = claim_of(s, next);
    mysql_put_back(s.conn, aside, target, aside_name_for(next), std::string(ASIDE_MARK) + target);
  }
};

}  // namespace

const ScratchEngine& mysql_scratch_engine() {
  static const MysqlScratch e;
  return e;
}

}  // namespace brenmoor::app::restore
