// A stored file is this panel's own only when the record its backup run kept proves it; an upload
// (with its mark) and any file planted in a repository folder are foreign, and restoring one is the
// administrator's on every road that starts a restore of a stored file, decided before anything is
// fetched, while a non-administrator's restore of the panel's own backup is unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "app/backup/backup_run.h"
#include "app/catalogue/pickers.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "app/reporting/history_log.h"
#include "app/reporting/views.h"
#include "app/repository_files/file_ops/file_op_routes.h"
#include "app/repository_files/upload_origin.h"
#include "app/repository_files/written_backups.h"
#include "app/restore/restore_run.h"
#include "app/restore/test_database.h"
#include "archive/kvz_archive.h"
#include "base/translations.h"
#include "launch_fixture.h"
#include "metadata/master_key.h"
#include "metadata/settings_store.h"
#include "support/test_env.h"
#include "util/crypto.h"

namespace brenmoor::launch_testing {
namespace {

namespace jobs = app::jobs;
namespace rf = app::repository_files;
namespace restore = app::restore;
namespace t = brenmoor::testing;

//! Records `folder / name` as written by this panel's backup run of `db` on server 1.
void record_as_written(const fs::path& folder, const std::string& db, const std::string& name) {
  const fs::path p = folder / name;
  rf::record_written_backup(
      {1, 1, db, name, static_cast<long long>(fs::file_size(p)), util::sha256_hex_of_file(p.string())});
}

class UploadRestore : public LaunchPanel {
 protected:
  //! The limited user "lea", allowed backups and restores of `db` and `test_db` on server 1.
  void allow_lea(const std::string& db, const std::string& test_db) {
    exec(R"(INSERT INTO users (username, password_hash, role, permissions) VALUES ('lea', 'x', 'user',
         '{"can_backup_restore": true, "allowed_servers": [1], "allowed_databases": ["1:)" +
         db + R"(", "1:)" + test_db + R"("]}'))");
  }
  void register_more_routes(app::core::RouteTable& routes) override {
    app::restore::register_routes(routes);
    app::catalogue::register_routes(routes);
    app::repository_files::register_file_op_routes(routes);
    app::reporting::register_routes(routes);
  }

  // A panel-made backup, an upload with its mark, and two backups this panel recorded whose marks
  // cannot be read (a folder in the mark's place, a mark that is a link to itself), of shop on
  // server 1.
  void SetUp() override {
    LaunchPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;  // no test servers: skipped, as every suite is
    dir_ = repo() / "server_1_Main_PG" / "shop";
    fs::create_directories(dir_);
    for (const auto& f : {kOwn, kUpload, kUnreadable, kLooped})
      std::ofstream(dir_ / f) << "not an archive " << f;
    for (const auto& f : {kOwn, kUnreadable, kLooped}) record_as_written(dir_, "shop", f);
    std::ofstream(dir_ / rf::origin_mark_name(kUpload)) << rf::origin_mark_text({"jan", "2026-03-02 10:00"});
    fs::create_directories(dir_ / rf::origin_mark_name(kUnreadable));  // a folder: it cannot be read
    fs::create_symlink(rf::origin_mark_name(kLooped), dir_ / rf::origin_mark_name(kLooped));
  }

  static constexpr const char* kOwn = "shop_2026-03-01_10-00-00.sql.gz";
  static constexpr const char* kUpload = "shop_2026-03-02_10-00-00.sql.gz";
  static constexpr const char* kUnreadable = "shop_2026-03-03_10-00-00.sql.gz";
  static constexpr const char* kLooped = "shop_2026-03-04_10-00-00.sql.gz";
  fs::path dir_;
};

TEST_F(UploadRestore, AnUploadIsTheAdministratorsToRestoreOnEveryRoad) {
  // The mark keeps UTC; the refusal names the time in the application zone.
  metadata::set_setting("app", "timezone", "Europe/Warsaw");
  struct Case {
    const char* name;
    std::string user, path;
    httplib::Params form;
    int status;
    std::string error;  // part of the refusal
  } cases[] = {
      {"restore of an upload",
       "jan",
       "/restore",
       {{"database", "shop"}, {"backup_file", kUpload}, {"server_id", "1"}},
       403,
       "was uploaded by jan on 02/03/2026, 11:00:00, not made by this panel; only the administrator can "
       "restore it"},
      {"restore to a target",
       "jan",
       "/restore_to_target",
       {{"source_db", "shop"},
        {"backup_file", kUpload},
        {"source_server_id", "1"},
        {"target_db_name", "crm"}},
       403,
       "only the administrator can restore it"},
      {"restore of the upload's day",
       "jan",
       "/restore_selected",
       {{"source_server_id", "1"},
        {"restore_date", "2026-03-02"},
        {"databases", "shop"},
        {"send_email_report", "0"}},
       403,
       "uploaded by jan"},
      // Recorded backups: only the unreadable mark stands between them and the restore.
      {"a folder in the mark's place",
       "jan",
       "/restore",
       {{"database", "shop"}, {"backup_file", kUnreadable}, {"server_id", "1"}},
       403,
       "could not be checked"},
      {"a mark that cannot be opened",
       "jan",
       "/restore",
       {{"database", "shop"}, {"backup_file", kLooped}, {"server_id", "1"}},
       403,
       "could not be checked"},
      {"a folder in the mark's place, to a target",
       "jan",
       "/restore_to_target",
       {{"source_db", "shop"},
        {"backup_file", kUnreadable},
        {"source_server_id", "1"},
        {"target_db_name", "crm"}},
       403,
       "could not be checked"},
      {"the panel's own backup",
       "jan",
       "/restore",
       {{"database", "shop"}, {"backup_file", kOwn}, {"server_id", "1"}},
       200,
       ""},
      {"the administrator restores an upload",
       "ola",
       "/restore",
       {{"database", "shop"}, {"backup_file", kUpload}, {"server_id", "1"}, {"send_email_report", "0"}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto denied_before = audits("restore").size();
    const auto jobs_before = jobs::_active_jobs_count();
    auto a = post(c.path, c.user, c.form, Caller::accept_json);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_NE(a.as_json()["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
      EXPECT_EQ(jobs::_active_jobs_count(), jobs_before) << "nothing started";
      const auto rows = audits("restore");
      ASSERT_EQ(rows.size(), denied_before + 1);
      EXPECT_EQ(rows.back().rfind("restore|false|Access denied to restore uploaded file: ", 0), 0u) << rows.back();
      continue;
    }
    ASSERT_TRUE(wait_finished(a.as_json()["job_id"]));
  }
  // The administrator's start is audited with the file's origin.
  const auto rows = audits("restore");
  const auto started = std::find_if(rows.rbegin(), rows.rend(), [](const std::string& r) {
    return r.rfind("restore|true|Started restore: ", 0) == 0 && r.find(kUpload) != std::string::npos;
  });
  ASSERT_NE(started, rows.rend());
  EXPECT_NE(started->find("(uploaded by jan on 2026-03-02 10:00)"), std::string::npos) << *started;
  // Nothing of the refused restores was fetched into the staging folder.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(work_dir() / "staging", ec))
    EXPECT_EQ(e.path().filename().string().find("shop_2026-03-02"), std::string::npos) << e.path();
}

// Every road that loads a stored file, by every name form an upload may carry, as a user allowed
// the target database: the file is refused where it is opened, so no road and no name gets
// around it. The runs are called beside their routes too, so the refusal is proven where the file
// is opened and not only at a route's early check.
TEST_F(UploadRestore, NoRoadAndNoNameLoadsAnUploadForANonAdministrator) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE items (id int); INSERT INTO items SELECT generate_series(1, 300);");
  const std::string db = target.name();
  const std::string test_db = db + "_test";
  allow_lea(db, test_db);
  const fs::path folder = repo() / "server_1_Main_PG" / db;
  const auto rows = [&]() -> std::string {
    try {
      return target.scalar("SELECT count(*) FROM items");
    } catch (const std::exception& e) {
      return std::string("items gone: ") + e.what();
    }
  };
  const auto test_db_exists = [&] {
    return t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'") == "1";
  };
  // The upload would replace the target's tables with one of its own.
  const auto store_upload = [&](const std::string& name) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path plain = work_dir() / "upload.sql";
    std::ofstream(plain) << "CREATE TABLE intruder (v int);\nINSERT INTO intruder VALUES (1);\n";
    archive::create_archive(plain.string(), (folder / name).string(), metadata::_backup_encryption_key());
    std::ofstream(folder / rf::origin_mark_name(name)) << rf::origin_mark_text({"jan", "2026-03-02 10:00"});
  };
  const auto finish = [&](const Answer& a) {
    if (a.status != 200 || !a.as_json().contains("job_id")) return;
    const auto done = wait_finished(a.as_json()["job_id"]);
    ASSERT_TRUE(done);
    EXPECT_NE((*done)["status"], "ok") << done->dump();
  };
  const auto finish_label = [&](const std::string& label) {
    if (const std::string id = job_with_label(label); !id.empty()) {
      ASSERT_TRUE(wait_finished(id));
    }
  };
  struct Road {
    const char* name;
    bool picks_by_date;  // a date-free name is never picked: nothing is loaded either way
    std::function<void(const std::string& file)> go;
  };
  const std::string date = "2026-03-02";
  const Road roads[] = {
      {"/restore", false,
       [&](const std::string& f) {
         auto a = post("/restore", "lea", {{"database", db}, {"backup_file", f}, {"server_id", "1"}, {"send_email_report", "0"}},
                       Caller::accept_json);
         EXPECT_EQ(a.status, 403) << a.body;
         finish(a);
       }},
      {"/restore_to_target", false,
       [&](const std::string& f) {
         auto a = post("/restore_to_target", "lea",
                       {{"source_db", db}, {"backup_file", f}, {"source_server_id", "1"}, {"target_db_name", db},
                        {"send_email_report", "0"}},
                       Caller::accept_json);
         EXPECT_EQ(a.status, 403) << a.body;
         finish(a);
       }},
      {"/restore_all", true,
       [&](const std::string&) {
         finish(post("/restore_all", "lea",
                     {{"server_id", "1"}, {"restore_date", date}, {"databases", db}, {"send_email_report", "0"}},
                     Caller::accept_json));
       }},
      {"/restore_selected", true,
       [&](const std::string&) {
         finish(post("/restore_selected", "lea",
                     {{"source_server_id", "1"}, {"restore_date", date}, {"databases", db}, {"send_email_report", "0"}},
                     Caller::accept_json));
       }},
      {"/create_test_db", false,
       [&](const std::string& f) {
         EXPECT_EQ(post("/create_test_db", "lea", {{"database", db}, {"backup_file", f}}).status, 302);
         finish_label("create_test_db:" + db);
       }},
      {"the restore run", false,
       [&](const std::string& f) {
         restore::RestoreOptions o;
         o.server_id = "1";
         o.repository_id = 1;
         o.send_email_report = false;
         EXPECT_FALSE(restore::run_restore(db, f, "lea", o).row);
       }},
      {"the date restore run", true,
       [&](const std::string&) {
         restore::RestoreAllOptions o;
         o.source_server_id = "1";
         o.repository_id = 1;
         o.databases = std::vector<std::string>{db};
         o.send_email_report = false;
         restore::run_restore_all(date, "lea", o);
       }},
      {"the test database run", false,
       [&](const std::string& f) {
         restore::TestDbRequest q;
         q.source_db = db;
         q.test_db = test_db;
         q.file = f;
         q.server_id = "1";
         q.user = "lea";
         EXPECT_EQ(restore::run_create_test_db(q), "error");
       }},
  };
  const std::string names[] = {db + "_2026-03-02_10-00-00.kvz", db + "_20260302_100000.kvz", db + ".kvz",
                               db + "_2026-03-02_10-00-00_imported.kvz"};
  for (const auto& name : names) {
    store_upload(name);
    const bool dated = name != db + ".kvz";
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.name) + " of " + name);
      const std::string expected = "|false|Access denied to restore uploaded file: " + name +
                                   " (uploaded by jan on 2026-03-02 10:00)";
      const auto refusals = [&] {
        long n = 0;
        for (const char* action : {"restore", "create_test_db"})
          for (const auto& r : audits(action)) n += r.find(expected) != std::string::npos;
        return n;
      };
      const long before = refusals();
      road.go(name);
      EXPECT_EQ(rows(), "300");
      EXPECT_FALSE(test_db_exists());
      if (road.picks_by_date && !dated) continue;
      // The refusal's row names the file and its origin.
      EXPECT_GT(refusals(), before);
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(work_dir() / "staging", ec))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
    }
  }
  // The same file is the administrator's to restore: the check above would have seen it load.
  store_upload(names[0]);
  restore::RestoreOptions o;
  o.server_id = "1";
  o.repository_id = 1;
  o.send_email_report = false;
  o.administrator = true;
  ASSERT_TRUE(restore::run_restore(db, names[0], "ola", o).row) << jobs::task_status_get("message");
  EXPECT_EQ(target.scalar("SELECT count(*) FROM intruder"), "1");
  const auto loaded = audits("restore");
  EXPECT_NE(std::find(loaded.begin(), loaded.end(),
                      "restore|true|Loading uploaded file: " + names[0] + " (uploaded by jan on 2026-03-02 10:00), database: " + db),
            loaded.end());
}

// Only what this panel's backup run wrote is its own. A file written into a repository folder by
// hand (a plain script, a .kvz sealed with this installation's key or another's, an upload whose
// mark was deleted) is refused on every road a limited user takes, listed as not made by this
// panel, and restored by the administrator's choice alone; the panel's own backup of the same
// database still restores for the limited user, and its name and size with other bytes do not.
TEST_F(UploadRestore, AFileNobodyRecordedIsForeignOnEveryRoad) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE items (id int); INSERT INTO items SELECT generate_series(1, 300);");
  const std::string db = target.name();
  const std::string test_db = db + "_test";
  allow_lea(db, test_db);
  const fs::path folder = repo() / "server_1_Main_PG" / db;
  const std::string script = "CREATE TABLE intruder (v int);\nINSERT INTO intruder VALUES (1);\n";
  const auto rows = [&]() -> std::string {
    try {
      return target.scalar("SELECT count(*) FROM items");
    } catch (const std::exception& e) {
      return std::string("items gone: ") + e.what();
    }
  };
  const auto intruder = [&] {
    return target.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'intruder'") == "1";
  };
  const auto seal = [&](const fs::path& out, const archive::ArchiveKey& key) {
    const fs::path plain = work_dir() / "planted.sql";
    std::ofstream(plain) << script;
    archive::create_archive(plain.string(), out.string(), key);
  };
  const std::string name = db + "_2026-03-02_10-00-00";
  struct Planted {
    const char* what;
    std::string file;
    std::function<void(const fs::path&)> write;
    bool loads;  // whether the administrator's restore can load it (another key cannot)
  };
  const Planted planted[] = {
      {"a plain script", name + ".sql", [&](const fs::path& p) { std::ofstream(p) << script; }, true},
      {"a .kvz sealed with this installation's key", name + ".kvz",
       [&](const fs::path& p) { seal(p, metadata::_backup_encryption_key()); }, true},
      {"a .kvz of another installation", name + ".kvz",
       [&](const fs::path& p) { seal(p, archive::generate_key()); }, false},
      {"an upload whose mark was deleted", name + ".kvz",
       [&](const fs::path& p) {
         seal(p, metadata::_backup_encryption_key());
         const fs::path mark = p.string() + rf::ORIGIN_MARK_SUFFIX;
         std::ofstream(mark) << rf::origin_mark_text({"jan", "2026-03-02 10:00"});
         fs::remove(mark);
       },
       true},
  };
  const auto refused_by = [&](const Answer& a) {
    EXPECT_EQ(a.status, 403) << a.body;
    if (a.status == 403)
      EXPECT_NE(a.as_json()["error"].get<std::string>().find(
                    "was not made by this panel; only the administrator can restore it"),
                std::string::npos)
          << a.body;
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    p.write(folder / p.file);
    // The lists say so.
    auto listed = get("/api/backup_files?db=" + db + "&server_id=1&manage=1", "lea");
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(listed.as_json()["files"].size(), 1u) << listed.body;
    EXPECT_EQ(listed.as_json()["files"][0].value("origin", ""), "not made by this panel") << listed.body;
    listed = get("/api/backup_files?db=" + db + "&server_id=1", "lea");
    EXPECT_EQ(listed.as_json()["origins"].value(p.file, ""), "not made by this panel") << listed.body;
    // Every road of the limited user refuses it before anything is fetched.
    refused_by(
        post("/restore", "lea",
             {{"database", db}, {"backup_file", p.file}, {"server_id", "1"}, {"send_email_report", "0"}},
             Caller::accept_json));
    refused_by(post("/restore_to_target", "lea",
                    {{"source_db", db},
                     {"backup_file", p.file},
                     {"source_server_id", "1"},
                     {"target_db_name", db},
                     {"send_email_report", "0"}},
                    Caller::accept_json));
    refused_by(post("/restore_selected", "lea",
                    {{"source_server_id", "1"},
                     {"restore_date", "2026-03-02"},
                     {"databases", db},
                     {"send_email_report", "0"}},
                    Caller::accept_json));
    auto made = post("/create_test_db", "lea", {{"database", db}, {"backup_file", p.file}});
    EXPECT_EQ(made.status, 302);
    EXPECT_NE(made.flash().find("not made by this panel"), std::string::npos) << made.flash();
    // Where the file is opened, too: the run called beside its route refuses it.
    restore::RestoreOptions o;
    o.server_id = "1";
    o.repository_id = 1;
    o.send_email_report = false;
    const auto one = restore::run_restore(db, p.file, "lea", o);
    EXPECT_FALSE(one.row);
    EXPECT_NE(one.message.find("not made by this panel"), std::string::npos) << one.message;
    EXPECT_EQ(rows(), "300");
    EXPECT_FALSE(intruder());
    EXPECT_EQ(t::pg_scalar(pg_, "SELECT count(*) FROM pg_database WHERE datname = '" + test_db + "'"), "0");
    const auto denied = audits("restore");
    EXPECT_TRUE(std::any_of(denied.begin(), denied.end(), [&](const std::string& r) {
      return r.find("|false|Access denied to restore uploaded file: " + p.file +
                    " (not made by this panel)") != std::string::npos;
    }));
    // The administrator's explicit choice restores it.
    auto chosen =
        post("/restore", "ola",
             {{"database", db}, {"backup_file", p.file}, {"server_id", "1"}, {"send_email_report", "0"}},
             Caller::accept_json);
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    const auto done = wait_finished(chosen.as_json()["job_id"]);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], p.loads ? "ok" : "error") << done->dump();
    EXPECT_EQ(intruder(), p.loads);
    if (p.loads)
      target.exec(
          "DROP TABLE intruder; CREATE TABLE items (id int); INSERT INTO items SELECT generate_series(1, "
          "300);");
  }
  // The lists' words in both languages.
  EXPECT_EQ(base::get_text("pl", "not made by this panel"), "nie wykonał jej ten panel");

  // A backup this panel made restores for the limited user; the same name and size with other
  // bytes are no longer its own.
  fs::remove_all(folder);
  app::backup::BackupOptions bo;
  bo.server_id = 1;
  bo.repository_id = 1;
  bo.send_email_report = false;
  const auto made = app::backup::run_backup(db, "ola", bo);
  ASSERT_TRUE(made && (*made)["status"] == "OK") << (made ? made->dump() : "no record");
  const std::string own = (*made)["file"];
  auto listed = get("/api/backup_files?db=" + db + "&server_id=1&manage=1", "lea");
  ASSERT_EQ(listed.as_json()["files"].size(), 1u) << listed.body;
  EXPECT_FALSE(listed.as_json()["files"][0].contains("origin")) << listed.body;
  target.exec("INSERT INTO items VALUES (301);");
  const auto restore_own = [&] {
    auto a = post("/restore", "lea",
                  {{"database", db}, {"backup_file", own}, {"server_id", "1"}, {"send_email_report", "0"}},
                  Caller::accept_json);
    EXPECT_EQ(a.status, 200) << a.body;  // name and size are the recorded ones: the bytes decide on opening
    return a.status == 200 ? wait_finished(a.as_json()["job_id"]) : std::nullopt;
  };
  auto done = restore_own();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "ok") << done->dump();
  EXPECT_EQ(rows(), "300");
  {
    // One byte changed, whatever it was (writing a fixed value leaves it alone one time in 256).
    std::fstream f(folder / own, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(fs::file_size(folder / own) / 2);
    f.seekg(at);
    const char was = static_cast<char>(f.get());
    f.seekp(at);
    f.put(static_cast<char>(was ^ 0x5a));
  }
  target.exec("INSERT INTO items VALUES (301);");
  done = restore_own();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "error") << done->dump();
  EXPECT_NE(done->dump().find("not made by this panel"), std::string::npos) << done->dump();
  EXPECT_EQ(rows(), "301");
}

// Backups made before the panel kept write records stay its own while the backup metrics or the
// history still hold them at the size they kept; a file of another size under such a name does not.
// The bytes proven are the bytes loaded: a limited user's or a plan's load reads its own copy, so
// a file replaced in the folder after the proof never reaches the load.
TEST_F(UploadRestore, TheProvenBytesAreTheLoadedOnes) {
  const std::string written = util::sha256_hex_of_file((dir_ / kOwn).string());
  for (const bool unattended : {false, true}) {
    SCOPED_TRACE(unattended ? "a plan's run" : "a limited user");
    const auto b =
        rf::open_backup_for_load("shop", kOwn, std::string("1"), 1,
                                 {.user = "lea", .administrator = false, .unattended = unattended}, "en");
    ASSERT_TRUE(b.copy);
    std::ofstream(dir_ / kOwn, std::ios::trunc) << "SELECT 'swapped after the proof';";
    EXPECT_EQ(util::sha256_hex_of_file(b.path), written);
    fs::remove(b.path);
    std::ofstream(dir_ / kOwn, std::ios::trunc) << "not an archive " << kOwn;
  }
}

// An upload is judged by its bytes where it is opened for loading: this panel's own archive
// uploaded again (here under another name) is its own for every loader; an upload of the same size
// with other bytes stays an upload, the administrator's alone.
TEST_F(UploadRestore, AnUploadOfThePanelsOwnBytesIsThePanelsOwn) {
  const std::string own_bytes = util::read_file((dir_ / kOwn).string());
  std::string other_bytes = own_bytes;
  other_bytes.back() = other_bytes.back() == 'x' ? 'y' : 'x';
  struct Case {
    const char* name;
    std::string file, bytes;
    bool proven;
  } cases[] = {
      {"the panel's own bytes", "shop_2026-03-05_10-00-00.sql.gz", own_bytes, true},
      {"same size, other bytes", "shop_2026-03-06_10-00-00.sql.gz", other_bytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / c.file, std::ios::binary) << c.bytes;
    std::ofstream(dir_ / rf::origin_mark_name(c.file)) << rf::origin_mark_text({"jan", "2026-03-02 10:00"});
    const rf::BackupLoader loaders[] = {{.user = "lea", .administrator = false},
                                        {.user = "plan", .administrator = false, .unattended = true},
                                        {.user = "admin", .administrator = true}};
    for (const auto& loader : loaders) {
      SCOPED_TRACE(loader.user);
      if (!c.proven && !loader.administrator) {
        try {
          rf::open_backup_for_load("shop", c.file, std::string("1"), 1, loader, "en");
          ADD_FAILURE() << "loaded";
        } catch (const rf::UploadLoadRefused& e) {
          EXPECT_NE(std::string(e.what()).find("was uploaded by jan"), std::string::npos) << e.what();
        }
        continue;
      }
      const auto b = rf::open_backup_for_load("shop", c.file, std::string("1"), 1, loader, "en");
      EXPECT_EQ(b.proven, c.proven);
      EXPECT_EQ(b.origin.has_value(), !c.proven) << "an upload of the own bytes is no upload";
      EXPECT_EQ(util::read_file(b.path), c.bytes);
      if (b.copy) fs::remove(b.path);
    }
    EXPECT_EQ(rf::made_by_this_panel((dir_ / c.file).string()), c.proven);
  }
}

TEST_F(UploadRestore, ABackupMadeBeforeWriteRecordsRestoresWhileMetricsOrHistoryHoldIt) {
  const std::string metric = "shop_2025-01-01_10-00-00.sql.gz", line = "shop_2025-01-02_10-00-00.sql.gz",
                    resized = "shop_2025-01-03_10-00-00.sql.gz";
  for (const auto& f : {metric, line, resized}) std::ofstream(dir_ / f) << "not an archive " << f;
  for (const auto& f : {metric, resized}) {
    const auto kb = fs::file_size(dir_ / f) / 1024 + (f == resized ? 1 : 0);
    exec(
        "INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file, size_kb, status) "
        "VALUES ('shop', 1, 1, '" +
        f + "', " + std::to_string(kb) + ", 'OK')");
  }
  app::reporting::log_history("Backup", "shop", line, "OK", "ola", 1,
                              static_cast<long long>(fs::file_size(dir_ / line)));
  const struct {
    std::string file;
    int status;
  } cases[] = {{metric, 200}, {line, 200}, {resized, 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto a =
        post("/restore", "jan",
             {{"database", "shop"}, {"backup_file", c.file}, {"server_id", "1"}, {"send_email_report", "0"}},
             Caller::accept_json);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) ASSERT_TRUE(wait_finished(a.as_json()["job_id"]));
  }
}

// A job is visible to the user who started it, and to others by its server and database: a
// limited user sees their own upload, date restore and test database in the history; another
// user of the same allow lists sees the upload of their database, not the runs that name none.
TEST_F(UploadRestore, ALimitedUserSeesTheJobsTheyStarted) {
  exec(R"(INSERT INTO users (username, password_hash, role, permissions) VALUES ('kim', 'x', 'user',
       '{"can_backup_restore": true, "allowed_servers": [1], "allowed_databases": ["1:shop", "1:crm"]}'))");
  const auto finish = [&](const std::string& label) {
    const std::string id = job_with_label(label);
    EXPECT_FALSE(id.empty()) << label;
    if (!id.empty()) EXPECT_TRUE(wait_finished(id));
    return id;
  };
  auto up = post_multipart(
      "/api/repository/upload_backup", "jan",
      {{"server_id", "1", "", ""},
       {"repository_id", "1", "", ""},
       {"database", "shop", "", ""},
       {"file", "CREATE TABLE t (v int);\n", "shop_2026-03-09_10-00-00.sql", "application/octet-stream"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string upload = finish("upload:shop");
  auto day = post("/restore_selected", "jan",
                  {{"source_server_id", "1"},
                   {"restore_date", "2026-03-01"},
                   {"databases", "shop"},
                   {"send_email_report", "0"}},
                  Caller::accept_json);
  ASSERT_EQ(day.status, 200) << day.body;
  ASSERT_TRUE(wait_finished(day.as_json()["job_id"]));
  const std::string date_restore = day.as_json()["job_id"];
  EXPECT_EQ(post("/create_test_db", "jan", {{"database", "shop"}, {"backup_file", kOwn}}).status, 302);
  const std::string test_db = finish("create_test_db:shop");
  const auto listed = [&](const std::string& user) {
    std::set<std::string> ids;
    auto a = get("/api/operations/history?limit=50", user);
    EXPECT_EQ(a.status, 200) << a.body;
    const json answer = a.as_json();
    for (const auto& j : answer["jobs"]) ids.insert(j.value("id", ""));
    return ids;
  };
  const auto by_jan = listed("jan");
  for (const auto& id : {upload, date_restore, test_db}) EXPECT_TRUE(by_jan.count(id)) << id;
  const auto by_kim = listed("kim");
  EXPECT_TRUE(by_kim.count(upload));
  EXPECT_FALSE(by_kim.count(date_restore));
  EXPECT_FALSE(by_kim.count(test_db));
}

// A plain script is SQL already: it restores without 7-Zip, and a file that does not unpack
// fails with a message that names no path of the panel host.
TEST_F(UploadRestore, APlainScriptRestoresAndAFailureNamesNoPath) {
  t::ScratchPgDatabase target(pg_);
  target.exec("CREATE TABLE items (id int); INSERT INTO items VALUES (1);");
  const fs::path folder = repo() / "server_1_Main_PG" / target.name();
  fs::create_directories(folder);
  const std::string plain = target.name() + "_2026-03-04_10-00-00.sql";
  const std::string broken = target.name() + "_2026-03-05_10-00-00.sql.gz";
  std::ofstream(folder / plain) << "CREATE TABLE loaded (v int);\nINSERT INTO loaded VALUES (7);\n";
  std::ofstream(folder / broken) << "not gzip";
  for (const auto& f : {plain, broken}) std::ofstream(folder / rf::origin_mark_name(f)) << rf::origin_mark_text({"jan", "2026-03-02 10:00"});
  const auto restore = [&](const std::string& file) {
    auto a = post("/restore", "ola", {{"database", target.name()}, {"backup_file", file}, {"server_id", "1"}, {"send_email_report", "0"}},
                  Caller::accept_json);
    EXPECT_EQ(a.status, 200) << a.body;
    return wait_finished(a.as_json()["job_id"]);
  };
  auto done = restore(plain);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "ok") << jobs::task_status_get("message");
  EXPECT_EQ(target.scalar("SELECT v FROM loaded"), "7");

  done = restore(broken);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "error");
  const std::string message = jobs::task_status_get("message").get<std::string>();
  // A gzip file is unpacked by the panel itself: the failure says what is wrong with the file.
  EXPECT_NE(message.find("The gzip file is damaged: " + broken), std::string::npos) << message;
  EXPECT_EQ(message.find(work_dir().string()), std::string::npos) << message;
  EXPECT_EQ(target.scalar("SELECT v FROM loaded"), "7");
}

TEST_F(UploadRestore, ATestDatabaseFromAnUploadIsTheAdministratorsToo) {
  jobs::task_status_set({{"message", "-"}});
  auto a = post("/create_test_db", "jan", {{"database", "shop"}, {"backup_file", kUpload}});
  EXPECT_EQ(a.status, 302);
  // Said to the caller alone: the shared monitor is left as it was.
  EXPECT_NE(a.flash().find("only the administrator can restore it"), std::string::npos) << a.flash();
  EXPECT_EQ(jobs::task_status_get("message"), "-");
  const auto rows = audits("create_test_db");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rfind("create_test_db|false|Access denied to restore uploaded file: " + std::string(kUpload) +
                                  " (uploaded by jan on 2026-03-02 10:00)",
                              0),
            0u)
      << rows.back();
}

}  // namespace
}  // namespace brenmoor::launch_testing
