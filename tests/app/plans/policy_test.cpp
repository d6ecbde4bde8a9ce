// The native backup policy document: payload parse, triggers, summary, due actions, FULL gate,
// per-database proof, back-off of a failing FULL and the action state.
#include <gtest/gtest.h>

#include <set>

#include "app/plans/schedule/policy.h"
#include "base/translations.h"
#include "plans_test_util.h"

namespace brenmoor::app::plans::testing {
namespace {

using nlohmann::json;

// Wraps a policy under the key the parser reads. payload(nullptr) keeps the key with a null value,
// while a bare json::object() has no such key at all; both mean that no policy was sent, so the
// refusal table needs the two forms.
json payload(json native_policy) { return json{{"native_policy", std::move(native_policy)}}; }

// The messages are compared word for word, so a reworded text fails here. The last row pins the
// order of the checks: with DIFF and LOG both malformed, the DIFF message is the one returned. An
// empty policy is refused for its missing FULL, yet an empty FULL object is enough to pass, as the
// next test shows.
TEST(ParseNativePolicy, Refusals) {
  struct Case {
    json data;
    // nullopt does not promise a document: the first two rows expect neither an error nor a
    // document, so a caller has to look at both members of the result.
    std::optional<std::string> error;  // English text
  };
  const Case cases[] = {
      {json::object(), std::nullopt},
      {payload(nullptr), std::nullopt},
      {payload(json::array()),
       "Could not save the backup policy. Check the schedule settings and try again."},
      {payload("x"), "Could not save the backup policy. Check the schedule settings and try again."},
      {payload(json::object()), "The backup policy needs a FULL schedule (daily, weekly or monthly)."},
      {payload({{"full", {{"schedule", "interval"}}}}),
       "The FULL schedule must be daily, weekly or monthly (not LOG-only)."},
      {payload({{"full", json::object()}, {"diff", true}}),
       "Invalid differential (DIFF) settings in the backup policy."},
      {payload({{"full", json::object()}, {"diff", 0}}),
       "Invalid differential (DIFF) settings in the backup policy."},
      {payload({{"full", json::object()}, {"diff", "x"}}),
       "Invalid differential (DIFF) settings in the backup policy."},
      {payload({{"full", json::object()}, {"diff", {{"schedule", "hourly"}}}}),
       "The DIFF schedule must be daily, weekly, monthly, or every N hours."},
      {payload({{"full", json::object()}, {"log", 5}}),
       "Invalid transaction-log (LOG) settings in the backup policy."},
      {payload({{"full", json::object()}, {"diff", true}, {"log", 5}}),
       "Invalid differential (DIFF) settings in the backup policy."},
  };
  for (const auto& c : cases) {
    const auto r = _parse_native_policy(c.data, "en");
    EXPECT_EQ(r.error, c.error) << c.data.dump();
    // contains() has to come first, because operator[] on a const json with an absent key is
    // undefined behaviour. The condition covers refused payloads and payloads that carry no
    // policy.
    if (c.error || !c.data.contains("native_policy") || c.data["native_policy"].is_null()) {
      EXPECT_FALSE(r.document) << c.data.dump();
    }
  }
  // The lookup key passed to get_text differs from the English text expected in the table above,
  // so the key cannot be used as the English message. Comparing through get_text keeps the Polish
  // wording out of this test.
  EXPECT_EQ(_parse_native_policy(payload(json::object()), "pl").error,
            base::get_text("pl", "Native policy requires a FULL schedule (daily/weekly/monthly)."));
}

// Each row checks one spot of the normalised document by JSON pointer, so defaults can be tested
// one at a time without spelling out the whole document.
TEST(ParseNativePolicy, Documents) {
  struct Case {
    json native_policy;
    const char* path;
    json expected;
  };
  // Values are repaired here, not refused. For DIFF, interval_hours 0 gives way to
  // schedule_interval_hours 3, stored as 3 * 60 = 180 minutes; 48 hours would be 2880 minutes and
  // is cut to 1440; -5 is raised to 1 and "abc" becomes 6. For LOG, 0 becomes the default 15 while
  // 1 is kept, and a "daily" schedule is turned into "interval".
  const Case cases[] = {
      {{{"full", json::object()}},
       "/full",
       {{"schedule", "daily"},
        {"schedule_time", "02:00"},
        {"schedule_weekday", nullptr},
        {"schedule_day", nullptr}}},
      {{{"full", {{"schedule", " Weekly "}, {"schedule_weekday", 3}}}}, "/full/schedule", "weekly"},
      {{{"full", {{"schedule", " Weekly "}, {"schedule_weekday", 3}}}}, "/full/schedule_weekday", 3},
      {{{"full", json::object()}, {"diff", nullptr}}, "/diff", nullptr},
      {{{"full", json::object()}, {"diff", false}}, "/diff", nullptr},
      {{{"full", json::object()}, {"diff", json::object()}}, "/diff/schedule_time", "14:00"},
      {{{"full", json::object()},
        {"diff", {{"schedule", "interval"}, {"interval_hours", 0}, {"schedule_interval_hours", 3}}}},
       "/diff",
       {{"schedule", "interval"}, {"schedule_interval_minutes", 180}, {"interval_hours", 3}}},
      {{{"full", json::object()}, {"diff", {{"schedule", "interval"}, {"interval_hours", 48}}}},
       "/diff/schedule_interval_minutes",
       1440},
      {{{"full", json::object()}, {"diff", {{"schedule", "interval"}, {"interval_hours", -5}}}},
       "/diff/interval_hours",
       1},
      {{{"full", json::object()}, {"diff", {{"schedule", "interval"}, {"interval_hours", "abc"}}}},
       "/diff/interval_hours",
       6},
      {{{"full", json::object()}, {"log", json::object()}},
       "/log",
       {{"schedule", "interval"}, {"schedule_interval_minutes", 15}}},
      {{{"full", json::object()}, {"log", {{"schedule_interval_minutes", 0}}}},
       "/log/schedule_interval_minutes",
       15},
      {{{"full", json::object()}, {"log", {{"schedule_interval_minutes", "2"}}}},
       "/log/schedule_interval_minutes",
       2},
      {{{"full", json::object()}, {"log", {{"schedule_interval_minutes", 1}}}},
       "/log/schedule_interval_minutes",
       1},
      {{{"full", json::object()}, {"log", {{"schedule_interval_minutes", 5000}}}},
       "/log/schedule_interval_minutes",
       1440},
      {{{"full", json::object()}, {"log", {{"schedule", "daily"}}}}, "/log/schedule", "interval"},
      {{{"full", json::object()}},
       "/actions_state",
       {{"full", json::object()}, {"diff", json::object()}, {"log", json::object()}}},
      {{{"full", json::object()}},
       "/notify",
       {{"full_success", true}, {"diff_success", true}, {"errors", true}, {"gotify", false}}},
      {{{"full", json::object()}}, "/version", 1},
  };
  for (const auto& c : cases) {
    const auto r = _parse_native_policy(payload(c.native_policy), "en");
    // ASSERT, not EXPECT, because the next check dereferences the optional.
    ASSERT_TRUE(r.document) << c.native_policy.dump();
    // at() throws when the path is absent, so a row expecting nullptr proves that the key is
    // present with a null value.
    EXPECT_EQ(r.document->at(json::json_pointer(c.path)), c.expected)
        << c.native_policy.dump() << " " << c.path;
  }
}

// Only the shape is judged, not the digits: "ab:cd" passes, whereas "0930" and "7:5" fall back to
// the default. Seconds are cut off and blanks trimmed, but "7:30" gets no leading zero. Even the
// number 930 yields the default, since a time must be text.
TEST(PolicyTime, NormalisedTimeOfDay) {
  const std::pair<json, const char*> cases[] = {
      {"7:30", "7:30"},  {"23:59:59", "23:59"}, {" 03:30 ", "03:30"}, {"10:15:59", "10:15"},
      {"0930", "02:00"}, {"930", "02:00"},      {"7:5", "02:00"},     {"   ", "02:00"},
      {930, "02:00"},    {"", "02:00"},         {"ab:cd", "ab:cd"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(_time(v, "02:00"), expected) << v.dump();
}

// The pair is the schedule type and its schedule string, the same two values that should_run_plan
// takes. LOG comes out as an interval whatever its spec says. Hours become minutes, 6 giving 360,
// and 48 is capped at 1440. An unreadable hour count gives 60 minutes here, although the parser
// stores 6 hours for one. An unknown type or a spec that is no object gives an empty pair.
TEST(PolicyActionSchedule, TriggersAsScheduleStrings) {
  using R = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    const char* action;
    json spec;
    R expected;
  };
  const Case cases[] = {
      {"log", {{"schedule", "daily"}}, {"interval", "INTERVAL:15"}},
      {"diff", {{"schedule", "interval"}, {"interval_hours", 6}}, {"interval", "INTERVAL:360"}},
      {"diff", {{"schedule", "interval"}, {"interval_hours", 48}}, {"interval", "INTERVAL:1440"}},
      {"diff", {{"schedule", "interval"}, {"interval_hours", "x"}}, {"interval", "INTERVAL:60"}},
      {"full", {{"schedule", "daily"}, {"schedule_time", "02:30"}}, {"daily", "30 2 * * *"}},
      {"full",
       {{"schedule", "weekly"}, {"schedule_time", "03:00"}, {"schedule_weekday", 6}},
       {"weekly", "0 3 * * 6"}},
      {"full", {{"schedule", "monthly"}}, {"monthly", "0 2 1 * *"}},
      {"full", {{"schedule", "yearly"}}, {std::nullopt, std::nullopt}},
      {"full", "daily", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_policy_action_schedule(c.action, c.spec), c.expected) << c.spec.dump();
}

TEST(PolicySummary, PlansListText) {
  const json full_diff_log = {{"full", {{"schedule", "daily"}, {"schedule_time", "02:00"}}},
                              {"diff", {{"schedule", "interval"}, {"interval_hours", 6}}},
                              {"log", {{"schedule", "interval"}, {"schedule_interval_minutes", 15}}}};
  // The two escaped bytes are the UTF-8 middle dot. The space after them ends the hex escape; a D
  // directly behind it would be read as another hex digit.
  EXPECT_EQ(_policy_schedule_summary(full_diff_log, "en"),
            "FULL: Daily 02:00 \xC2\xB7 DIFF every 6h \xC2\xB7 LOG every 15 min");
  // rfind with position 0 serves as a starts-with test, which leaves the Polish wording of the
  // DIFF and LOG parts open.
  EXPECT_EQ(_policy_schedule_summary(full_diff_log, "pl").rfind("FULL: Codziennie 02:00 \xC2\xB7 ", 0), 0u);
  EXPECT_EQ(_policy_schedule_summary({{"full", {{"schedule", "weekly"}, {"schedule_time", "02:00"}}}}, "en"),
            "FULL: Weekly 02:00");
  // A DIFF tied to a time of day takes a longer label than the interval form, and without a time
  // of its own it shows the DIFF default 14:00, not the 02:00 of FULL.
  EXPECT_EQ(_policy_schedule_summary({{"full", {{"schedule", "weekly"}, {"schedule_time", "02:00"}}},
                                      {"diff", {{"schedule", "daily"}}}},
                                     "en"),
            "FULL: Weekly 02:00 \xC2\xB7 differential (DIFF): Daily 14:00");
  // Minutes are shown as whole hours, so 90 appears as 1h. The absent FULL and LOG leave no empty
  // part or separator behind.
  EXPECT_EQ(_policy_schedule_summary(
                {{"diff", {{"schedule", "interval"}, {"schedule_interval_minutes", 90}}}}, "en"),
            "DIFF every 1h");
  // With no action to list, the general title stands in. The same goes for a value that is not an
  // object, and the call without a language gives the English text.
  EXPECT_EQ(_policy_schedule_summary(json::object(), "en"), "Backup policy (FULL + DIFF + LOG)");
  EXPECT_EQ(_policy_schedule_summary("x"), "Backup policy (FULL + DIFF + LOG)");
}

// The stored value may be JSON text or an already parsed value, and emptiness depends on which:
// the text "{}" loads as an empty policy, while a parsed empty object counts as no policy. Valid
// JSON that is not an object, such as [1, 2], is treated like unreadable text: no policy and no
// exception.
TEST(LoadNativePolicy, StoredValues) {
  EXPECT_FALSE(_load_plan_native_policy(json("")));
  EXPECT_FALSE(_load_plan_native_policy(json(nullptr)));
  EXPECT_EQ(_load_plan_native_policy(json("{}")), json::object());
  EXPECT_FALSE(_load_plan_native_policy(json::object()));
  EXPECT_FALSE(_load_plan_native_policy(json("[1, 2]")));
  EXPECT_FALSE(_load_plan_native_policy(json("not json")));
  EXPECT_EQ(_load_plan_native_policy(json({{"a", 1}})), json({{"a", 1}}));
  EXPECT_FALSE(_load_plan_native_policy(std::optional<std::string>{}));
}

// Either timestamp in the FULL state is proof on its own, so a state holding just last_run_at
// still counts. A malformed state entry counts as no proof and does not throw.
TEST(PolicyOwnFull, AndNeedsChain) {
  EXPECT_TRUE(
      _policy_own_full_done({{"actions_state", {{"full", {{"last_ok_at", "2024-05-01T02:00:07+00:00"}}}}}}));
  EXPECT_TRUE(
      _policy_own_full_done({{"actions_state", {{"full", {{"last_run_at", "2024-05-01T02:00:07+00:00"}}}}}}));
  EXPECT_FALSE(_policy_own_full_done({{"actions_state", json::object()}}));
  EXPECT_FALSE(_policy_own_full_done(json::object()));
  EXPECT_FALSE(_policy_own_full_done({{"actions_state", {{"full", "x"}}}}));
  // A chain is needed as soon as the list holds LOG or DIFF, even next to a FULL; a lone FULL or
  // an empty list needs none.
  EXPECT_FALSE(needs_chain({"full"}));
  EXPECT_FALSE(needs_chain({}));
  EXPECT_TRUE(needs_chain({"log"}));
  EXPECT_TRUE(needs_chain({"full", "diff"}));
}

// A catalogue of native FULLs by (server, database), counting the look-ups.
struct FakeCatalogue {
  std::set<std::pair<long long, std::string>> fulls;
  // mutable because lookup() is const, and its lambda therefore sees a const catalogue, yet still
  // has to count.
  mutable int lookups = 0;
  // The returned function captures this, so the catalogue must outlive it. Later changes to the
  // set are seen by functions handed out earlier.
  FullLookup lookup() const {
    return [this](long long sid, const std::string& db) {
      ++lookups;
      return fulls.count({sid, db}) > 0;
    };
  }
};

// A policy whose own FULL has succeeded. With it the gate's answer depends on the per-database
// proof alone; with an empty policy the FULL is added whatever the catalogue holds.
const json kOwnFullDone = {{"full", {{"schedule", "daily"}}},
                           {"actions_state", {{"full", {{"last_ok_at", "2024-05-01T02:00:07+00:00"}}}}}};
// A fixed instant for the gate calls. It decides nothing in these tables, because their policies
// record no failed FULL and so have no back-off.
const SysMicros kNow(civil_micros(2025, 5, 1, 12, 0));

// LOG and DIFF pass alone only if the policy's own FULL is done and every pair has a FULL. One
// unproven database, here hr beside sales, or an empty pair list is enough to put FULL in front.
// When FULL is added or moved, it leads and the rest follow; with the proof complete the caller's
// order stays, as in log, diff.
TEST(FullGate, Table) {
  FakeCatalogue cat;
  cat.fulls = {{3, "sales"}};
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    V actions;
    std::vector<DbPair> pairs;
    json policy;
    V expected;
  };
  const std::vector<DbPair> sales{{3, "sales"}};
  const Case cases[] = {
      {"nothing", {}, sales, json::object(), {}},
      {"full alone", {"full"}, sales, json::object(), {"full"}},
      {"log without own full", {"log"}, sales, json::object(), {"full", "log"}},
      {"order without own full", {"diff", "full", "log"}, sales, json::object(), {"full", "diff", "log"}},
      {"unknown action dropped", {"weekly", "diff"}, sales, kOwnFullDone, {"diff"}},
      {"own full and artefact", {"log", "diff"}, sales, kOwnFullDone, {"log", "diff"}},
      {"own full, no artefact", {"log"}, {{3, "hr"}}, kOwnFullDone, {"full", "log"}},
      {"one database lacks its FULL", {"log"}, {{3, "sales"}, {3, "hr"}}, kOwnFullDone, {"full", "log"}},
      {"scheduler's any-proof", {"log"}, {{3, "__any__"}}, kOwnFullDone, {"log"}},
      {"server without any FULL", {"log"}, {{3, std::nullopt}}, kOwnFullDone, {"full", "log"}},
      {"no pairs", {"log"}, {}, kOwnFullDone, {"full", "log"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_policy_gate_actions_on_full(c.actions, c.pairs, c.policy, cat.lookup(), kNow), c.expected)
        << c.what;
}

TEST(FullGate, NoLookupWithoutAChainAction) {
  FakeCatalogue cat;
  // Called for its effect on the counter; the returned list is not of interest here.
  _policy_gate_actions_on_full({"full"}, {{3, "sales"}}, json::object(), cat.lookup(), kNow);
  EXPECT_EQ(cat.lookups, 0);
  // The "__any__" name is accepted without asking the catalogue, which is empty here and would
  // have said no.
  EXPECT_TRUE(_policy_any_native_full({{3, "__any__"}}, cat.lookup()));
  // A pair without a server id cannot be looked up, so it is no proof, and the counter below must
  // still read 0.
  EXPECT_FALSE(_policy_any_native_full({{std::nullopt, std::string("sales")}}, cat.lookup()));
  EXPECT_EQ(cat.lookups, 0);
}

TEST(FullGate, FailingLookupCountsAsNoFull) {
  // The explicit bool return type is needed: a body that only throws would deduce void and not fit
  // a lookup that yields bool.
  const FullLookup throws = [](long long, const std::string&) -> bool { throw std::runtime_error("down"); };
  // The exception stays inside the check. An unreachable catalogue thus leads the gate to ask for
  // a FULL and does not abort the run.
  EXPECT_FALSE(_policy_any_native_full({{3, "sales"}}, throws));
}

TEST(FullBackoff, AFailingFullIsNotRetriedAtEveryLogTick) {
  FakeCatalogue cat;  // no FULL anywhere
  const std::vector<DbPair> pairs{{3, "sales"}};
  json policy = {{"full", {{"schedule", "daily"}}}, {"log", {{"schedule", "interval"}}}};
  const SysMicros t0(civil_micros(2025, 5, 1, 2, 0));
  // First failure: 15 minutes.
  policy = _record_policy_full_outcome(policy, false, t0);
  EXPECT_EQ(policy_full_backoff_until(policy), t0 + std::chrono::minutes(15));
  // At 02:05 the FULL is still held back until 02:15, so LOG goes out alone although no FULL is
  // proven.
  EXPECT_EQ(_policy_gate_actions_on_full({"log"}, pairs, policy, cat.lookup(), t0 + std::chrono::minutes(5)),
            std::vector<std::string>{"log"});
  // The end of the back-off is exclusive: exactly at 02:15 the FULL is asked for again. The extra
  // parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(_policy_gate_actions_on_full({"log"}, pairs, policy, cat.lookup(), t0 + std::chrono::minutes(15)),
            (std::vector<std::string>{"full", "log"}));
  // Doubling: 30 min, 60 min, ... never beyond the FULL's own period (a day).
  const SysMicros t1 = t0 + std::chrono::minutes(15);
  policy = _record_policy_full_outcome(policy, false, t1);
  EXPECT_EQ(policy_full_backoff_until(policy), t1 + std::chrono::minutes(30));
  // This makes twelve failures in a row. Uncapped, 15 minutes doubled eleven times would be 30720
  // minutes; the daily schedule limits it to 1440 and the weekly one below to 10080.
  for (int i = 0; i < 10; ++i) policy = _record_policy_full_outcome(policy, false, t1);
  EXPECT_EQ(policy_full_backoff_until(policy), t1 + std::chrono::hours(24));
  // Only the schedule changes and the recorded failures stay, so this shows that the end of the
  // back-off is worked out on each call from the current FULL schedule, not stored with the
  // failure.
  json weekly = policy;
  weekly["full"]["schedule"] = "weekly";
  EXPECT_EQ(policy_full_backoff_until(weekly), t1 + std::chrono::hours(24 * 7));
  // The FULL's own due time is never held back; success clears the back-off.
  EXPECT_EQ(_policy_gate_actions_on_full({"full", "log"}, pairs, policy, cat.lookup(), t1),
            (std::vector<std::string>{"full", "log"}));
  // Success must do both: remove the failure count, so that a later failure starts again at 15
  // minutes, and leave the stamp that proves the policy's own FULL.
  policy = _record_policy_full_outcome(policy, true, t1);
  EXPECT_FALSE(policy_full_backoff_until(policy));
  EXPECT_TRUE(_policy_own_full_done(policy));
  EXPECT_FALSE(policy["actions_state"]["full"].contains("failed_count"));
}

TEST(TouchActionState, CopiesAndStamps) {
  const json policy = {{"full", {{"schedule", "daily"}}},
                       {"actions_state", {{"log", {{"schedule_slot_key", "k"}}}}}};
  const json before = policy;
  // The extra microseconds show that the stored stamp is cut to whole seconds.
  const SysMicros at(civil_micros(2024, 5, 1, 2, 0, 7) + std::chrono::microseconds(123456));
  // An empty slot key must not wipe the stored "k"; otherwise a run without a slot would forget
  // which slot was claimed last.
  const json touched = _touch_policy_action_state(policy, "log", std::string(""), true, at);
  EXPECT_EQ(policy, before);
  EXPECT_EQ(touched["actions_state"]["log"]["schedule_slot_key"], "k");
  EXPECT_EQ(touched["actions_state"]["log"]["last_run_at"], "2024-05-01T02:00:07+00:00");
  // A null policy starts as an empty document. Without the run flag only the key is written, so
  // claiming a slot does not look like a run.
  const json keyed = _touch_policy_action_state(json(nullptr), "full", std::string("daily:2024-05-01T02:00"));
  EXPECT_EQ(keyed, json({{"actions_state", {{"full", {{"schedule_slot_key", "daily:2024-05-01T02:00"}}}}}}));
}

TEST(DbPairs, ExplicitListsWithoutTheDatabase) {
  const auto servers = plan_server_ids(std::string("[5, 7]"), 5);
  EXPECT_EQ(servers, (std::vector<long long>{5, 7}));
  // Only the first colon splits, so "4:a:b" is database a:b on server 4. A bare name, or one whose
  // prefix is not a number, goes to the default server 5. Servers 3 and 4 are taken although the
  // list names only 5 and 7.
  EXPECT_EQ(db_pairs_from_list(servers, std::string(R"(["3:sales", "hr", "x:fin", "4:a:b"])"), 5),
            (std::vector<DbPair>{{3, "sales"}, {5, "hr"}, {5, "fin"}, {4, "a:b"}}));
  // Blank or unreadable server text falls back to the plan's own server, so the list does not come
  // back empty.
  EXPECT_EQ(plan_server_ids(std::string(""), 9), std::vector<long long>{9});
  EXPECT_EQ(plan_server_ids(std::string("not json"), 9), std::vector<long long>{9});
  // A missing scope means all databases, just like "all", but an explicit empty list does not.
  EXPECT_TRUE(scope_is_all_databases(std::string("all")));
  EXPECT_TRUE(scope_is_all_databases(std::nullopt));
  EXPECT_FALSE(scope_is_all_databases(std::string("[]")));
  EXPECT_TRUE(db_pairs_from_list(servers, std::string("not json"), 5).empty());
}

TEST(PolicyDueActions, EachActionOnItsOwnState) {
  const Zone w = zone("Europe/Warsaw");
  const json policy = {{"full", {{"schedule", "daily"}, {"schedule_time", "02:00"}}},
                       {"diff", nullptr},
                       {"log", {{"schedule", "interval"}, {"schedule_interval_minutes", 15}}},
                       {"actions_state",
                        {{"full", {{"last_run_at", "2025-05-14T00:30:00+00:00"}}},
                         {"log", {{"last_run_at", "2025-05-15T00:50:00+00:00"}}}}}};
  // 03:00 Warsaw = 01:00 UTC: FULL due (ran yesterday), LOG ran 10 minutes ago.
  EXPECT_EQ(_policy_due_actions(policy, app(wall(w, 2025, 5, 15, 3, 0), w)),
            std::vector<std::string>{"full"});
  // Six minutes later it is 01:06 UTC, 16 minutes after the last LOG run, so LOG joins in; FULL
  // stays due because this test records no new run.
  EXPECT_EQ(_policy_due_actions(policy, app(wall(w, 2025, 5, 15, 3, 6), w)),
            (std::vector<std::string>{"full", "log"}));
  // 01:00 Warsaw is 23:00 UTC of the day before: FULL's 02:00 has not come, and the last LOG run
  // lies ahead of now, which must not count as elapsed time.
  EXPECT_EQ(_policy_due_actions(policy, app(wall(w, 2025, 5, 15, 1, 0), w)), std::vector<std::string>{});
  EXPECT_TRUE(_policy_due_actions(json::object(), app(wall(w, 2025, 5, 15, 3, 0), w)).empty());
  EXPECT_TRUE(_policy_due_actions("x", app(wall(w, 2025, 5, 15, 3, 0), w)).empty());
  // A missing state entry counts as never run.
  EXPECT_EQ(_policy_due_actions({{"log", {{"schedule", "interval"}}}}, app(wall(w, 2025, 5, 15, 3, 0), w)),
            std::vector<std::string>{"log"});
}

TEST(PolicyClaimKey, SameDocumentSameKey) {
  const Zone w = zone("Europe/Warsaw");
  const json policy = {{"full", {{"schedule", "daily"}, {"schedule_time", "02:00"}}},
                       {"log", {{"schedule", "interval"}}},
                       {"actions_state", {{"log", {{"last_run_at", "2025-05-15T00:30:00+00:00"}}}}}};
  std::string basis;
  const auto k1 = policy_claim_key(policy, {"full", "log"}, app(wall(w, 2025, 5, 15, 3, 0), w), &basis);
  // The FULL part names its slot and the LOG part its last run. The current time appears in
  // neither, which is why the call ten minutes later must give the same key.
  EXPECT_EQ(basis, "full=daily:2025-05-15T02:00|log=interval:2025-05-15T00:30:00#0");
  EXPECT_EQ(k1, policy_claim_key(policy, {"full", "log"}, app(wall(w, 2025, 5, 15, 3, 10), w)));
  // The list of due actions is part of the key, so a run of LOG alone does not collide with one of
  // FULL and LOG.
  EXPECT_NE(k1, policy_claim_key(policy, {"log"}, app(wall(w, 2025, 5, 15, 3, 0), w)));
  EXPECT_EQ(k1.rfind("policy:", 0), 0u);
  // The basis above has 62 characters and the prefix 7, 69 together, so the key cannot simply
  // contain the basis and has to be a shortened form of it.
  EXPECT_LE(k1.size(), 64u);
}

TEST(PolicyScheduleProblem, OutOfRangeTriggerTime) {
  EXPECT_TRUE(policy_schedule_problem({{"full", {{"schedule", "daily"}, {"schedule_time", "25:70"}}}}));
  EXPECT_FALSE(policy_schedule_problem({{"full", {{"schedule", "daily"}, {"schedule_time", "02:00"}}}}));
  EXPECT_TRUE(plan_schedule_problem(std::string("daily"), std::string("75 2 * * *"), std::string("full"),
                                    std::nullopt));
  // For a policy plan the text "POLICY" is no fault, and an unreadable policy document is not
  // reported as a schedule problem either.
  EXPECT_FALSE(plan_schedule_problem(std::string("manual"), std::string("POLICY"), std::string("policy"),
                                     std::string("not json")));
}

}  // namespace
}  // namespace brenmoor::app::plans::testing

namespace brenmoor::app::plans::testing {
namespace {

// The notification switches of a finished policy run, over the plan's own e-mail and Gotify flags.
TEST(PolicyNotifySwitches, SuccessOnlyWhenAskedProblemsUnlessSilencedNothingForSkips) {
  struct Case {
    const char* what;
    json notify;
    std::vector<std::string> ran;
    // In order: databases done, skipped, failed, and done with a copy warning. The last two count
    // as problems.
    RunCounts counts;
    // The plan's own switches can only hold a message back; where one is false, the matching
    // expected value is false too.
    bool send_email, send_gotify;
    // In order: errors_only, email, gotify. errors_only can be false while both channels are off,
    // as in the row with the plan's own switches off.
    NotifySwitches expected;
  };
  const json all{{"full_success", true}, {"diff_success", true}, {"errors", true}, {"gotify", true}};
  // There is no gotify entry here, yet the error row still expects a Gotify message: a missing
  // entry does not switch the channel off.
  const json quiet{{"full_success", false}, {"diff_success", false}, {"errors", true}};
  const std::vector<Case> cases = {
      {"FULL success asked for", all, {"full"}, {2, 0, 0, 0}, true, true, {false, true, true}},
      {"DIFF success asked for", all, {"diff"}, {1, 0, 0, 0}, true, false, {false, true, false}},
      {"LOG success is never mailed", all, {"log"}, {3, 0, 0, 0}, true, true, {true, false, false}},
      {"FULL success not asked for", quiet, {"full"}, {2, 0, 0, 0}, true, true, {true, false, false}},
      {"an error is sent though success is not", quiet, {"log"}, {1, 0, 1, 0}, true, true, {true, true, true}},
      {"a copy warning counts as a problem", quiet, {"full"}, {1, 0, 0, 1}, true, false, {true, true, false}},
      {"errors switched off", {{"full_success", false}, {"errors", false}}, {"full"}, {0, 0, 2, 0}, true, true,
       {true, false, false}},
      {"errors off does not silence a wanted success", {{"full_success", true}, {"errors", false}}, {"full"},
       {1, 0, 0, 0}, true, true, {false, true, true}},
      {"every database skipped", all, {"full"}, {0, 3, 0, 0}, true, true, {true, false, false}},
      {"the plan's own switches off", all, {"full"}, {0, 0, 1, 0}, false, false, {false, false, false}},
      {"no notify block: problems only", json(), {"full", "log"}, {1, 0, 1, 0}, true, true, {true, true, true}},
  };
  for (const auto& c : cases) {
    const auto got = policy_notify_switches(c.notify, c.ran, c.counts, c.send_email, c.send_gotify);
    EXPECT_EQ(got.errors_only, c.expected.errors_only) << c.what;
    EXPECT_EQ(got.email, c.expected.email) << c.what;
    EXPECT_EQ(got.gotify, c.expected.gotify) << c.what;
  }
}

}  // namespace
}  // namespace brenmoor::app::plans::testing
