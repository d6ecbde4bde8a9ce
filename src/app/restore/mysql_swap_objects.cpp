#include "app/restore/mysql_swap_objects.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/restore/restore_support.h"
#include "db_engines/cross_engine/copy_internal.h"
#include "db_engines/mariadb/mysql_script_check.h"
#include "util/crypto.h"

namespace brenmoor::app::restore::mysql_objects {

namespace ce = db_engines::cross_engine;
using db_engines::mysql_hex_literal;
using db_engines::mysql_text_rows;

namespace {


//! The database collation `db` has now.
std::string collation_now(MYSQL* m, const std::string& db) {
  const auto rows = ce::mysql_rows(
      m, "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {db});
  return rows.empty() ? "" : rows[0][0].value_or("");
}

//! The session `o` was made in: its sql_mode, time zone, client character set and connection
//! collation; and `db`'s collation (`now`) turned to the one it was made under.
void create_one(MYSQL* m, const std::string& db, const Object& o, std::string& now) {
  std::string set = "SET SESSION sql_mode = " + mysql_hex_literal(o.sql_mode);
  if (!o.time_zone.empty()) set += ", time_zone = " + mysql_hex_literal(o.time_zone);
  // An older panel's saved objects carry no character sets: the connection's own.
  if (charset_word(o.charset_client) && charset_word(o.collation_connection))
    set += ", character_set_client = " + o.charset_client + ", collation_connection = " + o.collation_connection;
  if (charset_word(o.collation_database) && o.collation_database != now) {
    ce::mysql_exec(m, "ALTER DATABASE " + q(db) + " COLLATE " + o.collation_database);
    now = o.collation_database;
  }
  ce::mysql_exec(m, set);
  ce::mysql_exec(m, o.create);
}

}  // namespace

std::string cell(const Rows& rows, std::size_t col, const std::string& what) {
  if (rows.empty() || rows[0].size() <= col || !rows[0][col])
    throw std::runtime_error("cannot read the definition of " + what + " (missing privilege?)");
  return *rows[0][col];
}

std::string q(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) throw std::invalid_argument("Invalid database name");
  return mysql_quoted_ident(name);
}

void use(MYSQL* m, const std::string& db) {
  if (mysql_select_db(m, db.c_str()) != 0) throw std::runtime_error(mysql_error(m));
}

//! The definitions as the server gives them.
std::vector<Object> read_object_texts(MYSQL* m, const std::string& db) {
  use(m, db);
  std::vector<Object> out;
  auto names = [&](const std::string& sql) {
    std::vector<std::vector<std::string>> v;
    for (const auto& r : ce::mysql_rows(m, sql, {db})) {
      std::vector<std::string> t;
      for (const auto& c : r) t.push_back(c.value_or(""));
      v.push_back(std::move(t));
    }
    return v;
  };
  // The definitions as the server keeps them, in the character set each was written in (as
  // mysqldump reads them), which the re-creation then names as its client's.
  const auto results = mysql_text_rows(m, "SELECT @@character_set_results");
  const std::string was = results.empty() || results[0].empty() ? "" : results[0][0].value_or("");
  ce::mysql_exec(m, "SET SESSION character_set_results = binary");
  struct Back {
    MYSQL* m;
    std::string was;
    ~Back() {
      try {
        ce::mysql_exec(m, "SET SESSION character_set_results = " + (charset_word(was) ? was : std::string("utf8mb4")));
      } catch (const std::exception& e) {
        spdlog::warn("restore: the connection's result character set was not put back: {}", e.what());
      }
    }
  } back{m, was};
  // SHOW CREATE's columns after the definition: the client character set and connection collation,
  // and for all but a view the database collation.
  const auto made_under = [&](Object o, const Rows& rows, std::size_t at) {
    o.charset_client = cell(rows, at, o.name);
    o.collation_connection = cell(rows, at + 1, o.name);
    if (o.kind != "VIEW") o.collation_database = cell(rows, at + 2, o.name);
    out.push_back(std::move(o));
  };
  for (const auto& r : names("SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? ORDER BY 1")) {
    const auto rows = mysql_text_rows(m, "SHOW CREATE VIEW " + q(db) + "." + q(r[0]));
    made_under({"VIEW", r[0], "", "", cell(rows, 1, "view " + r[0])}, rows, 2);
  }
  for (const auto& r : names("SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE "
                             "ROUTINE_SCHEMA = ? ORDER BY 2, 1")) {
    const auto rows = mysql_text_rows(m, "SHOW CREATE " + r[1] + " " + q(db) + "." + q(r[0]));
    made_under({r[1], r[0], cell(rows, 1, r[0]), "", cell(rows, 2, r[1] + " " + r[0])}, rows, 3);
  }
  for (const auto& r : names("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ? ORDER BY 1")) {
    const auto rows = mysql_text_rows(m, "SHOW CREATE EVENT " + q(db) + "." + q(r[0]));
    made_under({"EVENT", r[0], cell(rows, 1, r[0]), cell(rows, 2, r[0]), cell(rows, 3, "event " + r[0])}, rows, 4);
  }
  // In their firing order, so re-creating them one after another keeps it.
  for (const auto& r : names("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? "
                             "ORDER BY EVENT_OBJECT_TABLE, EVENT_MANIPULATION, ACTION_TIMING, ACTION_ORDER")) {
    const auto rows = mysql_text_rows(m, "SHOW CREATE TRIGGER " + q(db) + "." + q(r[0]));
    made_under({"TRIGGER", r[0], cell(rows, 1, r[0]), "", cell(rows, 2, "trigger " + r[0])}, rows, 3);
  }
  return out;
}

void drop_objects(MYSQL* m, const std::string& db, const std::vector<Object>& objs, bool triggers) {
  for (const auto& o : objs) {
    if ((o.kind == "TRIGGER") != triggers) continue;
    ce::mysql_exec(m, "DROP " + o.kind + " IF EXISTS " + q(db) + "." + q(o.name));
  }
}

//! The character sets `o` was made under as one saved text, and back.
std::string made_under_text(const Object& o) {
  return o.charset_client + " " + o.collation_connection + " " + o.collation_database;
}
void read_made_under(Object& o, const std::string& text) {
  std::vector<std::string> words(3);
  std::size_t at = 0;
  for (auto& w : words) {
    const auto end = std::min(text.find(' ', at), text.size());
    if (at < text.size()) w = text.substr(at, end - at);
    at = end + 1;
  }
  o.charset_client = words[0];
  o.collation_connection = words[1];
  o.collation_database = words[2];
}


//! Re-creates `objs` in `db`: routines, then views until none is left (one may read another or a
//! function), then events and triggers. With `missing_only`, what `db` still holds is kept.
void create_objects(MYSQL* m, const std::string& db, const std::vector<Object>& objs, bool missing_only) {
  use(m, db);
  // The database keeps its own collation once its objects are made, whatever happens.
  const std::string own = collation_now(m, db);
  std::string now = own;
  struct Restore {
    MYSQL* m;
    const std::string& db;
    const std::string& own;
    const std::string& now;
    ~Restore() {
      if (now == own || !charset_word(own)) return;
      try {
        ce::mysql_exec(m, "ALTER DATABASE " + q(db) + " COLLATE " + own);
      } catch (const std::exception& e) {
        spdlog::warn("restore: the collation of {} was not put back to {}: {}", db, own, e.what());
      }
    }
  } restore{m, db, own, now};
  const auto wanted = [&](const Object& o) { return !missing_only || !has_object(m, db, o); };
  const auto make = [&](const Object& o) {
    try {
      create_one(m, db, o, now);
    } catch (const std::exception& e) {
      throw std::runtime_error(o.kind + " " + o.name + ": " + e.what());
    }
  };
  for (const char* kind : {"PROCEDURE", "FUNCTION"})
    for (const auto& o : objs)
      if (o.kind == kind && wanted(o)) make(o);
  std::vector<const Object*> views;
  for (const auto& o : objs)
    if (o.kind == "VIEW" && wanted(o)) views.push_back(&o);
  while (!views.empty()) {
    std::vector<const Object*> later;
    std::string last_error;
    for (const auto* v : views) {
      try {
        create_one(m, db, *v, now);
      } catch (const std::exception& e) {
        later.push_back(v);
        last_error = "VIEW " + v->name + ": " + e.what();
      }
    }
    if (later.size() == views.size()) throw std::runtime_error(last_error);
    views = std::move(later);
  }
  for (const char* kind : {"EVENT", "TRIGGER"})
    for (const auto& o : objs)
      if (o.kind == kind && wanted(o)) make(o);
  // Each object moved is there under its own name (two that differ in case stay two).
  std::string missing;
  for (const auto& o : objs)
    if (!has_object(m, db, o)) missing += (missing.empty() ? "" : ", ") + o.kind + " " + o.name;
  if (!missing.empty()) throw std::runtime_error("objects not made in " + db + ": " + missing);
}

//! A character set or collation name as the server spells them: letters, digits and underscores.
bool charset_word(const std::string& w) {
  return !w.empty() && w.size() <= 64 &&
         std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

//! `objs` read from `scratch` as they are made in `target`: where a text names the scratch (its own
//! name as the script wrote it, a call of its own function named like a built-in) it names `target`,
//! spelled as it was.
void objects_as(std::vector<Object>& objs, const std::string& scratch, const std::string& target) {
  for (auto& o : objs) {
    o.create = db_engines::own_name_as(o.create, scratch, target, o.sql_mode);
    // The scratch's name is the panel's own random one: one left would name a database that goes.
    if (o.create.find(scratch) != std::string::npos)
      throw std::runtime_error(o.kind + " " + o.name + " names the database it was loaded into where it cannot be "
                               "given the name " + target + "; nothing was changed");
  }
}

//! Whether `target` holds an object of `o`'s kind and name.
bool has_object(MYSQL* m, const std::string& target, const Object& o) {
  std::string sql;
  if (o.kind == "TRIGGER")
    sql = "SELECT 1 FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ? AND TRIGGER_NAME = ?";
  else if (o.kind == "VIEW")
    sql = "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
  else if (o.kind == "EVENT")
    sql = "SELECT 1 FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ? AND EVENT_NAME = ?";
  else
    sql =
        "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_NAME = ? AND "
        "ROUTINE_TYPE = " +
        mysql_hex_literal(o.kind);
  return !ce::mysql_rows(m, sql, {target, o.name}).empty();
}

}  // namespace brenmoor::app::restore::mysql_objects
