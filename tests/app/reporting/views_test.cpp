// The read side's pure helpers: the tolerant CSV reader over hostile history lines, the history
// date, header-safe names, the formula guard and the report-folder confinement.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/reporting/views.h"
#include "util/files.h"

namespace fs = std::filesystem;
using brenmoor::app::reporting::confined_report_file;
using brenmoor::app::reporting::guard_formula_cell;
using brenmoor::app::reporting::header_safe_name;
using brenmoor::app::reporting::parse_csv_records;
using Records = std::vector<std::vector<std::string>>;

TEST(ViewsCsv, HostileAndOrdinaryInputs) {
  struct Case {
    std::string input;
    Records expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc", {{"a", "b"}, {"c"}}},
      {"h\n\nx\n", {{"h"}, {}, {"x"}}},                              // a blank line is an empty record
      {"\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}},     // quoting
      {"\"multi\nline\",z\n", {{"multi\nline", "z"}}},               // quoted line break kept
      {"\"never closed,x\ny", {{"never closed,x\ny"}}},             // unterminated quote: no crash
      {"a,,b,\n", {{"a", "", "b", ""}}},
      {"\xEF\xBB\xBF" "Data,Typ\n", {{"Data", "Typ"}}},                 // byte-order mark dropped
      {"ok,\xFF\xFE bad\n", {{"ok", "\xEF\xBF\xBD\xEF\xBF\xBD bad"}}},  // bad UTF-8 repaired
      {std::string("nul\0byte", 8) + "\n", {{std::string("nul\0byte", 8)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv_records(c.input), c.expected) << c.input;
}

TEST(ViewsCsv, RecordCapStopsEarly) {
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "r" + std::to_string(i) + ",x\n";
  const auto recs = parse_csv_records(big, 501);
  ASSERT_EQ(recs.size(), 501u);
  EXPECT_EQ(recs.back().front(), "r500");
}

TEST(ViewsText, HeaderNamesAndFormulaGuard) {
  EXPECT_EQ(header_safe_name("a\"b\r\nSet-Cookie: x=1.pdf"), "abSet-Cookie: x=1.pdf");
  EXPECT_EQ(header_safe_name(std::string("x\0y", 3)), "xy");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"=cmd()", "'=cmd()"}, {"+1", "'+1"}, {"-2+3", "'-2+3"}, {"@SUM(A1)", "'@SUM(A1)"},
                        {"-", "-"},            {"db", "db"},  {"", ""},         {" =x", " =x"}};
  for (const auto& c : cases) EXPECT_EQ(guard_formula_cell(c.in), c.out) << c.in;
}

TEST(ViewsHistory, DateReading) {
  using brenmoor::app::reporting::_parse_history_date;
  auto local = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
  };
  struct Case {
    std::optional<std::string> in;
    std::optional<long long> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"2026-03-04 05:06:07", local(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04 05:06:07.123456", local(2026, 3, 4, 5, 6, 7)},
      {"2026-03-04", local(2026, 3, 4)},
      {"2026-03-04 05:06", local(2026, 3, 4)},
      {"2026-03-04T05:06:07", local(2026, 3, 4)},
      {"2026-02-30 00:00:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_history_date(c.in), c.out) << c.in.value_or("<none>");
}

TEST(ViewsReports, FilesServedOnlyFromInsideTheReportFolder) {
  auto tmp = brenmoor::util::ScopedTempPath::folder();
  const fs::path root = tmp.path() / "reports", outside = tmp.path() / "secret.txt";
  fs::create_directories(root / "sub");
  std::ofstream(root / "r.pdf") << "%PDF";
  std::ofstream(root / "sub" / "s.csv") << "a";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, root / "link.pdf");
  fs::create_directories(tmp.path() / "reports-evil");
  std::ofstream(tmp.path() / "reports-evil" / "x.pdf") << "x";
  struct Case {
    std::string path;
    bool served;
  };
  const Case cases[] = {
      {(root / "r.pdf").string(), true},
      {(root / "sub" / "s.csv").string(), true},
      {(root / ".." / "secret.txt").string(), false},
      {outside.string(), false},
      {(root / "link.pdf").string(), false},              // a link leading out
      {(tmp.path() / "reports-evil" / "x.pdf").string(), false},  // a sibling sharing the prefix
      {(root / "sub").string(), false},                   // not a regular file
      {(root / "missing.pdf").string(), false},
      {"", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(confined_report_file(c.path, {root}).has_value(), c.served) << c.path;
}
