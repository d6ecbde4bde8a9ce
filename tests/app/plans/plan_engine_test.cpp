// The plan engine end to end against the test servers: plans over PostgreSQL and MariaDB databases
// into a local folder with copies to the Samba share (and from a bucket), an unreachable second
// server, the self-copy cases, a stop in the middle, a scheduled start through the slot claim, the
// batch report and its mail through the SMTP peer, and the failure handler in each stage.
#include "plan_engine_fixture.h"

namespace {

using namespace brenmoor::plan_engine_testing;

// ---- end to end ------------------------------------------------------------------------------------

TEST_F(PlanEngine, PostgresAndMariadbIntoLocalFolderWithCopyToSambaAndMail) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  BRENMOOR_REQUIRE_SERVER(smb, smb_server, "Samba");
  BRENMOOR_REQUIRE_SMTP(peer);
  // The address returned here is what the mailbox check near the end filters by. It has to be set
  // up before the plan starts, because the report mail goes out as part of the run.
  const std::string to = mail_reports_to(peer, "plan");
  t::ScratchPgDatabase a(pg), b(pg);
  a.exec(kPgSeed);
  b.exec(kPgSeed);
  t::ScratchMysqlDatabase m(my);
  m.exec("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20))");
  m.exec("INSERT INTO items VALUES (1, 'one'), (2, 'two')");
  // Ids 7 and 8 come back in three places: the plan's server list, the "7:name" prefix of each
  // database entry, and the archive folders such as server_8_maria.
  add_server(7, "pg", "postgres", pg);
  add_server(8, "maria", "mysql", my);
  // A folder of its own on the share keeps files from other runs out of the count of shared
  // archives below. It is created through the share's local directory, while the repository row
  // names it by its network path.
  const std::string sub = "plan_" + t::unique_name("s");
  fs::create_directories(fs::path(smb.dir) / sub);
  exec("INSERT INTO repositories (id, name, path, username, password) VALUES (3, 'nas', '" + smb.root() +
       "\\" + sub + "', '" + smb.user + "', " + sealed_literal(smb.password) + ")");
  // The first repository in the list is the primary and the later ones receive copies, so [1, 3]
  // writes into repo_ and then copies to the share. The extra column and value strings start with
  // a comma because add_plan splices them straight behind its own four columns, and both must list
  // their items in the same order.
  const long long id =
      add_plan("[7, 8]", "[1, 3]", "[\"7:" + a.name() + "\", \"7:" + b.name() + "\", \"8:" + m.name() + "\"]",
               ", send_gotify_report, include_roles_backup", ", true, true");

  // A true result means the run was started, not that it has ended. Archives, job and report may
  // be read only after wait_run.
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);

  const auto local = archives_under(repo_);
  const auto shared = archives_under(fs::path(smb.dir) / sub);
  // The sizes are asserted, not just expected, because the loop and local[2] below index into both
  // lists. The PostgreSQL roles dump has the same extension but lies under roles/, which
  // archives_under leaves out.
  ASSERT_EQ(local.size(), 3u);
  ASSERT_EQ(shared.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Both lists are sorted and the layout below the two roots is the same, so index i names the
    // same archive on each side. Equal relative paths plus equal bytes show that the copy kept the
    // folder structure and the content.
    EXPECT_EQ(fs::relative(local[i], repo_), fs::relative(shared[i], fs::path(smb.dir) / sub));
    EXPECT_EQ(brenmoor::util::read_file(local[i]), brenmoor::util::read_file(shared[i])) << local[i];
  }
  // The sort puts the two archives under server_7_pg at 0 and 1 and the one under server_8_maria
  // at 2, so local[2] is the MariaDB archive.
  EXPECT_TRUE(fs::is_regular_file(repo_ / "server_8_maria" / m.name() / local[2].filename()));
  // The copies are whole archives: one decodes back to the dump.
  const fs::path sql = work_.path() / "back.sql";
  brenmoor::archive::extract_archive(shared[0].string(), sql.string(),
                                     brenmoor::metadata::_backup_encryption_key());
  EXPECT_NE(brenmoor::util::read_file(sql).find("items"), std::string::npos);

  const auto job = last_job();
  EXPECT_EQ(job["status"], "ok") << job.dump();
  // Details are kept per database, not per written file: three databases in two repositories give
  // six archives but three records.
  ASSERT_EQ(job["details"].size(), 3u);
  for (const auto& d : job["details"]) EXPECT_EQ(d["status"], "OK");
  EXPECT_NE(last_run_at(id), "<null>");
  EXPECT_FALSE(core::running_plans_state().contains(id));
  EXPECT_EQ(jobs::task_status_snapshot()["message"], "✅ Plan nightly finished (OK: 3)");
  // Roles of the PostgreSQL server are dumped into the primary; the MariaDB server is skipped.
  const auto log = jobs::task_status_snapshot()["log"].dump();
  EXPECT_NE(log.find("Roles backup created: roles_"), std::string::npos) << log;
  EXPECT_NE(log.find("Roles backup skipped for non-PostgreSQL server: maria"), std::string::npos) << log;
  // Two servers were backed up, yet the whole run shares a single report row.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'backup'"), "1");
  const std::string csv = csv_of_last_report();
  for (const auto& db : {a.name(), b.name(), m.name()}) EXPECT_NE(csv.find(db), std::string::npos) << db;
  const auto mails = brenmoor::reporting_testing::messages_to(peer, to);
  ASSERT_EQ(mails.size(), 1u);
  const auto mime = brenmoor::reporting_testing::parse_mime(mails[0]["raw"].get<std::string>());
  EXPECT_NE(brenmoor::reporting_testing::decode_header(mime.headers.at("subject"))
                .find("Backup plan report: nightly"),
            std::string::npos);
  // Success: the Gotify summary, no alert.
  EXPECT_EQ(hook_bodies("/gotify/message").size(), 1u);
  EXPECT_TRUE(hook_bodies("/hook").empty());
  expect_staging_clean();
}

TEST_F(PlanEngine, TestRestorePlanProvesPostgresAndMariadbBackupsOnTheirTestServers) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_MYSQL(my);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  t::ScratchMysqlDatabase m(my);
  m.exec("CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20))");
  m.exec("INSERT INTO items VALUES (1, 'one'), (2, 'two')");
  add_server(7, "pg", "postgres", pg);
  add_server(8, "maria", "mysql", my);
  const std::string scope = "[\"7:" + a.name() + "\", \"8:" + m.name() + "\"]";
  // A test restore works on archives that already exist, so an ordinary backup plan over the same
  // scope has to finish first. Without it each database would end as NO_BACKUP.
  const long long backups = add_plan("[7, 8]", "[1]", scope);
  ASSERT_TRUE(plans::execute_plan_internal(backups, "ola"));
  wait_run(backups);
  ASSERT_EQ(archives_under(repo_).size(), 2u);

  // Each engine gets its own target server through the JSON map, which lets one plan restore
  // PostgreSQL databases on server 7 and MariaDB ones on server 8. The suffix names the restored
  // copy: a source called shop is restored as shop_v, so it cannot collide with the source on the
  // same server.
  const long long id = add_plan("[7, 8]", "[1]", scope, ", plan_mode, test_db_suffix, test_target_servers_json",
                                ", 'test_restore', '_v', '{\"postgres\": 7, \"mysql\": 8}'");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  const auto job = last_job();
  EXPECT_EQ(job["status"], "ok") << job.dump();
  ASSERT_EQ(job["details"].size(), 2u);
  for (const auto& d : job["details"]) {
    EXPECT_EQ(d["status"], "OK") << d.dump();
    EXPECT_EQ(d["target_db"], d["db"].get<std::string>() + "_v");
  }
  // The records above named the restored databases, and both must be gone once the run has ended.
  // Counting them in the server catalogs proves the clean-up itself rather than the report's word
  // for it.
  EXPECT_EQ(t::pg_scalar(pg, "SELECT count(*) FROM pg_database WHERE datname = '" + a.name() + "_v'"), "0");
  EXPECT_EQ(t::mysql_scalar(my, "SELECT count(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                    m.name() + "_v'"),
            "0");
  const std::string csv = csv_of_last_report();
  EXPECT_NE(csv.find("300"), std::string::npos) << csv;  // the PostgreSQL rows, counted exactly
  EXPECT_NE(csv.find("Cleaned up"), std::string::npos) << csv;
  expect_staging_clean();
  // A history line per database: its server and the bytes of the backup it proved.
  const std::string history = brenmoor::util::read_file(work_.path() / "history.csv");
  for (const auto& f : archives_under(repo_)) {
    // The database name is read back from the archive's parent folder, and the server id follows
    // from it. The trailing newline in the expected line matters: it pins the file size as the
    // last column, so a plain OK line carries no job id behind it.
    const std::string db = f.parent_path().filename().string(), sid = db == a.name() ? "7" : "8";
    EXPECT_NE(history.find(",TestRestore," + db + "," + f.filename().string() + ",OK,ola," + sid + "," +
                           std::to_string(fs::file_size(f)) + "\n"),
              std::string::npos)
        << history;
  }
}

// A test restore that changed what its backup asked for (a definer granted only the source's name,
// tested under another) is no plain OK: its job, its History line (pointing to the job), the report's
// status and the alert all say "with changes".
TEST_F(PlanEngine, ATestRestoreWithChangesSaysSoInEveryRecordAndAlerts) {
  BRENMOOR_REQUIRE_MYSQL(my);
  BRENMOOR_REQUIRE_SMTP(peer);
  t::ScratchMysqlDatabase m(my);
  const std::string db = m.name();
  // Accounts belong to the whole server and are not removed with a database, so the name borrows
  // the last six characters of the scratch database's unique name to keep parallel or repeated
  // runs apart.
  const std::string account = "`brenmoor_t_pe_" + db.substr(db.size() - 6) + "`@`%`";
  // Removes the account when the test body is left, including the early return of a failed ASSERT.
  // The exception is swallowed because one that escapes a destructor ends the program. Being
  // declared after the scratch database, this object is destroyed before it.
  struct DropAccount {
    const t::ServerParams& my;
    std::string account;
    ~DropAccount() {
      try {
        t::mysql_exec(my, "DROP USER IF EXISTS " + account);
      } catch (const std::exception&) {
      }
    }
  } drop{my, account};
  t::mysql_exec(my, "CREATE USER " + account);
  std::string escaped;
  // In the database part of a GRANT an underscore is a wildcard for one character. Escaping turns
  // a_b into a\_b, so the account gets rights on exactly the source database and not on others
  // whose names happen to fit the pattern.
  for (const char ch : db) escaped += ch == '_' ? std::string("\\_") : std::string(1, ch);
  t::mysql_exec(my, "GRANT ALL ON `" + escaped + "`.* TO " + account);
  m.exec("CREATE TABLE stock (id INT PRIMARY KEY, qty INT)");
  m.exec("INSERT INTO stock VALUES (1, 5)");
  // A view with SQL SECURITY DEFINER is evaluated with its definer's rights. This definer holds
  // rights on the source name alone, so in the database restored with the suffix the view cannot
  // work as written, and the restore has to change something.
  m.exec("CREATE DEFINER=" + account + " SQL SECURITY DEFINER VIEW v_stock AS SELECT id FROM stock");
  add_server(8, "maria", "mysql", my);
  const std::string scope = "[\"8:" + db + "\"]";
  const long long backups = add_plan("[8]", "[1]", scope);
  ASSERT_TRUE(plans::execute_plan_internal(backups, "ola"));
  wait_run(backups);
  ASSERT_EQ(archives_under(repo_).size(), 1u);
  const long long id = add_plan("[8]", "[1]", scope, ", plan_mode, test_db_suffix, test_target_servers_json",
                                ", 'test_restore', '_v', '{\"mysql\": 8}'");
  t::MyDropper tested{my, db + "_v"};
  // Mail is switched on after the backup run on purpose. The single message expected below is then
  // the test restore's report, with no backup report beside it.
  const std::string to = mail_reports_to(peer, "tested");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  const auto job = last_job();
  const std::string job_id = job.value("id", "");
  // The outcome is taken from the public view of the job rather than from its stored status, since
  // this is where a run that succeeded with changes is told apart from a plain success.
  EXPECT_EQ(jobs::_job_public_view(job_id, job, std::nullopt, true)["outcome"], "with_changes") << job.dump();
  // rfind with position 0 compares the beginning of the string alone, so this checks that the
  // message starts with the warning sign.
  EXPECT_EQ(job.value("message", "").rfind("⚠️", 0), 0u) << job.dump();
  const fs::path archive = archives_under(repo_).front();
  const std::string history = brenmoor::util::read_file(work_.path() / "history.csv");
  // Compared with the line of a plain OK, the result column reads WITH_CHANGES and one more column
  // follows the size: the id of the job, where the changes can be looked up.
  EXPECT_NE(history.find(",TestRestore," + db + "," + archive.filename().string() + ",WITH_CHANGES,ola,8," +
                         std::to_string(fs::file_size(archive)) + "," + job_id + "\n"),
            std::string::npos)
      << history;
  const std::string csv = csv_of_last_report();
  EXPECT_NE(csv.find("⚠️ with changes"), std::string::npos) << csv;
  EXPECT_NE(csv.find("VIEW "), std::string::npos) << csv;
  const auto alerts = hook_bodies("/hook");
  // The count is one for the whole test: the backup run before it raised no alert, and the restore
  // raises one although it had no errors.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("Test restore plan 'nightly' finished ⚠️ with changes (1)"), std::string::npos) << alerts[0];
  EXPECT_NE(alerts[0].find(db), std::string::npos) << alerts[0];
  const auto mails = brenmoor::reporting_testing::messages_to(peer, to);
  ASSERT_EQ(mails.size(), 1u);
  const auto mime = brenmoor::reporting_testing::parse_mime(mails[0]["raw"].get<std::string>());
  EXPECT_NE(brenmoor::reporting_testing::decode_header(mime.headers.at("subject"))
                .find("Verification report: nightly – ⚠️ with changes – "),
            std::string::npos)
      << mime.headers.at("subject");
  EXPECT_NE(plain_text(mime).find("Status: ⚠️ with changes\n"), std::string::npos) << plain_text(mime);
  // The boolean is joined to the text, so the expected value ends in "|true". A run with changes
  // counts as a success in the audit log, with OK: 1 and errors: 0, and only its wording shows the
  // difference.
  EXPECT_EQ(scalar("SELECT details || '|' || success FROM audit_log WHERE action_type = 'plan_run' ORDER BY id "
                   "DESC LIMIT 1"),
            "Plan run ended: " + std::to_string(id) + " ('nightly'): ⚠️ with changes (OK: 1, errors: 0)|true");
}

TEST_F(PlanEngine, UnreachableSecondServerKeepsTheFirstServersResults) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg), b(pg);
  a.exec(kPgSeed);
  b.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  // The host and login are those of the working server and just the port is overridden, so what
  // fails here is the connection and nothing else about the server row.
  add_server(9, "gone", "postgres", pg, 1);  // nothing listens on port 1
  const long long id =
      add_plan("[7, 9]", "[1]", "[\"7:" + a.name() + "\", \"7:" + b.name() + "\", \"9:lost\"]");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);

  const auto job = last_job();
  EXPECT_EQ(job["status"], "error");
  // The failed database gets a record of its own next to the two good ones. Server 7's records are
  // expected at 0 and 1 and server 9's at 2, which is the order of the plan.
  ASSERT_EQ(job["details"].size(), 3u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
  EXPECT_EQ(job["details"][1]["status"], "OK");
  EXPECT_EQ(job["details"][2]["db"], "lost");
  EXPECT_EQ(job["details"][2]["status"], "ERROR");
  EXPECT_EQ(archives_under(repo_).size(), 2u);
  const std::string csv = csv_of_last_report();
  EXPECT_NE(csv.find(a.name()), std::string::npos);
  EXPECT_NE(csv.find(b.name()), std::string::npos);
  EXPECT_NE(csv.find("lost"), std::string::npos);
  const auto alerts = hook_bodies("/hook");
  // One failed database among three gives one alert for the run, and it names the database as well
  // as the number of errors.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("errors=1"), std::string::npos);
  EXPECT_NE(alerts[0].find("lost"), std::string::npos);
  EXPECT_EQ(jobs::task_status_snapshot()["message"], "⚠️ Plan nightly finished (OK: 2, errors: 1)");
}

// ---- copies ----------------------------------------------------------------------------------------

TEST_F(PlanEngine, SelfCopyNeverTouchesThePrimaryArchive) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  // The same repository twice, and an empty entry that resolves to the backup folder = the primary.
  set_app({{"backup_dir", repo_.string()}});
  // Each entry writes the primary a second time in a different way: by its id, as an empty string
  // and as null. A comparison of ids would catch just the first, so the place an entry resolves to
  // has to be compared.
  struct Case {
    const char* repos;
  } cases[] = {{"[1, 1]"}, {"[1, \"\"]"}, {"[1, null]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repos);
    // The repository is emptied for each case because the assertion below expects exactly one
    // archive, and every pass writes a new one.
    fs::remove_all(repo_);
    fs::create_directories(repo_);
    const long long id = add_plan("[7]", c.repos, "[\"7:" + a.name() + "\"]");
    ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
    wait_run(id);
    const auto files = archives_under(repo_);
    // One file would also be there if it had been copied onto itself and cut to nothing on the
    // way. The size and the decoded dump are what prove that the content survived.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(fs::file_size(files[0]), 100u);
    const fs::path sql = work_.path() / "self.sql";
    brenmoor::archive::extract_archive(files[0].string(), sql.string(),
                                       brenmoor::metadata::_backup_encryption_key());
    EXPECT_NE(brenmoor::util::read_file(sql).find("items"), std::string::npos);
    const auto job = last_job();
    ASSERT_EQ(job["details"].size(), 1u);
    EXPECT_EQ(job["details"][0]["status"], "OK");
    // Refusing the self-copy is recorded as a warning on the database's record, and the status
    // stays OK because the backup in the primary is good.
    ASSERT_TRUE(job["details"][0].contains("copy_warnings")) << job.dump();
    EXPECT_NE(job["details"][0]["copy_warnings"][0].get<std::string>().find("primary repository"),
              std::string::npos);
  }
}

TEST_F(PlanEngine, FailedCopyIsAWarningInReportMailAndAlert) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  // A root below a regular file: its folders can never be made. The next repository still gets its copy.
  std::ofstream(work_.path() / "plain.txt") << "x";
  exec("INSERT INTO repositories (id, name, path) VALUES (4, 'broken', '" +
       (work_.path() / "plain.txt" / "r").string() + "')");
  // The broken repository stands between the primary and a working one. If its failure ended the
  // copying, repository 2 would stay empty and the count for repo2_ below would be 0.
  const long long id =
      add_plan("[7]", "[1, 4, 2]", "[\"7:" + a.name() + "\"]", ", send_gotify_report", ", true");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  EXPECT_EQ(archives_under(repo_).size(), 1u);
  EXPECT_EQ(archives_under(repo2_).size(), 1u);
  const auto job = last_job();
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
  ASSERT_EQ(job["details"][0]["copy_warnings"].size(), 1u);
  EXPECT_NE(job["details"][0]["copy_warnings"][0].get<std::string>().find("broken"), std::string::npos);
  EXPECT_NE(csv_of_last_report().find("⚠️"), std::string::npos);
  const auto alerts = hook_bodies("/hook");
  ASSERT_EQ(alerts.size(), 1u);
  // The count is worded differently per channel: "copy warnings=1" in the alert and "copy
  // warnings: 1" in the status message. Changing one of the texts does not cover the other.
  EXPECT_NE(alerts[0].find("copy warnings=1"), std::string::npos);
  EXPECT_NE(jobs::task_status_snapshot()["message"].get<std::string>().find("copy warnings: 1"),
            std::string::npos);
  const auto gotify = hook_bodies("/gotify/message");
  ASSERT_EQ(gotify.size(), 1u);
  EXPECT_NE(gotify[0].find("WARNING"), std::string::npos);
}

TEST_F(PlanEngine, CopyFromBucketPrimaryIsFetchedOnceThenCopied) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  auto cfg = s3.config();
  // The bucket is shared with other tests, so a unique prefix keeps this run's objects apart. The
  // same configuration is stored in the repository row and used for the download below, which is
  // why the prefix must be set before both.
  cfg.prefix = "plan_" + t::unique_name("p");
  exec(
      "INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (5, "
      "'b', 's3://" +
      cfg.bucket + "', '" + s3.access_key + "', " + sealed_literal(s3.secret_key) + ", 's3', '" +
      brenmoor::storage::s3_config_text(cfg) + "')");
  const long long id = add_plan("[7]", "[5, 2]", "[\"7:" + a.name() + "\"]");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  const auto job = last_job();
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
  EXPECT_FALSE(job["details"][0].contains("copy_warnings")) << job.dump();
  // The backup report names the copy it made, beside its file.
  const std::string csv = csv_of_last_report();
  EXPECT_NE(csv.find("copied into second"), std::string::npos) << csv;
  const auto copies = archives_under(repo2_);
  ASSERT_EQ(copies.size(), 1u);
  // The object key repeats the folder layout below the prefix: server folder, database, file. The
  // file name is taken from the local copy, so the download succeeds only if the bucket and the
  // folder hold the archive under the same name.
  const std::string key = cfg.prefix + "/server_7_pg/" + a.name() + "/" + copies[0].filename().string();
  const fs::path fetched = work_.path() / "from_s3.kvz";
  brenmoor::storage::download_file(cfg, s3.access_key, s3.secret_key, key, fetched.string());
  EXPECT_EQ(brenmoor::util::read_file(fetched), brenmoor::util::read_file(copies[0]));
  expect_staging_clean();
}

// A further copy is only good when it is whole: a copy that comes out shorter than the source is
// removed and reported, into a folder and into a bucket alike; and the primary bucket itself (under
// its own record or another one naming the same place) is never written over.
TEST_F(PlanEngine, ShortCopiesAreRemovedAndThePrimaryBucketIsNeverAFurtherCopy) {
  BRENMOOR_REQUIRE_SERVER(s3, s3_server, "S3");
  auto cfg = s3.config();
  cfg.prefix = "copies_" + t::unique_name("p");
  // Rows 5 and 6 share this fragment, which makes them two records with different ids and names
  // for one and the same place in the bucket. The last part of the test depends on that.
  const std::string bucket_row = "'s3://" + cfg.bucket + "', '" + s3.access_key + "', " +
                                 sealed_literal(s3.secret_key) + ", 's3', '" +
                                 brenmoor::storage::s3_config_text(cfg) + "'";
  exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (5, 'bucket', " +
       bucket_row + ")");
  exec("INSERT INTO repositories (id, name, path, username, password, storage_type, config_json) VALUES (6, "
       "'same bucket', " + bucket_row + ")");
  const fs::path repo3 = work_.path() / "repo3";
  fs::create_directories(repo3);
  exec("INSERT INTO repositories (id, name, path) VALUES (3, 'third', '" + repo3.string() + "')");
  const std::string db = "shop", file = "shop_2025-05-01_02-00-00.kvz";
  const std::string body(64 * 1024, 'k');
  // No plan and no database server take part here: the copy function is called directly on a file
  // made by hand. The path below the root is just database and file name, and the bucket key below
  // follows the same shape.
  const fs::path source = repo_ / db / file;
  const std::string key = cfg.prefix + "/" + db + "/" + file;

  struct Case {
    const char* what;
    std::vector<std::optional<long long>> extras;
    // This is compared with the name that on_copy receives, so it must match the repository's name
    // in the database ("third" or "bucket"), not its id.
    const char* cut_at;  // the copy before which the source loses its tail
  };
  const Case cases[] = {
      {"into a folder", {2, 3}, "third"},
      {"into a bucket", {2, 5}, "bucket"},
  };
  for (const auto& c : cases) {
    // The case before has cut the source, so it is written anew at its full 65536 bytes. Otherwise
    // the second case would begin with a source of 65436 bytes, and the comparison of repo2_ with
    // body would fail.
    fs::remove_all(repo_ / db);
    fs::create_directories(repo_ / db);
    brenmoor::util::atomic_write(source, body, 0600);
    plans::PlanCopyRequest rq;
    rq.db = db;
    rq.file = file;
    rq.stored_path = source.string();
    rq.primary = 1;
    rq.extras = c.extras;
    // The first copy fixes the source size; then the file is cut, so the next copy writes fewer bytes.
    rq.on_copy = [&](const std::string& name) {
      // Cuts the source from 65536 to 65436 bytes just before the second copy. Repository 2 comes
      // first in both cases and therefore gets the whole file, while the next target receives 100
      // bytes fewer than the size noted at the start.
      if (name == c.cut_at) fs::resize_file(source, body.size() - 100);
    };
    const auto warnings = plans::copy_to_further_repositories(rq);
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_NE(warnings[0].find(c.cut_at), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("size after copy"), std::string::npos) << warnings[0];
    EXPECT_EQ(brenmoor::util::read_file(repo2_ / db / file), body) << c.what;
    // Both targets are checked in both cases. The one that received the short copy must have been
    // cleaned up, and the other was not in the list, so nothing may be there either.
    EXPECT_FALSE(fs::exists(repo3 / db / file)) << c.what;
    auto client = brenmoor::storage::_client(brenmoor::storage::normalised(cfg), s3.access_key, s3.secret_key);
    EXPECT_FALSE(client->head_object(key)) << c.what << ": a short object stayed";
  }

  // The primary is the bucket: neither its own record nor another naming the same place is written.
  brenmoor::storage::put_file(cfg, s3.access_key, s3.secret_key, source.string(), key);
  const std::string stored = brenmoor::util::read_file(source);
  for (const std::vector<std::optional<long long>>& extras :
       {std::vector<std::optional<long long>>{5}, std::vector<std::optional<long long>>{6}}) {
    // No stored path is given this time, because the archive lies in the bucket of repository 5
    // and not in a local file.
    plans::PlanCopyRequest rq;
    rq.db = db;
    rq.file = file;
    rq.primary = 5;
    rq.extras = extras;
    // Counts the copies that were begun. Zero shows that the target is recognised as the primary
    // before a copy starts, not after something has been written.
    int copies = 0;
    rq.on_copy = [&](const std::string&) { ++copies; };
    const auto warnings = plans::copy_to_further_repositories(rq);
    ASSERT_EQ(warnings.size(), 1u) << *extras[0];
    EXPECT_NE(warnings[0].find("primary repository"), std::string::npos) << warnings[0];
    EXPECT_EQ(copies, 0) << *extras[0];
  }
  const fs::path back = work_.path() / "back.kvz";
  brenmoor::storage::download_file(cfg, s3.access_key, s3.secret_key, key, back.string());
  EXPECT_EQ(brenmoor::util::read_file(back), stored);
  expect_staging_clean();
}

// ---- stop, scheduler, refusals ---------------------------------------------------------------------

TEST_F(PlanEngine, StopInTheMiddleCancelsTheRestAndFreesTheSlot) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg), b(pg), c(pg);
  for (auto* d : {&a, &b, &c}) d->exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  // After the first database the user stops everything (the global stop).
  auto real = plans::plan_engine_hooks().backup;
  int calls = 0;
  plans::plan_engine_hooks().backup = [&](const std::string& db, const std::string& user,
                                          std::optional<long long> sid, std::optional<long long> rid,
                                          const std::function<void(int, const std::string&)>& progress,
                                          const std::string& job) {
    auto r = real(db, user, sid, rid, progress, job);
    // The stop is requested after the first backup has returned, so that database is complete and
    // counts as OK. The two others must not begin, which is why calls stays at 1.
    if (++calls == 1) jobs::_request_job_cancel({}, true);
    return r;
  };
  const long long id =
      add_plan("[7]", "[1]", "[\"7:" + a.name() + "\", \"7:" + b.name() + "\", \"7:" + c.name() + "\"]");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  EXPECT_EQ(calls, 1);
  auto job = last_job();
  EXPECT_EQ(job["status"], "cancelled");
  // Databases that were not reached get no record: the list holds the one finished database, not
  // three entries with two marked as cancelled.
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
  EXPECT_EQ(jobs::_active_jobs_count(), 0u);
  EXPECT_NE(last_run_at(id), "<null>");

  // A plan started after the stop is not stopped by it.
  plans::reset_plan_engine_hooks_for_tests();
  plans::plan_engine_hooks().clear_delay_sec = 0.05;
  const long long next = add_plan("[7]", "[1]", "[\"7:" + b.name() + "\"]");
  ASSERT_TRUE(plans::execute_plan_internal(next, "ola"));
  wait_run(next);
  job = last_job();
  EXPECT_EQ(job["status"], "ok") << job.dump();
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["status"], "OK");
}

TEST_F(PlanEngine, SchedulerStartsADuePlanThroughTheClaimOnce) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  // A daily slot one minute ago (UTC), never run.
  const auto now = std::chrono::system_clock::now() - std::chrono::minutes(1);
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  // The fixture sets the application's time zone to UTC, so the slot has to be worked out with
  // gmtime_r. Local time would move it by the machine's offset, and the plan might not be due.
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // With a slot at 23:59 the current time is already past midnight, and the slot belongs to the
  // day before. At 23:58 the day could change while the test runs, so both are skipped.
  if (tm.tm_hour == 23 && tm.tm_min >= 58) GTEST_SKIP() << "too close to midnight";
  // Cron puts the minute first: a slot at 14:07 becomes "7 14 * * *".
  const std::string cron = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
  const long long id = add_plan("[7]", "[1]", "[\"7:" + a.name() + "\"]", ", schedule_type, schedule_cron",
                                ", 'daily', '" + cron + "'");
  plans::install_plan_engine();
  auto h = plans::default_scheduler_hooks();
  // Replaces the scheduler's sleep with one that returns at once, so a tick is not held up by
  // waiting.
  h.sleep = [](double) { return false; };
  plans::PlanScheduler scheduler(h);
  ASSERT_TRUE(scheduler.tick());
  // The run goes on in the background and may be at any point by now: marked as running, holding a
  // job, or already finished. Checking just one of these would fail now and then, depending on
  // timing.
  ASSERT_TRUE(core::running_plans_state().contains(id) || jobs::_active_jobs_count() > 0 ||
              !jobs::_recent_jobs_snapshot(1).empty());
  wait_run(id);
  EXPECT_EQ(last_job()["status"], "ok");
  char key[40];
  // The expected key is built from the same time as the cron text, for example
  // daily:2025-05-01T14:07. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(key, sizeof key, "daily:%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  EXPECT_EQ(scalar("SELECT schedule_slot_key FROM backup_plans WHERE id = " + std::to_string(id)), key);
  // The slot is used: a second tick starts nothing.
  ASSERT_TRUE(scheduler.tick());
  // Something that does not happen cannot be waited for, so a wrongly started run gets 200 ms to
  // show up before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(core::running_plans_state().contains(id));
  EXPECT_EQ(jobs::_recent_jobs_snapshot(40).size(), 1u);
  EXPECT_EQ(archives_under(repo_).size(), 1u);
  // The starter is global to the process, and the plan fixture's own TearDown resets the hooks and
  // the concurrency source but not this.
  plans::set_plan_starter(nullptr);
}

TEST_F(PlanEngine, RefusalsLeaveNoJob) {
  BRENMOOR_REQUIRE_PG(pg);
  add_server(7, "pg", "postgres", pg);
  const long long disabled = add_plan("[7]", "[1]", "[\"7:x\"]", ", enabled", ", false");
  const long long empty = add_plan("[7]", "[1]", "[]");
  const long long no_server = add_plan("[]", "[1]", "[\"x\"]");
  EXPECT_FALSE(plans::execute_plan_internal(999999, "ola"));
  EXPECT_FALSE(plans::execute_plan_internal(disabled, "ola"));
  EXPECT_FALSE(plans::execute_plan_internal(no_server, "ola"));
  // The plan without databases is tried last on purpose: the status read below shows the latest
  // message, and the text compared is the one for this refusal.
  EXPECT_FALSE(plans::execute_plan_internal(empty, "ola"));
  auto mon = jobs::task_status_snapshot();
  EXPECT_EQ(mon["error"], true);
  EXPECT_EQ(mon["progress"], 100);
  EXPECT_EQ(mon["message"], "⚠️ Plan 'nightly' has no databases in scope — nothing to run.");
  // No free slot.
  concurrency_ = "1";
  ASSERT_TRUE(jobs::_acquire_job("other", "other"));
  const long long ok = add_plan("[7]", "[1]", "[\"7:x\"]");
  EXPECT_FALSE(plans::execute_plan_internal(ok, "ola"));
  EXPECT_EQ(jobs::_active_jobs_count(), 1u);
  jobs::_release_job("other", "ok");
  // A refused plan must not look as if it had run, so its last run stays empty in each of the four
  // cases.
  for (long long id : {disabled, empty, no_server, ok}) EXPECT_EQ(last_run_at(id), "<null>");
  EXPECT_TRUE(core::running_plans_state().running_plans.empty());
}

// ---- the failure handler ----------------------------------------------------------------------------

TEST_F(PlanEngine, FailureInEachStageIsHandledOnceAndRedacted) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  struct Case {
    const char* stage;
    const char* mode;
  } cases[] = {
      {"opening", "backup"}, {"pass", "backup"}, {"results", "backup"}, {"test_restore", "test_restore"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::size_t alerts_before = hook_bodies("/hook").size();
    const std::size_t gotify_before = hook_bodies("/gotify/message").size();
    // The name is copied into a string and captured by value, so the probe stays valid for as long
    // as the hook is installed, independent of this pass of the loop.
    const std::string stage = c.stage;
    // The probe throws in the one stage under test. Its text carries a password setting and a
    // connection address with a login, the two forms that must not turn up in the messages sent
    // out.
    plans::plan_engine_hooks().stage_probe = [stage](std::string_view s) {
      if (s == stage)
        throw std::runtime_error("boom in " + stage + " password=hunter2 postgresql://u:pw@h/db");
    };
    // The first value is wrapped in std::string because two plain character pointers cannot be
    // added. For the first case the values come out as ", 'backup', true, 7". The target server is
    // filled in for backup plans too, so all cases share one statement.
    const long long id = add_plan("[7]", "[1]", "[\"7:" + a.name() + "\"]",
                                  ", plan_mode, send_gotify_report, test_target_server_id",
                                  std::string(", '") + c.mode + "', true, 7");
    ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
    wait_run(id);
    const auto job = last_job();
    EXPECT_EQ(job["status"], "error");
    EXPECT_EQ(job["phase"], "error");
    EXPECT_NE(last_run_at(id), "<null>");
    const auto mon = jobs::task_status_snapshot();
    EXPECT_EQ(mon["error"], true);
    EXPECT_EQ(mon["message"].get<std::string>().rfind("❌ Plan nightly failed: boom in " + stage, 0),
              0u);
    const auto alerts = hook_bodies("/hook");
    const auto gotify = hook_bodies("/gotify/message");
    // Exactly one more message than before the run: a failure that is handled twice on its way out
    // would add two.
    ASSERT_EQ(gotify.size(), gotify_before + 1);
    EXPECT_EQ(gotify.back().find("hunter2"), std::string::npos) << gotify.back();
    EXPECT_EQ(gotify.back().find(":pw@"), std::string::npos) << gotify.back();
    // Alerts within the hour at the same level are dropped by the sender after the first.
    if (alerts.size() > alerts_before) {
      EXPECT_EQ(alerts.back().find("hunter2"), std::string::npos) << alerts.back();
    }
    EXPECT_TRUE(core::running_plans_state().running_plans.empty());
    EXPECT_EQ(jobs::_active_jobs_count(), 0u);
  }
  EXPECT_FALSE(hook_bodies("/hook").empty());
}

TEST_F(PlanEngine, GuardedStagesDoNotEndTheRun) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg), b(pg);
  a.exec(kPgSeed);
  b.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  add_server(6, "pg2", "postgres", pg);
  concurrency_ = "1";  // a serial pass: server 7, then server 6
  int groups = 0;
  // Fails for every server, so the run has to carry on without any roles dump.
  plans::plan_engine_hooks().dump_roles =
      [](long long,
         std::optional<long long>) -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    throw std::runtime_error("roles broke");
  };
  plans::plan_engine_hooks().stage_probe = [&](std::string_view s) {
    // The counter moves only for the "server_group" stage, because && stops at the first false
    // part. With a single job slot the groups run one after another, so the second is server 6. In
    // a parallel pass the order would be open and the plain int would be shared between threads.
    if (s == "server_group" && ++groups == 2) throw std::runtime_error("group broke");
    if (s == "report") throw std::runtime_error("report broke");
  };
  const long long id = add_plan("[7, 6]", "[1]", "[\"7:" + a.name() + "\", \"6:" + b.name() + "\"]",
                                ", include_roles_backup", ", true");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  const auto job = last_job();
  // The first server's record survives the second group's failure; report and roles fail alone.
  EXPECT_EQ(job["status"], "ok") << job.dump();
  ASSERT_EQ(job["details"].size(), 1u);
  EXPECT_EQ(job["details"][0]["db"], a.name());
  const auto log = jobs::task_status_snapshot()["log"].dump();
  EXPECT_NE(log.find("Report finalize failed: report broke"), std::string::npos) << log;
  EXPECT_NE(log.find("Roles backup failed"), std::string::npos) << log;
}

TEST_F(PlanEngine, TestRestoreWithoutBackupsAndNativeBackupAnswerPerDatabase) {
  BRENMOOR_REQUIRE_PG(pg);
  add_server(7, "pg", "postgres", pg);
  // A test-restore plan over databases without backups, and the native SQL Server backup.
  const long long test_plan = add_plan("[7]", "[1]", "[\"7:shop\", \"7:crm\"]",
                                       ", plan_mode, test_target_server_id", ", 'test_restore', 7");
  ASSERT_TRUE(plans::execute_plan_internal(test_plan, "ola"));
  wait_run(test_plan);
  auto job = last_job();
  EXPECT_EQ(job["status"], "error");
  ASSERT_EQ(job["details"].size(), 2u);
  for (const auto& d : job["details"]) {
    EXPECT_EQ(d["status"], "NO_BACKUP");
    EXPECT_EQ(d["detail"], "No backup found for " + d["db"].get<std::string>());
    EXPECT_EQ(d["target_db"], d["db"].get<std::string>() + "_test");
  }
  // The report is written even though nothing could be restored.
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports WHERE operation_type = 'test_restore'"), "1");
  EXPECT_EQ(jobs::task_status_snapshot()["message"],
            "⚠️ Test restore plan nightly finished (OK: 0, errors: 2)");
  const std::string history = brenmoor::util::read_file(work_.path() / "history.csv");
  // Without a backup there is no file and no size: the file column holds a dash and the line ends
  // right after the server id.
  for (const char* db : {"shop", "crm"})
    EXPECT_NE(history.find(std::string(",TestRestore,") + db + ",-,NO_BACKUP,ola,7\n"), std::string::npos) << history;

  const long long native_plan =
      add_plan("[7]", "[1]", "[\"7:shop\"]", ", backup_engine_mode", ", 'mssql_native'");
  ASSERT_TRUE(plans::execute_plan_internal(native_plan, "ola"));
  wait_run(native_plan);
  job = last_job();
  EXPECT_EQ(job["status"], "error");
  ASSERT_EQ(job["details"].size(), 1u);
  // Server 7 is PostgreSQL: the native run refuses it.
  EXPECT_EQ(job["details"][0]["compression_info"],
            "ERROR: Native backup is only available for Microsoft SQL Server.");
}

TEST_F(PlanEngine, PolicyPassesRunInOrderAndRecordTheirState) {
  BRENMOOR_REQUIRE_PG(pg);
  add_server(7, "pg", "postgres", pg);
  // A manual start of a policy plan with a DIFF trigger runs a FULL pass, then a DIFF pass; with no
  // native backup in this version both fail, the FULL failure counts for its back-off and the DIFF
  // pass records its run.
  const std::string policy =
      R"({"version": 1, "full": {"schedule": "daily", "schedule_time": "02:00"},)"
      R"( "diff": {"schedule": "interval", "interval_minutes": 60}, "notify": {"errors": true}})";
  const long long id = add_plan("[7]", "[1]", "[\"7:shop\", \"7:crm\"]",
                                ", backup_engine_mode, schedule_type, native_policy_json",
                                ", 'mssql_native', 'policy', '" + policy + "'");
  ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
  wait_run(id);
  const auto job = last_job();
  EXPECT_EQ(job["status"], "error");
  // Two databases in two passes make four records. The FULL pass covers both databases before the
  // DIFF pass begins, hence full, full, diff, diff.
  ASSERT_EQ(job["details"].size(), 4u);
  const char* types[] = {"full", "full", "diff", "diff"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(job["details"][i]["native_type"], types[i]) << i;
    EXPECT_EQ(job["details"][i]["status"], "ERROR") << i;
  }
  const json stored =
      json::parse(scalar("SELECT native_policy_json FROM backup_plans WHERE id = " + std::to_string(id)));
  // Failures are counted per pass and not per database: two databases failed in the FULL pass, and
  // the counter stands at 1.
  EXPECT_EQ(stored["actions_state"]["full"]["failed_count"], 1) << stored.dump();
  EXPECT_FALSE(stored["actions_state"]["full"].contains("last_ok_at"));
  // The DIFF time is stored although that pass failed as well, while a time of success is absent
  // for FULL.
  EXPECT_TRUE(stored["actions_state"]["diff"]["last_run_at"].is_string()) << stored.dump();
}

TEST(PlanScope, ListEntriesBecomePairsInOrder) {
  // "sid:name" split at the first colon, a server part that is no number goes with the plan's
  // server, bare names with the first plan server, leftover test databases skipped, repeats kept.
  const auto pairs = plans::plan_db_pairs(
      std::nullopt, std::string(R"(["3:sales", "x:hr", "crm", "crm", "3:a:b", "crm_test"])"), 5);
  const std::vector<plans::PlanDbPair> expected = {
      {3, "sales"}, {5, "hr"}, {5, "crm"}, {5, "crm"}, {3, "a:b"}};
  EXPECT_EQ(pairs, expected);
  // An empty list gives no pairs, which is what makes execute_plan_internal refuse a plan with
  // nothing in scope.
  EXPECT_TRUE(plans::plan_db_pairs(std::nullopt, std::string("[]"), 5).empty());
  // A bare name needs a server to go with. With an empty first list and no fallback id there is
  // none, so the entry is dropped instead of getting a made-up id.
  EXPECT_TRUE(plans::plan_db_pairs(std::string("[]"), std::string(R"(["a"])"), std::nullopt).empty());
  // Text that is not JSON in the first argument does not throw. The fallback id is used, and "a"
  // becomes {4, "a"}.
  EXPECT_EQ(plans::plan_db_pairs(std::string("not json"), std::string(R"(["a"])"), 4),
            (std::vector<plans::PlanDbPair>{{4, "a"}}));
}

// ---- the run route ---------------------------------------------------------------------------------

class PlanRoute : public PlanEngine {
 protected:
  void SetUp() override {
    PlanEngine::SetUp();
    // A skip or a fatal failure in the base SetUp ends that function but not this one, so it has
    // to be asked for here before a server is started on a half-prepared panel.
    if (IsSkipped() || HasFatalFailure()) return;
    core::WebConfig cfg;
    // The same key signs the cookies made in post(). With a different one the server could not
    // accept those sessions.
    cfg.session_key = kKey;
    cfg.templates_dir = t::source_dir() / "templates";
    cfg.static_dir = t::source_dir() / "static";
    app_ = std::make_unique<core::WebApp>(cfg);
    plans::register_routes(app_->routes());
    auto page = [](core::Request&) { return core::html("page"); };
    app_->routes().add("/", {"GET"}, "login", page);
    app_->routes().add("/dashboard", {"GET"}, "dashboard", page);
    port_ = app_->serve_in_background("127.0.0.1", 2);
  }
  void TearDown() override {
    // The web server is stopped before the base class takes down the panel its handlers work on.
    // The pointer is empty when SetUp returned early, hence the check.
    if (app_) app_->stop();
    app_.reset();
    PlanEngine::TearDown();
  }
  // Posts to the run route as the given session; a null session sends no cookie at all. The client
  // does not follow redirects by default, so the caller sees the 302 and its Location.
  httplib::Result post(long long plan_id, const json& session) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (!session.is_null()) h.emplace("Cookie", "session=" + core::encode_session(session, kKey));
    return c.Post("/plan_run/" + std::to_string(plan_id), h, "", "application/x-www-form-urlencoded");
  }
  long long audits(const std::string& action, bool success) {
    return std::stoll(scalar("SELECT count(*) FROM audit_log WHERE action_type = '" + action +
                             "' AND success = " + (success ? "true" : "false")));
  }
  static constexpr const char* kKey = "test-session-key-0123456789";
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

TEST_F(PlanRoute, ChecksRightsAndAllowListsAndAuditsStartsAndDenials) {
  BRENMOOR_REQUIRE_PG(pg);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  const long long id = add_plan("[7]", "[1]", "[\"7:" + a.name() + "\"]");
  // This session has the plans right and no allow-lists, and a missing list means no restriction:
  // the same request that is refused below goes through for it.
  const json planner = {{"user", "pat"}, {"role", "user"}, {"permissions", {{"can_plans", true}}}};
  struct Case {
    const char* what;
    json session;
    // Only the start of the address is compared, so a target may carry further parameters. For the
    // case without a session any path on this host fits.
    const char* location_starts;
  } denied[] = {
      {"no session", nullptr, "/"},
      {"no plans right",
       {{"user", "bob"}, {"role", "user"}, {"permissions", {{"can_reports", true}}}},
       "/reports?error=brak_uprawnien"},
      {"other server only",
       {{"user", "sam"}, {"role", "user"}, {"permissions", {{"can_plans", true}, {"allowed_servers", {6}}}}},
       "/plans"},
      {"other database only",
       {{"user", "dan"},
        {"role", "user"},
        {"permissions", {{"can_plans", true}, {"allowed_databases", {"7:other"}}}}},
       "/dashboard"},
  };
  for (const auto& c : denied) {
    SCOPED_TRACE(c.what);
    auto r = post(id, c.session);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location").rfind(c.location_starts, 0), 0u)
        << r->get_header_value("Location");
    EXPECT_TRUE(jobs::_recent_jobs_snapshot(1).empty());
    EXPECT_FALSE(core::running_plans_state().contains(id));
  }
  // Four requests were refused, but the one without a session has no user to record, so the test
  // asks for at least three entries.
  EXPECT_GE(audits("plan_run", false), 3);

  auto r = post(id, planner);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/plans");
  wait_run(id);
  EXPECT_EQ(last_job()["status"], "ok");
  // The start, and how the run ended.
  EXPECT_EQ(audits("plan_run", true), 2);
  // A plan that cannot start still goes back to the plans page.
  exec("UPDATE backup_plans SET enabled = false WHERE id = " + std::to_string(id));
  r = post(id, planner);
  ASSERT_TRUE(r);
  // The answer is the same as for a successful start, so the redirect alone says nothing about it.
  // The job count, still 1, shows that the disabled plan did not run.
  EXPECT_EQ(r->get_header_value("Location"), "/plans");
  EXPECT_EQ(jobs::_recent_jobs_snapshot(40).size(), 1u);
}

}  // namespace
