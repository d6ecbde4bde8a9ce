// How the SQL executor reads a script before any server sees it: SQL and COPY data pass, pg_dump's
// \restrict lines pass, every other backslash line outside COPY data is refused with its line.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db_engines/hostile_scripts.h"
#include "db_engines/postgres/pg_parallel_import.h"
#include "db_engines/test_helpers.h"
#include "db_engines/script_guard.h"
#include "db_engines/postgres/sql_executor.h"

namespace brenmoor::db_engines {
namespace {

std::string refusal(std::string_view text) {
  try {
    check_sql_script_text(text);
    return "";
  } catch (const ScriptRefused& e) {
    return e.what();
  }
}

// Line by line through the streaming scanner, as a large file is read.
bool refused_streaming(std::string_view text) {
  try {
    SqlScriptScanner s;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      s.line(text.substr(pos, end - pos));
      pos = end;
    }
    s.finish();
    return false;
  } catch (const ScriptRefused&) {
    return true;
  }
}

// Read with standard_conforming_strings off: a string, a COPY and one data line.
constexpr const char* kScsTail = "INSERT INTO t VALUES ('a\\'');\nCOPY t FROM stdin;\nDROP TABLE victim; --'\n\\.\n";

TEST(SqlExecutorScan, PassesSqlAndCopyDataRefusesClientCommands) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string script;
    bool refused;
  };
  const Case cases[] = {
      {"pg_dump's framing",
       "\\restrict aB3\nSET x = 1;\nCOPY public.t (a, b) FROM stdin;\n1\t\\N\n\\.\n\\unrestrict aB3\n",
       false},
      {"COPY data lines that open with a backslash",
       "COPY t (a) FROM stdin;\n\\N\n\\\\x\n\\! data, not a command\n\\.\n", false},
      {"CRLF script", "\\restrict aB3\r\nCOPY t FROM stdin;\r\n1\r\n\\.\r\nSELECT 1;\r\n", false},
      {"COPY with options", "COPY t FROM stdin WITH (FORMAT csv, DELIMITER ',');\na,b\n\\.\n", false},
      {"quoted names in a COPY", "COPY \"My \"\"T\"\"\".\"x)y\" (\"a,b\", c) FROM stdin;\n\\N\t1\n\\.\n",
       false},
      {"BEGIN ATOMIC body",
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 2 "
       "END; END;\n",
       false},
      {"dollar-quoted body with a backslash",
       "CREATE FUNCTION f() RETURNS text AS $$ SELECT '\\d' $$ LANGUAGE sql;\n", false},
      {"shell escape", "SELECT 1;\n\\! id\n", true},
      {"shell escape after SQL on its line", "SELECT 1; \\! id\n", true},
      {"client copy", "\\copy t to program 'id'\n", true},
      {"output pipe mid-statement", "SELECT 1\n\\o |id\n;\n", true},
      {"after COPY data ends", "COPY t FROM stdin;\n1\n\\.\n\\! id\n", true},
      {"text after COPY on its line", "COPY t FROM stdin; SELECT 1;\n1\n\\.\n", true},
      {"COPY TO has no data", "COPY t TO stdout;\n\\! id\n", true},
      // psql reads these lines as text (the differential test runs them through psql).
      {"backslash line inside a string", "SELECT 'a\n\\! id\n';\n", false},
      {"backslash line inside an E'' string", "SELECT E'a\n\\\\x\n';\n", false},
      {"backslash line inside a dollar quote", "SELECT $$\n\\! id\n$$;\n", false},
      {"backslash line inside a function body",
       "CREATE FUNCTION f() RETURNS text LANGUAGE sql AS $fn$\n\\d\n$fn$;\n", false},
      {"backslash line inside a block comment", "/*\n\\! id\n*/ SELECT 1;\n", false},
      {"backslash line inside a quoted name", "SELECT 1 AS \"\n\\! id\n\";\n", false},
      {"backslash line after a string closed", "SELECT 'a\n';\n\\! id\n", true},
      {"byte-order mark", "\xEF\xBB\xBFSELECT 1;\n", false},
      {"byte-order mark before pg_dump's framing", "\xEF\xBB\xBF\\restrict aB3\nSELECT 1;\n", false},
      {"byte-order mark later is no mark", "SELECT 1;\n\xEF\xBB\xBF\\! id\n", true},
      // The COPY's data ends at a line that is exactly \., nothing longer.
      {"\\.x is data", "COPY t FROM stdin;\n\\.x\nDROP TABLE t;\n", true},
      {"\\. with trailing blank is data", "COPY t FROM stdin;\n\\. \nDROP TABLE t;\n", true},
      {"\\.x then the end", "COPY t FROM stdin;\n\\.x\n\\.\nSELECT 1;\n", false},
      {"script ends inside COPY data", "COPY t FROM stdin;\n1\n2\n", true},
      {"script ends on the COPY line", "COPY t FROM stdin;", true},
      // psql sends a "\." that is the script's last bytes as data, and the server refuses it.
      {"\\. as the last bytes, without a newline, is data", "COPY t FROM stdin;\n1\n\\.", true},
      // standard_conforming_strings off, however it is spelled: 'a\'' is one string, so the COPY
      // is a COPY and its data line stays data.
      {"scs = off", "SET standard_conforming_strings = off;\n" + std::string(kScsTail), false},
      {"scs = no", "SET standard_conforming_strings = no;\n" + std::string(kScsTail), false},
      {"scs TO 'of'", "SET standard_conforming_strings TO 'of';\n" + std::string(kScsTail), false},
      {"scs = f", "SET SESSION standard_conforming_strings = f;\n" + std::string(kScsTail), false},
      {"scs with a comment between the words",
       "SET /* x */ standard_conforming_strings -- y\n = false;\n" + std::string(kScsTail), false},
      {"scs by set_config",
       "SELECT pg_catalog.set_config('standard_conforming_strings', 'off', false);\n" + std::string(kScsTail),
       false},
      {"scs on: the same text hides a \\. line in a string", std::string(kScsTail), true},
      {"scs's name quoted", "SET \"standard_conforming_strings\" = off;\n" + std::string(kScsTail), false},
      {"scs's value quoted as a name", "SET standard_conforming_strings = \"off\";\n" + std::string(kScsTail),
       false},
      {"scs's name quoted in other case",
       "SET SESSION \"Standard_Conforming_Strings\" TO 'off';\n" + std::string(kScsTail), false},
      {"scs reset by its quoted name",
       "SET standard_conforming_strings = off;\nRESET \"standard_conforming_strings\";\n" +
           std::string(kScsTail),
       true},
      // Changes that end with their transaction, or whose value only the server knows: refused.
      {"scs by UPDATE pg_settings",
       "UPDATE pg_settings SET setting = 'off' WHERE name = 'standard_conforming_strings';\n", true},
      {"scs by UPDATE pg_catalog.pg_settings",
       "UPDATE pg_catalog.pg_settings SET setting = 'on' WHERE false;\n", true},
      {"scs by SET LOCAL", "BEGIN;\nSET LOCAL standard_conforming_strings = off;\nCOMMIT;\n", true},
      {"scs by set_config for the transaction",
       "SELECT set_config('standard_conforming_strings', 'off', true);\n", true},
      {"scs by set_config of a value the scan cannot read",
       "SELECT set_config('standard_conforming_strings', lower('OFF'), false);\n", true},
      {"pg_dump's own set_config", "SELECT pg_catalog.set_config('search_path', '', false);\n", false},
      // The server goes on with an E'' string after a newline (and blanks or -- comments) when a
      // quote follows: its backslashes still escape, so \' does not end it.
      {"an E'' string continued on the next line", "SELECT E'x'\n'\\'';\n\\! id\n", true},
      {"an E'' string continued hides a line from psql", "SELECT E'x'\n'\\';\n\\! id\n';\n", false},
      {"an E'' string continued after a -- comment", "SELECT E'x' -- c\n\n  'a\\';\n\\! id\n';\n", false},
      {"no continuation on the same line", "SELECT E'x' '\\';\n\\! id\n';\n", true},
      {"no continuation over a block comment", "SELECT E'x' /* c */\n'\\';\n\\! id\n';\n", true},
      {"a plain string continued keeps its own reading", "SELECT 'x'\n'\\';\n\\! id\n';\n", true},
      {"restrict with more on its line", "\\restrict aB3; \\! id\n", true},
      {"restrict mid-statement", "SELECT\n\\restrict aB3\n1;\n", true},
      {"NUL byte in SQL", "SELECT 1;\0\n"s, true},
      {"nested comment hides nothing", "/* a /* b */ ' */ \\! id\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refusal(c.script).empty(), c.refused) << c.what << ": " << refusal(c.script);
    EXPECT_EQ(refused_streaming(c.script), c.refused) << c.what << " (streaming)";
  }
}

// A database's script acts inside its database: what reaches the server's other databases, its
// roles, its settings or its files is refused with its line; a server's roles dump passes.
TEST(SqlExecutorScan, StatementsOutsideTheDatabaseAreRefusedWithTheirLine) {
  struct Case {
    const char* statement;
    const char* refused_as;  // nullptr: passes
  };
  const Case cases[] = {
      {"DROP DATABASE IF EXISTS \"shop\";", "DROP DATABASE"},
      {"create database other;", "CREATE DATABASE"},
      {"ALTER DATABASE shop SET work_mem = '1MB';", "ALTER DATABASE"},
      {"DROP /* quiet */ DATABASE\n  other;", "DROP DATABASE"},
      {"ALTER SYSTEM SET work_mem = '1MB';", "ALTER SYSTEM"},
      {"CREATE ROLE intruder LOGIN SUPERUSER;", "CREATE ROLE"},
      {"ALTER ROLE postgres PASSWORD 'x';", "ALTER ROLE"},
      {"DROP ROLE IF EXISTS r;", "DROP ROLE"},
      {"CREATE USER u;", "CREATE USER"},
      {"ALTER USER CURRENT_USER SET search_path = x;", "ALTER USER"},
      {"DROP USER u;", "DROP USER"},
      {"CREATE USER mapping;", "CREATE USER"},
      {"CREATE GROUP g;", "CREATE GROUP"},
      {"ALTER GROUP g ADD USER u;", "ALTER GROUP"},
      {"COPY t FROM PROGRAM 'id';", "COPY to or from a server file or program"},
      {"COPY t TO '/tmp/x';", "COPY to or from a server file or program"},
      {"COPY (SELECT 'stdout' FROM t) TO '/tmp/x';", "COPY to or from a server file or program"},
      {"COPY t (a, \"to\") FROM E'/etc/passwd';", "COPY to or from a server file or program"},
      {"COPY t FROM $$/etc/passwd$$;", "COPY to or from a server file or program"},
      {"SELECT 1;\nDROP DATABASE other", "DROP DATABASE"},
      {"CREATE USER MAPPING FOR PUBLIC SERVER s;", nullptr},
      {"CREATE USER MAPPING IF NOT EXISTS FOR u SERVER s;", nullptr},
      {"ALTER USER MAPPING FOR u SERVER s OPTIONS (SET user 'x');", nullptr},
      {"DROP USER MAPPING IF EXISTS FOR u SERVER s;", nullptr},
      {"CREATE TABLE database (role int, \"system\" int);", nullptr},
      {"COMMENT ON DATABASE shop IS 'x';", nullptr},
      {"COPY (SELECT a FROM t) TO STDOUT;", nullptr},
      {"COPY t (a) TO stdout WITH (FORMAT csv);", nullptr},
      {"SELECT 'DROP DATABASE x';", nullptr},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("SET x = 1;\n\n") + c.statement + "\n";
    const std::string why = refusal(script);
    if (!c.refused_as) {
      EXPECT_EQ(why, "") << c.statement;
      continue;
    }
    EXPECT_NE(why.find(std::string(" (line ") + (script.find("\nDROP DATABASE other") != std::string::npos ? "4" : "3") +
                       "): " + c.refused_as + " acts outside the database being loaded"),
              std::string::npos)
        << c.statement << ": " << why;
    EXPECT_TRUE(refused_streaming(script)) << c.statement;
  }
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// A statement of 128 MiB on one line (a string, then a word) is read in bounded memory by the
// executor's scan and by the restore's plan of a script, each fed the file in parts.
TEST(SqlExecutorScan, AHugeOneLineStatementIsReadInBoundedMemory) {
  testing::ScratchDir dir;
  const auto script = dir.path() / "huge.sql";
  {
    std::ofstream out(script, std::ios::binary);
    const std::string block(1 << 20, 'a');
    out << "SELECT 1;\nSELECT '";
    for (int i = 0; i < 64; ++i) out << block;
    out << "', ";
    for (int i = 0; i < 64; ++i) out << block;
    out << ";\n";
  }
  const long before = peak_rss_mib();
  EXPECT_NO_THROW(check_sql_script_file(script));
  EXPECT_NO_THROW(plan_pg_dump_import(script, 1 << 20, 0));
  EXPECT_LT(peak_rss_mib() - before, 64) << "MiB more at the peak";
}

TEST(SqlExecutorScan, RefusesEveryScriptThatOnceReachedPsqlsShell) {
  for (const auto& h : testing::hostile_scripts()) {
    const std::string why = refusal(testing::with_mark(h.text, "/tmp/never"));
    EXPECT_NE(why, "") << h.what;
    EXPECT_NE(why.find("line "), std::string::npos) << h.what << ": " << why;
  }
}

TEST(SqlExecutorScan, TheRefusalNamesTheLineAndTheCommand) {
  const std::string why = refusal("SELECT 1;\nSELECT 2;\n\\! touch x\n");
  EXPECT_NE(why.find("line 3"), std::string::npos) << why;
  EXPECT_NE(why.find("client command \\! touch x"), std::string::npos) << why;
}

}  // namespace
}  // namespace brenmoor::db_engines
