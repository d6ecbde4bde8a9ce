// A logical SQL Server backup end to end, with SQL Server played by the scripted ODBC fake and the
// real metadata database: the backup run seals the export into the repository and reports what it
// leaves out; the restore run replaces a new or an existing target only after the archive was
// opened, replays the script batch by batch, and reports a failed or stopped import truly; the
// plan's test restore takes the same road into a scratch database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/backup/backup_run.h"
#include "app/backup/restore_routes.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/plans/plan_engine.h"
#include "app/restore/restore_run.h"
#include "app/restore/restore_support.h"
#include "archive/backup_naming.h"
#include "archive/kvz_archive.h"
#include "base/env.h"
#include "metadata/master_key.h"
#include "storage/repo_usage.h"
#include "app/restore/scratch_swap.h"
#include "app/restore/scratch_swap_mssql.h"
#include "metadata/servers.h"
#include "mssql_server_model.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "support/run_panel.h"
#include "support/scoped_env.h"
#include "support/scoped_clock.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace backup = brenmoor::app::backup;
namespace restore = brenmoor::app::restore;
namespace plans = brenmoor::app::plans;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace t = brenmoor::testing;

namespace {

const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

const char* kRowversionWarning = "Table dbo.orders: rowversion column rv left out (the server gives its values).";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class MssqlRuns : public t::RunPanel {
 protected:
  void SetUp() override {
    env_.set("KELTO_MSSQL_IMPORT", "odbc");
    RunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (8, 'Sql One', 'mssql', "
         "'sql1', 1433, 'panel', " +
         sealed_literal("s3cret") + ")");
  }

  //! A backup of `db` on the SQL Server; its record.
  backup::Record backup_of(const std::string& db, std::optional<std::string> job_id = std::nullopt) {
    backup::BackupOptions o;
    o.server_id = 8;
    o.repository_id = 1;
    o.send_email_report = false;
    o.job_id = job_id;
    auto info = backup::run_backup(db, "ola", o);
    if (!info) return backup::Record{{"status", "stopped"}};
    return *info;
  }
  //! The archive's script, decoded.
  std::string script_of(const fs::path& archive) {
    const fs::path sql = work_.path() / "readback.sql";
    brenmoor::archive::extract_archive(archive.string(), sql.string(), brenmoor::metadata::_backup_encryption_key());
    return brenmoor::util::read_file(sql);
  }
  restore::RestoreOptions into(const std::string& target) {
    restore::RestoreOptions o;
    o.server_id = 8;
    o.repository_id = 1;
    o.target_db = target;
    o.send_email_report = false;
    return o;
  }
};

// ---- backup --------------------------------------------------------------------------------------------

TEST_F(MssqlRuns, LogicalBackupIsASealedScriptAndItsReportSaysWhatItLeavesOut) {
  t::SqlServerModel sql({"shop"});
  ASSERT_TRUE(jobs::_acquire_job("backup-shop-1", "backup shop"));
  const auto info = backup_of("shop", "backup-shop-1");
  ASSERT_EQ(info["status"], "OK") << info.dump();
  EXPECT_EQ(sql.problems(), std::vector<std::string>{});

  // The archive in the server's folder holds the export, without the rowversion column.
  const std::string file = info["file"];
  const fs::path archive = repo_ / "server_8_Sql_One" / "shop" / file;
  ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
  EXPECT_TRUE(file.ends_with(".kvz"));
  const std::string script = script_of(archive);
  EXPECT_TRUE(script.starts_with("SET NOCOUNT ON;\nUSE [shop];\nGO\n")) << script.substr(0, 80);
  EXPECT_TRUE(contains(script, "CREATE TABLE [dbo].[orders] (")) << script.substr(0, 400);
  EXPECT_TRUE(contains(script, "INSERT INTO [dbo].[orders] ([id], [qty]) VALUES"));
  EXPECT_TRUE(contains(script, "SET IDENTITY_INSERT [dbo].[orders] ON;"));
  EXPECT_TRUE(contains(script, "(120, 360);"));
  EXPECT_TRUE(contains(script, "INSERT INTO [dbo].[notes] ([body]) VALUES"));
  EXPECT_FALSE(contains(script, "[rv]"));
  EXPECT_EQ(info["sql_size_bytes"].get<long long>(), static_cast<long long>(script.size()));

  // The record, the monitor, the job's own log and the stored report all carry the notes.
  EXPECT_EQ(info["warnings"], nlohmann::json::array({kRowversionWarning}));
  const std::string lossy = std::string("⚠️ ") + backup::MSSQL_LOGICAL_EXPORT_NOTE;
  const std::string warning = std::string("⚠️ Export warning: ") + kRowversionWarning;
  for (const auto& line : {lossy, warning}) EXPECT_TRUE(contains(monitor_log(), line)) << monitor_log();
  const auto active = jobs::_jobs_snapshot();
  ASSERT_EQ(active.size(), 1u);
  for (const auto& line : {lossy, warning}) EXPECT_TRUE(contains(active[0]["log"].dump(), line)) << active[0]["log"];
  EXPECT_EQ(scalar("SELECT title FROM operation_reports WHERE operation_type = 'backup'"),
            "Backup report: shop (SQL Server logical export: tables and rows only)");
  EXPECT_EQ(scalar("SELECT metadata->'notes'->>0 FROM operation_reports WHERE operation_type = 'backup'"),
            backup::MSSQL_LOGICAL_EXPORT_NOTE);
  EXPECT_EQ(scalar("SELECT metadata->'notes'->>1 FROM operation_reports WHERE operation_type = 'backup'"),
            std::string("Export warning: ") + kRowversionWarning);

  EXPECT_TRUE(contains(history(), ",Backup,shop," + file + ",OK,ola")) << history();
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics WHERE database_name = 'shop' AND backup_file = '" + file + "'"),
            "1");
  EXPECT_EQ(message(), "✅ Backup completed: shop");
  expect_staging_clean();
}

TEST_F(MssqlRuns, NotesFollowTheReportLanguage) {
  t::SqlServerModel sql({"shop"});
  set_app({{"report_language", "pl"}});
  ASSERT_EQ(backup_of("shop")["status"], "OK");
  const std::string note = scalar("SELECT metadata->'notes'->>0 FROM operation_reports WHERE operation_type = 'backup'");
  EXPECT_TRUE(note.starts_with("Ta kopia SQL Server jest eksportem logicznym")) << note;
  EXPECT_EQ(scalar("SELECT title FROM operation_reports WHERE operation_type = 'backup'"),
            "Raport backupu: shop (eksport logiczny SQL Server: tylko tabele i wiersze)");
  EXPECT_EQ(scalar("SELECT metadata->'notes'->>1 FROM operation_reports WHERE operation_type = 'backup'"),
            std::string("Ostrzeżenie eksportu: ") + kRowversionWarning);
}

TEST_F(MssqlRuns, TheMailedReportCarriesTheNotes) {
  BRENMOOR_REQUIRE_SMTP(peer);
  const std::string to = mail_reports_to(peer, "mssql");
  t::SqlServerModel sql({"shop"});
  backup::BackupOptions o;
  o.server_id = 8;
  o.repository_id = 1;
  const auto info = backup::run_backup("shop", "ola", o);
  ASSERT_TRUE(info && (*info)["status"] == "OK");
  const auto mails = brenmoor::reporting_testing::messages_to(peer, to);
  ASSERT_EQ(mails.size(), 1u);
  const auto mime = brenmoor::reporting_testing::parse_mime(mails[0]["raw"].get<std::string>());
  ASSERT_FALSE(mime.parts.empty());
  const std::string body = mime.parts[0].body;
  EXPECT_TRUE(body.starts_with("Backup of database shop completed.")) << body;
  EXPECT_TRUE(contains(body, std::string("\n\n⚠️ ") + backup::MSSQL_LOGICAL_EXPORT_NOTE + "\n⚠️ Export warning: " +
                                 kRowversionWarning))
      << body;
}

TEST_F(MssqlRuns, FailingExportLeavesNoArchiveAndReportsTheError) {
  t::SqlServerModel sql({"shop"});
  sql.set_hook([](const std::string& s) -> std::optional<t::FakeStatement> {
    if (s != "SELECT [body] FROM [dbo].[notes]") return std::nullopt;
    t::FakeStatement st;
    st.fails(t::sql_error("42000", 229, "The SELECT permission was denied on the object 'notes'."));
    return st;
  });
  const auto info = backup_of("shop");
  EXPECT_EQ(info["status"], "ERROR");
  EXPECT_TRUE(contains(info["compression_info"].get<std::string>(), "(229)")) << info.dump();
  EXPECT_TRUE(files_under(repo_).empty());
  EXPECT_TRUE(contains(history(), ",Backup,shop,-,ERROR,ola")) << history();
  expect_staging_clean();
}

TEST_F(MssqlRuns, StopDuringTheExportLeavesNoArchiveNorPartialScript) {
  t::SqlServerModel sql({"shop"});
  // The stop comes while the first table's rows are read; the export sees it before the next chunk.
  sql.set_hook([](const std::string& s) -> std::optional<t::FakeStatement> {
    if (s == "SELECT [body] FROM [dbo].[notes]") jobs::task_status_set({{"cancel_requested", true}});
    return std::nullopt;
  });
  backup::BackupOptions o;
  o.server_id = 8;
  o.repository_id = 1;
  o.send_email_report = false;
  o.batch_mode = true;
  const auto info = backup::run_backup("shop", "ola", o);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["compression_info"], "CANCELLED");
  EXPECT_EQ(sql.find("SELECT [id], [qty] FROM [dbo].[orders]"), -1) << "the next table was never read";
  EXPECT_TRUE(files_under(repo_).empty());
  // The stop is a history line without a file.
  EXPECT_NE(history().find(",Backup,shop,-,CANCELLED,ola,8\n"), std::string::npos) << history();
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports"), "0");
  expect_staging_clean();
}

// ---- restore ---------------------------------------------------------------------------------------------

TEST_F(MssqlRuns, RestoreIntoNewAndExistingTargetsReplacesThemThenReplaysEveryBatch) {
  t::SqlServerModel sql({"shop", "shop_old"});
  const std::string file = backup_of("shop")["file"];
  ASSERT_FALSE(file.empty());
  struct Case {
    std::string target;
    bool existed;
  };
  // Names the backup takes are restored under the same name.
  const Case cases[] = {{"shop_copy", false}, {"shop_old", true}, {"Sales DB", false}, {"zamówienia", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const long from = static_cast<long>(sql.statements().size());
    const auto row = restore::run_restore("shop", file, "ola", into(c.target)).row;
    ASSERT_TRUE(row.has_value()) << message();
    EXPECT_EQ((*row)["status"], "OK");
    EXPECT_EQ((*row)["target_db"], c.target);
    EXPECT_EQ((*row)["tables"], "2");
    EXPECT_EQ((*row)["rows"], "270");
    EXPECT_EQ(jobs::task_status_get("restore_db_existed_before"), c.existed);
    EXPECT_TRUE(sql.has_database(c.target));

    // A marked scratch database first, the script's batches in it (its USE line left out), and only
    // then the renames: the old target aside, the scratch in, the old one dropped.
    const long create = sql.find("IF DB_ID(N'brenmoor_scratch_", from);
    const long head = sql.find("-- Table: dbo.orders", from);
    const long swap_in = sql.find("ALTER DATABASE [brenmoor_scratch_", from);
    ASSERT_GE(create, 0);
    EXPECT_LT(create, head);
    EXPECT_LT(head, sql.find("SET IDENTITY_INSERT [dbo].[orders] ON;", from));
    EXPECT_LT(sql.find("SET IDENTITY_INSERT [dbo].[orders] ON;", from), swap_in);
    EXPECT_NE(sql.statements()[static_cast<std::size_t>(swap_in)].find("MODIFY NAME = [" + c.target + "]"),
              std::string::npos);
    const long aside = sql.find("ALTER DATABASE [" + c.target + "] MODIFY NAME = [brenmoor_aside_", from);
    EXPECT_EQ(aside >= 0, c.existed);
    if (c.existed) {
      EXPECT_LT(aside, swap_in);
      EXPECT_GT(sql.find("IF DB_ID(N'brenmoor_aside_", swap_in), swap_in) << "the old content goes last";
    }
    EXPECT_EQ(sql.find("IF DB_ID(N'" + c.target + "') IS NOT NULL DROP DATABASE", from), -1);
    EXPECT_EQ(sql.mark_of(c.target), "") << "the scratch mark does not stay on the restored database";
    EXPECT_EQ(sql.find("USE ", from), -1);
    EXPECT_EQ(message().rfind("✅ Restored " + c.target + " from " + file, 0), 0u) << message();
  }
  // Two chunks of notes and one of orders, in each restore.
  const long runs = std::size(cases);
  EXPECT_EQ(sql.count("INSERT INTO [dbo].[notes]"), 2 * runs);
  EXPECT_EQ(sql.count("SET IDENTITY_INSERT [dbo].[orders] ON;"), runs);
  EXPECT_EQ(sql.problems(), std::vector<std::string>{});
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'restore'"), std::to_string(runs));
  expect_staging_clean();
}

// The restore mail names the backup file with "UTC" beside it and its own time in the application
// zone, in the report language.
TEST_F(MssqlRuns, TheMailedRestoreReportSaysTheFileNameIsInUtc) {
  BRENMOOR_REQUIRE_SMTP(peer);
  t::SqlServerModel sql({"shop"});
  const std::string file = backup_of("shop")["file"];
  ASSERT_TRUE(brenmoor::archive::parse_backup_datetime(file)) << file;
  brenmoor::testing::ScopedClock clock(1792891800);  // 2026-10-25 01:30:00 UTC, just after summer time
  struct Case {
    const char* lang;
    std::string subject_end, file_line;
  } cases[] = {
      {"en", " – 25/10/2026, 02:30:00", "\nFile: " + file + " UTC\n"},
      {"pl", " – 25.10.2026, 02:30:00", "\nPlik: " + file + " UTC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string to = mail_reports_to(peer, std::string("restore_") + c.lang);
    set_app({{"report_language", c.lang}, {"timezone", "Europe/Warsaw"}});
    auto o = into("shop_copy");
    o.send_email_report = true;
    ASSERT_TRUE(restore::run_restore("shop", file, "ola", o).row) << message();
    const auto mails = brenmoor::reporting_testing::messages_to(peer, to);
    ASSERT_EQ(mails.size(), 1u);
    const auto mime = brenmoor::reporting_testing::parse_mime(mails[0]["raw"].get<std::string>());
    EXPECT_TRUE(brenmoor::reporting_testing::decode_header(mime.headers.at("subject")).ends_with(c.subject_end))
        << brenmoor::reporting_testing::decode_header(mime.headers.at("subject"));
    ASSERT_FALSE(mime.parts.empty());
    EXPECT_TRUE(contains(mime.parts[0].body, c.file_line)) << mime.parts[0].body;
  }
}

TEST_F(MssqlRuns, FailedImportIsAFailureAndLeavesTheTargetAsItWas) {
  t::SqlServerModel sql({"shop", "shop_old"});
  const std::string file = backup_of("shop")["file"];
  ASSERT_FALSE(file.empty());
  struct Case {
    std::string what, target;
    bool existed;
    brenmoor::db_engines::odbc::OdbcError error;
    std::string failure;  // how the monitor's message goes on after "❌ Restore error: "
  };
  const Case cases[] = {
      {"a batch the server refuses, new target", "shop_copy", false,
       t::sql_error("22001", 8152, "String or binary data would be truncated."), "MS SQL import failed in batch "},
      {"a batch the import skips, existing target", "shop_old", true,
       t::sql_error("42000", 8106, "Table 'dbo.orders' does not have the identity property."),
       "MS SQL import incomplete: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql.set_hook([&c](const std::string& s) -> std::optional<t::FakeStatement> {
      if (s.rfind("SET IDENTITY_INSERT [dbo].[orders] ON;", 0) != 0) return std::nullopt;
      t::FakeStatement st;
      st.fails(c.error);
      return st;
    });
    const long from = static_cast<long>(sql.statements().size());
    // Run as the restore route runs it: under a job, which ends as an error with the failure's text.
    const std::string job = "restore-" + c.target;
    ASSERT_TRUE(jobs::_acquire_job(job, "restore " + c.target));
    auto options = into(c.target);
    options.job_id = job;
    {
      jobs::JobSlot slot(job);
      backup::_run_restore_job(slot, "shop", file, "ola", options);
    }
    EXPECT_EQ(message().rfind("❌ Restore error: " + c.failure, 0), 0u) << message();
    const auto finished = jobs::_recent_jobs_snapshot(1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["status"], "error");
    EXPECT_TRUE(contains(finished[0]["log"].dump(), "Restore error: " + c.failure)) << finished[0].dump();
    EXPECT_EQ(jobs::task_status_get("error"), true);
    EXPECT_EQ(jobs::task_status_get("running"), false);
    const long failed_at = sql.find("SET IDENTITY_INSERT [dbo].[orders] ON;", from);
    ASSERT_GE(failed_at, 0);
    // The scratch database alone goes; the target is never renamed, dropped or created.
    EXPECT_GT(sql.find("IF DB_ID(N'brenmoor_scratch_", failed_at), failed_at);
    EXPECT_EQ(sql.find("IF DB_ID(N'" + c.target + "') IS NOT NULL DROP DATABASE", from), -1);
    EXPECT_EQ(sql.find("ALTER DATABASE [" + c.target + "]", from), -1);
    EXPECT_EQ(sql.has_database(c.target), c.existed);
    EXPECT_TRUE(contains(message(), c.existed ? "The existing database " + c.target + " was left unchanged."
                                              : "The unfinished copy was removed; database " + c.target +
                                                    " was not created."))
        << message();
    EXPECT_TRUE(contains(history(), ",Restore,shop," + file + ",ERROR,ola")) << history();
    EXPECT_EQ(scalar("SELECT metadata->>'error' FROM operation_reports WHERE operation_type = 'restore' AND "
                     "metadata->>'target_db' = '" + c.target + "'")
                  .rfind(c.failure, 0),
              0u);
  }
  expect_staging_clean();
}

TEST_F(MssqlRuns, StopDuringTheImportEndsItBeforeTheNextBatch) {
  t::SqlServerModel sql({"shop", "shop_old"});
  const std::string file = backup_of("shop")["file"];
  ASSERT_FALSE(file.empty());
  // The stop comes while the first chunk of notes runs.
  sql.set_hook([](const std::string& s) -> std::optional<t::FakeStatement> {
    if (s.rfind("INSERT INTO [dbo].[notes]", 0) == 0) jobs::task_status_set({{"cancel_requested", true}});
    return std::nullopt;
  });
  struct Case {
    std::string target;
    bool existed;
    std::string monitor;
  };
  const Case cases[] = {
      {"shop_copy", false, "⛔️ Operation cancelled. The unfinished copy was removed; database shop_copy was not created."},
      {"shop_old", true, "⛔️ Operation cancelled. The existing database shop_old was left unchanged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const long from = static_cast<long>(sql.statements().size());
    const long notes_before = sql.count("INSERT INTO [dbo].[notes]");
    EXPECT_FALSE(restore::run_restore("shop", file, "ola", into(c.target)).row.has_value());
    EXPECT_EQ(message(), c.monitor);
    EXPECT_EQ(jobs::task_status_get("cancel_requested"), false);
    EXPECT_EQ(sql.count("INSERT INTO [dbo].[notes]") - notes_before, 1) << "no batch after the stop";
    EXPECT_EQ(sql.has_database(c.target), c.existed);
    EXPECT_EQ(sql.find("-- Table: dbo.orders", from), -1) << "the table after the stop never ran";
    EXPECT_EQ(sql.find("IF DB_ID(N'" + c.target + "') IS NOT NULL DROP DATABASE", from), -1);
    EXPECT_EQ(sql.find("ALTER DATABASE [" + c.target + "]", from), -1) << "the target was never touched";
  }
  EXPECT_FALSE(contains(history(), ",Restore,")) << history();
  // Each stop files its report, as every other ending does.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'restore' AND "
                   "metadata::jsonb @> '{\"stopped\": true}'"),
            "2");
  expect_staging_clean();
}

TEST_F(MssqlRuns, ScriptWithSqlcmdCommandsIsRefusedBeforeTheTargetIsTouched) {
  t::SqlServerModel sql({"shop", "shop_old"});
  const fs::path plain = work_.path() / "planted.sql";
  std::ofstream(plain) << "SET NOCOUNT ON;\nGO\nSELECT 1;\n:r /etc/passwd\nGO\n";
  const std::string name = "shop_2099-01-01_00-00-00.kvz";
  fs::create_directories(repo_ / "server_8_Sql_One" / "shop");
  brenmoor::archive::create_archive(plain.string(), (repo_ / "server_8_Sql_One" / "shop" / name).string(),
                                    brenmoor::metadata::_backup_encryption_key());
  auto o = into("shop_old");
  o.administrator = true;  // ola's: a planted script is the administrator's alone to restore
  EXPECT_FALSE(restore::run_restore("shop", name, "ola", o).row.has_value());
  EXPECT_TRUE(contains(message(), "line 4 holds the sqlcmd command")) << message();
  EXPECT_EQ(sql.find("IF DB_ID(N'shop_old')"), -1) << "nothing dropped";
  EXPECT_EQ(sql.find("SELECT 1"), -1);
  EXPECT_TRUE(sql.has_database("shop_old"));
  expect_staging_clean();
}

// ---- the plan's test restore -------------------------------------------------------------------------------

TEST_F(MssqlRuns, TestRestoreUsesOnlyAScratchDatabaseThePanelMarked) {
  t::SqlServerModel sql({"shop"});
  ASSERT_EQ(backup_of("shop")["status"], "OK");
  bool stop = false;
  auto run = [&](bool cleanup) {
    return plans::_run_test_restore_single("shop", 8, 1, 8, "_test", cleanup, "latest", std::nullopt,
                                           [](double, const std::string&) {}, [&stop] { return stop; }, false);
  };

  // Made, marked, filled, counted and dropped.
  auto r = run(true);
  EXPECT_EQ(r["status"], "OK") << r.dump();
  EXPECT_EQ(r["tables"], 2);
  EXPECT_EQ(r["rows"], 270);
  EXPECT_EQ(r["cleaned_up"], true);
  EXPECT_FALSE(sql.has_database("shop_test"));
  const long create = sql.find("IF DB_ID(N'shop_test') IS NULL CREATE DATABASE");
  ASSERT_GE(create, 0);
  const long mark = sql.find("EXEC sys.sp_addextendedproperty", create);
  EXPECT_GT(mark, create);
  EXPECT_GT(sql.find("-- Table: dbo.orders", create), mark);

  // A stop between two batches ends the import there and keeps the marked scratch database; kept
  // without clean-up too. Either way the next test replaces it.
  sql.set_hook([&stop](const std::string& s) -> std::optional<t::FakeStatement> {
    if (s.rfind("INSERT INTO [dbo].[notes]", 0) == 0) stop = true;
    return std::nullopt;
  });
  const long notes_before = sql.count("INSERT INTO [dbo].[notes]");
  r = run(true);
  EXPECT_EQ(r["status"], "ERROR");
  EXPECT_EQ(r["detail"], "CANCELLED");
  EXPECT_EQ(sql.count("INSERT INTO [dbo].[notes]") - notes_before, 1);
  EXPECT_EQ(sql.mark_of("shop_test"), brenmoor::app::restore::TEST_DB_MARK);
  stop = false;
  sql.set_hook(nullptr);
  EXPECT_EQ(run(false)["status"], "OK");
  EXPECT_TRUE(sql.has_database("shop_test"));
  const long from = static_cast<long>(sql.statements().size());
  EXPECT_EQ(run(true)["status"], "OK");
  EXPECT_GE(sql.find("IF DB_ID(N'shop_test') IS NOT NULL DROP DATABASE", from), 0);
  EXPECT_FALSE(sql.has_database("shop_test"));

  // A database of the scratch name without the mark is someone else's: refused, never dropped.
  sql.set_hook([](const std::string& s) -> std::optional<t::FakeStatement> {
    if (s.rfind("SELECT name\nFROM sys.databases", 0) != 0) return std::nullopt;
    t::FakeStatement st;
    st.rows({{brenmoor::db_engines::odbc::Value(std::string("shop"))},
             {brenmoor::db_engines::odbc::Value(std::string("shop_test"))}});
    return st;
  });
  const long before_foreign = static_cast<long>(sql.statements().size());
  r = run(true);
  EXPECT_EQ(r["status"], "ERROR");
  EXPECT_TRUE(r["detail"].get<std::string>().starts_with("Database shop_test exists on the test server and was not "
                                                         "created by the panel"))
      << r["detail"];
  EXPECT_EQ(sql.find("IF DB_ID(N'shop_test')", before_foreign), -1) << "nothing dropped or created";
  EXPECT_EQ(sql.problems(), std::vector<std::string>{});
  expect_staging_clean();
}

// SQL Server matches names without case by default: a foreign SHOP_TEST is the shop_test the test
// restore would make and drop, so it is refused on the logical road as on the native one.
TEST_F(MssqlRuns, TestRestoreTakesADatabaseOfTheNameInOtherLettersForTheSame) {
  t::SqlServerModel sql({"shop", "SHOP_TEST"});
  ASSERT_EQ(backup_of("shop")["status"], "OK");
  const long before = static_cast<long>(sql.statements().size());
  const auto r = plans::_run_test_restore_single("shop", 8, 1, 8, "_test", true, "latest", std::nullopt,
                                                 [](double, const std::string&) {}, [] { return false; }, false);
  EXPECT_EQ(r["status"], "ERROR") << r.dump();
  EXPECT_TRUE(r["detail"].get<std::string>().starts_with("Database shop_test exists on the test server and was not "
                                                         "created by the panel"))
      << r["detail"];
  EXPECT_EQ(sql.find("IF DB_ID(N'shop_test')", before), -1) << "nothing dropped or created";
  EXPECT_TRUE(sql.has_database("SHOP_TEST"));
  expect_staging_clean();
}

// Only the panel's own value of the mark makes a scratch database the panel's: any other value of
// the property is someone else's database, refused and never dropped.
TEST_F(MssqlRuns, OnlyThePanelsExactMarkValueCountsAsItsScratchDatabase) {
  t::SqlServerModel sql({"shop"});
  ASSERT_EQ(backup_of("shop")["status"], "OK");
  auto run = [] {
    return plans::_run_test_restore_single("shop", 8, 1, 8, "_test", true, "latest", std::nullopt,
                                           [](double, const std::string&) {}, [] { return false; }, false);
  };
  const std::string mark = brenmoor::app::restore::TEST_DB_MARK;
  const std::string values[] = {"", "1", "yes", "brenmoor", mark + " ", " " + mark, mark + "x",
                                "BRENMOOR:TEST-DATABASE", mark.substr(0, mark.size() - 1)};
  for (const auto& value : values) {
    SCOPED_TRACE("mark value '" + value + "'");
    sql.set_hook([&value](const std::string& s) -> std::optional<t::FakeStatement> {
      t::FakeStatement st;
      if (s.rfind("SELECT name\nFROM sys.databases", 0) == 0) {
        st.rows({{brenmoor::db_engines::odbc::Value(std::string("shop"))},
                 {brenmoor::db_engines::odbc::Value(std::string("shop_test"))}});
        return st;
      }
      if (s.rfind("SELECT CAST(value AS nvarchar(200)) FROM sys.extended_properties", 0) == 0) {
        st.rows({{brenmoor::db_engines::odbc::Value(value)}});
        return st;
      }
      return std::nullopt;
    });
    const long before = static_cast<long>(sql.statements().size());
    const auto r = run();
    EXPECT_EQ(r["status"], "ERROR") << r.dump();
    EXPECT_EQ(sql.find("IF DB_ID(N'shop_test')", before), -1) << "nothing dropped or created";
  }
  // The panel's value itself is the panel's: replaced and dropped.
  sql.set_hook(nullptr);
  EXPECT_EQ(run()["status"], "OK");
  expect_staging_clean();
}

// What a killed restore left on a SQL Server: at start the unfinished scratch databases the journal
// names go, even while a session is on one; a marked database of our prefix the journal does not
// name stays, listed only as not recorded by this panel.
TEST_F(MssqlRuns, StartUpRemovesUnfinishedScratchDatabasesAndNamesTheRest) {
  struct Case {
    long long sessions;
  } cases[] = {{0}, {1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("sessions " + std::to_string(c.sessions));
    t::SqlServerModel sql({"shop"});
    const auto creds = brenmoor::metadata::get_server_credentials(8);
    ASSERT_TRUE(creds);
    restore::SwapServer s;
    s.engine = "mssql";
    s.conn = *creds;
    const std::string scratch = restore::new_scratch_name(), aside = "brenmoor_aside_bbbbbbbbbbbb",
                      foreign = "brenmoor_scratch_cccccccccccc";
    restore::create_scratch_database(s, scratch, "shop");
    restore::_release_scratch_claim(scratch);  // as a kill leaves it
    restore::mssql_create_marked(*creds, aside, std::string(restore::ASIDE_MARK) + "shop");
    restore::mssql_create_marked(*creds, foreign, "not the panel's");
    sql.set_hook([&c](const std::string& s) -> std::optional<t::FakeStatement> {
      if (s.rfind("SELECT COUNT(*) FROM sys.dm_exec_sessions", 0) != 0) return std::nullopt;
      t::FakeStatement st;
      st.rows({{brenmoor::db_engines::odbc::Value(c.sessions)}});
      return st;
    });

    const auto kept = restore::sweep_leftovers_at_start();
    EXPECT_FALSE(sql.has_database(scratch));
    EXPECT_TRUE(sql.has_database(aside));
    EXPECT_TRUE(sql.has_database(foreign));
    bool aside_named = false, foreign_named = false;
    for (const auto& [server, l] : kept) {
      aside_named = aside_named || (l.name == aside && l.kind == "unrecorded");
      foreign_named = foreign_named || (l.name == foreign && l.kind == "unrecorded");
    }
    EXPECT_TRUE(aside_named) << "the planted aside is named as not recorded";
    EXPECT_TRUE(foreign_named);
  }
}

}  // namespace

namespace {

// The SQL Server swap on the scripted server: whichever step fails, the old content stands under its
// own name again, many users may reach it and it keeps its own mark; and the old content is marked
// before its first rename, so a kill between the renames leaves a marked aside the sweep sees.
TEST(MssqlSwap, AFailedSwapLeavesTheOldContentAsItWasAndTheAsideIsMarkedBeforeItIsRenamed) {
  brenmoor::db_engines::Credentials c;
  c.host = "sql1";
  c.port = 1433;
  c.username = "panel";
  c.password = "s3cret";
  const std::string scratch = "brenmoor_scratch_0001", target = "shop", aside = "brenmoor_aside_0001";
  const std::string aside_mark = std::string(restore::ASIDE_MARK) + "shop";
  const std::string scratch_mark = "brenmoor:scratch:1";
  struct Case {
    std::string name;
    std::string failing;   // the start of the statement that fails once, "" for none
    std::string own_mark;  // the target's own property before the swap ("" for none)
  };
  const Case cases[] = {
      {"ending the sessions fails", "ALTER DATABASE [shop] SET SINGLE_USER", ""},
      {"the first rename fails", "ALTER DATABASE [shop] MODIFY NAME", ""},
      {"the aside's return to many users fails", "ALTER DATABASE [" + aside + "] SET MULTI_USER", ""},
      {"the second rename fails", "ALTER DATABASE [" + scratch + "] MODIFY NAME", ""},
      {"the second rename fails on a target with a mark of its own",
       "ALTER DATABASE [" + scratch + "] MODIFY NAME", restore::TEST_DB_MARK},
      {"nothing fails", "", restore::TEST_DB_MARK},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    t::SqlServerModel sql({target, scratch});
    sql.mark(scratch, scratch_mark);
    if (!k.own_mark.empty()) sql.mark(target, k.own_mark);
    std::string mark_at_first_rename = "(no rename)";
    bool failed = false;
    sql.set_hook([&](const std::string& s) -> std::optional<t::FakeStatement> {
      if (s.rfind("ALTER DATABASE [shop] MODIFY NAME", 0) == 0) mark_at_first_rename = sql.mark_of(target);
      if (k.failing.empty() || failed || s.rfind(k.failing, 0) != 0) return std::nullopt;
      failed = true;
      t::FakeStatement st;
      st.fails(t::sql_error("42000", 5030, "refused"));
      return st;
    });
    if (k.failing.empty()) {
      EXPECT_TRUE(restore::mssql_swap(c, scratch, target, aside, aside_mark));
      EXPECT_EQ(sql.databases(), (std::set<std::string>{target, aside}));
      EXPECT_EQ(sql.mark_of(aside), aside_mark);
      EXPECT_EQ(sql.mark_of(target), "");
    } else {
      EXPECT_THROW(restore::mssql_swap(c, scratch, target, aside, aside_mark), std::exception);
      EXPECT_EQ(sql.databases(), (std::set<std::string>{target, scratch}));
      EXPECT_EQ(sql.mark_of(target), k.own_mark) << "the old content keeps its own mark";
      EXPECT_EQ(sql.mark_of(scratch), scratch_mark);
      // The last word on the old content's users is "many".
      const auto st = sql.statements();
      std::string last;
      for (const auto& x : st)
        if (x.find("SET SINGLE_USER") != std::string::npos || x.find("SET MULTI_USER") != std::string::npos)
          last = x;
      EXPECT_NE(last.find("SET MULTI_USER"), std::string::npos) << last;
    }
    if (mark_at_first_rename != "(no rename)") {
      EXPECT_EQ(mark_at_first_rename, aside_mark);
    }
  }
}

}  // namespace
