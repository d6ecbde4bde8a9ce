// The read-side routes over HTTP on a scratch metadata database: the rights tables, hostile
// history files, report path confinement, owner rules, header injection and the per-user newest
// report.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "app/core/state.h"
#include "app/core/web.h"
#include "app/reporting/views.h"
#include "base/env.h"
#include "reporting_support.h"
#include "reports/pdf_support.h"
#include "reports/report_registry.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace core = brenmoor::app::core;
namespace reports = brenmoor::reports;
using namespace brenmoor::reporting_testing;

namespace {

// Being a namespace constant, this is evaluated before main and thus ahead of every SetUp, which
// only asserts on the result.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

// The web application and encode_session share this key, so get and post can make a valid session
// cookie themselves, with no login request.
constexpr const char* kKey = "views-test-session-key-0123456789";

// The administrator carries no permissions object: the role alone opens the routes asked for in
// these tests.
const json kAdmin = {{"user", "admin"}, {"role", "admin"}, {"lang", "en"}};
// Ann's session language is Polish, which is what the expected Polish texts and download headers
// below rest on.
const json kAnn = {{"user", "ann"},
                   {"role", "user"},
                   {"lang", "pl"},
                   {"permissions", {{"can_reports", true}, {"can_history", true}, {"can_plans", true}}}};
// Bob holds the report right only, so he can be denied the operations and history pages yet still
// has a section to be sent to.
const json kBob = {{"user", "bob"}, {"role", "user"}, {"permissions", {{"can_reports", true}}}};
// The permissions object is present but empty, so each right is refused and no section is left to
// land on.
const json kNone = {{"user", "eve"}, {"role", "user"}, {"permissions", json::object()}};

// Runs the real web application on a loopback port over a temporary base folder and the scratch
// database. Requests travel over HTTP with a signed cookie, so routing, session decoding, rights
// and response headers are all part of what is tested. Tests put files and rows in place with
// write, add_report or exec, then read the result with get or post.
class ViewRoutes : public SettingsDb {
 protected:
  // The order matters: the report schema must exist before a report is inserted, the base folder
  // must be moved before log_dir is created, and the server starts last, when routes and folders
  // are complete.
  void SetUp() override {
    SettingsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(kConfigured);
    reports::ensure_reports_schema(pg_.host, pg_.password);
    root_ = brenmoor::util::ScopedTempPath::folder();
    // Taken before the next line replaces the process-wide paths, so that TearDown has the earlier
    // ones to put back.
    saved_paths_ = core::app_paths();
    core::set_base_dir_for_tests(root_.path());
    fs::create_directories(core::log_dir());
    // The backup folder setting fixes where report files may live: report_folder() is its _raporty
    // subfolder, and the confinement test places files inside and outside of it.
    set_app({{"backup_dir", (root_.path() / "backups").string()}});
    fs::create_directories(report_folder());
    core::WebConfig cfg;
    cfg.session_key = kKey;
    cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = brenmoor::testing::source_dir() / "static";
    app_ = std::make_unique<core::WebApp>(cfg);
    brenmoor::app::reporting::register_routes(app_->routes());
    // A fixed page for the two addresses to which visitors and successful resends are redirected.
    // Both are added before the server starts, so the route table does not change while requests
    // are handled.
    auto page = [](core::Request&) { return core::html("page"); };
    app_->routes().add("/", {"GET"}, "login", page);
    app_->routes().add("/dashboard", {"GET"}, "dashboard", page);
    // The server reports the port it listens on, and the clients below use that number; no fixed
    // port can clash with another process.
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  // The server is stopped first, because its handlers read the paths and the last report that are
  // reset afterwards. app_ is still null when SetUp returned early.
  void TearDown() override {
    if (app_) app_->stop();
    app_.reset();
    core::set_app_paths(saved_paths_);
    // The newest report is process-wide state; left in place, it would be served in the next test,
    // which may expect a 404.
    core::set_last_report_files(json::object());
    SettingsDb::TearDown();
  }
  fs::path report_folder() const { return root_.path() / "backups" / "_raporty"; }
  // A null session sends no cookie at all, which is a visitor who is not signed in. The client
  // does not follow redirects by default, so a 302 and its Location stay visible. The result is
  // empty when the connection fails and has to be tested before it is dereferenced.
  httplib::Result get(const json& session, const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (!session.is_null()) h.emplace("Cookie", "session=" + core::encode_session(session, kKey));
    return c.Get(path, h);
  }
  // The same session rule as get, with an empty form as the body.
  httplib::Result post(const json& session, const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (!session.is_null()) h.emplace("Cookie", "session=" + core::encode_session(session, kKey));
    return c.Post(path, h, "", "application/x-www-form-urlencoded");
  }
  // A user of nullopt files a report without an owner. A failed insert gives 0, which a caller can
  // tell from a real id.
  int add_report(const std::optional<std::string>& user, const std::string& csv, const std::string& pdf) {
    reports::NewOperationReport r;
    r.operation_type = "backup";
    r.user_name = user;
    r.title = "Backup report";
    r.csv_path = csv;
    r.pdf_path = pdf;
    return reports::insert_operation_report(pg_.host, pg_.password, r).value_or(0);
  }
  // Creates missing parent folders and replaces an existing file, so a test can swap the history
  // between requests. Binary mode keeps line ends and odd bytes as given, and the temporary stream
  // closes within its statement, so the content is written before the path is returned.
  fs::path write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }

  // Declared before app_ and so destroyed after it: the folder outlives the application that works
  // in it.
  brenmoor::util::ScopedTempPath root_;
  core::AppPaths saved_paths_;
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

// Pages and API routes refuse differently. A page redirects, to / without a session and to a
// section with an error code when a right is missing; an API route answers 401 or 403 with a JSON
// text.
TEST_F(ViewRoutes, RightsTable) {
  struct Case {
    std::string path;
    const json* who;
    int status;
    std::string location_or_body;
  };
  // A null JSON value is the session of nobody. The table stores pointers to the sessions, so this
  // has to outlive it.
  const json null;
  // Bob gets 403 for history id x while Ann gets 404 for an unknown id: the right is checked
  // before the lookup, so a user without it learns nothing about which ids exist. For
  // /last_report/pdf the same 404 comes in the language of each session.
  const std::vector<Case> cases = {
      {"/operations", &null, 302, "/"},
      // A page denial lands on the first section the user holds (Bob: the reports).
      {"/operations", &kBob, 302, "/reports?error=brak_uprawnien"},
      {"/api/operations/history", &null, 401, R"({"error":"Not signed in."})"},
      {"/api/operations/history", &kBob, 403, R"({"error":"Access denied."})"},
      {"/api/operations/history/x", &kBob, 403, R"({"error":"Access denied."})"},
      {"/api/operations/history/nope", &kAnn, 404, R"({"error":"not_found"})"},
      {"/history", &null, 302, "/"},
      {"/history", &kBob, 302, "/reports?error=brak_uprawnien"},
      {"/history_html", &kNone, 302, "/no_access?error=brak_uprawnien"},
      {"/reports", &kNone, 302, "/no_access?error=brak_uprawnien"},
      {"/reports", &null, 302, "/"},
      {"/api/reports", &null, 401, R"({"error":"Not signed in."})"},
      {"/api/reports", &kNone, 403, R"({"error":"Access denied."})"},
      {"/api/reports/1/preview", &kNone, 403, R"({"error":"Access denied."})"},
      {"/api/reports/999999/download", &kAnn, 404, R"({"error":"Report not found."})"},
      {"/last_report/csv", &kNone, 302, "/no_access?error=brak_uprawnien"},
      {"/last_report/csv", &kAdmin, 404, "No CSV report"},
      {"/last_report/pdf", &kAdmin, 404, "No PDF report"},
      {"/last_report/pdf", &kAnn, 404, "Brak raportu PDF"},
  };
  for (const auto& c : cases) {
    auto r = get(*c.who, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " as " << c.who->value("user", "nobody");
    if (c.status == 302)
      EXPECT_EQ(r->get_header_value("Location"), c.location_or_body) << c.path;
    else
      EXPECT_EQ(r->body, c.location_or_body) << c.path;
  }
  // No report has been filed at this point, so the administrator gets past the rights check and is
  // told there is nothing to send, while a user without the right is redirected before that
  // question arises.
  auto r = post(kAdmin, "/resend_report");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "No report to send.");
  EXPECT_EQ(post(kNone, "/resend_report")->get_header_value("Location"), "/no_access?error=brak_uprawnien");
}

TEST_F(ViewRoutes, OperationsPageAndHistoryRender) {
  auto r = get(kAnn, "/operations");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("ops-initial"), std::string::npos);
  // Numbers that cannot be read fall back to the defaults, 80 and 0, instead of causing an error.
  // A limit of 0 is a valid number and gives an empty list, as the last request of this group
  // shows.
  auto h = get(kAnn, "/api/operations/history?limit=abc&offset=x");
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->body)["limit"], 80);
  EXPECT_EQ(json::parse(h->body)["offset"], 0);
  EXPECT_EQ(json::parse(get(kAnn, "/api/operations/history?limit=0")->body)["jobs"], json::array());
  // A placeholder LOG series: the id and its children have no rows.
  auto d = get(kAnn, "/api/operations/history/job1?children=a,,b,%20a%20,job1");
  // The children hold an empty entry, a padded repeat and the id itself, and none of them has a
  // row. With children given, the answer is still a 200 that describes a log series; the same
  // route without them answers 404 for an unknown id, as in RightsTable.
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200) << d->body;
  const auto v = json::parse(d->body);
  EXPECT_EQ(v["label"], "job1 \u2014 LOG");
  EXPECT_EQ(v["log_ticks"], 4);
  EXPECT_EQ(v["kind"], "plan-log");
}

// Stored jobs carry their server: a user allowed server 1 never sees a job of server 2, on the
// operations page nor through its history API.
TEST_F(ViewRoutes, StoredJobsFollowTheServerAllowList) {
  // Writes the row directly, with the scope as the column the allow list is checked against. The
  // id is part of the label as well, so finding it in the page covers either place where it might
  // be shown.
  auto job = [&](const std::string& id, const std::string& scope) {
    exec("INSERT INTO operation_jobs (id, label, kind, status, message, started_at, finished_at, scope_json) "
         "VALUES ('" + id + "', 'Backup " + id + "', 'backup', 'ok', 'done', 900, 1000, '" + scope + "')");
  };
  job("job-on-one", R"({"server_ids": [1], "database": "shop"})");
  job("job-on-two", R"({"server_ids": [2], "database": "payroll"})");
  // A scope that names no server is hidden from a user with an allow list, since it cannot be
  // shown to belong to an allowed server. Without an allow list it stays visible.
  job("job-on-none", "{}");
  // The inner {1} becomes a JSON array with one number, not a number.
  const json on_1 = {{"user", "ida"}, {"role", "user"}, {"permissions", {{"can_plans", true}, {"allowed_servers", {1}}}}};
  const json all = {{"user", "ida"}, {"role", "user"}, {"permissions", {{"can_plans", true}}}};
  struct Case {
    const char* name;
    const json* session;
    std::vector<std::string> seen, unseen;
  };
  const Case cases[] = {
      {"server 1 only", &on_1, {"job-on-one"}, {"job-on-two", "job-on-none"}},
      {"no allow list", &all, {"job-on-one", "job-on-two", "job-on-none"}, {}},
  };
  for (const auto& c : cases)
    for (const char* route : {"/operations", "/api/operations/history?limit=50"}) {
      // The page embeds jobs of its own and the API lists them separately, so the filter has to
      // hold on both ways out.
      auto r = get(*c.session, route);
      ASSERT_TRUE(r) << c.name;
      ASSERT_EQ(r->status, 200) << c.name << " " << route;
      for (const auto& id : c.seen) EXPECT_NE(r->body.find(id), std::string::npos) << c.name << " " << route << " " << id;
      for (const auto& id : c.unseen) EXPECT_EQ(r->body.find(id), std::string::npos) << c.name << " " << route << " " << id;
    }
}

// The query repeats c1, names an id without a row and lists the parent among its own children.
// Each stored job must count once, or totals, log and details would grow with the way the address
// is written.
TEST_F(ViewRoutes, LogSeriesDetailMergesStoredChildrenOnce) {
  // Every job gets one log line and one detail file named after its id, so the merged lists show
  // which rows were used and in what order. Start is put 5 seconds before the end.
  auto job = [&](const std::string& id, int ok, int errors, const std::string& file, double finished) {
    exec("INSERT INTO operation_jobs (id, label, kind, plan_id, status, message, ok_count, error_count, "
         "started_at, finished_at, log_json, details_json) VALUES ('" + id + "', 'Plan A — LOG', 'plan', 5, 'ok', "
         "'m', " + std::to_string(ok) + ", " + std::to_string(errors) + ", " + std::to_string(finished - 5) + ", " +
         std::to_string(finished) + ", '[\"line " + id + "\"]', '[{\"native_type\": \"log\", \"file\": \"" + file +
         "\"}]')");
  };
  job("p-log-series", 1, 0, "p.trn", 1000);
  job("c1", 1, 0, "c1.trn", 900);
  job("c2", 2, 1, "c2.trn", 800);
  auto r = get(kAnn, "/api/operations/history/p-log-series?children=c1,c2,c1,missing,p-log-series");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto v = json::parse(r->body);
  std::vector<std::string> files;
  // The expected order is the parent first, then the children as the query names them, not sorted
  // by time or id.
  for (const auto& d : v["details"]) files.push_back(d["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"p.trn", "c1.trn", "c2.trn"}));
  EXPECT_EQ(v["log"], json({"line p-log-series", "line c1", "line c2"}));
  // The sum over the three rows: 1 + 1 + 2 = 4 successes and 0 + 0 + 1 = 1 error. Counting the
  // repeated c1 would give 5.
  EXPECT_EQ(v["ok"], 4);
  EXPECT_EQ(v["errors"], 1);
  EXPECT_EQ(v["label"], "Plan A — LOG");
  // The row stores the kind "plan"; the merged series is reported as "plan-log".
  EXPECT_EQ(v["kind"], "plan-log");
}

// A user limited to one server reads that server's history lines only: a line of another
// server, or one that names no server, is never sent; the server field itself is not shown.
TEST_F(ViewRoutes, HistoryLinesFollowTheServerAllowList) {
  // The header names six columns; the seventh value of a line is the server id, and the ledger
  // line has none. The year 2099 keeps the lines clear of the removal of old entries by date.
  write(core::history_path(),
        "Data,Typ,Baza,Plik,Status,Użytkownik\n"
        "2099-01-01 10:00:00,Backup,shop,shop_a.kvz,OK,ann,1\n"
        "2099-01-01 10:01:00,Backup,payroll,payroll_b.kvz,OK,ann,2\n"
        "2099-01-01 10:02:00,Restore,ledger,ledger_c.kvz,OK,ann\n");
  const json on_1 = {{"user", "ida"},
                     {"role", "user"},
                     {"permissions", {{"can_history", true}, {"allowed_servers", {1}}}}};
  // The database list holds "server:database" pairs. Server 1 is allowed but only its database hr,
  // so even the shop line of that server is hidden.
  const json shop_only = {{"user", "ida"},
                          {"role", "user"},
                          {"permissions", {{"can_history", true}, {"allowed_servers", {1}}, {"allowed_databases", {"1:hr"}}}}};
  const json everything = {{"user", "ida"}, {"role", "user"}, {"permissions", {{"can_history", true}}}};
  struct Case {
    const char* name;
    const json* session;
    std::vector<std::string> seen, unseen;
  };
  const Case cases[] = {
      {"server 1 only", &on_1, {"shop_a.kvz"}, {"payroll_b.kvz", "ledger_c.kvz"}},
      {"another database of server 1", &shop_only, {}, {"shop_a.kvz", "payroll_b.kvz", "ledger_c.kvz"}},
      {"no allow list", &everything, {"shop_a.kvz", "payroll_b.kvz", "ledger_c.kvz"}, {}},
  };
  for (const auto& c : cases)
    for (const char* page : {"/history", "/history_html"}) {
      // The page and the CSV download are separate ways to the same lines; a filter on one of them
      // alone would leak through the other.
      auto r = get(*c.session, page);
      ASSERT_TRUE(r) << c.name;
      ASSERT_EQ(r->status, 200) << c.name << " " << page;
      for (const auto& f : c.seen) EXPECT_NE(r->body.find(f), std::string::npos) << c.name << " " << page << " " << f;
      for (const auto& f : c.unseen) EXPECT_EQ(r->body.find(f), std::string::npos) << c.name << " " << page << " " << f;
    }
  // Checked with the user who sees all lines, so the absence of ",ann,1" comes from the dropped
  // field and not from a hidden line.
  auto csv = get(everything, "/history");
  EXPECT_EQ(csv->body.find(",ann,1"), std::string::npos) << "the server field stays inside";
}

// A migration line names two servers and two databases: a user sees it only when the allow lists
// hold the source with its database and the target with its database.
TEST_F(ViewRoutes, MigrationLinesNeedBothServersInTheAllowList) {
  // The seventh field "1;2" holds source and target server, the eighth is the size. The database
  // column names the source, shop, and the file column the target database, shop_copy.
  write(core::history_path(),
        "Data,Typ,Baza,Plik,Status,Użytkownik\n"
        "2099-01-01 10:00:00,Migration,shop,shop_copy,OK,ann,1;2,2048\n");
  // A null second argument leaves the allowed_databases key out altogether, which means no limit
  // by database.
  auto user = [](json allowed_servers, json allowed_databases) {
    json perms = {{"can_history", true}, {"allowed_servers", std::move(allowed_servers)}};
    if (!allowed_databases.is_null()) perms["allowed_databases"] = std::move(allowed_databases);
    return json{{"user", "ida"}, {"role", "user"}, {"permissions", perms}};
  };
  struct Case {
    const char* name;
    json session;
    bool sees;
  };
  // In the swapped case both servers and both database names occur in the lists, but as "2:shop"
  // and "1:shop_copy". The line stays hidden because each server is checked together with its own
  // database.
  const Case cases[] = {
      {"source server only", user({1}, nullptr), false},
      {"target server only", user({2}, nullptr), false},
      {"both servers", user({1, 2}, nullptr), true},
      {"both servers, source database only", user({1, 2}, {"1:shop"}), false},
      {"both servers, both databases", user({1, 2}, {"1:shop", "2:shop_copy"}), true},
      {"both servers, databases swapped", user({1, 2}, {"2:shop", "1:shop_copy"}), false},
      {"no allow list", json{{"user", "ida"}, {"role", "user"}, {"permissions", {{"can_history", true}}}}, true},
  };
  for (const auto& c : cases)
    for (const char* page : {"/history", "/history_html"}) {
      auto r = get(c.session, page);
      ASSERT_TRUE(r) << c.name;
      ASSERT_EQ(r->status, 200) << c.name << " " << page;
      // One comparison covers both outcomes: the target's name must be present exactly when the
      // case says so.
      EXPECT_EQ(r->body.find("shop_copy") != std::string::npos, c.sees) << c.name << " " << page;
    }
}

// The size column: human units in the page's language, bytes in the download, unknown for the
// lines written before sizes were kept (seven or six fields) and for a size that is not a number.
TEST_F(ViewRoutes, HistoryShowsTheSizeInThePageLanguage) {
  // The eighth field is the size in bytes: 1572864 / 1048576 = 1.5, shown as 1.50 MB or, in
  // Polish, 1,50 MB. The Restore line leaves the server empty so that 512 keeps its place. "12abc"
  // counts as unknown and is not read as 12.
  write(core::history_path(),
        "Data,Typ,Baza,Plik,Status,Użytkownik\n"
        "2099-01-01 10:00:00,Backup,shop,shop_a.kvz,OK,ann,1,1572864\n"
        "2099-01-01 10:01:00,Restore,shop,shop_b.kvz,OK,ann,,512\n"
        "2099-01-01 10:02:00,Backup,shop,shop_c.kvz,OK,ann,1\n"
        "2099-01-01 10:03:00,Delete,shop,shop_d.kvz,OK,ann\n"
        "2099-01-01 10:04:00,Backup,shop,shop_e.kvz,OK,ann,1,12abc\n"
        "2099-01-01 10:05:00,Backup,shop\n");
  const json en = {{"user", "admin"}, {"role", "admin"}, {"lang", "en"}};
  const json pl = {{"user", "admin"}, {"role", "admin"}, {"lang", "pl"}};
  struct Case {
    const json* session;
    std::vector<std::string> page_cells, csv_lines;
  };
  // The last English CSV line comes from an entry with only date, type and database: file, status,
  // user and size are filled in as empty cells, which gives the four commas at its end.
  const Case cases[] = {
      {&en,
       {">Size</th>", ">1.50 MB</td>", ">512 B</td>", "data-value=\"\" class=\"text-nowrap text-end\">\u2014</td>"},
       {"Date,Type,Database,File,Status,User,Size (bytes)\r\n", ",shop_a.kvz,OK,ann,1572864\r\n",
        ",shop_b.kvz,OK,ann,512\r\n", ",shop_c.kvz,OK,ann,\r\n", ",shop_d.kvz,OK,ann,\r\n",
        ",shop_e.kvz,OK,ann,\r\n", ",Backup,shop,,,,\r\n"}},
      {&pl,
       {">Rozmiar</th>", ">1,50 MB</td>", ">512 B</td>"},
       {"Data,Typ,Baza,Plik,Status,Użytkownik,Rozmiar (bajty)\r\n", ",shop_a.kvz,OK,ann,1572864\r\n"}},
  };
  for (const auto& c : cases) {
    const auto page = get(*c.session, "/history_html");
    ASSERT_TRUE(page);
    for (const auto& cell : c.page_cells) EXPECT_NE(page->body.find(cell), std::string::npos) << cell;
    const auto csv = get(*c.session, "/history");
    ASSERT_TRUE(csv);
    for (const auto& line : c.csv_lines) EXPECT_NE(csv->body.find(line), std::string::npos) << line << csv->body;
    // Left in place, the server id would stand between user and size and show up as ",1,".
    EXPECT_EQ(csv->body.find(",1,"), std::string::npos) << "the server field stays inside";
  }
  // Every row has as many cells as the header: the short line is padded before its size.
  const auto page = get(en, "/history_html");
  // Cutting at the table body leaves the header row out of the count. If there were no body, find
  // would give npos and substr would throw, which fails the test.
  const std::string tbody = page->body.substr(page->body.find("<tbody>"));
  std::size_t rows = 0, cells = 0;
  for (auto at = tbody.find("<tr>"); at != std::string::npos; at = tbody.find("<tr>", at + 1)) ++rows;
  // The space after "<td" means that only cells with an attribute are counted. Six lines with the
  // seven columns of the header make 42.
  for (auto at = tbody.find("<td "); at != std::string::npos; at = tbody.find("<td ", at + 1)) ++cells;
  EXPECT_EQ(rows, 6u);
  EXPECT_EQ(cells, 6u * 7u);
}

// Each History line says how its run ended and what it was in the reader's language; the file keeps
// its codes. A run with changes opens its record in Operations, where each change names its object.
TEST_F(ViewRoutes, HistorySaysEachOutcomeInTheReadersLanguage) {
  // The ninth field is the job id that leads to the record in Operations. The first id holds a
  // space and an ampersand, so the link is right only if it is percent-encoded, as %20%26. The
  // interrupted line has a server, an empty size and then its job id.
  write(core::history_path(),
        "Data,Typ,Baza,Plik,Status,Użytkownik\n"
        "2099-01-01 10:00:00,Restore,shop,shop_a.kvz,OK,ann,,512\n"
        "2099-01-01 10:01:00,Restore,shop2,shop_a.kvz,WITH_CHANGES,ann,,512,restore-shop2 &x\n"
        "2099-01-01 10:02:00,Backup,shop,-,ERROR,ann\n"
        "2099-01-01 10:03:00,CreateTestDB,shop,shop_test,CANCELLED,ann\n"
        "2099-01-01 10:04:00,TestRestore,shop,-,NO_BACKUP,ann\n"
        "2099-01-01 10:05:00,Rebuild,shop,-,ODD,ann\n"
        "2099-01-01 10:06:00,Restore,shop3,-,INTERRUPTED,ann,1,,restore-cut\n");
  // Kept so that the end of the page checks can show that reading the history translates only the
  // output and leaves the file untouched.
  const std::string stored = brenmoor::util::read_file(core::history_path());
  const json en = {{"user", "admin"}, {"role", "admin"}, {"lang", "en"}};
  const json pl = {{"user", "admin"}, {"role", "admin"}, {"lang", "pl"}};
  struct Case {
    const json* session;
    std::vector<std::string> page, csv;
  };
  // The unknown status ODD and the unknown type Rebuild are shown as they stand instead of being
  // dropped. The filter options keep the stored code as their value and translate only the label,
  // so filtering does not depend on the language.
  const Case cases[] = {
      {&en,
       {">OK</td>", "href=\"/operations?job=restore-shop2%20%26x\" class=\"link-warning\">⚠️ with changes</a>",
        ">Error</td>", ">Stopped</td>", ">No backup</td>", ">ODD</td>", ">Restore</td>", ">Test database</td>",
        ">Test restore</td>", ">Rebuild</td>", "<option value=\"WITH_CHANGES\">⚠️ with changes</option>",
        "href=\"/operations?job=restore-cut\" class=\"link-warning\">Interrupted</a>"},
       {",Restore,shop,shop_a.kvz,OK,ann,512\r\n", ",Restore,shop2,shop_a.kvz,⚠️ with changes,ann,512\r\n",
        ",Backup,shop,-,Error,ann,\r\n", ",Test database,shop,shop_test,Stopped,ann,\r\n",
        ",Test restore,shop,-,No backup,ann,\r\n", ",Rebuild,shop,-,ODD,ann,\r\n", ",Restore,shop3,-,Interrupted,ann,\r\n"}},
      {&pl,
       {">OK</td>", ">⚠️ ze zmianami</a>", ">Błąd</td>", ">Zatrzymano</td>", ">Brak kopii</td>", ">Odtwarzanie</td>",
        ">Kopia zapasowa</td>", ">Baza testowa</td>", "<option value=\"Restore\">Odtwarzanie</option>", ">Przerwano</a>"},
       {",Odtwarzanie,shop2,shop_a.kvz,⚠️ ze zmianami,ann,512\r\n", ",Kopia zapasowa,shop,-,Błąd,ann,\r\n",
        ",Odtwarzanie,shop3,-,Przerwano,ann,\r\n"}},
  };
  for (const auto& c : cases) {
    const auto page = get(*c.session, "/history_html");
    ASSERT_TRUE(page);
    for (const auto& s : c.page) EXPECT_NE(page->body.find(s), std::string::npos) << s;
    const auto csv = get(*c.session, "/history");
    ASSERT_TRUE(csv);
    for (const auto& line : c.csv) EXPECT_NE(csv->body.find(line), std::string::npos) << line << csv->body;
    EXPECT_EQ(csv->body.find("restore-shop2"), std::string::npos) << "the job field stays inside";
    EXPECT_EQ(csv->body.find("restore-cut"), std::string::npos) << "the job field stays inside";
  }
  EXPECT_EQ(brenmoor::util::read_file(core::history_path()), stored);

  // The record the link opens: each change names its object, in the reader's language.
  const json changes = json::array(
      {{{"database", "shop2"},
        {"object", "VIEW v_stock"},
        {"line", 4},
        {"lang", "en"},
        {"text", "Its definer `io`@`%` holds rights on shop but none on shop2; the GRANT that would make it work "
                 "there: GRANT SELECT ON `shop2`.* TO `io`@`%`;"}},
       {{"database", "shop2"},
        {"object", "FUNCTION public.f()"},
        {"lang", "en"},
        {"text", "FUNCTION public.f() is given to tenant"}}});
  // The id has to equal the ninth field of the history line, or the link would lead to no record.
  // The JSON goes into a single-quoted SQL literal as it is, so the texts above must not contain
  // an apostrophe.
  exec("INSERT INTO operation_jobs (id, label, kind, status, message, started_at, finished_at, changes_json) VALUES "
       "('restore-shop2 &x', 'restore:shop2', 'restore', 'ok', '⚠️ Restored', 1, 2, '" + changes.dump() + "')");
  struct Said {
    const json* session;
    std::string first, second;
  };
  // For the first change the object is put in front and the sentence goes on in lower case: "VIEW
  // v_stock: its definer". The second would repeat its object that way, so it gets no prefix. In
  // Polish the first is translated with its names kept, while the second stays as stored.
  const Said said[] = {
      {&en, "VIEW v_stock: its definer `io`@`%` holds rights on shop but none on shop2; the GRANT that would make it "
            "work there: GRANT SELECT ON `shop2`.* TO `io`@`%`;",
       "FUNCTION public.f() is given to tenant"},
      {&pl, "VIEW v_stock: jego definer `io`@`%` ma prawa do shop, ale żadnych do shop2; GRANT, dzięki któremu będzie "
            "tam działać: GRANT SELECT ON `shop2`.* TO `io`@`%`;",
       "FUNCTION public.f() is given to tenant"},
  };
  for (const auto& c : said) {
    const auto d = get(*c.session, "/api/operations/history/restore-shop2%20%26x");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->status, 200) << d->body;
    const auto v = json::parse(d->body);
    // The row's status column says ok; the outcome expected here tells a run with recorded changes
    // apart from a plain success.
    EXPECT_EQ(v["outcome"], "with_changes");
    ASSERT_EQ(v["changes"].size(), 2u) << d->body;
    EXPECT_EQ(v["changes"][0]["said"], c.first);
    EXPECT_EQ(v["changes"][1]["said"], c.second);
  }
}

// The Date filter offers each day once, as the application zone reads the line's time (written in
// this process's clock, here UTC), newest first and in the page language's format; each row is
// matched by that day, never by its raw time with microseconds.
TEST_F(ViewRoutes, HistoryDateFilterOffersDaysInTheApplicationZone) {
  // The stored times have no zone and are read in the process's clock, so the test fixes that
  // clock; on a machine in another zone the expected days would shift.
  brenmoor::testing::ScopedEnv tz({{"TZ", "UTC"}});
  write(core::history_path(),
        "Data,Typ,Baza,Plik,Status,Użytkownik\n"
        "2099-01-01 23:00:00.250000,Backup,shop,a.kvz,OK,ann\n"
        "2099-01-02 03:00:00.123456,Backup,shop,b.kvz,OK,ann\n"
        "2099-01-02 10:00:00,Restore,shop,c.kvz,OK,ann\n"
        "later,Backup,shop,d.kvz,OK,ann\n");
  // New York is five hours behind UTC in January: 2099-01-02 03:00 becomes 22:00 on 01-01, while
  // 10:00 becomes 05:00 and stays on 01-02. Three dated lines therefore give two days to choose
  // from.
  set_app({{"timezone", "America/New_York"}});
  struct Case {
    const json* session;
    std::vector<std::string> shown, absent;
  };
  const json pl = {{"user", "admin"}, {"role", "admin"}, {"lang", "pl"}};
  // The two day options are expected directly next to each other, which proves both the order and
  // that no day appears twice. The English form is day first, so 02/01/2099 is the second of
  // January. "later" is no date and becomes an option of its own.
  const Case cases[] = {
      {&kAdmin,
       {"<option value=\"2099-01-02\">02/01/2099</option><option value=\"2099-01-01\">01/01/2099</option>",
        "<option value=\"later\">later</option>",
        "data-value=\"2099-01-01 23:00:00.250000\" data-filter=\"2099-01-01\"",
        "data-value=\"2099-01-02 03:00:00.123456\" data-filter=\"2099-01-01\"",
        "data-value=\"2099-01-02 10:00:00\" data-filter=\"2099-01-02\"", "data-filter=\"later\""},
       {"<option value=\"2099-01-02 03:00:00.123456\">", "UTC</option>"}},
      {&pl,
       {"<option value=\"2099-01-02\">02.01.2099</option><option value=\"2099-01-01\">01.01.2099</option>"},
       {}},
  };
  for (const auto& c : cases) {
    const auto page = get(*c.session, "/history_html");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    for (const auto& part : c.shown) EXPECT_NE(page->body.find(part), std::string::npos) << part;
    for (const auto& part : c.absent) EXPECT_EQ(page->body.find(part), std::string::npos) << part;
  }
}

// A damaged history file must still give a page with status 200, with the lines that can be shown.
// The later part covers the translated header, the download's treatment of formula cells and a
// file that is gone.
TEST_F(ViewRoutes, HostileHistoryFilesNeverFail) {
  struct Case {
    std::string name, body;
    int rows;
  };
  // Only a date that can be read and is old removes a line: the 2020 entry goes, while the text
  // after it stays, which makes one row. "not a date" and the line with an unclosed quote are
  // kept, giving three rows with the one from 2999.
  const Case cases[] = {
      {"empty", "", 0},
      {"header only", "Data,Typ,Baza,Plik,Status,Użytkownik\n", 0},
      {"bad utf8", "Data,Typ\n2020-01-01 00:00:00,\xFF\xFE\nx,\xC3\n", 1},  // old entry dropped by date
      {"future and junk", "Data,Typ\n2999-01-01 00:00:00,x\nnot a date,y\n\"open quote,z\n", 3},
      {"script cell", "Data,Typ\nx,<script>alert(1)</script>\n", 1},
  };
  for (const auto& c : cases) {
    write(core::history_path(), c.body);
    auto r = get(kAnn, "/history_html");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    // The cell's text may appear in escaped form; what must not appear is the tag itself, which a
    // browser would run.
    EXPECT_EQ(r->body.find("<script>alert"), std::string::npos) << c.name;
    std::size_t n = 0, pos = 0;
    const std::string tbody = r->body.substr(r->body.find("<tbody>"));
    while ((pos = tbody.find("<tr>", pos)) != std::string::npos) ++n, ++pos;
    EXPECT_EQ(n, static_cast<std::size_t>(c.rows)) << c.name;
  }
  // Polish headers from the session language.
  write(core::history_path(), "Data,Typ,Baza,Plik,Status,Użytkownik\n");
  EXPECT_NE(get(kAnn, "/history_html")->body.find("Baza danych"), std::string::npos);
  // The download's header follows the session; the stored one stays Polish.
  EXPECT_EQ(get(kAnn, "/history")->body, "Data,Typ,Baza,Plik,Status,Użytkownik,Rozmiar (bajty)\r\n");
  EXPECT_EQ(get(kAdmin, "/history")->body, "Date,Type,Database,File,Status,User,Size (bytes)\r\n");
  EXPECT_EQ(brenmoor::util::read_file(core::history_path()), "Data,Typ,Baza,Plik,Status,Użytkownik\n");
  // The download guards formula cells.
  write(core::history_path(), "Data,Typ\n2026-01-01 00:00:00,=HYPERLINK(\"x\")\n");
  auto d = get(kAnn, "/history");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  // An apostrophe is put before the leading equals sign so that a spreadsheet takes the cell as
  // text. The cell contains quotes, so it is then enclosed in quotes and the inner ones are
  // doubled.
  EXPECT_NE(d->body.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << d->body;
  fs::remove(core::history_path());
  // Without a file there is nothing to download, but the page still opens; a fresh installation
  // without any history must not look like an error.
  EXPECT_EQ(get(kAnn, "/history")->status, 404);
  EXPECT_EQ(get(kAnn, "/history_html")->status, 200);
}

// Three rules are tested on the same files: a report is served only from the report folder, only
// to its owner or an administrator, and its file name cannot add response headers.
TEST_F(ViewRoutes, ReportDownloadsConfinedOwnedAndHeaderSafe) {
  // The literal is split after the byte order mark on purpose: a hex escape takes in all hex
  // digits that follow, so \xBF would swallow the D and a of Database.
  const auto csv = write(report_folder() / "ann_report.csv", "\xEF\xBB\xBF" "Database,File\r\nshop,\"a,b\"\r\n");
  // The file name holds a quote and a line break. Copied unchanged into Content-Disposition, it
  // would end the header and begin a new one.
  const auto pdf = write(report_folder() / "ann\"\r\nX-Evil: 1.pdf", "%PDF-1.4 test");
  const auto secret = write(root_.path() / "secret.txt", "top secret");
  const int mine = add_report("ann", csv.string(), pdf.string());
  const int nobody = add_report(std::nullopt, csv.string(), pdf.string());
  // The report belongs to Ann, but its files lie outside the report folder. Ownership does not
  // help here, nor does being an administrator: the answer is 404.
  const int escaped = add_report("ann", secret.string(), secret.string());
  // As text this path begins with the report folder and only then climbs two levels to secret.txt,
  // so a plain prefix comparison would accept it. The path has to be resolved first.
  const int dotted = add_report("ann", (report_folder() / ".." / ".." / "secret.txt").string(), "");
  ASSERT_GT(mine, 0);
  const std::string m = std::to_string(mine);
  struct Case {
    std::string path;
    const json* who;
    int status;
  };
  // Bob holds the report right, so his 403 is about ownership alone. The report without an owner
  // is open to the administrator only. Paths outside the folder give 404 rather than 403, the same
  // answer as for an id that does not exist.
  const std::vector<Case> cases = {
      {"/api/reports/" + m + "/download", &kAnn, 200},
      {"/api/reports/" + m + "/download", &kBob, 403},
      {"/api/reports/" + m + "/download?format=csv", &kAdmin, 200},
      {"/api/reports/" + std::to_string(nobody) + "/download", &kAnn, 403},
      {"/api/reports/" + std::to_string(nobody) + "/download", &kAdmin, 200},
      {"/api/reports/" + std::to_string(escaped) + "/download", &kAdmin, 404},
      {"/api/reports/" + std::to_string(escaped) + "/download?format=csv", &kAnn, 404},
      {"/api/reports/" + std::to_string(dotted) + "/download?format=csv", &kAdmin, 404},
      {"/api/reports/-1/download", &kAdmin, 404},
  };
  for (const auto& c : cases) {
    auto r = get(*c.who, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " as " << c.who->value("user", "");
    EXPECT_EQ(r->body.find("top secret"), std::string::npos) << c.path;
  }
  auto r = get(kAnn, "/api/reports/" + m + "/download?format=PDF&inline=TRUE");
  ASSERT_TRUE(r);
  // Format and inline are read without regard to case. The quote, the carriage return and the line
  // feed are taken out of the name, and what remains is one harmless value.
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "inline; filename=\"annX-Evil: 1.pdf\"");
  EXPECT_FALSE(r->has_header("X-Evil"));
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");

  auto p = get(kAnn, "/api/reports/" + m + "/preview");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->status, 200);
  const auto v = json::parse(p->body);
  // The byte order mark is not part of the first header, and the quoted "a,b" stays a single cell.
  EXPECT_EQ(v["headers"], json({"Database", "File"}));
  EXPECT_EQ(v["rows"], json::array({json({"shop", "a,b"})}));
  EXPECT_EQ(v["has_pdf"], true);
  EXPECT_EQ(v["truncated"], false);
  // The preview of a report whose path leads outside still answers with JSON, but with no headers,
  // so nothing of the file is shown.
  EXPECT_EQ(json::parse(get(kAdmin, "/api/reports/" + std::to_string(escaped) + "/preview")->body)["headers"],
            json::array());

  // The list: a user sees only their own reports whatever `user` says.
  auto l = json::parse(get(kBob, "/api/reports?user=ann")->body);
  EXPECT_EQ(l["reports"], json::array());
  l = json::parse(get(kAnn, "/api/reports?limit=9999&offset=-3")->body);
  // Values out of range are brought to the nearest limit: 9999 becomes 500 and -3 becomes 0.
  EXPECT_EQ(l["limit"], 500);
  EXPECT_EQ(l["offset"], 0);
  // Ann owns three of the four inserted reports; the one without an owner is missing from her list
  // and appears only in the administrator's, which counts four.
  EXPECT_EQ(l["reports"].size(), 3u);
  EXPECT_EQ(json::parse(get(kAdmin, "/api/reports")->body)["reports"].size(), 4u);

  // The newest report: the process-wide one for an administrator, the own newest one for a user.
  core::set_last_report_files({{"csv", secret.string()}, {"pdf", pdf.string()}, {"timestamp", "2026-01-01_09-05"}});
  EXPECT_EQ(get(kAdmin, "/last_report/csv")->status, 404);  // outside the report folder
  EXPECT_EQ(get(kAdmin, "/last_report/pdf")->status, 200);
  EXPECT_EQ(get(kBob, "/last_report/pdf")->status, 404);   // bob filed nothing
  EXPECT_EQ(post(kAdmin, "/resend_report")->status, 500);   // one file unusable: nothing mailed
  // A report filed without its PDF: the CSV alone is served and mailed.
  core::set_last_report_files({{"csv", csv.string()}, {"pdf", ""}, {"timestamp", "2026-01-01_09-06"}});
  EXPECT_EQ(get(kAdmin, "/last_report/csv")->status, 200);
  EXPECT_EQ(get(kAdmin, "/last_report/pdf")->status, 404);
  EXPECT_EQ(post(kAdmin, "/resend_report")->get_header_value("Location"), "/dashboard");
}

// A resent report's mail names when the report was filed, in the application zone and the report
// language's format.
TEST_F(ViewRoutes, AResentReportNamesWhenItWasFiledInTheApplicationZone) {
  // The macro declares peer, the mail server used below.
  BRENMOOR_REQUIRE_SMTP(peer);
  const auto csv = write(report_folder() / "r.csv", "Database\r\nshop\r\n");
  const auto pdf = write(report_folder() / "r.pdf", "%PDF-1.4 test");
  // The first time is half an hour after the clocks went back in Warsaw, so 01:30 UTC is 02:30 and
  // not 03:30. In July the difference is two hours, and the fraction of a second is dropped. In
  // New York 03:05 UTC is still the evening before, so the date changes too.
  struct Case {
    const char* zone;
    const char* lang;
    const char* filed_at;
    const char* subject;
  } cases[] = {
      {"Europe/Warsaw", "pl", "2026-10-25 01:30:00+00:00", "[Backup] Raport ponowny – 25.10.2026, 02:30:00"},
      {"Europe/Warsaw", "en", "2026-07-01 10:00:00.250000+00:00", "[Backup] Report sent again – 01/07/2026, 12:00:00"},
      {"America/New_York", "en", "2026-01-05 03:05:00+00:00", "[Backup] Report sent again – 04/01/2026, 22:05:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    // A recipient of its own for each case keeps the earlier mails out of the count of one below.
    const std::string to = mail_reports_to(peer, "resend" + std::to_string(++n));
    set_app({{"timezone", c.zone}, {"report_language", c.lang}});
    // The timestamp is the same in all cases while filed_at changes, so the expected subjects can
    // only come from filed_at. The session is English throughout; the Polish subject follows the
    // report_language setting.
    core::set_last_report_files(
        {{"csv", csv.string()}, {"pdf", pdf.string()}, {"timestamp", "2026-01-01_09-05"}, {"filed_at", c.filed_at}});
    EXPECT_EQ(post(kAdmin, "/resend_report")->get_header_value("Location"), "/dashboard");
    const auto got = messages_to(peer, to);
    ASSERT_EQ(got.size(), 1u);
    const auto mime = parse_mime(got[0]["raw"].get<std::string>());
    EXPECT_EQ(decode_header(mime.headers.at("subject")), c.subject);
  }
}

TEST_F(ViewRoutes, ReportListNamesServersAndRepositoriesWithTheirFallbacks) {
  // Three kinds of name: one to be trimmed, one missing and one that is blank after trimming. The
  // missing name gives "Server 4", the blank one only the id, "5".
  exec("INSERT INTO db_servers (id, name) VALUES (3, ' Produkcja '), (4, NULL), (5, '   ')");
  // Repository 12 has an empty name and falls back to its trimmed path, "/b/c". Repository 13 has
  // neither and becomes "Repo 13".
  exec("INSERT INTO repositories (id, name, path) VALUES (11, 'Archiwum', '/a'), (12, '', ' /b/c '), (13, NULL, NULL)");
  struct Case {
    std::optional<int> server, repo;
    std::optional<std::string> server_name, repo_name;
  };
  const Case cases[] = {
      {3, 11, "Produkcja", "Archiwum"},
      {4, 12, "Server 4", "/b/c"},
      {5, 13, "5", "Repo 13"},       // a blank name gives the id
      {77, 99, "77", "99"},          // deleted rows give the id
      {std::nullopt, 0, std::nullopt, std::nullopt},
  };
  // The list need not come in the order of insertion, so each row is matched to its case by id.
  // The pointers stay valid because the array of cases lives until the end of the test.
  std::map<int, const Case*> by_id;
  for (const auto& c : cases) {
    reports::NewOperationReport r;
    r.operation_type = "backup";
    r.user_name = "ann";
    r.title = "t";
    r.server_id = c.server;
    r.repository_id = c.repo;
    const int id = reports::insert_operation_report(pg_.host, pg_.password, r).value_or(0);
    ASSERT_GT(id, 0);
    by_id[id] = &c;
  }
  const auto list = json::parse(get(kAdmin, "/api/reports")->body)["reports"];
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& r : list) {
    const Case& c = *by_id.at(r["id"].get<int>());
    // contains comes first because r is const, and reading a missing key from a const object is
    // not allowed. A report without a server, or with repository 0, must have no name at all,
    // which nullopt stands for here.
    EXPECT_EQ(r.contains("server_name") ? std::optional<std::string>(r["server_name"]) : std::nullopt, c.server_name);
    EXPECT_EQ(r.contains("repository_name") ? std::optional<std::string>(r["repository_name"]) : std::nullopt,
              c.repo_name);
  }
}

// Adds a repository tree to the web fixture. Folders named server_<id>_<name> carry the server id
// the allow lists are checked against, and the level below is the database; the legacy folder has
// no id.
class ExportRoutes : public ViewRoutes {
 protected:
  void SetUp() override {
    ViewRoutes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = root_.path() / "repo";
    // 2048 bytes make the only file shown as 2 KB; the one-byte files are shown as 0 KB.
    write(repo_ / "server_7_prod" / "shop" / "shop_2026-05-01_02-00-00.kvz", std::string(2048, 'x'));
    // A database folder beginning with an equals sign puts the formula guard to the test in the
    // list of backups as well.
    write(repo_ / "server_7_prod" / "=cmd" / "x_2026-01-01_00-00-00.kvz", "x");
    write(repo_ / "server_9_hr" / "payroll" / "payroll_2026-05-02_02-00-00.kvz", "x");
    write(repo_ / "legacy" / "legacy.sql.gz", "x");
    // Must not appear in any list: its extension is not that of a backup.
    write(repo_ / "legacy" / "notes.txt", "not a backup");
    fs::create_directories(root_.path() / "empty");
    fs::create_directories(core::report_dir());
    add_repo("Main, \"EU\"", repo_.string());
    add_repo("Same folder again", repo_.string() + "/");  // listed once, under the first name
    // This folder is empty, so the repository gives only its "no backups" row, and its name tries
    // to begin a header line of its own.
    add_repo("zz\r\nSet-Cookie: a=b", (root_.path() / "empty").string());
  }
  // Apostrophes are doubled for SQL. The name goes into an E'' literal, in which a backslash
  // begins an escape sequence; the path goes into an ordinary one.
  void add_repo(const std::string& name, const std::string& path) {
    std::string n, p;
    for (char c : name) n += c == '\'' ? std::string("''") : std::string(1, c);
    for (char c : path) p += c == '\'' ? std::string("''") : std::string(1, c);
    exec("INSERT INTO repositories (name, path) VALUES (E'" + n + "', '" + p + "')");
  }
  // The error code keeps a folder that cannot be opened from throwing; the list is then empty.
  std::vector<fs::path> report_dir_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(core::report_dir(), ec)) out.push_back(e.path());
    return out;
  }
  // Splits at CRLF only. Text after the last CRLF is returned with a marker, so a file with bare
  // line feeds or an unfinished last line fails the comparison instead of passing by chance. A
  // proper ending adds no empty entry.
  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
      auto end = body.find("\r\n", pos);
      if (end == std::string::npos) {
        out.push_back("NO CRLF: " + body.substr(pos));
        break;
      }
      out.push_back(body.substr(pos, end - pos));
      pos = end + 2;
    }
    return out;
  }
  fs::path repo_;
};

// Limited by server alone: every database of server 7 is allowed.
const json kCarol = {{"user", "carol"},
                     {"role", "user"},
                     {"permissions", {{"can_backup_restore", true}, {"allowed_servers", {7}}}}};
// Limited by database alone, with no server list: the pair names payroll on server 9.
const json kDave = {{"user", "dave"}, {"role", "user"}, {"permissions", {{"can_backup_restore", true},
                                                                          {"allowed_databases", {"9:payroll"}}}}};

TEST_F(ExportRoutes, CsvFollowsTheAllowListsAndQuotesHostileNames) {
  // The list speaks the report language: the session's (the admin's English, Polish for the others).
  const std::string main = "\"Main, \"\"EU\"\"\"";
  struct Case {
    const json* who;
    bool polish;
    std::vector<std::string> rows;  // after the header and before the evil repository's rows
  };
  // The legacy row has no server id in its path. Carol, limited by server, still sees it; Dave,
  // limited to one database, does not. The second repository with the same folder adds no rows,
  // although its path ends in a slash.
  const Case cases[] = {
      {&kAdmin, false,
       {main + ",legacy,legacy.sql.gz,0 KB", main + ",'=cmd,x_2026-01-01_00-00-00.kvz,0 KB",
        main + ",shop,shop_2026-05-01_02-00-00.kvz,2 KB", main + ",payroll,payroll_2026-05-02_02-00-00.kvz,0 KB"}},
      {&kCarol, true, {main + ",legacy,legacy.sql.gz,0 KB", main + ",'=cmd,x_2026-01-01_00-00-00.kvz,0 KB",
                 main + ",shop,shop_2026-05-01_02-00-00.kvz,2 KB"}},
      {&kDave, true, {main + ",payroll,payroll_2026-05-02_02-00-00.kvz,0 KB"}},
  };
  // Signed in without the backup right: refused (and audited), not an empty list.
  EXPECT_EQ(get(kNone, "/export_backups/csv")->status, 302);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who->value("user", ""));
    auto r = get(*c.who, "/export_backups/csv");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"backup_list.csv\"");
    // The repository name with the line break must stay inside the body and not turn into a
    // cookie.
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    const std::string none = c.polish ? "(brak kopii)" : "(no backups)";
    // A repository without backups still gets a row, with "-" as the database and a text in place
    // of the file. It appears for all three users, whatever their allow lists say.
    const std::string evil = "\"zz\r\nSet-Cookie: a=b\",-," + none + ",0 KB";
    std::vector<std::string> expected{c.polish ? "Repozytorium,Baza,Plik,Rozmiar" : "Repository,Database,File,Size"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    // The last name holds a line break inside its quoted cell: two physical lines.
    expected.push_back("\"zz");
    expected.push_back("Set-Cookie: a=b\",-," + none + ",0 KB");
    EXPECT_EQ(lines(r->body), expected) << r->body;
    // The comparison above sees two separate lines; this one shows that they are joined by the
    // CRLF of the name within one quoted cell.
    EXPECT_NE(r->body.find(evil), std::string::npos);
  }
  auto out = get(json(), "/export_backups/csv");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->get_header_value("Location"), "/");
}

// Carol may see server 7 only, so shop has to be in the PDF and payroll, on server 9, must not.
// The export is repeated to see what is left behind on disk.
TEST_F(ExportRoutes, PdfFollowsTheAllowListsAndKeepsOneCopy) {
  for (int i = 0; i < 3; ++i) {
    auto r = get(kCarol, "/export_backups/pdf");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"backup_list.pdf\"");
    const auto file = write(root_.path() / "got.pdf", r->body);
    // The PDF is turned into text first, because its bytes cannot be searched reliably for words.
    const auto text = brenmoor::reports::testing::run({"pdftotext", "-enc", "UTF-8", file.string(), "-"});
    EXPECT_NE(text.find("shop"), std::string::npos) << text;
    EXPECT_NE(text.find("2026-05-01"), std::string::npos) << text;
    EXPECT_EQ(text.find("payroll"), std::string::npos) << text;
  }
  // Repeated exports leave one copy and no temporary files.
  const auto files = report_dir_files();
  ASSERT_EQ(files.size(), 1u);
  // The copy on disk has a longer name than the download, whose name is always backup_list.pdf
  // here.
  EXPECT_EQ(files[0].filename().string().rfind("backup_list_", 0), 0u);
  EXPECT_EQ(files[0].extension(), ".pdf");
  auto out = get(json(), "/export_backups/pdf");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
}

TEST_F(ExportRoutes, LargeListsAndAnUnreadableRepositoryList) {
  // 300 databases of 10 files each: a CSV row per file, a PDF across pages.
  const fs::path big = root_.path() / "big";
  for (int d = 0; d < 300; ++d)
    for (int f = 0; f < 10; ++f)
      write(big / ("baza_" + std::to_string(1000 + d)) / ("f_2026-03-" + std::to_string(10 + f) + "_00-00-00.kvz"),
            "");
  // Removes the repositories of the fixture, so the row count below comes from the large folder
  // alone.
  exec("DELETE FROM repositories");
  add_repo("Duże", big.string());
  auto csv = get(kAdmin, "/export_backups/csv");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->status, 200);
  // 300 databases with 10 files each make 3000 rows, plus the header.
  EXPECT_EQ(lines(csv->body).size(), 3001u);
  auto pdf = get(kAdmin, "/export_backups/pdf");
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->status, 200);
  const auto file = write(root_.path() / "big.pdf", pdf->body);
  // A lower bound, so that a small change in layout does not break the test, while a list squeezed
  // onto a few pages does.
  EXPECT_GE(brenmoor::reports::testing::pages(file), 8);
  const auto last = brenmoor::reports::testing::run({"pdftotext", "-enc", "UTF-8", file.string(), "-"});
  // baza_1299 is the last database, 1000 + 299; finding it shows that the PDF is not cut off at
  // the end.
  EXPECT_NE(last.find("baza_1299"), std::string::npos);

  // The list cannot be read: the default folder of the settings, still a 200.
  write(root_.path() / "backups" / "srv_db" / "a_2026-01-02_00-00-00.kvz", "x");
  // From here on the database is gone, so this has to stay behind every step that needs it. The
  // session lives in the signed cookie, so the administrator is still recognised.
  take_server_down();
  auto fallback = get(kAdmin, "/export_backups/csv");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 200);
  // The file written above lies in the backup folder of the settings and is listed under the fixed
  // name for it, so a lost database still gives a usable list.
  EXPECT_NE(fallback->body.find("Default (settings),srv_db,a_2026-01-02_00-00-00.kvz,0 KB"), std::string::npos)
      << fallback->body;
  EXPECT_EQ(get(kAdmin, "/export_backups/pdf")->status, 200);
}

}  // namespace
