#pragma once
// The views, routines, events and triggers a MariaDB swap moves: read as the server keeps them and
// made again under the session each was made in.
#include <mysql.h>

#include <string>
#include <vector>

#include "db_engines/mariadb/mysql_query.h"

namespace brenmoor::app::restore::mysql_objects {

using Rows = db_engines::MysqlTextRows;

struct Object {
  std::string kind;  // VIEW, PROCEDURE, FUNCTION, EVENT, TRIGGER
  std::string name;
  std::string sql_mode, time_zone;
  std::string create;
  //! What it was made under, as SHOW CREATE says (a view has no database collation).
  std::string charset_client, collation_connection, collation_database;
};

//! Column `col` of the first row; throws naming `what` when the server gave none (a missing right).
std::string cell(const Rows& rows, std::size_t col, const std::string& what);
//! `name` in backquotes; throws for an empty name or one holding NUL.
std::string q(const std::string& name);
//! Makes `db` the connection's current schema. Throws with the server's message.
void use(MYSQL* m, const std::string& db);
//! A character set or collation name as the server spells them: letters, digits and underscores.
bool charset_word(const std::string& w);
//! The definitions of `db`'s objects as the server gives them, with what each was made under. Throws.
std::vector<Object> read_object_texts(MYSQL* m, const std::string& db);
//! Drops `objs` from `db`: the triggers, or every other kind. Throws.
void drop_objects(MYSQL* m, const std::string& db, const std::vector<Object>& objs, bool triggers);
//! The character sets `o` was made under as one saved text, and back.
std::string made_under_text(const Object& o);
void read_made_under(Object& o, const std::string& text);
//! Whether `target` holds an object of `o`'s kind and name.
bool has_object(MYSQL* m, const std::string& target, const Object& o);
//! Re-creates `objs` in `db`: routines, then views until none is left (one may read another or a
//! function), then events and triggers; with `missing_only`, what `db` still holds is kept. Throws
//! naming the object, and when one is missing afterwards.
void create_objects(MYSQL* m, const std::string& db, const std::vector<Object>& objs, bool missing_only = false);
//! `objs` read from `scratch` as they are made in `target`: each text naming the scratch names `target`,
//! spelled as it was. Throws for a text that would still name the scratch.
void objects_as(std::vector<Object>& objs, const std::string& scratch, const std::string& target);

}  // namespace brenmoor::app::restore::mysql_objects
