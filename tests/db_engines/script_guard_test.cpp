// Which scripts reach psql: SQL and COPY data pass; anything psql would read as its own command
// (or could read either way) is refused before psql starts.
#include <gtest/gtest.h>

#include <string>

#include "db_engines/script_guard.h"

namespace brenmoor::db_engines {
namespace {

bool refused_whole(std::string_view text) {
  // Only ScriptRefused counts as a refusal; another exception reaches the test and fails it
  // instead of passing for a verdict.
  try {
    check_psql_script_text(text);
    return false;
  } catch (const ScriptRefused&) {
    return true;
  }
}

// The same script fed one byte at a time, as a large file arrives in pieces.
bool refused_bytewise(std::string_view text) {
  try {
    ScriptGuard g;
    for (char c : text) g.feed(std::string_view(&c, 1));
    g.finish();
    return false;
  } catch (const ScriptRefused&) {
    return true;
  }
}

TEST(ScriptGuard, RefusesPsqlCommandsOutsideLiteralsAndCopyData) {
  struct Case {
    const char* what;
    std::string script;
    bool refused;
  };
  // Some refusals rest on two possible readings. In 'it\''s' the backslash is plain text or an
  // escape depending on standard_conforming_strings, which moves the end of the string. Byte 0x81
  // opens a two-byte character in some encodings and may swallow the backslash after it, so the
  // next quote either ends the E string or stays inside it. In E'a\\' the two backslashes make
  // one, the quote closes the string and the command after it is live.
  const Case cases[] = {
      {"shell escape", "\\! touch /tmp/x\n", true},
      {"shell escape after SQL on the line", "SELECT 1; \\! id\n", true},
      {"client-side copy", "\\copy t from '/etc/passwd'\n", true},
      {"output redirection", "\\o /tmp/out\nSELECT 1;\n", true},
      {"variable set", "\\set ON_ERROR_STOP 0\n", true},
      {"COPY data keeps its backslashes", "COPY t (a, b) FROM stdin;\nx\\ty\t\\N\n\\! not a command\n\\.\nSELECT 1;\n",
       false},
      {"after the end of COPY data", "COPY t FROM stdin;\n1\n\\.\n\\! id\n", true},
      {"text after COPY on its line", "COPY t FROM stdin; \\! id\n1\n\\.\n", true},
      {"COPY TO is not followed by data", "COPY t TO stdout;\n\\! id\n", true},
      {"lower-case copy from stdin", "copy t from STDIN with (format csv);\na\\b\n\\.\n", false},
      {"backslash in a string", "SELECT 'C:\\dir\\file';\n", false},
      {"backslash before a quote in a plain string", "SELECT 'it\\''s';\n", true},
      {"escaped quote in an E string", "SELECT E'it\\'s';\n", false},
      {"E string ending after an escaped backslash", "SELECT E'a\\\\'; \\! id\n", true},
      {"non-ASCII byte before a backslash in an E string", "SELECT E'\x81\\'; \\! id\n", true},
      {"doubled quotes", "SELECT 'a''b', \"x\"\"y\\z\";\n", false},
      {"dollar-quoted body", "CREATE FUNCTION f() RETURNS text AS $$ SELECT '\\!' $$ LANGUAGE sql;\n", false},
      {"tagged dollar quote holding $$", "SELECT $fn$ $$ \\! $fn$;\n", false},
      {"parameter is not a dollar quote", "PREPARE p AS SELECT $1; \\! id\n", true},
      {"line comment", "-- \\! in a comment\nSELECT 1;\n", false},
      {"nested block comment", "/* a /* \\! */ still */ SELECT 1;\n", false},
      {"after a nested block comment", "/* a /* b */ c */ \\! id\n", true},
      // Read without nesting, the comment would end early and the quote open a string over the command.
      {"quote inside a nested block comment", "/* a /* b */ ' */ \\! id\n", true},
      {"variable interpolation", "SELECT :'DBNAME';\n", true},
      {"psql variable", "SELECT :LAST_ERROR_MESSAGE;\n", true},
      {"casts and slices", "SELECT 'a'::text, (ARRAY[1,2,3])[1:2], x::\"MyType\";\n", false},
      {"identifier holding a dollar", "SELECT a$b$ FROM t; \\! id\n", true},
      {"pg_dump's restrict lines", "\\restrict aB3\nSELECT 1;\n\\unrestrict aB3\n", false},
      {"restrict with more on its line", "\\restrict aB3; \\! id\n", true},
      {"restrict not at a line start", "SELECT 1; \\restrict aB3\n", true},
      {"other command at a line start", "\\include /etc/passwd\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused_whole(c.script), c.refused) << c.what;
    // The verdict must not depend on how the text was cut into pieces, so both ways of feeding are
    // held to the same expectation.
    EXPECT_EQ(refused_bytewise(c.script), c.refused) << c.what << " (byte by byte)";
  }
}

TEST(ScriptGuard, TheRefusalNamesTheLine) {
  try {
    check_psql_script_text("SELECT 1;\nSELECT 2;\n\\! id\n");
    // Reached only if the script was accepted; without it a guard that refuses nothing would pass
    // this test.
    FAIL();
  } catch (const ScriptRefused& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("client command \\! id"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace brenmoor::db_engines
