// How a plan run ended, said in one word on every record of it: its job, its mail's Status line in
// the report's language and its audit row, for runs that succeeded, failed a database or were stopped.
#include "plan_engine_fixture.h"

namespace {

using namespace brenmoor::plan_engine_testing;

// How a plan run ended is said in one word wherever it is shown: its job's outcome, the Status line
// of its mail in the report's language and its audit row; a run with a failed database is an Error
// everywhere, a stopped one Stopped.
TEST_F(PlanEngine, EveryRecordOfAPlanRunSaysHowItEnded) {
  BRENMOOR_REQUIRE_PG(pg);
  BRENMOOR_REQUIRE_SMTP(peer);
  t::ScratchPgDatabase a(pg);
  a.exec(kPgSeed);
  add_server(7, "pg", "postgres", pg);
  struct Case {
    const char* what;
    std::string scope, lang;
    bool stop;
    std::string outcome, status_line, audit;  // status_line empty: no mail
    bool audit_success;
  };
  const std::string good = "[\"7:" + a.name() + "\"]", one_lost = "[\"7:" + a.name() + "\", \"7:lost_db_x\"]";
  const Case cases[] = {
      {"ok", good, "en", false, "ok", "Status: OK\n", "OK (OK: 1, errors: 0)", true},
      {"ok", good, "pl", false, "ok", "Status: OK\n", "OK (OK: 1, errors: 0)", true},
      {"a database failed", one_lost, "en", false, "error", "Status: Error\n", "Error (OK: 1, errors: 1)",
       false},
      {"a database failed", one_lost, "pl", false, "error", "Status: Błąd\n", "Error (OK: 1, errors: 1)",
       false},
      {"stopped after a database", one_lost, "en", true, "cancelled", "Status: Stopped\n",
       "Stopped (OK: 1, errors: 0)", false},
      {"stopped after a database", one_lost, "pl", true, "cancelled", "Status: Zatrzymano\n",
       "Stopped (OK: 1, errors: 0)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.lang);
    set_app({{"report_language", c.lang}});
    const std::string to = mail_reports_to(peer, std::string("outcome_") + c.lang);
    plans::reset_plan_engine_hooks_for_tests();
    plans::plan_engine_hooks().clear_delay_sec = 0.05;
    if (c.stop) {
      auto real = plans::plan_engine_hooks().backup;
      plans::plan_engine_hooks().backup = [real](const std::string& db, const std::string& user,
                                                 std::optional<long long> sid, std::optional<long long> rid,
                                                 const std::function<void(int, const std::string&)>& progress,
                                                 const std::string& job) {
        auto r = real(db, user, sid, rid, progress, job);
        jobs::_request_job_cancel({job});
        return r;
      };
    }
    const long long id = add_plan("[7]", "[1]", c.scope);
    ASSERT_TRUE(plans::execute_plan_internal(id, "ola"));
    wait_run(id);
    const auto job = last_job();
    const std::string job_id = job.value("id", "");
    EXPECT_EQ(jobs::_job_public_view(job_id, job, std::nullopt, true)["outcome"], c.outcome) << job.dump();
    const auto mails = mails_naming(peer, to, "'nightly'");
    if (c.status_line.empty()) {
      EXPECT_TRUE(mails.empty());
    } else {
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_NE(mails[0].second.find(c.status_line), std::string::npos) << mails[0].second;
    }
    EXPECT_EQ(
        scalar("SELECT details || '|' || success FROM audit_log WHERE action_type = 'plan_run' ORDER BY id "
               "DESC LIMIT 1"),
        "Plan run ended: " + std::to_string(id) + " ('nightly'): " + c.audit + "|" +
            (c.audit_success ? "true" : "false"));
  }
  plans::reset_plan_engine_hooks_for_tests();
  set_app({{"report_language", "en"}});
}

}  // namespace
