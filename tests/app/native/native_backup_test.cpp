// The native backup run end to end: the scripted SQL Server writes the file into its folder, the
// run stores it in a real repository folder and catalogues it in the scratch metadata database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/native/catalogue.h"
#include "app/native/native_backup.h"
#include "db_engines/mssql/mssql_fixture.h"
#include "db_engines/mssql/native_crypt.h"
#include "metadata/master_key.h"
#include "native_fixture.h"
#include "storage/repo_access.h"
#include "support/scoped_env.h"
#include "util/files.h"

namespace brenmoor::app::native::testing {
namespace {

namespace fs = std::filesystem;
namespace bt = brenmoor::testing;
using db_engines::odbc::Value;

// Scripts the statements SQL Server should receive, runs a backup, then looks at three places: the
// server's folder, the repository folder and the backup_artifacts table. The script must be queued
// before the run that uses it, and an empty problems() list shows that it was followed. File names
// are compared to the second, so the tests rely on the fixture holding the run's clock at one
// moment. Failing runs are checked for what they leave behind as well as for their message.
Value t(const std::string& s) { return Value(s); }

// Fills in what the tests share: repository 1, and a plain FULL unless told otherwise. No progress
// callback is set.
NativeBackupRequest rq(long long server, const std::string& type = "full", bool encrypt = false) {
  NativeBackupRequest r;
  r.server_id = server;
  r.repository_id = 1;
  r.backup_type = type;
  r.encrypt = encrypt;
  return r;
}

// Adds to NativeRun the server's side of one backup and a view of what reached the repository. The
// helpers look under server 7's folder only.
class NativeBackup : public NativeRun {
 protected:
  //! The server writes `bytes` into its folder when it runs this BACKUP; its header follows.
  void expect_backup(const std::string& db, const std::string& kind, const std::string& name,
                     const std::string& bytes, long long type_code, const std::string& first_lsn,
                     const std::string& last_lsn) {
    // This path is quoted inside both scripted statements, so it must match the run's own path
    // character for character.
    const std::string disk = (sql_dir_ / name).string();
    const std::string word = kind == "log" ? "LOG" : "DATABASE";
    // A DIFF is still a BACKUP DATABASE, told apart by the DIFFERENTIAL option; a LOG changes the
    // verb to BACKUP LOG and takes the same options as a FULL.
    const std::string opts = kind == "diff" ? "DIFFERENTIAL, INIT, COMPRESSION" : "INIT, COMPRESSION";
    // SQL Server cannot back up the log under the SIMPLE recovery model, so the run asks for the
    // model first and here gets FULL.
    if (kind == "log")
      fake_.server->expect("SELECT recovery_model_desc FROM sys.databases WHERE name = ?", std::vector<Value>{t(db)})
          .rows({{t("FULL")}});
    // The file is written when the statement runs, not when it is scripted. disk and bytes are
    // captured by value because this function has returned by then.
    fake_.server->expect("BACKUP " + word + " [" + db + "] TO DISK = N'" + disk + "' WITH " + opts + ", STATS = 10;")
        .then([disk, bytes] { std::ofstream(disk, std::ios::binary) << bytes; })
        .no_rows();
    // The header repeats the first LSN as CheckpointLSN and gives no DatabaseBackupLSN. The tests
    // pass type code 1 for a FULL, 5 for a DIFF and 2 for a LOG.
    fake_.server->expect("RESTORE HEADERONLY FROM DISK = N'" + disk + "'")
        .table({"BackupType", "FirstLSN", "LastLSN", "CheckpointLSN", "DatabaseBackupLSN"},
               {{Value(type_code), t(first_lsn), t(last_lsn), t(first_lsn), Value()}});
  }
  fs::path native_dir(const std::string& db = "Sales") const { return repo_ / "server_7_prod" / db / "native"; }
  std::vector<std::string> stored(const std::string& db = "Sales") const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder yields an empty list instead of an exception, which the
    // failure tests rely on.
    for (const auto& e : fs::directory_iterator(native_dir(db), ec)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so sorting makes the comparison stable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(NativeBackup, FullDiffLogChainIsCatalogued) {
  // At 25 digits this fits neither a 64-bit integer nor a double, so any numeric conversion on the
  // way to the catalogue would change it.
  const std::string lsn25 = "1234567890123456789012345";
  expect_backup("Sales", "full", "Sales_full_2024-03-05_07-08-09.bak", "FULLDATA", 1, "100", lsn25);
  std::vector<std::string> msgs;
  NativeBackupRequest req = rq(7);
  req.progress_callback = [&](int, const std::string& m) {
    msgs.push_back(m);
    // Throws on every call after recording the message; if one exception escaped the run, the
    // status below would never be OK.
    throw std::runtime_error("a failing sink changes nothing");
  };
  const auto full = run_native_mssql_backup("Sales", "admin", req);
  EXPECT_EQ(full["status"], "OK");
  EXPECT_EQ(full["file"], "Sales_full_2024-03-05_07-08-09.bak");
  EXPECT_EQ(full["size_bytes"], 8);
  // The 8 bytes of FULLDATA are reported as 1 KB, not 0.
  EXPECT_EQ(full["size_kb"], 1);
  EXPECT_EQ(full["compression_info"], "NATIVE");
  EXPECT_EQ(msgs.front(), "Native MSSQL full: Sales");
  EXPECT_EQ(msgs.back(), "Native MSSQL full saved: Sales_full_2024-03-05_07-08-09.bak");
  EXPECT_FALSE(fs::exists(sql_dir_ / "Sales_full_2024-03-05_07-08-09.bak"));  // the server's copy is gone
  EXPECT_EQ(util::read_file(native_dir() / "Sales_full_2024-03-05_07-08-09.bak"), "FULLDATA");
  EXPECT_EQ(scalar("SELECT last_lsn::text FROM backup_artifacts WHERE id = " + full["artifact_id"].dump()), lsn25);

  expect_backup("Sales", "diff", "Sales_diff_2024-03-05_07-08-09.diff", "DIFF", 5, "200", "300");
  // The type is trimmed and lower-cased: " Diff " must lead to the scripted DIFFERENTIAL statement
  // and a Sales_diff name.
  const auto diff = run_native_mssql_backup("Sales", "admin", rq(7, " Diff "));
  expect_backup("Sales", "log", "Sales_log_2024-03-05_07-08-09.trn", "LOG", 2, "100", "400");
  const auto log = run_native_mssql_backup("Sales", "admin", rq(7, "log"));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
  // DIFF and LOG both join the FULL's set and name the FULL as parent; the LOG does not hang from
  // the DIFF taken before it.
  for (const auto* r : {&diff, &log}) {
    EXPECT_EQ((*r)["backup_set_id"], full["backup_set_id"]);
    EXPECT_EQ(scalar("SELECT parent_artifact_id FROM backup_artifacts WHERE id = " + (*r)["artifact_id"].dump()),
              full["artifact_id"].dump());
  }
  const auto listing = list_native_mssql_full_artifacts(7, "Sales");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].diff_count, 1);
  EXPECT_EQ(listing[0].log_count, 1);
  // The server-side path stays in the catalogue even though the file there has been removed.
  EXPECT_EQ(listing[0].extras["sql_disk"], (sql_dir_ / "Sales_full_2024-03-05_07-08-09.bak").string());
}

TEST_F(NativeBackup, SameSecondGetsANewFileName) {
  expect_backup("Sales", "full", "Sales_full_2024-03-05_07-08-09.bak", "ONE", 1, "1", "2");
  // The first run's server copy is already gone when the second starts, so looking in SQL Server's
  // folder alone would not reveal the clash. The suffix _2 goes before the extension.
  expect_backup("Sales", "full", "Sales_full_2024-03-05_07-08-09_2.bak", "TWO", 1, "3", "4");
  run_native_mssql_backup("Sales", "admin", rq(7));
  const auto second = run_native_mssql_backup("Sales", "admin", rq(7));
  EXPECT_EQ(second["file"], "Sales_full_2024-03-05_07-08-09_2.bak");
  EXPECT_EQ(stored(), (std::vector<std::string>{"Sales_full_2024-03-05_07-08-09.bak", "Sales_full_2024-03-05_07-08-09_2.bak"}));
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
}

TEST_F(NativeBackup, EncryptedFileIsTheOnlyOneStored) {
  const std::string data(100000, 'x');
  expect_backup("Sales", "full", "Sales_full_2024-03-05_07-08-09.bak", data, 1, "1", "2");
  const auto r = run_native_mssql_backup("Sales", "admin", rq(7, "full", true));
  EXPECT_EQ(r["file"], "Sales_full_2024-03-05_07-08-09.bak.qzenc");
  EXPECT_EQ(r["compression_info"], "NATIVE+AES");
  // The size is that of the stored file: 8 + 100000 + 32 = 100040 bytes, 40 more than SQL Server
  // wrote.
  EXPECT_EQ(r["size_bytes"], 8 + 100000 + 32);
  EXPECT_EQ(stored(), (std::vector<std::string>{"Sales_full_2024-03-05_07-08-09.bak.qzenc"}));
  const auto plain = (work_.path() / "plain.bak").string();
  // Decrypting with the backup key and the reported size shows that the stored file can be
  // restored; the name and size alone would not.
  db_engines::decrypt_native_file((native_dir() / "Sales_full_2024-03-05_07-08-09.bak.qzenc").string(), plain,
                                  metadata::_backup_encryption_key(), {}, r["size_bytes"].get<long long>());
  EXPECT_EQ(util::read_file(plain), data);
  EXPECT_TRUE(list_native_mssql_full_artifacts(7, "Sales").at(0).encrypted);
}

TEST_F(NativeBackup, FailuresLeaveNoCataloguedOrStrayFile) {
  // A case without a script has to fail before any BACKUP is sent. server_file_stays tells whether
  // SQL Server's folder still holds the file afterwards.
  struct Case {
    std::string name;
    std::string db;
    NativeBackupRequest req;
    std::function<void()> script;
    std::string error;
    bool server_file_stays;
  };
  const std::string full_name = "Sales_full_2024-03-05_07-08-09.bak";
  const Case cases[] = {
      {"not a SQL Server", "Sales", rq(8), nullptr, "only available for Microsoft SQL Server", false},
      {"unknown server", "Sales", rq(99), nullptr, "only available for Microsoft SQL Server", false},
      {"bad kind", "Sales", rq(7, "copy"), nullptr, "Unsupported backup_type: copy", false},
      {"unsafe name", "..", rq(7), nullptr, "", false},
      {"diff without FULL", "Sales", rq(7, "diff"), nullptr,
       "No native FULL backup found for Sales — run FULL before DIFF.", false},
      {"file not visible", "Sales", rq(7),
       [this] {
         // The BACKUP succeeds but writes nothing here, like a server whose folder this machine
         // cannot see.
         fake_.server->expect("BACKUP DATABASE [Sales] TO DISK = N'" + (sql_dir_ / "Sales_full_2024-03-05_07-08-09.bak").string() +
                                "' WITH INIT, COMPRESSION, STATS = 10;")
             .no_rows();
         fake_.server->expect("RESTORE HEADERONLY FROM DISK = N'" +
                                (sql_dir_ / "Sales_full_2024-03-05_07-08-09.bak").string() + "'")
             .table({"BackupType"}, {});
       },
       "file not visible to Brenmoor", false},
      {"empty file", "Sales", rq(7),
       [&] { expect_backup("Sales", "full", full_name, "", 1, "1", "2"); }, "is empty", true},
      {"catalogue insert refused", "Sales", rq(7),
       [&] {
         expect_backup("Sales", "full", full_name, "DATA", 1, "1", "2");
         // The trigger stays in place for the rest of the test and refuses every later insert, so
         // this case has to come last.
         exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;"
                "CREATE TRIGGER refuse BEFORE INSERT ON backup_artifacts FOR EACH ROW EXECUTE FUNCTION refuse()");
       },
       "refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling an empty std::function would throw bad_function_call inside the test itself.
    if (c.script) c.script();
    try {
      run_native_mssql_backup(c.db, "admin", c.req);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // Whatever was copied to the repository before the failure must be gone, including when the
    // catalogue refuses the row.
    EXPECT_TRUE(stored().empty());
    // When the file is empty or the insert is refused, the server's copy is kept, since nothing
    // was catalogued to replace it.
    EXPECT_EQ(fs::exists(sql_dir_ / full_name), c.server_file_stays);
    // Clears the leftover so that the next case starts from an empty folder; removing a file that
    // is not there is no error.
    fs::remove(sql_dir_ / full_name);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM backup_artifacts"), "0");
  }
  EXPECT_TRUE(fake_.server->problems().empty()) << fake_.server->problems().front();
}

TEST_F(NativeBackup, UnreachableCatalogueIsNotAMissingFull) {
  // The server record is read first; with the catalogue gone the DIFF fails, but never as "No native FULL".
  take_server_down();
  try {
    run_native_mssql_backup("Sales", "admin", rq(7, "diff"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // Reporting a missing FULL here would tell the user to run a backup that may already exist.
    EXPECT_EQ(std::string(e.what()).find("No native FULL"), std::string::npos) << e.what();
  }
}

TEST(NativePaths, SqlDiskPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/opt/mssql/backup", "/var/opt/mssql/backup/f.bak"},
      {"/var/opt/mssql/backup//", "/var/opt/mssql/backup/f.bak"},
      {"D:\\SQLBackup\\", "D:\\SQLBackup\\f.bak"},
      {"C:\\mssql\\bak", "C:\\mssql\\bak/f.bak"},
  };
  // Trailing slashes are dropped before joining, and a trailing backslash is kept as the
  // separator. A Windows path without one is joined with a slash, giving C:\mssql\bak/f.bak.
  for (const auto& [root, want] : cases) EXPECT_EQ(native_sql_disk_path(root, "f.bak"), want) << root;
}

}  // namespace
}  // namespace brenmoor::app::native::testing
