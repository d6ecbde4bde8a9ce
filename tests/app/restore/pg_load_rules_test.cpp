// What a script's held-back statements may do: act on the loaded database's own objects only; a file
// the panel did not make gets no superuser-owned object, no untrusted routine, superuser-only
// extension or event trigger; a proven backup comes back as recorded; what the load made goes to
// the database's owner, never to the registered login.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <sstream>

#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "db_engines/load_rules.h"
#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "metadata/master_key.h"
#include "reporting_support.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;
namespace dbe = brenmoor::db_engines;
using dbe::LoadEntryKind;

namespace {

std::string q(const std::string& s) { return brenmoor::util::enclose_doubling(s, '\''); }

// ---- the rules, on what the recogniser reads ---------------------------------------------------------------

TEST(PgLoadRules, EachHeldBackFormIsAllowedRewrittenOrRefused) {
  dbe::PgLoadLimits limits;
  limits.trusted_languages = {"sql", "plpgsql"};
  limits.untrusted_extensions = {"dblink"};
  limits.standard_strings = true;
  dbe::LoadFacts facts;
  facts.owner = "tenant";
  facts.server_own = [](const std::string& name, bool language) -> std::optional<bool> {
    if (language) return name == "c" || name == "internal" || name == "sql";
    if (name == "nowhere") return std::nullopt;
    return name == "pg_catalog" || name == "information_schema" || name == "pg_toast";
  };
  facts.powerful = [](const std::string& role) { return role == "postgres" || role == "panel"; };
  using V = dbe::LoadRuling::Verdict;
  struct Case {
    const char* statement;
    V foreign, proven;
    const char* rewritten = "";  // the foreign file's statement when rewritten
  } cases[] = {
      {"GRANT ALL ON FUNCTION pg_catalog.pg_read_file(text) TO PUBLIC;", V::refused, V::refused},
      {"GRANT SELECT ON TABLE pg_authid TO PUBLIC;", V::refused, V::refused},
      {"GRANT SELECT ON TABLE \"PG_CATALOG\".x TO PUBLIC;", V::apply, V::apply},  // another schema
      {"GRANT CREATE ON SCHEMA pg_catalog TO PUBLIC;", V::refused, V::refused},
      {"GRANT USAGE ON SCHEMA information_schema TO PUBLIC;", V::refused, V::refused},
      {"ALTER SCHEMA pg_catalog OWNER TO tenant;", V::refused, V::refused},
      {"ALTER FUNCTION pg_catalog.pg_read_file(text) OWNER TO tenant;", V::refused, V::refused},
      {"ALTER TYPE pg_catalog.text OWNER TO tenant;", V::refused, V::refused},
      {"ALTER VIEW pg_catalog.pg_shadow OWNER TO tenant;", V::refused, V::refused},
      {"ALTER OPERATOR pg_catalog.= (integer, integer) OWNER TO tenant;", V::refused, V::refused},
      {"ALTER LANGUAGE c OWNER TO tenant;", V::refused, V::refused},
      {"GRANT USAGE ON LANGUAGE internal TO PUBLIC;", V::refused, V::refused},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE tenant IN SCHEMA pg_catalog GRANT ALL ON TABLES  TO PUBLIC;",
       V::refused, V::refused},
      {"ALTER TABLE ONLY pg_catalog.pg_authid FORCE ROW LEVEL SECURITY;", V::refused, V::refused},
      {"COMMENT ON FUNCTION pg_catalog.lo_export(oid, text) IS 'x';", V::refused, V::refused},
      {"GRANT pg_read_server_files TO tenant;", V::refused, V::refused},
      {"REVOKE ADMIN OPTION FOR pg_monitor FROM tenant;", V::refused, V::refused},
      {"ALTER FUNCTION public.f() OWNER TO postgres;", V::rewritten, V::apply,
       "ALTER FUNCTION public.f() OWNER TO \"tenant\";"},
      {"ALTER TABLE public.t OWNER TO CURRENT_USER;", V::rewritten, V::apply,
       "ALTER TABLE public.t OWNER TO \"tenant\";"},
      {"ALTER TABLE public.\"a\\b\" OWNER TO panel;", V::rewritten, V::apply,
       "ALTER TABLE public.\"a\\b\" OWNER TO \"tenant\";"},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT ALL ON FUNCTIONS  TO PUBLIC;", V::rewritten, V::apply,
       "ALTER DEFAULT PRIVILEGES FOR ROLE \"tenant\" GRANT ALL ON FUNCTIONS  TO PUBLIC;"},
      {"ALTER TABLE public.t OWNER TO bob;", V::apply, V::apply},
      {"ALTER TABLE nowhere.t OWNER TO bob;", V::apply, V::apply},
      {"GRANT SELECT ON TABLE public.t TO postgres;", V::apply, V::apply},
      {"REVOKE USAGE ON SCHEMA public FROM PUBLIC;", V::apply, V::apply},
      {"CREATE FUNCTION public.rf(text) RETURNS text\n    LANGUAGE internal\n    AS 'pg_read_file_all';",
       V::refused, V::apply},
      {"CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;", V::refused, V::apply},
      {"CREATE EVENT TRIGGER et ON ddl_command_start\n   EXECUTE FUNCTION public.etf();", V::refused, V::apply},
      {"COMMENT ON EXTENSION dblink IS 'C:\\links';", V::apply, V::apply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto e = dbe::pg_held_entry(c.statement, limits);
    ASSERT_NE(e.kind, LoadEntryKind::schema);
    const std::string body(dbe::pg_statement_body(c.statement));
    facts.proven = false;
    const auto foreign = dbe::rule_on(e, body, facts);
    EXPECT_EQ(foreign.verdict, c.foreign) << foreign.note;
    if (c.foreign == V::rewritten) {
      EXPECT_EQ(foreign.statement, c.rewritten);
      EXPECT_NE(foreign.note.find("tenant"), std::string::npos) << foreign.note;
    }
    if (c.foreign == V::refused) EXPECT_TRUE(foreign.note.starts_with("refused: ")) << foreign.note;
    facts.proven = true;
    EXPECT_EQ(dbe::rule_on(e, body, facts).verdict, c.proven);
  }
}

// ---- on the servers ----------------------------------------------------------------------------------------


//! Whether `sql` runs without an error for `user` (password "pw") on `db`.
bool runs_as(const t::ServerParams& s, const std::string& user, const std::string& db, const std::string& sql) {
  PGconn* c = PQconnectdb(("host=" + s.host + " port=" + std::to_string(s.port) + " user=" + user +
                           " password=pw dbname=" + q(db))
                              .c_str());
  bool ok = false;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

class PgLoadRulesRestore : public t::RestoreRunPanel {
 protected:
  restore::RestoreOptions to(const std::string& target) {
    restore::RestoreOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.target_db = target;
    o.administrator = true;
    return o;
  }

  //! `script` as an uploaded .kvz restored over `target` by the administrator.
  void restore_upload(const std::string& target, const std::string& script) {
    const fs::path plain = work_.path() / "upload.sql";
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << script;
    const fs::path up = staging_ / "upload.kvz";
    brenmoor::archive::create_archive(plain.string(), up.string(), brenmoor::metadata::_backup_encryption_key());
    auto o = to(target);
    o.local_archive_path = up.string();
    restore::run_restore(target, "upload.kvz", "ola", o);
  }

  //! The objects of `db` (relations, routines, types, schemas outside the server's own) whose
  //! owner is not one of `allowed`.
  std::string owned_otherwise(const std::string& db, const std::string& allowed) {
    return t::pg_scalar(pg_,
                        "SELECT coalesce(string_agg(what, ', '), '') FROM ("
                        "SELECT c.relname || ':' || pg_get_userbyid(c.relowner) AS what FROM pg_class c JOIN "
                        "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND "
                        "pg_get_userbyid(c.relowner) NOT IN (" +
                            allowed +
                            ") UNION ALL SELECT p.proname || ':' || pg_get_userbyid(p.proowner) FROM pg_proc p "
                            "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public' AND "
                            "pg_get_userbyid(p.proowner) NOT IN (" +
                            allowed + ")) x",
                        db);
  }
};

// pg_dump's header: the forms below are read as the server reads them.
constexpr const char* kHeader =
    "SET standard_conforming_strings = on;\n"
    "SELECT pg_catalog.set_config('search_path', '', false);\n"
    "SET check_function_bodies = false;\n"
    "CREATE TABLE public.t (id integer);\n"
    "CREATE FUNCTION public.f() RETURNS integer\n    LANGUAGE sql SECURITY DEFINER\n    AS $$SELECT 1$$;\n"
    "COPY public.t (id) FROM stdin;\n1\n2\n\\.\n";  // lines 1-11

// A foreign upload: each form refused naming its line with the old database whole, or made in
// the safe form and listed; a plain login granted the restored database then reaches nothing more.
TEST_F(PgLoadRulesRestore, AForeignUploadActsOnItsOwnDatabaseOnly) {
  const std::string target = t::unique_name("rules_target"), plain = t::unique_name("plainrole"),
                    tenant = t::unique_name("tenant");
  t::PgDropper drop{pg_, target};
  t::PgRoleDropper roles{pg_, {plain, tenant}};
  t::pg_exec(pg_, "CREATE ROLE " + plain + " LOGIN PASSWORD 'pw'; CREATE ROLE " + tenant + " LOGIN PASSWORD 'pw'");
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
  // The database the upload replaces, owned by a plain login: its owner stays the owner.
  const auto old_database = [&] {
    t::pg_exec(pg_, "CREATE TABLE old (v int); INSERT INTO old VALUES (7); ALTER TABLE old OWNER TO " + tenant,
               target);
  };
  old_database();
  struct Case {
    std::string statement;
    const char* reason;  // refused: a part of the message; "" for a load made in the safe form
  } cases[] = {
      {"GRANT ALL ON FUNCTION pg_catalog.pg_read_file(text) TO PUBLIC;", "is the server's own"},
      {"GRANT SELECT ON TABLE pg_catalog.pg_authid TO PUBLIC;", "is the server's own"},
      // Not pg_dump's form: the load login's, which the server refuses.
      {"GRANT SELECT ON pg_authid TO PUBLIC;", "permission denied for table pg_authid"},
      {"GRANT CREATE ON SCHEMA pg_catalog TO PUBLIC;", "is the server's own"},
      {"GRANT ALL ON FUNCTION pg_catalog.lo_export(oid, text) TO PUBLIC;", "is the server's own"},
      {"ALTER FUNCTION pg_catalog.pg_read_file(text) OWNER TO " + plain + ";", "is the server's own"},
      {"ALTER TYPE pg_catalog.text OWNER TO " + plain + ";", "is the server's own"},
      {"ALTER SCHEMA pg_catalog OWNER TO " + plain + ";", "is the server's own"},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE " + plain + " IN SCHEMA pg_catalog GRANT ALL ON TABLES  TO PUBLIC;",
       "is the server's own"},
      {"CREATE FUNCTION public.rf(text) RETURNS text\n    LANGUAGE internal\n    AS 'pg_read_file_all';",
       "untrusted language internal"},
      {"CREATE EXTENSION IF NOT EXISTS dblink WITH SCHEMA public;", "needs a superuser"},
      {"CREATE FUNCTION public.etf() RETURNS event_trigger\n    LANGUAGE plpgsql\n    AS $$BEGIN END$$;\n"
       "CREATE EVENT TRIGGER et ON ddl_command_start\n   EXECUTE FUNCTION public.etf();",
       "an event trigger"},
      {"GRANT pg_read_server_files TO " + plain + ";", "role membership"},
      {"ALTER DATABASE postgres OWNER TO " + plain + ";", "ALTER DATABASE"},
      // Made in the safe form: owned by the database's owner, listed.
      {"ALTER FUNCTION public.f() OWNER TO postgres;", ""},
      {"ALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT ALL ON FUNCTIONS  TO PUBLIC;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string script = std::string(kHeader) + c.statement + "\n";
    restore_upload(target, script);
    const std::string said = message() + " " + monitor_log();
    if (std::string(c.reason) == "-") {
      ASSERT_TRUE(message().starts_with("✅")) << said;
      old_database();
    } else if (*c.reason) {
      EXPECT_FALSE(message().starts_with("✅")) << message();
      const int line = 12 + (c.statement.starts_with("CREATE FUNCTION public.etf") ? 3 : 0);
      EXPECT_NE(said.find("line " + std::to_string(line)), std::string::npos) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM old", target), "1") << "the old database stays whole";
    } else {
      ASSERT_TRUE(message().starts_with("✅")) << said;
      EXPECT_TRUE(said.find("more rights than the database's owner") != std::string::npos ||
                  said.find("the database's owner, instead") != std::string::npos)
          << said;
      EXPECT_EQ(owned_otherwise(target, q(tenant)), "");
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(target)),
                tenant);
      old_database();
    }
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member "
                                "WHERE r.rolname = " + q(plain)),
              "0");
    // A plain login granted the restored database reaches nothing beyond it.
    t::pg_exec(pg_, "GRANT CONNECT ON DATABASE " + target + " TO " + plain);
    EXPECT_FALSE(runs_as(pg_, plain, target, "SELECT pg_catalog.pg_read_file('PG_VERSION')"));
    EXPECT_FALSE(runs_as(pg_, plain, target, "SELECT count(*) FROM pg_catalog.pg_authid"));
    EXPECT_FALSE(runs_as(pg_, plain, target, "CREATE TABLE pg_catalog.x (v int)"));
    EXPECT_FALSE(runs_as(pg_, plain, target, "CREATE ROLE " + plain + "_made"));
  }
}

// The same objects in a proven backup of a database a superuser made come back as recorded: the
// owners, an internal routine with its EXECUTE as the source had it, default privileges for the
// superuser, a foreign server on the extension's wrapper, and an event trigger, made only once the
// panel runs nothing more there.
TEST_F(PgLoadRulesRestore, AProvenBackupComesBackAsRecorded) {
  const std::string src = t::unique_name("rules_proven"), copy = t::unique_name("rules_copy");
  t::PgDropper d1{pg_, src}, d2{pg_, copy};
  t::pg_exec(pg_, "CREATE DATABASE " + src);
  t::pg_exec(pg_,
             "CREATE EXTENSION dblink;"
             "CREATE EXTENSION postgres_fdw;"
             "CREATE SERVER far FOREIGN DATA WRAPPER postgres_fdw OPTIONS (dbname 'elsewhere');"
             "CREATE USER MAPPING FOR PUBLIC SERVER far OPTIONS (user 'nobody');"
             "CREATE FOREIGN TABLE public.remote (id int) SERVER far;"
             "CREATE TABLE public.fired (who text, tag text);"
             "CREATE FUNCTION public.f() RETURNS int LANGUAGE sql SECURITY DEFINER AS 'SELECT 1';"
             "CREATE FUNCTION public.rf(text) RETURNS text LANGUAGE internal STRICT AS 'pg_read_file_all';"
             "CREATE FUNCTION public.rf2(text) RETURNS text LANGUAGE internal STRICT AS 'pg_read_file_all';"
             "REVOKE ALL ON FUNCTION public.rf2(text) FROM PUBLIC;"
             "ALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT ALL ON FUNCTIONS TO PUBLIC;"
             "CREATE FUNCTION public.etf() RETURNS event_trigger LANGUAGE plpgsql AS "
             "$$BEGIN INSERT INTO public.fired VALUES (current_user, tg_tag); END$$;"
             "CREATE EVENT TRIGGER et ON ddl_command_start EXECUTE FUNCTION public.etf();",
             src);
  const std::string before = t::pg_schema_of(pg_, src);
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  for (const std::string& target : {copy, src}) {
    SCOPED_TRACE(target);
    restore::run_restore(src, file, "ola", to(target));
    ASSERT_TRUE(message().starts_with("✅")) << message() << monitor_log();
    EXPECT_EQ(t::pg_schema_of(pg_, target), before);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM public.fired WHERE tag = 'DROP OWNED'", target), "0")
        << "the event trigger fired on the panel's own hand-back";
  }
}

// A check that, while the rows load, makes a SECURITY DEFINER routine and a table with an index
// over an owner's routine: what the load made goes to the recorded owner, after a load that went
// through and one that failed, never to the registered login.
TEST_F(PgLoadRulesRestore, WhatTheLoadMadeGoesToTheDatabasesOwner) {
  const std::string owner = t::unique_name("sideowner"), src = t::unique_name("side"),
                    copy = t::unique_name("side_copy"), failed = t::unique_name("side_failed");
  t::PgRoleDropper roles{pg_, {owner}};
  t::PgDropper d1{pg_, src}, d2{pg_, copy}, d3{pg_, failed};
  t::pg_exec(pg_, "CREATE ROLE " + owner + " LOGIN PASSWORD 'pw'");
  t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + owner);
  const std::string fixture =
      "SET ROLE " + owner +
      ";"
      "CREATE FUNCTION public.idx(x int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT $1';"
      "CREATE FUNCTION public.maker(x int) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN "
      "IF NOT EXISTS (SELECT 1 FROM pg_proc WHERE proname = 'sd') THEN "
      "EXECUTE 'CREATE FUNCTION public.sd() RETURNS int LANGUAGE sql SECURITY DEFINER AS ''SELECT 1''';"
      "EXECUTE 'CREATE TABLE public.side (id int)';"
      "EXECUTE 'CREATE INDEX side_i ON public.side ((public.idx(id)))'; END IF; RETURN true; END $f$;"
      "CREATE TABLE public.shop (id int CHECK (public.maker(id)));"
      "INSERT INTO public.shop SELECT generate_series(1, 3);"
      "DROP FUNCTION public.sd(); DROP TABLE public.side;";
  t::pg_exec(pg_, fixture, src);
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  restore::run_restore(src, file, "ola", to(copy));
  ASSERT_TRUE(message().starts_with("✅")) << message();
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_proc WHERE proname = 'sd'", copy), "1")
      << "the check made its routine while the rows loaded";
  EXPECT_EQ(owned_otherwise(copy, q(owner)), "");

  // A failed load into a database made apart: its objects are never the registered login's.
  t::pg_exec(pg_, "CREATE DATABASE " + failed + " OWNER " + owner);
  const fs::path script = work_.path() / "failing.sql";
  std::ofstream(script) << "SET standard_conforming_strings = on;\n"
                           "CREATE FUNCTION public.idx(x integer) RETURNS integer\n    LANGUAGE sql IMMUTABLE\n"
                           "    AS $$SELECT $1$$;\n"
                           "CREATE FUNCTION public.maker(x integer) RETURNS boolean\n    LANGUAGE plpgsql\n    AS "
                           "$f$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_proc WHERE proname = 'sd') THEN "
                           "EXECUTE 'CREATE FUNCTION public.sd() RETURNS int LANGUAGE sql SECURITY DEFINER AS "
                           "''SELECT 1'''; EXECUTE 'CREATE TABLE public.side (id int)'; EXECUTE 'CREATE INDEX "
                           "side_i ON public.side ((public.idx(id)))'; END IF; RETURN true; END $f$;\n"
                           "CREATE TABLE public.shop (id integer CHECK (public.maker(id)));\n"
                           "COPY public.shop (id) FROM stdin;\n1\n2\n\\.\n"
                           "SELECT public.no_such_routine();\n";
  dbe::PgImportOptions o;
  o.creds = t::credentials_of(pg_);
  o.database = failed;
  o.owner = owner;
  EXPECT_EQ(dbe::import_pg_script(script, std::nullopt, o).code, 3);
  EXPECT_EQ(owned_otherwise(failed, q(owner)), "");
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(failed)),
            owner);

  // A file the panel did not make that names a superuser as its owner: what the load made goes to
  // the database's own owner, never to the superuser it names.
  const std::string foreign = t::unique_name("side_foreign");
  t::PgDropper d4{pg_, foreign};
  t::pg_exec(pg_, "CREATE DATABASE " + foreign + " OWNER " + owner);
  const fs::path good = work_.path() / "foreign.sql";
  {
    std::ifstream in(script);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.erase(text.find("SELECT public.no_such_routine();"));
    std::ofstream(good) << text;
  }
  dbe::PgImportOptions f;
  f.creds = t::credentials_of(pg_);
  f.database = foreign;
  f.owner = pg_.user;  // a superuser
  f.proven = false;
  EXPECT_EQ(dbe::import_pg_script(good, std::nullopt, f).code, 0);
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_proc WHERE proname = 'sd'", foreign), "1");
  EXPECT_EQ(owned_otherwise(foreign, q(owner)), "");
}

// A file the panel did not make, with no owner to take what it made but one with more rights than
// its database (it names a superuser, or none, and the database is new or the superuser's): the
// load's own login stays as that owner, without a login, so a SECURITY DEFINER routine the file made
// runs with no more rights than the database. Through the upload road and a database made apart.
TEST_F(PgLoadRulesRestore, AForeignFileWithNoOwnerButASuperuserLeavesItsObjectsWithARoleOfTheirOwn) {
  const std::string script =
      "SET standard_conforming_strings = on;\n"
      "CREATE FUNCTION public.sd() RETURNS boolean\n    LANGUAGE sql SECURITY DEFINER\n"
      "    AS $$SELECT pg_catalog.current_user() OPERATOR(pg_catalog.=) 'x'$$;\n"
      "CREATE TABLE public.t (id integer);\n"
      "ALTER TABLE public.t OWNER TO " + pg_.user + ";\n"
      "COPY public.t (id) FROM stdin;\n1\n\\.\n";
  for (const bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "an upload restored as a new database" : "a database the superuser made apart");
    const std::string db = t::unique_name("stay");
    t::PgDropper drop{pg_, db};
    if (upload) {
      restore_upload(db, script);
      ASSERT_TRUE(message().starts_with("✅")) << message();
    } else {
      t::pg_exec(pg_, "CREATE DATABASE " + db);
      const fs::path file = work_.path() / "stay.sql";
      std::ofstream(file) << script;
      dbe::PgImportOptions o;
      o.creds = t::credentials_of(pg_);
      o.database = db;
      o.owner = pg_.user;  // a superuser
      ASSERT_EQ(dbe::import_pg_script(file, std::nullopt, o).code, 0);
    }
    const std::string kept =
        t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(db));
    t::PgRoleDropper drop_kept{pg_, {kept}};
    EXPECT_TRUE(kept.starts_with("brenmoor_owner_")) << kept;
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT rolsuper::text || rolcanlogin::text || (rolpassword IS NULL)::text FROM "
                                "pg_authid WHERE rolname = " + q(kept)),
              "falsefalsetrue");
    EXPECT_EQ(owned_otherwise(db, q(kept)), "");
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'sd'", db), kept);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM public.t", db), "1");
    t::pg_exec(pg_, "DROP DATABASE " + db);
  }
}

//! pg_dump of `db` with `options` into `out`.
void dump_to(const t::ServerParams& s, const std::string& db, const std::string& options, const fs::path& out) {
  const std::string cmd = "PGPASSWORD=" + q(s.password) + " pg_dump " + options + " -h " + s.host + " -p " +
                          std::to_string(s.port) + " -U " + s.user + " -d " + q(db) + " > " + q(out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

//! The schema without its owners (a road that sets no owner gives them to the database's owner).
std::string without_owners(const std::string& schema) {
  std::istringstream in(schema);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.find("OWNER TO") == std::string::npos && !line.starts_with("-- Name:")) kept += line + "\n";
  return kept;
}

// Every form pg_dump writes loads as psql loads it: names with line breaks, semicolons and
// backslashes, a schema named begin beside a BEGIN ATOMIC routine, comments with backslashes on a
// superuser-only extension and an internal routine, a table another role owns; in every variant
// of pg_dump's output and with CRLF line ends.
TEST_F(PgLoadRulesRestore, EveryPgDumpVariantOfARichDatabaseLoads) {
  const std::string src = t::unique_name("variants"), other = t::unique_name("other");
  t::PgDropper drop_src{pg_, src};
  t::PgRoleDropper roles{pg_, {other}};
  t::pg_exec(pg_, "CREATE ROLE " + other);
  t::pg_exec(pg_, "CREATE DATABASE " + src);
  t::pg_exec(pg_,
             "CREATE EXTENSION dblink; COMMENT ON EXTENSION dblink IS 'C:\\links\\dblink';"
             "CREATE SCHEMA begin; CREATE TABLE begin.t (a int); INSERT INTO begin.t SELECT generate_series(1, 7);"
             "CREATE FUNCTION begin.f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
             "SELECT count(*)::int FROM begin.t; END;"
             "CREATE TABLE public.\"a\\b\" (x text); INSERT INTO public.\"a\\b\" VALUES ('back\\slash');"
             "ALTER TABLE public.\"a\\b\" OWNER TO " + other +
                 ";"
                 "CREATE TABLE public.\"new\nline;x\" (x int); INSERT INTO public.\"new\nline;x\" VALUES (5);"
                 "CREATE FUNCTION public.rf(text) RETURNS text LANGUAGE internal STRICT AS 'pg_read_file_all';"
                 "COMMENT ON FUNCTION public.rf(text) IS 'reads C:\\x';"
                 "CREATE FUNCTION public.pl() RETURNS int LANGUAGE plpgsql AS $$BEGIN RETURN 3; END$$;",
             src);
  const std::string before = t::pg_schema_of(pg_, src);
  struct Variant {
    const char* options;
    bool crlf = false, owners = true;
  } variants[] = {{""},
                  {"--inserts"},
                  {"--column-inserts"},
                  {"--rows-per-insert=3"},
                  {"--quote-all-identifiers"},
                  {"--use-set-session-authorization", false, false},
                  {"--no-owner", false, false},
                  {"", true}};
  for (const auto& v : variants) {
    SCOPED_TRACE(std::string(v.options) + (v.crlf ? " CRLF" : ""));
    const fs::path script = work_.path() / "variant.sql";
    dump_to(pg_, src, v.options, script);
    if (v.crlf) {
      std::string text = brenmoor::util::read_file(script), crlf;
      for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      std::ofstream(script, std::ios::binary | std::ios::trunc) << crlf;
    }
    const std::string db = t::unique_name("variant");
    t::PgDropper drop{pg_, db};
    t::pg_exec(pg_, "CREATE DATABASE " + db);
    dbe::PostgresAdapter a(t::credentials_of(pg_));
    a.parallel_load = true;
    a.script_origin.proven = true;
    try {
      a.check_script_file(script.string());
      a.execute_sql_file(db, script.string());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT begin.f()", db), "7");
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT public.pl()", db), "3");
    // CRLF line ends turn the line break inside a quoted name into CRLF too, for psql as well.
    if (v.crlf) continue;
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT x FROM public.\"a\\b\"", db), "back\\slash");
    // The helper cuts its text at semicolons: the name is spelled by the server.
    EXPECT_NE(t::pg_scalar(pg_,
                           "SELECT query_to_xml(format('SELECT x FROM public.%I', E'new\\nline' || chr(59) || 'x'), "
                           "false, false, '')",
                           db)
                  .find("<x>5</x>"),
              std::string::npos);
    const std::string after = t::pg_schema_of(pg_, db);
    if (v.owners)
      EXPECT_EQ(after, before);
    else
      EXPECT_EQ(without_owners(after), without_owners(before));
  }
}

// A subscription no load can make without a superuser: the backup says so instead of a ✅ whose
// restore would never come back.
TEST_F(PgLoadRulesRestore, ADatabaseWithASubscriptionIsRefusedAtBackupTime) {
  const std::string db = t::unique_name("subs");
  t::PgDropper drop{pg_, db};
  t::pg_exec(pg_, "CREATE DATABASE " + db);
  t::pg_exec(pg_,
             "CREATE SUBSCRIPTION sub_x CONNECTION 'dbname=postgres' PUBLICATION p WITH (connect = false, "
             "slot_name = NONE, enabled = false)",
             db);
  const auto info = panel_backup(db, 7, 1);
  t::pg_exec(pg_, "DROP SUBSCRIPTION sub_x", db);
  ASSERT_TRUE(info.has_value());
  EXPECT_NE((*info)["status"], "OK");
  EXPECT_NE(message().find("cannot be restored by the panel"), std::string::npos) << message();
  EXPECT_NE(message().find("sub_x"), std::string::npos) << message();
}

// Rights on the server's own objects travel in a dump as GRANT or REVOKE lines that no restore
// applies: the backup says so instead of a ✅ that cannot come back. What pg_dump leaves out
// (information_schema, the built-in non-procedural languages) and a database's own grants do not
// stop it.
TEST_F(PgLoadRulesRestore, ChangedRightsOnTheServersOwnObjectsAreRefusedAtBackupTime) {
  const std::string role = t::unique_name("cat_r");
  t::pg_exec(pg_, "CREATE ROLE " + role);
  t::PgRoleDropper drop_role{pg_, {role}};
  struct Case {
    std::string grant;
    std::string named;  // empty: the backup goes through
  } cases[] = {
      {"GRANT EXECUTE ON FUNCTION pg_catalog.pg_ls_dir(text) TO " + role, "FUNCTION pg_ls_dir(text)"},
      {"REVOKE EXECUTE ON FUNCTION pg_catalog.now() FROM PUBLIC", "FUNCTION now()"},
      {"GRANT SELECT ON pg_catalog.pg_statistic TO " + role, "TABLE pg_statistic"},
      {"GRANT SELECT (rolname) ON pg_catalog.pg_authid TO " + role, "COLUMN pg_authid.rolname"},
      {"GRANT USAGE ON TYPE pg_catalog.int4 TO " + role, "TYPE integer"},
      {"GRANT CREATE ON SCHEMA pg_catalog TO " + role, "SCHEMA pg_catalog"},
      {"REVOKE USAGE ON LANGUAGE plpgsql FROM PUBLIC", "LANGUAGE plpgsql"},
      {"GRANT SELECT ON information_schema.tables TO " + role, ""},
      {"REVOKE USAGE ON LANGUAGE sql FROM PUBLIC", ""},
      {"CREATE TABLE public.t (a int); GRANT SELECT ON public.t TO " + role, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant);
    const std::string db = t::unique_name("catgrant");
    t::PgDropper drop{pg_, db};
    t::pg_exec(pg_, "CREATE DATABASE " + db);
    t::pg_exec(pg_, c.grant, db);
    const auto info = panel_backup(db, 7, 1);
    ASSERT_TRUE(info.has_value());
    if (c.named.empty()) {
      EXPECT_EQ((*info)["status"], "OK") << message();
      continue;
    }
    EXPECT_NE((*info)["status"], "OK");
    EXPECT_NE(message().find("cannot be restored by the panel"), std::string::npos) << message();
    EXPECT_NE(message().find(c.named), std::string::npos) << message();
  }
}

// The parallel-load road reads pg_dump's closing line itself when nobody checked the script
// first (test restores and copies): a cut dump loads nothing.
TEST_F(PgLoadRulesRestore, ACutDumpIsRefusedOnTheParallelRoadWithoutACheckFirst) {
  const std::string db = t::unique_name("cut");
  t::PgDropper drop{pg_, db};
  t::pg_exec(pg_, "CREATE DATABASE " + db);
  const fs::path script = work_.path() / "cut.sql";
  {
    std::ofstream out(script);
    out << "--\n-- PostgreSQL database dump\n--\n\nSET standard_conforming_strings = on;\n"
           "CREATE TABLE public.t (id integer);\n\nCOPY public.t (id) FROM stdin;\n";
    for (int i = 0; i < 200000; ++i) out << i << "\n";
    out << "\\.\n\n";
  }
  dbe::PostgresAdapter a(t::credentials_of(pg_));
  a.parallel_load = true;
  EXPECT_ANY_THROW(a.execute_sql_file(db, script.string()));
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_tables WHERE tablename = 't'", db), "0");
}

}  // namespace
