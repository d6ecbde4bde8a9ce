/*
 * Checks the PDF report code at two levels. Most tests draw on a RecordingWriter, which logs
 * drawing calls with page position, size and colour, so layout can be compared in millimetres
 * without a PDF. The later ones let generate_generic_operation_pdf build a real document, save it
 * in a scratch BaseDir and read it back with the poppler tools. The generator takes its writer
 * from the request's make_writer, which is where the layout tests slip in the recording double.
 * Expected numbers build on one another: accent bar, head block, table header, then rows, so
 * changing one height shifts the values below it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pdf_support.h"
#include "recording_writer.h"
#include "reports/pdf_report_util.h"
#include "reports/report_registry.h"
#include "support/scoped_env.h"
#include "support/test_env.h"
#include "support/scoped_clock.h"

namespace brenmoor::reports {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using testing::BaseDir;
using testing::Op;
using testing::pages;
using testing::run;
using testing::save;
using testing::RecordingWriter;

// Positions are sums of decimals such as 10 + 2.4 + 3, which have no exact binary form, so they
// are compared with this tolerance, in millimetres.
constexpr double kEps = 1e-6;

// Starts from a default TableRowStyle and lets the lambda change just the fields a test is about,
// so the other fields keep the defaults that real callers get.
template <typename Fn>
TableRowStyle style(Fn fn) {
  TableRowStyle s;
  fn(s);
  return s;
}

// --------------------------------------------------------------------------- colours

TEST(PdfColours, ParseHexRgb) {
  // The value is JSON because the parser has to cope with null and numbers as well as text.
  struct Case {
    J value;
    RgbColor expected;
  };
  // A case that expects d is one the parser refuses, falling back to the default accent.
  const RgbColor d = DEFAULT_ACCENT_RGB;
  // Three digits are doubled one by one: #ABC becomes AA BB CC, or 170, 187, 204. The number 123
  // is read as the text "123" and so becomes 11 22 33 in hex, or 17, 34, 51. Four or eight digits,
  // a second # and a non-hex letter are refused rather than partly read.
  const Case cases[] = {{"#1a4d8c", {26, 77, 140}}, {"1a4d8c", {26, 77, 140}}, {"  #ABC ", {170, 187, 204}},
                        {"#abcd", d},                {"##123456", d},           {"#12345g", d},
                        {"#1a4d8c80", d},            {"", d},                   {nullptr, d},
                        {123, {17, 34, 51}},         {"red", d}};
  for (const auto& c : cases) EXPECT_EQ(parse_hex_rgb(c.value), c.expected) << c.value.dump();
  // A fallback passed by the caller replaces the default accent.
  EXPECT_EQ(parse_hex_rgb("nope", RgbColor{1, 2, 3}), (RgbColor{1, 2, 3}));
}

// Each channel moves towards 255 by the given fraction: 26 + 229 * 0.78 = 204.62, which rounds to
// 205.
TEST(PdfColours, LightenRoundsHalfToEven) {
  EXPECT_EQ(lighten_rgb({26, 77, 140}, 0.78), (RgbColor{205, 216, 230}));
  EXPECT_EQ(lighten_rgb({26, 77, 140}), (RgbColor{214, 223, 234}));
  // Fractions outside 0 to 1 are clamped: 2 acts as 1 and gives white, -1 acts as 0 and leaves the
  // colour alone.
  EXPECT_EQ(lighten_rgb({26, 77, 140}, 2), (RgbColor{255, 255, 255}));
  EXPECT_EQ(lighten_rgb({26, 77, 140}, -1), (RgbColor{26, 77, 140}));
  // This pair pins the rounding. 0 gives 127.5 and 2 gives 128.5, and both must become 128, the
  // even neighbour; rounding halves up would turn the second into 129.
  EXPECT_EQ(lighten_rgb({0, 0, 0}, 0.5), (RgbColor{128, 128, 128}));
  EXPECT_EQ(lighten_rgb({2, 2, 2}, 0.5), (RgbColor{128, 128, 128}));
  EXPECT_EQ(lighten_rgb(parse_hex_rgb("#ABC"), 0.78), (RgbColor{236, 240, 244}));
}

// The near misses mark the edges of the matching. OK counts as a whole word at the start, so "OK
// WARN" is green while "OKAY" is grey. SKIPPED alone is amber, with NO_BACKUP in brackets it is
// red, and with other words after it grey. Dashes, blanks and null mean no status and stay grey.
TEST(PdfColours, StatusColours) {
  const RgbColor grey{50, 50, 50}, green{22, 120, 60}, red{180, 40, 40}, amber{180, 110, 20};
  const std::pair<J, RgbColor> cases[] = {
      {"ok", green},          {" OK ", green},         {"OK (12 tables)", green}, {"OKAY", grey},
      {"SUCCESSFUL", grey},   {"OK WARN", green},      {"passed", green},         {"Failed", red},
      {"CANCELLED", red},     {"access denied", red},  {"NO_BACKUP", red},        {"SKIPPED (NO_BACKUP)", red},
      {"ERROR: timeout", red}, {"Warning", amber},     {"skipped", amber},        {"SKIPPED LATER", grey},
      {"\u2014", grey},       {"\u2013", grey},        {"-", grey},               {"   ", grey},
      {nullptr, grey}};
  for (const auto& [s, c] : cases) EXPECT_EQ(status_rgb(s), c) << s.dump();
}

// --------------------------------------------------------------------------- head

TEST(PdfHead, ContentWidthAndAccentBar) {
  RecordingWriter p;
  p.add_page();
  // Portrait A4 is 210 mm wide and loses a 10 mm margin on each side; landscape gives 297 - 20 =
  // 277.
  EXPECT_DOUBLE_EQ(page_content_width(p), 190);
  RecordingWriter l(true);
  EXPECT_DOUBLE_EQ(page_content_width(l), 277);
  draw_accent_bar(p, {1, 2, 3});
  // at(0) throws when nothing was recorded, so a missing bar fails the test instead of reading
  // past the end of the list.
  auto bar = p.of("fill_rect").at(0);
  EXPECT_NEAR(bar.x, 10, kEps);
  EXPECT_NEAR(bar.y, 10, kEps);
  EXPECT_NEAR(bar.w, 190, kEps);
  EXPECT_NEAR(bar.h, 2.4, kEps);
  EXPECT_EQ(bar.colour, (RgbColor{1, 2, 3}));
  // The bar starts at 10, is 2.4 high and is followed by a 3 mm gap, so the head block starts at
  // 15.4. The head tests below build on that number.
  EXPECT_NEAR(p.get_y(), 15.4, kEps);
  EXPECT_NEAR(p.get_x(), 10, kEps);
}

// Holds a copy of the log and the final cursor, because the writer itself is gone once draw_head
// returns.
struct HeadRun {
  std::vector<Op> ops;
  double end_x, end_y;
};

// Draws one report head on a fresh writer. image_fails makes the double refuse the logo, and
// content_width left empty lets the head use the full width between the margins.
HeadRun draw_head(const BaseDir& base, bool logo, bool generated, bool image_fails = false, bool landscape = false,
                  std::optional<double> content_width = std::nullopt) {
  RecordingWriter p(landscape);
  p.image_fails = image_fails;
  p.add_page();
  p.set_auto_page_break(true, 15);
  // The font must be chosen before the head is drawn, since the text calls that follow need a
  // current font.
  register_dejavu(p, base.str(), 10);
  ReportChrome c;
  c.base_dir = base.str();
  c.title = "Raport";
  c.subtitle = "Podtytuł";
  c.header_text = " Firma ";
  // No test creates missing.png, so this name stands for a logo that is set but not on disk.
  c.logo_path = logo ? "logo.png" : "missing.png";
  c.show_generated_at = generated;
  c.generated_label = "Wygenerowano:";
  c.lang = "pl";
  c.content_width = content_width;
  draw_report_chrome(p, c);
  // Checked on every run: the head draws in accent and grey tones and must put black back, or the
  // text drawn after it would inherit the last tone.
  EXPECT_EQ(p.text_color(), (RgbColor{0, 0, 0}));
  return {*p.log, p.get_x(), p.get_y()};
}

// Keeps the drawing order, so at(0) is the first operation of a kind and back() the last.
std::vector<Op> kinds(const std::vector<Op>& ops, const std::string& k) {
  std::vector<Op> out;
  for (const auto& o : ops)
    if (o.kind == k) out.push_back(o);
  return out;
}

TEST(PdfHead, WorkedExampleWithLogo) {
  // Both guards need names: an unnamed one would be destroyed at the end of its own statement,
  // before anything is drawn. Warsaw is two hours ahead of UTC in July, hence 12:00:00 in the
  // expected text.
  brenmoor::testing::ScopedEnv zone({{"KELTO_TIMEZONE", "Europe/Warsaw"}});
  brenmoor::testing::ScopedClock clock(1782900000);  // 2026-07-01 10:00:00 UTC
  BaseDir base;
  // The content need not be a real picture, because the double does not decode it.
  base.write("logo.png", "png");
  // This local hides the run helper for child programs inside the test body.
  auto run = draw_head(base, true, true);
  auto img = kinds(run.ops, "image").at(0);
  EXPECT_EQ(img.text, (base.path() / "logo.png").string());
  EXPECT_NEAR(img.x, 10, kEps);
  EXPECT_NEAR(img.y, 15.4, kEps);
  EXPECT_NEAR(img.w, 38, kEps);
  auto mc = kinds(run.ops, "multi_cell");
  ASSERT_EQ(mc.size(), 3u);
  // Text starts at 52, which is the margin 10, the logo 38 and a gap of 4, and keeps the remaining
  // 190 - 42 = 148 mm. The header and title lines are 6 mm each.
  const double ys[] = {15.4, 21.4, 27.4};
  const std::string texts[] = {"Firma", "Raport", "Podtytuł"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(mc[i].x, 52, kEps) << i;
    EXPECT_NEAR(mc[i].y, ys[i], kEps) << i;
    EXPECT_NEAR(mc[i].w, 148, kEps) << i;
    EXPECT_EQ(mc[i].text, texts[i]);
    EXPECT_EQ(mc[i].align, Align::Center);
  }
  EXPECT_EQ(mc[0].colour, DEFAULT_ACCENT_RGB);
  EXPECT_EQ(mc[1].colour, DEFAULT_ACCENT_RGB);
  EXPECT_EQ(mc[2].colour, (RgbColor{70, 70, 70}));
  auto gen = kinds(run.ops, "cell").back();
  EXPECT_NEAR(gen.x, 10, kEps);
  // With a logo the line sits 22 mm below the block's top: 15.4 + 22 = 37.4. Its own 5 mm and a 3
  // mm gap then give the end at 45.4.
  EXPECT_NEAR(gen.y, 37.4, kEps);
  EXPECT_NEAR(gen.w, 190, kEps);
  EXPECT_NEAR(gen.h, 5, kEps);
  EXPECT_EQ(gen.colour, (RgbColor{90, 90, 90}));
  // The time in the application zone, in the language's format, as the pages show it.
  EXPECT_EQ(gen.text, "Wygenerowano: 01.07.2026, 12:00:00");
  EXPECT_NEAR(run.end_y, 45.4, kEps);
  EXPECT_NEAR(run.end_x, 10, kEps);

  // Without the generated line, the 22 mm of the logo block is followed by just a 2 mm gap.
  auto without_line = draw_head(base, true, false);
  EXPECT_NEAR(without_line.end_y, 15.4 + 22 + 2, kEps);
}

TEST(PdfHead, WorkedExampleWithoutLogoAndDamagedLogoAlike) {
  BaseDir base;
  base.write("logo.png", "not an image");
  // The first round has no logo file under the configured name; in the second the file exists but
  // the writer refuses it. Both must give the same head, with the text back at the margin and the
  // full 190 mm wide, and no space kept for a picture.
  for (bool damaged : {false, true}) {
    auto run = draw_head(base, damaged, true, damaged);
    EXPECT_TRUE(kinds(run.ops, "image").empty());
    auto mc = kinds(run.ops, "multi_cell");
    ASSERT_EQ(mc.size(), 3u);
    EXPECT_NEAR(mc[0].x, 10, kEps);
    EXPECT_NEAR(mc[0].w, 190, kEps);
    auto gen = kinds(run.ops, "cell").back();
    // The three text lines end at 32.4, then comes a 2 mm break. With no logo to make room for,
    // this line sits 3 mm higher than in the example with one.
    EXPECT_NEAR(gen.y, 34.4, kEps) << damaged;
    EXPECT_NEAR(run.end_y, 42.4, kEps) << damaged;
  }
  auto bare = draw_head(base, false, false);
  EXPECT_NEAR(bare.end_y, 32.4 + 4, kEps);  // two 2 mm breaks below the title block
}

TEST(PdfHead, LandscapeContentWidth) {
  BaseDir base;
  base.write("logo.png", "png");
  auto run = draw_head(base, true, true, false, true, 270.0);
  // The accent bar ignores content_width and spans the page between its margins, while the text
  // (270 - 42 = 228) and the generated line (270) follow it.
  EXPECT_NEAR(kinds(run.ops, "fill_rect").at(0).w, 277, kEps);
  EXPECT_NEAR(kinds(run.ops, "multi_cell").at(0).w, 228, kEps);
  EXPECT_NEAR(kinds(run.ops, "cell").back().w, 270, kEps);
  auto narrow = draw_head(base, true, false, false, false, 60.0);
  // 60 - 42 would leave 18 mm for the text, so the minimum of 40 applies.
  EXPECT_NEAR(kinds(narrow.ops, "multi_cell").at(0).w, 40.0, kEps);
}

TEST(PdfHead, FontChoice) {
  BaseDir with, without(false);
  RecordingWriter a, b;
  a.add_page();
  b.add_page();
  EXPECT_TRUE(register_dejavu(a, with.str(), 9));
  EXPECT_EQ(a.font_family(), "DejaVu");
  EXPECT_EQ(a.font_size(), 9);
  // A false return still leaves a usable font set, so callers can go on drawing. pdf_font_name
  // must give the same answer as the registration for the same folder.
  EXPECT_FALSE(register_dejavu(b, without.str()));
  EXPECT_EQ(b.font_family(), "Helvetica");
  EXPECT_EQ(pdf_font_name(with.str()), "DejaVu");
  EXPECT_EQ(pdf_font_name(without.str()), "Helvetica");
  EXPECT_EQ(dejavu_font_path("/opt/b"), "/opt/b/static/fonts/DejaVuSans.ttf");
}

// --------------------------------------------------------------------------- cell text

TEST(PdfCellText, FitCellText) {
  // The widths fit a double that measures 2 mm per character at this font size: 10.5 mm holds five
  // characters, and the ellipsis counts as one of them.
  RecordingWriter p;
  p.add_page();
  p.set_font("Helvetica", 8);
  struct Case {
    J text;
    double width;
    std::string expected;
  };
  // Whitespace, line breaks included, collapses to single spaces before measuring. A cut counts
  // characters and not bytes, so the Polish letters stay whole. When not even the ellipsis fits,
  // it is returned all the same, so the cut stays visible.
  const Case cases[] = {
      {nullptr, 10, ""},      {"   ", 10, ""},           {"a\r\nb", 10, "a b"},  {"abcde", 10.5, "abcde"},
      {"abcdef", 10.5, "abcd\u2026"}, {"ab  cd\tef", 12.5, "ab cd\u2026"}, {"abc", 0.5, "\u2026"},
      {12345, 20, "12345"}, {"żółćx", 8.5, "żół\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_cell_text(p, c.text, c.width), c.expected) << c.text.dump();
}

TEST(PdfCellText, WrapCellLines) {
  RecordingWriter p;
  p.add_page();
  p.set_font("Helvetica", 8);
  using V = std::vector<std::string>;
  struct Case {
    J text;
    double width;
    int max_lines;
    V expected;
  };
  // Empty text still yields one empty line, so a cell always has a line to draw. Only the last
  // allowed line carries the ellipsis, and it gives up a character for it: "fghij" becomes
  // "fghi…". Separators stay at the end of the piece before them, and pieces are joined only while
  // they fit: "01-02." would need 12 mm of the 10.5.
  const Case cases[] = {
      {"", 10.5, 4, {""}},
      {"a   b", 10.5, 4, {"a b"}},
      {"aa bb cc", 10.5, 1, {"aa b\u2026"}},
      {"aa bb cc", 10.5, 4, {"aa bb", "cc"}},
      {"abcdefghijklmno", 10.5, 2, {"abcde", "fghi\u2026"}},  // a cut says so, as between words
      {"abcdefghijklmno", 10.5, 4, {"abcde", "fghij", "klmno"}},
      // A word too wide for the cell breaks by the same rule after other words as first.
      {"ab abcdefghij", 10.5, 2, {"ab", "abcd\u2026"}},
      {"ab abcdefghij", 10.5, 4, {"ab", "abcde", "fghij"}},
      {"ab shop_2026-01-02.kvz: cd", 10.5, 8, {"ab", "shop_", "2026-", "01-", "02.", "kvz:", "cd"}},
      {"a b c d e f g h", 4.5, 3, {"a b"[0] == 'a' ? "a" : "", "b", "c\u2026"}},
      {"x y", 10.5, 0, {"x y"}},
      // A long name breaks after its separators, not in the middle of a part.
      {"shop_2026-01-02.kvz", 10.5, 6, {"shop_", "2026-", "01-", "02.", "kvz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_cell_lines(p, c.text, c.width, c.max_lines), c.expected) << c.text.dump();
}

TEST(PdfCellText, MeasuringFallsBackToEstimate) {
  RecordingWriter p;
  p.add_page();
  p.set_font("Helvetica", 8);
  p.measuring_fails = true;
  // The estimate is 2.2 mm for each of four characters. Counting the seven UTF-8 bytes would give
  // 15.4.
  EXPECT_NEAR(_string_width(p, "żółw"), 8.8, kEps);
  EXPECT_EQ(_string_width(p, ""), 0);
}

// Headings are sorted into weight groups and the 190 mm is shared by weight. Database weighs 1.5,
// File 2.6 and Status 1.1, in all 5.2, so File gets 190 * 2.6 / 5.2 = 95.
TEST(PdfCellText, SuggestColumnWidths) {
  EXPECT_TRUE(suggest_col_widths({}).empty());
  auto w = suggest_col_widths({"Database", "File", "Status"});
  EXPECT_NEAR(w[0], 190 * 1.5 / 5.2, 1e-9);
  EXPECT_NEAR(w[1], 95.0, 1e-9);
  EXPECT_NEAR(w[0] + w[1] + w[2], 190.0, 1e-9);
  // Size weighs 1.0, so the ratio of the two widths is the weight of the heading under test,
  // whatever the total.
  auto weight_of = [](const char* h) {
    auto ws = suggest_col_widths({J(h), J("Size")}, 100);
    return ws[0] / ws[1];  // relative to the numbers group (1.0)
  };
  EXPECT_NEAR(weight_of("Dump size"), 1.1, 1e-9);
  EXPECT_NEAR(weight_of("Details"), 1.8, 1e-9);
  EXPECT_NEAR(weight_of("Szczegóły"), 1.2, 1e-9);
  EXPECT_NEAR(weight_of("Repozytorium"), 1.5, 1e-9);
  EXPECT_NEAR(weight_of("Plik kopii"), 2.6, 1e-9);

  // An equal share would be 190 / 14 = 13.57, below the 14 mm minimum, so every column is raised
  // to 14 and the table comes out at 196, wider than the page content.
  std::vector<J> fourteen(14, J("Other"));
  auto f = suggest_col_widths(fourteen);
  for (double x : f) EXPECT_NEAR(x, 14.0, 1e-9);
  // Twelve Rows columns are raised from 13.01 to 14 and use 168 mm. The last column takes what is
  // left, 22, instead of its share of about 33.8, which keeps the sum at 190.
  std::vector<J> last_file(12, J("Rows"));
  last_file.emplace_back("File");
  auto lf = suggest_col_widths(last_file);
  EXPECT_NEAR(lf.back(), 22.0, 1e-9);
  double sum = 0;
  for (double x : lf) sum += x;
  EXPECT_NEAR(sum, 190.0, 1e-9);
  // With File first, it keeps its full share of 33.8. Only about 2.2 mm would then remain for the
  // last column, so the minimum wins there and the sum goes over 190.
  std::vector<J> first_file{J("File")};
  for (int i = 0; i < 12; ++i) first_file.emplace_back("Rows");
  auto ff = suggest_col_widths(first_file);
  EXPECT_NEAR(ff[0], 190 * 2.6 / 14.6, 1e-9);
  EXPECT_NEAR(ff.back(), 14.0, 1e-9);
}

// --------------------------------------------------------------------------- table

TEST(PdfTable, HeaderCells) {
  RecordingWriter p;
  p.add_page();
  p.set_font("Helvetica", 8);
  p.set_y(50);
  draw_table_header(p, {"Baza", "Plik"}, {20, 20});
  auto cells = p.of("cell");
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].text, "Baza");
  EXPECT_NEAR(cells[1].x, 30, kEps);
  for (const auto& c : cells) {
    EXPECT_TRUE(c.border);
    EXPECT_TRUE(c.fill);
    EXPECT_EQ(c.align, Align::Center);
    EXPECT_NEAR(c.h, 7, kEps);
    EXPECT_EQ(c.colour, (RgbColor{30, 40, 55}));
  }
  // The header fill is the accent lightened by 0.78, and it stays set on the writer afterwards,
  // while the text colour goes back to black. A row that relies on its own fill must therefore set
  // it.
  EXPECT_EQ(p.fill_color(), (RgbColor{205, 216, 230}));
  EXPECT_EQ(p.text_color(), (RgbColor{0, 0, 0}));
  EXPECT_NEAR(p.get_y(), 57, kEps);

  // A header wider than its column wraps between its words: every word is there, nothing is cut,
  // and the row is as tall as its tallest header, framed and filled column by column.
  RecordingWriter w;
  w.add_page();
  w.set_font("Helvetica", 8);
  w.set_y(50);
  // Three headings for two widths: the third is dropped, which is why two fills and two frames are
  // expected below.
  draw_table_header(w, {"Baza", "A very long header", "Extra"}, {20, 20});
  std::string second;
  for (const auto& c : w.of("cell")) {
    EXPECT_EQ(c.text.find("\u2026"), std::string::npos) << c.text;
    // 19 mm is the 20 mm column less 0.5 mm of padding on each side.
    EXPECT_LE(_string_width(w, c.text), 19.0) << c.text;
    // The second column starts at 30, so this gathers its lines from top to bottom. Joined with
    // spaces, they must give back the whole heading.
    if (c.x >= 30 - kEps) second += (second.empty() ? "" : " ") + c.text;
  }
  EXPECT_EQ(second, "A very long header");
  EXPECT_EQ(w.of("fill_rect").size(), 2u);
  EXPECT_EQ(w.of("rect").size(), 2u);
  EXPECT_GT(w.get_y(), 57);
  EXPECT_NEAR(w.get_y(), 50 + w.of("rect")[0].h, kEps);

  RecordingWriter q;
  q.add_page();
  q.set_font("Helvetica", 8);
  // Without headings nothing is written, yet the cursor still moves down by the row height, from
  // 10 to 17, and the given fill colour is set.
  draw_table_header(q, {}, {10}, 7, RgbColor{230, 230, 230});
  EXPECT_TRUE(q.of("cell").empty());
  EXPECT_NEAR(q.get_y(), 17, kEps);
  EXPECT_EQ(q.fill_color(), (RgbColor{230, 230, 230}));
}

TEST(PdfTable, WorkedExampleRow) {
  RecordingWriter p;
  p.add_page();
  p.set_auto_page_break(true, 15);
  p.set_font("Helvetica", 8);
  p.set_xy(10, 100);
  // 59 mm cells hold 29 characters: the second cell takes three lines.
  draw_table_row(p, {"one", "aaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbb cccc", "three"}, {40, 60, 30},
                 style([](auto& s) { s.zebra_fill = RgbColor{245, 248, 252}; }));
  // Three lines of 5 mm make the row 15 high. The band is drawn once across all columns: 40 + 60 +
  // 30 = 130.
  auto band = p.of("fill_rect").at(0);
  EXPECT_NEAR(band.x, 10, kEps);
  EXPECT_NEAR(band.y, 100, kEps);
  EXPECT_NEAR(band.w, 130, kEps);
  EXPECT_NEAR(band.h, 15, kEps);
  auto borders = p.of("rect");
  // Each frame has the height of the tallest cell, even where the text takes a single line.
  ASSERT_EQ(borders.size(), 3u);
  const double xs[] = {10, 50, 110};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(borders[i].x, xs[i], kEps);
    EXPECT_NEAR(borders[i].h, 15, kEps);
  }
  auto lines = p.of("cell");
  ASSERT_EQ(lines.size(), 5u);
  // Text is inset by 0.5 mm on each side, so a 40 mm column leaves 39 for it.
  EXPECT_NEAR(lines[0].x, 10.5, kEps);
  EXPECT_NEAR(lines[0].y, 100.5, kEps);
  EXPECT_NEAR(lines[0].w, 39, kEps);
  const double ys[] = {100.5, 105.5, 110.5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(lines[1 + i].x, 50.5, kEps);
    EXPECT_NEAR(lines[1 + i].y, ys[i], kEps);
    EXPECT_NEAR(lines[1 + i].w, 59, kEps);
    EXPECT_FALSE(lines[1 + i].border);
  }
  EXPECT_NEAR(lines[4].x, 110.5, kEps);
  EXPECT_NEAR(lines[4].w, 29, kEps);
  EXPECT_EQ(lines[0].colour, (RgbColor{20, 20, 20}));
  // The cursor ends at the left margin directly under the row, so the next row can be drawn
  // without moving it.
  EXPECT_NEAR(p.get_x(), 10, kEps);
  EXPECT_NEAR(p.get_y(), 115, kEps);
  EXPECT_EQ(p.text_color(), (RgbColor{0, 0, 0}));
}

TEST(PdfTable, RowHeightsAndPageBreaks) {
  // A row is 5 mm per line but at least 7, so one line gives 7 and two give 10. threshold says
  // whether the writer can tell where its page ends.
  struct Case {
    std::string text;
    int max_lines;
    double start_y;
    bool threshold;
    double expected_h;
    bool new_page;
  };
  // 19 mm cell: 9 characters per line.
  const Case cases[] = {
      {"a", 4, 50, true, 7, false},
      {"aaaaaaaa bbbbbbbb", 4, 50, true, 10, false},
      {"aaaaaaaa bbbbbbbb cccccccc", 4, 50, true, 15, false},
      {"aaaaaaaa bbbbbbbb cccccccc dddddddd", 4, 50, true, 20, false},
      {"aaaaaaaa bbbbbbbb cccccccc dddddddd eeee", 3, 50, true, 15, false},
      {"aaaaaaaa bbbbbbbb", 4, 272, true, 10, false},
      {"aaaaaaaa bbbbbbbb", 4, 272.1, true, 10, true},
      {"aaaaaaaa bbbbbbbb", 4, 270, false, 10, false},
      {"aaaaaaaa bbbbbbbb", 4, 270.1, false, 10, true},
  };
  // With the threshold known, the limit is 297 - 15 = 282: a 10 mm row fits at 272 and moves to a
  // new page at 272.1. Without it the limit is 280, so the edge lies at 270.
  for (const auto& c : cases) {
    RecordingWriter p;
    p.no_threshold = !c.threshold;
    p.add_page();
    p.set_auto_page_break(true, 15);
    p.set_font("Helvetica", 8);
    p.set_xy(10, c.start_y);
    draw_table_row(p, {c.text}, {20}, style([&](auto& s) { s.max_lines_per_cell = c.max_lines; }));
    const double top = c.new_page ? 10 : c.start_y;
    EXPECT_EQ(p.page_count(), c.new_page ? 2 : 1) << c.text << " at " << c.start_y;
    EXPECT_NEAR(p.get_y(), top + c.expected_h, kEps) << c.text << " at " << c.start_y;
    // The break is decided from the full row height before anything is drawn, so the text must all
    // lie on the last page.
    for (const auto& o : p.of("cell")) EXPECT_EQ(o.page, p.page_count()) << "a row never splits";
    // This text needs five lines and gets three, so its last line has to show the cut.
    if (c.max_lines == 3) {
      EXPECT_NE(p.of("cell").back().text.find("\u2026"), std::string::npos);
    }
  }
}

TEST(PdfTable, EmptyRowStatusColourAndAlignment) {
  RecordingWriter p;
  p.add_page();
  p.set_font("Helvetica", 8);
  p.set_xy(10, 50);
  // A row without values still draws its band over the summed widths and takes the minimum height
  // of 7, but has no frames.
  draw_table_row(p, {}, {10, 20}, style([](auto& s) { s.zebra_fill = RgbColor{1, 1, 1}; }));
  EXPECT_TRUE(p.of("rect").empty());
  EXPECT_NEAR(p.of("fill_rect").at(0).w, 30, kEps);
  EXPECT_NEAR(p.get_y(), 57, kEps);

  RecordingWriter q;
  q.add_page();
  q.set_font("Helvetica", 8);
  // A marker colour: if the row touched the fill without having a band, the check at the end of
  // this block would see it.
  q.set_fill_color(9, 9, 9);
  draw_table_row(q, {"a", "b", "ERROR: timeout"}, {30, 30, 40},
                 style([](auto& s) {
                   // Two entries for three columns: the missing one falls back to left.
                   s.alignments = std::vector<std::string>{"L", "R"};
                   s.text_rgb = RgbColor{1, 2, 3};
                   // In the status column the colour taken from the status wins over text_rgb.
                   s.status_col_index = 2;
                 }));
  auto cells = q.of("cell");
  EXPECT_EQ(cells[0].colour, (RgbColor{1, 2, 3}));
  EXPECT_EQ(cells[1].colour, (RgbColor{1, 2, 3}));
  EXPECT_EQ(cells[2].colour, (RgbColor{180, 40, 40}));
  EXPECT_EQ(cells[1].align, Align::Right);
  EXPECT_EQ(cells[2].align, Align::Left);
  EXPECT_EQ(q.fill_color(), (RgbColor{9, 9, 9}));  // no band: fill untouched

  RecordingWriter r;
  r.add_page();
  r.set_font("Helvetica", 8);
  draw_table_row(r, {"x", "y", "OK"}, {30, 30, 40},
                 style([](auto& s) {
                   // Values other than the exact short forms, here a lower-case letter and a full
                   // word, are not errors; the cells are left-aligned.
                   s.alignments = std::vector<std::string>{"r", "right", "J"};
                   s.status_col_index = 2;
                 }));
  for (const auto& c : r.of("cell")) EXPECT_EQ(c.align, Align::Left);
  EXPECT_EQ(r.of("cell")[2].colour, (RgbColor{22, 120, 60}));
  EXPECT_EQ(r.of("cell")[0].colour, (RgbColor{20, 20, 20}));
}

// The first match from the left wins. A heading matches when, trimmed and in any case, it begins
// with "status" or is just "Dump". "Dump status" does neither, so a table with two such headings
// gets no coloured column instead of an arbitrary one.
TEST(PdfTable, FindStatusColumn) {
  using H = std::vector<J>;
  EXPECT_EQ(find_status_column_index(H{"Database", "Status"}), 1);
  EXPECT_EQ(find_status_column_index(H{"Dump", "Status"}), 0);
  EXPECT_EQ(find_status_column_index(H{"  STATUS "}), 0);
  EXPECT_EQ(find_status_column_index(H{"Status dumpu"}), 0);
  EXPECT_EQ(find_status_column_index(H{"Statuses"}), 0);
  EXPECT_EQ(find_status_column_index(H{"Dump status", "Verification status"}), std::nullopt);
  EXPECT_EQ(find_status_column_index(H{}), std::nullopt);
  EXPECT_EQ(find_status_column_index(H{nullptr}), std::nullopt);
}

// --------------------------------------------------------------------------- legacy rows

TEST(LegacyBackupRows, StatusSplitting) {
  using P = std::pair<std::string, std::string>;
  const std::pair<J, P> cases[] = {
      {"OK (kompresja: 42.5%)", {"OK", "42.5%"}},
      {"ERROR (kompresja: n/a)", {"ERROR", "n/a"}},
      {"OK (Compression: 40%)", {"OK", "40%"}},
      {"OK (COMPRESSION: 40%)", {"OK", "40%"}},
      {"OK (Kompresja: 40%)", {"OK (Kompresja: 40%)", "-"}},
      {" OK (12 tables) ", {"OK (12 tables)", "-"}},
      {"", {"", "-"}},
      {"   ", {"", "-"}},
      {nullptr, {"", "-"}},
      {"kompresja:", {"", ""}},
      {"OK (retry) (kompresja: 5%)", {"OK retry)", "5%"}},
      {"OK compression: 1 (kompresja: 5%)", {"OK compression: 1", "5%"}},
  };
  // A dash means that no compression label was found, whereas a label with nothing behind it gives
  // an empty value. Where both labels occur, the Polish one decides the split and the English one
  // stays in the status text.
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_backup_status_columns(in), out) << in.dump();
}

TEST(LegacyBackupRows, RowShapes) {
  using A = std::array<std::string, 7>;
  const std::pair<J, A> cases[] = {
      {J::array({"db1", "db1.kvz", "12 MB", "OK (kompresja: 40%)"}), {"db1", "db1.kvz", "12 MB", "OK", "40%", "-", "-"}},
      {J::array({"db1", "f", "1", "OK"}), {"db1", "f", "1", "OK", "-", "-", "-"}},
      {J::array({"db1", "f", "1", " OK ", " 40% "}), {"db1", "f", "1", " OK ", " 40% ", "-", "-"}},
      {J::array({"db1", "f", "1", "OK", "40%", "3s"}), {"db1", "f", "1", "OK", "40%", "3s", "-"}},
      {J::array({"db1", "f", "1", "OK", "40%", "3s", "9 MB"}), {"db1", "f", "1", "OK", "40%", "3s", "9 MB"}},
      {J::array({"db1", "f", "1", "OK", "40%", "3s", "9 MB", "x"}), {"db1", "f", "1", "OK", "40%", "3s", "9 MB"}},
      {J::array(), {"", "", "", "", "-", "-", "-"}},
      {J::array({"a", "b"}), {"a", "b", "", "", "-", "-", "-"}},
      {J("solo"), {"solo", "", "", "", "-", "-", "-"}},
      {J::array({"db", "f", 12, "OK"}), {"db", "f", "12", "OK", "-", "-", "-"}},
  };
  // The result has exactly seven columns. Only rows of up to four values have their status split;
  // from five on, values are taken as they are, spaces included. Missing values become empty in
  // the first four columns and a dash in the last three, anything past seven is dropped, and a
  // bare value counts as the first column.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_backup_report_row(in), out) << in.dump();
}

// --------------------------------------------------------------------------- generic report

std::string tr(const std::string& lang, const std::string& key) {
  // Translates the one label the tests look for and hands other keys back unchanged.
  return lang == "pl" && key == "Generated:" ? "Wygenerowano:" : key;
}

TEST(GenericReport, CallsAndLayoutThroughTheDouble) {
  BaseDir base;
  // The generator owns the writer and may destroy it before returning, so the test keeps its own
  // share of the log.
  std::shared_ptr<std::vector<Op>> log;
  GenericPdfRequest q;
  q.title = "Migracja";
  q.subtitle = "";
  q.headers = {"Database", "Status"};
  // One row too short, one too long and one that fits the two headings.
  q.rows = {{"a"}, {"b", "OK", "dropped"}, {"c", "ERROR"}};
  q.lang = "pl";
  q.get_text = tr;
  q.base_dir = base.str();
  q.report_logo_path = std::nullopt;
  q.col_widths = std::vector<double>{10, 30};
  q.accent_color = "#ABC";
  q.make_writer = [&] {
    auto w = std::make_unique<RecordingWriter>();
    log = w->log;
    return w;
  };
  EXPECT_EQ(generate_generic_operation_pdf(q), "%PDF-recorded");
  auto of = [&](const std::string& k) {
    std::vector<Op> out;
    for (const auto& o : *log)
      if (o.kind == k) out.push_back(o);
    return out;
  };
  EXPECT_EQ(of("fill_rect").at(0).colour, (RgbColor{170, 187, 204}));  // accent bar
  std::vector<Op> header, body, head;
  // Sorts the cells by drawing order. Header cells are the filled ones; unfilled cells before the
  // first of them belong to the report head, later ones to the table body. This works because body
  // cells are never filled themselves: their band is a separate rectangle.
  for (const auto& c : of("cell")) (c.fill ? header : header.empty() ? head : body).push_back(c);
  ASSERT_EQ(header.size(), 2u);
  // The given 10 and 30 are scaled to fill 190: 190 * 10 / 40 = 47.5.
  EXPECT_NEAR(header[0].w, 47.5, kEps);
  EXPECT_NEAR(header[1].w, 142.5, kEps);
  EXPECT_EQ(header[0].y, header[1].y);
  std::vector<Op> zebra;
  for (const auto& f : of("fill_rect"))
    if (f.colour == RgbColor{245, 248, 252}) zebra.push_back(f);
  ASSERT_EQ(zebra.size(), 1u);  // the second row only
  // The band lies below the 7 mm header and the 7 mm first row.
  EXPECT_NEAR(zebra[0].y, header[0].y + 7 + 7, kEps);
  // Row a padded with an empty cell; row b drops its third value.
  ASSERT_EQ(body.size(), 6u);
  EXPECT_EQ(body[0].text, "a");
  EXPECT_EQ(body[1].text, "");
  EXPECT_EQ(body[3].text, "OK");
  EXPECT_EQ(body[3].colour, (RgbColor{22, 120, 60}));
  EXPECT_EQ(body[5].colour, (RgbColor{180, 40, 40}));
  // rfind from position 0 is a starts-with test. The time after the label is left out because the
  // clock is not fixed here.
  EXPECT_EQ(head.back().text.rfind("Wygenerowano: ", 0), 0u);
}

// Widths whose sum is near 190 are kept: 189.5 and 191 pass unchanged, while 191.5 and 40 are
// scaled to 190. Widths that sum to zero stay as given, since scaling would divide by zero.
TEST(GenericReport, WidthRescaleRule) {
  BaseDir base;
  struct Case {
    std::vector<double> given;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {{10, 30}, {47.5, 142.5}},          {{89.5, 100}, {89.5, 100}},    {{90.8, 100}, {90.8, 100}},
      {{91, 100}, {91, 100}},             {{91.5, 100}, {91.5 * 190 / 191.5, 100 * 190 / 191.5}},
      {{0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<std::vector<Op>> log;
    GenericPdfRequest q;
    q.headers = {"A", "B"};
    q.base_dir = base.str();
    q.col_widths = c.given;
    q.show_generated_at = false;
    q.make_writer = [&] {
      auto w = std::make_unique<RecordingWriter>();
      log = w->log;
      return w;
    };
    generate_generic_operation_pdf(q);
    std::vector<double> got;
    // Header cells are the filled ones, and one per column is enough to read the widths.
    for (const auto& o : *log)
      if (o.kind == "cell" && o.fill) got.push_back(o.w);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], c.expected[0], 1e-9) << c.given[0];
    EXPECT_NEAR(got[1], c.expected[1], 1e-9) << c.given[0];
  }
}

// --------------------------------------------------------------------------- real documents

const char* kPolish = "Zażółć gęślą jaźń ŻÓŁW";

// Builds a real PDF: no make_writer is set, so the generator uses its own writer. Every third row
// has an error status, and one column holds a number instead of text, so both reach the real
// renderer.
std::string polish_report(const BaseDir& base, int rows, const std::string& logo = "") {
  GenericPdfRequest q;
  q.title = "Raport migracji — " + std::string(kPolish);
  q.subtitle = "Serwer źródłowy: główny";
  q.headers = {"Serwer źródłowy", "Baza źródłowa", "Baza docelowa", "Czas", "Tabele", "Wiersze", "Status"};
  for (int i = 0; i < rows; ++i)
    q.rows.push_back({"produkcja-łódź", "sklep_" + std::to_string(i), "sklep_kopia_zapasowa_" + std::to_string(i),
                      "12 s", 14, "1 234 567", i % 3 == 2 ? "ERROR: połączenie przerwane" : "OK"});
  q.lang = "pl";
  q.get_text = tr;
  q.base_dir = base.str();
  q.report_header_text = "Brenmoor — kopie zapasowe";
  q.report_logo_path = logo;
  return generate_generic_operation_pdf(q);
}

TEST(GenericReportPdf, PolishTextExtractableAndFontEmbeddedAsSubset) {
  BaseDir base;
  const auto pdf = polish_report(base, 3);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
  const auto file = save(base, "r.pdf", pdf);
  // The final dash sends the text to standard output, where run picks it up. Finding the words
  // there shows that the glyphs map back to characters, not merely that shapes were drawn.
  const auto text = run({"pdftotext", "-enc", "UTF-8", file.string(), "-"});
  EXPECT_NE(text.find(kPolish), std::string::npos) << text;
  EXPECT_NE(text.find("Wygenerowano:"), std::string::npos);
  EXPECT_NE(text.find("produkcja-łódź"), std::string::npos);
  const auto fonts = run({"pdffonts", file.string()});
  EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
  // name "ABCDEF+DejaVuSans", emb yes, sub yes
  EXPECT_NE(fonts.find("+DejaVuSans"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("yes yes"), std::string::npos) << fonts;
  EXPECT_EQ(pages(file), 1);
}

TEST(GenericReportPdf, LongTableBreaksPagesAndEmptyTableKeepsOnePage) {
  BaseDir base;
  const auto many = save(base, "many.pdf", polish_report(base, 120));
  EXPECT_GE(pages(many), 3);
  const auto none = save(base, "none.pdf", polish_report(base, 0));
  EXPECT_EQ(pages(none), 1);
  // A table without rows still has to show its header.
  EXPECT_NE(run({"pdftotext", none.string(), "-"}).find("Status"), std::string::npos);
}

TEST(GenericReportPdf, MissingOrDamagedFontStillRendersPolish) {
  for (bool damaged : {false, true}) {
    // The fonts folder is created even without the font, so the damaged file can be written into
    // it. Both rounds must still give extractable Polish text, so the fallback may not drop or
    // replace letters.
    BaseDir base(false);
    if (damaged) base.write("static/fonts/DejaVuSans.ttf", "not a font");
    const auto file = save(base, "f.pdf", polish_report(base, 2));
    const auto text = run({"pdftotext", "-enc", "UTF-8", file.string(), "-"});
    EXPECT_NE(text.find(kPolish), std::string::npos) << damaged << text;
  }
}

TEST(GenericReportPdf, PngAndJpegLogos) {
  BaseDir base;
  int rc = 0;
  // Renders a report page at low resolution to get a genuine PNG. With -singlefile the tool adds
  // just the extension, giving logo.png, and seed.pdf stays in the folder for the JPEG run.
  run({"pdftoppm", "-png", "-r", "20", "-singlefile", save(base, "seed.pdf", polish_report(base, 1)).string(),
       (base.path() / "logo").string()},
      &rc);
  // Stops here on failure, because the checks below need the picture files.
  ASSERT_EQ(rc, 0);
  // A JPEG made from the PNG with poppler's own JPEG output.
  run({"pdftoppm", "-jpeg", "-r", "20", "-singlefile", (base.path() / "seed.pdf").string(),
       (base.path() / "logo").string()},
      &rc);
  ASSERT_EQ(rc, 0);
  for (const std::string logo : {"logo.png", "logo.jpg"}) {
    const auto file = save(base, "with-" + logo + ".pdf", polish_report(base, 1, logo));
    const auto images = run({"pdfimages", "-list", file.string()});
    // A "jpeg" entry shows that the logo is stored in the document as JPEG data.
    EXPECT_NE(images.find(logo == "logo.jpg" ? "jpeg" : "image"), std::string::npos) << logo << images;
  }
  // Has the PNG signature but no usable content, so a check of the first bytes alone would accept
  // it. The report must still come out with its table.
  base.write("broken.png", "\x89PNG\r\n\x1a\nbroken");
  const auto broken = save(base, "broken.pdf", polish_report(base, 1, "broken.png"));
  EXPECT_NE(run({"pdftotext", broken.string(), "-"}).find("Status"), std::string::npos);
}

// A header the panel shipped reads in the report's language; one the user wrote stays as written.
TEST(GenericReportPdf, ShippedHeaderReadsInTheReportsLanguage) {
  const std::string en = "Brenmoor – Database backup console", pl = "Brenmoor – Konsola kopii zapasowych baz danych";
  // shown must appear and not_shown must not, so a header printed in both languages would fail
  // too. The known headers, including the second Polish wording, come out in the report's
  // language; a header that matches none of them is printed unchanged.
  struct Case {
    std::string stored, lang, shown, not_shown;
  };
  const Case cases[] = {
      {en, "pl", pl, en},
      {en, "en", en, pl},
      {pl, "en", en, pl},
      {"Brenmoor – Panel kopii zapasowych baz danych", "en", en, "Panel kopii"},
      {"Brenmoor – Panel kopii zapasowych baz danych", "pl", pl, "Panel kopii"},
      {"Kowalski i Syn – kopie", "en", "Kowalski i Syn – kopie", en},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.lang);
    BaseDir base;
    GenericPdfRequest q;
    q.title = "Report";
    q.headers = {"Status"};
    q.rows = {{"OK"}};
    q.lang = c.lang;
    q.get_text = tr;
    q.base_dir = base.str();
    q.report_header_text = c.stored;
    const auto text = run({"pdftotext", "-enc", "UTF-8", save(base, "h.pdf", generate_generic_operation_pdf(q)).string(), "-"});
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find(c.not_shown), std::string::npos) << text;
  }
}


}  // namespace
}  // namespace brenmoor::reports
