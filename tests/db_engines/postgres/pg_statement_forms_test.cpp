// The statements that change whose an object is, read as the server reads them: the role a script's
// session has after transactions and savepoints rolled back or kept, and CREATE SCHEMA ...
// AUTHORIZATION cut into what the load makes and the owner it gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_run_ahead.h"

namespace dbe = brenmoor::db_engines;

namespace {

// No server is asked: each script goes statement by statement through a fresh PgSessionRole, which
// must then know the role in force and what its last statement undid. The same SET ends as ""
// after BEGIN ... ROLLBACK, but as 'team' after COMMIT or when ROLLBACK comes with no transaction
// open. SET LOCAL holds only while its transaction is open.
TEST(PgSessionRole, ARolledBackTransactionUndoesItsSessionAuthorization) {
  struct Case {
    const char* label;
    // Order matters, as each statement is read on top of the state the earlier ones left. In "to a
    // savepoint, then commit", 'a' is set before s1 and 'team' after it; the rollback to s1 brings
    // back 'a', and COMMIT keeps 'a', not "".
    std::vector<const char*> script;
    const char* role;  // in force after the script ("": the session's own login)
    // Empty means the last statement undid nothing, which is not the same as 0, "undone from the
    // first position on". A script that rolls back to a savepoint and then commits expects empty,
    // because only the COMMIT's answer is kept.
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
    // One object per row: an open transaction or a role left by one script would otherwise change
    // how the next is read.
    dbe::PgSessionRole session;
    std::optional<std::size_t> last;
    // The position passed is 0 throughout, so these rows can only tell whether something was
    // undone; the calls after the loop, with differing positions, check from where.
    for (const char* statement : c.script) last = session.read(statement, true, 0);
    EXPECT_EQ(session.role(), c.role);
    EXPECT_EQ(last, c.undone_from);
  }
  // What a rolled-back transaction undoes is what the plan kept since it began.
  dbe::PgSessionRole session;
  // Opening a transaction undoes nothing, hence nullopt, but its position 3 has to be remembered
  // for the ROLLBACK three calls later.
  EXPECT_EQ(session.read("BEGIN;", true, 3), std::nullopt);
  EXPECT_EQ(session.read("SAVEPOINT a;", true, 5), std::nullopt);
  // The answer is the 5 given with SAVEPOINT a, not the 9 given now: what was kept from 5 on goes,
  // what was kept between 3 and 5 stays. The transaction itself remains open.
  EXPECT_EQ(session.read("ROLLBACK TO a;", true, 9), std::optional<std::size_t>(5));
  // The whole transaction now goes, so the answer is BEGIN's 3 and not the savepoint's 5, although
  // the savepoint was the last thing rolled back to.
  EXPECT_EQ(session.read("ROLLBACK;", true, 6), std::optional<std::size_t>(3));
}

// One statement becomes two: the load's, with the AUTHORIZATION clause cut out, and an ALTER
// SCHEMA that gives the owner. The cut leaves the rest of the text as it was, comments, letter
// case and blanks included, so "CREATE SCHEMA s AUTHORIZATION bob;" leaves a blank before its
// semicolon, and two blanks where schema elements follow.
TEST(PgSchemaAuthorization, TheLoadMakesTheSchemaAndThePlanGivesIt) {
  struct Case {
    const char* statement;
    // Three rows are not this form: one has no AUTHORIZATION, one has it only as a column's name,
    // and one names neither a schema nor a fixed role, so the schema's name would depend on who
    // CURRENT_USER is.
    const char* load;   // "": not read as this form
    // The role keeps the spelling of the script (Bob, U&"\0062ob", CURRENT_USER) for the server to
    // read, while the schema's name is written quoted.
    const char* owner;
    // The name as the server stores it, without quotes. Where the statement gives none it is the
    // role's, folded if unquoted: AUTHORIZATION Bob makes schema bob.
    const char* schema;
    // elements tells that more follows the clause inside the same CREATE SCHEMA, such as a CREATE
    // TABLE; that text stays in the load's statement.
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
    // The first character of the expected load decides whether a reading is expected. ASSERT ends
    // the test on a mismatch, so an empty optional is never dereferenced below.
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
  // PostgreSQL cuts names to 63 bytes, so 70 letters must come back as 63, quoted or not. The cut
  // never splits a character: 62 x's and a two-byte é make 64 bytes, and the é goes whole, leaving
  // 62.
  const std::string long_name(70, 'r');
  struct Case {
    std::string statement;
    // object leaves out IF EXISTS, ONLY and the brackets around the name, but keeps a routine's
    // argument list. role is decoded: in d\0061t\+000061 both escapes, of four and of six digits,
    // stand for a, giving data; with UESCAPE '!', !0061 is a and !! a plain !, giving dat!.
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
    // The fields below are compared only for an owner entry; another kind ends the test here.
    ASSERT_EQ(e.kind, dbe::LoadEntryKind::owner);
    EXPECT_EQ(e.object_kind, c.kind);
    EXPECT_EQ(e.object, c.object);
    // This is the bare name, unlike the owner text of pg_schema_authorization, which keeps the
    // script's spelling.
    EXPECT_EQ(e.role, c.role);
  }
  // What the server refuses, or reads otherwise, is no owner form: the load's, where it fails.
  for (const std::string statement :
       {"ALTER AGGREGATE public.a OWNER TO bob;", "ALTER TABLE public.t OWNER TO U&\"\\00\";",
        "ALTER TABLE public.t OWNER TO U&\"x\" UESCAPE 'a';", "ALTER TABLE public.t OWNER\vTO bob;",
        "ALTER TABLE public.t OWNER /* open TO bob;", "ALTER TABLE public.t OWNER TO U&'bob';",
        "ALTER VIEW ONLY public.v OWNER TO bob;"}) {
    SCOPED_TRACE(statement);
    // Among the reasons: an aggregate needs its argument list where a function does not, \00 is
    // too short for an escape, a hex digit cannot be the UESCAPE character, U&'bob' is a string
    // and no name, and an unclosed comment swallows the rest.
    EXPECT_EQ(dbe::pg_held_entry(statement, limits).kind, dbe::LoadEntryKind::schema);
  }
}

}  // namespace

// What the script's session sends without waiting for the answer before: only forms in which the
// server evaluates nothing of the database's (a routine could change standard_conforming_strings,
// which the reading of what follows depends on).
TEST(PgRunsAhead, OnlyFormsThatRunNoCode) {
  // The two kinds of mistake differ in cost: a harmless form read as false only waits for its
  // answer, while a form that runs code read as true lets later text be cut under a setting that
  // may have changed.
  struct Case {
    const char* label;
    // It has to be one whole statement up to its semicolon. Comment lines may come before it; a
    // missing semicolon, an open bracket or a second statement makes the answer false.
    const char* statement;
    // What counts is when an expression runs: a CHECK in a new table is only stored, while ADD
    // CONSTRAINT checks the rows already there, and a partition's bounds are computed at once.
    bool ahead;
    // standard_conforming_strings as in force when the statement is read. With it on, 'a\' is a
    // complete string and the statement ends; with it off, \' is an escaped quote, the string runs
    // on, and the same text is false.
    bool scs = true;
  } cases[] = {
      {"pg_dump's table",
       "CREATE TABLE public.t002 (\n    id integer NOT NULL,\n    price numeric(10,2),\n    note text DEFAULT "
       "'x'::text\n);",
       true},
      {"after its comment lines", "--\n-- Name: t; Type: TABLE\n--\n\nCREATE TABLE public.t (\n    a integer\n);", true},
      {"unlogged, quoted names", "CREATE UNLOGGED TABLE \"My\".\"T;x\" (\n    \"a b\" text\n);", true},
      {"checks, generated columns and defaults are not evaluated",
       "CREATE TABLE public.t (a integer CHECK (public.f(a) > 0), b integer GENERATED ALWAYS AS (a * 2) STORED, c "
       "integer DEFAULT public.g());",
       true},
      {"partitioned parent", "CREATE TABLE public.p (\n    a integer\n)\nPARTITION BY RANGE (a);", true},
      {"inherits", "CREATE TABLE public.c (\n    b integer\n)\nINHERITS (public.p, public.q);", true},
      {"storage clauses", "CREATE TABLE public.t (a integer)\nWITH (fillfactor='70') TABLESPACE ts;", true},
      {"access method", "CREATE TABLE public.t (a integer) USING heap;", true},
      {"sequence",
       "CREATE SEQUENCE public.s\n    AS integer\n    START WITH -5\n    INCREMENT BY 1\n    NO MINVALUE\n    NO "
       "MAXVALUE\n    CACHE 1;",
       true},
      {"sequence's column", "ALTER SEQUENCE public.s OWNED BY public.t.id;", true},
      {"sequence's column let go", "ALTER SEQUENCE public.s OWNED BY NONE;", true},
      {"identity",
       "ALTER TABLE public.t003 ALTER COLUMN id ADD GENERATED BY DEFAULT AS IDENTITY (\n    SEQUENCE NAME "
       "public.t003_id_seq\n    START WITH 1\n    INCREMENT BY 1\n    NO MINVALUE\n    NO MAXVALUE\n    CACHE 1\n);",
       true},
      {"identity without options", "ALTER TABLE ONLY public.t ALTER id ADD GENERATED ALWAYS AS IDENTITY;", true},
      {"serial's default",
       "ALTER TABLE ONLY public.t ALTER COLUMN id SET DEFAULT nextval('public.t_id_seq'::regclass);", true},
      {"a backslash read as the setting on", "CREATE TABLE public.t (a text DEFAULT 'a\\');", true},

      {"a backslash with the setting off", "CREATE TABLE public.t (a text DEFAULT 'a\\');", false, false},
      {"partition: its bounds are evaluated", "CREATE TABLE public.p1 PARTITION OF public.p FOR VALUES FROM (public.f()) TO (10);",
       false},
      {"partition with columns", "CREATE TABLE public.p1 PARTITION OF public.p (a DEFAULT 1) FOR VALUES IN (1);", false},
      {"a query's table", "CREATE TABLE public.t AS SELECT public.f();", false},
      {"a query's table with columns", "CREATE TABLE public.t (a) AS SELECT 1;", false},
      {"a typed table", "CREATE TABLE public.t OF public.ty;", false},
      {"a temporary table", "CREATE TEMP TABLE t (a integer);", false},
      {"a dollar quote", "CREATE TABLE public.t (a text DEFAULT $$x$$);", false},
      {"an escape string", "CREATE TABLE public.t (a text DEFAULT E'x');", false},
      {"a default that is another call", "ALTER TABLE public.t ALTER COLUMN a SET DEFAULT public.f();", false},
      {"nextval of a call", "ALTER TABLE ONLY public.t ALTER COLUMN id SET DEFAULT nextval(public.f()::regclass);",
       false},
      {"a second change", "ALTER TABLE public.t ALTER COLUMN id SET DEFAULT nextval('s'::regclass), ALTER COLUMN b SET DEFAULT 1;",
       false},
      {"a new type evaluates", "ALTER TABLE public.t ALTER COLUMN a TYPE bigint USING public.f(a);", false},
      {"a check is validated", "ALTER TABLE public.t ADD CONSTRAINT c CHECK (public.f(a));", false},
      {"an owner", "ALTER TABLE public.t OWNER TO someone;", false},
      {"a sequence started by a query", "CREATE SEQUENCE public.s START WITH (SELECT public.f());", false},
      {"a sequence restarted", "ALTER SEQUENCE public.s RESTART;", false},
      {"a value", "SELECT pg_catalog.setval('public.s', 5, true);", false},
      {"rows", "INSERT INTO public.t VALUES (1);", false},
      {"an index evaluates its expressions", "CREATE INDEX i ON public.t USING btree (public.f(a));", false},
      {"a setting", "SET standard_conforming_strings = off;", false},
      {"text after the statement", "CREATE TABLE public.t (a integer); SELECT 1;", false},
      {"no closing semicolon", "CREATE TABLE public.t (a integer)", false},
      {"unclosed bracket", "CREATE TABLE public.t (a integer;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dbe::pg_runs_ahead(c.statement, c.scs), c.ahead) << c.label;
}
