// Chart points: normalising both forms and the zero / drop annotation under the two settings.
#include <gtest/gtest.h>

#include "app/reporting/chart_series.h"
#include "reporting_support.h"

namespace reporting = brenmoor::app::reporting;
using namespace brenmoor::reporting_testing;

namespace {

// Every point gets exactly three keys. The tests below rely on that: a size of 3 after annotation
// means no flag key was added, not even a false one.
json points(const std::vector<long long>& sizes) {
  json out = json::array();
  int day = 1;
  for (auto s : sizes) {
    char date[32];
    std::snprintf(date, sizeof date, "2024-05-%02d", day++);
    out.push_back({{"date", date}, {"size_kb", s}, {"duration_sec", 1.5}});
  }
  return out;
}

class ChartAnomalies : public SettingsDb {};

TEST_F(ChartAnomalies, ZeroAndDropFlags) {
  struct Case {
    std::vector<long long> sizes;
    std::vector<std::string> reasons;  // "" for no flag
    std::vector<double> drops;         // per point, 0 when none
  };
  // These rows run without set_app. A drop of exactly 50 % (1000 to 500) is not flagged, one of 60
  // % is. A zero is never the base of a comparison: in 1000, 0, 400 the last point is measured
  // against 1000. The base is the previous size, not the first: 150 to 10 gives 93.3. Percentages
  // keep one decimal, so 13/16, which is 81.25, is expected as 81.2.
  const Case cases[] = {
      {{1000, 400}, {"", "drop"}, {0, 60.0}},
      {{1000, 500}, {"", ""}, {0, 0}},
      {{1000, 0, 400}, {"", "zero", "drop"}, {0, 0, 60.0}},
      {{16, 3}, {"", "drop"}, {0, 81.2}},
      {{3, 1}, {"", "drop"}, {0, 66.7}},
      {{100, 150, 10}, {"", "", "drop"}, {0, 0, 93.3}},
      {{0, 100}, {"zero", ""}, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto out = reporting::_annotate_chart_anomalies(points(c.sizes));
    // Must stop the test on a mismatch, because the loop uses positions in the output to index the
    // expected lists.
    ASSERT_EQ(out.size(), c.sizes.size());
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(out.dump());
      if (c.reasons[i].empty()) {
        EXPECT_EQ(out[i].size(), 3u);
        continue;
      }
      EXPECT_EQ(out[i]["anomaly"], true);
      EXPECT_EQ(out[i]["anomaly_reason"], c.reasons[i]);
      if (c.reasons[i] == "drop")
        EXPECT_DOUBLE_EQ(out[i]["drop_percent"].get<double>(), c.drops[i]);
      else
        EXPECT_FALSE(out[i].contains("drop_percent"));
    }
  }
}

TEST_F(ChartAnomalies, SettingsDecide) {
  struct Case {
    std::string highlight, percent;
    bool flagged;  // 1000 -> 600 (a 40 % drop) and 0
  };
  // The 40 % drop lies between the limits 30 and 50, so the result shows which limit applied. An
  // empty highlight counts as on, and case is ignored. "12.5" is not taken as 12.5, since 40 would
  // then be flagged; like "abc", it leaves the drop unflagged.
  const Case cases[] = {
      {"off", "50", false}, {"false", "50", false}, {"0", "50", false},    {"TRUE", "30", true},
      {"", "30", true},     {"on", "0", true},      {"yes", "150", false}, {"1", "-5", true},
      {"1", "abc", false},  {"1", "12.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.highlight + " / " + c.percent);
    set_app({{"chart_anomaly_highlight", c.highlight}, {"chart_anomaly_drop_percent", c.percent}});
    json in = points({1000, 600, 0});
    in[0]["anomaly"] = true;  // stale flags on the input always go
    in[0]["anomaly_reason"] = "zero";
    const auto out = reporting::_annotate_chart_anomalies(in);
    EXPECT_EQ(out[0].size(), 3u);
    EXPECT_EQ(out[1].contains("anomaly"), c.flagged);
    // The zero point depends on the highlight switch alone, whatever the percentage, so it is
    // flagged even in rows where the drop is not. A new spelling of "on" in the cases has to be
    // added here too.
    const bool highlight_on = c.highlight.empty() || c.highlight == "TRUE" || c.highlight == "on" ||
                              c.highlight == "yes" || c.highlight == "1";
    EXPECT_EQ(out[2].contains("anomaly"), highlight_on);
  }
}

TEST(ChartEntries, NormaliseBothForms) {
  // The array form is date, size, duration. An empty size becomes 0, and an absent duration
  // becomes null.
  auto p = reporting::_normalize_chart_entry(json::array({"2024-05-01", ""}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["size_kb"], 0);
  EXPECT_TRUE((*p)["duration_sec"].is_null());
  // Fractions of a size are cut, 12.9 to 12, and elements after the third are ignored.
  p = reporting::_normalize_chart_entry(json::array({"2024-05-01", 12.9, 3.5, "extra"}));
  EXPECT_EQ((*p)["size_kb"], 12);
  EXPECT_EQ((*p)["duration_sec"], 3.5);
  // An array without a size, or a value that is neither array nor object, gives an empty result
  // instead of an exception.
  EXPECT_FALSE(reporting::_normalize_chart_entry(json::array({"2024-05-01"})));
  EXPECT_FALSE(reporting::_normalize_chart_entry(5));
  // The nested pairs build a JSON object. Its size text is trimmed and parsed, existing anomaly
  // fields survive, unknown keys are dropped, and a missing date becomes an empty string.
  p = reporting::_normalize_chart_entry({{"size_kb", " 7 "},
                                         {"anomaly", true},
                                         {"anomaly_reason", "drop"},
                                         {"drop_percent", 55.5},
                                         {"other", 1}});
  EXPECT_EQ((*p)["date"], "");
  EXPECT_EQ((*p)["size_kb"], 7);
  EXPECT_EQ((*p)["drop_percent"], 55.5);
  EXPECT_FALSE(p->contains("other"));
  // Text with trailing letters is an error, unlike the empty size above, which counts as 0.
  EXPECT_THROW(reporting::_normalize_chart_entry({{"date", "d"}, {"size_kb", "12kb"}}),
               std::invalid_argument);
  EXPECT_EQ(reporting::_chart_entry_size(nullptr), 0);
  EXPECT_EQ(reporting::_chart_entry_date(nullptr), "");
  EXPECT_EQ(reporting::_chart_entry_date(json::array({"2024-05-02", 4})), "2024-05-02");
}

}  // namespace
