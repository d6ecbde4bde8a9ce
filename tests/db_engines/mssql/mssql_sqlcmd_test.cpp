// The script import through sqlcmd (a fake program on PATH that records what it was given and
// answers as the test tells it) and the choice of road.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db_engines/mssql/mssql_fixture.h"
#include "db_engines/script_guard.h"
#include "support/sanitized.h"
#include "support/scoped_env.h"
#include "util/files.h"
#include "util/subprocess.h"

namespace brenmoor::testing {
namespace {

namespace fs = std::filesystem;
using namespace db_engines;

// A missing file reads as an empty string, which process_gone and FakeSqlcmd::runs rely on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next step starts a program that reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Returns only lines that end in a newline; "a\nb" gives just "a". The fake program ends each
// recorded entry with one, so nothing is lost there.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Ended: no such process, or only its zombie left for init to reap (allowing a moment for the
// group's SIGKILL to land).
bool process_gone(const std::string& pid_text) {
  // No recorded pid counts as gone: the process did not get as far as writing it.
  if (pid_text.empty()) return true;
  // 20 tries, 50 ms apart, give about one second in all.
  for (int k = 0; k < 20; ++k) {
    const std::string stat = slurp("/proc/" + pid_text + "/stat");
    // The state letter follows the command name, which is in parentheses and may itself hold one,
    // so the search runs from the right. In "123 (sleep) Z 1" the parenthesis is at 10 and the
    // state at 12.
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A fake sqlcmd in its own folder, first on PATH. What it is told to do lies in files beside it
// (its environment is the panel's minimal one): "exit", "stdout", "stderr", "sleep".
struct FakeSqlcmd {
  util::ScopedTempPath bin = util::ScopedTempPath::folder({}, "fake-sqlcmd-");
  util::ScopedTempPath work = util::ScopedTempPath::folder({}, "sqlcmd-work-");
  // Declared last and so destroyed first, before the folders that its PATH value names.
  ScopedEnv env;

  // With installed false the folder stays empty, which stands for a machine without sqlcmd.
  explicit FakeSqlcmd(bool installed = true) {
    const fs::path program = bin.path() / "sqlcmd";
    if (installed) {
      // "runs" is appended to and so counts starts across calls, while "argv" is emptied at each
      // start. The -i file is copied because the wrapper is gone once the import returns. The
      // sleep runs as a background child with its pid recorded, so that a test can see whether a
      // stop reaches grandchildren and not just the shell.
      write(program,
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "echo run >> \"$d/runs\"\n"
            ": > \"$d/argv\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/argv\"; done\n"
            "if [ -n \"${SQLCMDPASSWORD+x}\" ]; then printf '%s' \"$SQLCMDPASSWORD\" > \"$d/password\"; fi\n"
            "env | cut -d= -f1 | sort > \"$d/env\"\n"
            "prev=; for a in \"$@\"; do [ \"$prev\" = -i ] && cp \"$a\" \"$d/input\"; prev=$a; done\n"
            "echo $$ > \"$d/pid\"\n"
            "if [ -f \"$d/sleep\" ]; then sleep \"$(cat \"$d/sleep\")\" & echo $! > \"$d/sleeppid\"; wait $!; fi\n"
            "[ -f \"$d/stdout\" ] && cat \"$d/stdout\"\n"
            "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n"
            "exit \"$(cat \"$d/exit\" 2>/dev/null || echo 0)\"\n");
      // The owner's execute bit is what lets the script be started as a program.
      fs::permissions(program, fs::perms::owner_all);
    }
    // The system folders stay on PATH because the fake itself calls dirname, cat, cp and others.
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    env.set("ProgramFiles", (bin.path() / "none").string());
    // nullptr unsets the variable, so a mode or time limit set on the machine running the tests
    // does not change their outcome.
    env.set("KELTO_MSSQL_IMPORT", nullptr);
    env.set(SQLCMD_TIMEOUT_VARIABLE, nullptr);
  }
  std::string file(const std::string& name) const { return slurp(bin.path() / name); }
  bool has(const std::string& name) const { return fs::exists(bin.path() / name); }
  void tell(const std::string& name, const std::string& text) const { write(bin.path() / name, text); }
  int runs() const { return static_cast<int>(lines_of(file("runs")).size()); }
  std::vector<std::string> argv() const { return lines_of(file("argv")); }
  //! A script in the work folder (the staging folder of a restore).
  std::string script(const std::string& content) const {
    // One fixed name: each call replaces the previous script, and leftovers() leaves out exactly
    // this name.
    const fs::path p = work.path() / "restore_extract_x.sql";
    write(p, content);
    return p.string();
  }
  //! What the work folder holds besides the script: the wrapper must be gone.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work.path()))
      if (e.path().filename() != "restore_extract_x.sql") out.push_back(e.path().filename().string());
    return out;
  }
};

// What one import did: its progress calls in order and the text of its exception, empty on
// success. on_progress() captures this object by address, so the Outcome must stay in place while
// the import runs.
struct Outcome {
  std::vector<std::pair<int, std::string>> progress;
  std::string error;
  ProgressFn on_progress() {
    return [this](int p, const std::string& m) { progress.emplace_back(p, m); };
  }
};

// Calls the sqlcmd road directly, past the choice of mode and the fall-back in execute_sql_file,
// and turns a standard exception into text, so that a table of cases can compare it.
Outcome run_sqlcmd(MssqlAdapter& a, const std::string& path, bool force = true, const CancelFn& cancel = {}) {
  Outcome r;
  try {
    a._execute_sql_file_sqlcmd("shop", path, r.on_progress(), force, cancel);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

TEST(MssqlSqlcmd, CommandLineCarriesNoPassword) {
  FakeSqlcmd fake;
  MssqlFake f;
  struct Case {
    std::string name;
    Credentials creds;
    std::vector<std::string> middle;  // from -S to -i
    bool trust;
  };
  Credentials bare;
  // The blank and the sign in this password would show up if it were ever split or quoted on its
  // way to the child.
  bare.password = "p@ss word";
  Credentials named = mssql_creds();
  // The instance name leaves the -S value unchanged: host and port alone address the server.
  named.instance = "SQLEXPRESS";
  Credentials trusting = mssql_creds();
  trusting.trust_server_certificate = true;
  const Case cases[] = {
      {"record", mssql_creds(), {"-S", "tcp:db1,1433", "-U", "panel"}, false},
      {"defaults", bare, {"-S", "tcp:127.0.0.1,1433", "-U", "sa"}, false},
      {"instance", named, {"-S", "tcp:db1,1433", "-U", "panel"}, false},
      {"trust", trusting, {"-S", "tcp:db1,1433", "-U", "panel"}, true},
  };
  const std::string script = fake.script("SELECT 1\nGO\n");
  for (const auto& c : cases) {
    auto a = f.adapter(c.creds);
    const Outcome r = run_sqlcmd(a, script);
    ASSERT_EQ(r.error, "") << c.name;
    const auto argv = fake.argv();
    // Four arguments for server and user, two for the database, two for the input file and four
    // flags make 12; -C adds the thirteenth. The ASSERT guards the indexing below.
    ASSERT_EQ(argv.size(), c.trust ? 13u : 12u) << c.name;
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4), c.middle) << c.name;
    EXPECT_EQ(argv[4], "-d");
    EXPECT_EQ(argv[5], "shop");
    EXPECT_EQ(argv[6], "-i");
    EXPECT_EQ(fs::path(argv[7]).parent_path(), fake.work.path()) << "the wrapper lies beside the script";
    EXPECT_EQ(fs::path(argv[7]).filename().string().rfind("qz_mssql_sqlcmd_", 0), 0u);
    std::vector<std::string> tail(argv.begin() + 8, argv.end());
    // -b makes a SQL error show in the exit code, on which failure detection rests. -X turns off
    // commands that reach the host, and -x keeps text of the form $(name) in the data from being
    // replaced as a variable.
    std::vector<std::string> want = {"-b"};
    if (c.trust) want.push_back("-C");
    want.insert(want.end(), {"-I", "-X", "-x"});
    EXPECT_EQ(tail, want) << c.name;
    // The password reaches the child only through its environment.
    const std::string password = c.creds.password;
    EXPECT_EQ(fake.file("password"), password) << c.name;
    // Needs a non-empty password: an empty one would be found at position 0 of every argument.
    for (const auto& arg : argv) EXPECT_EQ(arg.find(password), std::string::npos) << c.name << ": " << arg;
    EXPECT_TRUE(fake.leftovers().empty()) << c.name;
  }
  // Only the variables a client needs; none of the panel's own.
  for (const auto& name : lines_of(fake.file("env")))
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "TMPDIR" || name == "SQLCMDPASSWORD" || name == "PWD" ||
                name == "SHLVL" || name == "_" || name.rfind("LC_", 0) == 0 || name == "LANG" || name == "TZ" ||
                name.rfind("ODBC", 0) == 0)
        << name;
}

TEST(MssqlSqlcmd, WrapperHoldsTheScriptAsSqlcmdShouldSeeIt) {
  FakeSqlcmd fake;
  MssqlFake f;
  auto a = f.adapter();
  // The wrapper starts with these 16 + 20 + 3 = 39 bytes, the number that the size check of the
  // large script adds.
  const std::string header = "SET NOCOUNT ON;\nSET DATEFORMAT ymd;\nGO\n";
  struct Case {
    std::string name, script;
    bool force;
    std::string wrapped;  // after the header
  };
  // With force set, a line is dropped when it starts, after optional blanks, with "use" in any
  // case and a space; a bracket or tab directly after the word keeps it. In the third case the
  // byte-order mark goes, CR LF and a lone CR become LF, and the byte before "(" that forms no
  // UTF-8 character is left out.
  const Case cases[] = {
      {"use lines dropped", "USE [shop];\n  use other\nUSE[x]\nUSE\tx\nUSER y\nSELECT 1; USE z\nGO\n", true,
       "USE[x]\nUSE\tx\nUSER y\nSELECT 1; USE z\nGO\n"},
      {"use lines kept", "USE [other];\nSELECT 1\n", false, "USE [other];\nSELECT 1\n"},
      {"line ends and bad bytes", "\xEF\xBB\xBFSELECT 1\r\nGO\rSELECT N'a\xC3(b'\r\n", true,
       "SELECT 1\nGO\nSELECT N'a(b'\n"},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = run_sqlcmd(a, fake.script(c.script), c.force);
    ASSERT_EQ(r.error, "") << c.name;
    EXPECT_EQ(fake.file("input"), header + c.wrapped) << c.name;
    EXPECT_TRUE(fake.leftovers().empty()) << c.name;
  }
  // A tab and a blank before the word still count as the start of the line, whereas the next check
  // shows that USE[x] and USER do not ask for stripping.
  EXPECT_TRUE(MssqlAdapter::_sql_file_needs_use_strip(fake.script("SELECT 1\n\t use x\n")));
  EXPECT_FALSE(MssqlAdapter::_sql_file_needs_use_strip(fake.script("USE[x]\nUSER\n")));
  const fs::path out = fake.work.path() / "stripped.sql";
  // This helper on its own adds no header; the result is just the remaining lines.
  MssqlAdapter::_write_sql_without_use(fake.script("A\nuse b\nC\n"), out.string());
  EXPECT_EQ(slurp(out), "A\nC\n");
  fs::remove(out);
}

// Resident memory of the test process in KiB. stol skips the blanks after the label and stops
// before the unit. Without such a line the result is 0.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(MssqlSqlcmd, LargeScriptIsCopiedInFlatMemory) {
  FakeSqlcmd fake;
  const fs::path script = fake.work.path() / "restore_extract_x.sql";
  {
    std::ofstream out(script, std::ios::binary);
    // Both line ends in the chunk are CR LF, so each chunk loses two bytes in the copy, 40000 over
    // the whole script.
    const std::string chunk = "INSERT INTO [dbo].[t] ([a]) VALUES (N'" + std::string(2000, 'x') + "')\r\nGO\r\n";
    for (int i = 0; i < 20000; ++i) out << chunk;  // about 40 MB
  }
  MssqlFake f;
  auto a = f.adapter();
  // Taken after the adapter and the script exist, so the difference covers the import alone.
  const long before = rss_kib();
  const Outcome r = run_sqlcmd(a, script.string());
  ASSERT_EQ(r.error, "");
  if (!kSanitized) {
    // The script is about 40 MB, so holding it whole would go beyond 16 MiB. Sanitized builds are
    // left out because their own bookkeeping adds to the resident size.
    EXPECT_LT(rss_kib() - before, 16 * 1024) << "KiB grown while copying";
  }
  EXPECT_EQ(fs::file_size(fake.bin.path() / "input"), fs::file_size(script) - 2 * 20000 + 39);  // CR LF as LF, the header added
}

TEST(MssqlSqlcmd, ProgressRunsFromTwoToNinetyFiveThenHundred) {
  FakeSqlcmd fake;
  // Two seconds of running time give the import a chance to report at least once between its first
  // and last call, which the count of 3 below requires.
  fake.tell("sleep", "2");
  MssqlFake f;
  auto a = f.adapter();
  const Outcome r = run_sqlcmd(a, fake.script("SELECT 1\n"));
  ASSERT_EQ(r.error, "");
  ASSERT_GE(r.progress.size(), 3u);
  // The size in the text comes from the script: 9 bytes round to 0.0 MB.
  EXPECT_EQ(r.progress.front(), (std::pair<int, std::string>{2, "MS SQL import via sqlcmd (0.0 MB)"}));
  EXPECT_EQ(r.progress.back(), (std::pair<int, std::string>{100, "MS SQL import done (sqlcmd)"}));
  // The bounds leave out the first and the last entry, which were compared exactly above.
  for (std::size_t k = 1; k + 1 < r.progress.size(); ++k) {
    EXPECT_LE(r.progress[k].first, 95);
    EXPECT_EQ(r.progress[k].second, "MS SQL import via sqlcmd (0.0 MB)");
  }
}

TEST(MssqlSqlcmd, FailureTextComesFromItsOutput) {
  FakeSqlcmd fake;
  MssqlFake f;
  auto a = f.adapter();
  const std::string long_text(3000, 'x');
  struct Case {
    std::string out, err, exit, want;
  };
  // An stderr that is not empty wins over stdout. In the fourth case it holds only blanks: it
  // still displaces stdout, folds to nothing, and the exit code is named instead. Runs of
  // whitespace become one blank, and a text of 3000 characters is cut to 1999 plus the ellipsis,
  // 2000 in all.
  const Case cases[] = {
      {"ignored", "Msg 2627, Level 14\n  Violation of PRIMARY KEY\n", "1", "Msg 2627, Level 14 Violation of PRIMARY KEY"},
      {"Msg 102\n\tIncorrect syntax", "", "1", "Msg 102 Incorrect syntax"},
      {"", "", "1", "sqlcmd exit 1"},
      {"server messages", "  \n ", "4", "sqlcmd exit 4"},
      {long_text, "", "1", std::string(1999, 'x') + "…"},
  };
  for (const auto& c : cases) {
    // All three files are rewritten for each case, so no answer of the case before remains.
    fake.tell("stdout", c.out);
    fake.tell("stderr", c.err);
    fake.tell("exit", c.exit);
    const Outcome r = run_sqlcmd(a, fake.script("SELECT 1\n"));
    EXPECT_EQ(r.error, c.want);
    EXPECT_TRUE(fake.leftovers().empty());
  }
}

TEST(MssqlSqlcmd, CommandsThatReachTheHostAreRefusedBeforeItStarts) {
  FakeSqlcmd fake;
  MssqlFake f;
  auto a = f.adapter();
  // Commands count with or without the colon, in either case and behind leading blanks. "GO 5" is
  // among them: a bare GO is a plain separator, one with a count is refused.
  const std::string refused[] = {"!! rm -rf /",   ":r /etc/passwd", "  :OUT /tmp/x", ":setvar x 1", ":!! ls",
                                 ":on error ignore", "EXIT",        "exit(select 1)", "QUIT",       "ed",
                                 "reset",         "GO 5",           "\t:Error stdout"};
  for (const auto& line : refused) {
    const Outcome r = run_sqlcmd(a, fake.script("SELECT 1\nGO\n" + line + "\nSELECT 2\n"));
    EXPECT_EQ(r.error.rfind("SQL script refused: line 3 holds the sqlcmd command", 0), 0u) << line << ": " << r.error;
    EXPECT_FALSE(fake.has("runs")) << line;
    EXPECT_TRUE(fake.leftovers().empty()) << line;
  }
  // T-SQL that only looks alike passes.
  const Outcome ok = run_sqlcmd(a, fake.script("SELECT ':r x'\n-- :r y\nGO\ngo\nexit_code = 1\nEXITS\nDECLARE @x int; :\n"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(fake.runs(), 1);

  // Through the entry in auto mode too: no fall-back to the other road, nothing touched.
  fake.tell("runs", "");
  // Clears the record of the accepted script, so that the check below speaks of the next call
  // alone.
  fs::remove(fake.bin.path() / "runs");
  const std::string path = fake.script(":r /etc/shadow\n");
  // A refusal has its own exception type and leaves the entry as it is, whereas an ordinary sqlcmd
  // failure in auto mode would empty the target and start over through ODBC.
  EXPECT_THROW(a.execute_sql_file("shop", path, {}, true, {}), ScriptRefused);
  EXPECT_FALSE(fake.has("runs"));
  EXPECT_TRUE(f.server->log().empty());
}

// The restore's pre-check and the import judge the same decoded whole lines: whatever one refuses
// the other refuses, before sqlcmd starts.
TEST(MssqlSqlcmd, PreCheckAndImportAreOneCheckOnWholeDecodedLines) {
  FakeSqlcmd fake;
  MssqlFake f;
  auto a = f.adapter();
  const std::string blanks(300, ' ');
  // 3 << 20 is 3 MiB.
  const std::string long_data(3 << 20, 'x');  // longer than a read block
  struct Case {
    const char* what;
    // Held as std::string because one case contains a NUL byte; there the length 20 is given
    // explicitly, since the text would otherwise end at that byte.
    std::string script;
    long long refused_line;  // 0: passes
  } cases[] = {
      {"CR alone ends a line", "SELECT 1\r:!! id\r", 2},
      {"CR LF and CR mixed", "SELECT 1\r\nSELECT 2\r:r /etc/passwd\r\n", 3},
      {"command after 300 blanks", "SELECT 1\n" + blanks + ":!! id\n", 2},
      {"command after a byte that is no UTF-8", "SELECT 1\n\xff:r /etc/passwd\n", 2},
      {"command after a long line", "INSERT INTO t VALUES ('" + long_data + "')\n:r /etc/passwd\n", 2},
      {"command past the first block of its own line", long_data + "\n" + blanks + "!! id\n", 2},
      {"NUL byte", std::string("SELECT 1\nSELECT '\0'\n", 20), 2},
      {"byte-order mark inside", "SELECT 1\n\xEF\xBB\xBF:r /etc/passwd\n", 2},
      {"no-break space before a colon", "SELECT 1\n\xC2\xA0:r /etc/passwd\n", 2},
      {"ideographic space before !!", "SELECT 1\n\xE3\x80\x80!! id\n", 2},
      {"zero-width space before a colon", "\xE2\x80\x8B:setvar x 1\n", 1},
      {"form feed as a line end", "SELECT 1 \f:r /etc/passwd\n", 1},
      {"NEL as a line end", "SELECT 1 \xC2\x85!! id\n", 1},
      {"line separator as a line end", "SELECT 1 \xE2\x80\xA8:out /tmp/x\n", 1},
      {"GO +N", "INSERT INTO t VALUES (1)\nGO +5\n", 2},
      {"GO -N", "INSERT INTO t VALUES (1)\nGO -1\n", 2},
      {"GO glued to its count", "INSERT INTO t VALUES (1)\nGO5\n", 2},
      {"GO with a no-break space", "INSERT INTO t VALUES (1)\nGO\xC2\xA0" "5\n", 2},
      {"EXIT n", "SELECT 1\nEXIT 1\nDROP TABLE t\n", 2},
      {"QUIT;", "SELECT 1\nQUIT;\n", 2},
      {"EXIT with a comment", "SELECT 1\nEXIT -- done\n", 2},
      {"exit in lower case with a value", "SELECT 1\n  exit (SELECT 1)\n", 2},
      {"RESET;", "SELECT 1\nRESET;\n", 2},
      {"form feed between the colon and its command", "SELECT 1\n:\fr /etc/passwd\n", 2},
      {"vertical tab between the colon and setvar", "SELECT 1\n:\vsetvar X 1\n", 2},
      {"GO, a form feed and a count", "INSERT INTO t VALUES (1)\nGO\f5\n", 2},
      {"GO, a tab and a count", "INSERT INTO t VALUES (1)\nGO\t5\n", 2},
      {"a blank between the colon and r", "SELECT 1\n: r /etc/passwd\n", 2},
      {"unit separator before :r", "SELECT 1\n\x1f:r /etc/passwd\n", 2},
      {"file separator before !!", "SELECT 1\n\x1c!! id\n", 2},
      {"ED after a form feed", "SELECT 1\n\fED\n", 2},
      {"en quad before :r", "SELECT 1\n\xE2\x80\x80:r /etc/passwd\n", 2},
      {"T-SQL that only looks alike",
       "CREATE TABLE t (\ned int,\nexit_code int,\ngo_live int)\nSELECT ':r x' -- :r y\nGO\n  go  \n"
       "INSERT INTO t VALUES (N'za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 :r')\nDECLARE @x int; :\n",
       0},
      {"a long data line", "INSERT INTO t VALUES ('" + long_data + "')\nGO\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is shared by all cases, so the record of an earlier accepted script must go
    // before "runs" can tell whether this one started the program.
    fs::remove(fake.bin.path() / "runs");
    const std::string path = fake.script(c.script);
    std::string pre;
    try {
      // The road taken by the restore's pre-check: the file is judged by itself, with no adapter
      // involved.
      check_sqlcmd_script_file(path);
    } catch (const ScriptRefused& e) {
      pre = e.what();
    }
    const Outcome r = run_sqlcmd(a, path);
    if (c.refused_line == 0) {
      EXPECT_EQ(pre, "");
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(fake.runs(), 1);
      continue;
    }
    const std::string at = "SQL script refused: line " + std::to_string(c.refused_line) + " holds ";
    EXPECT_EQ(pre.rfind(at, 0), 0u) << pre;
    // Compares the whole texts, so line number and named command must agree as well, not just the
    // fact of a refusal.
    EXPECT_EQ(r.error, pre) << "the import refuses exactly what the pre-check refuses";
    EXPECT_FALSE(fake.has("runs")) << "sqlcmd never started";
    EXPECT_TRUE(fake.leftovers().empty());
  }
}

// A line handed to the check may end inside a character (a fuzzed or cut line): the cut bytes are
// no blank, and the check judges the line instead of reading past its end.
TEST(MssqlSqlcmd, ALineEndingInACutCharacterIsJudgedNotReadPast) {
  // Each cut line is the beginning of a multi-byte blank: an en quad is E2 80 80, and "\xE2\x80"
  // lacks its last byte. Such a rest counts as ordinary text, so after "GO " it makes the line
  // refused, while alone or behind a colon it passes.
  struct Case {
    const char* what;
    std::string line;
    bool refused;
  } cases[] = {
      {"cut en quad alone", "\xE2\x80", false},
      {"blanks, then a cut en quad", "   \xE2\x80", false},
      {"GO and a cut character", "GO \xE2\x80", true},
      {"a colon and a cut character", ":\xE2\x80", false},
      {"a lead byte alone", "\xE2", false},
      {"a cut no-break space", "SELECT 1 \xC2", false},
      {"a cut ogham space", "\xE1\x9A", false},
      {"a cut ideographic space", "\xE3\x80", false},
      {"a command after a whole en quad", "\xE2\x80\x80:r /etc/passwd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    try {
      // The 7 is just a number handed in; it must come back in the message, since a single line
      // cannot know its place.
      check_sqlcmd_script_line(c.line, 7);
    } catch (const ScriptRefused& e) {
      error = e.what();
    }
    if (c.refused)
      EXPECT_EQ(error.rfind("SQL script refused: line 7 holds", 0), 0u) << error;
    else
      EXPECT_EQ(error, "");
  }
}

TEST(MssqlSqlcmd, StopEndsTheChildAndItsGroup) {
  struct Case {
    std::string name;
    bool through_registry;  // the job registry ends the group; else the cancel check asks
  };
  // Both ways of stopping must give the same result: the import polls its cancel check, or the job
  // registry ends the registered process from another thread while the import is waiting.
  for (const Case& c : {Case{"cancel check", false}, Case{"job registry", true}}) {
    FakeSqlcmd fake;
    fake.tell("sleep", "30");
    MssqlFake f;
    auto a = f.adapter();
    // A shared pointer, so the process object stays valid for terminate() and for the comparison
    // at unregistering, even after the import has let go of it.
    std::shared_ptr<util::Subprocess> registered;
    int unregistered = 0;
    a._register_proc = [&](const std::shared_ptr<util::Subprocess>& p) { registered = p; };
    a._unregister_proc = [&](const std::shared_ptr<util::Subprocess>& p) {
      EXPECT_EQ(p, registered);
      ++unregistered;
    };
    const auto started = std::chrono::steady_clock::now();
    CancelFn cancel;
    std::thread stopper;
    if (c.through_registry) {
      stopper = std::thread([&] {
        // Leaves the fake time to write "pid" and "sleeppid"; without them process_gone would
        // report success for processes that it never looked at.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (registered) registered->terminate();
      });
    } else {
      cancel = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1500); };
    }
    const Outcome r = run_sqlcmd(a, fake.script("SELECT 1\n"), true, cancel);
    // A joinable thread must be joined before it is destroyed, or the program ends; joining first
    // also means that the checks below see the finished state.
    if (stopper.joinable()) stopper.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.error, "CANCELLED") << c.name;
    // Far below the 30 seconds of the sleep, so the child was ended and did not run out by itself.
    EXPECT_LT(took, 8.0) << c.name;
    EXPECT_TRUE(registered != nullptr) << c.name;
    // Unregistering happens exactly once, also when the run ends by a stop; otherwise the registry
    // would keep a finished process.
    EXPECT_EQ(unregistered, 1) << c.name;
    // The trim is needed: with the newline from echo the /proc path would not exist, and the
    // process would look gone whatever its state.
    EXPECT_TRUE(process_gone(util::trim(fake.file("pid")))) << c.name;
    EXPECT_TRUE(process_gone(util::trim(fake.file("sleeppid")))) << c.name << ": the grandchild outlived the stop";
    EXPECT_TRUE(fake.leftovers().empty()) << c.name;
  }
}

TEST(MssqlSqlcmd, OverallTimeLimitFromTheSetting) {
  FakeSqlcmd fake;
  fake.tell("sleep", "30");
  // One second against a sleep of 30, so the limit and not the child ends the run.
  fake.env.set(SQLCMD_TIMEOUT_VARIABLE, "1");
  MssqlFake f;
  auto a = f.adapter();
  const Outcome r = run_sqlcmd(a, fake.script("SELECT 1\n"));
  EXPECT_EQ(r.error, "sqlcmd did not finish within 1 seconds (KELTO_MSSQL_SQLCMD_TIMEOUT)");
  EXPECT_TRUE(process_gone(util::trim(fake.file("sleeppid"))));
  EXPECT_TRUE(fake.leftovers().empty());
  // A limit that is no number is an error rather than a default, and it is raised before the
  // program starts: the count of runs stays at 1.
  fake.env.set(SQLCMD_TIMEOUT_VARIABLE, "soon");
  EXPECT_THROW(a._execute_sql_file_sqlcmd("shop", fake.script("SELECT 1\n")), std::invalid_argument);
  EXPECT_EQ(fake.runs(), 1);
}

// ---- the entry: which road, and the fall-back ----------------------------------------------------

const char* kSettings[] = {"SET NOCOUNT ON", "SET DATEFORMAT ymd", "SET LOCK_TIMEOUT 60000"};

// Unset, auto and auto_fallback take sqlcmd when it is found, and auto goes to ODBC when it is
// not. The mode sqlcmd insists: a missing or failing program is an error. The mode odbc ignores an
// installed program.
TEST(MssqlImportEntry, ModesChooseTheRoad) {
  struct Case {
    const char* mode;  // nullptr: unset
    bool installed;
    bool sqlcmd_fails;
    int sqlcmd_runs;
    std::string error;     // "" for success
    std::string last;      // the last progress text on success
  };
  const Case cases[] = {
      {nullptr, true, false, 1, "", "MS SQL import done (sqlcmd)"},
      {"auto", true, false, 1, "", "MS SQL import done (sqlcmd)"},
      {"auto_fallback", true, false, 1, "", "MS SQL import done (sqlcmd)"},
      {"auto", false, false, 0, "", "MS SQL import done (ODBC)"},
      {"sqlcmd", true, false, 1, "", "MS SQL import done (sqlcmd)"},
      {"sqlcmd", true, true, 1, "MS SQL import via sqlcmd failed: Msg 18456 Login failed", ""},
      {"sqlcmd", false, false, 0, "KELTO_MSSQL_IMPORT=sqlcmd but sqlcmd was not found on PATH", ""},
      {"odbc", true, false, 0, "", "MS SQL import done (ODBC)"},
  };
  for (const auto& c : cases) {
    // A new fake for each case gives fresh records. The mode is set after construction because the
    // constructor unsets it.
    FakeSqlcmd fake(c.installed);
    fake.env.set("KELTO_MSSQL_IMPORT", c.mode);
    if (c.sqlcmd_fails) {
      fake.tell("stderr", "Msg 18456\nLogin failed");
      fake.tell("exit", "1");
    }
    MssqlFake f;
    const bool odbc = c.last == "MS SQL import done (ODBC)";
    if (odbc) {
      // Answers are queued for the ODBC road alone: the session settings first, then the one batch
      // of the script, without its GO.
      for (const char* q : kSettings) f.server->expect(q).no_rows();
      f.server->expect("SELECT 1").no_rows();
    }
    auto a = f.adapter();
    Outcome r;
    try {
      a.execute_sql_file("shop", fake.script("SELECT 1\nGO\n"), r.on_progress(), true, {});
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    const std::string label = std::string(c.mode ? c.mode : "(unset)") + (c.installed ? " found" : " missing");
    EXPECT_EQ(r.error, c.error) << label;
    EXPECT_EQ(fake.has("runs") ? fake.runs() : 0, c.sqlcmd_runs) << label;
    // The server is contacted exactly when ODBC was chosen; a run through sqlcmd opens no
    // connection of its own.
    EXPECT_EQ(f.server->connects().empty(), !odbc) << label;
    EXPECT_TRUE(f.server->problems().empty()) << label << ": " << f.server->problems().front();
    if (!c.last.empty()) {
      ASSERT_FALSE(r.progress.empty()) << label;
      EXPECT_EQ(r.progress.back().second, c.last) << label;
    }
    // Taking ODBC because sqlcmd is missing is a first choice, not a fall-back, and must not be
    // reported as one.
    for (const auto& p : r.progress) EXPECT_EQ(p.second.find("falling back"), std::string::npos) << label;
  }
}

// sqlcmd fails after part of the script went in: the target is dropped and created again before
// the ODBC road starts over from batch 1, so no row is there twice.
TEST(MssqlImportEntry, FallBackStartsOverOnAnEmptiedTarget) {
  FakeSqlcmd fake;
  std::string failure;
  // 10 lines of 16 characters and 20 of 17 make 500, well over the 180 that the progress text
  // shows.
  for (int k = 0; k < 30; ++k) failure += "Msg 2627 line " + std::to_string(k) + "\n";  // over 180 characters
  fake.tell("stderr", failure);
  fake.tell("exit", "1");
  MssqlFake f;
  auto& s = *f.server;
  // SINGLE_USER with immediate rollback throws out other sessions, which would otherwise block the
  // DROP that follows. Each statement tests DB_ID first, so a target that is already missing
  // causes no error.
  s.expect("IF DB_ID(N'shop') IS NOT NULL ALTER DATABASE [shop] SET SINGLE_USER WITH ROLLBACK IMMEDIATE").no_rows();
  s.expect("IF DB_ID(N'shop') IS NOT NULL DROP DATABASE [shop]").no_rows();
  s.expect("IF DB_ID(N'shop') IS NULL CREATE DATABASE [shop]").no_rows();
  // The new database is asked for its state before the import's session opens on it.
  s.expect("SELECT state_desc FROM sys.databases WHERE name = ?", std::vector<odbc::Value>{std::string("shop")})
      .rows({{std::string("ONLINE")}});
  for (const char* q : kSettings) s.expect(q).no_rows();
  // Both batches are expected again from the first on, whatever sqlcmd had already done.
  s.expect("INSERT INTO t VALUES (1)").no_rows();
  s.expect("INSERT INTO t VALUES (2)").no_rows();
  auto a = f.adapter();
  Outcome r;
  try {
    a.execute_sql_file("shop", fake.script("INSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\n"),
                       r.on_progress(), true, {});
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(s.problems().empty()) << s.problems().front();
  EXPECT_EQ(fake.runs(), 1);
  // In the server's log: the drop, then the create, then the import's own session.
  const auto log = s.log();
  // Position of the first log entry that starts with the prefix, or -1 if there is none.
  auto index_of = [&log](const std::string& prefix) {
    for (std::size_t k = 0; k < log.size(); ++k)
      if (log[k].rfind(prefix, 0) == 0) return static_cast<long>(k);
    return -1L;
  };
  const long drop = index_of("execute IF DB_ID(N'shop') IS NOT NULL DROP DATABASE");
  const long create = index_of("execute IF DB_ID(N'shop') IS NULL CREATE DATABASE");
  const long session = index_of("connect DRIVER={ODBC Driver 18 for SQL Server};SERVER={tcp:db1,1433};UID={panel};"
                                "PWD={s3cret};DATABASE={shop}");
  const long first = index_of("execute INSERT INTO t VALUES (1)");
  // Checking the drop is enough: the comparisons that follow rise from it, so a missing entry,
  // being -1, would break the chain.
  ASSERT_GE(drop, 0);
  EXPECT_LT(drop, create);
  EXPECT_LT(create, session);
  EXPECT_LT(session, first);
  // The cut comes before the line breaks become blanks; as each is replaced by one character, the
  // order does not change the result.
  std::string shown = failure.substr(0, 180);
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  const auto fallback = std::find(r.progress.begin(), r.progress.end(),
                                  std::pair<int, std::string>{0, "sqlcmd failed, falling back to ODBC: " + shown});
  ASSERT_NE(fallback, r.progress.end());
  // The emptying is announced directly after the fall-back, so a reader of the progress learns
  // that the target is about to be dropped.
  EXPECT_EQ((fallback + 1)->second,
            "MS SQL import (ODBC fallback): emptying the target database shop (dropped and created again) before the "
            "import starts over");
  EXPECT_EQ(r.progress.back(), (std::pair<int, std::string>{100, "MS SQL import done (ODBC fallback)"}));
}

// A target that cannot be emptied is no place to start over: the import fails and runs nothing.
TEST(MssqlImportEntry, FallBackNeedsTheTargetEmptied) {
  FakeSqlcmd fake;
  fake.tell("stderr", "Msg 2627");
  fake.tell("exit", "1");
  MssqlFake f;
  // The first step of the emptying fails and nothing else is queued: no drop, no create and no
  // import session may follow.
  f.server->expect("IF DB_ID(N'shop') IS NOT NULL ALTER DATABASE [shop] SET SINGLE_USER WITH ROLLBACK IMMEDIATE")
      .fails(sql_error("42000", 5011, "User does not have permission to alter database 'shop'."));
  auto a = f.adapter();
  std::string error;
  try {
    a.execute_sql_file("shop", fake.script("INSERT INTO t VALUES (1)\nGO\n"), {}, true, {});
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The message names both failures, the one of sqlcmd that led here and the one that prevented
  // the second road.
  EXPECT_EQ(error.rfind("MS SQL import via sqlcmd failed (Msg 2627), and the target database could not be emptied for "
                        "the ODBC import: [42000]",
                        0),
            0u)
      << error;
  EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
  // Searches the whole log, so a batch of the script would be noticed at any point of the run.
  for (const auto& line : f.server->log()) EXPECT_EQ(line.find("INSERT"), std::string::npos) << line;
}

TEST(MssqlImportEntry, StopDuringSqlcmdIsNoFallBack) {
  FakeSqlcmd fake;
  fake.tell("sleep", "30");
  MssqlFake f;
  auto a = f.adapter();
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  try {
    // The cancel check turns true after one second, while the fake is still in its sleep of 30.
    a.execute_sql_file("shop", fake.script("SELECT 1\n"), {}, true, [&] {
      return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1000);
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The stop arrives as its own text, without the "via sqlcmd failed" wording of a real failure.
  EXPECT_EQ(error, "CANCELLED");
  // An empty log means that not even the emptying of the target began: a user's stop must not cost
  // the database.
  EXPECT_TRUE(f.server->log().empty()) << "the target was touched";
  EXPECT_TRUE(process_gone(util::trim(fake.file("sleeppid"))));
}

}  // namespace
}  // namespace brenmoor::testing
