/*
 * Drives the job routes over real HTTP against a server running in the test process, with jobs
 * stored in the scratch database. Requests carry an encoded session cookie, so the tests can act
 * as an administrator, a limited user or nobody. Because the server shares the process, a test
 * sets up jobs by calling the registry directly, sends a request to /status or /cancel, and then
 * checks both the answer and the registry. The last test adds a worker thread with a child program
 * and follows it from start to recorded cancellation.
 */
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/core/web.h"
#include "app/jobs/routes.h"
#include "pg_fixture.h"
#include "util/subprocess.h"

namespace brenmoor::app::jobs {
namespace {

// The server configuration and the cookies built in headers() must use the same key, or the server
// could not read the sessions.
constexpr const char* kKey = "test-session-key-0123456789";

// Runs the web application on top of the database fixture. The server must start after the
// database is ready and stop before it is taken down, as its handlers use the same registry and
// settings.
class JobRoutesTest : public testing::PgJobsTest {
 protected:
  void SetUp() override {
    PgJobsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before anything is built on the database.
    if (IsSkipped() || HasFatalFailure()) return;
    core::WebConfig cfg;
    cfg.session_key = kKey;
    cfg.templates_dir = ::brenmoor::testing::source_dir() / "templates";
    cfg.static_dir = ::brenmoor::testing::source_dir() / "static";
    app_ = std::make_unique<core::WebApp>(cfg);
    register_routes(app_->routes());
    auto page = [](core::Request&) { return core::html("page"); };
    app_->routes().add("/", {"GET"}, "login", page);
    app_->routes().add("/dashboard", {"GET"}, "dashboard", page);
    app_->routes().add("/operations", {"GET"}, "operations", page);
    // A launch route of the test binary only: takes a slot or refuses with 409.
    app_->routes().add("/test/launch", {"POST"}, "test_launch", [](core::Request& req) {
      // A missing id becomes an empty string, so the request still reaches the registry instead of
      // throwing on an empty optional.
      const std::string id = req.form("id").value_or("");
      if (!_acquire_job(id, "test")) return job_slots_full_response(req);
      return core::json({{"ok", true}, {"job_id", id}});
    });
    // Clients connect to the port returned here, so nothing can be sent before this line.
    port_ = app_->serve_in_background("127.0.0.1", 4);
  }
  void TearDown() override {
    // The server is stopped first so that no handler runs while the registry and database are
    // reset. The pointer is null when SetUp returned early.
    if (app_) app_->stop();
    app_.reset();
    PgJobsTest::TearDown();
  }

  // A null session sends no cookie, which is how the tests act as someone not signed in. The
  // Accept header asks for a JSON answer; without it, /cancel redirects a visitor who is not
  // signed in.
  httplib::Headers headers(const nlohmann::json& session, bool json = true) {
    httplib::Headers h;
    if (!session.is_null()) h.emplace("Cookie", "session=" + core::encode_session(session, kKey));
    if (json) h.emplace("Accept", "application/json");
    return h;
  }
  // The result is empty when no HTTP answer arrived, so callers check it before reading the
  // status. The json flag sets both the Accept header and the body's content type.
  httplib::Result post(const nlohmann::json& session, const std::string& body, bool json = true) {
    httplib::Client c("127.0.0.1", port_);
    return c.Post("/cancel", headers(session, json), body,
                  json ? "application/json" : "application/x-www-form-urlencoded");
  }
  // Reports a missing answer as code -1 with a null value. Parsing runs with exceptions off, so a
  // body that is not JSON gives a discarded value and fails the comparison rather than throwing.
  nlohmann::json get_status(const nlohmann::json& session, int* code = nullptr) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/status", headers(session));
    if (code) *code = r ? r->status : -1;
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  const nlohmann::json admin_ = {{"user", "admin"}, {"role", "admin"}, {"lang", "en"}};
  // This session holds a single right, on plans, and has no server list. It is enough to read
  // /status and to stop a plan job.
  const nlohmann::json viewer_ = {{"user", "ann"}, {"role", "user"}, {"permissions", {{"can_plans", true}}}};
  const nlohmann::json no_right_ = {
      {"user", "bob"}, {"role", "user"}, {"permissions", {{"can_reports", true}}}};
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

TEST_F(JobRoutesTest, StatusAccessAndIdleMessage) {
  int code = 0;
  EXPECT_EQ(get_status(nullptr, &code), (nlohmann::json{{"error", "Not signed in."}}));
  EXPECT_EQ(code, 401);
  EXPECT_EQ(get_status(no_right_, &code), (nlohmann::json{{"error", "Access denied."}}));
  EXPECT_EQ(code, 403);

  // Writes a half-finished state while no job holds a slot. The route must answer with the idle
  // message, progress 0 and an empty log instead of showing these leftovers.
  task_status_set({{"message", "Dumping 40%"}, {"progress", 40}, {"log", {"A", "A", "B", "A"}}});
  nlohmann::json s = get_status(viewer_, &code);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(s["message"], "No active operations.");
  EXPECT_EQ(s["progress"], 0);
  EXPECT_EQ(s["log"], nlohmann::json::array());
  EXPECT_EQ(s["max_concurrent_jobs"], 4);
  EXPECT_EQ(s["jobs"], nlohmann::json::array());

  // A job slot: nothing rewritten, log deduplicated, count from the job list. A run starting on an
  // idle monitor begins its log afresh: the lines before it are not its own.
  ASSERT_TRUE(_acquire_job("j1", "one"));
  EXPECT_EQ(get_status(admin_)["log"], nlohmann::json::array());
  task_status_set({{"message", "Dumping 40%"}, {"progress", 40}, {"log", {"A", "A", "B", "A"}}});
  // Sets a false running flag and a count of 9 against the real state. The answer must still
  // report 1, because the count is taken from the jobs that hold slots.
  task_status_set({{"running", false}, {"active_jobs_count", 9}});
  s = get_status(admin_);
  EXPECT_EQ(s["message"], "Dumping 40%");
  EXPECT_EQ(s["log"], (nlohmann::json{"A", "B", "A"}));
  EXPECT_EQ(s["active_jobs_count"], 1);
  ASSERT_EQ(s["jobs"].size(), 1u);
  EXPECT_EQ(s["jobs"][0]["id"], "j1");
}

TEST_F(JobRoutesTest, CancelAnswers) {
  auto r = post(nullptr, "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(nlohmann::json::parse(r->body), (nlohmann::json{{"error", "Not signed in."}}));
  // The same refusal for a browser: with no Accept header for JSON, the answer is a 302 redirect
  // instead of a 401 body.
  r = post(nullptr, "", false);
  EXPECT_EQ(r->status, 302);
  r = post(no_right_, "{}");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(nlohmann::json::parse(r->body), (nlohmann::json{{"error", "Access denied."}}));

  // Nothing active: flags cleared, no stop recorded.
  task_status_set({{"cancel_requested", true}});
  // With no job running, an unknown id is not an error: the answer is 200 with cancelled set to
  // false. The 404 in the table below needs other jobs to be active.
  r = post(viewer_, R"({"job_id":"ghost"})");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body),
            (nlohmann::json{{"ok", true}, {"cancelled", false}, {"message", "No active operations."}}));
  EXPECT_EQ(task_status_get("cancel_requested"), false);

  // The audit rows counted further down go into this table, so it has to exist before the first
  // accepted stop.
  exec("CREATE TABLE IF NOT EXISTS audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
       "user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT, "
       "success BOOLEAN DEFAULT true)");
  ASSERT_TRUE(_acquire_job("a", "A"));
  ASSERT_TRUE(_acquire_job("c", "C"));
  ASSERT_TRUE(_acquire_job("backup-shop-17", "backup:shop", JobFields{.kind = "backup", .database = "shop"}));
  struct Case {
    const char* name;
    std::string body;
    int status;
    nlohmann::json expected_ids;  // null: not checked
    std::string message;
  };
  // The answer repeats the ids as they were understood: trimmed, without empty parts or
  // duplicates, and with numbers turned into text. The message counts only jobs that run, so "a,
  // b,,c" returns three ids but speaks of 2 jobs. A single id in job_id is merged with the list in
  // job_ids.
  const Case cases[] = {
      {"inactive ids only", R"({"job_ids":"x, y"})", 404, nullptr, "No active operations."},
      {"text list, some active",
       R"({"job_ids":"a, b,,c"})",
       200,
       {"a", "b", "c"},
       "\u26D4\uFE0F Stop request for 2 jobs."},
      // The stop names the job by its database, else its label, never by its id.
      {"duplicates stop once", R"({"job_ids":"a,a"})", 200, {"a"}, "\u26D4\uFE0F Stop request for job: A"},
      {"a job of one database", R"({"job_id":"backup-shop-17"})", 200, {"backup-shop-17"},
       "\u26D4\uFE0F Stop request for job: shop"},
      {"job_id joins list",
       R"({"job_id":"c","job_ids":["a"," c "]})",
       200,
       {"a", "c"},
       "\u26D4\uFE0F Stop request for 2 jobs."},
      {"number in list", R"({"job_ids":[7," a "]})", 200, {"7", "a"}, "\u26D4\uFE0F Stop request for job: A"},
  };
  // The cases share the same three jobs. A stop request marks a job but does not release it, so
  // "a" is still active for the later cases.
  for (const auto& c : cases) {
    r = post(admin_, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    const auto body = nlohmann::json::parse(r->body);
    EXPECT_EQ(body["message"], c.message) << c.name;
    if (!c.expected_ids.is_null()) {
      EXPECT_EQ(body["job_ids"], c.expected_ids) << c.name;
      EXPECT_EQ(body["all"], false) << c.name;
    }
  }
  EXPECT_TRUE(_backup_cancel_requested("a"));
  // The id "b" was named in a request but no such job ran, so no stop may be stored that could hit
  // a later job under that id.
  EXPECT_FALSE(_backup_cancel_requested("b"));
  // Each stop is an audit row under the name of whoever stopped it, naming what was stopped.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'stop' AND user_name = 'admin' AND "
                   "details = 'Stopped backup:shop (job backup-shop-17)' AND success"),
            "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log WHERE action_type = 'stop' AND details LIKE '%(job b)'"), "0")
      << "a job that does not run is not stopped";
  // Stopping jobs by id leaves the monitor's general stop flag down. The request without ids below
  // is what raises it.
  EXPECT_EQ(task_status_get("cancel_requested"), false);

  // No ids while jobs run: stop everything.
  r = post(admin_, "{}");
  const auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["all"], true);
  EXPECT_EQ(body["job_ids"], nlohmann::json::array());
  EXPECT_EQ(body["message"], "\u26D4\uFE0F Stop request \u2013 finishing current operation...");
  EXPECT_EQ(task_status_get("cancel_requested"), true);

  // A body that is not an object: an error answer, not a crash.
  httplib::Client cl("127.0.0.1", port_);
  auto h = headers(admin_);
  h.emplace("X-Requested-With", "XMLHttpRequest");
  auto bad = cl.Post("/cancel", h, "[1]", "application/json");
  EXPECT_EQ(bad->status, 500);
}

// Stopping needs the right of the job's operation and its server in the allow list; /status lists
// only jobs on servers the user may reach.
TEST_F(JobRoutesTest, CancelAndStatusFollowTheJobsRightAndServer) {
  // Two backups on different servers and a plan without a server, so that the right and the server
  // list can each be the reason for a refusal.
  ASSERT_TRUE(_acquire_job("b1", "backup on 1", {.server_id = 1}));
  ASSERT_TRUE(_acquire_job("b2", "backup on 2", {.server_id = 2}));
  ASSERT_TRUE(_acquire_job("p1", "plan", {.kind = "plan", .plan_id = 5}));
  const nlohmann::json dashboard_only = {
      {"user", "dee"}, {"role", "user"}, {"permissions", {{"can_dashboard", true}}}};
  const nlohmann::json backups_on_1 = {
      {"user", "ben"},
      {"role", "user"},
      {"permissions", {{"can_backup_restore", true}, {"allowed_servers", {1}}}}};
  struct Case {
    const char* name;
    nlohmann::json session;
    std::string body;
    int status;
    std::vector<std::string> stopped;  // after this request, in addition to earlier ones
  };
  // Refused requests come first because a stop mark stays once set. One forbidden id refuses the
  // whole request: asking for b1 and b2 must not stop b1 either. Asking for everything, in
  // contrast, is narrowed to the jobs the user may stop, and gives 403 when there are none.
  const Case cases[] = {
      {"dashboard only: one backup", dashboard_only, R"({"job_id":"b1"})", 403, {}},
      {"dashboard only: everything", dashboard_only, "{}", 403, {}},
      {"server outside the list", backups_on_1, R"({"job_id":"b2"})", 403, {}},
      {"plan without the plans right", backups_on_1, R"({"job_id":"p1"})", 403, {}},
      {"one allowed among refused", backups_on_1, R"({"job_ids":["b1","b2"]})", 403, {}},
      {"own backup", backups_on_1, R"({"job_id":"b1"})", 200, {"b1"}},
      {"everything is what the user may stop", backups_on_1, R"({"all":true})", 200, {"b1"}},
  };
  for (const auto& c : cases) {
    auto r = post(c.session, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // All three jobs are checked after each request, so a refusal that had already stopped part of
    // the list would be noticed.
    for (const char* id : {"b1", "b2", "p1"}) {
      const bool expected = std::find(c.stopped.begin(), c.stopped.end(), id) != c.stopped.end();
      EXPECT_EQ(_backup_cancel_requested(id), expected) << c.name << " " << id;
    }
  }
  // The limited user's stop for everything marked b1 alone. Had it raised the general flag, it
  // would have reached past that user's rights.
  EXPECT_EQ(task_status_get("cancel_requested"), false);

  auto ids = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& j : list) out.push_back(j["id"].get<std::string>());
    return out;
  };
  // Seeing and stopping are separate: this session has no server list and sees all three jobs,
  // although it was refused when it tried to stop them.
  EXPECT_EQ(ids(get_status(dashboard_only)["jobs"]), (std::vector<std::string>{"b1", "b2", "p1"}));
  // The plan job names no server: only sessions no allow list limits see it.
  EXPECT_EQ(ids(get_status(backups_on_1)["jobs"]), (std::vector<std::string>{"b1"}));
  // Moves b2 into the history, where the server list must hide it from the limited user just as it
  // did while the job ran.
  _release_job("b2", "ok");
  EXPECT_TRUE(ids(get_status(backups_on_1)["recent_jobs"]).empty());
  EXPECT_EQ(ids(get_status(admin_)["recent_jobs"]), (std::vector<std::string>{"b2"}));
}

// What a user limited to one server may not see is never sent: not the other server's job, not its
// history row, and not the monitor's own line that the other job wrote last.
TEST_F(JobRoutesTest, StatusSendsNothingOfAnotherServersJobs) {
  const nlohmann::json on_1 = {
      {"user", "ben"}, {"role", "user"}, {"permissions", {{"can_backup_restore", true}, {"allowed_servers", {1}}}}};
  // Narrower than the session above: the entry "1:shop" joins a server id and a database name, so
  // only that database on server 1 is open to this user.
  const nlohmann::json shop_on_1 = {
      {"user", "ida"},
      {"role", "user"},
      {"permissions", {{"can_backup_restore", true}, {"allowed_servers", {1}}, {"allowed_databases", {"1:shop"}}}}};
  set_job_concurrency_source_for_tests([] { return std::optional<std::string>("20"); });
  ASSERT_TRUE(_acquire_job("s2", "backup:payroll", {.kind = "backup", .server_id = 2, .database = "payroll"}));
  // The hidden names are planted in the job record, and below in the monitor's message, server
  // name, log and current file, so each of these ways out is covered.
  _touch_job("s2", {.message = "Backup payroll on hr-db", .server_name = "hr-db", .log_line = "dump payroll"});
  task_status_set({{"message", "Backup payroll on hr-db"}, {"server_name", "hr-db"}});
  _append_task_log("dump payroll to server_2_hr/payroll/payroll_2026.kvz");
  task_status_set({{"current_file", "payroll_2026.kvz"}});
  for (const auto* s : {&on_1, &shop_on_1}) {
    // The whole answer is searched as text rather than field by field, so a name that slips into
    // any other field is caught as well.
    const std::string body = get_status(*s).dump();
    for (const char* secret : {"payroll", "hr-db", "s2"})
      EXPECT_EQ(body.find(secret), std::string::npos) << (*s)["user"] << " saw " << secret << ": " << body;
  }
  // Shows that the names really are in the unfiltered answer. Without this the searches above
  // could pass because nothing was there to find.
  EXPECT_NE(get_status(admin_).dump().find("payroll"), std::string::npos);

  struct Case {
    const char* name;
    JobFields fields;
    bool ben, ida;
  };
  // A job is visible when all its servers are allowed and its database is too. The migration runs
  // on server 1 but also involves server 2, so neither user sees it. A job without a database
  // concerns the whole server, which the user limited to "1:shop" may not see, and a job without a
  // server stays hidden from both.
  const Case cases[] = {
      {"own server, own database", {.server_id = 1, .database = "shop"}, true, true},
      {"own server, other database", {.server_id = 1, .database = "hr"}, true, false},
      {"own server, whole server", {.server_id = 1}, true, false},
      {"migration from another server", {.server_id = 1, .other_server_ids = {2}, .database = "shop"}, false, false},
      {"no server named", {.database = "shop"}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    ASSERT_TRUE(_acquire_job(id, c.name, c.fields)) << c.name;
    auto seen = [&](const nlohmann::json& s) {
      const nlohmann::json status = get_status(s);
      for (const auto& j : status["jobs"])
        if (j["id"] == id) return true;
      return false;
    };
    EXPECT_EQ(seen(on_1), c.ben) << c.name;
    EXPECT_EQ(seen(shop_on_1), c.ida) << c.name;
    // The stored row keeps what the job is about, so the history filters it the same way.
    _release_job(id, "ok");
    const auto row = _get_operation_job_from_db(id);
    ASSERT_TRUE(row) << c.name;
    // Rebuilds the metadata from the stored row. The three checks below must agree with what was
    // visible while the job ran, so the servers and the database have to survive the trip through
    // the table.
    const Record meta = _operation_job_row_to_meta(*row);
    EXPECT_EQ(_job_visible_to(on_1, meta), c.ben) << c.name;
    EXPECT_EQ(_job_visible_to(shop_on_1, meta), c.ida) << c.name;
    EXPECT_TRUE(_job_visible_to(admin_, meta)) << c.name;
  }
  set_job_concurrency_source_for_tests(nullptr);
}

// With two slots, the first two launches succeed and the third gets 409. The error text follows
// the language in the session and names the limit.
TEST_F(JobRoutesTest, LaunchRefusedWith409WhenSlotsAreFull) {
  set_job_concurrency_source_for_tests([] { return std::optional<std::string>("2"); });
  httplib::Client c("127.0.0.1", port_);
  const nlohmann::json pl = {{"user", "ann"}, {"role", "admin"}, {"lang", "pl"}};
  std::vector<int> codes;
  for (const char* id : {"l1", "l2", "l3"})
    codes.push_back(
        c.Post("/test/launch", headers(pl), std::string("id=") + id, "application/x-www-form-urlencoded")
            ->status);
  EXPECT_EQ(codes, (std::vector<int>{200, 200, 409}));
  auto r = c.Post("/test/launch", headers(pl), "id=l4", "application/x-www-form-urlencoded");
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"],
            "Osiągnięto limit równoległych zadań (2). Poczekaj na zakończenie bieżącej operacji.");
  // The refused launches l3 and l4 must not have taken or counted a slot.
  EXPECT_EQ(_active_jobs_count(), 2u);
  EXPECT_EQ(get_status(pl)["active_jobs_count"], 2);
}

// An operation driven by a harness: takes a slot, shows progress on /status, is stopped through
// /cancel together with its child program, and lands in operation_jobs as "cancelled".
TEST_F(JobRoutesTest, HarnessOperationIsFollowedStoppedAndRecorded) {
  // The parts add up to 8 + 120 + 2 = 130 characters, above the limit, so the id is shortened. The
  // test therefore also shows that a shortened id works in /cancel and as a database key.
  const std::string id = _job_id_for("harness-", std::string(120, 'd'), "-1");
  ASSERT_LE(id.size(), JOB_ID_MAX);
  // A plan run: the viewer holds the plans right, so may stop it.
  ASSERT_TRUE(_acquire_job(id, "harness", {.kind = "plan"}));
  // Both values pass between the worker and the test thread without a lock, so they are atomic.
  std::atomic<pid_t> child_pid{0};
  std::atomic<bool> stop_answered{false};
  std::thread worker([&] {
    // Declared first in the worker, so it is destroyed last: the job is released after the child
    // has been waited for and the status set, or as an error if something throws.
    JobSlot slot(id);
    util::SubprocessOptions o;
    // The shell ignores TERM, and the sleep it starts inherits that, so a plain request to end is
    // not enough and stopping has to use force. The 60 seconds are longer than the worker's loop,
    // so the child does not end by itself first.
    o.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 60"};
    auto child = util::Subprocess::start(o);
    child_pid = child->pid();
    // Ties the child to the job id, which lets the stop route reach the program and not just set a
    // flag.
    _register_cancelable_proc(child, id);
    const auto stop = cancel_check_for(id);
    // Bounded at 600 rounds of 20 ms, about 12 seconds, so a stop that never arrives cannot hang
    // the test. Progress is held at 99 because the job is not finished.
    for (int i = 1; i <= 600 && !stop(); ++i) {
      _touch_job(id, {.message = "working", .progress = std::min(i, 99), .log_line = "step"});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Waiting also reaps the child. A killed but unreaped process still owns its pid and would
    // make the kill check at the end fail.
    child->wait(std::chrono::seconds(5));
    _unregister_cancelable_proc(child, id);
    // The stop route writes its acknowledgement after killing the child; the job's own outcome
    // comes after it, as in a real operation that still cleans up.
    for (int i = 0; i < 500 && !stop_answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop()) {
      _mark_cancelled_ui();
      // Without this call the guard would record the job as an error.
      slot.set_status("cancelled");
    } else {
      slot.set_status("ok");
    }
  });

  nlohmann::json s;
  // Polls for up to about 2 seconds, since the worker may not have written its first progress yet.
  for (int i = 0; i < 100; ++i) {
    s = get_status(viewer_);
    if (!s["jobs"].empty() && s["jobs"][0]["progress"].get<int>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(s["jobs"].size(), 1u);
  EXPECT_EQ(s["running"], true);
  EXPECT_GT(s["jobs"][0]["progress"].get<int>(), 0);

  auto r = post(viewer_, nlohmann::json{{"job_id", id}}.dump());
  // Lets the worker go on to its closing message; until then it waits for at most about 5 seconds.
  stop_answered = true;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  worker.join();
  // Signal 0 sends nothing and only asks whether the pid exists, so a nonzero result means the
  // process is gone.
  EXPECT_NE(::kill(child_pid.load(), 0), 0);  // stopped and reaped

  // The worker has been joined, so its slot guard has already run and the stored status is the
  // final one.
  EXPECT_EQ(scalar("SELECT status FROM operation_jobs WHERE id = '" + id + "'"), "cancelled");
  s = get_status(viewer_);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["recent_jobs"][0]["status"], "cancelled");
  // The job's own last message (the stop acknowledgement) is what the monitor keeps.
  EXPECT_TRUE(s["message"].get<std::string>().starts_with("\u26D4\uFE0F ")) << s["message"];
  EXPECT_EQ(s["error"], true);
}

}  // namespace
}  // namespace brenmoor::app::jobs
