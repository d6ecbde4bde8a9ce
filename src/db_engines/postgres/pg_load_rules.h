#pragma once
// The one place that decides what a held-back statement of a PostgreSQL load may do (see
// pg_deferred_statements.h for how they are read and applied). A statement acts only on objects of
// the database being loaded: a grant, owner change, label or comment on an object of the server's
// own schemas (pg_catalog, information_schema, pg_toast) or language, and any role membership, is
// refused. A backup this panel proves it wrote keeps its owners and grants as recorded; in any other
// file an owner that is a superuser, the registered login or a load login becomes the database's
// owner, and untrusted-language routines, superuser-only extensions and event triggers are refused.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db_engines/postgres/pg_deferred_statements.h"

namespace brenmoor::db_engines {

//! What the rules are told of the file and the server.
struct PgLoadFacts {
  bool proven = false;  // the panel proves it wrote this backup
  std::string owner;    // the database's owner: who stands in for a powerful owner
  //! Whether the schema (or language, for a LANGUAGE) of that name is one of the server's own;
  //! nothing when the server has none of that name.
  std::function<std::optional<bool>(const std::string& name, bool language)> server_own;
  //! Whether the role is a superuser, the registered login or a load login.
  std::function<bool(const std::string& role)> powerful;
  //! Set for a copy between servers: whether the target has the role. One it lacks owns nothing
  //! (the database's owner does instead) and gets no grant.
  std::function<bool(const std::string& role)> role_exists;
};

struct PgRuling {
  enum Verdict { apply, rewritten, left_out, refused } verdict = apply;
  std::string statement;  // what is applied: the body, or its rewritten form
  std::string note;       // rewritten, left out: the change for the run's report; refused: why
};

//! The ruling on one held-back statement (`body` as pg_statement_body gives it, read as `e`).
PgRuling pg_rule_on(const PgHeldEntry& e, std::string_view body, const PgLoadFacts& facts);

}  // namespace brenmoor::db_engines
