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
#include <set>
#include <stdexcept>

#include "app/jobs/task_status.h"
#include "app/restore/mysql_swap_objects.h"
#include "app/restore/restore_support.h"
#include "base/translations.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/mariadb/mysql_code_objects.h"
#include "db_engines/mariadb/mysql_grant_reach.h"
#include "db_engines/mariadb/mysql_load_login.h"
#include "db_engines/mariadb/mysql_query.h"
#include "db_engines/mariadb/mysql_script_check.h"
#include "db_engines/preflight.h"
#include "util/crypto.h"
#include "util/stage_clock.h"
#include "util/stopped.h"
#include "util/text.h"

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

}  // namespace

void mysql_create_marked(const db_engines::Credentials& c, const std::string& name, const std::string& mark,
                         const std::string& like, const std::string& charset, const std::string& collation) {
  auto m = ce::_mysql_connect(c);
  create_schema(m.get(), name, mark, like, charset, collation);
}

bool mysql_schema_exists(const db_engines::Credentials& c, const std::string& name) {
  return mysql_schema_comment(c, name).has_value();
}

std::optional<std::string> mysql_schema_comment(const db_engines::Credentials& c, const std::string& name) {
  auto m = ce::_mysql_connect(c);
  return comment_of(m.get(), name);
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

namespace {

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

void end_sessions(MYSQL* m, const std::string& db) { db_engines::mysql_end_sessions_in(m, db); }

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

//! One side of an exchange as the journal keeps it: the tables and the objects' text, every text in
//! hex (a definition is bytes in the character set it was written in).
struct Side {
  std::vector<std::string> tables;
  std::vector<Object> objects;
  //! The view definers lent what making views asks (MYSQL_VIEW_MAKING_RIGHTS, those of it they lack)
  //! on the target while its views are made: granted only the name the database had, none on the
  //! target's. Taken back from them alone, those rights alone.
  std::vector<db_engines::LentRight> lend;

  nlohmann::json to_json() const {
    nlohmann::json t = nlohmann::json::array(), o = nlohmann::json::array();
    for (const auto& n : tables) t.push_back(util::hex_encode(n));
    for (const auto& x : objects)
      o.push_back({x.kind, util::hex_encode(x.name), util::hex_encode(x.sql_mode), util::hex_encode(x.time_zone),
                   util::hex_encode(x.create), util::hex_encode(made_under_text(x))});
    nlohmann::json out = {{"tables", t}, {"objects", o}};
    for (const auto& l : lend)
      out["lend"].push_back({util::hex_encode(l.user), util::hex_encode(l.host), l.rights});
    return out;
  }
  static Side of(const nlohmann::json& j) {
    Side s;
    if (!j.is_object()) return s;
    const auto text = [](const nlohmann::json& v) {
      auto bytes = v.is_string() ? util::hex_decode(v.get<std::string>()) : std::nullopt;
      if (!bytes) throw std::runtime_error("the journal's record of a swap cannot be read");
      return *bytes;
    };
    for (const auto& t : j.value("tables", nlohmann::json::array())) s.tables.push_back(text(t));
    for (const auto& o : j.value("objects", nlohmann::json::array())) {
      if (!o.is_array() || o.size() != 6 || !o[0].is_string()) throw std::runtime_error("a saved object cannot be read");
      Object x{o[0].get<std::string>(), text(o[1]), text(o[2]), text(o[3]), text(o[4])};
      read_made_under(x, text(o[5]));
      s.objects.push_back(std::move(x));
    }
    for (const auto& a : j.value("lend", nlohmann::json::array())) {
      // A swap journalled by an older panel names the accounts alone: it lent what a view's making asks.
      if (!a.is_array() || (a.size() != 2 && a.size() != 3) || (a.size() == 3 && !a[2].is_string()) ||
          (a.size() == 3 && a[2].get<std::string>() != db_engines::MYSQL_VIEW_MAKING_RIGHTS &&
           a[2].get<std::string>() != "SELECT" && a[2].get<std::string>() != "EXECUTE"))
        throw std::runtime_error("a saved definer cannot be read");
      s.lend.push_back({text(a[0]), text(a[1]),
                        a.size() == 3 ? a[2].get<std::string>() : db_engines::MYSQL_VIEW_MAKING_RIGHTS});
    }
    return s;
  }
};

//! How many of `tables` stand in `db`.
std::size_t standing(MYSQL* m, const std::string& db, const std::vector<std::string>& tables) {
  const auto now = movable_tables(m, db);
  return static_cast<std::size_t>(std::count_if(tables.begin(), tables.end(), [&](const std::string& t) {
    return std::find(now.begin(), now.end(), t) != now.end();
  }));
}

//! Whether `db` holds no table, view, routine, event or trigger.
bool holds_nothing(MYSQL* m, const std::string& db) {
  return comment_of(m, db) && movable_tables(m, db).empty() && read_object_texts(m, db).empty();
}

//! Whether InnoDB's own list of foreign keys shows that no table outside `target` references one of
//! its tables; false where that list cannot say it (it cannot be read without PROCESS, or the name is
//! one the server spells otherwise in it). Only InnoDB keeps foreign keys, so where it answers, its
//! answer is the whole server's; it is read in a moment where the standard view opens every table.
bool no_outside_keys_by_innodb(MYSQL* m, const std::string& target) {
  // Letters, digits and `_` are the only bytes InnoDB keeps as they are in its names ("db/table").
  if (target.empty() ||
      !std::all_of(target.begin(), target.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
    return false;
  const bool fold = db_engines::mysql_folds_table_names(m);
  const std::string prefix = (fold ? util::lower_ascii(target) : target) + "/";
  const std::string n = std::to_string(prefix.size());
  const std::string lit = mysql_hex_literal(prefix);
  const std::string ref = fold ? "LOWER(LEFT(REF_NAME, " + n + "))" : "LEFT(REF_NAME, " + n + ")";
  const std::string from = fold ? "LOWER(LEFT(FOR_NAME, " + n + "))" : "LEFT(FOR_NAME, " + n + ")";
  try {
    return mysql_text_rows(m, "SELECT 1 FROM information_schema.INNODB_SYS_FOREIGN WHERE CAST(" + ref +
                                  " AS BINARY) = CAST(" + lit + " AS BINARY) AND CAST(" + from +
                                  " AS BINARY) <> CAST(" + lit + " AS BINARY) LIMIT 1")
        .empty();
  } catch (const std::exception& e) {
    spdlog::info("restore {}: InnoDB's list of foreign keys cannot be read ({}); the standard view is asked",
                 target, e.what());
    return false;
  }
}

//! RENAME TABLE carries a key of another database along to the old tables: refused before anything.
void refuse_foreign_keys(MYSQL* m, const std::string& target) {
  if (no_outside_keys_by_innodb(m, target)) return;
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
}

//! The RENAME TABLE that moves `out` from the target into the aside and `in` from `from` into the
//! target, or "" when there is nothing to move.
std::string exchange_renames(const Exchange& x, const Side& in, const Side& out) {
  std::string renames = rename_list(x.target, out.tables, x.aside);
  const std::string into = rename_list(x.from, in.tables, x.target);
  if (!into.empty()) renames += (renames.empty() ? "" : ", ") + into;
  return renames.empty() ? "" : "RENAME TABLE " + renames;
}

//! The move's wait: the target's sessions ended, then every table moved in one RENAME. A RENAME takes
//! every table's lock before it moves any, so waiting in it changes nothing until all are had. Only
//! where the target has triggers (a table with triggers cannot change schema) is something taken away
//! before the RENAME: then the locks of every table are waited for first, while nothing is gone yet,
//! the triggers dropped, and the tables moved at once. A stop or a lock that is not had in time ends
//! it before the RENAME. Each phase's time goes to the log.
void move_tables(const db_engines::Credentials& c, MYSQL* m, const Exchange& x, const Side& in, const Side& out,
                 const std::function<bool()>& stop) {
  util::StageClock clock;
  const int wait = g_lock_wait.load();
  ce::mysql_exec(m, "SET SESSION lock_wait_timeout = " + std::to_string(wait));
  // Readers of the target queue behind a waiting RENAME: its sessions end, and no lock is waited for long.
  if (x.replaced) end_sessions(m, x.target);
  clock.mark("sessions ended");
  drop_objects(m, x.from, in.objects, true);  // no one's live database
  const bool triggers_first = std::any_of(out.objects.begin(), out.objects.end(),
                                          [](const Object& o) { return o.kind == "TRIGGER"; });
  StopWatch watch(c, m, stop);
  int waited = wait;
  try {
    if (triggers_first) {
      // Opening thousands of tables for a LOCK TABLES costs seconds: paid only where it keeps the
      // target's triggers until every lock is free.
      wait_for_locks(m, {{x.target, out.tables}, {x.from, in.tables}});
      clock.mark("locks waited for");
      // The locks were free a moment ago: the triggers go and the tables move at once, and a session
      // that slipped in between is waited for briefly.
      waited = kMoveWaitSeconds;
      ce::mysql_exec(m, "SET SESSION lock_wait_timeout = " + std::to_string(waited));
      drop_objects(m, x.target, out.objects, true);
      clock.mark("triggers dropped");
    }
    if (const auto rename = exchange_renames(x, in, out); !rename.empty()) ce::mysql_exec(m, rename);
    clock.mark("RENAME TABLE of " + std::to_string(in.tables.size() + out.tables.size()) + " tables");
  } catch (const std::exception& e) {
    const unsigned err = mysql_errno(m);
    try {
      ce::mysql_exec(m, "UNLOCK TABLES");
    } catch (const std::exception&) {
      // The session is gone: so are its locks.
    }
    if (watch.end()) throw util::Stopped();
    if (err == ER_LOCK_WAIT_TIMEOUT) throw std::runtime_error(held_lock_text(m, x.target, waited, e.what()));
    throw;
  }
  spdlog::info("restore {}: swap stages of the move: {}", x.target, clock.text());
}

//! A name that held nothing before the swap was made empty for it: a table or object in it that did
//! not come in with the move was put there by someone else meanwhile, and would pass as the
//! restored content's. Throws naming them.
void refuse_strangers_in_room(MYSQL* m, const std::string& target, const Side& in) {
  std::string strangers;
  for (const auto& t : movable_tables(m, target))
    if (std::find(in.tables.begin(), in.tables.end(), t) == in.tables.end()) strangers += (strangers.empty() ? "" : ", ") + t;
  for (const auto& o : read_object_texts(m, target))
    if (std::none_of(in.objects.begin(), in.objects.end(),
                     [&](const Object& mine) { return mine.kind == o.kind && mine.name == o.name; }))
      strangers += (strangers.empty() ? "" : ", ") + o.kind + " " + o.name;
  if (!strangers.empty())
    throw std::runtime_error("database " + target + " holds " + strangers +
                             ", which another session made there while the restore made it; they are not the "
                             "backup's");
}

//! After the move: the defaults and objects of the incoming content made in the target, the
//! outgoing ones gone from it, the target's character set the incoming one's, `from` dropped.
//! Each part may run again over what an earlier run left.
void complete_in_target(MYSQL* m, const Exchange& x, const Side& in, const Side& out) {
  util::StageClock clock;
  ce::mysql_exec(m, "SET SESSION lock_wait_timeout = " + std::to_string(g_lock_wait.load()));
  if (!x.replaced) refuse_strangers_in_room(m, x.target, in);
  defaults_as(m, x.target, x.from);
  clock.mark("defaults");
  drop_objects(m, x.target, out.objects, false);
  {
    // What was lent for the views' making is taken back on every path; a run cut meanwhile comes
    // here again from the journal, which holds whom it lent to.
    struct TakeBack {
      MYSQL* m;
      const Exchange& x;
      const Side& in;
      ~TakeBack() { db_engines::mysql_lend_for_views(m, x.target, in.lend, false); }
    } take_back{m, x, in};
    db_engines::mysql_lend_for_views(m, x.target, in.lend, true);
    create_objects(m, x.target, in.objects, true);
  }
  clock.mark("objects");
  // The schema itself stays: its defaults become the incoming content's, as a new database would have.
  const auto cs = ce::mysql_rows(
      m, "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
      {x.from});
  if (!cs.empty() && cs[0][0] && cs[0][1])
    ce::mysql_exec(m, "ALTER DATABASE " + q(x.target) + " CHARACTER SET " + q(*cs[0][0]) + " COLLATE " + q(*cs[0][1]));
  // A database no journal row named keeps what did not move (its saved texts), for people to read.
  if (!x.unrecorded || holds_nothing(m, x.from)) ce::mysql_exec(m, "DROP DATABASE IF EXISTS " + q(x.from));
  clock.mark("character set and the emptied copy");
  spdlog::info("restore {}: swap stages of the completion: {}", x.target, clock.text());
}

//! The tables of `db`, a database no journal row names, that a put-back moves: every one but the
//! saved texts an older panel kept there, which are never run. One holding a view, routine, event or
//! trigger, or a default that names it, is refused: moving it would make an object from its text.
Side unrecorded_side(MYSQL* m, const std::string& db) {
  std::string objects;
  for (const auto& o : read_object_texts(m, db)) objects += (objects.empty() ? "" : ", ") + o.kind + " " + o.name;
  if (!objects.empty())
    throw std::runtime_error("database " + db + " holds " + objects +
                             ", which a put-back would have to make again from its text; drop or move them by hand "
                             "first. Nothing was changed.");
  if (!ce::mysql_rows(m, "SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND INSTR(COLUMN_DEFAULT, ?) > 0",
                      {db, db})
           .empty())
    throw std::runtime_error("a column default in " + db + " names the database itself; nothing was changed.");
  Side side;
  for (auto& t : movable_tables(m, db))
    if (!t.starts_with("brenmoor_saved_")) side.tables.push_back(std::move(t));
  if (side.tables.empty()) throw std::runtime_error("database " + db + " holds no table to put back; nothing was changed.");
  return side;
}

//! Before the move: the target's triggers back (the move drops them first), and the room the
//! exchange made gone while it holds nothing.
void undo_before_move(MYSQL* m, const Exchange& x, const Side& out) {
  if (x.replaced) {
    create_objects(m, x.target, out.objects, true);
    if (comment_of(m, x.aside) && movable_tables(m, x.aside).empty())
      ce::mysql_exec(m, "DROP DATABASE " + q(x.aside));
  } else if (holds_nothing(m, x.target)) {
    ce::mysql_exec(m, "DROP DATABASE " + q(x.target));
  }
}

//! After a move whose completion failed at once: the incoming objects gone, every table back where
//! it came from, the target's own objects made again.
void move_back(MYSQL* m, const Exchange& x, const Side& in, const Side& out) {
  drop_objects(m, x.target, in.objects, true);
  drop_objects(m, x.target, in.objects, false);
  std::string renames = rename_list(x.target, in.tables, x.from);
  const std::string home = rename_list(x.aside, out.tables, x.target);
  if (!home.empty()) renames += (renames.empty() ? "" : ", ") + home;
  if (!renames.empty()) ce::mysql_exec(m, "RENAME TABLE " + renames);
  undo_before_move(m, x, out);
}

}  // namespace

int _set_swap_lock_wait_seconds(int seconds) { return g_lock_wait.exchange(seconds); }

void mysql_drop_schema(const db_engines::Credentials& c, const std::string& name) {
  auto m = ce::_mysql_connect(c);
  end_sessions(m.get(), name);
  ce::mysql_exec(m.get(), "DROP DATABASE IF EXISTS " + q(name));
}

namespace {

//! Who besides the panel's own login and the server's administrators (what they hold there they hold on
//! every database) reaches `name`, a name of the panel's own: anyone there is one too many.
std::vector<db_engines::MysqlReach> others_in_own(const db_engines::MysqlGrants& grants, const std::string& name) {
  return db_engines::mysql_beyond_everywhere(grants.reaching(name));
}

class MysqlScratch : public ScratchEngine {
 public:
  void create_marked(const SwapServer& s, const std::string& scratch, const std::string& mark, const std::string& like,
                     const std::optional<db_engines::DatabaseProperties>& props,
                     std::vector<std::string>&) const override {
    if (props)
      mysql_create_marked(s.conn, scratch, mark, like, props->charset, props->collation);
    else
      mysql_create_marked(s.conn, scratch, mark, like);
  }
  // What a load cut while it lent a definer rights there left is the journal's lent row's to take back.
  void drop(const SwapServer& s, const std::string& name) const override { mysql_drop_schema(s.conn, name); }
  //! Tries the usual shape, then the others, each with fresh random parts, from one read of the grants.
  std::string own_name(const SwapServer& s, const std::string& target) const override {
    auto m = ce::_mysql_connect(s.conn);
    const auto grants = db_engines::MysqlGrants::read(m.get());
    std::vector<db_engines::MysqlReach> seen;
    for (std::size_t shape = 0; shape < std::size(OWN_NAME_SHAPES); ++shape)
      for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string scratch = new_scratch_name(shape);
        auto reach = others_in_own(grants, scratch);
        for (auto& r : others_in_own(grants, aside_name_for(scratch))) reach.push_back(r);
        if (reach.empty()) {
          if (!seen.empty())
            spdlog::info("restore {}: {} reach the panel's usual names on this server; its copy is {}",
                         target, db_engines::mysql_reach_list(seen), scratch);
          return scratch;
        }
        for (auto& r : reach) {
          const auto known =
              std::find_if(seen.begin(), seen.end(), [&](const auto& o) { return o.account == r.account; });
          if (known == seen.end())
            seen.push_back(std::move(r));
          else if (known->through.find(r.through) == std::string::npos)
            known->through += ", " + r.through;  // what reaches its other names too
        }
      }
    throw db_engines::PreflightError(
        "reached_name",
        jobs::_task_msg("Every name the panel could give its copy of {db} on this server is reached by other "
                        "accounts: {accounts}. The panel loads only where nobody but itself and the server's "
                        "administrators (accounts with rights on every database) can act; nothing was made.",
                        {{"db", target}, {"accounts", db_engines::mysql_reach_list(seen)}}));
  }
  void refuse_others_in_own(const SwapServer& s, const std::string& name,
                            const std::string& target) const override {
    auto m = ce::_mysql_connect(s.conn);
    const auto reach = others_in_own(db_engines::MysqlGrants::read(m.get()), name);
    if (!reach.empty())
      throw db_engines::PreflightError(
          "reached_name",
          jobs::_task_msg(
              "Accounts {accounts} may act in {name}, the panel's own database for {db}: nobody but the "
              "panel and the server's administrators (accounts with rights on every database) may reach "
              "what it loads or sets aside, so it is not used.",
              {{"accounts", db_engines::mysql_reach_list(reach)}, {"name", name}, {"db", target}}));
  }
  bool exists(const SwapServer& s, const std::string& db) const override { return mysql_schema_exists(s.conn, db); }
  std::pair<long long, long long> count_tables_and_rows(const SwapServer& s, const std::string& db) const override {
    return mysql_count_tables_and_rows(s.conn, db);
  }
  nlohmann::json read_side(const SwapServer& s, const std::string& db, const std::string& as) const override {
    auto m = ce::_mysql_connect(s.conn);
    if (db == as) {
      const auto t0 = std::chrono::steady_clock::now();
      refuse_foreign_keys(m.get(), db);
      spdlog::info("restore {}: swap stages of the reading: foreign keys of other databases looked for in {:.2f} s", db,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Each text as the server keeps it: under its own name the source's own qualifiers stay as written.
    Side side{movable_tables(m.get(), db), read_object_texts(m.get(), db), {}};
    if (db != as) {
      objects_as(side.objects, db, as);
      side.lend = db_engines::mysql_view_definers_to_lend(m.get(), db, as);
    }
    return side.to_json();
  }
  //! Whoever could write the leftover beyond what it may write in the target would have its tables
  //! made the target's content: refused, naming them, as a PostgreSQL leftover of another owner is.
  nlohmann::json read_unrecorded_side(const SwapServer& s, const std::string& db,
                                      const std::string& target) const override {
    auto m = ce::_mysql_connect(s.conn);
    const auto grants = db_engines::MysqlGrants::read(m.get());
    const auto in_target = grants.reaching(target);
    auto others = grants.reaching(db);
    std::erase_if(others, [&](const db_engines::MysqlReach& o) {
      db_engines::MysqlRights there = 0;
      for (const auto& t : in_target)
        if (t.account == o.account) there = t.rights;
      return (o.rights & ~there & ~db_engines::MYSQL_READ_ONLY_RIGHTS) == 0;
    });
    if (!others.empty())
      throw std::runtime_error("database " + db + " could have been written by " +
                               db_engines::mysql_reach_list(others) + ", who may not write " + target +
                               " so: putting it back would make what they wrote " + target +
                               "'s content; nothing was changed");
    return unrecorded_side(m.get(), db).to_json();
  }
  void make_room(const SwapServer& s, const Exchange& x) const override {
    auto m = ce::_mysql_connect(s.conn);
    if (x.replaced)
      create_schema(m.get(), x.aside, std::string(ASIDE_MARK) + x.target, x.target);
    else
      create_schema(m.get(), x.target, "", x.from);
  }
  void move(const SwapServer& s, const Exchange& x) const override {
    auto m = ce::_mysql_connect(s.conn);
    move_tables(s.conn, m.get(), x, Side::of(x.incoming), Side::of(x.outgoing), s.stop);
  }
  //! Every table stands either where it came from or where it went (one RENAME moves them all).
  Moved moved(const SwapServer& s, const Exchange& x) const override {
    auto m = ce::_mysql_connect(s.conn);
    const Side in = Side::of(x.incoming), out = Side::of(x.outgoing);
    const std::size_t from = standing(m.get(), x.from, in.tables), into = standing(m.get(), x.target, in.tables);
    const std::size_t home = standing(m.get(), x.target, out.tables);
    const std::size_t away = x.replaced ? standing(m.get(), x.aside, out.tables) : 0;
    if (from == in.tables.size() && home == out.tables.size()) return Moved::no;
    if (from == 0 && into == in.tables.size() && away == out.tables.size()) return Moved::yes;
    return Moved::unclear;
  }
  void complete(const SwapServer& s, const Exchange& x) const override {
    auto m = ce::_mysql_connect(s.conn);
    complete_in_target(m.get(), x, Side::of(x.incoming), Side::of(x.outgoing));
  }
  void undo_moved(const SwapServer& s, const Exchange& x) const override {
    auto m = ce::_mysql_connect(s.conn);
    move_back(m.get(), x, Side::of(x.incoming), Side::of(x.outgoing));
  }
  void undo_unmoved(const SwapServer& s, const Exchange& x, bool) const override {
    auto m = ce::_mysql_connect(s.conn);
    undo_before_move(m.get(), x, Side::of(x.outgoing));
  }
  //! The aside holds a table per old table: dropping them all is not the job's to wait for.
  bool drops_aside_later() const override { return true; }
  std::vector<std::pair<std::string, std::string>> marked(const SwapServer& s) const override {
    return mysql_marked_schemas(s.conn);
  }
  std::string holds(const SwapServer& s, const std::string& name) const override {
    auto m = ce::_mysql_connect(s.conn);
    return std::to_string(movable_tables(m.get(), name).size()) + " tables";
  }
  void drop_left_login(const SwapServer& s, const JournalRow& r, const std::string&) const override {
    db_engines::drop_left_mysql_load_login(s.conn, r.name("login"), r.name("host"));
  }
  std::vector<std::pair<std::string, std::string>> panel_named_logins(const SwapServer& s) const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [user, host] : db_engines::mysql_panel_named_accounts(s.conn)) {
      // The account views and routines of foreign files are made under is kept on purpose.
      if (user == db_engines::MYSQL_INVOKER_USER && host == db_engines::MYSQL_INVOKER_HOST) continue;
      out.emplace_back(user, "host " + host);
    }
    return out;
  }
  void take_back_lent(const SwapServer& s, const std::string& name,
                      const std::vector<db_engines::LentRight>& from) const override {
    auto m = ce::_mysql_connect(s.conn);
    db_engines::mysql_take_back_lent_rights(m.get(), name, from);
  }
};

}  // namespace

const ScratchEngine& mysql_scratch_engine() {
  static const MysqlScratch e;
  return e;
}

}  // namespace brenmoor::app::restore
