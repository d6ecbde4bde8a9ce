// A run a kill cut keeps what it was working on: every road a user can start a run on, taken
// through the panel's own front (a real panel process, this program again, serving its routes),
// killed (SIGKILL) once its run has named its work, or once a restore's scratch database is made.
// The live panel (this program) settles it: the History line names the run's database, file and
// servers as the run's own end would have, under "Interrupted"; the record the API and the
// Operations page read names its file, repository and server, in English and in Polish; a cut
// restore's report and its mail name them too.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/auth/passwords.h"
#include "app/core/application.h"
#include "app/core/setup_gate.h"
#include "app/core/staging.h"
#include "app/core/state.h"
#include "app/jobs/registry.h"
#include "app/reporting/history_log.h"
#include "app/reporting/run_status.h"
#include "app/restore/swap_journal.h"
#include "base/env.h"
#include "base/translations.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/runtime_settings.h"
#include "panel_child.h"
#include "reporting_support.h"
#include "support/child_process.h"
#include "support/run_panel.h"
#include "support/wait.h"
#include "util/text.h"

namespace fs = std::filesystem;
namespace jobs = brenmoor::app::jobs;
namespace core = brenmoor::app::core;
namespace restore = brenmoor::app::restore;
namespace t = brenmoor::testing;
namespace rt = brenmoor::reporting_testing;
namespace db = brenmoor::metadata::db;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string var(const char* name) { return brenmoor::base::env_get(name).value_or(""); }

using t::said;
using t::say;

//! The pages' front over the source tree's templates and assets.
core::WebConfig front_config() {
  auto cfg = core::web_config_for("killed-records-session-key", false);
  cfg.templates_dir = t::source_dir() / "templates";
  cfg.static_dir = t::source_dir() / "static";
  return cfg;
}

//! Parks the run's thread until the kill comes; says which job it holds first.
[[noreturn]] void hold(const std::string& job) {
  say(var("BRENMOOR_CUT_SAID"), "held " + job);
  for (;;) std::this_thread::sleep_for(1s);
}

//! Runs in the child only: a whole panel on the test's metadata database, serving its routes until
//! it is killed; the run a route starts is held once it has named its work ("work") or once its
//! scratch database is journalled ("scratch").
TEST(KilledRecordChild, ServesAPanel) {
  const std::string hold_at = var("BRENMOOR_CUT_HOLD");
  if (hold_at.empty()) GTEST_SKIP() << "started by the killed-records table only";
  auto paths = t::become_panel_child(var("BRENMOOR_CUT_METADATA"), var("BRENMOOR_CUT_HISTORY"));
  paths.migration_temp_dir = paths.app_temp_root / "migration";
  core::set_app_paths(paths);
  jobs::_set_job_work_hook_for_tests([hold_at](const std::string& job, const jobs::JobWork& w) {
    const bool named = !w.backup_file.empty() || (w.typ == "Migration" && !w.server.empty());
    if (hold_at == "work" && named) hold(job);
  });
  restore::_set_journal_hook([hold_at] {
    const std::string* job = jobs::_current_job_id();
    if (hold_at != "scratch" || !job) return;
    auto c = db::Conn::open(5);
    const auto n = c.exec(
        "SELECT count(*) FROM swap_journal WHERE job_id = $1 AND kind IN ('scratch', 'new') AND is_open",
        {db::txt(*job)});
    if (db::as_int(n.at(0).at(0)) > 0) hold(*job);
  });
  auto app = core::build_application(front_config());
  core::clear_setup_state_cache();
  const int port = app->serve_in_background("127.0.0.1", 4);
  say(var("BRENMOOR_CUT_PORT"), std::to_string(port));
  for (;;) std::this_thread::sleep_for(1s);
}

//! One field of a form or of a multipart upload.
struct Field {
  std::string name, value;
  bool file = false;  // the value is the path of the file sent under its own name
};

//! A road a run can be started on, and what its cut record must name.
struct Road {
  std::string name, path;
  std::vector<Field> fields;
  std::string hold;  // "work" or "scratch"
  // Its History line: type, database, file ("" : the file the run named), servers.
  std::string typ, db, file, servers;
  // What the record names: file ("" : the History file), repository, server.
  std::string api_file, repository, server;
  bool reported = false;  // a cut restore whose scratch was settled: its report and mail
};

//! The fields of one History line (date, type, database, file, status, user, servers, size, job).
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(std::exchange(cur, {}));
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

class KilledRecords : public t::RestoreRunPanel {
 protected:
  void SetUp() override {
    RestoreRunPanel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    migrate();
    // The History file as a panel's start makes it: its header first.
    std::ofstream(core::history_path()) << brenmoor::app::reporting::HISTORY_HEADER << "\n";
    add_server(9, "Copy PG", "postgres", pg_);
    for (const auto& [user, lang] : {std::pair{"ola_en", "en"}, std::pair{"ola_pl", "pl"}})
      exec("INSERT INTO users (username, password_hash, role, language) VALUES ('" + std::string(user) +
           "', '" + brenmoor::app::auth::hash_password("Ola-Pass-1!") + "', 'admin', '" + lang + "')");
    app_ = core::build_application(front_config());
    core::clear_setup_state_cache();
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
    if (app_) app_->stop();
    RestoreRunPanel::TearDown();
  }

  static httplib::Client client_at(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_follow_location(false);
    c.set_read_timeout(60);
    return c;
  }
  static std::string origin_of(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  //! A session cookie of `user` on the panel at `port`.
  static std::string sign_in(int port, const std::string& user) {
    auto c = client_at(port);
    auto r = c.Post("/", httplib::Headers{{"Origin", origin_of(port)}},
                    httplib::Params{{"username", user}, {"password", "Ola-Pass-1!"}});
    if (!r || r->status != 302) return "";
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("session=", 0) == 0) return v.substr(0, v.find(';'));
    return "";
  }
  //! Posts the road's form (a multipart upload when it sends a file) to the panel at `port`.
  static httplib::Result post(int port, const std::string& cookie, const Road& road) {
    auto c = client_at(port);
    const httplib::Headers h{{"Accept", "application/json"}, {"Origin", origin_of(port)}, {"Cookie", cookie}};
    bool multipart = false;
    for (const auto& f : road.fields) multipart = multipart || f.file;
    if (multipart) {
      httplib::MultipartFormDataItems items;
      for (const auto& f : road.fields) {
        if (f.file)
          items.push_back({f.name, brenmoor::util::read_file(f.value), fs::path(f.value).filename().string(),
                           "application/octet-stream"});
        else
          items.push_back({f.name, f.value, "", ""});
      }
      return c.Post(road.path, h, items);
    }
    httplib::Params form;
    for (const auto& f : road.fields) form.emplace(f.name, f.value);
    return c.Post(road.path, h, form);
  }

  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

TEST_F(KilledRecords, ACutRunsRecordKeepsItsFileRepositoryAndServer) {
  BRENMOOR_REQUIRE_SMTP(peer);
  const std::string to = mail_reports_to(peer, "cut");
  // The database every road works on, with a backup of it in repository 1 ("local").
  const std::string src = t::unique_name("cut");
  t::PgDropper drop_src{pg_, src};
  t::pg_exec(pg_, "CREATE DATABASE " + src);
  t::pg_exec(pg_, "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 500)",
             src);
  const std::string file = backup_file(src, 7, 1);
  ASSERT_FALSE(file.empty());
  fs::path archive;
  for (const auto& f : files_under(repo_))
    if (f.filename() == file) archive = f;
  ASSERT_FALSE(archive.empty());
  const std::string day = file.substr(src.size() + 1, 10);
  const std::string target = t::unique_name("cut_t"), copy = t::unique_name("cut_c");
  t::PgDropper drop_target{pg_, target}, drop_copy{pg_, copy}, drop_test{pg_, src + "_test"},
      drop_v{pg_, src + "_v"};
  const std::string backup_plan = scalar(
      "INSERT INTO backup_plans (name, servers_json, repositories_json, databases_json) VALUES ('cut plan', "
      "'[7]', '[1]', '[\"7:" +
      src + "\"]') RETURNING id");
  const std::string test_plan = scalar(
      "INSERT INTO backup_plans (name, servers_json, repositories_json, databases_json, plan_mode, "
      "test_db_suffix, "
      "test_target_servers_json) VALUES ('cut test plan', '[7]', '[1]', '[\"7:" +
      src + "\"]', 'test_restore', '_v', '{\"postgres\": 7}') RETURNING id");

  const std::vector<Road> roads = {
      {"restore",
       "/restore",
       {{"database", src},
        {"backup_file", file},
        {"server_id", "7"},
        {"repository_id", "1"},
        {"target_db", target}},
       "scratch",
       "Restore",
       target,
       file,
       "7",
       "",
       "local",
       "Main PG",
       true},
      {"restore to another database",
       "/restore_to_target",
       {{"source_db", src},
        {"backup_file", file},
        {"source_server_id", "7"},
        {"target_server_id", "7"},
        {"target_db_name", target},
        {"repository_id", "1"}},
       "scratch",
       "Restore",
       target,
       file,
       "7",
       "",
       "local",
       "Main PG",
       true},
      {"restore of a date",
       "/restore_selected",
       {{"restore_date", day},
        {"source_server_id", "7"},
        {"target_server_id", "7"},
        {"databases", src},
        {"repository_id", "1"}},
       "scratch",
       "Restore",
       src,
       file,
       "7",
       "",
       "local",
       "Main PG",
       true},
      {"restore of an upload",
       "/api/repository/upload_backup",
       {{"file", archive.string(), true},
        {"mode", "restore_upload"},
        {"target_server_id", "7"},
        {"target_db_name", target}},
       "scratch",
       "Restore",
       target,
       file,
       "7",
       "",
       "\u2014",
       "Main PG",
       true},
      {"test database",
       "/create_test_db",
       {{"database", src}, {"backup_file", file}, {"server_id", "7"}, {"repository_id", "1"}},
       "scratch",
       "CreateTestDB",
       src,
       src + "_test",
       "7",
       file,
       "local",
       "Main PG",
       true},
      {"backup",
       "/backup",
       {{"database", src}, {"server_id", "7"}, {"repository_id", "1"}},
       "work",
       "Backup",
       src,
       "",
       "7",
       "",
       "local",
       "Main PG"},
      {"backup of a server",
       "/backup_server",
       {{"server_id", "7"}, {"databases", src}, {"repository_id", "1"}},
       "work",
       "Backup",
       src,
       "",
       "7",
       "",
       "local",
       "Main PG"},
      {"backup plan", "/plan_run/" + backup_plan, {}, "work", "Backup", src, "", "7", "", "local", "Main PG"},
      {"test-restore plan",
       "/plan_run/" + test_plan,
       {},
       "work",
       "TestRestore",
       src,
       file,
       "7",
       "",
       "local",
       "Main PG"},
      {"copy to another server",
       "/migrate_database",
       {{"source_server_id", "7"}, {"target_server_id", "9"}, {"source_db", src}, {"target_db_name", copy}},
       "work",
       "Migration",
       src,
       copy,
       "7;9",
       "",
       "",
       "Copy PG"},
      {"upload into a repository",
       "/api/repository/upload_backup",
       {{"file", archive.string(), true},
        {"mode", "import"},
        {"database", src},
        {"server_id", "7"},
        {"repository_id", "1"}},
       "work",
       "UploadBackup",
       src,
       file,
       "",
       "",
       "local",
       "Main PG"},
  };
  const std::string en = sign_in(port_, "ola_en"), pl = sign_in(port_, "ola_pl");
  ASSERT_FALSE(en.empty() || pl.empty());
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ++n;
    const fs::path port_file = work_.path() / ("port_" + std::to_string(n)),
                   said_file = work_.path() / ("said_" + std::to_string(n));
    const std::string history_before = history();
    std::set<std::string> mails_before;
    for (const auto& m : rt::messages_to(peer, to)) mails_before.insert(m["raw"].get<std::string>());
    const pid_t panel = t::start_child_test(
        "KilledRecordChild.ServesAPanel", {{"BRENMOOR_CUT_HOLD", road.hold},
                                           {"BRENMOOR_CUT_METADATA", db::metadata_database_name()},
                                           {"BRENMOOR_CUT_HISTORY", (work_.path() / "history.csv").string()},
                                           {"BRENMOOR_CUT_PORT", port_file.string()},
                                           {"BRENMOOR_CUT_SAID", said_file.string()}});
    ASSERT_GT(panel, 0);
    struct Ender {
      pid_t pid;
      ~Ender() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) t::wait_child(pid);
      }
    } end{panel};
    ASSERT_TRUE(t::wait_until([&] { return !said(port_file).empty(); }, 60s)) << "the panel never served";
    const int port = std::stoi(said(port_file));
    const std::string cookie = sign_in(port, "ola_en");
    ASSERT_FALSE(cookie.empty());
    const auto answer = post(port, cookie, road);
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_LT(answer->status, 400) << answer->body;
    ASSERT_TRUE(t::wait_until([&] { return said(said_file).starts_with("held "); }, 120s))
        << "the run never got held: " << answer->body;
    const std::string job = said(said_file).substr(5);
    ::kill(panel, SIGKILL);
    ASSERT_EQ(t::wait_child(panel), t::ChildEnd::killed);
    end.pid = 0;

    // The live panel settles it, as its timer does.
    core::settle_gone_processes();
    EXPECT_EQ(
        scalar("SELECT status || '/' || coalesce(phase, '') FROM operation_jobs WHERE id = '" + job + "'"),
        "error/interrupted");
    const std::string named = scalar(
        "SELECT coalesce(scope_json::jsonb->'work'->0->>'backup_file', '') FROM "
        "operation_jobs WHERE id = '" +
        job + "'");
    const std::string line_file = road.file.empty() ? named : road.file;
    const std::string record_file = road.api_file.empty() ? line_file : road.api_file;
    if (road.file.empty()) {
      EXPECT_TRUE(named.starts_with(src) && named.ends_with(".kvz")) << named;
    }

    // History: the run's own line, "Interrupted", once, opening its job.
    const std::string added = history().substr(history_before.size());
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(added);
    for (std::string l; std::getline(in, l);) lines.push_back(csv_fields(l));
    ASSERT_EQ(lines.size(), 1u) << added;
    const auto& f = lines.front();
    ASSERT_GE(f.size(), 9u) << added;
    EXPECT_EQ(f[1], road.typ);
    EXPECT_EQ(f[2], road.db);
    EXPECT_EQ(f[3], line_file);
    EXPECT_EQ(f[4], "INTERRUPTED");
    EXPECT_EQ(f[5], "ola_en");
    EXPECT_EQ(f[6], road.servers.empty() ? "7" : road.servers);
    EXPECT_EQ(f[8], job);

    for (const auto& [lang, session] : {std::pair{std::string("en"), en}, std::pair{std::string("pl"), pl}}) {
      SCOPED_TRACE(lang);
      auto c = client_at(port_);
      const httplib::Headers h{{"Accept", "application/json"}, {"Cookie", session}};
      // The record: interrupted, in the reader's words, naming its file, repository and server.
      const auto r = c.Get("/api/operations/history/" + job, h);
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
      const json view = json::parse(r->body);
      EXPECT_EQ(view.value("status", ""), "interrupted");
      const std::string message = view.value("message", "");
      EXPECT_TRUE(message.find(brenmoor::base::get_text(
                      lang, "interrupted (application restarted before the job finished)")) !=
                      std::string::npos ||
                  message.starts_with(brenmoor::base::get_text(
                      lang, "Interrupted (application restarted before the job finished)")))
          << message;
      EXPECT_EQ(view.value("server_name", ""), road.server);
      bool found = false;
      for (const auto& d : view.value("details", json::array()))
        found =
            found || (d.value("file", "") == record_file && d.value("repository", "") == road.repository &&
                      d.value("server", "") == road.server && d.value("status", "") == "INTERRUPTED");
      EXPECT_TRUE(found) << view.dump();
      // The History page shows its line, opening the job, with its file, under the reader's word.
      const auto page = c.Get("/history_html", h);
      ASSERT_TRUE(page && page->status == 200);
      const auto link =
          page->body.find("/operations?job=" + brenmoor::util::percent_encode(job, "-_.~") + "\"");
      ASSERT_NE(link, std::string::npos) << "no line opens the job " << job;
      const auto from = page->body.rfind("<tr>", link), till = page->body.find("</tr>", link);
      const std::string row = page->body.substr(from, till - from);
      EXPECT_NE(row.find("data-value=\"" + line_file + "\""), std::string::npos) << row;
      EXPECT_NE(row.find(">" + brenmoor::app::reporting::status_word("interrupted", lang) + "</a>"),
                std::string::npos)
          << row;
    }

    // A cut restore's report and mail name where it worked.
    const std::string reports = "FROM operation_reports WHERE metadata->>'job_id' = '" + job + "'";
    if (!road.reported) continue;
    ASSERT_EQ(scalar("SELECT count(*) " + reports), "1");
    const std::string csv =
        brenmoor::util::read_file(scalar("SELECT coalesce(max(csv_path), '') " + reports));
    // An upload's repository ("\u2014") is no column of its report: the report leaves out a column
    // with nothing in it.
    std::vector<std::string> named_cells = {road.server, src, record_file};
    if (road.repository != "\u2014") named_cells.push_back(road.repository);
    for (const std::string& cell : named_cells)
      EXPECT_NE(csv.find(cell), std::string::npos) << cell << " not in " << csv;
    const auto new_mails = [&] {
      std::vector<std::string> out;
      for (const auto& m : rt::messages_to(peer, to))
        if (!mails_before.count(m["raw"].get<std::string>())) out.push_back(m["raw"].get<std::string>());
      return out;
    };
    ASSERT_TRUE(t::wait_until([&] { return !new_mails().empty(); }, 30s))
        << "no mail of the cut run's report";
    ASSERT_EQ(new_mails().size(), 1u);
    const std::string text = plain_text(rt::parse_mime(new_mails().front()));
    for (const std::string& part : named_cells)
      EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
  }
}

}  // namespace
