// The restore runs' small helpers: duration texts, naming dates, the per-target lock.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "app/restore/restore_support.h"
#include "db_engines/mssql/mssql.h"
#include "db_engines/script_guard.h"
#include "util/files.h"

namespace restore = brenmoor::app::restore;

namespace {

// Pins down exact outputs and refusals of restore helpers, mostly by walking tables of inputs with
// their expected results. Pure functions are compared directly, while load progress is observed
// through the callback it reports to. The lock tests turn credentials into a key, then the key
// into a lock object, so their results depend on which lock objects are still alive at each line.
// The sqlcmd check works on files, so each script is written to disk before it is checked. No
// variables are shared between tests.
TEST(RestoreTexts, DurationsAndDates) {
  // Seconds keep at most two decimals and at least one: 12.345 becomes 12.35, while 5 becomes 5.0
  // and not 5 or 5.00.
  struct D {
    double v;
    const char* text;
  } ds[] = {{5, "5.0"}, {12.3, "12.3"}, {12.34, "12.34"}, {12.345, "12.35"}, {0, "0.0"}};
  for (const auto& d : ds) EXPECT_EQ(restore::seconds_text(d.v), d.text) << d.v;
  EXPECT_EQ(restore::elapsed_hms_text(3725.4), "1h 2min 5s");
  // Halves go to the even second: 2.5 gives 2 here and 3.5 gives 4 below, so plain round-half-up
  // would fail the first of the two.
  EXPECT_EQ(restore::elapsed_hms_text(2.5), "0h 0min 2s");
  EXPECT_EQ(restore::elapsed_hms_text(3.5), "0h 0min 4s");
  // Both the shape and the calendar count: February 29 passes in 2024 but not in 2023, and a
  // one-digit month or a trailing character is refused.
  struct Dt {
    const char* text;
    bool ok;
  } dates[] = {{"2024-05-01", true}, {"2024-02-29", true}, {"2023-02-29", false},  {"2024-13-01", false},
               {"2024-5-01", false}, {"", false},          {"2024-05-01x", false}, {"../../etc", false}};
  for (const auto& d : dates) EXPECT_EQ(restore::is_naming_date(d.text), d.ok) << d.text;
}

// A load's monitor line and bar are one figure: the script's bytes sent, which never step back when
// the loader's threads tell them out of order; an adapter's own share moves the bar only until
// bytes are told.
TEST(LoadProgressLine, TheBarAndTheLineSayTheBytesSent) {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> seen;
  restore::LoadProgress load("shop", 70, 90, [&](int bar, const std::string& line) {
    std::lock_guard lock(mu);
    seen.emplace_back(bar, line);
  });
  // Returns a copy taken under the lock. back() needs an entry, so the first call below relies on
  // the constructor having already reported once.
  const auto last = [&] {
    std::lock_guard lock(mu);
    return seen.back();
  };
  EXPECT_EQ(last().first, 70);
  EXPECT_TRUE(restore::is_load_line(last().second)) << last().second;
  // The share is a percentage of the 70 to 90 span: 70 + 20 * 50 / 100 = 80.
  load.share(50);
  EXPECT_EQ(last().first, 80);
  // Bytes replace the share even when that lowers the bar: 25 of 100 MiB gives 70 + 5 = 75, down
  // from 80. The 10 MiB step would give 72 but must leave both bar and text at 25%.
  struct Step {
    std::uint64_t sent;
    int bar;
    const char* said;
  } steps[] = {
      {25 << 20, 75, "(25%)"},
      {10 << 20, 75, "(25%)"},  // an earlier figure from a slower thread
      {50 << 20, 80, "(50%)"},
      {100 << 20, 90, "(100%)"},
  };
  for (const auto& st : steps) {
    load.bytes(st.sent, 100 << 20);
    const auto [bar, line] = last();
    EXPECT_EQ(bar, st.bar) << line;
    EXPECT_NE(line.find(st.said), std::string::npos) << line;
    EXPECT_NE(line.find("shop"), std::string::npos) << line;
  }
  load.share(10);  // the bytes are told: the adapter's share no longer moves the bar
  EXPECT_EQ(last().first, 90);
}

TEST(RestoreTargetLock, OneHolderPerDatabaseOnOneServer) {
  brenmoor::db_engines::Credentials a, b;
  a.host = "db1";
  a.port = 5432;
  b.host = "DB1";
  b.port = 5433;
  // Stays alive to the end of the test, so every later attempt competes with it. The database name
  // is compared without case: "Shop" here blocks "shop" below.
  restore::TargetLock first(restore::target_lock_key("postgres", a, "Shop"));
  EXPECT_TRUE(first.held());
  // A taken key is reported at once through held(), without waiting, even to the thread that holds
  // it.
  EXPECT_FALSE(restore::TargetLock(restore::target_lock_key("postgres", a, "shop")).held());
  // Another port is another server. This lock is a temporary, gone at the end of the statement.
  EXPECT_TRUE(restore::TargetLock(restore::target_lock_key("postgres", b, "shop")).held());
  EXPECT_TRUE(restore::TargetLock(restore::target_lock_key("postgres", a, "shop2")).held());
  {
    // The engine is part of the key: same host, port and database name, yet no clash with the
    // postgres lock above.
    restore::TargetLock other(restore::target_lock_key("mysql", a, "shop"));
    EXPECT_TRUE(other.held());
  }
  EXPECT_TRUE(restore::TargetLock(restore::target_lock_key("mysql", a, "shop")).held())
      << "released at scope end";
}

TEST(SqlcmdScriptCheck, CommandsAtALineStartAreRefusedWithTheirLine) {
  struct Case {
    std::string what, script;
    long long refused_line;  // 0: passes
  };
  // A command counts after leading blanks or a byte-order mark, but not in mid-line. A colon
  // before digits, a single bang and a column named ed pass, while EXIT alone on its line and GO
  // with a count are refused. CRLF counts as one line end.
  const Case cases[] = {
      {"the export's own shape", "SET NOCOUNT ON;\nUSE [shop];\nGO\n\nINSERT INTO [dbo].[t] ([a]) VALUES\n(N'x:y');\nGO\n", 0},
      {"colons and bangs inside a line", "SELECT ':r x', '!!ls' AS a;\nSELECT 1 WHERE 2 != 3;\n", 0},
      {"a time literal on its own line", "INSERT INTO t VALUES\n(N'12:30')\n:30\n", 0},
      {"a single bang", "SELECT 1\n!x\n", 0},
      {"read a host file", "SELECT 1;\n:r /etc/passwd\nGO\n", 2},
      {"output to a host file, indented", "SELECT 1;\nGO\n\t  :OUT /tmp/x\n", 3},
      {"shell command", "SELECT 1;\r\n!! rm -rf /\r\n", 2},
      {"variables and connections", ":setvar x 1\n", 1},
      {"after a byte-order mark", "\xEF\xBB\xBF:connect other\n", 1},
      {"last line without a line end", "SELECT 1;\n:exit", 2},
      {"a column named ed", "CREATE TABLE t (\ned int,\nexit_code int)\n", 0},
      {"an early end alone on its line", "SELECT 1;\r\nEXIT\r\nDROP TABLE t;\r\n", 2},
      {"a batch run five times", "INSERT INTO t VALUES (1)\nGO 5\n", 2},
  };
  auto dir = brenmoor::util::ScopedTempPath::folder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = (dir.path() / "s.sql").string();
    // Binary mode keeps the CRLF and byte-order mark cases byte for byte. The temporary stream
    // closes at the end of this statement, so the script is flushed before the check opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.script;
    if (c.refused_line == 0) {
      EXPECT_NO_THROW(brenmoor::db_engines::check_sqlcmd_script_file(path));
      continue;
    }
    try {
      brenmoor::db_engines::check_sqlcmd_script_file(path);
      ADD_FAILURE() << "passed";
    } catch (const brenmoor::db_engines::ScriptRefused& e) {
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.refused_line) + " holds the sqlcmd command"),
                std::string::npos)
          << e.what();
    }
  }
  // A file that cannot be opened must throw, not pass as a script without commands.
  EXPECT_THROW(brenmoor::db_engines::check_sqlcmd_script_file((dir.path() / "missing.sql").string()), std::runtime_error);
}

}  // namespace

// The names a server is registered under do not make two locks for one database.
TEST(RestoreTargetLock, OneKeyForEveryNameOfOneServer) {
  // Loopback names and addresses share one key, but a named instance separates them. Names under
  // .invalid never resolve, so that row shows unresolvable hosts still compare without case.
  struct Case {
    const char* a;
    const char* b;
    const char* instance_b;
    bool same;
  } cases[] = {
      {"localhost", "127.0.0.1", "", true},
      {"127.0.0.1", "::1", "", true},
      {"LOCALHOST", "127.0.0.2", "", true},
      {"localhost", "127.0.0.1", "SQLEXPRESS", false},
      {"192.0.2.10", "192.0.2.11", "", false},
      {"no-such-host.invalid", "NO-SUCH-HOST.invalid", "", true},
  };
  for (const auto& c : cases) {
    brenmoor::db_engines::Credentials a, b;
    a.host = c.a;
    b.host = c.b;
    a.port = b.port = 5432;
    b.instance = c.instance_b;
    EXPECT_EQ(restore::target_lock_key("postgres", a, "shop") == restore::target_lock_key("postgres", b, "shop"),
              c.same)
        << c.a << " / " << c.b << " " << c.instance_b;
  }
  // Equal keys must also exclude each other as locks, so the second name is refused while the
  // first lock lives.
  brenmoor::db_engines::Credentials a, b;
  a.host = "localhost";
  b.host = "127.0.0.1";
  a.port = b.port = 5432;
  restore::TargetLock first(restore::target_lock_key("postgres", a, "shop"));
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(restore::TargetLock(restore::target_lock_key("postgres", b, "shop")).held());
}

namespace {

// Run options carry ids as JSON numbers or texts; nothing or a blank is no id, anything else must be
// a whole id or the run is refused before it starts, with the option named.
TEST(RestoreOptions, IdsAreWholeOrRefusedWithTheirName) {
  using nlohmann::json;
  struct Case {
    json raw;
    std::optional<std::string> id;  // nullopt with `refused` false: no id given
    bool refused;
  };
  // Texts are trimmed and normalized, so "007" gives "7". The upper limit is 2147483647, one more
  // is refused. 2.0 is refused although its value is whole, and true is not read as 1.
  const Case cases[] = {
      {json(), std::nullopt, false},     {json(""), std::nullopt, false},    {json("  "), std::nullopt, false},
      {json(7), "7", false},             {json(" 7 "), "7", false},          {json("007"), "7", false},
      {json(2147483647), "2147483647", false},
      {json(0), std::nullopt, true},     {json("0"), std::nullopt, true},    {json(-1), std::nullopt, true},
      {json("1.5"), std::nullopt, true}, {json(2.0), std::nullopt, true},    {json(true), std::nullopt, true},
      {json("7a"), std::nullopt, true},  {json(2147483648LL), std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      try {
        restore::option_id_text(c.raw, "server");
        ADD_FAILURE() << c.raw.dump() << " was taken";
      } catch (const std::invalid_argument& e) {
        // The value appears as JSON, so a refused text keeps its quotes in the message and a
        // number has none.
        EXPECT_EQ(std::string(e.what()), "Invalid server id: " + c.raw.dump());
      }
    } else {
      EXPECT_EQ(restore::option_id_text(c.raw, "server"), c.id) << c.raw.dump();
    }
  }
  // Without an option name the message says just "Invalid id". The inner catch checks the text and
  // rethrows, since EXPECT_THROW needs the exception to reach it.
  EXPECT_THROW(
      {
        try {
          restore::option_id_text(json("x"));
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Invalid id: \"x\"");
          throw;
        }
      },
      std::invalid_argument);
}

}  // namespace
