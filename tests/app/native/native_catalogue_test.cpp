// The catalogue queries and chain resolution against a scratch metadata database.
#include <gtest/gtest.h>

#include "app/native/catalogue.h"
#include "app/native/chain.h"
#include "native_fixture.h"

namespace brenmoor::app::native::testing {
namespace {

// Fills a scratch catalogue row by row through the fixture's add(), then checks what listing,
// picking and chain resolution make of it. Results are compared as id lists, so order counts as
// much as content. A chain begins at the last LSN of a FULL, a DIFF moves that point forward, and
// LOGs are followed from there and cut at the stop time. With the catalogue unreachable the
// queries must throw, because an empty answer would look like a missing backup. Time parsing and
// LSN comparison are also tested alone, without a database.
std::vector<long long> ids(const std::vector<Artifact>& v) {
  std::vector<long long> out;
  for (const auto& a : v) out.push_back(a.id);
  return out;
}

TEST(NativeTimes, ParseIsoDt) {
  using namespace std::chrono;
  const auto at = [](int h, int m, int s = 0) {
    return sys_days{year{2024} / 5 / 1} + hours(h) + minutes(m) + seconds(s);
  };
  // offset is in minutes and stays empty when the text names no zone; utc then equals the time as
  // written.
  struct Case {
    std::string text;
    bool parses;
    sys_time<microseconds> utc;
    std::optional<int> offset;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true, at(10, 0), 0},
      {"2024-05-01T10:00:00.5+02:00", true, at(8, 0) + milliseconds(500), 120},
      {"  2024-05-01  ", true, at(0, 0), std::nullopt},
      {"2024-05-01 10:00:00 and more words", true, at(10, 0), std::nullopt},
      {"2024-05-01T10:05 and more", true, at(10, 5), std::nullopt},
      {"2024-05-01 10:00:00+00", true, at(10, 0), 0},
      {"20240501T1000", true, at(10, 0), std::nullopt},
      {"tomorrow", false, {}, std::nullopt},
      {"2024-02-30", false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // "10:00:00.5+02:00" becomes 08:00:00.5 UTC with offset 120. Spaces around the text and words
    // after the time are ignored, but an impossible date such as 30 February is refused.
    const auto t = _parse_iso_dt(c.text);
    // Must be fatal: if a text failed to parse against expectation, or the reverse, the checks
    // below would have nothing valid to compare.
    ASSERT_EQ(t.has_value(), c.parses);
    if (!t) continue;
    EXPECT_EQ(t->utc(), c.utc);
    EXPECT_EQ(t->offset_minutes, c.offset);
  }
  EXPECT_FALSE(_parse_iso_dt(std::nullopt));
  // Microseconds are written with six digits; a whole second has no fraction, as the listing test
  // shows.
  EXPECT_EQ(iso_utc(at(10, 0) + microseconds(5)), "2024-05-01T10:00:00.000005+00:00");
}

TEST_F(NativeDb, ListingCountsFiltersAndOrder) {
  EXPECT_TRUE(list_native_mssql_full_artifacts().empty());
  EXPECT_FALSE(_find_latest_native_full_artifact(7, "Sales"));
  EXPECT_FALSE(_pick_native_full_artifact_for_test(7, "Sales"));

  const auto f1 = add({.finished = "2024-05-01 01:00:00+00", .extras = "'{\"encrypted\": true}'", .size = "NULL"});
  // Extras that are not JSON must not hide the backup: it is listed with empty extras and as not
  // encrypted.
  const auto f2 = add({.finished = "2024-05-01 03:00:00+00", .extras = "'not json'"});
  const auto f3 = add({.finished = "2024-05-01 03:00:00+00"});  // same time, higher id first
  const auto fnull = add({.finished = ""});
  // This row and the next four each differ from the defaults in one field, so each filter is
  // tested by itself.
  add({.format = "logical"});
  add({.engine = "postgres"});
  add({.server = 8});
  add({.db = "Other"});
  add({.status = "ERROR"});
  const std::string p = std::to_string(f3);
  add({.type = "diff", .parent = p});
  add({.type = "log", .parent = p});
  add({.type = "log", .parent = p});
  // A failed LOG is not counted, which leaves log_count at 2.
  add({.type = "log", .parent = p, .status = "ERROR"});

  const auto all = list_native_mssql_full_artifacts(7, "Sales", 50);
  // Newest first, and the higher id wins a tie, so f3 comes before f2. The row without a finish
  // time goes last, although PostgreSQL puts nulls first in a descending sort.
  EXPECT_EQ(ids(all), (std::vector<long long>{f3, f2, f1, fnull}));
  EXPECT_EQ(all[0].diff_count, 1);
  EXPECT_EQ(all[0].log_count, 2);
  EXPECT_EQ(all[1].log_count, 0);
  EXPECT_FALSE(all[1].encrypted);
  EXPECT_TRUE(all[1].extras.empty());
  EXPECT_TRUE(all[2].encrypted);
  // A NULL size reads as 0.
  EXPECT_EQ(all[2].size_bytes, 0);
  EXPECT_FALSE(all[2].parent_artifact_id);
  EXPECT_EQ(all[2].finished_at, "2024-05-01T01:00:00+00:00");
  EXPECT_EQ(all[0].backup_set_id->size(), 36u);
  EXPECT_TRUE(list_native_mssql_full_artifacts(7, "Sales", 0).empty());
  // Without server and name those two filters are lifted, while format, engine and status still
  // apply: 4 + 2 = 6.
  EXPECT_EQ(list_native_mssql_full_artifacts(std::nullopt, "", 50).size(), 6u);  // server 8, Other

  const auto latest = _find_latest_native_full_artifact(7, "Sales");
  ASSERT_TRUE(latest);
  // The latest FULL must follow the same tie rule as the listing, or the two would disagree about
  // f2 and f3.
  EXPECT_EQ(latest->first, f3);
}

TEST_F(NativeDb, FullPickForTestRestore) {
  const auto f1 = add({.finished = "2024-05-01 01:00:00+00"});
  const auto f2 = add({.finished = "2024-05-01 02:00:00+00"});
  const auto f3 = add({.finished = "2024-05-01 03:00:00+00"});
  struct Case {
    std::string selection;
    std::optional<std::string> point;
    long long want;
  };
  const Case cases[] = {
      {"latest", std::nullopt, f3},
      {" SPECIFIC ", "2024-05-01T02:00:00", f2},
      {"specific", "2024-05-01T00:30:00", f1},           // none before: the oldest
      {"specific", "2024-05-01T04:00:00+02:00", f2},     // 02:00 UTC
      {"specific", std::nullopt, f3},
      {"specific", "not a time", f3},
      {"latest", "2024-05-01T00:30:00", f3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection + " " + c.point.value_or("-"));
    // "specific" takes the newest FULL finished at or before the point, so 02:00 picks f2, which
    // finished exactly then. A point without a zone is read as UTC, and a missing or unreadable
    // one falls back to the newest. "latest" ignores the point.
    const auto pick = _pick_native_full_artifact_for_test(7, "Sales", c.selection, c.point);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->id, c.want);
  }
}

TEST_F(NativeDb, CatalogueDownIsAnError) {
  // With a row in the catalogue, an empty result after the outage would be plainly wrong.
  add({});
  take_server_down();
  EXPECT_ANY_THROW(_find_latest_native_full_artifact(7, "Sales"));
  EXPECT_ANY_THROW(_pick_native_full_artifact_for_test(7, "Sales"));
  EXPECT_ANY_THROW(list_native_mssql_full_artifacts());
  EXPECT_ANY_THROW(resolve_native_mssql_restore_chain("1"));
}

TEST_F(NativeDb, ChainResolution) {
  // FULL ends at LSN 100; DIFF at 300; LOGs 100-200, 200-400, 400-500 finished 10:00, 10:15, 10:30 UTC.
  const auto f = add({.last_lsn = "100"});
  const std::string p = std::to_string(f);
  // Finishes after l2 but ends at LSN 300, inside l2's range of 200 to 400. LOGs are therefore
  // chosen by LSN, not by time: l1 ends at 200 and is dropped, l2 and l3 stay.
  const auto d = add({.type = "diff", .finished = "2024-05-01 10:20:00+00", .parent = p, .first_lsn = "90", .last_lsn = "300"});
  const auto l1 = add({.type = "log", .finished = "2024-05-01 10:00:00+00", .parent = p, .first_lsn = "100", .last_lsn = "200"});
  const auto l2 = add({.type = "log", .finished = "2024-05-01 10:15:00+00", .parent = p, .first_lsn = "200", .last_lsn = "400"});
  const auto l3 = add({.type = "log", .finished = "2024-05-01 10:30:00+00", .parent = p, .first_lsn = "400", .last_lsn = "500"});
  using Ids = std::optional<std::vector<std::string>>;
  // For diffs and logs, no value means take what fits, while an empty list means take none.
  struct Case {
    std::string name;
    Ids diffs, logs;
    std::optional<std::string> stop;
    std::vector<long long> want_diffs, want_logs;
  };
  const Ids none = std::vector<std::string>{};
  const Case cases[] = {
      {"all: logs after the diff", std::nullopt, std::nullopt, std::nullopt, {d}, {l2, l3}},
      {"no diff: every log", none, std::nullopt, std::nullopt, {}, {l1, l2, l3}},
      {"stop inside", none, std::nullopt, "2024-05-01T10:10:00", {}, {l1, l2}},
      {"stop on a finish", none, std::nullopt, "2024-05-01T10:15:00", {}, {l1, l2}},
      {"stop before", none, std::nullopt, "2024-05-01T09:00:00", {}, {l1}},
      {"stop after", none, std::nullopt, "2024-05-01T11:00:00", {}, {l1, l2, l3}},
      {"stop in another zone (10:10 UTC)", none, std::nullopt, "2024-05-01T12:10:00+02:00", {}, {l1, l2}},
      {"stop that does not parse", none, std::nullopt, "soon", {}, {l1, l2, l3}},
      {"selected logs, list order ignored", none, std::vector<std::string>{std::to_string(l2), " " + std::to_string(l1)},
       std::nullopt, {}, {l1, l2}},
      {"a diff id is no log", none, std::vector<std::string>{std::to_string(d)}, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain runs up to and including the first LOG that finished at or after the stop. 10:10
    // needs l2, finished 10:15; 10:15 also ends at l2; 09:00 still keeps l1. A stop that cannot be
    // parsed cuts nothing. Selected ids are trimmed and put in chain order, and an id that is not
    // a LOG is left out without an error.
    const auto ch = resolve_native_mssql_restore_chain(p, c.diffs, c.logs, c.stop);
    EXPECT_EQ(ch.full.id, f);
    EXPECT_EQ(ids(ch.diffs), c.want_diffs);
    EXPECT_EQ(ids(ch.logs), c.want_logs);
  }
}

TEST_F(NativeDb, ChainRefusals) {
  const auto f = add({.last_lsn = "100"});
  const std::string p = std::to_string(f);
  const auto l1 = add({.type = "log", .parent = p, .first_lsn = "100", .last_lsn = "200"});
  // Starts at 300 while l1 ends at 200, so l1 followed by l3 has a gap. Alone it fails too,
  // because the FULL ends at 100.
  const auto l3 = add({.type = "log", .parent = p, .first_lsn = "300", .last_lsn = "400"});
  const auto late = add({.type = "log", .parent = p, .first_lsn = "450", .last_lsn = "500"});
  using V = std::vector<std::string>;
  struct Case {
    std::string name, full;
    std::optional<V> logs;
    std::string error;
  };
  const Case cases[] = {
      {"gap between logs", p, V{std::to_string(l1), std::to_string(l3)}, "Log chain gap between"},
      {"first log after the base", p, V{std::to_string(l3)}, "Log chain gap: "},
      {"a log is no FULL", std::to_string(l1), std::nullopt, "Native FULL artifact " + std::to_string(l1) + " not found"},
      {"missing FULL", "424242", std::nullopt, "Native FULL artifact 424242 not found"},
      {"id not a number", "1; DROP", std::nullopt, "invalid literal"},
      {"log id not a number", p, V{"x"}, "invalid literal"},
  };
  (void)late;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The empty DIFF list keeps the FULL's LSN 100 as the base for the gap checks.
      resolve_native_mssql_restore_chain(c.full, std::vector<std::string>{}, c.logs);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The loop caught this same case as std::invalid_argument, so NotFound has to stay derived from
  // it; this line checks the narrower type.
  EXPECT_THROW(resolve_native_mssql_restore_chain("424242"), NotFound);
}

TEST(NativeLsn, CompareKeepsEveryDigit) {
  // 25 nines against a 26-digit number: comparing as plain text would put the nines last, and
  // neither value fits 64 bits.
  EXPECT_LT(compare_lsn("9999999999999999999999999", "10000000000000000000000000"), 0);
  EXPECT_EQ(compare_lsn("00120", "120"), 0);
  // Doubles are 4 apart at this size, so both values would round to the same number and compare as
  // equal.
  EXPECT_GT(compare_lsn("31000000012300002", "31000000012300001"), 0);
  // A missing LSN compares as 0.
  EXPECT_EQ(compare_lsn(std::nullopt, "0"), 0);
}

}  // namespace
}  // namespace brenmoor::app::native::testing
