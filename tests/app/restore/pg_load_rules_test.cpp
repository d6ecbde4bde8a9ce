// What a script's held-back statements may do: act on the loaded database's own objects only; a file
// the panel did not make gets no superuser-owned object, no untrusted routine, superuser-only
// extension or event trigger; a proven backup comes back as recorded; what the load made goes to
// the database's owner, never to the registered login.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <sstream>

#include "app/migration/migration_run.h"
#include "app/restore/restore_run.h"
#include "archive/kvz_archive.h"
#include "db_engines/load_rules.h"
#include "db_engines/postgres/pg_deferred_statements.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/postgres/postgres.h"
#include "pg_load_rules_fixture.h"
#include "metadata/master_key.h"
#include "reporting_support.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "util/crypto.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;
namespace dbe = brenmoor::db_engines;
using dbe::LoadEntryKind;
using brenmoor::testing::load_rules::PgLoadRulesRestore;
using brenmoor::testing::load_rules::psql_load;
using brenmoor::testing::load_rules::q;

namespace {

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
  facts.owner_could = [](const std::string& role) { return role == "bob"; };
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
      // Every form the server reads as an owner change, with the role as the server reads it.
      {"ALTER TABLE public.t OWNER TO U&\"\\0062ob\";", V::apply, V::apply},
      {"ALTER TABLE public.t OWNER TO U&\"p!006Fstgres\" UESCAPE '!';", V::rewritten, V::apply,
       "ALTER TABLE public.t OWNER TO \"tenant\";"},
      {"ALTER TABLE public.t OWNER TO u&\"!0062!+00006Fb\" /* c */ uescape\n'!';", V::apply, V::apply},
      {"ALTER TABLE public.t OWNER TO U&\"\\D83D\\DE00\";", V::rewritten, V::apply,
       "ALTER TABLE public.t OWNER TO \"tenant\";"},
      {"ALTER TABLE public.t OWNER /*c /* nested */ ;*/ TO postgres;", V::rewritten, V::apply,
       "ALTER TABLE public.t OWNER /*c /* nested */ ;*/ TO \"tenant\";"},
      {"ALTER TABLE public.t OWNER -- to bob\nTO postgres;", V::rewritten, V::apply,
       "ALTER TABLE public.t OWNER -- to bob\nTO \"tenant\";"},
      {"/* lead */ ALTER TABLE public.t OWNER TO bob;", V::apply, V::apply},
      {"ALTER TABLE public.t OWNER\fTO postgres;", V::rewritten, V::apply, "ALTER TABLE public.t OWNER\fTO \"tenant\";"},
      {"ALTER ROUTINE public.f() OWNER TO postgres;", V::rewritten, V::apply,
       "ALTER ROUTINE public.f() OWNER TO \"tenant\";"},
      {"ALTER FUNCTION public.f OWNER TO postgres;", V::rewritten, V::apply, "ALTER FUNCTION public.f OWNER TO \"tenant\";"},
      {"ALTER PROCEDURE public.p OWNER TO bob;", V::apply, V::apply},
      {"ALTER TABLE IF EXISTS public.t OWNER TO postgres;", V::rewritten, V::apply,
       "ALTER TABLE IF EXISTS public.t OWNER TO \"tenant\";"},
      {"ALTER TABLE ONLY public.t OWNER TO postgres;", V::rewritten, V::apply,
       "ALTER TABLE ONLY public.t OWNER TO \"tenant\";"},
      {"ALTER TABLE IF EXISTS ONLY public.t OWNER TO bob;", V::apply, V::apply},
      {"ALTER TABLE public.t * OWNER TO bob;", V::apply, V::apply},
      {"ALTER FOREIGN TABLE IF EXISTS ONLY public.ft OWNER TO postgres;", V::rewritten, V::apply,
       "ALTER FOREIGN TABLE IF EXISTS ONLY public.ft OWNER TO \"tenant\";"},
      {"ALTER MATERIALIZED VIEW IF EXISTS public.mv OWNER TO bob;", V::apply, V::apply},
      {"ALTER SEQUENCE IF EXISTS public.s OWNER TO postgres;", V::rewritten, V::apply,
       "ALTER SEQUENCE IF EXISTS public.s OWNER TO \"tenant\";"},
      // The new forms reach the server's own objects no more than the old.
      {"ALTER FUNCTION pg_catalog.pg_read_file OWNER TO tenant;", V::refused, V::refused},
      {"ALTER ROUTINE pg_catalog.pg_read_file(text) OWNER TO tenant;", V::refused, V::refused},
      {"ALTER TABLE IF EXISTS ONLY pg_catalog.pg_authid OWNER TO tenant;", V::refused, V::refused},
      {"ALTER TABLE U&\"pg_c\\0061talog\".pg_authid OWNER TO tenant;", V::refused, V::refused},
      {"GRANT EXECUTE ON ROUTINE pg_catalog.pg_read_file TO PUBLIC;", V::refused, V::refused},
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

// A grant made after SET SESSION AUTHORIZATION keeps that role as its grantor where the rules would
// keep the role as the object's owner; else the grant is the owner's, with a note.
TEST(PgLoadRules, AGrantorIsKeptWhereItsRoleWouldBeKeptAsTheOwner) {
  dbe::PgLoadLimits limits;
  limits.standard_strings = true;
  dbe::LoadFacts facts;
  facts.owner = "tenant";
  facts.server_own = [](const std::string& name, bool) -> std::optional<bool> { return name == "pg_catalog"; };
  facts.owner_could = [](const std::string& role) { return role != "postgres"; };
  struct Case {
    const char* grantor;
    bool proven, copy;
    const char* kept;  // the grantor the grant is made as ("": the object's owner)
  } cases[] = {
      {"bob", false, false, "bob"},      {"postgres", false, false, ""}, {"postgres", true, false, "postgres"},
      {"bob", true, false, "bob"},       {"gone", true, true, ""},       {"bob", true, true, "bob"},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.grantor) + (c.proven ? " proven" : " foreign") + (c.copy ? " copy" : ""));
    facts.proven = c.proven;
    facts.role_exists = nullptr;
    if (c.copy) facts.role_exists = [](const std::string& role) { return role != "gone"; };
    auto e = dbe::pg_held_entry("GRANT SELECT ON TABLE public.t TO reader;", limits);
    ASSERT_EQ(e.kind, LoadEntryKind::privilege);
    e.authorization = c.grantor;
    std::vector<std::string> notes;
    dbe::rule_load_entry(e, facts, [&](const std::string& n) { notes.push_back(n); });
    ASSERT_TRUE(e.ruling.has_value());
    EXPECT_EQ(e.ruling->verdict, dbe::LoadRuling::apply);
    EXPECT_EQ(e.ruling->grantor, c.kept);
    EXPECT_EQ(notes.size(), *c.grantor && !*c.kept ? 1u : 0u);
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
      // Restored with the change listed: never a bare ✅.
      ASSERT_TRUE(message().starts_with("⚠️")) << said;
      EXPECT_TRUE(said.find("not a role the database's owner could give it to") != std::string::npos ||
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

// The owner table: a foreign file over a database a plain login owns names each kind of role as the
// owner of its SECURITY DEFINER routine and as the FOR ROLE of its default privileges. Only the
// database's owner, or a plain role it is an explicit member of (through a chain too), is kept;
// every other becomes the database's owner and is listed. A plain login granted only the restored
// database then calls the routine: it runs as no more than the database's owner could. A database whose
// owner is itself a member of a powerful role keeps no role the file names, not even that owner.
TEST_F(PgLoadRulesRestore, AForeignOwnerIsKeptOnlyWhereTheDatabasesOwnerCouldHaveGivenIt) {
  const std::string target = t::unique_name("owners"), tenant = t::unique_name("tenant"),
                    caller = t::unique_name("caller"), other_db = t::unique_name("otherdb");
  const auto role = [](const char* what) { return t::unique_name(what); };
  const std::string super = role("r_super"), in_super = role("r_insuper"), createrole = role("r_createrole"),
                    createdb = role("r_createdb"), replication = role("r_repl"), bypassrls = role("r_bypass"),
                    other_tenant = role("r_other"), other_owner = role("r_otherowner"),
                    kept_owner = "brenmoor_owner_" + brenmoor::util::hex_encode(brenmoor::util::random_bytes(6)),
                    group = role("r_group"), chained = role("r_chain"), stranger = role("r_stranger"),
                    over_createrole = role("r_overcr"), over_predefined = role("r_overpre");
  const std::string kept_db = t::unique_name("keptdb");
  // Roles go after the databases they own (declared first, dropped last).
  t::PgRoleDropper roles{pg_,
                         {tenant, caller, super, in_super, createrole, createdb, replication, bypassrls, other_tenant,
                          other_owner, kept_owner, group, chained, stranger, over_createrole, over_predefined}};
  t::PgDropper drop{pg_, target}, drop_other{pg_, other_db}, drop_kept{pg_, kept_db};
  t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN PASSWORD 'pw'; CREATE ROLE " + caller +
                      " LOGIN PASSWORD 'pw'; CREATE ROLE " + super + " SUPERUSER; CREATE ROLE " + in_super +
                      "; GRANT " + super + " TO " + in_super + "; CREATE ROLE " + createrole +
                      " CREATEROLE; CREATE ROLE " + createdb + " CREATEDB; CREATE ROLE " + replication +
                      " REPLICATION; CREATE ROLE " + bypassrls + " BYPASSRLS; CREATE ROLE " + other_tenant +
                      " LOGIN PASSWORD 'pw'; CREATE ROLE " + other_owner + " LOGIN; CREATE ROLE " + kept_owner +
                      "; CREATE ROLE " + group + "; CREATE ROLE " + chained + "; CREATE ROLE " + stranger +
                      "; CREATE ROLE " + over_createrole + "; CREATE ROLE " + over_predefined +
                      // The tenant is an explicit member of a plain group, and through it of another.
                      "; GRANT " + group + " TO " + tenant + "; GRANT " + chained + " TO " + group + "; GRANT " +
                      createrole + " TO " + over_createrole + "; GRANT pg_read_all_stats TO " + over_predefined);
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
  t::pg_exec(pg_, "CREATE DATABASE " + other_db + " OWNER " + other_owner);
  // The kept owner of another restored database: owning it, no start-up sweep of a test program
  // beside this one takes it.
  t::pg_exec(pg_, "CREATE DATABASE " + kept_db + " OWNER " + kept_owner);
  struct Case {
    std::string role;
    bool kept;
  };
  std::vector<Case> cases = {{tenant, true},         {group, true},          {chained, true},
                             {super, false},         {in_super, false},      {createrole, false},
                             {createdb, false},      {replication, false},   {bypassrls, false},
                             {other_tenant, false},  {other_owner, false},   {kept_owner, false},
                             {stranger, false},      {over_createrole, false}, {over_predefined, false},
                             {pg_.user, false}};
  // Every role the server predefines, as it lists them.
  std::istringstream predefined(t::pg_scalar(
      pg_, "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE oid < 16384 AND rolname LIKE 'pg\\_%'"));
  for (std::string name; std::getline(predefined, name, ',');) cases.push_back({name, false});
  ASSERT_GT(cases.size(), 20u);
  // The file names `named` as the owner of its routine and as the FOR ROLE of its default privileges.
  const auto restore_naming = [&](const std::string& db, const std::string& named) {
    const std::string quoted = "\"" + named + "\"";
    restore_upload(db,
                   "SET standard_conforming_strings = on;\n"
                   "SELECT pg_catalog.set_config('search_path', '', false);\n"
                   "CREATE FUNCTION public.sd() RETURNS text\n    LANGUAGE sql SECURITY DEFINER\n"
                   "    AS $$SELECT pg_catalog.current_user()::text$$;\n"
                   "ALTER FUNCTION public.sd() OWNER TO " + quoted + ";\n"
                   "ALTER DEFAULT PRIVILEGES FOR ROLE " + quoted + " GRANT ALL ON TABLES  TO PUBLIC;\n");
  };
  // Called by a login granted only `db`: whom the routine runs as.
  const auto called_as = [&](const std::string& db) {
    PGconn* conn = PQconnectdb(("host=" + pg_.host + " port=" + std::to_string(pg_.port) + " user=" + caller +
                                " password=pw dbname=" + q(db))
                                   .c_str());
    PGresult* r = PQexec(conn, "SELECT public.sd()");
    const std::string who = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQerrorMessage(conn);
    PQclear(r);
    PQfinish(conn);
    return who;
  };
  const auto caller_memberships = [&] {
    return t::pg_scalar(pg_, "SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.member "
                             "WHERE r.rolname = " + q(caller));
  };
  t::pg_exec(pg_, "GRANT CONNECT ON DATABASE " + target + " TO " + caller);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    restore_naming(target, c.role);
    // A role the rule did not keep is a change of what the file asked for: never a bare ✅.
    ASSERT_TRUE(message().starts_with("⚠️") || (c.kept && message().starts_with("✅"))) << message();
    const std::string expected = c.kept ? c.role : tenant;
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'sd'", target),
              expected);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT string_agg(pg_get_userbyid(defaclrole), ',') FROM pg_default_acl", target),
              expected);
    const std::string said = monitor_log();
    EXPECT_EQ(said.find("could give it to") != std::string::npos, !c.kept) << said;
    EXPECT_EQ(called_as(target), expected);
    EXPECT_EQ(caller_memberships(), "0");
  }

  // A database whose own owner is a member of a powerful role keeps no role the file names, that
  // owner and a plain group it belongs to included: the load's own role, without login, owns it all.
  // Each power on its own (the owner a member of that role alone), so only its own clause of the
  // rule can refuse it: an attribute, a predefined role, a role of the panel's.
  t::PgRoleDropper kept_roles{pg_, {}};  // after the databases they own
  for (const std::string& power :
       {super, createrole, createdb, replication, bypassrls, std::string("pg_read_all_stats"), kept_owner}) {
    const std::string owner = role("r_powner"), plain_group = role("r_pgroup"), db = t::unique_name("powered");
    t::PgRoleDropper owner_roles{pg_, {owner, plain_group}};
    t::pg_exec(pg_, "CREATE ROLE " + owner + " LOGIN; CREATE ROLE " + plain_group + "; GRANT " + power + " TO " +
                        owner + "; GRANT " + plain_group + " TO " + owner);
    for (const std::string& named : {owner, plain_group, stranger}) {
      SCOPED_TRACE(power + " above the owner, " + named + " named");
      t::PgDropper drop_db{pg_, db};
      t::pg_exec(pg_, "CREATE DATABASE " + db + " OWNER " + owner);
      t::pg_exec(pg_, "GRANT CONNECT ON DATABASE " + db + " TO " + caller);
      restore_naming(db, named);
      ASSERT_TRUE(message().starts_with("⚠️")) << message();
      const std::string kept = t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(db));
      kept_roles.roles.push_back(kept);
      EXPECT_TRUE(kept.starts_with("brenmoor_owner_")) << kept;
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'sd'", db), kept);
      EXPECT_EQ(t::pg_scalar(pg_, "SELECT string_agg(pg_get_userbyid(defaclrole), ',') FROM pg_default_acl", db), kept);
      EXPECT_NE(monitor_log().find(kept + ", a role without login"), std::string::npos) << monitor_log();
      EXPECT_EQ(called_as(db), kept);
      EXPECT_EQ(caller_memberships(), "0");
    }
  }
}

// The properties-line table: a foreign file's closing properties line, restored over a database a
// plain login owns and into a new one, is judged by the same rule as every owner the file names: its
// owner, its grantees and its per-role settings only where the database's owner could have given
// them, and only settings any role may set for itself. What it left out is listed.
TEST_F(PgLoadRulesRestore, AForeignPropertiesLineIsJudgedByTheOwnerRule) {
  const std::string target = t::unique_name("props"), tenant = t::unique_name("tenant"),
                    other = t::unique_name("other"), creator = t::unique_name("creator");
  t::PgDropper drop{pg_, target};
  t::PgRoleDropper roles{pg_, {tenant, other, creator}};
  t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN; CREATE ROLE " + other + " LOGIN; CREATE ROLE " + creator +
                      " CREATEROLE");
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
  const auto line = [](const std::string& owner, const std::string& acl, const std::string& settings) {
    return "--\n-- PostgreSQL database dump complete\n--\n\n-- brenmoor-database-properties: {\"engine\":\"postgres\",\"encoding\":\"UTF8\",\"collate\":\"C\","
           "\"ctype\":\"C\",\"locale_provider\":\"c\",\"icu_locale\":\"\",\"owner\":\"" +
           owner + "\",\"comment\":null,\"acl\":[" + acl + "],\"settings\":[" + settings + "]}\n";
  };
  struct Case {
    std::string label, owner, acl, settings;
    std::string db_owner;  // what the database ends with ("kept": a role of its own)
    std::string grantees;  // named grantees of CONNECT after, sorted
    std::string set;       // the settings after, "role:setting" sorted
  } cases[] = {
      {"a CREATEROLE owner", creator, "", "", tenant, "", ""},
      {"a superuser owner", pg_.user, "", "", tenant, "", ""},
      {"another tenant as owner", other, "", "", tenant, "", ""},
      {"its own owner", tenant, "", "", tenant, "", ""},
      {"CONNECT to PUBLIC and to another tenant", tenant,
       "[\"\",\"CONNECT\",false],[\"" + other + "\",\"CONNECT\",false],[\"\",\"TEMPORARY\",false]", "", tenant, "",
       ""},
      {"settings", tenant, "",
       "[\"\",\"session_replication_role=replica\"],[\"\",\"search_path=public\"],[\"\",\"work_mem=8MB\"],[\"" +
           other + "\",\"work_mem=16MB\"],[\"" + tenant + "\",\"work_mem=32MB\"]",
       tenant, "", ":search_path=public,:work_mem=8MB," + tenant + ":work_mem=32MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    restore_upload(target, std::string(kHeader) + line(c.owner, c.acl, c.settings));
    ASSERT_TRUE(message().starts_with("✅") || message().starts_with("⚠️")) << message();
    EXPECT_EQ(
        t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(target)),
        c.db_owner);
    EXPECT_EQ(t::pg_scalar(pg_,
                           "SELECT coalesce(string_agg(pg_get_userbyid(a.grantee), ',' ORDER BY "
                           "pg_get_userbyid(a.grantee) COLLATE \"C\"), '') FROM "
                           "pg_database d, aclexplode(d.datacl) a WHERE d.datname = " +
                               q(target) + " AND a.grantee <> 0 AND a.grantee <> d.datdba"),
              c.grantees);
    EXPECT_EQ(t::pg_scalar(pg_,
                           "SELECT coalesce(string_agg(coalesce(r.rolname, '') || ':' || x, ',' ORDER BY "
                           "coalesce(r.rolname, '') || ':' || x COLLATE \"C\"), '') "
                           "FROM pg_db_role_setting s JOIN pg_database d ON d.oid = s.setdatabase LEFT JOIN "
                           "pg_roles r ON r.oid = s.setrole, unnest(s.setconfig) x WHERE d.datname = " +
                               q(target)),
              c.set);
    if (c.owner != tenant)
      EXPECT_NE(monitor_log().find("owner " + c.owner + " not set"), std::string::npos) << monitor_log();
  }
  // Into a new database a CREATEROLE owner gives way to a role of its own, as with no owner at all.
  const std::string fresh = t::unique_name("props_new");
  t::PgDropper drop_fresh{pg_, fresh};
  restore_upload(fresh, std::string(kHeader) + line(creator, "", ""));
  ASSERT_TRUE(message().starts_with("✅") || message().starts_with("⚠️")) << message();
  const std::string kept =
      t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(fresh));
  t::PgRoleDropper drop_kept{pg_, {kept}};
  EXPECT_TRUE(kept.starts_with("brenmoor_owner_")) << kept;
}

// A registered login that is not a superuser, kept out of a table's rows by the table's policy: the
// load is counted by its own login, the table's owner then, so every row is counted.
TEST_F(PgLoadRulesRestore, ALoadIsCountedByItsOwnLoginNotTheRegisteredOne) {
  const std::string reg = t::unique_name("reg"), db = t::unique_name("counted");
  t::PgRoleDropper roles{pg_, {reg}};
  t::pg_exec(pg_, "CREATE ROLE " + reg + " LOGIN PASSWORD 'pw' CREATEROLE CREATEDB");
  t::pg_exec(pg_, "CREATE DATABASE " + db + " OWNER " + reg);
  const fs::path script = work_.path() / "policy.sql";
  std::ofstream(script) << "SET standard_conforming_strings = on;\n"
                           "CREATE TABLE public.t (id integer);\n"
                           "ALTER TABLE public.t ENABLE ROW LEVEL SECURITY;\n"
                           "CREATE POLICY not_the_panel ON public.t USING ((pg_catalog.current_user() "
                           "OPERATOR(pg_catalog.<>) '" + reg + "'::name));\n"
                           "COPY public.t (id) FROM stdin;\n1\n2\n3\n\\.\n"
                           // Not pg_dump's own form: the load's, so in force while the load is counted.
                           "ALTER TABLE public.t FORCE ROW LEVEL SECURITY;\n";
  dbe::PgImportOptions o;
  o.creds = t::credentials_of(pg_);
  o.creds.username = reg;
  o.creds.password = "pw";
  o.database = db;
  const auto res = dbe::import_pg_script(script, std::nullopt, o);
  EXPECT_EQ(res.code, 0) << res.first_error;
  EXPECT_EQ(res.tables, 1);
  EXPECT_EQ(res.rows, 3);
  const std::string kept = t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " + q(db));
  t::pg_exec(pg_, "DROP DATABASE " + db);
  if (kept.starts_with("brenmoor_")) t::pg_exec(pg_, "DROP ROLE " + kept);
}

// The same objects in a proven backup of a database a superuser made come back as recorded: the
// owners, an internal routine with its EXECUTE as the source had it (no ACL where it had none),
// default privileges for the superuser, a foreign server on the extension's wrapper (whose ACL stays
// none), and an event trigger, made only once the panel runs nothing more there.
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
  // The routines' and the wrappers' ACLs themselves: pg_dump writes none for an ACL equal to the
  // default, so only the catalog shows one the panel left.
  const auto acls_of = [&](const std::string& db) {
    return t::pg_scalar(pg_,
                        "SELECT string_agg(x, ' ' ORDER BY x) FROM (SELECT p.proname || '=' || coalesce(p.proacl::text, "
                        "'none') FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace UNION ALL SELECT "
                        "w.fdwname || '=' || coalesce(w.fdwacl::text, 'none') FROM pg_foreign_data_wrapper w) s(x)",
                        db);
  };
  const std::string acls = acls_of(src);
  ASSERT_NE(acls.find("rf=none"), std::string::npos) << acls;
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  for (const std::string& target : {copy, src}) {
    SCOPED_TRACE(target);
    restore::run_restore(src, file, "ola", to(target));
    ASSERT_TRUE(message().starts_with("✅")) << message() << monitor_log();
    EXPECT_EQ(t::pg_schema_of(pg_, target), before);
    EXPECT_EQ(acls_of(target), acls);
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
  EXPECT_EQ(t::pg_scalar(pg_,
                         "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                         "n.nspname = 'public'",
                         failed) +
                t::pg_scalar(pg_,
                             "SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
                             "n.nspname = 'public'",
                             failed),
            "00")
      << "the failed load's objects (its SECURITY DEFINER routine among them) stay";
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
      // The owner given to another role and where the objects ended are the run's changes.
      ASSERT_TRUE(message().starts_with("⚠️ Restored " + db)) << message();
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
// of pg_dump's output and with CRLF line ends. BEGIN ATOMIC bodies are read as the server reads
// them, where psql 15 would send the rest of the script as one text: bodies reading a table
// begin.begin with a column begin (and "end"), CASE ... END inside, a schema named atomic.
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
             "CREATE TABLE begin.begin (begin int, \"end\" int); INSERT INTO begin.begin VALUES (1, 2), (3, 4);"
             "CREATE FUNCTION begin.fn() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT count(*)::int FROM "
             "begin.begin; END;"
             "CREATE FUNCTION begin.top() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT max(begin) AS begin FROM "
             "begin.begin; END;"
             "CREATE SCHEMA atomic;"
             "CREATE FUNCTION atomic.c(x int) RETURNS text LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN "
             "'pos' ELSE 'neg' END; SELECT CASE x WHEN 1 THEN 'one' END; END;"
             "CREATE FUNCTION atomic.e() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT b.\"end\" FROM begin.begin b "
             "WHERE b.begin = 1; END;"
             "CREATE PROCEDURE atomic.p() LANGUAGE sql BEGIN ATOMIC INSERT INTO begin.begin (begin, \"end\") "
             "VALUES (5, 6); END;"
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
                  {"--use-set-session-authorization"},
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
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT begin.fn() || ' ' || begin.top() || ' ' || atomic.c(1) || ' ' || "
                                "atomic.e()",
                           db),
              "2 3 one 2");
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

//! Who owns each object of `db` and who granted each of its rights, one line an object.
std::string ownership_of(const t::ServerParams& s, const std::string& db) {
  return t::pg_scalar(
      s,
      "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
      "SELECT 'rel ' || c.oid::regclass::text || ' ' || pg_get_userbyid(c.relowner) || ' ' || "
      "coalesce(c.relacl::text, '-') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
      "n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') AND c.relkind IN ('r', 'v', 'm', 'S', 'f', "
      "'p') "
      "UNION ALL SELECT 'routine ' || p.oid::regprocedure::text || ' ' || pg_get_userbyid(p.proowner) || ' ' || "
      "coalesce(p.proacl::text, '-') FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
      "n.nspname NOT IN ('pg_catalog', 'information_schema') "
      "UNION ALL SELECT 'schema ' || nspname || ' ' || pg_get_userbyid(nspowner) || ' ' || coalesce(nspacl::text, "
      "'-') FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND nspname <> 'information_schema' "
      "UNION ALL SELECT 'type ' || t.oid::regtype::text || ' ' || pg_get_userbyid(t.typowner) FROM pg_type t JOIN "
      "pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', "
      "'pg_toast') AND t.typtype IN ('c', 'd', 'e') AND (t.typrelid = 0 OR (SELECT c.relkind FROM pg_class c WHERE "
      "c.oid = t.typrelid) = 'c') "
      "UNION ALL SELECT 'large object ' || l.oid::text || ' ' || pg_get_userbyid(l.lomowner) || ' ' || "
      "coalesce(l.lomacl::text, '-') FROM pg_largeobject_metadata l "
      "UNION ALL SELECT 'operator ' || o.oid::regoperator::text || ' ' || pg_get_userbyid(o.oprowner) FROM "
      "pg_operator o JOIN pg_namespace n ON n.oid = o.oprnamespace WHERE n.nspname NOT IN ('pg_catalog', "
      "'information_schema')) s(x)",
      db);
}

// A database of three owners, one object of a superuser, a SECURITY DEFINER routine and a grant
// made by a role other than the owner, dumped by pg_dump with and without
// --use-set-session-authorization: a proven file comes back with the owners and grantors psql
// gives it, a foreign one by the owner rule (the superuser's object goes to the database's owner),
// and the panel's own backup keeps them too.
TEST_F(PgLoadRulesRestore, OwnersAndGrantorsComeBackAsThroughPsql) {
  const std::string alice = t::unique_name("io_alice"), bob = t::unique_name("io_bob"),
                    carol = t::unique_name("io_carol"), reader = t::unique_name("io_reader"),
                    src = t::unique_name("owners");
  t::PgRoleDropper roles{pg_, {alice, bob, carol, reader}};
  t::PgDropper drop_src{pg_, src};
  // The database's owner is a member of the other owners: the owner rule keeps them in any file.
  t::pg_exec(pg_, "CREATE ROLE " + bob + "; CREATE ROLE " + carol + "; CREATE ROLE " + reader + "; CREATE ROLE " +
                      alice + " LOGIN IN ROLE " + bob + ", " + carol);
  t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + alice);
  t::pg_exec(pg_,
             "CREATE TABLE public.su (id int);"  // the superuser's
             "SET ROLE " + alice +
                 ";"
                 "CREATE TABLE public.t (id serial PRIMARY KEY, v text);"
                 "INSERT INTO public.t (v) SELECT 'v' || g FROM generate_series(1, 50) g;"
                 "GRANT SELECT ON public.t TO " + bob + " WITH GRANT OPTION;"
                 "CREATE SCHEMA s_bob AUTHORIZATION " + bob + "; SET ROLE " + bob +
                 ";"
                 "GRANT SELECT ON public.t TO " + reader +
                 ";"
                 "CREATE FUNCTION s_bob.whoami() RETURNS text LANGUAGE sql SECURITY DEFINER AS 'SELECT "
                 "current_user::text';"
                 "CREATE FUNCTION s_bob.seen(a integer, b text DEFAULT 'x') RETURNS integer LANGUAGE sql SECURITY "
                 "DEFINER BEGIN ATOMIC SELECT count(*)::int FROM public.t; END;"
                 "CREATE TYPE s_bob.pair AS (a int, b int); CREATE MATERIALIZED VIEW s_bob.mv AS SELECT 1 AS a;"
                 "CREATE OPERATOR s_bob.=== (FUNCTION = int4eq, LEFTARG = integer, RIGHTARG = integer);"
                 "GRANT EXECUTE ON FUNCTION s_bob.whoami() TO " + reader + "; GRANT USAGE ON SCHEMA s_bob TO " +
                 reader + "; SET ROLE " + alice +
                 "; CREATE SCHEMA s_carol AUTHORIZATION " + carol + "; SET ROLE " + carol +
                 ";"
                 "CREATE VIEW s_carol.v AS SELECT 1 AS one; CREATE DOMAIN s_carol.pos AS int CHECK (VALUE > 0);"
                 "CREATE SEQUENCE s_carol.sq; CREATE AGGREGATE s_carol.total(integer) (SFUNC = int4pl, STYPE = "
                 "integer);"
                 "SELECT lo_create(424242); RESET ROLE;",
             src);
  const std::string source = ownership_of(pg_, src);
  ASSERT_NE(source.find(reader + "=r/" + bob), std::string::npos) << source;
  // A foreign file's superuser-owned object goes to the database's owner; nothing else changes.
  std::string by_rule = source;
  by_rule.replace(by_rule.find("rel su " + pg_.user), 7 + pg_.user.size(), "rel su " + alice);
  const auto expect_as = [&](const std::string& db, const std::string& expected) {
    EXPECT_EQ(ownership_of(pg_, db), expected);
    EXPECT_EQ(t::pg_scalar(pg_, "SET ROLE " + reader + "; SELECT s_bob.whoami()", db), bob);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT s_bob.seen(1)", db), "50");
  };
  for (const char* options : {"--use-set-session-authorization", ""}) {
    SCOPED_TRACE(std::string("pg_dump ") + options);
    const fs::path script = work_.path() / "owners.sql";
    dump_to(pg_, src, options, script);
    const std::string by_psql = t::unique_name("by_psql");
    t::PgDropper d1{pg_, by_psql};
    t::pg_exec(pg_, "CREATE DATABASE " + by_psql + " OWNER " + alice);
    // psql makes each schema as its owner, who must then be allowed to.
    t::pg_exec(pg_, "GRANT CREATE ON DATABASE " + by_psql + " TO " + bob + ", " + carol);
    psql_load(pg_, by_psql, script);
    ASSERT_EQ(ownership_of(pg_, by_psql), source) << "psql itself";

    // Proven: as psql gives it.
    const std::string proven = t::unique_name("proven");
    t::PgDropper d2{pg_, proven};
    t::pg_exec(pg_, "CREATE DATABASE " + proven + " OWNER " + alice);
    dbe::PostgresAdapter a(t::credentials_of(pg_));
    a.script_origin.proven = true;
    a.script_origin.owner = alice;
    ASSERT_NO_THROW(a.execute_sql_file(proven, script.string()));
    expect_as(proven, source);

    // Foreign, uploaded: by the owner rule.
    const std::string foreign = t::unique_name("foreign");
    t::PgDropper d3{pg_, foreign};
    t::pg_exec(pg_, "CREATE DATABASE " + foreign + " OWNER " + alice);
    restore_upload(foreign, brenmoor::util::read_file(script));
    // The superuser's object given to the database's owner is a change: restored, never a bare ✅.
    ASSERT_TRUE(message().starts_with("⚠️ Restored")) << message() << monitor_log();
    EXPECT_NE(message().find("with 1 change"), std::string::npos) << message();
    expect_as(foreign, by_rule);
  }
  // The panel's own backup, restored under a new name and in place.
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  const std::string copy = t::unique_name("owners_copy");
  t::PgDropper d4{pg_, copy};
  for (const std::string& target : {copy, src}) {
    SCOPED_TRACE(target);
    restore::run_restore(src, file, "ola", to(target));
    ASSERT_TRUE(message().starts_with("✅")) << message();
    expect_as(target, source);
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

// A foreign file's grant made as a role the database's owner belongs to, which holds the right but
// not its grant option (the server would grant nothing): made by the object's owner instead, and
// said; a grantor holding the option keeps it.
TEST_F(PgLoadRulesRestore, AGrantorThatMayNotGrantGivesWayToTheOwner) {
  const std::string tenant = t::unique_name("g_tenant"), dave = t::unique_name("g_dave"),
                    erin = t::unique_name("g_erin"), reader = t::unique_name("g_reader"),
                    target = t::unique_name("grantors");
  t::PgRoleDropper roles{pg_, {tenant, dave, erin, reader}};
  t::PgDropper drop{pg_, target};
  t::pg_exec(pg_, "CREATE ROLE " + dave + "; CREATE ROLE " + erin + "; CREATE ROLE " + reader + "; CREATE ROLE " +
                      tenant + " LOGIN IN ROLE " + dave + ", " + erin);
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
  restore_upload(target, std::string(kHeader) + "GRANT SELECT ON TABLE public.t TO " + dave + ";\nGRANT SELECT ON TABLE public.t TO " + erin +
                             " WITH GRANT OPTION;\nSET SESSION AUTHORIZATION " + erin + ";\nGRANT SELECT ON TABLE "
                             "public.t TO " + reader + ";\nRESET SESSION AUTHORIZATION;\nSET SESSION AUTHORIZATION " +
                             dave + ";\nGRANT UPDATE ON TABLE public.t TO " + reader +
                             ";\nRESET SESSION AUTHORIZATION;\n");
  const std::string said = message() + " " + monitor_log();
  ASSERT_FALSE(message().starts_with("❌")) << said;
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT relacl::text FROM pg_class WHERE relname = 't'", target),
            "{" + tenant + "=arwdDxt/" + tenant + "," + dave + "=r/" + tenant + "," + erin + "=r*/" + tenant + "," +
                reader + "=r/" + erin + "," + reader + "=w/" + tenant + "}");
  EXPECT_NE(said.find(dave + " may not grant it on this server"), std::string::npos) << said;
}

//! The publications of `db`: owner, what they publish, their comment, tables with row filters, schemas.
std::string publications_of(const t::ServerParams& s, const std::string& db) {
  return t::pg_scalar(
      s,
      "SELECT coalesce(string_agg(x, E'\\n' ORDER BY x), '') FROM ("
      "SELECT p.pubname || ' ' || pg_get_userbyid(p.pubowner) || ' all=' || p.puballtables || ' ' || p.pubinsert "
      "|| p.pubupdate || p.pubdelete || p.pubtruncate || ' root=' || p.pubviaroot || ' ' || "
      "coalesce(obj_description(p.oid, 'pg_publication'), '-') FROM pg_publication p "
      "UNION ALL SELECT t.pubname || ' table ' || t.schemaname || '.' || t.tablename || ' ' || "
      "coalesce(t.rowfilter, '-') FROM pg_publication_tables t "
      "UNION ALL SELECT p.pubname || ' schema ' || n.nspname FROM pg_publication_namespace pn JOIN pg_publication p "
      "ON p.oid = pn.pnpubid JOIN pg_namespace n ON n.oid = pn.pnnspid) s(x)",
      db);
}

// Publications of every kind, with publish options, a row filter and a comment, owned by a plain
// role: a proven backup brings them back as recorded (those of all tables or of a schema's tables
// made by the registered login after the data), in place, under a new name and by a copy; a file
// the panel did not make is refused at the line of the first that needs a superuser, with the old
// database whole, while one publishing a table it names loads.
TEST_F(PgLoadRulesRestore, PublicationsComeBackFromAProvenBackupAndAreRefusedFromAForeignFile) {
  const std::string owner = t::unique_name("pub_owner"), src = t::unique_name("pubs");
  t::PgRoleDropper roles{pg_, {owner}};
  t::PgDropper drop_src{pg_, src};
  t::pg_exec(pg_, "CREATE ROLE " + owner);
  t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + owner);
  t::pg_exec(pg_,
             "CREATE SCHEMA s; CREATE TABLE public.t (id int PRIMARY KEY, v text); CREATE TABLE s.u (id int);"
             "INSERT INTO public.t SELECT g, 'v' || g FROM generate_series(1, 20) g;"
             "CREATE PUBLICATION p_all FOR ALL TABLES WITH (publish = 'insert, update');"
             "COMMENT ON PUBLICATION p_all IS 'every table';"
             "CREATE PUBLICATION p_schema FOR TABLES IN SCHEMA s WITH (publish = 'insert', "
             "publish_via_partition_root = true);"
             "CREATE PUBLICATION p_table FOR TABLE public.t WHERE (id > 10) WITH (publish = 'delete');"
             "ALTER PUBLICATION p_all OWNER TO " + owner + "; ALTER PUBLICATION p_schema OWNER TO " + owner +
                 "; ALTER PUBLICATION p_table OWNER TO " + owner,
             src);
  const std::string before = publications_of(pg_, src);
  ASSERT_NE(before.find("p_schema schema s"), std::string::npos) << before;
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  const std::string renamed = t::unique_name("pubs_copy"), copied = t::unique_name("pubs_migrated");
  t::PgDropper d1{pg_, renamed}, d2{pg_, copied};
  struct Road {
    const char* label;
    std::function<void()> run;
    std::string db;
  } roads[] = {
      {"restore under a new name", [&] { restore::run_restore(src, file, "ola", to(renamed)); }, renamed},
      {"restore in place", [&] { restore::run_restore(src, file, "ola", to(src)); }, src},
      {"PostgreSQL to PostgreSQL copy",
       [&] { brenmoor::app::migration::run_migration(7, src, 7, copied, true, "ola"); }, copied},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    road.run();
    ASSERT_TRUE(message().starts_with("✅")) << message() << monitor_log();
    EXPECT_EQ(publications_of(pg_, road.db), before);
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM public.t", road.db), "20");
  }

  // Foreign files: refused at their line, the old database kept; a table's publication loads.
  const std::string target = t::unique_name("pubs_target");
  t::PgDropper d3{pg_, target};
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + owner);
  t::pg_exec(pg_, "CREATE TABLE old (v int); INSERT INTO old VALUES (7); ALTER TABLE old OWNER TO " + owner, target);
  struct Case {
    const char* statements;
    int line;  // 0: loads
  } cases[] = {
      {"CREATE PUBLICATION p_all FOR ALL TABLES WITH (publish = 'insert, update');\n", 12},
      {"CREATE PUBLICATION p_schema WITH (publish = 'insert');\nALTER PUBLICATION p_schema ADD TABLES IN SCHEMA "
       "public;\n",
       13},
      {"CREATE PUBLICATION p_table WITH (publish = 'delete');\nALTER PUBLICATION p_table ADD TABLE ONLY public.t "
       "WHERE ((id > 1));\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    restore_upload(target, std::string(kHeader) + c.statements);
    const std::string said = message() + " " + monitor_log();
    if (c.line == 0) {
      ASSERT_TRUE(message().starts_with("✅")) << said;
      EXPECT_EQ(publications_of(pg_, target), "p_table " + owner + " all=false falsefalsetruefalse root=false -\n"
                                              "p_table table public.t (id > 1)");
      continue;
    }
    EXPECT_FALSE(message().starts_with("✅")) << said;
    EXPECT_NE(said.find("line " + std::to_string(c.line)), std::string::npos) << said;
    EXPECT_NE(said.find("needs a superuser"), std::string::npos) << said;
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM old", target), "1") << "the old database stays whole";
  }
}

// A publication of all tables or of a schema's tables that the server's registered login could
// not make, being no superuser: the backup says so, naming it, instead of a ✅ that cannot come
// back; under a superuser login the same database backs up.
TEST_F(PgLoadRulesRestore, APublicationNoRestoreCouldMakeIsRefusedAtBackupTime) {
  const std::string login = t::unique_name("plain_admin"), db = t::unique_name("pubs_plain");
  t::PgRoleDropper roles{pg_, {login}};
  t::PgDropper drop{pg_, db};
  t::pg_exec(pg_, "CREATE ROLE " + login + " LOGIN PASSWORD 'pw' CREATEDB CREATEROLE");
  t::pg_exec(pg_, "CREATE DATABASE " + db + " OWNER " + login);
  t::ServerParams plain = pg_;
  plain.user = login;
  plain.password = "pw";
  add_server(8, "Plain PG", "postgres", plain);
  struct Case {
    const char* publication;
    bool refused;
  } cases[] = {
      {"CREATE PUBLICATION p_x FOR ALL TABLES", true},
      {"CREATE PUBLICATION p_x FOR TABLES IN SCHEMA public", true},
      {"CREATE PUBLICATION p_x FOR TABLE public.t", false},
  };
  t::pg_exec(pg_, "CREATE TABLE public.t (id int); ALTER TABLE public.t OWNER TO " + login, db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publication);
    t::pg_exec(pg_, c.publication, db);
    const auto info = panel_backup(db, 8, 1);
    ASSERT_TRUE(info.has_value());
    if (c.refused) {
      EXPECT_NE((*info)["status"], "OK");
      EXPECT_NE(message().find("cannot be restored by the panel"), std::string::npos) << message();
      EXPECT_NE(message().find("p_x"), std::string::npos) << message();
      EXPECT_NE(message().find(login), std::string::npos) << message();
      EXPECT_EQ((*panel_backup(db, 7, 1))["status"], "OK") << message();
    } else {
      EXPECT_EQ((*info)["status"], "OK") << message();
    }
    t::pg_exec(pg_, "DROP PUBLICATION p_x", db);
  }
}

// Rights on the server's own objects travel in a dump as GRANT or REVOKE lines that no restore
// applies: the backup says so instead of a ✅ that cannot come back. What pg_dump leaves out
// (information_schema, the built-in non-procedural languages, rights taken and given back as the
// server gave them) and a database's own grants do not stop it.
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
      // Given back as the server gave them: pg_dump writes nothing for these.
      {"REVOKE EXECUTE ON FUNCTION pg_catalog.now() FROM PUBLIC; GRANT EXECUTE ON FUNCTION pg_catalog.now() TO "
       "PUBLIC",
       ""},
      {"GRANT SELECT ON pg_catalog.pg_statistic TO " + role + "; REVOKE SELECT ON pg_catalog.pg_statistic FROM " +
           role,
       ""},
      {"GRANT SELECT (rolname) ON pg_catalog.pg_authid TO " + role +
           "; REVOKE SELECT (rolname) ON pg_catalog.pg_authid FROM " + role,
       ""},
      {"REVOKE USAGE ON TYPE pg_catalog.int4 FROM PUBLIC; GRANT USAGE ON TYPE pg_catalog.int4 TO PUBLIC", ""},
      {"REVOKE USAGE ON LANGUAGE plpgsql FROM PUBLIC; GRANT USAGE ON LANGUAGE plpgsql TO PUBLIC", ""},
      // Not as they were: the grant goes to another role than the one it was taken from.
      {"REVOKE EXECUTE ON FUNCTION pg_catalog.now() FROM PUBLIC; GRANT EXECUTE ON FUNCTION pg_catalog.now() TO " +
           role,
       "FUNCTION now()"},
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
