/*
 * Checks the report layout: which columns and common elements a report shows, and how a finished
 * table is cut down to them. A stored layout, as JSON or as its text, first goes through
 * normalize_report_layout, which fills gaps with defaults and drops what it does not know.
 * enabled_column_keys and common_flags then read the choices, also from layouts that were not
 * normalised. filter_table_by_layout applies them to headers and rows, and can also remove columns
 * with nothing in them. Column order matters throughout, because cells are matched to columns by
 * position.
 */
#include <gtest/gtest.h>

#include "reports/report_layout.h"

namespace brenmoor::reports {
namespace {

using J = nlohmann::ordered_json;

// The order of types and columns is part of the contract: rows carry no keys, so moving a column
// would put cells under the wrong heading.
TEST(ReportColumns, FortyFourColumnsInTypeOrder) {
  std::vector<std::string> types;
  std::size_t n = 0;
  for (const auto& t : REPORT_COLUMNS) {
    types.emplace_back(t.operation_type);
    n += t.columns.size();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"backup", "restore", "test_restore", "migration", "upload", "decrypt"}));
  EXPECT_EQ(n, 44u);
  EXPECT_EQ(report_columns_for("backup")->at(1).label, "Backup file");
  EXPECT_EQ(report_columns_for("restore")->at(5).label, "File");
}

TEST(ReportLayout, AsBoolReadings) {
  struct Case {
    J value;
    bool dflt;
    bool expected;
  };
  // Any number other than zero is true, but text must be one of the known words. So the number 2
  // is true while the text "2" falls back to the default, and the number 0.0 is false while the
  // text "0.0" falls back too. Null, arrays and objects also give the default. The empty string is
  // false, not the default.
  const Case cases[] = {
      {"0", true, false},      {" No ", true, false},  {"OFF", true, false},   {"\tfalse\n", true, false},
      {"", true, false},       {0, true, false},       {0.0, true, false},     {"1", false, true},
      {" YES ", false, true},  {"On", false, true},    {"TRUE", false, true},  {2, false, true},
      {-1, false, true},       {0.5, false, true},     {nullptr, true, true},  {"2", true, true},
      {"0.0", true, true},     {"maybe", true, true},  {J::array(), true, true}, {J::object(), true, true},
      {nullptr, false, false}, {true, false, true},    {"maybe", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_as_bool(c.value, c.dflt), c.expected) << c.value.dump() << " " << c.dflt;
}

TEST(ReportLayout, NormalisationCostsOnlyTheDefectivePart) {
  // Input that is not a JSON object, whether a value or text to be parsed, gives the complete
  // default layout instead of an error.
  const auto def = default_report_layout();
  for (const J& raw : {J(nullptr), J(""), J("   "), J("{not json"), J("[1,2]"), J("5"), J("\"x\""), J("null"),
                       J::object(), J::array({1}), J(0), J(false)})
    EXPECT_EQ(normalize_report_layout(raw), def) << raw.dump();

  auto l = normalize_report_layout(J{{"backup", {{"file", false}}}});
  EXPECT_FALSE(l["backup"]["file"]);
  // Walks the whole layout, the common section included, and demands true everywhere except at the
  // one given flag. This shows that a change to one column does not leak into its neighbours.
  auto expect_rest_true = [&](const J& layout, const std::string& type, const std::string& except) {
    for (const auto& [k, v] : layout.items()) {
      for (const auto& [kk, vv] : v.items())
        if (!(k == type && kk == except)) {
          EXPECT_TRUE(vv.get<bool>()) << k << "." << kk;
        }
    }
  };
  expect_rest_true(l, "backup", "file");

  // A section that is not an object is ignored as a whole, so its columns keep their defaults.
  EXPECT_EQ(normalize_report_layout(J{{"backup", "text"}}), def);
  EXPECT_EQ(normalize_report_layout(J{{"backup", J::array({false})}}), def);

  // With every column off the first one is switched on again, since a table needs at least one
  // column. Here that is database; file and sql_size stay off.
  J all_off = J::object();
  for (const auto& c : *report_columns_for("backup")) all_off[std::string(c.key)] = false;
  auto off = normalize_report_layout(J{{"backup", all_off}});
  EXPECT_TRUE(off["backup"]["database"]);
  EXPECT_FALSE(off["backup"]["file"]);
  EXPECT_FALSE(off["backup"]["sql_size"]);

  auto flags = normalize_report_layout(J{{"common", {{"show_logo", "off"}}}});
  EXPECT_EQ(flags["common"], (J{{"show_logo", false}, {"show_header_text", true}, {"show_generated_at", true},
                                {"show_retention_footer", true}}));
  EXPECT_EQ(normalize_report_layout(J{{"common", "off"}}), def);

  // An unknown type, an unknown column and a section name in the wrong case are dropped without a
  // trace. Section names are matched exactly, so "Backup" does not switch off the file column of
  // "backup".
  auto dropped = normalize_report_layout(J{{"nightly", {{"x", false}}},
                                           {"backup", {{"bogus", false}}},
                                           {"Backup", {{"file", false}}}});
  EXPECT_EQ(dropped, def);
  // The common section plus the six operation types.
  EXPECT_EQ(dropped.size(), 7u);
}

TEST(ReportLayout, DocumentTextRoundTripsAndKeepsOrder) {
  auto l = normalize_report_layout(J{{"migration", {{"time", "no"}}}});
  const auto text = l.dump();
  EXPECT_EQ(normalize_report_layout(std::string_view(text)), l);
  // A prefix test: rfind from position 0 can match only at the start. It holds because
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys.
  EXPECT_EQ(text.rfind("{\"common\":{\"show_logo\":true", 0), 0u) << text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : l.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"common", "backup", "restore", "test_restore", "migration", "upload",
                                            "decrypt"}));
}

TEST(ReportLayout, EnabledColumnKeys) {
  const auto def = default_report_layout();
  // The type name, unlike the section names inside a layout, is trimmed and matched without regard
  // to case.
  EXPECT_EQ(enabled_column_keys(def, "  RESTORE "), enabled_column_keys(def, "restore"));
  EXPECT_EQ(enabled_column_keys(def, "restore").size(), 11u);
  EXPECT_TRUE(enabled_column_keys(def, "nightly").empty());
  EXPECT_TRUE(enabled_column_keys(def, "").empty());
  // A type with no section in the layout shows all its columns.
  EXPECT_EQ(enabled_column_keys(J{{"backup", J::object()}}, "upload"),
            (std::vector<std::string>{"database", "file", "encrypted", "status"}));
  J off = J::object();
  // The rule that the first column survives also holds here, for a layout that was never
  // normalised.
  for (const auto& c : *report_columns_for("decrypt")) off[std::string(c.key)] = false;
  EXPECT_EQ(enabled_column_keys(J{{"decrypt", off}}, "decrypt"), (std::vector<std::string>{"database"}));
  EXPECT_EQ(enabled_column_keys(J{{"migration", {{"time", "no"}, {"rows", 0}}}}, "migration"),
            (std::vector<std::string>{"source_server", "source_database", "target_server", "target_database",
                                      "tables", "status"}));
}

TEST(ReportLayout, CommonFlags) {
  const J all{{"show_logo", true}, {"show_header_text", true}, {"show_generated_at", true},
              {"show_retention_footer", true}};
  EXPECT_EQ(common_flags(nullptr), all);
  EXPECT_EQ(common_flags(J::object()), all);
  // The unknown flag is dropped and the ones not given count as true, so the result has the same
  // four keys for every input.
  auto f = common_flags(J{{"common", {{"show_generated_at", "no"}, {"extra", false}}}});
  EXPECT_EQ(f, (J{{"show_logo", true}, {"show_header_text", true}, {"show_generated_at", false},
                  {"show_retention_footer", true}}));
}

// --- filtering ---

std::vector<Cell> restore_headers() {
  std::vector<Cell> h;
  for (const auto& c : *report_columns_for("restore")) h.emplace_back(std::string(c.label));
  return h;
}

// Eleven cells in the order of the restore columns. Tables and Rows hold "-", so they are the two
// columns that dropping blanks removes.
Row restore_row(const std::string& tag) {
  return {"repo", "src", "dst", "db", "db2", tag + ".kvz", "1 MB", "2s", "-", "-", "OK"};
}

// "UTC" goes beside a dated backup name, before any note the cell carries after it.
TEST(ReportLayout, UtcMarkBesideTheNameBeforeItsNotes) {
  struct Case {
    const char* type;
    std::string cell, expected;
  };
  // The mark belongs to a dated name at the front of the cell. In the last case the date stands
  // only in the note after the dash, so the cell stays as it was, and so does the "-" placeholder.
  const Case cases[] = {
      {"backup", "shop_2026-01-02_05-06-07.kvz", "shop_2026-01-02_05-06-07.kvz UTC"},
      {"backup", "shop_2026-01-02_05-06-07.kvz \u2014 skopiowano do Samba share",
       "shop_2026-01-02_05-06-07.kvz UTC \u2014 skopiowano do Samba share"},
      {"backup", "shop_2026-01-02_05-06-07.kvz \u2014 copied into A \u2014 \u26a0\ufe0f B: refused",
       "shop_2026-01-02_05-06-07.kvz UTC \u2014 copied into A \u2014 \u26a0\ufe0f B: refused"},
      {"backup", "-", "-"},
      {"backup", "notes.txt \u2014 copied into 2026-01-02", "notes.txt \u2014 copied into 2026-01-02"},
  };
  for (const auto& c : cases) {
    Row row{J("db"), J(c.cell)};
    mark_utc_names(c.type, row);
    EXPECT_EQ(row[1].get<std::string>(), c.expected) << c.cell;
  }
}

TEST(ReportFiltering, LayoutAndBlankDropTable) {
  struct Case {
    std::string name;
    std::string type;
    std::vector<Cell> headers;
    std::vector<Row> rows;
    J layout;
    bool drop;
    std::vector<std::string> expected_headers;
    std::vector<Row> expected_rows;
  };
  const auto rh = restore_headers();
  // The layout is applied by position, then columns with only blank cells go if drop is set. Blank
  // are null, empty text and a single dash of several kinds, with blanks around it ignored. The
  // number 0 and the text "0" are values and keep their column. If all columns are blank the first
  // stays, and a table without rows loses none. Short rows are padded with empty cells, surplus
  // cells are cut, and headers not given are filled with the English labels.
  const Case cases[] = {
      {"dash columns dropped", "restore", rh, {restore_row("a"), restore_row("b")}, nullptr, true,
       {"Repository", "Source server", "Target server", "Source database", "Target database", "File", "Size", "Time",
        "Status"},
       {{"repo", "src", "dst", "db", "db2", "a.kvz", "1 MB", "2s", "OK"},
        {"repo", "src", "dst", "db", "db2", "b.kvz", "1 MB", "2s", "OK"}}},
      {"no drop keeps all", "restore", rh, {restore_row("a")}, nullptr, false,
       {"Repository", "Source server", "Target server", "Source database", "Target database", "File", "Size", "Time",
        "Tables", "Rows", "Status"},
       {restore_row("a")}},
      {"file and size off", " Restore ", rh, {restore_row("a")}, J{{"restore", {{"file", false}, {"size", false}}}},
       false,
       {"Repository", "Source server", "Target server", "Source database", "Target database", "Time", "Tables", "Rows",
        "Status"},
       {{"repo", "src", "dst", "db", "db2", "2s", "-", "-", "OK"}}},
      {"all blank keeps first", "upload", {"Baza", "Plik", "Szyfr", "Status"}, {{"-", "", "\u2014", nullptr}},
       nullptr, true, {"Baza"}, {{"-"}}},
      {"no rows keeps every column", "upload", {"Database", "File", "Encrypted", "Status"}, {}, nullptr, true,
       {"Database", "File", "Encrypted", "Status"}, {}},
      {"missing headers are English labels", "migration", {"Serwer źródłowy"}, {{"a", "b", "c", "d", "1s", 3, 40, "OK"}},
       nullptr, true,
       {"Serwer źródłowy", "Source database", "Target server", "Target database", "Time", "Tables", "Rows", "Status"},
       {{"a", "b", "c", "d", "1s", 3, 40, "OK"}}},
      {"short and long rows", "upload", {"Database", "File", "Encrypted", "Status"},
       {{"db1"}, {"db2", "f", "yes", "OK", "surplus"}}, nullptr, false, {"Database", "File", "Encrypted", "Status"},
       {{"db1", "", "", ""}, {"db2", "f", "yes", "OK"}}},
      {"unknown type: no layout, blank drop", "nightly", {"A", 7, "C"}, {{"x", " \u2013 ", "y"}, {"z", "-", "w"}},
       J{{"nightly", {{"a", false}}}}, true, {"A", "C"}, {{"x", "y"}, {"z", "w"}}},
      {"zero is not blank", "test_restore",
       {"Database", "Target database", "File", "Status", "Result", "Verification", "Tables", "Rows", "Duration"},
       {{"db", "db_t", "f", "OK", "", "-", 0, "0", "1s"}, {"db", "db_t", "g", "OK", "  ", "\u2212", "-", "-", "2s"}},
       nullptr, true, {"Database", "Target database", "File", "Status", "Tables", "Rows", "Duration"},
       {{"db", "db_t", "f", "OK", 0, "0", "1s"}, {"db", "db_t", "g", "OK", "-", "-", "2s"}}},
  };
  for (const auto& c : cases) {
    auto t = filter_table_by_layout(c.type, c.headers, c.rows, c.layout, c.drop);
    EXPECT_EQ(t.headers, c.expected_headers) << c.name;
    EXPECT_EQ(t.rows, c.expected_rows) << c.name;
    // Holds for each case, including those with short and long rows: a row has exactly one cell
    // per header.
    for (const auto& r : t.rows) EXPECT_EQ(r.size(), t.headers.size()) << c.name;
  }
}

TEST(ReportFiltering, DropBlankColumnsOwnTokensAndNoHeaders) {
  // Without headers there are no columns to judge, so the rows pass through unchanged, even with
  // different lengths.
  auto t = drop_blank_columns({}, {{"a", "b"}, {"-"}});
  EXPECT_TRUE(t.headers.empty());
  EXPECT_EQ(t.rows, (std::vector<Row>{{"a", "b"}, {"-"}}));
  // A caller's list of blank tokens replaces the built-in one. With only the empty text in it "-"
  // is a value, so A stays and B goes.
  auto own = drop_blank_columns({"A", "B"}, {{"-", ""}, {"-", ""}}, {""});
  EXPECT_EQ(own.headers, (std::vector<std::string>{"A"}));
  EXPECT_EQ(own.rows, (std::vector<Row>{{"-"}, {"-"}}));
  // A no-break space around the dash is trimmed like an ordinary blank.
  auto nbsp = drop_blank_columns({"A", "B"}, {{"x", "\u00a0-\u00a0"}});
  EXPECT_EQ(nbsp.headers, (std::vector<std::string>{"A"}));
  // Two dashes are not a blank token, so the column stays.
  auto two_dashes = drop_blank_columns({"A", "B"}, {{"x", "--"}});
  EXPECT_EQ(two_dashes.headers.size(), 2u);
}

}  // namespace
}  // namespace brenmoor::reports
