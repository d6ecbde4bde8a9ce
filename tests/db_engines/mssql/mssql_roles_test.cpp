// The roles script: export from scripted catalogue rows to the exact file, and its replay.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "db_engines/mssql/mssql_fixture.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
using odbc::Bytes;
using odbc::Value;
namespace fs = std::filesystem;

// Both helpers wrap a literal as a result cell; a cell written Value() in the rows below stands
// for SQL NULL.
Value t(const char* s) { return Value(std::string(s)); }
Value n(long long v) { return Value(v); }

// The LEFT JOIN keeps Windows logins, which have no row in sys.sql_logins; their hash and policy
// columns come back NULL, as in the DOM\Admins row of script_export.
const std::string kLogins =
    "SELECT sp.name, sp.type_desc, sl.password_hash, sp.is_disabled, sp.default_database_name, sl.is_policy_checked\n"
    "FROM sys.server_principals sp\nLEFT JOIN sys.sql_logins sl ON sl.principal_id = sp.principal_id\n"
    "WHERE sp.type IN ('S','U','G')\nAND sp.name NOT LIKE '##%##'\nAND sp.name NOT IN ('sa')\n"
    "AND sp.principal_id > 255\nORDER BY sp.name";
// Counts what kLogins drops by type, under the same principal_id bound; the count of 2 scripted
// below becomes the first warning of the export.
const std::string kUnsupported =
    "SELECT COUNT(*)\nFROM sys.server_principals\nWHERE principal_id > 255\nAND type NOT IN ('S','U','G')";
// Matching is by sid, not by name. A user whose sid has no server principal still yields a row,
// with NULL as its second column, and is then written as CREATE USER ... WITHOUT LOGIN.
const std::string kUsers =
    "SELECT dp.name, sp.name\nFROM sys.database_principals dp\nLEFT JOIN sys.server_principals sp ON sp.sid = dp.sid\n"
    "WHERE dp.type IN ('S','U','G')\nAND dp.principal_id > 4\nAND dp.name NOT IN ('dbo','guest','INFORMATION_SCHEMA','sys')\n"
    "ORDER BY dp.name";
// Roles need only an id above 0, so fixed roles such as db_datareader stay in while public, id 0,
// is out. Members need an id above 4, which leaves out the built-in users.
const std::string kMembers =
    "SELECT r.name, m.name\nFROM sys.database_role_members drm\n"
    "JOIN sys.database_principals r ON r.principal_id = drm.role_principal_id\n"
    "JOIN sys.database_principals m ON m.principal_id = drm.member_principal_id\n"
    "WHERE r.principal_id > 0 AND m.principal_id > 4\nORDER BY r.name, m.name";
// minor_id is selected because class 1 covers whole objects and single columns alike: 0 means the
// object, another value one column, and the export skips and counts the latter.
const std::string kPerms =
    "SELECT pr.name, pe.state_desc, pe.permission_name, OBJECT_SCHEMA_NAME(pe.major_id), OBJECT_NAME(pe.major_id), "
    "pe.minor_id\nFROM sys.database_permissions pe\n"
    "JOIN sys.database_principals pr ON pr.principal_id = pe.grantee_principal_id\nWHERE pr.principal_id > 4\n"
    "AND pe.class = 1\nAND pe.major_id > 0\nORDER BY pr.name, pe.permission_name";
// The complement of kPerms for the same grantees: the class and major_id conditions are negated,
// so a permission row is either listed there or counted here.
const std::string kOther =
    "SELECT COUNT(*)\nFROM sys.database_permissions pe\n"
    "JOIN sys.database_principals pr ON pr.principal_id = pe.grantee_principal_id\nWHERE pr.principal_id > 4\n"
    "AND (pe.class <> 1 OR pe.major_id <= 0)";
const std::string kListDatabases =
    "SELECT name\nFROM sys.databases\nWHERE name NOT IN ('master', 'model', 'msdb', 'tempdb', 'Brenmoor')\nORDER BY name";

// Queues the answers in the order the export asks: the server level first, then the same five
// statements for each database. With fail_second_use the queue ends at the refused USE [Empty], so
// no later statement has an answer waiting.
void script_export(FakeServer& s, bool fail_second_use) {
  // Each row drives its own output: a quote in the name with a NULL default database (written as
  // master), a closing bracket with a disabled login, a SQL login without a hash (skipped with a
  // warning), a disabled Windows group, and a name with a line break (skipped with a warning).
  s.expect(kLogins).rows({
      {t("O'Brien"), t("SQL_LOGIN"), Value(Bytes{0x02, 0x00, 0xAB, 0xcd}), n(0), Value(), n(1)},
      {t("app]x"), t("SQL_LOGIN"), Value(Bytes{0xff}), n(1), t("Sales"), n(0)},
      {t("nohash"), t("SQL_LOGIN"), Value(), n(0), t("master"), n(0)},
      {t("DOM\\Admins"), t("WINDOWS_GROUP"), Value(), n(1), t("master"), Value()},
      {t("bad\nname"), t("WINDOWS_LOGIN"), Value(), n(0), t("master"), Value()},
  });
  s.expect(kUnsupported).rows({{n(2)}});
  // The rows come back as scripted, not sorted, so the sections of the file follow the order the
  // server gave.
  s.expect(kListDatabases).rows({{t("Sales")}, {t("Empty")}});
  s.expect("USE [Sales];").no_rows();
  s.expect(kUsers).rows({{t("obrien"), t("O'Brien")}, {t("orphan"), Value()}});
  s.expect(kMembers).rows({{t("db_datareader"), t("obrien")}});
  // The first row keeps its grant option. The second has minor_id 3 and is counted as
  // column-level; the last is in the state REVOKE and is counted as having no faithful replay.
  s.expect(kPerms).rows({
      {t("obrien"), t("GRANT_WITH_GRANT_OPTION"), t("EXECUTE"), t("dbo"), t("proc]1"), n(0)},
      {t("obrien"), t("GRANT"), t("SELECT"), t("dbo"), t("t"), n(3)},
      {t("orphan"), t("DENY"), t("VIEW DEFINITION"), Value(), Value(), n(0)},
      {t("orphan"), t("REVOKE"), t("SELECT"), t("dbo"), t("t"), n(0)},
  });
  s.expect(kOther).rows({{n(2)}});
  if (fail_second_use) {
    s.expect("USE [Empty];").fails(sql_error("08004", 916, "The server principal is not able to access the database."));
    return;
  }
  s.expect("USE [Empty];").no_rows();
  s.expect(kUsers).rows({});
  s.expect(kMembers).rows({});
  s.expect(kPerms).rows({});
  s.expect(kOther).rows({{n(0)}});
}

// Both export tests share this text, up to the end of the Sales section. Quoting depends on the
// place: O'Brien doubles its quote inside N'...' but not inside brackets, while app]x doubles its
// bracket only inside [...]. Hash bytes come out as lower-case hex.
const char* kExpectedHead =
    "SET NOCOUNT ON;\nGO\n\n-- MS SQL logins/users/permissions export\n"
    "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'O''Brien') CREATE LOGIN [O'Brien] WITH PASSWORD "
    "= 0x0200abcd HASHED, CHECK_POLICY = ON, DEFAULT_DATABASE = [master];\n"
    "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'app]x') CREATE LOGIN [app]]x] WITH PASSWORD = "
    "0xff HASHED, CHECK_POLICY = OFF, DEFAULT_DATABASE = [Sales];\n"
    "ALTER LOGIN [app]]x] DISABLE;\n"
    "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'DOM\\Admins') CREATE LOGIN [DOM\\Admins] FROM "
    "WINDOWS;\n"
    "ALTER LOGIN [DOM\\Admins] DISABLE;\n"
    "GO\n\n"
    "USE [Sales];\nGO\n"
    "IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'obrien') CREATE USER [obrien] FOR LOGIN "
    "[O'Brien];\n"
    "IF NOT EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'orphan') CREATE USER [orphan] WITHOUT LOGIN;\n"
    "IF EXISTS (SELECT 1 FROM sys.database_principals WHERE name = N'db_datareader') AND EXISTS (SELECT 1 FROM "
    "sys.database_principals WHERE name = N'obrien') ALTER ROLE [db_datareader] ADD MEMBER [obrien];\n"
    "GRANT EXECUTE ON [dbo].[proc]]1] TO [obrien] WITH GRANT OPTION;\n"
    "DENY VIEW DEFINITION ON [].[] TO [orphan];\n"
    "GO\n\n";

// A database without users still gets its USE batch and a closing GO, hence two GO lines in a row,
// and its count of 0 adds no warning. The line break in the skipped login's name is written as a
// backslash and n; a real one would end the SQL comment and turn the rest into a statement.
const char* kExpectedTail =
    "USE [Empty];\nGO\nGO\n\n"
    "-- WARNINGS\n"
    "-- Skipped 2 server principals of unsupported types.\n"
    "-- Skipped SQL login 'nohash': its password hash could not be read (the panel's login may lack the right).\n"
    "-- Skipped login 'bad\\nname': its name holds a line break.\n"
    "-- Database Sales: skipped 2 non-object permissions (class != OBJECT_OR_COLUMN).\n"
    "-- Database Sales: skipped 1 column-level permissions (they are not widened to whole-object grants).\n"
    "-- Database Sales: skipped 1 permissions in the state REVOKE (no faithful replay).\n";

TEST(MssqlRolesExport, WritesTheExactScriptPrivately) {
  MssqlFake f;
  script_export(*f.server, false);
  auto dir = util::ScopedTempPath::folder({}, "roles-");
  const auto path = (dir.path() / "roles.sql").string();
  // The file exists beforehand with other content and a wider mode, so the test shows that the
  // export replaces both. The chmod fixes the starting mode whatever the umask.
  util::atomic_write(path, "old content that must go", 0644);
  ::chmod(path.c_str(), 0644);
  const auto warnings = f.adapter().export_roles_sql(path);
  // The streamed front() is evaluated only when the check fails, so an empty problem list is not
  // dereferenced.
  EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
  EXPECT_EQ(util::read_file(path), std::string(kExpectedHead) + kExpectedTail);
  EXPECT_EQ(warnings.size(), 6u);
  EXPECT_EQ(warnings.front(), "Skipped 2 server principals of unsupported types.");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner access only, because the script carries the password hashes of the logins.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.server->log().back(), "close");
}

TEST(MssqlRolesExport, ADatabaseThatCannotBeEnteredEndsTheExportWithAPartialFile) {
  MssqlFake f;
  script_export(*f.server, true);
  auto dir = util::ScopedTempPath::folder({}, "roles-");
  const auto path = (dir.path() / "roles.sql").string();
  EXPECT_THROW(f.adapter().export_roles_sql(path), odbc::OdbcError);
  // What was written before the refusal stays, the USE batch of the refused database included, but
  // the warnings block is missing. The caller learns of the partial file through the exception
  // alone.
  EXPECT_EQ(util::read_file(path), std::string(kExpectedHead) + "USE [Empty];\nGO\n");
  EXPECT_EQ(f.server->log().back(), "close");
}

TEST(MssqlRolesExport, AFailedConnectionWritesNoFile) {
  MssqlFake f;
  // The failure comes while connecting. That no file exists afterwards shows that the export
  // creates it only once it has a connection.
  f.server->on_connect = [](const std::string&, int) { throw odbc::OdbcError("28000", "Login failed", 18456); };
  auto dir = util::ScopedTempPath::folder({}, "roles-");
  const auto path = dir.path() / "roles.sql";
  EXPECT_THROW(f.adapter().export_roles_sql(path.string()), std::runtime_error);
  EXPECT_FALSE(fs::exists(path));
}

// The name travels as a parameter, and a NULL result means that the database does not exist.
const std::string kDbId = "SELECT DB_ID(?)";

// Keeps the fake server and the script's folder alive together. write() uses one fixed file name,
// so a second call in the same fixture replaces the script.
struct ReplayFixture {
  MssqlFake f;
  util::ScopedTempPath dir = util::ScopedTempPath::folder({}, "replay-");
  std::string write(const std::string& text) {
    const auto p = (dir.path() / "roles.sql").string();
    util::atomic_write(p, text, 0600);
    return p;
  }
};

// A batch that consists of a single USE opens a section. Its database is looked up first; if that
// gives NULL or fails, the batches up to the next such USE are skipped with one warning, and the
// replay goes on.
TEST(MssqlRolesReplay, UseBatchesSelectOrSkipSections) {
  ReplayFixture r;
  const std::string script =
      "SET NOCOUNT ON;\nGO\n\n-- logins\nCREATE LOGIN [a] WITH PASSWORD = 0x0200AB HASHED;\nGO\n\n"
      "use [ Missing ] ;\nGO\nCREATE USER [x];\nGO\n"
      "USE [Locked];\nGO\nCREATE USER [y];\nGO\n"
      "USE [Sales];\nGO\nCREATE USER [z];\nGRANT SELECT ON [dbo].[t] TO [z];\nGO\n"
      "USE [a]]b];\nGO\n"
      "USE [Sales]\nCREATE USER [w];\nGO\n"
      "-- WARNINGS\n-- something\n";
  auto& s = *r.f.server;
  s.expect("SET NOCOUNT ON;").no_rows();
  s.expect("-- logins\nCREATE LOGIN [a] WITH PASSWORD = 0x0200AB HASHED;").no_rows();
  // The script says "use [ Missing ] ;", so the keyword is matched in any case and the blanks
  // around the name are trimmed before the lookup.
  s.expect(kDbId, std::vector<Value>{t("Missing")}).rows({{Value()}});
  s.expect(kDbId, std::vector<Value>{t("Locked")}).fails(sql_error("42000", 229, "permission denied"));
  s.expect(kDbId, std::vector<Value>{t("Sales")}).rows({{n(7)}});
  s.expect("USE [Sales];").no_rows();
  s.expect("CREATE USER [z];\nGRANT SELECT ON [dbo].[t] TO [z];").no_rows();
  // No DB_ID lookup is queued for this one or the next: a name with a doubled bracket, and a USE
  // sharing its batch with another statement, run as ordinary batches of the current section.
  s.expect("USE [a]]b];").no_rows();
  s.expect("USE [Sales]\nCREATE USER [w];").no_rows();
  // The last batch has no GO after it and is still sent, though it holds nothing but comments.
  s.expect("-- WARNINGS\n-- something").no_rows();
  const auto warnings = r.f.adapter().execute_roles_sql_file(r.write(script));
  EXPECT_TRUE(s.problems().empty()) << s.problems().front();
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Skipped database-scoped roles import: target database 'Missing' does not exist.",
                          "Skipped database-scoped roles import: cannot verify target database 'Locked'."}));
  // One commit per section: the logins, then the Sales section (with the batches that follow it).
  const auto log = s.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "commit"), 2);
  EXPECT_EQ(log.front(), master_connect());
  EXPECT_EQ(log.back(), "close");
}

TEST(MssqlRolesReplay, EmptyScriptOpensAndClosesOnly) {
  ReplayFixture r;
  EXPECT_TRUE(r.f.adapter().execute_roles_sql_file(r.write("")).empty());
  const auto log = r.f.server->log();
  EXPECT_EQ(log.back(), "close");
  EXPECT_EQ(std::count(log.begin(), log.end(), "commit"), 0);
}

// The failing batch is the third of one section, so the login created before it must be undone
// too. The password hash has to vanish from the message, from the SQL preview and from the nested
// cause.
TEST(MssqlRolesReplay, AFailingBatchRollsItsSectionBackAndHidesTheHash) {
  // The server reports the error in two ways: by the execute itself, or later, after the statement
  // was accepted. Both must end in the same rollback and the same text.
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "late error" : "error at execute");
    ReplayFixture r;
    // Long enough to push the statement past the 220 characters that the preview may hold.
    std::string long_tail(300, 'x');
    const std::string login =
        "IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'b') CREATE LOGIN [b] WITH PASSWORD = "
        "0x0200DEADBEEF1234 HASHED, CHECK_POLICY = OFF;\n   -- " +
        long_tail;
    const std::string script = "SET NOCOUNT ON;\nGO\nCREATE LOGIN [a] FROM WINDOWS;\nGO\n" + login + "\nGO\nSELECT 1\n";
    auto& s = *r.f.server;
    s.expect("SET NOCOUNT ON;").no_rows();
    s.expect("CREATE LOGIN [a] FROM WINDOWS;").no_rows();
    auto& bad = s.expect(login);
    // The server's own message repeats the hash, so masking the SQL alone would not be enough.
    const auto err = sql_error("42000", 15025, "The server principal 'b' already exists (WITH PASSWORD = 0x0200DEADBEEF1234).");
    if (late)
      bad.no_rows().late_error(err);
    else
      bad.fails(err);
    try {
      r.f.adapter().execute_roles_sql_file(r.write(script));
      FAIL();
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("MS SQL import failed in roles batch: [42000] ", 0), 0u) << what;
      EXPECT_EQ(what.find("DEADBEEF"), std::string::npos) << what;
      // Looks for the tail of the hash separately, to catch a mask that covers only its beginning.
      EXPECT_EQ(what.find("1234"), std::string::npos) << what;
      // The 7 is the length of "; sql: ", so the preview starts right behind that marker.
      const std::string preview = what.substr(what.find("; sql: ") + 7);
      // Counted in decoded characters, not bytes, because a cut text may end in a multi-byte
      // character.
      EXPECT_EQ(util::decode_utf8(preview).size(), 220u);
      // The line break and blanks before the trailing SQL comment appear here as one blank: the
      // preview is folded to a single line.
      EXPECT_EQ(preview.rfind("IF NOT EXISTS (SELECT 1 FROM sys.server_principals WHERE name = N'b') CREATE LOGIN [b] "
                              "WITH PASSWORD = <password hash hidden> HASHED, CHECK_POLICY = OFF; -- xxx",
                              0),
                0u)
          << preview;
      try {
        std::rethrow_if_nested(e);
        FAIL() << "no cause";
      } catch (const odbc::OdbcError& cause) {
        // The driver's error number survives in the nested exception, so a caller can still tell
        // the cause although the outer text was rewritten.
        EXPECT_EQ(cause.native_error(), 15025);
        EXPECT_EQ(std::string(cause.what()).find("DEADBEEF"), std::string::npos);
      }
    }
    const auto log = s.log();
    // The section of the failing batch is rolled back; nothing was committed before it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "commit"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "rollback"), 1);
    EXPECT_EQ(log.back(), "close");
    EXPECT_TRUE(s.problems().empty()) << s.problems().front();  // SELECT 1 never ran
  }
}

TEST(MssqlRolesReplay, UnreadableFileRunsNothing) {
  MssqlFake f;
  EXPECT_THROW(f.adapter().execute_roles_sql_file("/nonexistent/roles.sql"), std::exception);
  const auto log = f.server->log();
  // A connection is allowed here, as the closing "close" entry shows; what must not happen is a
  // statement.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("execute", 0) == 0; }), 0);
  EXPECT_EQ(log.back(), "close");
}

}  // namespace
}  // namespace brenmoor::testing
