// The statements that change whose an object is, read as the server reads them: the role a script's
// session has after transactions and savepoints rolled back or kept, and CREATE SCHEMA ...
// AUTHORIZATION cut into what the load makes and the owner it gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db_engines/postgres/pg_deferred_statements.h"

namespace dbe = brenmoor::db_engines;

namespace {

TEST(PgSessionRole, ARolledBackTransactionUndoesItsSessionAuthorization) {
  struct Case {
    const char* label;
    std::vector<const char*> script;
    const char* role;  // in force after the script ("": the session's own login)
    std::optional<std::size_t> undone_from;  // the last statement's answer
  } cases[] = {
      {"set", {"SET SESSION AUTHORIZATION 'team';"}, "team", {}},
      {"quoted name", {"SET SESSION AUTHORIZATION \"Team\";"}, "Team", {}},
      {"word folded", {"SET SESSION AUTHORIZATION Team;"}, "team", {}},
      {"reset", {"SET SESSION AUTHORIZATION 'team';", "RESET SESSION AUTHORIZATION;"}, "", {}},
      {"default", {"SET SESSION AUTHORIZATION 'team';", "SET SESSION AUTHORIZATION DEFAULT;"}, "", {}},
      {"session scope", {"SET SESSION SESSION AUTHORIZATION 'team';"}, "team", {}},
      {"rolled back", {"BEGIN;", "SET SESSION AUTHORIZATION 'team';", "ROLLBACK;"}, "", 0},
      {"aborted", {"START TRANSACTION;", "SET SESSION AUTHORIZATION 'team';", "ABORT WORK;"}, "", 0},
      {"committed", {"BEGIN;", "SET SESSION AUTHORIZATION 'team';", "COMMIT;"}, "team", {}},
      {"ended", {"BEGIN;", "SET SESSION AUTHORIZATION 'team';", "END TRANSACTION;"}, "team", {}},
      {"rolled back over an older one",
       {"SET SESSION AUTHORIZATION 'old';", "BEGIN;", "SET SESSION AUTHORIZATION 'team';", "ROLLBACK;"}, "old", 0},
      {"local in its transaction", {"BEGIN;", "SET LOCAL SESSION AUTHORIZATION 'team';"}, "team", {}},
      {"local after commit", {"BEGIN;", "SET LOCAL SESSION AUTHORIZATION 'team';", "COMMIT;"}, "", {}},
      {"local outside a transaction", {"SET LOCAL SESSION AUTHORIZATION 'team';"}, "", {}},
      {"set over local, committed",
       {"BEGIN;", "SET LOCAL SESSION AUTHORIZATION 'a';", "SET SESSION AUTHORIZATION 'team';", "COMMIT;"}, "team", {}},
      {"to a savepoint",
       {"BEGIN;", "SAVEPOINT s1;", "SET SESSION AUTHORIZATION 'team';", "ROLLBACK TO SAVEPOINT s1;"}, "", 0},
      {"to a savepoint, then commit",
       {"BEGIN;", "SET SESSION AUTHORIZATION 'a';", "SAVEPOINT s1;", "SET SESSION AUTHORIZATION 'team';",
        "ROLLBACK TRANSACTION TO s1;", "COMMIT;"},
       "a", {}},
      {"released savepoint", {"BEGIN;", "SAVEPOINT s1;", "SET SESSION AUTHORIZATION 'team';", "RELEASE s1;", "COMMIT;"},
       "team", {}},
      {"chained rollback", {"BEGIN;", "SET SESSION AUTHORIZATION 'team';", "ROLLBACK AND CHAIN;"}, "", 0},
      {"commented", {"BEGIN /* c */;", "SET SESSION AUTHORIZATION 'team';", "-- undone\nROLLBACK;"}, "", 0},
      {"rollback outside a transaction", {"SET SESSION AUTHORIZATION 'team';", "ROLLBACK;"}, "team", {}},
      {"a prepared statement is no transaction", {"SET SESSION AUTHORIZATION 'team';", "PREPARE p AS SELECT 1;"},
       "team", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dbe::PgSessionRole session;
    std::optional<std::size_t> last;
    for (const char* statement : c.script) last = session.read(statement, true, 0);
    EXPECT_EQ(session.role(), c.role);
    EXPECT_EQ(last, c.undone_from);
  }
  // What a rolled-back transaction undoes is what the plan kept since it began.
  dbe::PgSessionRole session;
  EXPECT_EQ(session.read("BEGIN;", true, 3), std::nullopt);
  EXPECT_EQ(session.read("SAVEPOINT a;", true, 5), std::nullopt);
  EXPECT_EQ(session.read("ROLLBACK TO a;", true, 9), std::optional<std::size_t>(5));
  EXPECT_EQ(session.read("ROLLBACK;", true, 6), std::optional<std::size_t>(3));
}

TEST(PgSchemaAuthorization, TheLoadMakesTheSchemaAndThePlanGivesIt) {
  struct Case {
    const char* statement;
    const char* load;   // "": not read as this form
    const char* owner;
    const char* schema;
    bool if_not_exists, elements;
  } cases[] = {
      {"CREATE SCHEMA s AUTHORIZATION bob;", "CREATE SCHEMA s ;", "ALTER SCHEMA \"s\" OWNER TO bob;", "s", false, false},
      {"CREATE SCHEMA AUTHORIZATION Bob;", "CREATE SCHEMA \"bob\" ;", "ALTER SCHEMA \"bob\" OWNER TO Bob;", "bob", false,
       false},
      {"create schema if not exists \"S x\" authorization \"b\"\"ob\";", "create schema if not exists \"S x\" ;",
       "ALTER SCHEMA \"S x\" OWNER TO \"b\"\"ob\";", "S x", true, false},
      {"CREATE SCHEMA s /* c */ AUTHORIZATION U&\"\\0062ob\";", "CREATE SCHEMA s /* c */ ;",
       "ALTER SCHEMA \"s\" OWNER TO U&\"\\0062ob\";", "s", false, false},
      {"CREATE SCHEMA s AUTHORIZATION CURRENT_USER;", "CREATE SCHEMA s ;", "ALTER SCHEMA \"s\" OWNER TO CURRENT_USER;",
       "s", false, false},
      {"CREATE SCHEMA s AUTHORIZATION bob CREATE TABLE t (id int);", "CREATE SCHEMA s  CREATE TABLE t (id int);",
       "ALTER SCHEMA \"s\" OWNER TO bob;", "s", false, true},
      {"CREATE SCHEMA s;", "", "", "", false, false},
      {"CREATE SCHEMA AUTHORIZATION CURRENT_USER;", "", "", "", false, false},
      {"CREATE TABLE s (authorization int);", "", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto read = dbe::pg_schema_authorization(c.statement, true);
    ASSERT_EQ(read.has_value(), *c.load != '\0');
    if (!read) continue;
    EXPECT_EQ(read->load, c.load);
    EXPECT_EQ(read->owner, c.owner);
    EXPECT_EQ(read->schema, c.schema);
    EXPECT_EQ(read->if_not_exists, c.if_not_exists);
    EXPECT_EQ(read->elements, c.elements);
  }
}

// The role and object each owner form names, as the server reads them.
TEST(PgHeldEntry, OwnerFormsNameTheRoleAsTheServerReadsIt) {
  dbe::PgLoadLimits limits;
  limits.standard_strings = true;
  const std::string long_name(70, 'r');
  struct Case {
    std::string statement;
    std::string kind, object, role;
  } cases[] = {
      {"ALTER TABLE public.t OWNER TO U&\"d\\0061t\\+000061\";", "TABLE", "public.t", "data"},
      {"ALTER TABLE public.t OWNER TO U&\"d!0061t!!\" UESCAPE '!';", "TABLE", "public.t", "dat!"},
      {"ALTER TABLE public.t OWNER TO \"" + long_name + "\";", "TABLE", "public.t", long_name.substr(0, 63)},
      {"ALTER TABLE public.t OWNER TO " + long_name + ";", "TABLE", "public.t", long_name.substr(0, 63)},
      {"ALTER TABLE public.t OWNER TO \"" + std::string(62, 'x') + "\xc3\xa9" + "\";", "TABLE", "public.t",
       std::string(62, 'x')},
      {"ALTER FUNCTION public.f OWNER TO bob;", "FUNCTION", "public.f", "bob"},
      {"ALTER ROUTINE public.f(integer) OWNER TO bob;", "ROUTINE", "public.f(integer)", "bob"},
      {"ALTER TABLE IF EXISTS ONLY public.t OWNER TO bob;", "TABLE", "public.t", "bob"},
      {"ALTER TABLE ONLY (public.t) OWNER TO bob;", "TABLE", "public.t", "bob"},
      {"ALTER\tTABLE\fpublic.t\rOWNER\nTO bob;", "TABLE", "public.t", "bob"},
      {"ALTER TABLE public.t OWNER -- a comment a carriage return ends\rTO bob;", "TABLE", "public.t", "bob"},
      {"-- a comment a carriage return ends\rALTER TABLE public.t OWNER TO bob;", "TABLE", "public.t", "bob"},
      {"ALTER TABLE public.t OWNER TO bob$1;", "TABLE", "public.t", "bob$1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto e = dbe::pg_held_entry(c.statement, limits);
    ASSERT_EQ(e.kind, dbe::LoadEntryKind::owner);
    EXPECT_EQ(e.object_kind, c.kind);
    EXPECT_EQ(e.object, c.object);
    EXPECT_EQ(e.role, c.role);
  }
  // What the server refuses, or reads otherwise, is no owner form: the load's, where it fails.
  for (const std::string statement :
       {"ALTER AGGREGATE public.a OWNER TO bob;", "ALTER TABLE public.t OWNER TO U&\"\\00\";",
        "ALTER TABLE public.t OWNER TO U&\"x\" UESCAPE 'a';", "ALTER TABLE public.t OWNER\vTO bob;",
        "ALTER TABLE public.t OWNER /* open TO bob;", "ALTER TABLE public.t OWNER TO U&'bob';",
        "ALTER VIEW ONLY public.v OWNER TO bob;"}) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(dbe::pg_held_entry(statement, limits).kind, dbe::LoadEntryKind::schema);
  }
}

}  // namespace
