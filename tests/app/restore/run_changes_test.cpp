// What a restore changed in what a file the panel did not make asked for is part of the run's
// record: foreign PostgreSQL and MariaDB files with 1, 8 and 40 changes, restored inside a job, list
// every change in the job's History detail, the CSV, the PDF (read back with pdftotext), the mail the
// SMTP peer received and one audit row; the run's last word is ⚠️, never a bare ✅.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

std::string q(const std::string& s) { return "'" + s + "'"; }

class RunChanges : public t::RestoreRunPanel {
 protected:
  fs::path kvz_of(const std::string& sql) { return t::staged_upload(work_.path(), staging_, sql); }

  //! `script` restored by the administrator as an upload into `target` on `server`, inside a job
  //! of its own that is released as the launcher would; returns the job's id.
  std::string restore_in_job(int server, const std::string& target, const std::string& script,
                             bool administrator = true) {
    const std::string id = "restore-" + target;
    jobs::JobFields f;
    f.kind = "restore";
    f.server_id = server;
    f.database = target;
    EXPECT_TRUE(jobs::_acquire_job(id, "restore:" + target, f));
    restore::RestoreOptions o;
    o.server_id = server;
    o.repository_id = 1;
    o.target_db = target;
    o.administrator = administrator;
    o.send_email_report = true;
    o.local_archive_path = kvz_of(script).string();
    o.job_id = id;
    std::string status;
    {
      const jobs::JobThreadScope scope(id);
      status = restore::run_restore(target, "upload.kvz", "ola", o).status;
    }
    jobs::_release_job(id, status);
    return id;
  }

  //! The job's History detail as the operations page asks for it.
  nlohmann::json history_detail(const std::string& id) {
    const auto row = jobs::_get_operation_job_from_db(id);
    if (!row) return nlohmann::json::object();
    return jobs::_job_public_view(id, jobs::_operation_job_row_to_meta(*row), std::nullopt, true, true);
  }

  std::string last_report(const char* column) {
    const std::string path = scalar(std::string("SELECT COALESCE(") + column +
                                    ", '') FROM operation_reports ORDER BY id DESC LIMIT 1");
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec) ? brenmoor::util::read_file(path) : "";
  }

  //! The text part of the mail sent to `to` about `target`.
  std::string mail_text(const rt::SmtpPeer& peer, const std::string& to, const std::string& target) {
    const auto mails = mails_naming(peer, to, "Target database: " + target + "\n");
    return mails.empty() ? "" : mails.front().second;
  }

  //! The subject and the text part of the mail sent to `to` that names `target`.
  std::pair<std::string, std::string> mail_of(const rt::SmtpPeer& peer, const std::string& to,
                                              const std::string& target) {
    const auto mails = mails_naming(peer, to, target);
    return mails.empty() ? std::pair<std::string, std::string>{} : mails.front();
  }

  //! The last line of the History file, split at its commas (no field here holds one).
  std::vector<std::string> last_history_fields() {
    std::string text = history();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string line = text.substr(text.rfind('\n') + 1);
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
      out.push_back(line.substr(at, comma - at));
    out.push_back(line.substr(at));
    return out;
  }

  //! Checks every record of a run that changed each of `names` (an object's name as the change
  //! names it) and nothing more.
  void expect_recorded(const std::string& id, const std::string& target,
                       const std::vector<std::string>& names, const rt::SmtpPeer& peer,
                       const std::string& to) {
    const std::size_t n = names.size();
    const std::string count = std::to_string(n);
    EXPECT_TRUE(message().starts_with("⚠️ Restored " + target)) << message();
    EXPECT_NE(message().find(n == 1 ? "with 1 change to what the file asked for"
                                    : "with " + count + " changes to what the file asked for"),
              std::string::npos)
        << message();
    const auto detail = history_detail(id);
    ASSERT_TRUE(detail.contains("changes")) << detail.dump();
    EXPECT_EQ(detail["changes_count"], n);
    ASSERT_EQ(detail["changes"].size(), n) << detail["changes"].dump();
    EXPECT_TRUE(detail["message"].get<std::string>().starts_with("⚠️")) << detail["message"];
    std::string listed;
    for (const auto& c : detail["changes"]) {
      EXPECT_EQ(c["database"], target);
      listed += c["text"].get<std::string>() + "\n";
    }
    const std::string csv = last_report("csv_path"), pdf = last_pdf_text(),
                      mail = mail_text(peer, to, target);
    EXPECT_NE(csv.find("What the run changed in what the file asked for (" + count + ")"), std::string::npos)
        << csv;
    EXPECT_NE(pdf.find("What the run changed in what the file asked for (" + count + ")"), std::string::npos)
        << pdf;
    EXPECT_NE(mail.find("What the run changed in what the file asked for (" + count + ")"), std::string::npos)
        << mail;
    for (const auto& name : names) {
      EXPECT_NE(listed.find(name), std::string::npos) << name << " in History: " << listed;
      EXPECT_NE(csv.find(name), std::string::npos) << name << " in the CSV";
      EXPECT_NE(pdf.find(name), std::string::npos) << name << " in the PDF";
      EXPECT_NE(mail.find(name), std::string::npos) << name << " in the mail";
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'restore' AND details LIKE " +
                     q("Restore of " + target + " changed " + count + " things%job " + id + "%")),
              "1");
  }
};

// Each change: one routine of a superuser, given to the database's owner.
TEST_F(RunChanges, AForeignPostgresFilesChangesAreListedInEveryRecord) {
  BRENMOOR_REQUIRE_SMTP(peer);
  const std::string to = mail_reports_to(peer, "changes");
  for (const std::size_t n : {1u, 8u, 40u}) {
    SCOPED_TRACE(n);
    const std::string target = t::unique_name("changes_pg"), tenant = t::unique_name("tenant");
    t::PgDropper drop{pg_, target};
    t::PgRoleDropper roles{pg_, {tenant}};
    t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN PASSWORD 'pw'");
    t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
    std::string script =
        "SET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', '', false);\n"
        "CREATE TABLE public.t (id integer);\nCOPY public.t (id) FROM stdin;\n1\n\\.\n";
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= n; ++i) {
      const std::string f = "public.f" + std::to_string(i) + "()";
      script += "CREATE FUNCTION " + f + " RETURNS integer LANGUAGE sql AS $$SELECT 1$$;\n";
      script += "ALTER FUNCTION " + f + " OWNER TO postgres;\n";
      names.push_back("FUNCTION " + f);
    }
    const std::string id = restore_in_job(7, target, script);
    expect_recorded(id, target, names, peer, to);
    // The role named is the one the objects ended with: the replaced database's owner.
    const auto detail = history_detail(id);
    for (const auto& c : detail["changes"])
      EXPECT_NE(c["text"].get<std::string>().find(tenant + " owns it instead"), std::string::npos)
          << c["text"];
  }
}

// Each change: a view of root's made SQL SECURITY INVOKER.
TEST_F(RunChanges, AForeignMariadbFilesChangesAreListedInEveryRecord) {
  BRENMOOR_REQUIRE_MYSQL(my);
  BRENMOOR_REQUIRE_SMTP(peer);
  add_server(8, "maria", "mysql", my, my.password);
  const std::string to = mail_reports_to(peer, "changesmy");
  for (const std::size_t n : {1u, 8u, 40u}) {
    SCOPED_TRACE(n);
    t::ScratchMysqlDatabase target(my);
    std::string script = "CREATE TABLE own (x INT);\nINSERT INTO own VALUES (5);\n";
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= n; ++i) {
      const std::string v = "v" + std::to_string(i) + "x";
      script += "CREATE DEFINER=`root`@`localhost` VIEW " + v + " AS SELECT x FROM own;\n";
      names.push_back(v);
    }
    const std::string id = restore_in_job(8, target.name(), script);
    expect_recorded(id, target.name(), names, peer, to);
  }
}

// How a restore ended is said in one word wherever it is shown: the History file, the job's record
// on Operations, the report's CSV and PDF, and the mail's subject and body, in the report's
// language; a run with changes is never a plain OK, and its change texts follow the language too.
TEST_F(RunChanges, EveryRecordSaysHowTheRestoreEnded) {
  BRENMOOR_REQUIRE_SMTP(peer);
  const std::string to = mail_reports_to(peer, "outcomes");
  const std::string owned =
      "CREATE TABLE public.t (id integer);\nCOPY public.t (id) FROM stdin;\n1\n\\.\n"
      "CREATE FUNCTION public.f1() RETURNS integer LANGUAGE sql AS $$SELECT 1$$;\n";
  struct Case {
    const char* outcome;
    std::string script;
    bool administrator;
    const char* lang;
    std::string history;  // the History file's code; empty: no line
    std::string word;     // the report's and the mail's status word; empty: no report
    std::string subject;  // in the mail's subject
  };
  const Case cases[] = {
      {"ok", owned, true, "en", "OK", "OK", "[Restore] Restore report – database: "},
      {"ok", owned, true, "pl", "OK", "OK", "[Odtwarzanie] Raport odtwarzania – baza danych: "},
      {"with_changes", owned + "ALTER FUNCTION public.f1() OWNER TO postgres;\n", true, "en", "WITH_CHANGES",
       "⚠️ with changes", " – ⚠️ with changes – "},
      {"with_changes", owned + "ALTER FUNCTION public.f1() OWNER TO postgres;\n", true, "pl", "WITH_CHANGES",
       "⚠️ ze zmianami", " – ⚠️ ze zmianami – "},
      {"error", owned + "SELECT 1/0;\n", true, "en", "ERROR", "Error: ", " – Error – "},
      {"error", owned + "SELECT 1/0;\n", true, "pl", "ERROR", "Błąd: ", " – Błąd – "},
      {"refused", owned, false, "en", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " " + c.lang);
    set_app({{"report_language", c.lang}});
    const std::string target = t::unique_name("outcome"), tenant = t::unique_name("tenant");
    t::PgDropper drop{pg_, target};
    t::PgRoleDropper roles{pg_, {tenant}};
    t::pg_exec(pg_, "CREATE ROLE " + tenant + " LOGIN PASSWORD 'pw'");
    t::pg_exec(pg_, "CREATE DATABASE " + target + " OWNER " + tenant);
    const std::size_t reports_before = std::stoul(scalar("SELECT count(*) FROM operation_reports"));
    const std::string id = restore_in_job(7, target, c.script, c.administrator);
    // Operations: the job's record.
    const auto detail = history_detail(id);
    EXPECT_EQ(detail.value("outcome", ""), c.outcome) << detail.dump();
    // History: the file's line, pointing to the job when there are changes to open.
    const auto fields = last_history_fields();
    if (c.history.empty()) {
      EXPECT_EQ(history().find(target), std::string::npos) << history();
    } else {
      ASSERT_GE(fields.size(), 6u) << history();
      EXPECT_EQ(fields[2], target);
      EXPECT_EQ(fields[4], c.history);
      EXPECT_EQ(fields.size() > 8 ? fields[8] : "", c.history == "WITH_CHANGES" ? id : "") << history();
    }
    // The report's CSV and PDF and the mail, in the report's language.
    if (c.word.empty()) {
      EXPECT_EQ(std::stoul(scalar("SELECT count(*) FROM operation_reports")), reports_before);
      continue;
    }
    const std::string csv = last_report("csv_path"), pdf = last_pdf_text();
    const auto [subject, body] = mail_of(peer, to, target);
    EXPECT_NE(csv.find(c.word), std::string::npos) << csv;
    EXPECT_NE(pdf.find(c.word), std::string::npos) << pdf;
    EXPECT_NE(subject.find(c.subject), std::string::npos) << subject;
    if (std::string(c.outcome) != "error") {
      EXPECT_NE(body.find("Status: " + c.word + "\n"), std::string::npos) << body;
      // Never a plain OK for a run with changes.
      if (c.history == "WITH_CHANGES") {
        EXPECT_EQ(body.find("Status: OK"), std::string::npos) << body;
      }
    }
    if (c.history == "WITH_CHANGES") {
      // The change names its object; in Polish no English panel words are left in it.
      for (const std::string* text : {&csv, &body}) {
        EXPECT_NE(text->find("FUNCTION public.f1()"), std::string::npos) << *text;
        EXPECT_NE(text->find(tenant), std::string::npos) << *text;
        if (std::string(c.lang) == "pl") {
          EXPECT_EQ(text->find("owns it instead"), std::string::npos) << *text;
          EXPECT_EQ(text->find("What the run changed"), std::string::npos) << *text;
        }
      }
    }
  }
  set_app({{"report_language", "en"}});
}

// The test database road keeps its changes with its job and counts them in the audit.
TEST_F(RunChanges, ATestDatabaseFromAForeignFileKeepsItsChangesWithItsJob) {
  const std::string source = t::unique_name("changes_src");
  const std::string test_db = source + "_test";
  t::PgDropper drop{pg_, test_db};
  std::string script = "CREATE TABLE public.t (id integer);\n";
  for (int i = 1; i <= 8; ++i)
    script += "CREATE FUNCTION public.g" + std::to_string(i) +
              "() RETURNS integer LANGUAGE sql AS $$SELECT 1$$;\n"
              "ALTER FUNCTION public.g" +
              std::to_string(i) + "() OWNER TO postgres;\n";
  const auto [id, status] = t::make_test_db_from_upload(repo_, source, script);
  ASSERT_EQ(status, "ok") << message() << monitor_log();
  EXPECT_TRUE(message().starts_with("⚠️ Test database created: " + test_db)) << message();
  // Each owner given to another role, and where what the file made ended.
  const auto detail = history_detail(id);
  const auto& changes = detail["changes"];
  EXPECT_EQ(detail["changes_count"], changes.size());
  std::size_t owners = 0;
  for (const auto& c : changes) owners += c["object"].get<std::string>().starts_with("FUNCTION public.g");
  EXPECT_EQ(owners, 8u) << changes.dump();
  for (int i = 1; i <= 8; ++i)
    EXPECT_NE(changes.dump().find("public.g" + std::to_string(i) + "()"), std::string::npos) << i;
  EXPECT_NE(message().find("with " + std::to_string(changes.size()) + " changes"), std::string::npos)
      << message();
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'create_test_db' AND details LIKE " +
                   q("Restore of " + test_db + " changed " + std::to_string(changes.size()) + " things%job " +
                     id + "%")),
            "1");
}

}  // namespace
