// Native BACKUP/RESTORE: statement texts, names and paths, header rows, and the operations against
// the scripted server (every statement exactly, late errors, the connections' settings).
#include <gtest/gtest.h>

#include <algorithm>

#include "db_engines/mssql/mssql_fixture.h"
#include "db_engines/mssql/mssql_native.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
using odbc::Value;

// Checks the native backup code in two layers. The first tests run tables of inputs through
// functions that return a text or a parsed value, so a failure there points at formatting or
// parsing alone. The later ones script a MssqlFake with expected statements and replies, take an
// adapter from it, run MssqlNative, and then read problems() and, in some tests, log(). A changed
// word or option order in a built statement therefore breaks tests in both layers. The scripts
// come before the operation runs, since the replies have to be in place by then.
Value t(const char* s) { return Value(std::string(s)); }

TEST(MssqlNativeSql, BackupStatements) {
  struct Case {
    std::string db, kind, path;
    bool compression, copy_only, init;
    std::string want;
  };
  // Options come in a fixed order: DIFFERENTIAL or COPY_ONLY, then INIT or NOINIT, COMPRESSION,
  // STATS. The type is trimmed and case-folded, and an empty one means full. COPY_ONLY is dropped
  // for a log: the fifth row asks for it and gets only INIT and COMPRESSION.
  const Case cases[] = {
      {"Sales", "diff", "/b/S.diff", true, false, true,
       "BACKUP DATABASE [Sales] TO DISK = N'/b/S.diff' WITH DIFFERENTIAL, INIT, COMPRESSION, STATS = 10;"},
      {"Sales", "log", "/b/S.trn", false, false, false, "BACKUP LOG [Sales] TO DISK = N'/b/S.trn' WITH NOINIT, STATS = 10;"},
      {"Sales", " Full ", "/b/S.bak", true, true, true,
       "BACKUP DATABASE [Sales] TO DISK = N'/b/S.bak' WITH COPY_ONLY, INIT, COMPRESSION, STATS = 10;"},
      {"Sales", "", "/b/S.bak", false, false, true, "BACKUP DATABASE [Sales] TO DISK = N'/b/S.bak' WITH INIT, STATS = 10;"},
      {"Sales", "log", "/b/S.trn", true, true, true,
       "BACKUP LOG [Sales] TO DISK = N'/b/S.trn' WITH INIT, COMPRESSION, STATS = 10;"},
      // Hostile names stay inside their quotes; names outside ASCII keep their letters (N'...').
      {"a];DROP DATABASE x;--", "full", "/b/O'Brien'; SHUTDOWN--.bak", false, false, true,
       "BACKUP DATABASE [a]];DROP DATABASE x;--] TO DISK = N'/b/O''Brien''; SHUTDOWN--.bak' WITH INIT, STATS = 10;"},
      {"Zażółć", "full", "/b/Zażółć.bak", false, false, true,
       "BACKUP DATABASE [Zażółć] TO DISK = N'/b/Zażółć.bak' WITH INIT, STATS = 10;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(build_backup_sql(c.db, c.kind, c.path, c.compression, c.copy_only, c.init), c.want);
  }
  // An unknown type must throw and not become a full backup. The message repeats the input
  // untouched, so " Weekly " keeps its blanks and capital although matching ignores both.
  for (const std::string bad : {"weekly", " Weekly "}) {
    try {
      build_backup_sql("x", bad, "/b/x");
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing, so
      // the catch below does not swallow it.
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported backup_type: " + bad);
    }
  }
}

TEST(MssqlNativeSql, RestoreStatements) {
  struct Case {
    std::string kind;
    bool norecovery, replace;
    std::optional<std::string> stop_at;
    MoveList moves;
    std::string want;
  };
  const MoveList moves = {{"Sales", "/d/Sales_copy.mdf"}, {"Sales_log", "/d/Sales_copy_log.ldf"}};
  // Some options depend on the type. REPLACE is left out for a log, and STOPAT for a full restore,
  // even when they are passed in; an empty stop time counts as none. Unlike the backup builder,
  // "weekly" does not throw here but gives a plain RESTORE DATABASE.
  const Case cases[] = {
      {"full", true, true, std::nullopt, moves,
       "RESTORE DATABASE [T] FROM DISK = N'/b/f' WITH NORECOVERY, REPLACE, MOVE N'Sales' TO N'/d/Sales_copy.mdf', "
       "MOVE N'Sales_log' TO N'/d/Sales_copy_log.ldf', STATS = 10;"},
      {"log", false, true, std::nullopt, {}, "RESTORE LOG [T] FROM DISK = N'/b/f' WITH RECOVERY, STATS = 10;"},
      {"log", true, false, "2024-03-05 07:10:00", {},
       "RESTORE LOG [T] FROM DISK = N'/b/f' WITH NORECOVERY, STOPAT = N'2024-03-05T07:10:00', STATS = 10;"},
      {"log", true, false, "", {}, "RESTORE LOG [T] FROM DISK = N'/b/f' WITH NORECOVERY, STATS = 10;"},
      {"full", false, false, "2024-03-05 07:10:00", {}, "RESTORE DATABASE [T] FROM DISK = N'/b/f' WITH RECOVERY, STATS = 10;"},
      {"diff", true, true, std::nullopt, {}, "RESTORE DATABASE [T] FROM DISK = N'/b/f' WITH NORECOVERY, REPLACE, STATS = 10;"},
      {"weekly", true, false, std::nullopt, {}, "RESTORE DATABASE [T] FROM DISK = N'/b/f' WITH NORECOVERY, STATS = 10;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(build_restore_sql("T", "/b/f", c.kind, c.norecovery, c.replace, c.stop_at, c.moves), c.want);
  }
}

TEST(MssqlNativeSql, StopAtIsParsedBeforeItReachesTheStatement) {
  // Outer blanks are trimmed, a space between date and time becomes T, missing seconds become 00,
  // and the fraction is cut to three digits, so .1234 gives .123. 2024 is a leap year, which makes
  // February 29 valid.
  const std::pair<std::string, std::string> good[] = {
      {"2024-03-05 07:10:00", "2024-03-05T07:10:00"},
      {" 2024-03-05T07:10 ", "2024-03-05T07:10:00"},
      {"2024-02-29 23:59:59.1234", "2024-02-29T23:59:59.123"},
  };
  for (const auto& [in, want] : good) EXPECT_EQ(normalize_stop_at(in), want) << in;
  // Dates are checked against the calendar, not only by shape: 2023 has no February 29, and month
  // 13 and hour 24 are out of range. A zone suffix, trailing text and a date without a time are
  // refused too.
  for (const std::string bad : {"2024-03-05'; DROP DATABASE x--", "yesterday", "2023-02-29 10:00", "2024-13-01 10:00",
                                "2024-03-05 24:00", "2024-03-05 10:00:00Z", "2024-03-05"}) {
    EXPECT_THROW(normalize_stop_at(bad), std::invalid_argument) << bad;
    // The builder has to run the same check, because the stop time ends up as literal text inside
    // the statement. An error here means no SQL is produced at all.
    EXPECT_THROW(build_restore_sql("T", "/b/f", "log", true, false, bad), std::invalid_argument) << bad;
  }
}

TEST(MssqlNativeNames, FileNamesAndSuffixes) {
  // A fixed time point with one-digit month, day, hour, minute and second, so the expected names
  // also prove the zero padding.
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} +
                    std::chrono::minutes{8} + std::chrono::seconds{9};
  // A run of characters outside ASCII letters, digits, dot, hyphen and the like shrinks to one
  // underscore: "Zażółć" becomes "Za_", and the separator before "log" adds the second one. A
  // blank database name becomes "db". An unknown type stays in the name but gets the .bak suffix.
  // Slashes are replaced, so "../../etc" cannot leave the target folder.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"Sales DB", "diff"}, "Sales_DB_diff_2024-03-05_07-08-09.diff"},
      {{"Zażółć", "log"}, "Za__log_2024-03-05_07-08-09.trn"},
      {{"", ""}, "db_full_2024-03-05_07-08-09.bak"},
      {{"   ", "FULL"}, "db_full_2024-03-05_07-08-09.bak"},
      {{"a \tb", "full"}, "a_b_full_2024-03-05_07-08-09.bak"},
      {{"my.db-1", "weekly"}, "my.db-1_weekly_2024-03-05_07-08-09.bak"},
      {{"../../etc", "full"}, ".._.._etc_full_2024-03-05_07-08-09.bak"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(suggest_native_filename(in.first, in.second, when), want);
  EXPECT_EQ(native_file_suffix("LOG"), ".trn");
  EXPECT_EQ(native_file_suffix(""), ".bak");
  const auto id = new_backup_set_id();
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character GUID text, index 14 is the version digit, and 4 marks a random GUID. The
  // next check asks for a fresh value on each of two calls.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, new_backup_set_id());
}

TEST(MssqlNativeNames, RestoreMovesAndHostPaths) {
  // Data and log files are numbered separately. The first data file gets .mdf and the next one
  // _1.ndf; the first log gets _log.ldf, then _log1 and _log2. The type " l " shows that blanks
  // and case are ignored.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Sales", "D"}, {"Sales_log", "L"}, {"Sales_idx", "D"}, {"Sales_log2", " l "}, {"x", "L"}};
  EXPECT_EQ(suggest_restore_move_paths(files, "Sales copy", "/var/opt/mssql/data/"),
            (MoveList{{"Sales", "/var/opt/mssql/data/Sales_copy.mdf"},
                      {"Sales_log", "/var/opt/mssql/data/Sales_copy_log.ldf"},
                      {"Sales_idx", "/var/opt/mssql/data/Sales_copy_1.ndf"},
                      {"Sales_log2", "/var/opt/mssql/data/Sales_copy_log1.ldf"},
                      {"x", "/var/opt/mssql/data/Sales_copy_log2.ldf"}}));
  // A dot in the database name turns into an underscore here, though suggest_native_filename keeps
  // it. The folder's own separator is kept and not doubled, so a Windows folder yields a Windows
  // path.
  EXPECT_EQ(suggest_restore_move_paths({{"S", "D"}}, "my.db-1", "D:\\SQLData\\"),
            (MoveList{{"S", "D:\\SQLData\\my_db-1.mdf"}}));
  // An empty folder falls back to /var/opt/mssql/data. Letters outside ASCII survive in these
  // names, again unlike in the suggested backup file names.
  EXPECT_EQ(suggest_restore_move_paths({{"S", "D"}}, "Zażółć", ""), (MoveList{{"S", "/var/opt/mssql/data/Zażółć.mdf"}}));

  struct Case {
    std::string path, root, host, want;
  };
  // The root matches regardless of case and slash direction, but only on whole path parts:
  // D:\SQLBack is no root of D:\SQLBackup\nightly\S.bak, nor /backup of /backup2/x.bak. A path
  // that doesn't match, or an empty root or host folder, leaves the input as it was.
  const Case cases[] = {
      {"D:\\SQLBackup\\nightly\\S.bak", "D:\\SQLBackup", "/mnt/sqlbackup/", "/mnt/sqlbackup/nightly/S.bak"},
      {"D:\\SQLBackup\\nightly\\S.bak", "d:/sqlbackup", "/mnt/sqlbackup", "/mnt/sqlbackup/nightly/S.bak"},
      {"D:\\SQLBackup\\nightly\\S.bak", "D:\\SQLBack", "/mnt/x", "D:\\SQLBackup\\nightly\\S.bak"},
      {"/backup2/x.bak", "/backup", "/mnt", "/backup2/x.bak"},
      {"/backup/", "/backup", "/mnt/b", "/mnt/b"},
      {"C:\\b\\x.bak", "", "/mnt", "C:\\b\\x.bak"},
      {"C:\\b\\x.bak", "C:\\b", "", "C:\\b\\x.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_sql_path_to_host(c.path, c.root, c.host), c.want) << c.path;
}

TEST(MssqlNativeHeader, RowsAndTypeCodes) {
  // Column names are matched without regard to case or outer blanks. The fifth name is empty on
  // purpose: its value "hidden" must not turn up in the result.
  const std::vector<std::string> cols = {" backuptype ", "FIRSTLSN", "LastLSN", "DatabaseName", "", "FamilyGUID",
                                         "BackupSetGUID", "Compressed"};
  const auto h = parse_headeronly_row(cols, {Value(5LL), t("31000000012300001"), t("1234567890123456789012345"),
                                             t("Sales"), t("hidden"), Value(), t("set-guid"), Value(1LL)});
  EXPECT_TRUE(h.present);
  EXPECT_EQ(h.backup_type_code, Value(5LL));
  EXPECT_EQ(h.first_lsn, t("31000000012300001"));
  // A 25-digit LSN does not fit a 64-bit integer or a double without loss, so it has to stay text.
  EXPECT_EQ(h.last_lsn, t("1234567890123456789012345"));  // all 25 digits kept
  EXPECT_EQ(h.database_name, t("Sales"));
  EXPECT_TRUE(odbc::is_null(h.family_guid));  // a NULL FamilyGUID does not fall back
  // No CheckpointLSN column was given, and an absent column reads as null, not as an error.
  EXPECT_TRUE(odbc::is_null(h.checkpoint_lsn));
  // Eight columns less the unnamed one leave seven. ASSERT stops the test here, before raw[0] is
  // indexed. The raw names are trimmed but keep the server's spelling.
  ASSERT_EQ(h.raw.size(), 7u);
  EXPECT_EQ(h.raw[0].first, "backuptype");
  // Only when the FamilyGUID column is absent does BackupSetGUID stand in for it. The NULL case
  // above stays null.
  EXPECT_EQ(parse_headeronly_row({"BackupSetGUID"}, {t("g")}).family_guid, t("g"));
  // A short row leaves the unpaired columns out.
  const auto s = parse_headeronly_row({"BackupType", "FirstLSN"}, {Value(1LL)});
  EXPECT_TRUE(odbc::is_null(s.first_lsn));
  EXPECT_EQ(s.raw.size(), 1u);

  struct Case {
    Value code;
    std::string kind;
    bool database_full;
  };
  // Two answers are checked per code, because "full" is also the fallback kind: 4, 7 and 8 give
  // "full" yet do not count as a full database backup. NULL is treated like 1, but empty or
  // unreadable text is not. Numbers are cut to an integer, so 2.5 means 2 and gives "log", while
  // the text "2.5" is not parsed and falls back to "full".
  const Case codes[] = {
      {Value(1LL), "full", true},   {Value(2LL), "log", false},   {t("2"), "log", false},  {t(" 2 "), "log", false},
      {Value(4LL), "full", false},  {Value(5LL), "diff", false},  {Value(6LL), "diff", false},
      {Value(7LL), "full", false},  {Value(8LL), "full", false},  {Value(), "full", true},
      {t(""), "full", false},       {t("abc"), "full", false},    {t("2.5"), "full", false},
      {Value(2.5), "log", false},   {Value(1.0), "full", true},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(odbc::to_text(c.code));
    EXPECT_EQ(backup_type_from_header_code(c.code), c.kind);
    EXPECT_EQ(header_code_is_database_full(c.code), c.database_full);
  }
}

// ---- operations against the scripted server --------------------------------------------------------

const std::vector<std::string> kHeaderCols = {"BackupType", "FirstLSN", "LastLSN", "DatabaseName"};
const std::string kModel = "SELECT recovery_model_desc FROM sys.databases WHERE name = ?";

// Flattens the recorded calls to "percent message" strings, so that order, number and wording can
// be compared in one expectation.
std::vector<std::string> progress_of(std::vector<std::pair<int, std::string>>& seen) {
  std::vector<std::string> out;
  for (const auto& [p, m] : seen) out.push_back(std::to_string(p) + " " + m);
  return out;
}

TEST(MssqlNativeOps, BackupThenHeader) {
  MssqlFake f;
  // The recovery model is asked for first, with the name as a bound parameter. The padded
  // lower-case " full " must still be accepted.
  f.server->expect(kModel, std::vector<Value>{t("Sales")}).rows({{t(" full ")}});
  // Two empty results stand for a statement that answers in several parts; the operation must read
  // past them before it goes on to the header.
  f.server->expect("BACKUP LOG [Sales] TO DISK = N'/b/S.trn' WITH INIT, COMPRESSION, STATS = 10;").no_rows().no_rows();
  f.server->expect("RESTORE HEADERONLY FROM DISK = N'/b/S.trn'")
      .table(kHeaderCols, {{Value(1LL), t("1"), t("2"), t("Sales")}, {Value(2LL), t("10"), t("20"), t("Sales")}});
  auto a = f.adapter();
  std::vector<std::pair<int, std::string>> seen;
  const auto r = MssqlNative(a).native_backup("Sales", " LOG ", "/b/S.trn", true, false,
                                              [&](int p, const std::string& m) { seen.emplace_back(p, m); });
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
  EXPECT_EQ(r.backup_type, "log");
  EXPECT_EQ(r.resolved_type, "log");
  // The media holds two backup sets, and the second row is the one just written. Taking the first
  // would report LSN 1 in place of 10.
  EXPECT_EQ(r.header.first_lsn, t("10"));  // the last backup set on the media
  EXPECT_EQ(progress_of(seen), (std::vector<std::string>{"5 MS SQL native log: starting BACKUP",
                                                         "80 MS SQL native log: BACKUP finished, reading header",
                                                         "100 MS SQL native log: done"}));
  const auto log = f.server->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "query timeout 360"), log.end());
  // SQL Server refuses BACKUP inside a user transaction, so the connection must be in autocommit
  // mode.
  EXPECT_NE(std::find(log.begin(), log.end(), "autocommit on"), log.end());
  EXPECT_EQ(log.back(), "close");
}

TEST(MssqlNativeOps, BackupFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeServer&)> script;
    std::string kind;
    std::string error;
    int progress_calls;
  };
  const std::string full = "BACKUP DATABASE [Sales] TO DISK = N'/b/S.bak' WITH INIT, COMPRESSION, STATS = 10;";
  // The number at the end tells how far the run got: 0 is a refusal before the start message, 1 a
  // failure during BACKUP, 2 a failure while reading the header. The full backups script no
  // recovery model query, as only a log backup needs it. A database with no row is reported as
  // UNKNOWN.
  const Case cases[] = {
      {"simple recovery",
       [](FakeServer& s) { s.expect(kModel, std::vector<Value>{t("Sales")}).rows({{t("SIMPLE")}}); }, "log",
       "Transaction log backup requires FULL recovery model (current: SIMPLE).", 0},
      {"unknown database", [](FakeServer& s) { s.expect(kModel, std::vector<Value>{t("Sales")}).rows({}); }, "log",
       "Transaction log backup requires FULL recovery model (current: UNKNOWN).", 0},
      {"rejected", [&](FakeServer& s) { s.expect(full).fails(sql_error("42000", 3201, "Cannot open backup device")); },
       "full", "Cannot open backup device", 1},
      {"late error after STATS",
       [&](FakeServer& s) {
         // The error arrives after two results that look fine. Code that stopped reading early
         // would report this failed backup as a success.
         s.expect(full).no_rows().no_rows().late_error(sql_error("42000", 3013, "BACKUP DATABASE is terminating abnormally"));
       },
       "full", "terminating abnormally", 1},
      {"header read fails",
       [&](FakeServer& s) {
         s.expect(full).no_rows();
         // BACKUP itself succeeded here, yet the caller still gets the error: a backup whose
         // header can't be read does not count as done.
         s.expect("RESTORE HEADERONLY FROM DISK = N'/b/S.bak'").fails(sql_error("42000", 3241, "media family"));
       },
       "full", "media family", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MssqlFake f;
    c.script(*f.server);
    auto a = f.adapter();
    int calls = 0;
    try {
      MssqlNative(a).native_backup("Sales", c.kind, c.kind == "log" ? "/b/S.trn" : "/b/S.bak", true, false,
                                   [&](int, const std::string&) { ++calls; });
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls, c.progress_calls);
    EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
    const auto log = f.server->log();
    // Compares closed with opened connections, so a connection left open on one of the error paths
    // shows up, however many the operation uses.
    EXPECT_EQ(std::count(log.begin(), log.end(), "close"),
              std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("connect "); }));
  }
}

TEST(MssqlNativeOps, RestoreSteps) {
  // ALTER DATABASE can't take its name as a parameter, so the name appears bracketed there and
  // bound in DB_ID(?). The condition makes the statement do nothing when the target does not exist
  // yet.
  const std::string single = "IF DB_ID(?) IS NOT NULL ALTER DATABASE [Sales copy] SET SINGLE_USER WITH ROLLBACK IMMEDIATE";
  const std::string multi = "IF DB_ID(?) IS NOT NULL ALTER DATABASE [Sales copy] SET MULTI_USER";
  const std::string full_restore =
      "RESTORE DATABASE [Sales copy] FROM DISK = N'D:\\b\\S.bak' WITH NORECOVERY, REPLACE, MOVE N'Sales' TO "
      "N'/var/opt/mssql/data/Sales_copy.mdf', MOVE N'Sales_log' TO N'/var/opt/mssql/data/Sales_copy_log.ldf', STATS = 10;";
  const std::vector<Value> p = {t("Sales copy")};
  struct Case {
    std::string name;
    NativeRestoreOptions opts;
    std::function<void(FakeServer&)> script;
    std::string error;
  };
  // Only auto_move is set, so the expected NORECOVERY and REPLACE come from the defaults of
  // NativeRestoreOptions.
  NativeRestoreOptions auto_full;
  auto_full.auto_move = true;
  NativeRestoreOptions log_step;
  log_step.backup_type = "log";
  log_step.norecovery = false;
  log_step.stop_at = "2024-03-05 07:10:00";
  // The second row has an empty logical name and must be skipped. Otherwise it would take a MOVE
  // clause and a number of its own; the expected statement has just two moves.
  const auto filelist = [](FakeServer& s) {
    s.expect("RESTORE FILELISTONLY FROM DISK = N'D:\\b\\S.bak'")
        .table({"LogicalName", "Type"}, {{t("Sales"), t("D")}, {t(""), t("D")}, {t("Sales_log"), t("L")}});
  };
  const Case cases[] = {
      {"full with automatic moves", auto_full,
       [&](FakeServer& s) {
         filelist(s);
         s.expect(single, p).no_rows();
         s.expect(full_restore).no_rows().no_rows();
       },
       ""},
      {"single-user refused, restore goes on", auto_full,
       [&](FakeServer& s) {
         filelist(s);
         // Single-user mode is a best effort: a refusal must not stop the restore or reach the
         // caller.
         s.expect(single, p).fails(sql_error("42000", 5011, "no permission"));
         s.expect(full_restore).no_rows();
       },
       ""},
      {"failed restore sets MULTI_USER again", auto_full,
       [&](FakeServer& s) {
         filelist(s);
         s.expect(single, p).no_rows();
         s.expect(full_restore).no_rows().late_error(sql_error("42000", 3013, "RESTORE DATABASE is terminating abnormally"));
         // After a failed restore the database must not be left in single-user mode. The caller
         // still gets the RESTORE error, not the outcome of this clean-up.
         s.expect(multi, p).no_rows();
       },
       "terminating abnormally"},
      {"log step: no single-user, stop time", log_step,
       [&](FakeServer& s) {
         // A log step goes straight to RESTORE: no file list, no single-user switch. REPLACE is
         // missing because the builder drops it for logs, and norecovery = false turns into
         // RECOVERY.
         s.expect("RESTORE LOG [Sales copy] FROM DISK = N'D:\\b\\S.bak' WITH RECOVERY, STOPAT = N'2024-03-05T07:10:00', "
                  "STATS = 10;")
             .no_rows();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MssqlFake f;
    c.script(*f.server);
    auto a = f.adapter();
    std::vector<std::pair<int, std::string>> seen;
    // One lambda serves both branches below, so the success and failure cases make exactly the
    // same call.
    const auto run = [&] {
      MssqlNative(a).native_restore_file("Sales copy", "D:\\b\\S.bak", c.opts,
                                         [&](int pc, const std::string& m) { seen.emplace_back(pc, m); });
    };
    if (c.error.empty()) {
      run();
      // ASSERT guards the index on the next line. The message shows S.bak, so the file name must
      // be cut from a Windows path whatever platform the test runs on.
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].second, "MS SQL RESTORE " + c.opts.backup_type + ": S.bak");
    } else {
      try {
        run();
        ADD_FAILURE();
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos);
      }
    }
    EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
  }
}

TEST(MssqlNativeOps, VerifyOnly) {
  MssqlFake f;
  f.server->expect("RESTORE VERIFYONLY FROM DISK = N'/b/S.bak'").no_rows();
  f.server->expect("RESTORE VERIFYONLY FROM DISK = N'/b/bad.bak'").fails(sql_error("42000", 3241, "damaged"));
  auto a = f.adapter();
  MssqlNative(a).native_verifyonly("/b/S.bak");
  // A damaged backup is reported by an exception and not by a return value, so a caller that gets
  // past the call may take the file as verified.
  EXPECT_THROW(MssqlNative(a).native_verifyonly("/b/bad.bak"), odbc::OdbcError);
  EXPECT_TRUE(f.server->problems().empty()) << f.server->problems().front();
  const auto log = f.server->log();
  // Verifying runs with a query timeout of 720, not the 360 that the backup test expects.
  EXPECT_NE(std::find(log.begin(), log.end(), "query timeout 720"), log.end());
}

}  // namespace
}  // namespace brenmoor::testing
