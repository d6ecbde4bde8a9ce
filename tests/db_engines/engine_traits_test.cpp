// Each engine's row answers for its own adapter: the runs ask these rows instead of naming engines,
// so a row that names no adapter, or answers for the wrong one, changes a run's road silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "db_engines/engine_traits.h"
#include "db_engines/factory.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/postgres/pg_connect_util.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/safe_clients.h"

namespace brenmoor::db_engines {
namespace {

TEST(EngineTraits, EachRowAnswersForItsAdapter) {
  struct Case {
    std::string_view engine;
    std::size_t max_name;
    bool backtick_refused;
    ClientTools clients;
    DumpRoad dump;
    ExportNotes notes;
    RolesRoad roles;
    bool roles_with_server;
    SameEngineCopy same_engine;
    bool native;
  };
  const Case cases[] = {
      {"postgres", 63, false, ClientTools::pg, DumpRoad::pg_dump, ExportNotes::none, RolesRoad::pg_dumpall,
       true, SameEngineCopy::script, false},
      {"mysql", 64, true, ClientTools::mysql, DumpRoad::adapter, ExportNotes::row_sizes, RolesRoad::none,
       false, SameEngineCopy::script, false},
      {"mssql", 128, false, ClientTools::none, DumpRoad::adapter, ExportNotes::logical_export,
       RolesRoad::mssql_script, false, SameEngineCopy::direct, true},
  };
  std::set<std::string_view> seen;
  for (const auto& c : cases) {
    const auto* t = find_engine_traits(c.engine);
    ASSERT_NE(t, nullptr) << c.engine;
    EXPECT_EQ(&engine_traits(c.engine), t) << c.engine;
    EXPECT_EQ(get_adapter(std::string(c.engine), {})->engine(), t->name) << c.engine;
    EXPECT_EQ(t->max_db_name_bytes, c.max_name) << c.engine;
    EXPECT_EQ(t->backtick_refused, c.backtick_refused) << c.engine;
    EXPECT_EQ(t->clients, c.clients) << c.engine;
    EXPECT_EQ(t->dump_road, c.dump) << c.engine;
    EXPECT_EQ(t->export_notes, c.notes) << c.engine;
    EXPECT_EQ(t->roles, c.roles) << c.engine;
    EXPECT_EQ(t->roles_with_server, c.roles_with_server) << c.engine;
    EXPECT_EQ(t->same_engine_copy, c.same_engine) << c.engine;
    EXPECT_EQ(t->native_backups, c.native) << c.engine;
    // The adapter's road names its own tool on the monitor.
    if (t->dump_road == DumpRoad::adapter) {
      EXPECT_NE(std::string_view(t->dump_start_key), "") << c.engine;
    }
    EXPECT_NE(std::string_view(t->dump_done_key).find("{size}"), std::string_view::npos) << c.engine;
    seen.insert(t->name);
  }
  // Every row is an engine the factory serves, and every served engine has its row.
  for (const auto* t : all_engine_traits()) {
    EXPECT_TRUE(is_supported_engine(t->name)) << t->name;
    EXPECT_TRUE(seen.count(t->name)) << t->name << " has no case here";
  }
}

TEST(EngineTraits, UnknownAndUnnormalisedNamesGetNoCapability) {
  for (std::string_view name : {"", "oracle", "Postgres", " mysql", "MSSQL", "mariadb"}) {
    EXPECT_EQ(find_engine_traits(name), nullptr) << name;
    const auto& t = engine_traits(name);
    EXPECT_EQ(t.max_db_name_bytes, 63u) << name;
    EXPECT_FALSE(t.backtick_refused) << name;
    EXPECT_EQ(t.clients, ClientTools::none) << name;
    EXPECT_EQ(t.roles, RolesRoad::none) << name;
    EXPECT_FALSE(t.roles_with_server) << name;
    EXPECT_FALSE(t.adapter_name_rule) << name;
    EXPECT_FALSE(t.copy_keeps_properties) << name;
    EXPECT_FALSE(t.native_backups) << name;
  }
}

// A server saved without a login or a port: every road of its engine signs in with the defaults of
// the engine's row, the connection monitor's and the backup's alike.
TEST(EngineTraits, ABlankLoginAndPortTakeTheEnginesDefaultsOnEveryRoad) {
  struct Case {
    std::string_view engine;
    std::string user;
    int port;
  } cases[] = {{"postgres", "postgres", 5432}, {"mysql", "root", 3306}, {"mssql", "sa", 1433}};
  auto after = [](const std::vector<std::string>& argv, const std::string& flag) {
    const auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() || it + 1 == argv.end() ? std::string("(none)") : *(it + 1);
  };
  Credentials blank;
  blank.host = "db.example";
  blank.password = "pw";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    EXPECT_EQ(engine_traits(c.engine).default_user, c.user);
    EXPECT_EQ(login_user(c.engine, ""), c.user);
    EXPECT_EQ(login_user(c.engine, "ola"), "ola");
    EXPECT_EQ(login_port(c.engine, 0), c.port);
    EXPECT_EQ(login_port(c.engine, 6000), 6000);
    EXPECT_EQ(default_port_for_engine(c.engine), c.port);
  }
  const auto pg = pg_credential_params(blank, "shop");
  EXPECT_EQ(pg.at("user"), "postgres");
  EXPECT_EQ(pg.at("port"), "5432");
  const auto pg_args = pg_client_connection_args(blank, "");
  EXPECT_EQ(after(pg_args, "-U"), "postgres");
  EXPECT_EQ(after(pg_args, "-p"), "5432");
  const auto my_args = mysql_client_connection_args(blank);
  EXPECT_EQ(after(my_args, "-u"), "root");
  EXPECT_EQ(after(my_args, "-P"), "3306");
  const MssqlAdapter ms(blank);
  EXPECT_EQ(after(ms._sqlcmd_argv("sqlcmd", "shop", "/tmp/x.sql"), "-U"), "sa");
}

}  // namespace
}  // namespace brenmoor::db_engines
