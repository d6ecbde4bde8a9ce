#pragma once
// The panel a backup, restore or test-restore run works in: the test metadata database with the
// report tables, an empty job registry, a private work folder with the staging folder
// (KELTO_TEMP_DIR, the restore's temporaries below it), the history file and repository 1 (a local
// folder). RestoreRunPanel adds server 7, the test PostgreSQL.
//
// Suites that use it compile tests/app/reporting/reporting_support.cpp and
// tests/metadata/metadata_fixture.cpp and have both folders on their include path.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backup/backup_run.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/jobs/task_status.h"
#include "reporting_support.h"
#include "reports/report_registry.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "util/files.h"
#include "util/subprocess.h"

namespace brenmoor::testing {

class RunPanel : public reporting_testing::SettingsDb {
 protected:
  void SetUp() override {
    SettingsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(panel_uses_test_pg());
    reports::ensure_reports_schema(pg_.host, pg_.password);
    app::jobs::reset_registry_for_tests();
    work_ = util::ScopedTempPath::folder();
    staging_ = work_.path() / "staging";
    repo_ = work_.path() / "repo";
    std::filesystem::create_directories(staging_);
    std::filesystem::create_directories(repo_);
    env_.set("KELTO_TEMP_DIR", staging_.string());
    saved_paths_ = app::core::app_paths();
    auto paths = saved_paths_;
    paths.history_path = work_.path() / "history.csv";
    paths.temp_dir = staging_ / "restore";
    app::core::set_app_paths(paths);
    paths_set_ = true;
    set_app({{"backup_dir", (work_.path() / "reports_home").string()}, {"report_language", "en"}});
    exec("INSERT INTO repositories (id, name, path) VALUES (1, 'local', '" + repo_.string() + "')");
  }
  void TearDown() override {
    // A backup starts a usage scan of the repositories; it ends before their folders go.
    wait_for_usage_scan();
    if (paths_set_) app::core::set_app_paths(saved_paths_);
    paths_set_ = false;
    app::jobs::reset_registry_for_tests();
    SettingsDb::TearDown();
  }

  //! Registers server `id` with the address and user of `s` and the sealed `password`.
  int add_server(int id, const std::string& name, const std::string& engine, const ServerParams& s,
                 const std::string& password) {
    exec("INSERT INTO db_servers (id, name, engine, host, port, username, password) VALUES (" +
         std::to_string(id) + ", '" + name + "', '" + engine + "', '" + s.host + "', " +
         std::to_string(s.port) + ", '" + s.user + "', " + sealed_literal(password) + ")");
    return id;
  }
  //! The same with the password of `s`.
  int add_server(int id, const std::string& name, const std::string& engine, const ServerParams& s) {
    return add_server(id, name, engine, s, s.password);
  }
  //! A backup of `db` by the panel's run (no mail), returned once the usage scan it starts has
  //! ended, so the next step may use a share; nothing when it was stopped.
  std::optional<app::backup::Record> panel_backup(const std::string& db, int server, int repository) {
    app::backup::BackupOptions o;
    o.server_id = server;
    o.repository_id = repository;
    o.send_email_report = false;
    auto info = app::backup::run_backup(db, "ola", o);
    wait_for_usage_scan();
    return info;
  }
  //! The file name of a panel backup that must succeed.
  std::string backup_file(const std::string& db, int server, int repository) {
    const auto info = panel_backup(db, server, repository);
    EXPECT_TRUE(info && (*info)["status"] == "OK") << (info ? info->dump() : "stopped");
    return info ? (*info)["file"].get<std::string>() : "";
  }
  //! The monitor's message and log lines.
  std::string message() { return app::jobs::task_status_get("message").get<std::string>(); }
  std::string monitor_log() { return app::jobs::task_status_get("log").dump(); }
  //! The history file, "" before the first line.
  std::string history() {
    std::error_code ec;
    const auto file = work_.path() / "history.csv";
    return std::filesystem::exists(file, ec) ? util::read_file(file) : "";
  }
  //! Every regular file below `dir` (none when it does not exist).
  static std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  //! The staging folder holds nothing of the run any more.
  void expect_staging_clean() {
    for (const auto& f : files_under(staging_)) ADD_FAILURE() << "left in staging: " << f;
  }
  //! The text of the PDF at `pdf` as pdftotext reads it, a wrapped line going on after a space;
  //! `as_drawn`: in the order it was drawn (each table cell's lines together).
  std::string pdf_text(const std::string& pdf, bool as_drawn = false) {
    const std::filesystem::path txt = work_.path() / "report.txt";
    util::SubprocessOptions o;
    o.argv = {"pdftotext", pdf, txt.string()};
    if (as_drawn) o.argv.insert(o.argv.begin() + 1, "-raw");
    const auto res = util::run(std::move(o));
    EXPECT_EQ(res.exit_code, 0) << "pdftotext " << pdf;
    std::string text = util::read_file(txt);
    for (auto& c : text)
      if (c == '\n') c = ' ';
    return text;
  }
  //! The same of the newest report's PDF.
  std::string last_pdf_text() {
    return pdf_text(scalar("SELECT COALESCE(pdf_path, '') FROM operation_reports ORDER BY id DESC LIMIT 1"));
  }
  //! The text parts (text/plain) of a mail, in order.
  static std::string plain_text(const reporting_testing::MimePart& p) {
    std::string text;
    const auto type = p.headers.find("content-type");
    if (p.parts.empty() && type != p.headers.end() && type->second.starts_with("text/plain")) text += p.body;
    for (const auto& c : p.parts) text += plain_text(c);
    return text;
  }
  //! The subject and the text of each mail sent to `to` whose text names `what`.
  static std::vector<std::pair<std::string, std::string>> mails_naming(const reporting_testing::SmtpPeer& peer,
                                                                       const std::string& to,
                                                                       const std::string& what) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : reporting_testing::messages_to(peer, to)) {
      const auto mime = reporting_testing::parse_mime(m["raw"].get<std::string>());
      std::string text = plain_text(mime);
      if (text.find(what) == std::string::npos) continue;
      const auto subject = mime.headers.find("subject");
      out.emplace_back(subject == mime.headers.end() ? "" : reporting_testing::decode_header(subject->second),
                       std::move(text));
    }
    return out;
  }

  util::ScopedTempPath work_;
  std::filesystem::path staging_, repo_;
  app::core::AppPaths saved_paths_;
  bool paths_set_ = false;
};

//! RunPanel with server 7, "Main PG", the test PostgreSQL.
class RestoreRunPanel : public RunPanel {
 protected:
  void SetUp() override {
    RunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    add_server(7, "Main PG", "postgres", pg_, pg_.password);
  }
};

}  // namespace brenmoor::testing
