/*
 * Checks how a PostgreSQL client toolset is picked for a server: parsing version texts, finding
 * client folders, matching majors, and wording the result for the user. The fixture builds
 * throwaway folders holding fake client scripts, redirects PATH and the scan roots to them, and
 * sends requests through the resolver. A server's version reaches the resolver through a cache
 * filled beforehand, so the matching rules run without a database. Scan roots, cache and
 * environment are shared by the whole process, which is why the fixture resets the roots and hands
 * out fresh server ids.
 */
#include <gtest/gtest.h>

#include "db_engines/postgres/pg_tool_selector.h"
#include "db_engines/test_helpers.h"

namespace brenmoor::db_engines {
namespace {

namespace fs = std::filesystem;
using testing::fake_pg_bin;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_script;

TEST(PgVersionText, RealClientAndServerOutputs) {
  struct Case {
    std::string text;
    int major, minor;
  };
  std::vector<Case> cases = {
      {"PostgreSQL 16.4 on x86_64-pc-linux-gnu, compiled by gcc", 16, 4},
      {"PostgreSQL 9.6.24", 9, 6},
      {"PostgreSQL 17beta1", 17, 0},
      {"  PostgreSQL 12.1\n", 12, 1},
      {"pg_dump (PostgreSQL) 15.20", 15, 20},
      {"psql (PostgreSQL) 15.10 (Debian 15.10-0+deb12u1)", 15, 10},
      {"pg_restore (PostgreSQL) 17.2 (Ubuntu 17.2-1.pgdg22.04+1)", 17, 2},
  };
  // Each tool and major is tried bare and with a Debian suffix. For major 9 the suffixed text
  // reads "9.6 (Debian 9.3-1...", and 9.6 is expected, so a parser that took its numbers from the
  // package suffix would fail here.
  for (int major = 9; major <= 17; ++major) {
    for (const char* tool : {"pg_dump", "psql", "pg_dumpall", "pg_restore"}) {
      const int minor = major == 9 ? 6 : 3;
      cases.push_back(
          {std::string(tool) + " (PostgreSQL) " + std::to_string(major) + "." + std::to_string(minor), major,
           minor});
      cases.push_back({std::string(tool) + " (PostgreSQL) " + std::to_string(major) + "." +
                           std::to_string(minor) + " (Debian " + std::to_string(major) + ".3-1.pgdg120+1)",
                       major, minor});
    }
  }
  for (const auto& c : cases) {
    auto v = parse_pg_version_string(c.text);
    EXPECT_EQ(v, (PgVersion{c.major, c.minor})) << c.text;
  }
}

// Refusals cover lower-case spelling, a missing number, a letter stuck to the product name or its
// bracket, and a seven-digit major.
TEST(PgVersionText, UnrecognisedTextsAreRefusedWithTheQuotedText) {
  for (const std::string text : {"postgresql 16", "", "PostgreSQL", "PostgreSQLx 16", "abc", "PostgreSQL 1234567.1",
                                 "PostgreSQL)x 16"}) {
    // The catch is written out because the message is checked as well as the type. It must carry
    // the input unchanged, so an empty text yields a pair of quotes with nothing between them.
    try {
      parse_pg_version_string(text);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Nie rozpoznano wersji PostgreSQL: '" + text + "'");
    }
  }
}

TEST(PgVersionText, HostileLengthsAreRefusedWithoutRecursion) {
  // The type matters: a std::out_of_range escaping from a number conversion is not a
  // std::invalid_argument and would fail this check.
  EXPECT_THROW(parse_pg_version_string("PostgreSQL " + std::string(60000, '1')), std::invalid_argument);
  // Blanks before the number are limited: 60000 are refused, while the two in the next check are
  // accepted.
  EXPECT_THROW(parse_pg_version_string("PostgreSQL" + std::string(60000, ' ') + "15"), std::invalid_argument);
  EXPECT_EQ(parse_pg_version_string("psql (PostgreSQL)  15.20"), (PgVersion{15, 20}));
  // A first match that leads nowhere must not end the search. "PostgreSQL)" is followed by x, so
  // the later "PostgreSQL 14" supplies the version, with minor 0 because none is given.
  EXPECT_EQ(parse_pg_version_string("PostgreSQL) x PostgreSQL 14"), (PgVersion{14, 0}));
}

TEST(PgClientMajor, ReadFromVersionOutput) {
  ScratchDir d;
  struct Case {
    std::string body;
    std::optional<int> major;
  };
  // A readable version counts only if the program succeeds: the fourth script prints 16.2 but
  // exits with 1, so no major is reported. Silence and unrelated text give the same empty result
  // rather than an exception.
  const Case cases[] = {
      {"echo 'pg_dump (PostgreSQL) 16.2'", 16},
      {"echo 'pg_dump (PostgreSQL) 14.1' >&2", 14},  // only on the error output
      {"echo 'pg_dump 13.2'", 13},                   // without the word PostgreSQL
      {"echo 'pg_dump (PostgreSQL) 16.2'; exit 1", std::nullopt},
      {"true", std::nullopt},
      {"echo 'something else'", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets its own numbered folder, so no script overwrites an earlier one.
    const fs::path bin = d.path() / std::to_string(i++);
    write_script(bin / "pg_dump", c.body);
    EXPECT_EQ(_read_client_major_from_dump(bin.string(), true), c.major) << c.body;
  }
  EXPECT_EQ(_read_client_major_from_dump((d.path() / "none").string(), true), std::nullopt);
  // The expected major equals the number in the folder name, so the check does not depend on that
  // client being installed.
  EXPECT_EQ(_read_client_major_from_dump("/usr/lib/postgresql/15/bin", true), 15);
}

// Fake client folders in a private PGDG root and nothing on PATH.
class FakeClients : public ::testing::Test {
 protected:
  void SetUp() override {
    path_.emplace("PATH", (dir_.path() / "path").string());
    fs::create_directories(dir_.path() / "path");
    set_pg_scan_roots_for_tests({(dir_.path() / "pgdg").string(), (dir_.path() / "progfiles").string()});
  }
  // The roots outlive the fixture object. Without this reset, later tests in the same process
  // would go on scanning this test's folders.
  void TearDown() override { set_pg_scan_roots_for_tests({}); }
  void pgdg(std::initializer_list<int> majors) {
    for (int m : majors) fake_pg_bin(dir_.path() / "pgdg" / std::to_string(m) / "bin", m);
  }
  // With a major given, the request looks like a known server whose version is already cached.
  // Without one, no host, user or id is set, and the resolver has no server to match.
  PgToolSelection select(std::optional<int> server_major, bool linux = true) {
    PgToolsRequest rq;
    rq.base_dir = (dir_.path() / "app").string();
    rq.runtime_is_linux = linux;
    if (server_major) {
      // Being static, the counter keeps rising across tests, so the first call uses 7001 and no
      // two calls share a cache entry.
      static int next_id = 7000;
      rq.server_id = ++next_id;
      // The key must have the form the resolver builds from server_id, such as "id:7001".
      // Otherwise the lookup misses, and the reserved name db.invalid cannot resolve to a real
      // server.
      _cache_set_server_version("id:" + std::to_string(*rq.server_id), *server_major, 1);
      rq.host = "db.invalid";
      rq.user = "postgres";
    }
    return resolve_pg_tools(rq);
  }
  // Members are destroyed in reverse order, so path_ goes before the dir_ whose folder it refers
  // to.
  ScratchDir dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(FakeClients, ServerMajorAgainstInstalledClients) {
  pgdg({12, 14, 16, 17});
  struct Case {
    std::optional<int> server;
    std::optional<int> client;
    std::string reason;
  };
  // The lowest client not older than the server wins. With 12, 14, 16 and 17 installed, server 15
  // takes 16, not 17, and server 9 takes 12. Server 18 has no candidate, and with no server known
  // the highest, 17, is used.
  const Case cases[] = {
      {15, 16, "newer_client"},
      {16, 16, "exact_major"},
      {9, 12, "newer_client"},
      {12, 12, "exact_major"},
      {18, std::nullopt, "no_compatible_client"},
      {std::nullopt, 17, "default_newest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.value_or(-1));
    auto s = select(c.server);
    // Without a compatible folder the major may be read from the pg_dump found on the system.
    if (c.client) {
      EXPECT_EQ(s.client_major, c.client);
    }
    EXPECT_EQ(s.selection_reason, c.reason);
    EXPECT_EQ(s.server_major, c.server);
    // The list is ascending and complete even when none of its clients suits the server.
    EXPECT_EQ(s.available_majors, (std::vector<int>{12, 14, 16, 17}));
    if (c.client) {
      const fs::path bin = dir_.path() / "pgdg" / std::to_string(*c.client) / "bin";
      EXPECT_EQ(s.bin_dir, bin.string());
      EXPECT_EQ(s.pg_dump, (bin / "pg_dump").string());
      EXPECT_EQ(s.psql, (bin / "psql").string());
      EXPECT_EQ(s.pg_dumpall, (bin / "pg_dumpall").string());
      EXPECT_EQ(s.pg_restore, (bin / "pg_restore").string());
    } else {
      // No compatible client is never quietly replaced by an older one.
      EXPECT_EQ(s.pg_dump, "/usr/bin/pg_dump");
      EXPECT_EQ(s.bin_dir, "/usr/bin");
    }
  }
}

TEST_F(FakeClients, MissingProgramInTheChosenFolderComesFromPath) {
  pgdg({16});
  // Fallback works per program: losing pg_restore sends only that one to PATH, while pg_dump stays
  // in the chosen folder.
  fs::remove(dir_.path() / "pgdg" / "16" / "bin" / "pg_restore");
  write_script(dir_.path() / "path" / "pg_restore", "true");
  auto s = select(16);
  EXPECT_EQ(s.pg_dump, (dir_.path() / "pgdg" / "16" / "bin" / "pg_dump").string());
  EXPECT_EQ(s.pg_restore, (dir_.path() / "path" / "pg_restore").string());
}

TEST_F(FakeClients, LinuxDiscoveryPrecedence) {
  pgdg({16});
  // Neither this empty folder nor "latest", which does hold a client 11, appears in the expected
  // map. "017" does count, as major 17.
  fs::create_directories(dir_.path() / "pgdg" / "9.6" / "bin");
  fake_pg_bin(dir_.path() / "pgdg" / "latest" / "bin", 11);
  fake_pg_bin(dir_.path() / "pgdg" / "017" / "bin", 17);
  fake_pg_bin(dir_.path() / "path", 13);  // the search-path pg_dump adds its own major
  fake_pg_bin(dir_.path() / "user", 16);  // the user's folder wins its major
  auto m = list_available_pg_clients("/nowhere", true, (dir_.path() / "user").string());
  EXPECT_EQ(m, (ClientMap{{13, (dir_.path() / "path").string()},
                          {16, (dir_.path() / "user").string()},
                          {17, (dir_.path() / "pgdg" / "017" / "bin").string()}}));
  // A user folder that the caller judges a Windows path is never used on Linux.
  PgToolsRequest rq;
  rq.base_dir = "/nowhere";
  rq.user_pg_bin = (dir_.path() / "user").string();
  // The predicate comes with the request. This stub calls every path a Windows one, so the user's
  // folder drops out whatever it contains.
  rq.stored_pg_path_looks_windows = [](const std::optional<std::string>&) { return true; };
  auto s = resolve_pg_tools(rq);
  EXPECT_EQ(s.bin_dir, (dir_.path() / "pgdg" / "017" / "bin").string());
}

TEST_F(FakeClients, WindowsLayout) {
  // Three folders offer major 16, and the numbered one under tools must win over both tools/bin
  // and progfiles. The client in folder 20 is absent from the expected map, which makes 16 the
  // newest.
  const fs::path tools = dir_.path() / "app" / "tools" / "postgres";
  fake_pg_bin(tools / "bin", 16, ".exe");
  fake_pg_bin(tools / "16" / "bin", 16, ".exe");
  fake_pg_bin(dir_.path() / "progfiles" / "16" / "bin", 16, ".exe");
  fake_pg_bin(dir_.path() / "progfiles" / "15" / "bin", 15, ".exe");
  fake_pg_bin(dir_.path() / "progfiles" / "20" / "bin", 20, ".exe");
  auto m = list_available_pg_clients((dir_.path() / "app").string(), false);
  EXPECT_EQ(m, (ClientMap{{15, (dir_.path() / "progfiles" / "15" / "bin").string()},
                          {16, (tools / "16" / "bin").string()}}));
  // The last argument set to false drops the progfiles root, so 15 disappears and only the bundled
  // 16 remains.
  EXPECT_EQ(list_available_pg_clients((dir_.path() / "app").string(), false, std::nullopt, false),
            (ClientMap{{16, (tools / "16" / "bin").string()}}));

  // A configured pg_dumpall that exists is used whatever client was chosen.
  write_script(dir_.path() / "mine" / "pg_dumpall.exe", "true");
  PgToolsRequest rq;
  rq.base_dir = (dir_.path() / "app").string();
  rq.runtime_is_linux = false;
  rq.user_pg_dumpall_path = (dir_.path() / "mine" / "pg_dumpall.exe").string();
  auto s = resolve_pg_tools(rq);
  EXPECT_EQ(s.client_major, 16);
  EXPECT_EQ(s.pg_dump, (tools / "16" / "bin" / "pg_dump.exe").string());
  EXPECT_EQ(s.pg_dumpall, *rq.user_pg_dumpall_path);
}

// None of these folders exists, yet paths are still returned. The reason stays "default_newest",
// so a caller must look at client_major to learn whether a client was found.
TEST_F(FakeClients, WindowsWithoutClientsPointsIntoTheToolsFolder) {
  PgToolsRequest rq;
  rq.base_dir = (dir_.path() / "app").string();
  rq.runtime_is_linux = false;
  auto s = resolve_pg_tools(rq);
  const fs::path bin = dir_.path() / "app" / "tools" / "postgres" / "bin";
  EXPECT_EQ(s.bin_dir, bin.string());
  EXPECT_EQ(s.pg_restore, (bin / "pg_restore.exe").string());
  EXPECT_EQ(s.client_major, std::nullopt);
  EXPECT_EQ(s.selection_reason, "default_newest");
}

TEST_F(FakeClients, UnreachableServerFallsBackToTheNewestClient) {
  pgdg({14, 17});
  PgToolsRequest rq;
  rq.base_dir = "/nowhere";
  rq.host = "127.0.0.1";
  rq.port = "1";  // nothing listens there
  rq.user = "postgres";
  auto s = resolve_pg_tools(rq);
  EXPECT_EQ(s.server_major, std::nullopt);
  EXPECT_EQ(s.client_major, 17);
  EXPECT_EQ(s.selection_reason, "default_newest");
  // The line describes a match against a server, so an unknown server major gives no text.
  EXPECT_EQ(pg_selection_line(s, "en"), "");
}

TEST_F(FakeClients, DescriptionRunsEachClient) {
  pgdg({16});
  // A folder with pg_dump alone is enough to be listed. Clients come in ascending order, so index
  // 1 below is major 16.
  write_script(dir_.path() / "pgdg" / "12" / "bin" / "pg_dump", "echo 'pg_dump (PostgreSQL) 12.3'");
  auto d = describe_available_clients("/nowhere", true);
  EXPECT_EQ(d["platform"], "linux");
  EXPECT_EQ(d["majors"], nlohmann::ordered_json::parse("[12, 16]"));
  EXPECT_EQ(d["clients"][1]["version_label"], "pg_dump (PostgreSQL) 16.3");
  EXPECT_EQ(d["clients"][1]["bin_dir"], (dir_.path() / "pgdg" / "16" / "bin").string());
}

// Times are passed in to make expiry exact. An entry stored at 1000.0 is valid at age 299.9 and
// gone at age 300.
TEST(PgVersionCache, FreshnessAndKeys) {
  _cache_set_server_version("id:0", 15, 4, 1000.0);
  EXPECT_EQ(_cache_get_server_version("id:0", 1299.9), (PgVersion{15, 4}));
  EXPECT_EQ(_cache_get_server_version("id:0", 1300.0), std::nullopt);
  // Id 0 is a real id and must not be treated as absent. Likewise, a missing port gets a different
  // key from an explicit "5432".
  EXPECT_NE(_server_version_cache_key(0, "h", "5432", "u"),
            _server_version_cache_key(std::nullopt, "h", "5432", "u"));
  EXPECT_NE(_server_version_cache_key(std::nullopt, "h", std::nullopt, "u"),
            _server_version_cache_key(std::nullopt, "h", "5432", "u"));
  EXPECT_NE(_server_version_cache_key(std::nullopt, "h", "5432", "u"),
            _server_version_cache_key(std::nullopt, "h", "5432", "v"));
}

TEST(PgToolWrapper, PathAndContainerPredicates) {
  struct Case {
    std::optional<std::string> path;
    bool windows;
  };
  // One sign is not enough: "C:\pg\16\bin" has a drive but fails, and "/opt/PROGRAM FILES/bin" has
  // the words but no drive. The upper-case PG_DUMP.EXE shows that letter case is ignored.
  const Case cases[] = {{"C:\\Program Files\\PostgreSQL\\16\\bin", true},
                        {"D:\\tools\\PG_DUMP.EXE", true},
                        {"C:\\pg\\16\\bin", false},
                        {"/opt/PROGRAM FILES/bin", false},
                        {"", false},
                        {std::nullopt, false}};
  for (const auto& c : cases)
    EXPECT_EQ(_stored_pg_path_looks_windows(c.path), c.windows) << c.path.value_or("-");

  ScratchDir d;
  {
    ScopedEnv e("KELTO_IGNORE_CONFIG_LOCAL", "true");
    // Only the value "1" switches this on; "true" does not. The marker file must not exist yet, or
    // it would turn the answer true by itself.
    EXPECT_FALSE(_docker_lab_runtime((d.path() / "dockerenv").string()));
  }
  {
    ScopedEnv e("KELTO_IGNORE_CONFIG_LOCAL", "1");
    EXPECT_TRUE(_docker_lab_runtime((d.path() / "dockerenv").string()));
  }
  // The temporary stream closes at the end of this statement, so the empty file is in place before
  // the check. Its existence is enough.
  std::ofstream(d.path() / "dockerenv") << "";
  EXPECT_TRUE(_docker_lab_runtime((d.path() / "dockerenv").string()));
}

TEST(PgToolWrapper, SelectionLines) {
  PgToolSelection s;
  s.server_major = 15;
  s.available_majors = {12, 16};
  struct Case {
    std::string reason;
    std::optional<int> client;
    std::string en, pl;
  };
  // The wording follows selection_reason and does not work out the match again: server 15 with
  // client 16 available still gives the "no client" text when the reason says so. An unknown
  // client major prints as a question mark.
  const Case cases[] = {
      {"no_compatible_client", std::nullopt,
       "PostgreSQL server 15.x — no pg_dump client >= 15 (available: 12, 16). Reinstall the application "
       "(client tools "
       "should be bundled) or contact support.",
       "Serwer PostgreSQL 15.x — brak klienta pg_dump >= 15 (dostępne: 12, 16). Zainstaluj ponownie "
       "aplikację "
       "(narzędzia są w instalatorze) lub skontaktuj się z supportem."},
      {"exact_major", 15, "PostgreSQL server 15.x → using pg_dump 15 (matching major version).", ""},
      {"newer_client", 16, "PostgreSQL server 15.x → using pg_dump 16 (newer client; available: 12, 16).",
       "Serwer PostgreSQL 15.x → pg_dump 16 (nowszy klient; dostępne: 12, 16)."},
      {"default_newest", std::nullopt, "PostgreSQL → using pg_dump ? (default selection).",
       "PostgreSQL → pg_dump ? (domyślny wybór)."},
  };
  for (const auto& c : cases) {
    s.selection_reason = c.reason;
    s.client_major = c.client;
    EXPECT_EQ(pg_selection_line(s, "en"), c.en);
    // An empty pl means the Polish text is not checked for that case, not that it should be empty.
    if (!c.pl.empty()) {
      EXPECT_EQ(pg_selection_line(s, "pl"), c.pl);
    }
  }
  // This comes last because the loop needs a server major. The reason is still "default_newest",
  // which gave a text a moment ago, so the missing server alone empties the line.
  s.server_major.reset();
  EXPECT_EQ(pg_selection_line(s, "en"), "");
}

}  // namespace
}  // namespace brenmoor::db_engines
