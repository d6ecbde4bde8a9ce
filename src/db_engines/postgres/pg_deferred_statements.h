#pragma once
// What a load login may not do and the registered login does for it: the statements of a pg_dump
// script that carry owners, privileges and superuser-only objects, recognised in pg_dump's own
// written forms, kept out of the load and applied after it, one statement per message (the server
// refuses a message holding more than one). A statement that is not exactly such a form stays in
// the load, where the server's privileges refuse or allow it. Each statement read becomes an entry
// of the load's plan (load_plan.h), whose applier decides which login runs it, and when.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"
#include "db_engines/load_plan.h"

namespace brenmoor::db_engines {

//! What the server lets a load login do, as far as the recogniser needs it.
struct PgLoadLimits {
  std::set<std::string> untrusted_extensions;  // available extensions only a superuser may create
  std::set<std::string> trusted_languages;     // languages anyone may write functions in
  //! The script's standard_conforming_strings is on: a backslash in a string is a plain character.
  bool standard_strings = false;
};

//! The plan entry of one statement of a load: its form and what the form names (leading blanks and
//! "--" comment lines ignored; `statement` of the entry is the rest). A statement that is not
//! exactly one of the held-back forms is the load's own (LoadEntryKind::schema). Pure.
LoadEntry pg_held_entry(std::string_view statement, const PgLoadLimits& limits);
LoadEntryKind pg_deferred_kind(std::string_view statement, const PgLoadLimits& limits);
//! `statement` without its leading blanks and "--" comment lines, as it is applied.
std::string_view pg_statement_body(std::string_view statement);
//! What gives the object `statement` makes to `role`, the role a SET SESSION AUTHORIZATION made the
//! script's session: the "ALTER <kind> <object> OWNER TO <role>;" pg_dump writes without that
//! option. Nothing when the statement makes no object with an owner; empty when it makes one whose
//! name is not read here. Pure.
std::optional<std::string> pg_owner_statement(std::string_view statement, std::string_view role,
                                              bool standard_strings);

//! CREATE SCHEMA [IF NOT EXISTS] [name] AUTHORIZATION role [elements]: the load may make the schema
//! but give it to no other role, so it runs `load` (the statement without its AUTHORIZATION) and
//! the plan gives the schema to the role by `owner`, judged as every owner is.
struct PgSchemaAuthorization {
  std::string load;     // what the load runs instead
  std::string owner;    // "ALTER SCHEMA <name> OWNER TO <role as written>;"
  std::string schema;   // its name as the server reads it
  bool if_not_exists = false;
  bool elements = false;  // it makes objects in the schema too, the role's where the server runs it
};
//! Nothing for any other statement. Pure.
std::optional<PgSchemaAuthorization> pg_schema_authorization(std::string_view statement, bool standard_strings);

//! The role SET SESSION AUTHORIZATION gives a script's session at each point, as the server keeps
//! it: a transaction rolled back (or a savepoint rolled back to) undoes a SET made in it, and SET
//! LOCAL lasts until its transaction ends. Pure.
class PgSessionRole {
 public:
  //! Reads the script's next statement; `kept`: how many entries the plan has kept so far. Where
  //! it rolls back a transaction or to a savepoint: how many the plan had when that began, those
  //! kept since being undone with it.
  std::optional<std::size_t> read(std::string_view statement, bool standard_strings, std::size_t kept);
  //! The role in force; empty: the session's own login.
  const std::string& role() const { return now_.local ? *now_.local : now_.set; }

 private:
  struct State {
    std::string set;                   // by SET (empty: none)
    std::optional<std::string> local;  // by SET LOCAL in the open transaction
  };
  struct Begun {
    State state;
    std::size_t kept = 0;
  };
  struct Savepoint {
    std::string name;
    State state;
    std::size_t kept = 0;
  };
  State now_;
  std::optional<Begun> begun_;  // the open transaction's start
  std::vector<Savepoint> savepoints_;
};

//! What the load's rules (load_rules.h) are told of the file and the database.
struct PgHeldRules {
  bool proven = false;     // a backup the panel proves it wrote
  std::string owner;       // the database's owner once loaded
  std::string owner_shown;  // the name the notes give it (its final one; empty: `owner`)
  //! The database's own owner where it is no plain role and the panel's role owns it instead.
  std::string owner_not_plain;
  //! That owner is one of the panel's own roles (an earlier load's kept owner), which is why.
  bool owner_not_plain_is_panels = false;
  std::string load_login;  // the load's own login
  //! A copy between servers: a role the target lacks is given the database's owner's part (its
  //! objects) or left out (its grants), each listed.
  bool missing_roles_to_owner = false;
  //! Each change the rules made (an owner given to the database's owner), for the run's report.
  std::function<void(const std::string&)> on_note;
  //! Where those changes are recorded with the run; none: not recorded.
  LoadChanges* changes = nullptr;
};

//! The statements a load kept out, as entries of its plan, run by the one applier (load_plan.h)
//! through the registered login. Thread-safe: the parallel load's connections ask it side by side.
class PgDeferredStatements {
 public:
  //! Reads the server's untrusted extensions and trusted languages through `admin`. Throws.
  PgDeferredStatements(const Credentials& admin, std::string database, PgHeldRules rules = {});
  ~PgDeferredStatements();
  PgDeferredStatements(const PgDeferredStatements&) = delete;
  PgDeferredStatements& operator=(const PgDeferredStatements&) = delete;

  //! Asked before each statement of the load is sent: true when the panel takes it and the load
  //! skips it. Each is ruled on first (load_rules.h): a refused one throws with its reason, a
  //! rewritten one is kept as rewritten. An extension the load may not create, and a routine in a
  //! language the load may not write, are made at once through the registered login (what follows
  //! may use them); a failure there throws with the server's message. A statement the load may
  //! run only in another form (CREATE SCHEMA ... AUTHORIZATION) is rewritten in `statement`, what
  //! it gives kept for later, and false returned.
  bool take(std::string& statement);
  //! After the load: the statements taken but the event triggers', in the script's order, through
  //! the registered login one at a time. Throws with the first failure's message.
  void apply();
  //! Last of all, once the panel runs no more commands in the database (an event trigger would fire
  //! on them with the registered login's rights): the event triggers' statements. Throws.
  void apply_event_triggers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenmoor::db_engines
