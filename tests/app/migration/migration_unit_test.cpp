// Pure rules of the migration runs and routes: temporary dump names, the source = target test, and
// how the routes read ids and option flags.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/jobs/task_status.h"
#include "app/migration/migration_internal.h"
#include "app/migration/migration_run.h"
#include "app/migration/routes.h"

namespace brenmoor::app::migration {
namespace {

using nlohmann::json;

// Runs tables of inputs through plain functions and compares the answers, so no database server is
// needed. Name cleaning, the same-database test and the reading of ids and flags depend on their
// arguments alone. The progress test is different: it writes to the shared job status and reads it
// back, so it has to reset that status first.
TEST(MigrationNames, SafeSourceNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"shop$2024", "shop_2024"},        {"a##b", "a_b"},      {"zażółć", "za_"},
      {"", "db"},                         {"ok-name_1", "ok-name_1"},
      {std::string(80, 'x'), std::string(64, 'x')},
  };
  // A run of unsuitable characters becomes one underscore, so "a##b" gives "a_b" and the four
  // letters after "za" give "za_". An empty name falls back to "db", and 80 characters are cut to
  // 64.
  for (const auto& c : cases) EXPECT_EQ(_safe_source_name(c.in), c.out) << c.in;
}

TEST(MigrationNames, TargetIsSourceOnlyForOneDatabaseOfOneServer) {
  auto at = [](std::string host, int port, std::string instance = "") {
    db_engines::Credentials c;
    c.host = std::move(host);
    c.port = port;
    c.instance = std::move(instance);
    return c;
  };
  // a and b spell the same machine in two ways, which must count as one server; a different port
  // or instance makes it another.
  const auto a = at("localhost", 5432), b = at("127.0.0.1", 5432), other_port = at("127.0.0.1", 5433),
             other_instance = at("127.0.0.1", 5432, "SQL2");
  struct Case {
    int src_id;
    db_engines::Credentials src;
    std::string src_db;
    int tgt_id;
    db_engines::Credentials tgt;
    std::string tgt_db;
    bool same;
  } cases[] = {
      {1, a, "shop", 1, a, "shop", true},             // same id
      {1, a, "shop", 2, b, "SHOP", true},             // two records of one server, name folded
      {1, a, "shop", 1, a, "shop_copy", false},       // another name on the same server
      {1, a, "shop", 2, other_port, "shop", false},   // another server
      {1, b, "shop", 2, other_instance, "shop", false},
  };
  // Different record ids do not prove different servers: ids 1 and 2 still match through host,
  // port and instance. Missing that would let a migration write over its own source.
  for (const auto& c : cases)
    EXPECT_EQ(target_is_source(c.src_id, c.src, c.src_db, c.tgt_id, c.tgt, c.tgt_db), c.same)
        << c.src_id << " " << c.src_db << " → " << c.tgt_id << " " << c.tgt_db;
}

TEST(MigrationLaunchInput, ServerIdsAndFlags) {
  struct IdCase {
    json raw;
    std::optional<int> id;
  } ids[] = {
      {json(3), 3},     {json(" 3 "), 3}, {json("0"), 0},  {json(0), std::nullopt}, {json(-2), std::nullopt},
      {json(2.5), std::nullopt}, {json(true), std::nullopt}, {json("3a"), std::nullopt}, {json(""), std::nullopt},
      {json(), std::nullopt},    {json("99999999999"), std::nullopt},
  };
  // Text and numbers have different ranges: "0" gives 0, but the number 0 gives nothing. 2.5 is
  // not truncated, true is not read as 1, and a text too large for an int is refused rather than
  // wrapped.
  for (const auto& c : ids) EXPECT_EQ(_migration_server_id(c.raw), c.id) << c.raw.dump();

  struct FlagCase {
    json raw;
    bool on;
  } flags[] = {{json(true), true},  {json(1), true},     {json("true"), true}, {json("1"), true},
               {json("on"), false}, {json("True"), false}, {json("yes"), false}, {json(0), false},
               {json(), false}};
  // Text flags are matched exactly, case included, so "True" and "on" leave an option off.
  for (const auto& c : flags) EXPECT_EQ(_strict_flag(c.raw), c.on) << c.raw.dump();
}

TEST(MigrationPairs, NinePairsSixAcrossEngines) {
  EXPECT_EQ(_MIGRATION_ENGINE_PAIRS.size(), 9u);
  EXPECT_TRUE(is_cross_engine_pair("mysql", "postgres"));
  EXPECT_FALSE(is_cross_engine_pair("postgres", "postgres"));
  // An engine outside the pairs answers false and does not throw.
  EXPECT_FALSE(is_cross_engine_pair("postgres", "oracle"));
}

TEST(MigrationVerification, AnyShortfallFailsWithItsFigures) {
  using db_engines::cross_engine::RowCounts;
  EXPECT_NO_THROW(detail::verify_row_counts(RowCounts{{"public.a", {1000, 1000}}, {"public.b", {0, 0}}}));
  try {
    detail::verify_row_counts(RowCounts{{"public.a", {1000, 1000}}, {"public.b", {250000, 249990}}, {"c", {1, 2}}});
    FAIL() << "a shortfall passed";
  } catch (const std::runtime_error& e) {
    // A surplus fails as well: c has 1 source row and 2 in the target. Matching tables stay out of
    // the message, and c comes before public.b although it was given last.
    EXPECT_STREQ(e.what(), "Row counts differ: c (source 1, target 2); public.b (source 250000, target 249990)");
  }
}

TEST(MigrationMonitor, CopierProgressStaysBetween30And99) {
  jobs::reset_task_status_for_tests();
  const std::string long_text(500, 'x');
  struct Step {
    double percent;
    std::string message;
    int progress;
    std::string shown;
  } steps[] = {
      {0, "table 1", 30, "table 1"}, {12.7, "", 30, "table 1"}, {50, "table 2", 50, "table 2"},
      {100, long_text, 99, long_text},
  };
  for (const auto& s : steps) {
    // The percentage is clamped, not rescaled: 12.7 shows as 30, 50 stays 50 and 100 shows as 99.
    // An empty message keeps the previous text.
    detail::_cross_progress(s.percent, s.message);
    EXPECT_EQ(jobs::task_status_get("progress"), s.progress) << s.percent;
    EXPECT_EQ(jobs::task_status_get("message"), s.shown) << s.percent;
  }
  const auto log = jobs::task_status_get("log");
  // Four steps leave three log lines because the empty message adds none. The log cuts a line to
  // 300 characters, while the message field keeps all 500.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].get<std::string>(), std::string(300, 'x'));
  for (int i = 0; i < 12; ++i) detail::_cross_progress(60, "line " + std::to_string(i));
  // 3 + 12 lines would make 15, but the log holds no more than 10.
  EXPECT_EQ(jobs::task_status_get("log").size(), 10u);
}

}  // namespace
}  // namespace brenmoor::app::migration
