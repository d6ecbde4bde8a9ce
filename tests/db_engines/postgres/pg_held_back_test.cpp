// What a load holds back (owners, grants) is sent after the data in batches without waiting for each
// answer: it must come out as the script's order gives it, across the batches, and the first
// statement the server refuses must end the load with its own error, as psql's ON_ERROR_STOP would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db_engines/postgres/postgres.h"
#include "db_engines/test_helpers.h"
#include "support/test_env.h"

namespace brenmoor::db_engines {
namespace {

namespace bt = ::brenmoor::testing;
using testing::creds_of;
using testing::ScratchDir;
using testing::write_text;

//! Each table's owner and privileges in `db`, in name order: equal texts are equal outcomes.
std::string owners_and_rights(const bt::ServerParams& s, const std::string& db) {
  return bt::pg_scalar(
      s,
      "SELECT string_agg(c.relname || ' ' || pg_get_userbyid(c.relowner) || ' ' || "
      "coalesce(c.relacl::text, '-'), E'\\n' ORDER BY c.relname) FROM pg_class c JOIN pg_namespace n "
      "ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r'",
      db);
}

TEST(PgHeldBack, TheScriptsOrderHoldsAcrossBatchesAndTheFirstRefusalEndsTheLoad) {
  const auto server = bt::pg_server();
  if (!server) {
    if (bt::servers_required()) FAIL() << "PostgreSQL test server missing";
    GTEST_SKIP() << "no PostgreSQL test server";
  }
  const std::string owner = bt::unique_name("hb_owner"), reader = bt::unique_name("hb_reader"),
                    writer = bt::unique_name("hb_writer");
  bt::PgRoleDropper roles{*server, {owner, reader, writer}};
  bt::pg_exec(*server, "CREATE ROLE " + owner + "; CREATE ROLE " + reader + "; CREATE ROLE " + writer);
  // Five held-back statements a table, in pg_dump's forms: 240 in all, several batches, and each
  // later one undoes or narrows an earlier one on the same table, so only the script's order gives
  // the script's result.
  const auto script = [&](int refused_at, const std::string& first_missing,
                          const std::string& second_missing) {
    std::string s = "SET client_min_messages = warning;\n";
    for (int i = 1; i <= 48; ++i) {
      const std::string t = "public.t" + std::to_string(i);
      s += "CREATE TABLE " + t + " (id integer, v text);\n";
      s += "ALTER TABLE " + t + " OWNER TO " + owner + ";\n";
      s += "GRANT SELECT,INSERT ON TABLE " + t + " TO " + reader + ";\n";
      if (i == refused_at) s += "GRANT SELECT ON TABLE " + t + " TO " + first_missing + ";\n";
      if (refused_at > 0 && i == refused_at + 8)
        s += "GRANT SELECT ON TABLE " + t + " TO " + second_missing + ";\n";
      s += "REVOKE INSERT ON TABLE " + t + " FROM " + reader + ";\n";
      s += "GRANT UPDATE ON TABLE " + t + " TO " + writer + (i % 2 ? " WITH GRANT OPTION" : "") + ";\n";
      s += i % 3 ? "GRANT SELECT ON TABLE " + t + " TO PUBLIC;\n"
                 : "REVOKE ALL ON TABLE " + t + " FROM " + reader + ";\n";
    }
    return s;
  };
  const std::string missing = bt::unique_name("hb_missing"), also_missing = bt::unique_name("hb_missing_too");
  struct Case {
    const char* name;
    int refused_at;  // the table whose grant names a role the server lacks; 0: none
  } cases[] = {
      {"every statement allowed", 0},
      {"a refusal in the first batch", 3},
      {"a refusal in a later batch", 30},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write_text(dir, script(c.refused_at, missing, also_missing));
    const std::string by_psql = bt::unique_name("hb_psql"), ours = bt::unique_name("hb_ours");
    bt::PgDropper drop_psql{*server, by_psql}, drop_ours{*server, ours};
    bt::pg_exec(*server, "CREATE DATABASE " + by_psql + " OWNER " + owner);
    bt::pg_exec(*server, "CREATE DATABASE " + ours + " OWNER " + owner);
    const std::string psql = "PGPASSWORD='" + server->password + "' psql -X -q -v ON_ERROR_STOP=1 -h " +
                             server->host + " -p " + std::to_string(server->port) + " -U " + server->user +
                             " -d " + by_psql + " -f '" + file.string() + "'  >/dev/null 2>&1";
    const int psql_rc = std::system(psql.c_str());
    PostgresAdapter a(creds_of(*server));
    a.script_origin.proven = true;  // its owners and grants as written
    a.script_origin.owner = owner;
    if (c.refused_at == 0) {
      ASSERT_EQ(psql_rc, 0) << "psql itself";
      ASSERT_NO_THROW(a.execute_sql_file(ours, file.string()));
      EXPECT_EQ(owners_and_rights(*server, ours), owners_and_rights(*server, by_psql));
      continue;
    }
    EXPECT_NE(psql_rc, 0) << "psql stops at the refusal too";
    try {
      a.execute_sql_file(ours, file.string());
      ADD_FAILURE() << "a load whose grant names a missing role went through";
    } catch (const ScriptImportFailed& e) {
      EXPECT_NE(e.first_error.find(missing), std::string::npos) << e.first_error;
      EXPECT_EQ(e.first_error.find(also_missing), std::string::npos) << e.first_error;
    }
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
