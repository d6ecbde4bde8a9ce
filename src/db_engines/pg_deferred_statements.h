#pragma once
// What a load login may not do and the registered login does for it: the statements of a pg_dump
// script that carry owners, privileges and superuser-only objects, recognised in pg_dump's own
// written forms, kept out of the load and applied after it, one statement per message (the server
// refuses a message holding more than one). A statement that is not exactly such a form stays in
// the load, where the server's privileges refuse or allow it.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db_engines/base.h"

namespace brenmoor::db_engines {

enum class PgDeferredKind {
  none,                   // the load runs it
  owner,                  // ALTER <object> ... OWNER TO <role>;
  default_privileges,     // ALTER DEFAULT PRIVILEGES FOR ROLE ...;
  privileges,             // GRANT/REVOKE ... ON <object> ... TO/FROM <role>;
  session_authorization,  // SET SESSION AUTHORIZATION <role>; / RESET SESSION AUTHORIZATION;
  extension,              // CREATE EXTENSION IF NOT EXISTS <untrusted> WITH SCHEMA <schema>;
  comment,                // COMMENT ON EXTENSION/FUNCTION/PROCEDURE/AGGREGATE ... IS '...';
  security_label,         // SECURITY LABEL FOR <provider> ON <object> IS '...';
  event_trigger,          // CREATE/ALTER/COMMENT ON EVENT TRIGGER ...;
  untrusted_function,     // CREATE FUNCTION/PROCEDURE ... LANGUAGE <untrusted> ...;
  force_row_security,     // ALTER TABLE ONLY <table> FORCE ROW LEVEL SECURITY;
};

//! What the server lets a load login do, as far as the recogniser needs it.
struct PgLoadLimits {
  std::set<std::string> untrusted_extensions;  // available extensions only a superuser may create
  std::set<std::string> trusted_languages;     // languages anyone may write functions in
};

//! The form of one statement of a load (leading blanks and "--" comment lines ignored). Pure.
PgDeferredKind pg_deferred_kind(std::string_view statement, const PgLoadLimits& limits);
//! `statement` without its leading blanks and "--" comment lines, as it is applied.
std::string_view pg_statement_body(std::string_view statement);

//! The statements a load kept out, applied through the registered login. Thread-safe: the
//! parallel load's connections ask it side by side.
class PgDeferredStatements {
 public:
  //! Reads the server's untrusted extensions and trusted languages through `admin`. Throws.
  PgDeferredStatements(const Credentials& admin, std::string database);
  ~PgDeferredStatements();
  PgDeferredStatements(const PgDeferredStatements&) = delete;
  PgDeferredStatements& operator=(const PgDeferredStatements&) = delete;

  //! Asked before each statement of the load is sent: true when the panel takes it and the load
  //! skips it. An extension the load may not create, and a routine in a language the load may not
  //! write, are made at once through the registered login (what follows may use them); a failure
  //! there throws with the server's message.
  bool take(const std::string& statement);
  //! After the load: the statements taken, in the script's order and event triggers last, through
  //! the registered login one at a time. Throws with the first failure's message.
  void apply();
  std::size_t taken() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenmoor::db_engines
