// Whose each object is after a foreign file restored by the panel, against the same file loaded by
// hand with psql: every form the server reads as an owner (Unicode-escaped and commented names,
// form feeds, ALTER ROUTINE, argument-less routines, IF EXISTS and ONLY, CREATE SCHEMA
// AUTHORIZATION, session authorizations in transactions rolled back or kept) ends with the role
// psql gives it where the owner rule keeps that role, else with the database's owner, listed. A new
// database keeps the owner its file names only where that role could have made it; the notes say
// what moved from whom to whom, the database and its extensions included.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pg_load_rules_fixture.h"
#include "support/server_credentials.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace t = brenmoor::testing;
namespace restore = brenmoor::app::restore;
using brenmoor::testing::load_rules::PgLoadRulesRestore;
using brenmoor::testing::load_rules::psql_load;
using brenmoor::testing::load_rules::q;

namespace {

// pg_dump's header and two objects the forms below give away (lines 1-5).
constexpr const char* kObjects =
    "SET standard_conforming_strings = on;\n"
    "SELECT pg_catalog.set_config('search_path', '', false);\n"
    "CREATE TABLE public.t (id integer);\n"
    "CREATE FUNCTION public.f() RETURNS integer LANGUAGE sql AS $$SELECT 1$$;\n"
    "INSERT INTO public.t VALUES (1);\n";
constexpr const char* kMakeG = "CREATE FUNCTION public.g() RETURNS integer LANGUAGE sql AS $$SELECT 2$$;\n";

//! `name` with its first character as a Unicode escape after `esc` (U&"..." writes it so).
std::string escaped(const std::string& name, char esc = '\\') {
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned char>(name[0]));
  return "U&\"" + std::string(1, esc) + code + name.substr(1) + "\"";
}

class PgOwnerForms : public PgLoadRulesRestore {
 protected:
  //! Who owns `what` ("table", "function f", "function g", "schema <name>") in `db`.
  std::string owner_of(const std::string& db, const std::string& what) {
    if (what == "table")
      return t::pg_scalar(pg_, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'public.t'::regclass", db);
    if (what.starts_with("function "))
      return t::pg_scalar(pg_, "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE pronamespace = 'public'::regnamespace "
                               "AND proname = " + q(what.substr(9)), db);
    return t::pg_scalar(pg_, "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = " + q(what.substr(7)),
                        db);
  }
  //! `script` loaded into a new database by psql as the server's superuser, stopping at an error.
  void by_psql(const std::string& db, const std::string& script) {
    t::pg_exec(pg_, "CREATE DATABASE " + db);
    // Any role the file becomes may make what it makes: only the owners are compared.
    t::pg_exec(pg_, "GRANT CREATE ON SCHEMA public TO PUBLIC", db);
    const fs::path file = work_.path() / "by_psql.sql";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    psql_load(pg_, db, file, true);
  }
  std::string db_owner(const std::string& db) {
    return t::pg_scalar(pg_, "SELECT coalesce(pg_get_userbyid(datdba), '') FROM pg_database WHERE datname = " + q(db));
  }
};

// The owner table of the forms: each row is a file psql loads without an error; the panel's object
// ends with psql's owner where the rule keeps that role (the database's owner or a plain role it is
// a member of), else with the database's owner, and a role the file names and the rule did not keep
// is a listed change.
TEST_F(PgOwnerForms, EveryOwnerFormEndsWithTheRulesAnswerForWhatPsqlReads) {
  const std::string target = t::unique_name("forms"), tenant = t::unique_name("tenant"),
                    bob = t::unique_name("r_bob"), schema_named = t::unique_name("r_sch");
  t::PgRoleDropper roles{pg_, {tenant, bob, schema_named}};
  t::PgDropper drop{pg_, target};
  const std::string super = pg_.user;
  t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN PASSWORD 'pw'; CREATE ROLE " + bob + "; CREATE ROLE " +
                      schema_named + "; GRANT " + bob + " TO " + tenant);
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
  struct Case {
    std::string label, statements, object;
    bool named = true;  // the file names the owner psql gives (not the session's own login)
  } cases[] = {
      {"Unicode-escaped name", "ALTER TABLE public.t OWNER TO " + escaped(bob) + ";", "table"},
      {"Unicode-escaped name with UESCAPE", "ALTER TABLE public.t OWNER TO " + escaped(super, '!') + " UESCAPE '!';",
       "table"},
      {"commented", "ALTER TABLE public.t OWNER /*c /* nested */*/ TO " + bob + ";", "table"},
      {"commented line", "ALTER TABLE public.t OWNER -- to\nTO " + super + ";", "table"},
      {"form feed", "ALTER TABLE public.t OWNER\fTO " + super + ";", "table"},
      {"ALTER ROUTINE", "ALTER ROUTINE public.f() OWNER TO " + bob + ";", "function f"},
      {"ALTER FUNCTION without arguments", "ALTER FUNCTION public.f OWNER TO " + super + ";", "function f"},
      {"IF EXISTS", "ALTER TABLE IF EXISTS public.t OWNER TO " + bob + ";", "table"},
      {"ONLY", "ALTER TABLE ONLY public.t OWNER TO " + super + ";", "table"},
      {"IF EXISTS ONLY", "ALTER TABLE IF EXISTS ONLY public.t OWNER TO " + bob + ";", "table"},
      {"CREATE SCHEMA AUTHORIZATION", "CREATE SCHEMA s1 AUTHORIZATION " + bob + ";", "schema s1"},
      {"CREATE SCHEMA AUTHORIZATION of a superuser", "CREATE SCHEMA s2 AUTHORIZATION " + super + ";", "schema s2"},
      {"CREATE SCHEMA named by its AUTHORIZATION", "CREATE SCHEMA AUTHORIZATION " + schema_named + ";",
       "schema " + schema_named},
      {"CREATE SCHEMA IF NOT EXISTS", "CREATE SCHEMA IF NOT EXISTS s3 AUTHORIZATION " + bob + ";", "schema s3"},
      {"session authorization rolled back",
       "BEGIN;\nSET SESSION AUTHORIZATION " + q(bob) + ";\nROLLBACK;\n" + kMakeG, "function g", false},
      {"session authorization committed", "BEGIN;\nSET SESSION AUTHORIZATION " + q(bob) + ";\nCOMMIT;\n" + kMakeG,
       "function g"},
      {"session authorization to a savepoint rolled back",
       "BEGIN;\nSAVEPOINT a;\nSET SESSION AUTHORIZATION " + q(bob) + ";\nROLLBACK TO SAVEPOINT a;\nCOMMIT;\n" + kMakeG,
       "function g", false},
      {"SET LOCAL session authorization",
       "BEGIN;\nSET LOCAL SESSION AUTHORIZATION " + q(bob) + ";\n" + kMakeG + "COMMIT;\n", "function g"},
      {"owner change rolled back", "BEGIN;\nALTER TABLE public.t OWNER TO " + bob + ";\nROLLBACK;\n", "table", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string script = std::string(kObjects) + c.statements;
    const std::string oracle = t::unique_name("forms_psql");
    t::PgDropper drop_oracle{pg_, oracle};
    by_psql(oracle, script);
    const std::string asked = owner_of(oracle, c.object);
    ASSERT_FALSE(asked.empty());
    const bool kept = asked == tenant || asked == bob;
    restore_upload(target, script);
    const std::string said = message() + " " + monitor_log();
    ASSERT_TRUE(message().starts_with("✅") || message().starts_with("⚠️")) << said;
    EXPECT_EQ(owner_of(target, c.object), kept ? asked : tenant) << "psql gives it to " << asked;
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM public.t", target), "1");
    if (c.named && !kept) {
      EXPECT_TRUE(message().starts_with("⚠️")) << said;
      EXPECT_NE(said.find("The owner " + asked + " of"), std::string::npos) << said;
    }
  }
  // What CREATE SCHEMA makes inside the schema stays the database's owner's, and says so.
  const std::string elements = std::string(kObjects) + "CREATE SCHEMA s4 AUTHORIZATION " + bob +
                               " CREATE TABLE inner_t (v int);\n";
  restore_upload(target, elements);
  ASSERT_TRUE(message().starts_with("⚠️")) << message() << monitor_log();
  EXPECT_EQ(owner_of(target, "schema s4"), bob);
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 's4.inner_t'::regclass", target),
            tenant);
  EXPECT_NE(monitor_log().find("What CREATE SCHEMA s4 makes in the schema"), std::string::npos) << monitor_log();
}

// pg_dump's closing lines with the panel's properties line naming `owner`.
std::string properties_line(const std::string& owner) {
  return "--\n-- PostgreSQL database dump complete\n--\n\n-- brenmoor-database-properties: "
         "{\"engine\":\"postgres\",\"encoding\":\"UTF8\",\"collate\":\"C\",\"ctype\":\"C\",\"locale_provider\":\"c\","
         "\"icu_locale\":\"\",\"owner\":\"" +
         owner + "\",\"comment\":null,\"acl\":[],\"settings\":[]}\n";
}

// Into a new database a foreign file's owner is kept only where that role could have made the
// database itself: a plain role with CREATEDB. A plain login without it, and a CREATEDB role that is
// a member of a superuser or of a CREATEROLE role, give way to the panel's role, and the database's
// change of owner is listed; the file's objects follow the database's owner.
TEST_F(PgOwnerForms, ANewDatabaseKeepsOnlyAnOwnerThatCouldHaveMadeIt) {
  const std::string plain = t::unique_name("r_plain"), maker = t::unique_name("r_maker"),
                    super_group = t::unique_name("r_sugroup"), under_super = t::unique_name("r_undersu"),
                    creator = t::unique_name("r_creator"), under_creator = t::unique_name("r_undercr");
  t::PgRoleDropper kept_roles{pg_, {}};  // the panel's roles, after the databases they own
  t::PgRoleDropper roles{pg_, {plain, maker, super_group, under_super, creator, under_creator}};
  t::pg_exec(pg_, "CREATE ROLE " + plain + " LOGIN; CREATE ROLE " + maker + " LOGIN CREATEDB; CREATE ROLE " +
                      super_group + " SUPERUSER; CREATE ROLE " + under_super + " LOGIN CREATEDB IN ROLE " + super_group +
                      "; CREATE ROLE " + creator + " CREATEROLE; CREATE ROLE " + under_creator +
                      " LOGIN CREATEDB IN ROLE " + creator);
  struct Case {
    std::string owner;
    bool kept;
  } cases[] = {{plain, false}, {maker, true}, {under_super, false}, {under_creator, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    const std::string fresh = t::unique_name("new_owner");
    t::PgDropper drop{pg_, fresh};
    restore_upload(fresh, std::string(kObjects) + "ALTER TABLE public.t OWNER TO " + c.owner + ";\n" +
                              properties_line(c.owner));
    ASSERT_TRUE(message().starts_with("⚠️") || (c.kept && message().starts_with("✅"))) << message() << monitor_log();
    const std::string owner = db_owner(fresh);
    if (!c.kept) kept_roles.roles.push_back(owner);
    EXPECT_EQ(owner == c.owner, c.kept) << owner;
    if (!c.kept) {
      EXPECT_TRUE(owner.starts_with("brenmoor_owner_")) << owner;
      EXPECT_NE(monitor_log().find("The database is owned by " + owner + " instead of " + c.owner), std::string::npos)
          << monitor_log();
    }
    EXPECT_EQ(owner_of(fresh, "table"), owner);
    EXPECT_EQ(owner_of(fresh, "function f"), owner);
  }
}

// The notes say what moved from whom to whom. A database whose owner is a member of a CREATEDB role
// goes, with every owner its file names, to the panel's role: the notes say the database's owner is
// not plain, and one line says the database changed owner. A session authorization's role is named
// as the server reads it, never in quotes.
TEST_F(PgOwnerForms, TheOwnerNotesSayWhatMovedFromWhomToWhom) {
  const std::string owner = t::unique_name("r_owner"), creators = t::unique_name("r_cdb"),
                    named = t::unique_name("io_carol"), db = t::unique_name("notes");
  t::PgRoleDropper kept_roles{pg_, {}};
  t::PgRoleDropper roles{pg_, {owner, creators, named}};
  t::PgDropper drop{pg_, db};
  t::pg_exec(pg_, "CREATE ROLE " + creators + " CREATEDB; CREATE ROLE " + owner + " LOGIN IN ROLE " + creators +
                      "; CREATE ROLE " + named);
  t::pg_exec(pg_, "CREATE DATABASE " + db + " OWNER " + owner);
  restore_upload(db, std::string(kObjects) + "ALTER TABLE public.t OWNER TO " + owner + ";\nALTER FUNCTION public.f() OWNER TO " +
                         named + ";\n");
  ASSERT_TRUE(message().starts_with("⚠️")) << message();
  const std::string kept = db_owner(db);
  kept_roles.roles.push_back(kept);
  ASSERT_TRUE(kept.starts_with("brenmoor_owner_")) << kept;
  const std::string said = monitor_log();
  EXPECT_EQ(said.find("could give it to"), std::string::npos) << said;
  for (const std::string& role : {owner, named})
    EXPECT_NE(said.find("The owner " + role + " of "), std::string::npos) << said;
  EXPECT_NE(said.find("the database's owner " + owner + " is not a plain role, so " + kept + " owns it instead"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("The database is owned by " + kept + " instead of " + owner + ": " + owner +
                      " is not a plain role"),
            std::string::npos)
      << said;

  // A --use-set-session-authorization file: the role it names, without its quotes.
  const std::string tenant = t::unique_name("tenant"), db2 = t::unique_name("notes_sa");
  t::PgRoleDropper tenant_role{pg_, {tenant}};
  t::PgDropper drop2{pg_, db2};
  t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN");
  t::pg_exec(pg_, "CREATE DATABASE " + db2 + " OWNER " + tenant);
  restore_upload(db2, "SET standard_conforming_strings = on;\nSET SESSION AUTHORIZATION '" + named +
                          "';\nCREATE TABLE public.u (id integer);\nRESET SESSION AUTHORIZATION;\n");
  ASSERT_TRUE(message().starts_with("⚠️")) << message();
  const std::string said2 = monitor_log();
  EXPECT_NE(said2.find("The owner " + named + " of TABLE public.u is not a role"), std::string::npos) << said2;
  EXPECT_EQ(said2.find("\\\"" + named + "\\\""), std::string::npos) << said2;
  EXPECT_EQ(t::pg_scalar(pg_, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = 'public.u'::regclass", db2),
            tenant);
}

// An extension's owner is no statement of a dump: whoever makes it owns it. On the proven road (the
// panel's own backup, recording each extension's owner) pgcrypto made by the superuser comes back
// the database's owner's, and that is a listed change; one the database's owner made itself comes
// back unchanged and unlisted. From a foreign file the change is listed too.
TEST_F(PgOwnerForms, AnExtensionsChangeOfOwnerIsListed) {
  const std::string tenant = t::unique_name("tenant"), src = t::unique_name("ext_src"),
                    copy = t::unique_name("ext_copy"), own_src = t::unique_name("ext_own"),
                    own_copy = t::unique_name("ext_owncopy");
  t::PgRoleDropper roles{pg_, {tenant}};
  t::PgDropper d1{pg_, src}, d2{pg_, copy}, d3{pg_, own_src}, d4{pg_, own_copy};
  t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN");
  t::pg_exec(pg_, "CREATE DATABASE " + src + " OWNER " + tenant);
  t::pg_exec(pg_, "CREATE EXTENSION pgcrypto; CREATE TABLE public.t (id int); ALTER TABLE public.t OWNER TO " + tenant,
             src);
  const auto extension_owner = [&](const std::string& db) {
    return t::pg_scalar(pg_, "SELECT pg_get_userbyid(extowner) FROM pg_extension WHERE extname = 'pgcrypto'", db);
  };
  ASSERT_EQ(extension_owner(src), pg_.user);
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty()) << message();
  restore::run_restore(src, file, "ola", to(copy));
  ASSERT_TRUE(message().starts_with("⚠️")) << message() << monitor_log();
  EXPECT_EQ(extension_owner(copy), tenant);
  EXPECT_NE(monitor_log().find("EXTENSION pgcrypto is owned by " + tenant + " instead of " + pg_.user),
            std::string::npos)
      << monitor_log();

  // Made by the database's owner itself (a trusted extension): as recorded, nothing to list.
  t::pg_exec(pg_, "CREATE DATABASE " + own_src + " OWNER " + tenant);
  t::pg_exec(pg_, "SET ROLE " + tenant + "; CREATE EXTENSION pgcrypto; CREATE TABLE public.t (id int)", own_src);
  const std::string own_file = backup_file(own_src, 7, 1);
  ASSERT_FALSE(own_file.empty()) << message();
  restore::run_restore(own_src, own_file, "ola", to(own_copy));
  ASSERT_TRUE(message().starts_with("✅")) << message() << monitor_log();
  EXPECT_EQ(extension_owner(own_copy), tenant);

  // A foreign file says so as well.
  restore_upload(own_copy, std::string(kObjects) + "CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA public;\n");
  ASSERT_TRUE(message().starts_with("⚠️")) << message();
  EXPECT_NE(monitor_log().find("EXTENSION pgcrypto is owned by " + tenant + ", the database's owner"),
            std::string::npos)
      << monitor_log();
}

}  // namespace
