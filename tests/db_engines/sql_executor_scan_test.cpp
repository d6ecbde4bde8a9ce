// How the SQL executor reads a script before any server sees it: SQL and COPY data pass, pg_dump's
// \restrict lines pass, every other backslash line outside COPY data is refused with its line.
#include <gtest/gtest.h>

#include <string>

#include "db_engines/hostile_scripts.h"
#include "db_engines/script_guard.h"
#include "db_engines/sql_executor.h"

namespace brenmoor::db_engines {
namespace {

std::string refusal(std::string_view text) {
  try {
    check_sql_script_text(text);
    // An empty string means the script passed, so the tests below rely on a refusal having a text.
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
      // Each piece keeps its newline, and a last line without one is passed as it stands: "a\nb"
      // gives "a\n" and then "b". An empty script makes no call to line at all, only to finish.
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

TEST(SqlExecutorScan, PassesSqlAndCopyDataRefusesClientCommands) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string script;
    bool refused;
  };
  // A line that opens with a backslash is refused even inside a string, dollar quote or comment,
  // while a backslash further along a dollar-quoted line passes. In a BEGIN ATOMIC body the inner
  // semicolons do not end the statement, and the END of a CASE must not be taken for the END of
  // the body. The NUL case needs the s suffix, which keeps the literal's full length; otherwise
  // the string would stop at the NUL.
  const Case cases[] = {
      {"pg_dump's framing", "\\restrict aB3\nSET x = 1;\nCOPY public.t (a, b) FROM stdin;\n1\t\\N\n\\.\n\\unrestrict aB3\n",
       false},
      {"COPY data lines that open with a backslash", "COPY t (a) FROM stdin;\n\\N\n\\\\x\n\\! data, not a command\n\\.\n",
       false},
      {"CRLF script", "\\restrict aB3\r\nCOPY t FROM stdin;\r\n1\r\n\\.\r\nSELECT 1;\r\n", false},
      {"COPY with options", "COPY t FROM stdin WITH (FORMAT csv, DELIMITER ',');\na,b\n\\.\n", false},
      {"quoted names in a COPY", "COPY \"My \"\"T\"\"\".\"x)y\" (\"a,b\", c) FROM stdin;\n\\N\t1\n\\.\n", false},
      {"BEGIN ATOMIC body",
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 2 END; END;\n",
       false},
      {"dollar-quoted body with a backslash", "CREATE FUNCTION f() RETURNS text AS $$ SELECT '\\d' $$ LANGUAGE sql;\n",
       false},
      {"shell escape", "SELECT 1;\n\\! id\n", true},
      {"shell escape after SQL on its line", "SELECT 1; \\! id\n", true},
      {"client copy", "\\copy t to program 'id'\n", true},
      {"output pipe mid-statement", "SELECT 1\n\\o |id\n;\n", true},
      {"after COPY data ends", "COPY t FROM stdin;\n1\n\\.\n\\! id\n", true},
      {"text after COPY on its line", "COPY t FROM stdin; SELECT 1;\n1\n\\.\n", true},
      {"COPY TO has no data", "COPY t TO stdout;\n\\! id\n", true},
      {"backslash line inside a string", "SELECT 'a\n\\! id\n';\n", true},
      {"backslash line inside a dollar quote", "SELECT $$\n\\! id\n$$;\n", true},
      {"backslash line inside a block comment", "/*\n\\! id\n*/ SELECT 1;\n", true},
      {"restrict with more on its line", "\\restrict aB3; \\! id\n", true},
      {"restrict mid-statement", "SELECT\n\\restrict aB3\n1;\n", true},
      {"NUL byte in SQL", "SELECT 1;\0\n"s, true},
      {"nested comment hides nothing", "/* a /* b */ ' */ \\! id\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!refusal(c.script).empty(), c.refused) << c.what << ": " << refusal(c.script);
    // Reading line by line has to reach the same verdict as reading the whole text, since large
    // files take the streaming way.
    EXPECT_EQ(refused_streaming(c.script), c.refused) << c.what << " (streaming)";
  }
}

TEST(SqlExecutorScan, RefusesEveryScriptThatOnceReachedPsqlsShell) {
  for (const auto& h : testing::hostile_scripts()) {
    // The scan only reads the text, so this path is a filler and nothing is expected to appear
    // there.
    const std::string why = refusal(testing::with_mark(h.text, "/tmp/never"));
    EXPECT_NE(why, "") << h.what;
    // A refusal without its place would be of little use in a long script, so the wording is
    // checked for a line as well.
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
