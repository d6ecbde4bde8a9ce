// Byte sizes, plan scope, disk-usage sums and card text, notify flags, native options, the
// success-report rule, the native LOG schedule and the retention day count.
#include <gtest/gtest.h>

#include "app/plans/schedule/options.h"

namespace brenmoor::app::plans::schedule {
namespace {

using nlohmann::json;
constexpr long long MiB = 1024LL * 1024, GiB = 1024 * MiB;

TEST(FormatByteSize, Table) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {2047, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.00 MB"},
      {2228224, "2.12 MB"},
      {2490368, "2.38 MB"},
      {3 * MiB + 5242, "3.00 MB"},
      {3 * MiB + 5243, "3.01 MB"},
      {1073741823, "1024.00 MB"},
      {GiB, "1.00 GB"},
      {GiB + GiB / 2, "1.50 GB"},
      {1099511627776, "1024.00 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(_format_byte_size(n), text) << n;
}

TEST(MatchPlanScope, Table) {
  using Names = std::optional<std::set<std::string>>;
  struct Case {
    std::optional<long long> sid;
    std::string db;
    std::optional<long long> rid;
    std::set<long long> servers, repos;
    Names dbs;
    bool expected;
  };
  const Case cases[] = {
      {3, "a", 1, {1, 2}, {}, std::nullopt, false},
      {std::nullopt, "a", 1, {1, 2}, {}, std::nullopt, true},
      {9, "a", 9, {}, {}, std::nullopt, true},
      {1, "a", 6, {}, {5}, std::nullopt, false},
      {1, "a", std::nullopt, {}, {5}, std::nullopt, true},
      {1, "a", 1, {}, {}, std::set<std::string>{}, false},
      {1, "sales", 1, {}, {}, std::set<std::string>{"Sales"}, false},
      {1, "Sales", 1, {}, {}, std::set<std::string>{"Sales"}, true},
      {1, "a", 6, {1}, {5}, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_match_plan_scope(c.sid, c.db, c.rid, c.servers, c.repos, c.dbs), c.expected) << c.db;
}

TEST(ParsePlanScope, Table) {
  struct Case {
    json servers, databases, server_id, repos, repo_id;
    std::vector<long long> want_servers, want_repos;
    std::optional<std::set<std::string>> want_dbs;
  };
  const Case cases[] = {
      {nullptr, "all", nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {nullptr, "", nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {nullptr, "[]", nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {nullptr, "\"all\"", nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {nullptr,
       R"(["1:sales", " hr ", "2:", 5])",
       nullptr,
       nullptr,
       nullptr,
       {},
       {},
       std::set<std::string>{"sales", "hr"}},
      {nullptr, R"(["1:sales "])", nullptr, nullptr, nullptr, {}, {}, std::set<std::string>{"sales "}},
      {nullptr, "not json", nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {R"([1, "2", " 3 ", "x", null, 4.7])",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {1, 2, 3, 4},
       {},
       std::nullopt},
      {"[]", nullptr, 7, nullptr, nullptr, {7}, {}, std::nullopt},
      {"not json", nullptr, 7, nullptr, nullptr, {7}, {}, std::nullopt},
      {"[]", nullptr, nullptr, nullptr, nullptr, {}, {}, std::nullopt},
      {"[]", nullptr, 0, nullptr, nullptr, {}, {}, std::nullopt},
      {nullptr, nullptr, nullptr, R"({"a": 1})", 2, {}, {2}, std::nullopt},
      {json::array({1, 2}),
       json::array({"db"}),
       nullptr,
       nullptr,
       nullptr,
       {1, 2},
       {},
       std::set<std::string>{"db"}},
  };
  for (const auto& c : cases) {
    const auto s = _parse_plan_backup_scope(c.servers, c.databases, c.server_id, c.repos, c.repo_id);
    EXPECT_EQ(s.servers, c.want_servers) << c.servers.dump();
    EXPECT_EQ(s.repos, c.want_repos) << c.repos.dump();
    EXPECT_EQ(s.databases, c.want_dbs) << c.databases.dump();
  }
}

TEST(PlanDiskUsage, SumsInScopeAndCardText) {
  const std::vector<NativeUsageRow> native = {
      {1, "sales", 1, "full", 5 * GiB / 2, 2},
      {1, "sales", 1, "diff", 300 * MiB, 3},
      {1, "sales", 1, "", 999, 1},
      {2, "sales", 1, "log", 7 * MiB, 40},
      {1, "hr", 1, "full", GiB, 1},
  };
  const std::vector<LogicalUsageRow> logical = {
      {1, "sales", 1, 50 * MiB, 4}, {std::nullopt, "sales", std::nullopt, 1536, 1}, {3, "sales", 1, 1, 1}};
  PlanScope scope{{1}, {}, std::set<std::string>{"sales"}};
  const auto n = _plan_disk_usage_bytes(native, logical, scope, true);
  EXPECT_EQ(n.full, 5 * GiB / 2);
  EXPECT_EQ(n.diff, 300 * MiB);
  EXPECT_EQ(n.log, 0);
  EXPECT_EQ(n.full_n, 2);
  EXPECT_EQ(n.diff_n, 3);
  EXPECT_EQ(n.total, n.full + n.diff);
  EXPECT_EQ(_format_plan_disk_usage(n), "2.79 GB (FULL 2.50 GB \xC2\xB7 DIFF 300.00 MB)");
  const auto l = _plan_disk_usage_bytes(native, logical, scope, false);
  EXPECT_EQ(l.logical, 50 * MiB + 1536);  // the row without server or repository counts for every plan
  EXPECT_EQ(l.logical_n, 5);
  EXPECT_EQ(l.total, l.logical);
  EXPECT_EQ(json(l)["logical_n"], 5);

  struct Case {
    PlanUsage u;
    std::optional<std::string> text;
  };
  const Case cards[] = {
      {{0, 0, 7 * MiB, 0, 0, 0, 1, 0, 7 * MiB}, "7.00 MB (LOG 7.00 MB)"},
      {{0, 0, 0, 50 * MiB, 0, 0, 0, 1, 50 * MiB}, "50.00 MB"},
      {{0, 0, 0, 1536, 0, 0, 0, 1, 1536}, "1 KB"},
      {{0, 0, 0, 1023, 0, 0, 0, 1, 1023}, "1023 B"},
      {{}, std::nullopt},
  };
  for (const auto& c : cards) EXPECT_EQ(_format_plan_disk_usage(c.u), c.text);
  EXPECT_EQ(_format_plan_disk_usage(std::nullopt), std::nullopt);
  // Nothing in scope natively: zero, so the page asks for the logical figure.
  EXPECT_EQ(_plan_disk_usage_bytes(native, logical, PlanScope{{9}, {}, std::nullopt}, true).total, 0);
}

TEST(PolicyNotify, Table) {
  auto flags = [](bool a, bool b, bool c, bool d) {
    return json{{"full_success", a}, {"diff_success", b}, {"errors", c}, {"gotify", d}};
  };
  const std::pair<json, json> cases[] = {
      {{{"notify", json::object()}, {"send_email_report", false}}, flags(true, true, true, false)},
      {{{"notify", {{"errors", false}}}}, flags(true, true, false, false)},
      {{{"notify", {{"gotify", "false"}}}}, flags(true, true, true, true)},
      {{{"notify", {{"gotify", ""}}}}, flags(true, true, true, false)},
      {{{"notify", {{"gotify", nullptr}}}}, flags(true, true, true, false)},
      {{{"send_email_report", false}}, flags(false, false, false, false)},
      {json::object(), flags(true, true, true, false)},
      {{{"send_email_report", nullptr}}, flags(true, true, true, false)},
      {{{"send_gotify_report", 1}}, flags(true, true, true, true)},
      {{{"send_gotify_report", 0}}, flags(true, true, true, false)},
  };
  for (const auto& [data, expected] : cases) EXPECT_EQ(_parse_policy_notify(data), expected) << data.dump();
}

TEST(EnginesIncludeMssql, Members) {
  EXPECT_TRUE(_engines_include_mssql({"postgres", "MSSQL"}));
  EXPECT_FALSE(_engines_include_mssql({" mssql"}));
  EXPECT_FALSE(_engines_include_mssql({}));
}

TEST(CoerceNativeLogSchedule, Table) {
  struct Case {
    json mins, mode, type;
    std::string want_type;
    json want_mins;
  };
  const Case cases[] = {
      {nullptr, "mssql_native", "log", "interval", 15},  {0, "mssql_native", "log", "interval", 15},
      {"", "mssql_native", "log", "interval", 15},       {"abc", "mssql_native", "log", "interval", 15},
      {"0", "mssql_native", "log", "interval", 1},       {-5, "mssql_native", "log", "interval", 1},
      {5, "mssql_native", "log", "interval", 5},         {90.7, "mssql_native", "log", "interval", 90},
      {5000, " MSSQL_NATIVE ", "log", "interval", 1440}, {"abc", "logical", "log", "daily", "abc"},
      {"abc", "mssql_native", "full", "daily", "abc"},   {"abc", nullptr, "diff", "daily", "abc"},
  };
  for (const auto& c : cases) {
    const auto [t, m] = _coerce_native_log_schedule("daily", c.mins, c.mode, c.type);
    EXPECT_EQ(t, c.want_type) << c.mins.dump() << c.mode.dump();
    EXPECT_EQ(m, c.want_mins) << c.mins.dump() << c.mode.dump();
  }
}

TEST(RetentionDays, TableClampedAtZero) {
  struct Case {
    json retention, config;
    long long days;
  };
  const Case cases[] = {
      {"simple", nullptr, 30},
      {"simple", {{"value", 0}}, 30},
      {"simple", {{"value", nullptr}}, 30},
      {"simple", {{"value", ""}}, 30},
      {"simple", {{"value", "14"}}, 14},
      {"simple", {{"value", "abc"}}, 30},
      {"simple", {{"value", -3}}, 0},  // never a negative age
      {"simple", {{"value", 14.9}}, 14},
      {"gfs", nullptr, 1462},
      {nullptr, json::object(), 1462},
      {"gfs", {{"daily", 7}, {"monthly", 0}, {"yearly", 0}}, 7},
      {"gfs", {{"daily", nullptr}, {"monthly", 0}, {"yearly", 0}}, 0},
      {"gfs", {{"daily", "x"}}, 30},
      {"Simple", {{"value", 5}}, 1462},
      {"gfs", {{"daily", -100}, {"monthly", 0}, {"yearly", 0}}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_retention_days_from_config(c.retention, c.config), c.days) << c.config.dump();
  EXPECT_THROW(_retention_days_from_config("simple", "x"), std::invalid_argument);
}

TEST(NativeOptions, DecisionTable) {
  using E = std::optional<std::set<std::string>>;
  struct Case {
    json data;
    E engines;
    NativeOptions expected;
  };
  const json native_diff = {
      {"backup_engine_mode", " MSSQL_Native "}, {"native_backup_type", "Diff"}, {"native_encrypt", true}};
  const Case cases[] = {
      {native_diff, E{{"mssql"}}, {"mssql_native", "diff", true}},
      {native_diff, E{{"postgres", "mysql"}}, {}},
      {native_diff, std::nullopt, {}},
      {native_diff, E{{"MSSQL"}}, {"mssql_native", "diff", true}},
      {native_diff, E{{" mssql"}}, {}},
      {{{"backup_engine_mode", "native"}}, E{{"mssql"}}, {}},
      {{{"backup_engine_mode", "mssql_native"}, {"native_backup_type", "incremental"}},
       E{{"mssql"}},
       {"mssql_native", "full", false}},
      {{{"backup_engine_mode", "mssql_native"},
        {"native_backup_type", "log"},
        {"native_encrypt", true},
        {"plan_mode", "test_restore"}},
       E{{"mssql"}},
       {"mssql_native", "full", false}},
      {{{"backup_engine_mode", "logical"}, {"native_backup_type", "log"}, {"native_encrypt", true}},
       E{{"mssql"}},
       {}},
      {{{"backup_engine_mode", "mssql_native"}, {"native_encrypt", "yes"}},
       E{{"mssql"}},
       {"mssql_native", "full", true}},
      {{{"backup_engine_mode", "mssql_native"}, {"native_encrypt", 0}},
       E{{"mssql"}},
       {"mssql_native", "full", false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_parse_plan_native_options(c.data, c.engines), c.expected) << c.data.dump();
  EXPECT_THROW(_parse_plan_native_options({{"backup_engine_mode", 5}}, E{{"mssql"}}), std::invalid_argument);
}

TEST(NotifyErrorsOnly, Rules) {
  struct Case {
    json type, cron, mode, btype, notify;
    bool expected;
  };
  const Case cases[] = {
      {"interval", "INTERVAL:60", "logical", "full", true, true},
      {"daily", "0 2 * * *", "logical", "full", true, false},
      {"manual", nullptr, nullptr, nullptr, true, false},
      {"interval", "INTERVAL:240", "mssql_native", "diff", true, false},
      {"interval", "INTERVAL:15", "mssql_native", "log", true, true},
      {"policy", "POLICY", "mssql_native", "full", true, false},
      {"", "INTERVAL:30", nullptr, nullptr, true, true},
      {"daily", "0 2 * * *", "mssql_native", "full", false, true},
      {"daily", "0 2 * * *", "logical", "full", nullptr, false},
      {"daily", "0 2 * * *", "logical", "full", 0, false},
      {"Interval", "0 2 * * *", "logical", "full", true, false},
      {"Interval", "INTERVAL:5", "logical", "full", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_plan_notify_errors_only(c.type, c.cron, c.mode, c.btype, c.notify), c.expected)
        << c.type.dump() << c.cron.dump() << c.notify.dump();
}

}  // namespace
}  // namespace brenmoor::app::plans::schedule
