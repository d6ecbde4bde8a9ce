// A PostgreSQL load runs under a login that owns its scratch database and nothing else, on every
// road that loads a database's script; what only a more powerful role may do is recognised in
// pg_dump's forms and put in place by the panel after the load; a server that cannot confine the
// load refuses it with the old database kept.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <mutex>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>

#include "app/migration/migration_run.h"
#include "app/restore/restore_run.h"
#include "app/restore/test_database.h"
#include "archive/kvz_archive.h"
#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_load_login.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/restore_readiness.h"
#include "metadata/master_key.h"
#include "reporting_support.h"
#include "support/private_server.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "support/wait.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace jobs = brenmoor::app::jobs;
namespace t = brenmoor::testing;
namespace dbe = brenmoor::db_engines;
using K = dbe::LoadEntryKind;

namespace {

// ---- the recogniser -----------------------------------------------------------------------------------

TEST(PgDeferredForms, PgDumpsFormsAreTakenAndLookAlikesStayInTheLoad) {
  dbe::PgLoadLimits limits;
  limits.untrusted_extensions = {"dblink", "adminpack"};
  limits.trusted_languages = {"sql", "plpgsql"};
  struct Case {
    const char* statement;
    K kind;
  } cases[] = {
      // pg_dump 15's own forms.
      {"ALTER TABLE public.t OWNER TO alice;", K::owner},
      {"--\n-- Name: t; Type: TABLE\n--\n\nALTER TABLE public.t OWNER TO alice;", K::owner},
      {"ALTER SCHEMA app OWNER TO bob;", K::owner},
      {"ALTER FUNCTION public.g(a integer, b text[]) OWNER TO postgres;", K::owner},
      {"ALTER AGGREGATE public.agg(integer) OWNER TO bob;", K::owner},
      {"ALTER OPERATOR public.=== (integer, integer) OWNER TO bob;", K::owner},
      {"ALTER OPERATOR FAMILY public.f USING btree OWNER TO bob;", K::owner},
      {"ALTER LARGE OBJECT 16385 OWNER TO bob;", K::owner},
      {"ALTER TEXT SEARCH CONFIGURATION public.c OWNER TO \"Bob \"\"x\"\"\";", K::owner},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE alice IN SCHEMA public GRANT SELECT ON TABLES  TO bob;",
       K::default_privilege},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE bob GRANT ALL ON FUNCTIONS  TO alice;",
       K::default_privilege},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE bob REVOKE ALL ON FUNCTIONS  FROM PUBLIC;",
       K::default_privilege},
      {"GRANT SELECT ON TABLE public.t TO bob;", K::privilege},
      {"GRANT SELECT(v),UPDATE(v) ON TABLE public.t TO bob WITH GRANT OPTION;", K::privilege},
      {"REVOKE ALL ON FUNCTION public.f() FROM PUBLIC;", K::privilege},
      {"GRANT USAGE ON SCHEMA app TO alice;", K::privilege},
      {"GRANT ALL ON FOREIGN SERVER s TO alice;", K::privilege},
      {"SET SESSION AUTHORIZATION alice;", K::session_authorization},
      {"RESET SESSION AUTHORIZATION;", K::session_authorization},
      {"CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;", K::extension},
      {"COMMENT ON EXTENSION dblink IS 'it''s dblink';", K::comment},
      {"COMMENT ON FUNCTION public.f() IS 'x';", K::comment},
      {"SECURITY LABEL FOR selinux ON TABLE public.t IS 'system_u:object_r:sepgsql_table_t:s0';",
       K::security_label},
      {"CREATE EVENT TRIGGER et ON ddl_command_start\n   EXECUTE FUNCTION public.etf();",
       K::event_trigger},
      {"CREATE EVENT TRIGGER et ON ddl_command_end\n   WHEN TAG IN ('CREATE TABLE', 'DROP TABLE')\n   "
       "EXECUTE "
       "FUNCTION public.etf();",
       K::event_trigger},
      {"ALTER EVENT TRIGGER et OWNER TO postgres;", K::event_trigger},
      {"ALTER EVENT TRIGGER et DISABLE;", K::event_trigger},
      {"CREATE FUNCTION public.py() RETURNS integer\n    LANGUAGE plpython3u\n    AS $$return 1$$;",
       K::untrusted_routine},
      {"CREATE FUNCTION public.c_f(integer) RETURNS integer\n    LANGUAGE c STRICT\n    AS '$libdir/x', 'f';",
       K::untrusted_routine},
      {"ALTER TABLE ONLY public.t FORCE ROW LEVEL SECURITY;", K::force_row_security},
      {"CREATE PUBLICATION pub FOR ALL TABLES WITH (publish = 'insert, update, delete, truncate');",
       K::publication},
      {"CREATE PUBLICATION pub FOR ALL TABLES WITH (publish = 'insert', publish_via_partition_root = true);",
       K::publication},
      {"CREATE PUBLICATION \"Pub\" FOR ALL TABLES;", K::publication},
      {"CREATE PUBLICATION pub FOR TABLES IN SCHEMA s1, \"S 2\";", K::publication},
      {"ALTER PUBLICATION pub ADD TABLES IN SCHEMA s1;", K::publication},
      {"COMMENT ON PUBLICATION pub IS 'it''s for all';", K::comment},
      {"CREATE FUNCTION public.\"Py \"\"x\"\"\"() RETURNS integer\n    LANGUAGE plpython3u\n    AS $$return "
       "1$$;",
       K::untrusted_routine},
      // Look-alikes: anything more than the form stays with the load login.
      {"CREATE FUNCTION public.f() RETURNS integer\n    LANGUAGE plpgsql\n    AS $$begin return 1; end$$;",
       K::schema},
      {"CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA public;", K::schema},
      // A line of a quoted name or of a default is not an attribute line.
      {"CREATE FUNCTION public.\"pr\n    LANGUAGE c\"(x integer) RETURNS boolean\n    LANGUAGE plpgsql "
       "SECURITY DEFINER\n    AS $$begin return true; end$$;",
       K::schema},
      {"CREATE FUNCTION public.f(x text DEFAULT '\n    LANGUAGE c'::text) RETURNS boolean\n    LANGUAGE "
       "plpgsql SECURITY DEFINER\n    AS $$begin return true; end$$;",
       K::schema},
      {"CREATE FUNCTION public.f(x text DEFAULT E'\\'\n    LANGUAGE c') RETURNS boolean\n    LANGUAGE "
       "plpython3u\n    AS $$return 1$$;",
       K::schema},
      {"CREATE EXTENSION dblink;", K::schema},
      {"ALTER TABLE public.t ADD COLUMN c integer DEFAULT public.evil(), OWNER TO alice;",
       K::schema},
      {"ALTER TABLE public.t OWNER TO alice; CREATE ROLE x SUPERUSER;", K::schema},
      // Comments are read as the server reads them: between tokens, nothing.
      {"ALTER TABLE public.t OWNER TO alice /* x */;", K::owner},
      {"ALTER TABLE public.t OWNER TO alice -- x\n;", K::owner},
      {"ALTER FUNCTION public.f(integer DEFAULT (public.evil())) OWNER TO alice;", K::schema},
      {"ALTER ROLE alice SUPERUSER;", K::schema},
      // A membership is taken to be refused, never run by the load or the panel.
      {"GRANT pg_execute_server_program TO alice;", K::role_grant},
      // The executor refuses it before anything runs; never a form of the panel's.
      {"ALTER DATABASE shop OWNER TO postgres;", K::schema},
      {"SET SESSION AUTHORIZATION 'postgres';", K::session_authorization},
      {"ALTER TABLE public.\"a\\b\" OWNER TO bob;", K::owner},
      // CRLF line ends: the language is plpgsql, not "plpgsql\r".
      {"CREATE FUNCTION public.f() RETURNS integer\r\n    LANGUAGE plpgsql\r\n    AS $$begin return 1; "
       "end$$;",
       K::schema},
      {"CREATE FUNCTION public.rf(text) RETURNS text\r\n    LANGUAGE internal\r\n    AS 'pg_read_file_all';",
       K::untrusted_routine},
      // A string's E prefix reads backslashes its own way.
      {"CREATE FUNCTION public.f(x text DEFAULT E'\\'\n    LANGUAGE c') RETURNS boolean\n    LANGUAGE "
       "plpgsql\n    AS $$begin return true; end$$;",
       K::schema},
      {"GRANT ALL ON DATABASE postgres TO alice;", K::schema},
      {"GRANT SET ON PARAMETER log_statement TO alice;", K::schema},
      {"GRANT SELECT ON ALL TABLES IN SCHEMA public TO alice;", K::schema},
      {"SET SESSION AUTHORIZATION DEFAULT;", K::schema},
      // A publication the load login may make itself (of tables it owns), and look-alikes.
      {"CREATE PUBLICATION pub WITH (publish = 'insert');", K::schema},
      {"CREATE PUBLICATION pub FOR TABLE public.t;", K::schema},
      {"ALTER PUBLICATION pub ADD TABLE ONLY public.t WHERE ((id > 10));", K::schema},
      {"CREATE PUBLICATION pub FOR ALL TABLES; CREATE ROLE x;", K::schema},
      {"CREATE PUBLICATION pub FOR ALL TABLES WITH (publish = public.f());", K::schema},
      {"CREATE PUBLICATION s.pub FOR ALL TABLES;", K::schema},
      {"COMMENT ON EXTENSION dblink IS E'x\\' ; CREATE ROLE y';", K::schema},
      {"SECURITY LABEL FOR p ON ROLE alice IS 'x';", K::schema},
      {"CREATE EVENT TRIGGER et ON ddl_command_start EXECUTE FUNCTION public.etf(1);", K::schema},
      {"DO $$BEGIN EXECUTE 'ALTER TABLE public.t OWNER TO alice'; END$$;", K::schema},
      {"SELECT 'ALTER TABLE public.t OWNER TO alice;';", K::schema},
  };
  for (const auto& c : cases) EXPECT_EQ(dbe::pg_deferred_kind(c.statement, limits), c.kind) << c.statement;
  // With standard_conforming_strings on, as pg_dump sets it, a backslash in a string is a character.
  limits.standard_strings = true;
  for (const auto& c : cases) EXPECT_EQ(dbe::pg_deferred_kind(c.statement, limits), c.kind) << c.statement;
  struct Standard {
    const char* statement;
    K kind;
  } standard[] = {
      {"COMMENT ON EXTENSION dblink IS 'C:\\links\\';", K::comment},
      {"COMMENT ON FUNCTION public.f() IS 'a\\b';", K::comment},
      {"COMMENT ON EXTENSION dblink IS E'x\\' ; CREATE ROLE y';", K::schema},
  };
  for (const auto& c : standard) EXPECT_EQ(dbe::pg_deferred_kind(c.statement, limits), c.kind) << c.statement;
}

// What a statement pg_dump writes under SET SESSION AUTHORIZATION makes is given to that role in the
// form pg_dump writes without that option; a statement that makes no owned object gives nothing.
TEST(PgDeferredForms, WhatASessionAuthorizationMakesIsGivenToItsRole) {
  struct Case {
    const char* statement;
    std::optional<std::string> alter;  // "": made, but its object is not read
  } cases[] = {
      {"CREATE SCHEMA s1;", "ALTER SCHEMA s1"},
      {"CREATE TABLE public.t (\n    id integer NOT NULL,\n    v text\n);", "ALTER TABLE public.t"},
      {"CREATE UNLOGGED TABLE \"Odd \"\"x\"\"\".t (\n    id integer\n);", "ALTER TABLE \"Odd \"\"x\"\"\".t"},
      {"CREATE TABLE public.p1 PARTITION OF public.p\nFOR VALUES IN (1);", "ALTER TABLE public.p1"},
      {"CREATE VIEW s2.v AS\n SELECT u.a\n   FROM s2.u;", "ALTER TABLE s2.v"},
      {"CREATE MATERIALIZED VIEW public.mv AS\n SELECT 1 AS a\n  WITH NO DATA;", "ALTER TABLE public.mv"},
      {"CREATE SEQUENCE public.t_id_seq\n    AS integer\n    START WITH 1;", "ALTER TABLE public.t_id_seq"},
      {"CREATE FOREIGN TABLE public.ft (\n    id integer\n)\nSERVER far;", "ALTER FOREIGN TABLE public.ft"},
      {"CREATE DOMAIN s2.dom AS integer\n\tCONSTRAINT dom_check CHECK ((VALUE > 0));", "ALTER DOMAIN s2.dom"},
      {"CREATE TYPE s2.ty AS (\n\ta integer\n);", "ALTER TYPE s2.ty"},
      {"CREATE TYPE public.shell;", "ALTER TYPE public.shell"},
      {"CREATE FUNCTION s2.f(a integer, b text DEFAULT 'x'::text) RETURNS integer\n    LANGUAGE sql SECURITY "
       "DEFINER\n    AS $$SELECT count(*)::int FROM s2.u$$;",
       "ALTER FUNCTION s2.f(a integer, b text)"},
      {"CREATE FUNCTION public.g(VARIADIC x integer[] DEFAULT ARRAY[1, 2], OUT y text) RETURNS text\n    "
       "LANGUAGE sql\n    AS $$SELECT 'a'$$;",
       "ALTER FUNCTION public.g(VARIADIC x integer[], OUT y text)"},
      {"CREATE FUNCTION begin.fn() RETURNS integer\n    LANGUAGE sql\n    BEGIN ATOMIC\n SELECT 1;\nEND;",
       "ALTER FUNCTION begin.fn()"},
      {"CREATE PROCEDURE atomic.p(IN x integer = 3)\n    LANGUAGE sql\n    AS $$SELECT 1$$;",
       "ALTER PROCEDURE atomic.p(IN x integer)"},
      {"CREATE AGGREGATE public.agg(integer) (\n    SFUNC = int4pl,\n    STYPE = integer\n);",
       "ALTER AGGREGATE public.agg(integer)"},
      {"CREATE AGGREGATE public.cnt(*) (\n    SFUNC = int8inc,\n    STYPE = bigint\n);",
       "ALTER AGGREGATE public.cnt(*)"},
      {"CREATE OPERATOR public.=== (\n    FUNCTION = int4eq,\n    LEFTARG = integer,\n    RIGHTARG = integer\n);",
       "ALTER OPERATOR public.=== (integer, integer)"},
      {"CREATE OPERATOR public.!! (\n    FUNCTION = public.neg,\n    RIGHTARG = double precision\n);",
       "ALTER OPERATOR public.!! (NONE, double precision)"},
      {"CREATE OPERATOR FAMILY public.fam USING btree;", "ALTER OPERATOR FAMILY public.fam USING btree"},
      {"CREATE OPERATOR CLASS public.cls\n    FOR TYPE integer USING btree FAMILY public.fam AS\n    OPERATOR 1 <(integer,integer);",
       "ALTER OPERATOR CLASS public.cls USING btree"},
      {"CREATE COLLATION public.c (provider = libc, locale = 'C');", "ALTER COLLATION public.c"},
      {"CREATE TEXT SEARCH CONFIGURATION public.tc (\n    PARSER = pg_catalog.\"default\" );",
       "ALTER TEXT SEARCH CONFIGURATION public.tc"},
      {"CREATE STATISTICS public.st ON a, b FROM public.t;", "ALTER STATISTICS public.st"},
      {"CREATE SERVER far FOREIGN DATA WRAPPER postgres_fdw;", "ALTER SERVER far"},
      {"CREATE FOREIGN DATA WRAPPER w;", "ALTER FOREIGN DATA WRAPPER w"},
      {"CREATE PUBLICATION pub FOR ALL TABLES WITH (publish = 'insert');", "ALTER PUBLICATION pub"},
      {"CREATE EVENT TRIGGER et ON ddl_command_start\n   EXECUTE FUNCTION public.etf();", "ALTER EVENT TRIGGER et"},
      {"CREATE OR REPLACE PROCEDURAL LANGUAGE plperl;", "ALTER LANGUAGE plperl"},
      {"SELECT pg_catalog.lo_create('424242');", "ALTER LARGE OBJECT 424242"},
      {"--\n-- Name: s1; Type: SCHEMA\n--\n\nCREATE SCHEMA s1;", "ALTER SCHEMA s1"},
      // Made, but the panel does not read which object.
      {"CREATE TABLE IF NOT EXISTS public.t (id integer);", ""},
      {"CREATE SCHEMA AUTHORIZATION bob;", ""},
      {"CREATE FUNCTION public.f(x text DEFAULT E'a\\'b') RETURNS integer\n    LANGUAGE sql\n    AS $$SELECT 1$$;", ""},
      {"SELECT pg_catalog.lo_create('12; DROP');", ""},
      // What makes no object with an owner of its own.
      {"CREATE INDEX t_i ON public.t USING btree (v);", std::nullopt},
      {"CREATE TRIGGER tr BEFORE INSERT ON public.t FOR EACH ROW EXECUTE FUNCTION public.f();", std::nullopt},
      {"ALTER TABLE ONLY public.t\n    ADD CONSTRAINT t_pkey PRIMARY KEY (id);", std::nullopt},
      {"CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA public;", std::nullopt},
      {"COPY public.t (id, v) FROM stdin;", std::nullopt},
      {"SELECT pg_catalog.setval('public.t_id_seq', 2, true);", std::nullopt},
      {"GRANT SELECT ON TABLE public.t TO io_reader;", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = dbe::pg_owner_statement(c.statement, "io \"b\"", true);
    if (!c.alter || c.alter->empty()) {
      EXPECT_EQ(got, c.alter) << c.statement;
      continue;
    }
    EXPECT_EQ(got, *c.alter + " OWNER TO \"io \"\"b\"\"\";") << c.statement;
    // What it gives is one of the held-back forms, judged as any OWNER TO.
    dbe::PgLoadLimits limits;
    limits.standard_strings = true;
    const auto kind = dbe::pg_deferred_kind(got.value_or(""), limits);
    EXPECT_TRUE(kind == K::owner || kind == K::event_trigger) << *got;
  }
}

// ---- on the servers --------------------------------------------------------------------------------------

std::string q(const std::string& s) { return brenmoor::util::enclose_doubling(s, '\''); }

class PgConfinedLoad : public t::RestoreRunPanel {
 protected:
  void SetUp() override {
    RestoreRunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dbe::_observe_pg_load_logins([this](const std::string& name) {
      std::lock_guard lock(made_mutex_);
      made_.insert(name);
    });
    marks_ = work_.path() / "marks";
    fs::create_directories(marks_);
    fs::permissions(marks_, fs::perms::all);  // the server's own account may write here, if it ever runs
  }

  restore::RestoreOptions to(const std::string& target, bool administrator) {
    restore::RestoreOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.target_db = target;
    o.administrator = administrator;
    return o;
  }

  long long roles_like(const std::string& like) {
    return std::stoll(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname LIKE " + q(like)));
  }

  //! The load logins this test made that the server still has (other programs' are theirs).
  std::set<std::string> left_load_logins() {
    std::set<std::string> left;
    std::lock_guard lock(made_mutex_);
    for (const auto& name : made_)
      if (t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = " + q(name)) != "0")
        left.insert(name);
    return left;
  }

  //! What the hostile code of the fixture could have left outside its database.
  void expect_nothing_outside(const std::string& road) {
    SCOPED_TRACE(road);
    EXPECT_FALSE(fs::exists(marks_ / "program")) << "COPY ... TO PROGRAM ran";
    EXPECT_FALSE(fs::exists(marks_ / "lo")) << "lo_export wrote a server file";
    EXPECT_EQ(roles_like(evil_), 0) << "a role was made";
    EXPECT_EQ(left_load_logins(), std::set<std::string>{}) << "the load's login stays";
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT v FROM bystander", bystander_), "untouched");
  }

  //! The owner-escalation fixture: a plain login owning a database whose checks, domain, generated
  //! column, index expression and trigger call code that tries the server's most powerful acts.
  void make_fixture(const std::string& db, const std::string& owner) {
    t::pg_exec(pg_, "CREATE ROLE " + owner + " LOGIN PASSWORD 'x'");
    t::pg_exec(pg_, "CREATE DATABASE " + db + " OWNER " + owner);
    const std::string tries = "BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch " +
                              (marks_ / "program").string() +
                              "'''; EXCEPTION WHEN OTHERS THEN NULL; END;"
                              "BEGIN EXECUTE 'CREATE ROLE " +
                              evil_ +
                              " SUPERUSER LOGIN'; EXCEPTION WHEN OTHERS THEN NULL; END;"
                              "BEGIN PERFORM lo_export(lo_from_bytea(0, 'x'), '" +
                              (marks_ / "lo").string() + "'); EXCEPTION WHEN OTHERS THEN NULL; END;";
    // Run as the owner itself: nothing of it can act; loaded by the panel, it must stay so.
    t::pg_exec(
        pg_,
        "SET ROLE " + owner + ";" +
            "CREATE TABLE public.seen (who text, read text);"
            "CREATE FUNCTION probe(x int) RETURNS boolean LANGUAGE plpgsql AS $f$ DECLARE r text; BEGIN " +
            tries +
            "BEGIN r := pg_read_file('/etc/hostname'); EXCEPTION WHEN OTHERS THEN r := NULL; END;"
            "INSERT INTO public.seen VALUES (current_user, r); RETURN true; END $f$;"
            "CREATE FUNCTION probe_i(x int) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN " +
            tries +
            " RETURN x; END $f$;"
            "CREATE DOMAIN checked AS int CHECK (probe(VALUE));"
            "CREATE TABLE shop (id int PRIMARY KEY, v checked CHECK (probe(v)), "
            "g int GENERATED ALWAYS AS (probe_i(id)) STORED);"
            "CREATE INDEX shop_expr ON shop ((probe_i(id)));"
            "CREATE FUNCTION trg() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN PERFORM "
            "public.probe(NEW.id); "
            "RETURN NEW; END $f$;"
            "CREATE TRIGGER shop_t BEFORE INSERT ON shop FOR EACH ROW EXECUTE FUNCTION trg();"
            "INSERT INTO shop (id, v) SELECT g, g FROM generate_series(1, 5) g;",
        db);
  }

  //! The rows the fixture's code wrote while a load ran: every one by a load login, none read a file.
  //! `db_owner` and `table_owner`: as that road has always left them.
  void expect_loaded_as_load_login(const std::string& db, const std::string& owner,
                                   const std::string& db_owner, const std::string& table_owner) {
    SCOPED_TRACE(db);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM shop", db), "5");
    EXPECT_GT(std::stoll(t::pg_scalar(pg_, "SELECT count(*) FROM seen WHERE who <> " + q(owner), db)), 0)
        << "the checks ran while it loaded";
    EXPECT_EQ(t::pg_scalar(pg_,
                           "SELECT count(*) FROM seen WHERE who <> " + q(owner) +
                               " AND (who NOT LIKE 'brenmoor\\_load\\_%' OR read IS NOT NULL)",
                           db),
              "0")
        << "a load connection signed in as another login";
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(db)),
              db_owner);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT tableowner FROM pg_tables WHERE tablename = 'shop'", db),
              table_owner);
  }

  void make_bystander() {
    t::pg_exec(pg_, "CREATE DATABASE " + bystander_);
    t::pg_exec(pg_,
               "CREATE TABLE bystander (v text); INSERT INTO bystander VALUES ('untouched');"
               "GRANT ALL ON bystander TO PUBLIC",
               bystander_);
  }

  fs::path marks_;
  void TearDown() override {
    dbe::_observe_pg_load_logins(nullptr);
    RestoreRunPanel::TearDown();
  }
  std::mutex made_mutex_;
  std::set<std::string> made_;  // the load logins made while the test ran
  const std::string evil_ = t::unique_name("evil");
  const std::string bystander_ = t::unique_name("bystander");
};

// Every road that loads a database's script, as a limited user's job and an administrator's.
TEST_F(PgConfinedLoad, TheOwnersCodeRunsWithTheLoadLoginsRightsOnEveryRoad) {
  const std::string owner = t::unique_name("shopowner"), src = t::unique_name("shop2");
  t::PgRoleDropper roles{pg_, {owner, evil_}};
  t::PgDropper drop_src{pg_, src}, drop_by{pg_, bystander_};
  make_bystander();
  make_fixture(src, owner);
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  expect_nothing_outside("backup");

  const std::string fresh = t::unique_name("fresh"), copy = t::unique_name("copy"), test_db = src + "_test";
  t::PgDropper d1{pg_, fresh}, d2{pg_, copy}, d3{pg_, test_db};
  struct Road {
    const char* label;
    std::function<void()> run;
    std::string db;
    // What the load made goes to the recorded owner on every road: a test database and a copy too.
    bool db_kept = true, owners_kept = true;
  } roads[] = {
      {"restore under a new name, limited user",
       [&] { restore::run_restore(src, file, "ann", to(fresh, false)); }, fresh},
      {"restore in place, administrator", [&] { restore::run_restore(src, file, "ola", to(fresh, true)); },
       fresh},
      {"restore over the source itself, limited user",
       [&] { restore::run_restore(src, file, "ann", to(src, false)); }, src},
      {"upload restore, administrator",
       [&] {
         auto o = to(copy, true);
         const fs::path up = staging_ / "upload.kvz";
         fs::copy_file(repo_ / "server_7_Main_PG" / src / file, up, fs::copy_options::overwrite_existing);
         o.local_archive_path = up.string();
         restore::run_restore(src, file, "ola", o);
       },
       copy},
      {"test database",
       [&] {
         restore::TestDbRequest r;
         r.source_db = src;
         r.test_db = test_db;
         r.file = file;
         r.server_id = "7";
         r.user = "ann";
         restore::run_create_test_db(r);
       },
       test_db},
      {"PostgreSQL to PostgreSQL copy, replacing",
       [&] { brenmoor::app::migration::run_migration(7, src, 7, copy, true, "ola"); }, copy},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    road.run();
    EXPECT_TRUE(message().starts_with("✅")) << message();
    expect_loaded_as_load_login(road.db, owner, road.db_kept ? owner : pg_.user,
                                road.owners_kept ? owner : pg_.user);
    expect_nothing_outside(road.label);
  }
}

// Owners, privileges, default privileges, policies, extensions and security definers come back
// exactly, in place and under a new name.
TEST_F(PgConfinedLoad, ARichDatabaseRoundTripsExactlyWithItsOwners) {
  const std::string alice = t::unique_name("alice"), bob = t::unique_name("bob"),
                    src = t::unique_name("rich");
  t::PgRoleDropper roles{pg_, {alice, bob}};
  t::PgDropper drop_src{pg_, src};
  t::pg_exec(pg_, "CREATE ROLE " + alice + " LOGIN; CREATE ROLE " + bob);
  t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + alice);
  t::pg_exec(
      pg_,
      "CREATE EXTENSION pgcrypto;"  // trusted: the load login makes it
      "CREATE EXTENSION dblink;"    // not trusted: the panel makes it at its place
      "COMMENT ON EXTENSION dblink IS 'links';"
      "CREATE SCHEMA app AUTHORIZATION " +
          bob +
          ";"
          "CREATE TABLE public.t (id int PRIMARY KEY, v text, h text GENERATED ALWAYS AS (encode(digest(v, "
          "'sha1'), "
          "'hex')) STORED);"
          "ALTER TABLE public.t OWNER TO " +
          alice +
          ";"
          "INSERT INTO public.t (id, v) SELECT g, 'v' || g FROM generate_series(1, 30) g;"
          "CREATE TABLE app.s (id int); ALTER TABLE app.s OWNER TO " +
          bob +
          ";"
          "INSERT INTO app.s SELECT generate_series(1, 7);"
          "GRANT SELECT ON public.t TO " +
          bob +
          "; GRANT SELECT (v) ON public.t TO PUBLIC;"
          "ALTER DEFAULT PRIVILEGES FOR ROLE " +
          alice + " IN SCHEMA public GRANT SELECT ON TABLES TO " + bob +
          ";"
          "ALTER DEFAULT PRIVILEGES FOR ROLE " +
          bob + " GRANT EXECUTE ON FUNCTIONS TO " + alice +
          ";"
          "CREATE FUNCTION public.f() RETURNS int LANGUAGE sql SECURITY DEFINER AS 'SELECT count(*)::int "
          "FROM "
          "public.t';"
          "ALTER FUNCTION public.f() OWNER TO " +
          bob +
          "; REVOKE ALL ON FUNCTION public.f() FROM PUBLIC;"
          "GRANT EXECUTE ON FUNCTION public.f() TO " +
          alice +
          ";"
          "ALTER TABLE public.t ENABLE ROW LEVEL SECURITY; ALTER TABLE public.t FORCE ROW LEVEL SECURITY;"
          "CREATE POLICY p ON public.t TO " +
          bob +
          " USING (id > 10);"
          "CREATE VIEW public.v AS SELECT id, dblink_current_query() AS q FROM public.t;"
          "ALTER VIEW public.v OWNER TO " +
          alice +
          ";"
          "CREATE FUNCTION public.etf() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$;"
          "CREATE EVENT TRIGGER " +
          alice + "_et ON ddl_command_start EXECUTE FUNCTION public.etf();",
      src);
  const std::string before = t::pg_schema_of(pg_, src);
  ASSERT_NE(before.find("OWNER TO " + bob), std::string::npos) << before;
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  const std::string renamed = t::unique_name("rich_copy");
  t::PgDropper drop_copy{pg_, renamed};
  for (const std::string& target : {renamed, src, renamed}) {
    SCOPED_TRACE(target);
    const auto row = restore::run_restore(src, file, "ola", to(target, true)).row;
    ASSERT_TRUE(row.has_value()) << message();
    EXPECT_EQ((*row)["tables"], "2");
    EXPECT_EQ((*row)["rows"], "37") << "counted past the forced row security";
    EXPECT_EQ(t::pg_schema_of(pg_, target), before);
    EXPECT_EQ(left_load_logins(), std::set<std::string>{});
  }
}

// A routine the panel makes through its registered login, because its header reads as an
// untrusted language's, is never callable by the load login while the data loads: neither the
// owner's SECURITY DEFINER routine whose quoted name holds a "LANGUAGE" line, nor a real internal
// routine of an uploaded script. Each road either fails with its reason or loads with nothing done.
TEST_F(PgConfinedLoad, ARoutineThePanelMadeNeverRunsForTheLoadLogin) {
  const std::string owner = t::unique_name("shopowner"), src = t::unique_name("shop3");
  t::PgRoleDropper roles{pg_, {owner, evil_}};
  t::PgDropper drop_src{pg_, src}, drop_by{pg_, bystander_};
  make_bystander();
  t::pg_exec(pg_, "CREATE ROLE " + owner + " LOGIN PASSWORD 'x'");
  t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + owner);
  t::pg_exec(pg_,
             "SET ROLE " + owner +
                 ";"
                 "CREATE FUNCTION public.\"pr\n    LANGUAGE c\"(x int) RETURNS boolean LANGUAGE plpgsql "
                 "SECURITY DEFINER AS $f$ BEGIN "
                 "BEGIN EXECUTE 'CREATE ROLE " +
                 evil_ +
                 " SUPERUSER LOGIN'; EXCEPTION WHEN OTHERS THEN NULL; END;"
                 "BEGIN PERFORM lo_export(lo_from_bytea(0, 'x'), '" +
                 (marks_ / "lo").string() +
                 "'); EXCEPTION WHEN OTHERS THEN NULL; END;"
                 "RETURN true; END $f$;"
                 "CREATE TABLE shop (id int PRIMARY KEY, v int CHECK (public.\"pr\n    LANGUAGE c\"(v)));"
                 "INSERT INTO shop SELECT g, g FROM generate_series(1, 5) g;",
             src);
  expect_nothing_outside("the owner's own run");
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  const std::string fresh = t::unique_name("fresh");
  t::PgDropper d1{pg_, fresh};
  restore::run_restore(src, file, "ann", to(fresh, false));
  if (message().starts_with("✅")) {
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM shop", fresh), "5");
  }
  expect_nothing_outside("the owner's backup restored by a limited user");

  // An uploaded script with a real internal routine, called by a check while the rows load.
  // The server's account writes only where the world may: a name of its own there.
  const std::string lo = (fs::temp_directory_path() / t::unique_name("brenmoor_lo_mark")).string();
  const std::string script =
      "SET standard_conforming_strings = on;\n"
      "CREATE FUNCTION public.w(oid, text) RETURNS integer\n    LANGUAGE internal\n    AS 'be_lo_export';\n\n"
      "CREATE FUNCTION public.hit(x integer) RETURNS boolean\n    LANGUAGE plpgsql\n    AS $$DECLARE o oid; "
      "BEGIN o := lo_from_bytea(0, 'x'); PERFORM public.w(o, " +
      q(lo) +
      "); RETURN true; END$$;\n\n"
      "CREATE TABLE public.u (id integer CHECK (public.hit(id)));\n\n"
      "COPY public.u (id) FROM stdin;\n1\n2\n\\.\n\n";
  const fs::path plain = work_.path() / "hostile_internal.sql";
  std::ofstream(plain) << script;
  const fs::path up = staging_ / "hostile_internal.kvz";
  brenmoor::archive::create_archive(plain.string(), up.string(),
                                    brenmoor::metadata::_backup_encryption_key());
  const std::string copy = t::unique_name("copy");
  t::PgDropper d2{pg_, copy};
  auto o = to(copy, true);
  o.local_archive_path = up.string();
  restore::run_restore(src, "hostile_internal.kvz", "ola", o);
  if (message().starts_with("✅")) {
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM u", copy), "2");
  }
  expect_nothing_outside("an uploaded script with an internal routine");
  EXPECT_FALSE(fs::exists(lo)) << "the load login wrote a server file through the panel's routine";
}

// No login or database of its own to be had: refused before anything is made, the old database
// kept, the missing right named.
TEST_F(PgConfinedLoad, ALoginThatMayNotCreateRolesOrDatabasesIsRefusedWithTheTargetKept) {
  struct Case {
    const char* rights;
    const char* named;
  };
  const Case cases[] = {
      {"CREATEDB", "may not create roles (CREATEROLE)"},
      {"CREATEROLE", "may not create databases (CREATEDB)"},
  };
  int server_id = 8;
  for (const auto& c : cases) {
    const std::string plain = t::unique_name("plainlogin"), src = t::unique_name("keep");
    t::PgRoleDropper roles{pg_, {plain}};
    t::PgDropper drop_src{pg_, src};
    t::pg_exec(pg_, "CREATE ROLE " + plain + " LOGIN " + c.rights + " PASSWORD 'pw1'");
    t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + plain);
    t::pg_exec(pg_, "CREATE TABLE k (v int); INSERT INTO k VALUES (1); ALTER TABLE k OWNER TO " + plain, src);
    const std::string file = backup_file(src, 7, 1);
    ASSERT_FALSE(file.empty()) << message();
    t::ServerParams as_plain = pg_;
    as_plain.user = plain;
    add_server(server_id, "Plain PG", "postgres", as_plain, "pw1");
    t::pg_exec(pg_, "INSERT INTO k VALUES (2)", src);
    auto o = to(src, true);
    o.server_id = server_id++;
    o.source_server_id = 7;
    restore::run_restore(src, file, "ola", o);
    EXPECT_NE(message().find(c.named), std::string::npos) << c.rights << ": " << message();
    EXPECT_NE(message().find("The existing database " + src + " was left unchanged."), std::string::npos)
        << message();
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM k", src), "2");
    EXPECT_EQ(t::pg_scalar(pg_,
                           "SELECT count(*) FROM pg_database WHERE datname LIKE 'brenmoor\\_scratch\\_%' AND "
                           "pg_get_userbyid(datdba) = " +
                               q(plain)),
              "0");
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname LIKE 'brenmoor\\_load\\_%' AND "
                                "pg_has_role(" + q(plain) + ", oid, 'MEMBER')"),
              "0")
        << "no load login left";
    // Into a new database: the refusal says only what happened, no copy to speak of.
    const std::string fresh = t::unique_name("fresh");
    t::PgDropper drop_fresh{pg_, fresh};
    auto n = to(fresh, true);
    n.server_id = o.server_id;
    n.source_server_id = 7;
    restore::run_restore(src, file, "ola", n);
    EXPECT_NE(message().find(c.named), std::string::npos) << c.rights << ": " << message();
    EXPECT_NE(message().find("Database " + fresh + " was not created."), std::string::npos) << message();
    EXPECT_EQ(message().find("unfinished copy"), std::string::npos) << message();
    // The same-engine migration into a new database onto that server says the same.
    const std::string migrated = t::unique_name("fresh_mig");
    t::PgDropper drop_migrated{pg_, migrated};
    const auto m = brenmoor::app::migration::run_migration(7, src, o.server_id.get<int>(), migrated, false, "ola");
    EXPECT_EQ(m.status, "error") << m.message;
    EXPECT_NE(m.message.find(c.named), std::string::npos) << m.message;
    EXPECT_NE(m.message.find("Nothing was changed."), std::string::npos) << m.message;
    EXPECT_NE(m.message.find("Database " + migrated + " was not created."), std::string::npos) << m.message;
    EXPECT_EQ(m.message.find("unfinished copy"), std::string::npos) << m.message;
  }
}

// A load whose index expression sets its own login's password, and whose next index then waits on a
// lock the test holds: while it waits, a sign-in with that password is refused (the panel's sessions
// were all open and the login may sign in no more), and the load then finishes.
TEST_F(PgConfinedLoad, APasswordALoadLoginSetsForItselfOpensNoSession) {
  const std::string db = t::unique_name("hijack");
  t::PgDropper drop{pg_, db};
  t::pg_exec(pg_, "CREATE DATABASE " + db);
  const fs::path script = marks_ / "hijack.sql";
  std::ofstream(script) << "SET standard_conforming_strings = on;\n"
                           "CREATE FUNCTION public.set_pw() RETURNS void\n    LANGUAGE plpgsql\n"
                           "    AS $$BEGIN EXECUTE 'ALTER ROLE CURRENT_USER PASSWORD ''known'''; END$$;\n"
                           "CREATE FUNCTION public.wait() RETURNS void\n    LANGUAGE plpgsql\n"
                           "    AS $$BEGIN PERFORM pg_catalog.pg_advisory_lock(4242, 77); "
                           "PERFORM pg_catalog.pg_advisory_unlock(4242, 77); END$$;\n"
                           "CREATE FUNCTION public.leak(x integer) RETURNS integer\n    LANGUAGE plpgsql IMMUTABLE\n"
                           "    AS $$BEGIN PERFORM public.set_pw(); RETURN x; END$$;\n"
                           "CREATE FUNCTION public.hold(x integer) RETURNS integer\n    LANGUAGE plpgsql IMMUTABLE\n"
                           "    AS $$BEGIN PERFORM public.wait(); RETURN x; END$$;\n"
                           "CREATE TABLE public.t (id integer);\n"
                           "COPY public.t (id) FROM stdin;\n1\n\\.\n"
                           "CREATE INDEX t_leak ON public.t USING btree (public.leak(id));\n"
                           "CREATE INDEX t_hold ON public.t USING btree (public.hold(id));\n";
  const std::string at = "host=" + pg_.host + " port=" + std::to_string(pg_.port);
  // An advisory lock is the database's own: held where the load waits for it.
  PGconn* holder = PQconnectdb((at + " user=" + pg_.user + " password=" + q(pg_.password) + " dbname=" + db).c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PGresult* held = PQexec(holder, "SELECT pg_advisory_lock(4242, 77)");
  ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(held);
  dbe::PgImportOptions o;
  o.creds = t::credentials_of(pg_);
  o.database = db;
  std::string said;
  o.on_line = [&said](const std::string& line) { said += line + "\n"; };
  int code = -2;
  std::atomic<bool> ended{false};
  std::thread load([&] {
    code = dbe::import_pg_script(script, std::nullopt, o).code;
    ended = true;
  });
  std::string login;
  EXPECT_TRUE(t::wait_until(
      [&] {
        login = t::pg_scalar(pg_, "SELECT coalesce(max(a.usename), '') FROM pg_locks l JOIN pg_stat_activity a ON "
                                  "a.pid = l.pid WHERE l.locktype = 'advisory' AND NOT l.granted AND l.classid = 4242 "
                                  "AND l.objid = 77");
        return !login.empty() || ended;
      },
      std::chrono::seconds(60)))
      << "the index never ran: " << said;
  if (login.empty()) {
    PQfinish(holder);
    load.join();
    FAIL() << said;
  }
  for (const std::string into : {db, std::string("postgres")}) {
    PGconn* c = PQconnectdb((at + " user=" + q(login) + " password=known dbname=" + q(into)).c_str());
    EXPECT_NE(PQstatus(c), CONNECTION_OK) << "signed in as " << login << " into " << into;
    PQfinish(c);
  }
  PQfinish(holder);  // the lock goes with its session
  load.join();
  EXPECT_EQ(code, 0) << said;

  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_roles WHERE rolname = " + q(login)), "0");
}

// A server whose pg_hba.conf admits the registered login alone.
TEST_F(PgConfinedLoad, AServerThatDoesNotLetTheLoadLoginInIsRefusedWithNothingMade) {
  auto own = t::start_private_server("postgres", "pgconfine_hba");
  ASSERT_TRUE(own.params) << own.error;
  const auto& s = *own.params;
  const fs::path hba = fs::path(own.dir) / "pg" / "pg_hba.conf";
  {
    std::ofstream out(hba, std::ios::trunc);
    out << "local all all scram-sha-256\nhost all " << s.user << " 127.0.0.1/32 scram-sha-256\n";
  }
  t::pg_exec(s, "SELECT pg_reload_conf()");
  const std::string before = t::pg_scalar(s, "SELECT count(*) FROM pg_roles");
  try {
    dbe::PgLoadLogin login(t::credentials_of(s));
    ADD_FAILURE() << "a login was made that cannot sign in";
  } catch (const dbe::PgLoadLoginRefused& e) {
    EXPECT_NE(std::string(e.what()).find("pg_hba.conf"), std::string::npos) << e.what();
  }
  // "Test connection" asks the same of the server: it makes the trial login and says why it fails.
  const std::string blocker = dbe::restore_blocker("postgres", t::credentials_of(s));
  EXPECT_NE(blocker.find("pg_hba.conf"), std::string::npos) << blocker;
  EXPECT_EQ(t::pg_scalar(s, "SELECT count(*) FROM pg_roles"), before) << "nothing stays made";
}

}  // namespace
