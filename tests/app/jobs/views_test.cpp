/*
 * Checks the steps that turn job records into what pages and the history show, mostly as tables of
 * named cases and without a database. A stored row is decoded into a record, and a record becomes
 * a live or a detailed view with its derived values. LOG runs get their own treatment: they are
 * recognised from their details, folded into one card when the history is listed, and merged into
 * a lasting series when they end. The last tests cover the details built from backup and restore
 * results, and the partial report filed for an interrupted test restore. Two pieces of state are
 * shared across calls: the language of the current task and the report sink.
 */
#include "jobs_fixture.h"
#include <algorithm>
#include <string>
#include <vector>


namespace brenmoor::app::jobs {
namespace {

// The keys of a record, in order: what the pages and the history read is the contract, not a count.
std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

// Takes a copy, so that key sets can be compared without regard to the order in which a record
// holds them.
std::vector<std::string> sorted(std::vector<std::string> k) {
  std::sort(k.begin(), k.end());
  return k;
}

// The number in each line tells which end of a log was cut: lines(30) runs from l0 to l29.
Record lines(int n) {
  Record l = Record::array();
  for (int i = 0; i < n; ++i) l.push_back("l" + std::to_string(i));
  return l;
}

TEST(JobView, KeysAndDerivedValues) {
  const double now = 1000.0;
  // The expected value is a Record so that one table can hold numbers, texts and flags alike.
  struct Case {
    const char* name;
    Record meta;
    bool finished;
    const char* key;
    Record expected;
  };
  // Progress of 0 or below gives way to the counters when there is a total: 2 of 3 is 66, the
  // fraction cut off. A positive value of its own wins, and the result is kept within 0 to 100.
  // Elapsed time is cut as well, 59.9 to 59, and never goes below 0.
  const Case cases[] = {
      {"no start: now", Record::object(), false, "started", now},
      {"no start: zero elapsed", Record::object(), false, "elapsed_sec", 0},
      {"finished before start", {{"started", 900.0}, {"finished", 800.0}}, true, "elapsed_sec", 0},
      {"59.9 s", {{"started", 900.0}, {"finished", 959.9}}, true, "elapsed_sec", 59},
      {"2 of 3", {{"total", 3}, {"done", 2}, {"progress", 0}}, false, "progress", 66},
      {"2 of 3, negative progress", {{"total", 3}, {"done", 2}, {"progress", -1}}, false, "progress", 66},
      {"own progress wins", {{"total", 3}, {"done", 2}, {"progress", 40}}, false, "progress", 40},
      {"clamped high", {{"progress", 140}}, false, "progress", 100},
      {"clamped low", {{"progress", -5}}, false, "progress", 0},
      {"item progress clamped", {{"item_progress", 300}}, false, "item_progress", 100},
      {"empty label gives id", {{"label", ""}}, false, "label", "jid"},
      {"running default", Record::object(), false, "status", "running"},
      {"finished default", Record::object(), true, "status", "finished"},
      {"text numbers", {{"done", "5"}}, false, "done", 5},
      {"details flag", {{"details", {{{"db", "a"}}}}}, false, "has_details", true},
  };
  for (const auto& c : cases) {
    const Record v = _job_public_view("jid", c.meta, now, c.finished);
    EXPECT_EQ(v[c.key], c.expected) << c.name;
  }
  const Record v = _job_public_view("jid", {{"log", lines(30)}}, now);
  std::vector<std::string> view_keys = {"id",           "label",       "message",       "progress", "server_name",
                                        "elapsed_sec",  "kind",        "plan_id",       "phase",    "done",
                                        "total",        "ok",          "errors",        "current_item",
                                        "item_progress", "status",     "log",           "started",  "finished",
                                        "has_details",  "log_only",    "log_ticks",     "series_child_ids",
                                        "ended",        "ended_error", "changes_count", "outcome"};
  std::sort(view_keys.begin(), view_keys.end());
  EXPECT_EQ(sorted(keys(v)), view_keys);
  // The record keeps its insertion order, so that id comes first is checked apart from the sorted
  // comparison.
  EXPECT_EQ(v.begin().key(), "id");
  // The live view shows the newest lines only, in order; the detail view shows them all.
  ASSERT_FALSE(v["log"].empty());
  EXPECT_LT(v["log"].size(), 30u);
  EXPECT_EQ(v["log"].back(), "l29");
  // The first line shown follows from how many were kept, so the test does not fix the cap: with
  // 12 lines kept it would be l18.
  EXPECT_EQ(v["log"][0], "l" + std::to_string(30 - v["log"].size()));
  const Record d = _job_public_view("jid", {{"log", lines(30)}}, now, true, true);
  // The detail view adds exactly these two keys to the live one; a page that lists jobs gets
  // neither.
  view_keys.push_back("details");
  view_keys.push_back("changes");
  std::sort(view_keys.begin(), view_keys.end());
  EXPECT_EQ(sorted(keys(d)), view_keys);
  EXPECT_EQ(d["log"], lines(30));
  EXPECT_TRUE(d["details"].is_array());
  // What the run changed: counted in every view, listed whole (no cap) in the detail alone.
  Record many = Record::array();
  for (int i = 0; i < 450; ++i) many.push_back({{"database", "shop"}, {"text", "change " + std::to_string(i)}});
  const Record live = _job_public_view("jid", {{"changes", many}}, now);
  EXPECT_EQ(live["changes_count"], 450);
  EXPECT_FALSE(live.contains("changes"));
  EXPECT_EQ(_job_public_view("jid", {{"changes", many}}, now, true, true)["changes"], many);
}

// One word for how a finished job ended, whatever page shows it: a run with changes is no plain ok.
TEST(JobView, OutcomeOfEachEnding) {
  // A single change is enough to turn a plain ok into with_changes.
  const Record one_change = Record::array({{{"database", "shop"}, {"object", "VIEW v"}, {"text", "made INVOKER"}}});
  struct Case {
    const char* name;
    Record meta;
    bool finished;
    const char* outcome;
  };
  // Changes matter to a job that ended ok; an error stays an error with or without them. The phase
  // then refines an error into interrupted or refused, and an unfinished job is running whatever
  // it has changed so far.
  const Case cases[] = {
      {"ok", {{"status", "ok"}}, true, "ok"},
      {"ok with changes", {{"status", "ok"}, {"changes", one_change}}, true, "with_changes"},
      {"failed", {{"status", "error"}}, true, "error"},
      {"failed, its changes made before", {{"status", "error"}, {"changes", one_change}}, true, "error"},
      {"cut by a restart", {{"status", "error"}, {"phase", "interrupted"}}, true, "interrupted"},
      {"refused before it acted", {{"status", "error"}, {"phase", "refused"}}, true, "refused"},
      {"stopped", {{"status", "cancelled"}}, true, "cancelled"},
      {"still running, with changes so far", {{"status", "running"}, {"changes", one_change}}, false, "running"},
  };
  for (const auto& c : cases) EXPECT_EQ(_job_public_view("jid", c.meta, 1000.0, c.finished)["outcome"], c.outcome) << c.name;
}

// A record that names no server of its own names each server its work names, once, in order.
TEST(JobView, TheServersItsWorkNames) {
  // Builds a view from work entries that differ only in their server, and returns the server text
  // made from them.
  const auto on = [](std::vector<const char*> servers) {
    Record work = Record::array();
    for (const char* s : servers) work.push_back({{"db", "shop"}, {"server", s}});
    return _job_public_view("jid", {{"status", "running"}, {"work", work}}, 1000.0)["server_name"];
  };
  EXPECT_EQ(on({}), "");
  EXPECT_EQ(on({"pg-main", "pg-main"}), "pg-main");
  // Both "pg" and "main" occur inside "pg-main", so duplicates have to be found by comparing whole
  // names; searching the joined text would lose the last two.
  EXPECT_EQ(on({"pg-main", "pg", "main"}), "pg-main, pg, main");
}

// A row can hold nulls or broken JSON in its text columns, and decoding must still give a complete
// record, with an empty list in place of what cannot be read.
TEST(JobRows, StoredRowAsRecord) {
  struct Case {
    const char* name;
    Record row;
    const char* key;
    Record expected;
  };
  // The tick count is read from the message whatever language follows it, in either case and with
  // × or x. A series row without such a message counts its details, five here, and falls back to
  // 1; other rows get null.
  const Case cases[] = {
      {"null log", {{"id", "a"}, {"log_json", nullptr}}, "log", Record::array()},
      {"bad details", {{"id", "a"}, {"details_json", "{not json"}}, "details", Record::array()},
      {"no changes", {{"id", "a"}, {"changes_json", nullptr}}, "changes", Record::array()},
      {"changes", {{"id", "a"}, {"changes_json", R"([{"text":"x"}])"}}, "changes", Record::array({{{"text", "x"}}})},
      {"null status", {{"id", "a"}, {"status", nullptr}}, "status", "finished"},
      {"empty label", {{"id", "a"}, {"label", ""}}, "label", "a"},
      {"started 0", {{"id", "a"}, {"started_at", 0.0}}, "started", nullptr},
      {"ticks from message", {{"id", "a"}, {"message", "LOG \u00D77 \u00B7 ostatni"}}, "log_ticks", 7},
      {"lower case x", {{"id", "a"}, {"message", "log  x 3"}}, "log_ticks", 3},
      {"no ticks", {{"id", "a"}, {"message", "done"}}, "log_ticks", nullptr},
      {"series by details",
       {{"id", "plan-1-log-series"}, {"details_json", "[{},{},{},{},{}]"}},
       "log_ticks",
       5},
      {"series without details", {{"id", "plan-1-log-series"}}, "log_ticks", 1},
      {"counts", {{"id", "a"}, {"ok_count", 4}, {"error_count", 1}}, "errors", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(_operation_job_row_to_meta(c.row)[c.key], c.expected) << c.name;
  // A row holding nothing but an id still yields the full set of keys, so readers need not test
  // for missing ones.
  EXPECT_EQ(sorted(keys(_operation_job_row_to_meta({{"id", "a"}}))),
            sorted({"id", "label", "kind", "plan_id", "status", "phase", "message", "server_name", "progress",
                    "done", "total", "ok", "errors", "current_item", "started", "finished", "log", "details",
                    "log_ticks", "server_id", "server_ids", "database", "changes"}));
  // The stored scope: what the allow lists filter the row by; a row without one names no server.
  const Record scoped = _operation_job_row_to_meta(
      {{"id", "a"}, {"scope_json", R"({"server_ids": [3, 4], "database": "shop"})"}});
  // The single server_id is the first of the list, kept beside the full list.
  EXPECT_EQ(scoped["server_id"], 3);
  EXPECT_EQ(scoped["server_ids"], Record::array({3, 4}));
  EXPECT_EQ(scoped["database"], "shop");
  // A scope that is empty, not JSON, not an object or holds a text instead of a list names no
  // server. It must not be read as server 3, because the allow lists filter by this value.
  for (const char* bad : {"", "not json", "[1]", R"({"server_ids": "3"})"}) {
    const Record m = _operation_job_row_to_meta({{"id", "a"}, {"scope_json", bad}});
    EXPECT_TRUE(m["server_id"].is_null()) << bad;
    EXPECT_TRUE(m["server_ids"].empty()) << bad;
  }
}

TEST(JobRows, LogOnlyTest) {
  // A null pointer leaves the key out, while an empty text stores it empty; the cases below need
  // both forms.
  auto details = [](std::initializer_list<std::pair<const char*, const char*>> entries) {
    Record d = Record::array();
    for (auto [type, file] : entries) {
      Record e = Record::object();
      if (type) e["native_type"] = type;
      if (file) e["file"] = file;
      d.push_back(e);
    }
    return d;
  };
  struct Case {
    const char* name;
    Record meta;
    bool expected;
  };
  // The kind is compared without blanks, case or the difference between _ and -, but the series id
  // is matched exactly. Otherwise the details decide: all stated types are log, or all real file
  // names contain .trn in any case. Empty types, empty names and "-" are passed over, yet details
  // made up of nothing else do not count as LOG.
  const Case cases[] = {
      {"kind with case and blanks", {{"kind", " Plan_Log "}}, true},
      {"series id", {{"id", "plan-3-log-series"}}, true},
      {"series id in capitals", {{"id", "plan-3-LOG-SERIES"}}, false},
      {"no details", {{"kind", "plan"}}, false},
      {"types log, empty, log",
       {{"details", details({{"LOG", nullptr}, {"", nullptr}, {"log", nullptr}})}},
       true},
      {"log beside full", {{"details", details({{"log", "a.bak"}, {"full", "b.bak"}})}}, false},
      {"log beside full, all trn", {{"details", details({{"log", "a.trn"}, {"full", "b.trn"}})}}, true},
      {"all empty types", {{"details", details({{"", "x.bak"}})}}, false},
      {"trn, dash, empty", {{"details", details({{nullptr, "a.trn"}, {nullptr, "-"}, {nullptr, ""}})}}, true},
      {"trn beside bak", {{"details", details({{nullptr, "a.trn"}, {nullptr, "b.bak"}})}}, false},
      {"TRN inside", {{"details", details({{nullptr, "A.TRN.bak"}})}}, true},
      {"only dashes", {{"details", details({{nullptr, "-"}, {nullptr, ""}})}}, false},
      {"no maps", {{"details", {1, "x"}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_job_is_log_only_from_details(c.meta), c.expected) << c.name;
}

// Makes a history record for the folding tests. Times of 0 are left out rather than stored, so the
// defaults also exercise records without a start or a finish.
Record entry(const std::string& id, Record plan_id, bool log, long long ok = 1, long long errors = 0,
             double started = 0, double finished = 0, const std::string& label = "Nightly \u2014 LOG") {
  Record e = {{"id", id},
              {"label", label},
              {"kind", log ? "plan-log" : "plan"},
              {"plan_id", plan_id},
              {"ok", ok},
              {"errors", errors},
              {"log_only", log},
              {"log_ticks", nullptr}};
  if (started) e["started"] = started;
  if (finished) e["finished"] = finished;
  return e;
}

// Input is newest first, as the history lists it. Neighbouring LOG runs of the same plan fold into
// one card, and everything else passes through in its place.
TEST(HistoryFold, Cases) {
  EXPECT_TRUE(_collapse_operation_history({}).empty());

  // No LOG-only jobs: the same records in the same order.
  const std::vector<Record> plain = {entry("a", 1, false), entry("b", nullptr, false)};
  EXPECT_EQ(_collapse_operation_history(plain), plain);

  // LOG-only without plan: never folded; a lone one keeps its own fields.
  const auto lone =
      _collapse_operation_history({entry("x", nullptr, true), entry("y", 7, true), entry("z", 1, false)});
  // The run without a plan cannot be grouped, and the one of plan 7 has no partner, so all three
  // records stay.
  ASSERT_EQ(lone.size(), 3u);
  EXPECT_EQ(lone[1]["label"], "Nightly \u2014 LOG");
  EXPECT_EQ(lone[1]["log_only"], true);
  EXPECT_TRUE(lone[1]["log_ticks"].is_null());
  const auto lone_series = _collapse_operation_history({entry("plan-7-log-series", 7, true)});
  // A series row that stands alone gets a tick count even though it carried none, while the lone
  // ordinary run above keeps its null.
  EXPECT_EQ(lone_series[0]["log_ticks"], 1);

  // Three LOG runs of plan 7 become one card.
  const auto three =
      _collapse_operation_history({entry("c", 7, true, 1, 0, 300, 310), entry("b", 7, true, 1, 0, 200, 210),
                                   entry("a", 7, true, 1, 0, 100, 110)});
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0]["label"], "Nightly \u2014 LOG");
  EXPECT_EQ(three[0]["kind"], "plan-log");
  EXPECT_EQ(three[0]["log_ticks"], 3);
  EXPECT_EQ(three[0]["ok"], 3);
  EXPECT_EQ(three[0]["series_child_ids"], Record::array({"c", "b", "a"}));
  EXPECT_EQ(three[0]["message"], "LOG \u00D73 \u00B7 total OK 3, errors 0");  // no request: English
  EXPECT_EQ(three[0]["started"], 100.0);
  EXPECT_EQ(three[0]["finished"], 310.0);
  // The card spans the earliest start to the latest finish, 310 - 100 = 210. The pauses between
  // runs are included; adding up the three runs would give 30.
  EXPECT_EQ(three[0]["elapsed_sec"], 210);

  // Other plans and full runs keep groups apart.
  EXPECT_EQ(
      _collapse_operation_history({entry("a", 7, true), entry("b", 8, true), entry("c", 7, true)}).size(),
      3u);
  // A full run of the same plan also splits the group: joining the LOG runs across it would move
  // one of them past a record it did not follow.
  EXPECT_EQ(
      _collapse_operation_history({entry("a", 7, true), entry("b", 7, false), entry("c", 7, true)}).size(),
      3u);

  // A series row among the group is the base, whichever position it has.
  Record series = entry("plan-7-log-series", 7, true, 9, 1);
  // The series brings its own 10 ticks and each ordinary run adds one, which makes 12. Its ok
  // count of 9 grows to 11 in the same way.
  series["log_ticks"] = 10;
  const auto with_series = _collapse_operation_history({entry("n1", 7, true), series, entry("n2", 7, true)});
  ASSERT_EQ(with_series.size(), 1u);
  EXPECT_EQ(with_series[0]["id"], "plan-7-log-series");
  EXPECT_EQ(with_series[0]["log_ticks"], 12);
  EXPECT_EQ(with_series[0]["ok"], 11);
  EXPECT_EQ(with_series[0]["errors"], 1);
  // The base leads the list of children, and the others follow in the order they had.
  EXPECT_EQ(with_series[0]["series_child_ids"], Record::array({"plan-7-log-series", "n1", "n2"}));
  // A tick count that is no number counts as one run, so with n1 the card shows 2.
  series["log_ticks"] = "many";
  EXPECT_EQ(_collapse_operation_history({series, entry("n1", 7, true)})[0]["log_ticks"], 2);

  // Label rule.
  struct L {
    std::string label, expected;
  };
  // The suffix is added once and not doubled, and an empty name becomes "plan". The form with the
  // middle dot is not taken for the suffix here, unlike in the series merge below.
  const L labels[] = {{"Nightly", "Nightly \u2014 LOG"},
                      {"Nightly \u2014 LOG", "Nightly \u2014 LOG"},
                      {"", "plan \u2014 LOG"},
                      {"Nightly \u00B7 LOG", "Nightly \u00B7 LOG \u2014 LOG"}};
  for (const auto& l : labels) {
    auto folded = _collapse_operation_history(
        {entry("a", 7, true, 1, 0, 0, 0, l.label), entry("b", 7, true, 1, 0, 0, 0, l.label)});
    EXPECT_EQ(folded[0]["label"], l.expected) << l.label;
  }
  // A member without finished contributes its start; a bad start leaves the base times.
  auto span =
      _collapse_operation_history({entry("a", 7, true, 1, 0, 500), entry("b", 7, true, 1, 0, 100, 200)});
  // The first run has no finish, so its start at 500 stands in for one and is later than the
  // other's 200.
  EXPECT_EQ(span[0]["finished"], 500.0);
  // The base record's start is a text, so no span can be computed; the fold must keep it and not
  // fail.
  Record bad = entry("a", 7, true, 1, 0, 50, 60);
  bad["started"] = "soon";
  auto kept = _collapse_operation_history({bad, entry("b", 7, true, 1, 0, 100, 200)});
  EXPECT_EQ(kept[0]["started"], "soon");
}

// Merging is how a tick's result enters the lasting series: with no previous record it starts one,
// otherwise it adds to the totals.
TEST(LogSeries, Merge) {
  EXPECT_EQ(_policy_log_series_job_id(12), "plan-12-log-series");

  Record tick = {{"label", "Nightly \u2014 LOG"},
                 {"ok", 3},
                 {"errors", 0},
                 {"started", 100.0},
                 {"details", Record::array()},
                 {"log", Record::array()}};
  Record first = _merge_log_series_archive(std::nullopt, tick);
  EXPECT_EQ(first["log_ticks"], 1);
  EXPECT_EQ(first["message"], "LOG \u00D71 \u00B7 last: OK 3, errors 0");
  // Done and total are not taken from the tick but are the sum of ok and errors, here 3 + 0.
  EXPECT_EQ(first["done"], 3);
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["label"], "Nightly \u2014 LOG");
  EXPECT_EQ(first["kind"], "plan-log");

  // After five ticks with 40 ok, a tick with 2 ok and 1 error gives 42, 1 and 43 done. The start
  // stays at 50, the beginning of the series.
  Record prev = {{"log_ticks", 5}, {"ok", 40}, {"errors", 0}, {"started", 50.0}};
  tick["ok"] = 2;
  tick["errors"] = 1;
  // The line is written in the language of the run on the monitor.
  task_status_set({{"lang", "pl"}});
  Record sixth = _merge_log_series_archive(prev, tick);
  // The language is shared state, so it is set back right after the merge; the label checks and
  // later tests would otherwise run in Polish.
  task_status_set({{"lang", "en"}});
  EXPECT_EQ(sixth["log_ticks"], 6);
  EXPECT_EQ(sixth["ok"], 42);
  EXPECT_EQ(sixth["errors"], 1);
  EXPECT_EQ(sixth["done"], 43);
  EXPECT_EQ(sixth["started"], 50.0);
  EXPECT_EQ(sixth["message"], "LOG \u00D76 \u00B7 ostatni: OK 2, błędy 1");

  // A series keeps its newest details and log lines, the tick's first, up to its bounds.
  const int keep_details = static_cast<int>(_LOG_SERIES_DETAILS_MAX);
  const int keep_log = static_cast<int>(_LOG_SERIES_LOG_MAX);
  Record big_prev = {{"log_ticks", 1}, {"details", Record::array()}, {"log", lines(keep_log)}};
  // Five entries short of the bound, so the ten new ones overfill it by five and the last five old
  // ones are dropped.
  for (int i = 0; i < keep_details - 5; ++i) big_prev["details"].push_back({{"n", i}});
  Record big_tick = tick;
  for (int i = 0; i < 10; ++i) big_tick["details"].push_back({{"new", i}});
  big_tick["log"] = Record::array();
  for (int i = 0; i < 50; ++i) big_tick["log"].push_back("t" + std::to_string(i));
  Record merged = _merge_log_series_archive(big_prev, big_tick);
  EXPECT_EQ(merged["details"].size(), _LOG_SERIES_DETAILS_MAX);
  EXPECT_EQ(merged["details"][0], (Record{{"new", 0}}));
  // The ten new entries come first, so the last place, keep_details - 1, holds the old entry
  // numbered ten lower. With a bound of 100, place 99 would hold n = 89.
  EXPECT_EQ(merged["details"][keep_details - 1], (Record{{"n", keep_details - 11}}));
  EXPECT_EQ(merged["log"].size(), _LOG_SERIES_LOG_MAX);
  // A tick's lines keep their own order, t0 to t49, and the older log starts right after them, at
  // l0.
  EXPECT_EQ(merged["log"][49], "t49");
  EXPECT_EQ(merged["log"][50], "l0");

  struct L {
    Record label;
    std::string expected;
  };
  // A suffix with the middle dot is replaced by the one with the dash. If nothing would be left
  // before the suffix, the label is kept whole and gets another, and a missing label becomes
  // "LOG".
  const L labels[] = {{"Nightly \u00B7 LOG", "Nightly \u2014 LOG"},
                      {" \u2014 LOG", " \u2014 LOG \u2014 LOG"},
                      {nullptr, "LOG \u2014 LOG"}};
  for (const auto& l : labels) {
    Record t = tick;
    // A null in the table stands for a record without the key, which is not the same as a label
    // that is null.
    if (l.label.is_null())
      t.erase("label");
    else
      t["label"] = l.label;
    EXPECT_EQ(_merge_log_series_archive(std::nullopt, t)["label"], l.expected);
  }
}

TEST(JobDetails, FromResults) {
  // A null value in place of a result list gives an empty list.
  EXPECT_TRUE(_backup_results_to_job_details(Record()).empty());
  // Entries that are not objects are skipped, so four inputs give two details. The database may
  // come under either "database" or "db" and is stored as "db".
  const Record backups =
      Record::array({"text",
                     5,
                     {{"database", "shop"}, {"status", "OK"}, {"size_kb", 0}, {"size_bytes", 9}},
                     {{"db", "x"}, {"native_type", "log"}}});
  const Record d = _backup_results_to_job_details(backups);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["db"], "shop");
  // A size of 0 is a real value and is kept; a missing size becomes null, so the two stay
  // distinguishable.
  EXPECT_EQ(d[0]["size_kb"], 0);
  EXPECT_FALSE(d[0].contains("size_bytes"));
  EXPECT_TRUE(d[1]["size_kb"].is_null());
  EXPECT_EQ(d[1]["native_type"], "log");
  // Both details carry the same UTC time: it belongs to the batch, not to the single backup.
  EXPECT_EQ(d[0]["at"], d[1]["at"]);
  EXPECT_TRUE(d[0]["at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(sorted(keys(d[0])), sorted({"db", "status", "file", "size_kb", "compression_pct", "compression_info",
                                        "server_id", "repository_id", "native_type", "at"}));

  // Restore details have a smaller set of keys than backup details: elapsed is dropped, and the
  // missing file still gets its key. The detail text is cut from 1000 to 800 characters.
  const Record tr = _test_restore_results_to_job_details(Record::array({{{"db", "a"},
                                                                         {"status", "OK"},
                                                                         {"target_db", "t"},
                                                                         {"detail", std::string(1000, 'd')},
                                                                         {"elapsed", 3}}}));
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(sorted(keys(tr[0])), sorted({"db", "status", "file", "target_db", "detail"}));
  EXPECT_EQ(tr[0]["detail"].get<std::string>().size(), 800u);
  EXPECT_FALSE(tr[0].contains("native_type"));
}

TEST(PartialReport, RecognisesTestRestoreDetails) {
  std::vector<PartialTestRestoreReport> filed;
  // The sink is called during the emit, so what was filed can be checked right after each call.
  set_test_restore_report_sink([&](const PartialTestRestoreReport& r) { filed.push_back(r); });
  // The row is read by position: id, label, plan, details as JSON text, start, then four more
  // fields that are 0 here. A row with just the first four is too short to yield a report.
  auto row = [](Record label, Record plan_id, Record details, Record started) {
    return Record::array({"job-1", label, plan_id, details, started, 0, 0, 0, 0});
  };
  // The second result leaves out its file and target and has an overlong detail, to show how gaps
  // are filled and text is cut.
  const std::string two =
      R"([{"db":"a","status":"OK","target_db":"t_a","file":"a.kvz"},{"db":"b","status":"ERROR","detail":")" +
      std::string(1000, 'e') + R"("}])";
  struct Case {
    const char* name;
    Record row;
    bool files;
  };
  // The first entry decides whether the details are restore results: it must be an object with a
  // database, even if a later one would qualify. A list of cancelled databases alone files
  // nothing, but one skipped database beside them is enough.
  const Case cases[] = {
      {"two results", row("Nightly", 3, two, 100.0), true},
      {"empty details", row("Nightly", 3, "[]", 100.0), false},
      {"absent details", row("Nightly", 3, nullptr, 100.0), false},
      {"bad json", row("Nightly", 3, "{oops", 100.0), false},
      {"first not a map", row("Nightly", 3, R"([1, {"db":"a","status":"OK"}])", 100.0), false},
      {"first without db", row("Nightly", 3, R"([{"x":1}, {"db":"a","status":"OK"}])", 100.0), false},
      {"all cancelled", row("Nightly", 3, R"([{"db":"a","status":"CANCELLED"}])", 100.0), false},
      {"skipped and cancelled",
       row("", 12, R"([{"db":"a","status":"SKIPPED"},{"db":"b","status":"CANCELLED"}])", nullptr), true},
      {"four fields", Record::array({"job-1", "x", 3, two}), false},
  };
  for (const auto& c : cases) {
    // Cleared before each case, so that a report left from an earlier one cannot count for this
    // one.
    filed.clear();
    _emit_partial_test_restore_report_from_stale_job(c.row, 160.0);
    EXPECT_EQ(filed.size(), c.files ? 1u : 0u) << c.name;
  }
  filed.clear();
  _emit_partial_test_restore_report_from_stale_job(row("Nightly", 3, two, 100.0), 160.0);
  ASSERT_EQ(filed.size(), 1u);
  const auto& r = filed[0];
  EXPECT_EQ(r.plan_name, "Nightly (interrupted)");
  EXPECT_EQ(r.plan_id, 3);
  EXPECT_EQ(r.lang, "en");
  EXPECT_EQ(r.user, "system");
  EXPECT_FALSE(r.send_email_report);
  EXPECT_FALSE(r.send_gotify_report);
  // The second argument is the time of the recovery, 160; with the start at 100 the run lasted 60
  // seconds.
  EXPECT_DOUBLE_EQ(r.elapsed, 60.0);
  ASSERT_EQ(r.test_results.size(), 2u);
  // The missing file is filled in as "-", so each result in the report has one to show.
  EXPECT_EQ(r.test_results[1]["file"], "-");
  EXPECT_EQ(r.test_results[1]["detail"].get<std::string>().size(), 800u);
  EXPECT_EQ(r.test_results[1]["cleaned_up"], false);

  filed.clear();
  // With an empty label the name is built from the plan number, and without a start the elapsed
  // time is 0 instead of 160.
  _emit_partial_test_restore_report_from_stale_job(
      row("", 12, R"([{"db":"a","status":"SKIPPED"},{"db":"b","status":"CANCELLED"}])", nullptr), 160.0);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].plan_name, "plan-12 (interrupted)");
  EXPECT_EQ(filed[0].elapsed, 0.0);
  EXPECT_EQ(filed[0].test_results[1]["status"], "CANCELLED");
  // The sink refers to the local vector, so it must be removed before the test ends.
  set_test_restore_report_sink(nullptr);
}

}  // namespace
}  // namespace brenmoor::app::jobs
