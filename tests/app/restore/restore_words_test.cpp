// What a restore's record says of the database itself and of how it ended: a change of the database
// (its owner, what the file made, default privileges of no schema, a setting of its properties line)
// names the database as its object in the job's detail and the report; the panel's own kept role is
// said to be the panel's, not "no plain role"; a test database the load's login could not load says
// the server's words; a stopped restore mails its report as every other ending does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/jobs/registry.h"
#include "app/restore/restore_run.h"
#include "app/restore/test_database.h"
#include "archive/kvz_archive.h"
#include "metadata/master_key.h"
#include "support/run_panel.h"
#include "support/server_credentials.h"
#include "test_db_from_upload.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace jobs = brenmoor::app::jobs;
namespace restore = brenmoor::app::restore;
namespace rt = brenmoor::reporting_testing;
namespace t = brenmoor::testing;

namespace {

constexpr const char* kHeader =
    "SET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', '', false);\n";

// pg_dump's closing lines with the panel's properties line: owned by `owner`, with one per-database
// setting only a superuser may make.
std::string properties_line(const std::string& owner) {
  return "--\n-- PostgreSQL database dump complete\n--\n\n-- brenmoor-database-properties: "
         "{\"engine\":\"postgres\",\"encoding\":\"UTF8\",\"collate\":\"C\",\"ctype\":\"C\",\"locale_"
         "provider\":\"c\","
         "\"icu_locale\":\"\",\"owner\":\"" +
         owner +
         "\",\"comment\":null,\"acl\":null,\"settings\":[[\"\",\"session_replication_role=replica\"]]}\n";
}

bool pg_db_exists(const t::ServerParams& s, const std::string& name) {
  return t::pg_scalar(s, "SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
}

class RestoreWords : public t::RestoreRunPanel {
 protected:
  fs::path kvz_of(const std::string& sql) { return t::staged_upload(work_.path(), staging_, sql); }

  //! `script` restored by the administrator over `target` on server 7 inside a job of its own,
  //! the report mailed; `stop_at_load`: the job is asked to stop once the monitor shows the load.
  std::string restore_in_job(const std::string& target, const std::string& script,
                             bool stop_at_load = false) {
    const std::string id = "restore-" + target;
    jobs::JobFields f;
    f.kind = "restore";
    f.server_id = 7;
    f.database = target;
    EXPECT_TRUE(jobs::_acquire_job(id, "restore:" + target, f));
    restore::RestoreOptions o;
    o.server_id = 7;
    o.repository_id = 1;
    o.target_db = target;
    o.administrator = true;
    o.send_email_report = true;
    o.local_archive_path = kvz_of(script).string();
    o.job_id = id;
    std::thread stopper;
    if (stop_at_load)
      stopper = std::thread([id] {
        for (int i = 0; i < 1200; ++i) {
          const auto m = jobs::task_status_get("message");
          if (m.is_string() && m.get<std::string>().starts_with("📥 ")) {
            jobs::_request_job_cancel({id});
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
      });
    std::string status;
    {
      const jobs::JobThreadScope scope(id);
      status = restore::run_restore(target, "upload.kvz", "ola", o).status;
    }
    if (stopper.joinable()) stopper.join();
    jobs::_release_job(id, status);
    return id;
  }

  nlohmann::json changes_of(const std::string& id) {
    const auto row = jobs::_get_operation_job_from_db(id);
    if (!row) return nlohmann::json::array();
    return jobs::_job_public_view(id, jobs::_operation_job_row_to_meta(*row), std::nullopt, true, true)
        .value("changes", nlohmann::json::array());
  }

  std::string last_csv() {
    const std::string path =
        scalar("SELECT COALESCE(csv_path, '') FROM operation_reports ORDER BY id DESC LIMIT 1");
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec) ? brenmoor::util::read_file(path) : "";
  }
};

// Every change names its object; what changed of the database itself names the database, on every
// road that says such a change: its new owner, where what the file made ended, default privileges
// of no schema and a setting of its properties line.
TEST_F(RestoreWords, AChangeOfTheDatabaseItselfNamesTheDatabase) {
  const std::string target = t::unique_name("dbwords"), owner = t::unique_name("r_owner"),
                    creators = t::unique_name("r_cdb");
  t::PgRoleDropper kept_roles{pg_, {}};
  t::PgRoleDropper roles{pg_, {owner, creators}};
  t::PgDropper drop{pg_, target};
  // The database's owner is a member of a CREATEDB role: no plain role, so the panel's role takes it.
  t::pg_exec(pg_,
             "CREATE ROLE " + creators + " CREATEDB; CREATE ROLE " + owner + " LOGIN IN ROLE " + creators);
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + owner);
  const std::string id = restore_in_job(
      target, std::string(kHeader) +
                  "CREATE TABLE public.t (id integer);\nINSERT INTO public.t VALUES (1);\n"
                  "ALTER DEFAULT PRIVILEGES FOR ROLE postgres GRANT SELECT ON TABLES TO PUBLIC;\n" +
                  properties_line(owner));
  ASSERT_TRUE(message().starts_with("⚠️")) << message() << monitor_log();
  kept_roles.roles.push_back(
      t::pg_scalar(pg_, "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + target + "'"));
  const auto changes = changes_of(id);
  const std::string database = "DATABASE " + target;
  // The database's own changes, by what each says.
  const char* own[] = {"The database is owned by ", "What the file made is owned by ",
                       "The default privileges for role postgres", "Database property not restored"};
  for (const char* text : own) {
    SCOPED_TRACE(text);
    std::size_t found = 0;
    for (const auto& c : changes)
      if (c.value("text", "").find(text) != std::string::npos) {
        ++found;
        EXPECT_EQ(c.value("object", ""), database) << c.dump();
      }
    EXPECT_GE(found, 1u) << changes.dump(2);
  }
  for (const auto& c : changes) EXPECT_FALSE(c.value("object", "").empty()) << c.dump();
  // The report names the object before what changed.
  const std::string csv = last_csv();
  EXPECT_NE(csv.find(database + ": what the file made is owned by "), std::string::npos) << csv;
  EXPECT_NE(csv.find(database + ": database property not restored"), std::string::npos) << csv;
}

// A database the panel's own kept role owns (an earlier foreign restore left it so) is restored
// again: the notes say the role is the panel's, never that it is no plain role.
TEST_F(RestoreWords, ThePanelsOwnKeptRoleIsSaidToBeThePanels) {
  const std::string target = t::unique_name("dbpanel"), owner = t::unique_name("r_owner"),
                    creators = t::unique_name("r_cdb");
  t::PgRoleDropper kept_roles{pg_, {}};
  t::PgRoleDropper roles{pg_, {owner, creators}};
  t::PgDropper drop{pg_, target};
  t::pg_exec(pg_,
             "CREATE ROLE " + creators + " CREATEDB; CREATE ROLE " + owner + " LOGIN IN ROLE " + creators);
  t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + owner);
  const std::string script =
      std::string(kHeader) + "CREATE TABLE public.t (id integer);\nALTER TABLE public.t OWNER TO postgres;\n";
  const auto db_owner = [&] {
    return t::pg_scalar(pg_,
                        "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + target + "'");
  };
  restore_in_job(target, script);
  const std::string first = db_owner();
  kept_roles.roles.push_back(first);
  ASSERT_TRUE(first.starts_with("brenmoor_owner_")) << first << " " << message();

  const std::string id = restore_in_job(target, script);
  ASSERT_TRUE(message().starts_with("⚠️")) << message() << monitor_log();
  const std::string second = db_owner();
  kept_roles.roles.push_back(second);
  const std::string said = changes_of(id).dump();
  EXPECT_NE(said.find("The database is owned by " + second + " instead of " + first + ": " + first +
                      " is one of this panel's own roles"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("the database's owner " + first + " is one of this panel's own roles"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("not a plain role"), std::string::npos) << said;
}

// A test database from a file its load's own login may not run ends with the server's words, as
// a restore of the same file does.
TEST_F(RestoreWords, ATestDatabaseTheLoadLoginCannotLoadSaysTheServersWords) {
  const std::string source = t::unique_name("words_src");
  const std::string test_db = source + "_test";
  t::PgDropper drop{pg_, test_db};
  const auto [id, status] = t::make_test_db_from_upload(
      repo_, source, "SET session_replication_role = replica;\nCREATE TABLE public.t (id integer);\n");
  EXPECT_EQ(status, "error");
  EXPECT_NE(message().find("Import SQL failed: "), std::string::npos) << message();
  EXPECT_NE(message().find("permission denied to set parameter \"session_replication_role\""),
            std::string::npos)
      << message();
  EXPECT_EQ(message().find("exited with code"), std::string::npos) << message();
  EXPECT_FALSE(pg_db_exists(pg_, test_db));
}

// A stopped restore files its report and mails it when asked, under its word in the report's
// language, saying what became of the target.
TEST_F(RestoreWords, AStoppedRestoreMailsItsReport) {
  BRENMOOR_REQUIRE_SMTP(peer);
  const std::string to = mail_reports_to(peer, "stopped");
  struct Case {
    const char* lang;
    bool existed;
    std::string subject, status;
  };
  const Case cases[] = {
      {"en", true, " – Stopped – ", "Status: Stopped: The existing database "},
      {"en", false, " – Stopped – ", "Status: Stopped: The unfinished copy was removed; database "},
      {"pl", true, " – Zatrzymano – ", "Status: Zatrzymano: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.existed ? " over a database" : " into a new one"));
    set_app({{"report_language", c.lang}});
    const std::string target = t::unique_name("stopped");
    t::PgDropper drop{pg_, target};
    if (c.existed) t::pg_exec(pg_, "CREATE DATABASE " + target);
    restore_in_job(target, "CREATE TABLE t (x int);\nSELECT pg_sleep(60);\n", true);
    ASSERT_TRUE(message().starts_with("⛔️ ")) << message();
    EXPECT_EQ(pg_db_exists(pg_, target), c.existed);
    const auto mails = mails_naming(peer, to, target);
    ASSERT_EQ(mails.size(), 1u) << "one mail of the stopped run";
    const auto& [subject, body] = mails.front();
    EXPECT_NE(subject.find(c.subject), std::string::npos) << subject;
    EXPECT_NE(body.find(c.status), std::string::npos) << body;
    EXPECT_NE(last_csv().find(c.status.substr(std::string("Status: ").size())), std::string::npos)
        << last_csv();
  }
  set_app({{"report_language", "en"}});
  expect_staging_clean();
}

}  // namespace
