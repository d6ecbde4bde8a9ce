// The backup and restore report documents: their layout through the recording writer, and real
// documents read back with the poppler tools (Polish text, embedded subset font, pages, size).
#include <gtest/gtest.h>

#include <algorithm>

#include "pdf_support.h"
#include "recording_writer.h"
#include "reports/operation_report_pdf.h"

namespace brenmoor::reports {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using testing::BaseDir;
using testing::Op;
using testing::pages;
using testing::RecordingWriter;
using testing::run;
using testing::save;

// Line colours by outcome, and the shading colour, by which the tests tell shaded lines from other
// filled rectangles such as the accent bar.
constexpr Rgb kGreen{22, 120, 60}, kOrange{200, 100, 0}, kRed{180, 0, 0}, kZebra{245, 248, 252};

// One document drawn on the recording writer; `log` holds its drawing calls.
struct Drawn {
  // Shared with the recording writer, so the calls remain readable after the generator has
  // destroyed the writer.
  std::shared_ptr<std::vector<Op>> log;
  std::vector<Op> of(const std::string& kind) const {
    std::vector<Op> out;
    for (const auto& o : *log)
      if (o.kind == kind) out.push_back(o);
    return out;
  }
  // The first cell whose text is `text`.
  std::optional<Op> cell(const std::string& text) const {
    for (const auto& o : *log)
      if (o.kind == "cell" && o.text == text) return o;
    return std::nullopt;
  }
  // Header cells: bordered and filled.
  std::vector<Op> header_cells() const {
    std::vector<Op> out;
    for (const auto& o : of("cell"))
      if (o.border && o.fill) out.push_back(o);
    return out;
  }
  // Shaded table lines from top to bottom, picked by colour because the accent bar is recorded as
  // a fill_rect too.
  std::vector<Op> zebra() const {
    std::vector<Op> out;
    for (const auto& o : of("fill_rect"))
      if (o.colour == kZebra) out.push_back(o);
    return out;
  }
};

// With a log pointer the report is drawn on a recording writer; without one make_writer stays at
// its default and a real PDF comes out. The function captures the pointer itself, so the caller's
// variable must still exist when the generator asks for its writer.
ReportPdfSettings settings(const BaseDir& base, std::shared_ptr<std::vector<Op>>* log = nullptr) {
  ReportPdfSettings s;
  s.base_dir = base.str();
  if (log)
    s.make_writer = [log](bool landscape) {
      auto w = std::make_unique<RecordingWriter>(landscape);
      w->char_width = 1.0;  // short texts fit their columns on one line
      *log = w->log;
      return w;
    };
  return s;
}

// Takes only the layout, accent colour, header text and logo path from the given settings; the
// base directory and the writer are its own. A test that sets another field has to have it copied
// here, or the field has no effect. The log is filled while generate runs, so it may be read only
// afterwards.
template <typename Fn>
Drawn draw(const BaseDir& base, Fn generate, ReportPdfSettings s = {}) {
  std::shared_ptr<std::vector<Op>> log;
  auto with = settings(base, &log);
  with.layout = s.layout;
  with.accent_color = s.accent_color;
  with.header_text = s.header_text;
  with.logo_path = s.logo_path;
  EXPECT_EQ(generate(with), "%PDF-recorded");
  return {log};
}

Drawn backup(const BaseDir& base, const std::vector<Row>& rows, ReportPdfSettings s = {},
             const std::string& lang = "pl") {
  return draw(
      base, [&](const ReportPdfSettings& w) { return generate_pdf_report(rows, lang, w); }, s);
}
Drawn restore(const BaseDir& base, const std::vector<Row>& rows, ReportPdfSettings s = {},
              const std::string& lang = "pl") {
  return draw(
      base, [&](const ReportPdfSettings& w) { return generate_pdf_restore_report(rows, lang, w); }, s);
}

std::vector<double> widths(const std::vector<Op>& cells) {
  std::vector<double> out;
  for (const auto& c : cells) out.push_back(c.w);
  return out;
}

// The size text is first turned into whole KiB and the colour then chosen: red for 0, orange below
// 100, green from 100 upwards. A status that reports an error or a warning overrides the size.
TEST(BackupReportPdf, SizeTextsAndLineColours) {
  struct Case {
    const char* size;
    const char* status;
    long long kib;
    Rgb colour;
  };
  // Fractions are cut, so 99.99 KB is 99 and stays orange, and 0.05 MB is 51.2, thus 51. A size
  // above zero counts as at least 1: 512 B is small, not empty. A decimal comma is accepted, 1.5 ×
  // 1048576 = 1572864. A number without a unit is taken as KiB, while an unknown unit or
  // unreadable number gives 0 and therefore red.
  const Case cases[] = {
      {"0 B", "OK", 0, kRed},
      {"512 B", "OK", 1, kOrange},
      {"99 KB", "OK", 99, kOrange},
      {"99.99 KB", "OK", 99, kOrange},
      {"100 KB", "OK", 100, kGreen},
      {"0.05 MB", "OK", 51, kOrange},
      {"1,5 GB", "OK", 1572864, kGreen},
      {"250", "OK", 250, kGreen},
      {"0.00 KB", "OK", 0, kRed},
      {"12 TB", "OK", 0, kRed},
      {"abc KB", "OK", 0, kRed},
      {"", "OK", 0, kRed},
      {" 2.00 mb ", "OK", 2048, kGreen},
      {"nan KB", "OK", 0, kRed},
      {"5 MB", "Error: dump failed", 5120, kRed},
      {"5 MB", "ERROR", 5120, kRed},
      // A blank before the word: not an ERROR status by the prefix rule, red by the status colour.
      {"5 MB", " ERROR", 5120, {180, 40, 40}},
      {"5 MB", "WARN", 5120, {180, 110, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_size_kib(c.size), c.kib) << c.size;
    EXPECT_EQ(backup_line_rgb(backup_size_kib(c.size), c.status), c.colour) << c.size << " / " << c.status;
  }
}

TEST(BackupReportPdf, TableLinesFooterAndClosingLine) {
  BaseDir base;
  // One row of each shape the generator must tell apart: a full line, an empty row, a database
  // whose name resembles a note, a retention note, a failed dump, and the four-cell form with the
  // compression inside the status.
  const std::vector<Row> rows = {
      {"shop", "shop_2026-05-01.kvz", "1.50 MB", "OK", "35%", "0h 0min 5s", "4.00 MB"},
      {},  // skipped, not counted for the shading
      {"simulation_test", "simulation_test.kvz", "512 B", "OK", "-", "-", "-"},
      {"Retencja: usunięto 3 kopie", "", ""},
      {"łódź", "lodz.kvz", "0 B", "Error: dump failed", "-", "-", "-"},
      {"legacy", "legacy.kvz", "200 KB", "OK (kompresja: 42%)"},
  };
  const auto d = backup(base, rows);

  const auto head = d.header_cells();
  ASSERT_EQ(head.size(), 7u);
  // The widths add up to 190, which from the left margin at 10 reaches exactly 200, the right
  // margin.
  EXPECT_EQ(widths(head), (std::vector<double>{28, 62, 20, 20, 20, 20, 20}));
  EXPECT_EQ(head[1].text, "Plik backupu");
  EXPECT_EQ(head[3].text, "Dump");

  // A database named like a retention note is a backup and stays in the table.
  ASSERT_TRUE(d.cell("simulation_test"));
  EXPECT_EQ(d.cell("shop")->colour, kGreen);
  EXPECT_EQ(d.cell("simulation_test")->colour, kOrange);
  EXPECT_EQ(d.cell("łódź")->colour, kRed);
  EXPECT_EQ(d.cell("Error: dump failed")->colour, kRed);
  // The four-cell shape is split into Dump and Compression.
  EXPECT_TRUE(d.cell("42%"));
  EXPECT_EQ(d.cell("1.50 MB")->align, Align::Right);
  EXPECT_EQ(d.cell("35%")->align, Align::Center);

  // Shaded: the second and fourth drawn lines.
  const auto zebra = d.zebra();
  // Only drawn lines count for the shading. They are shop, simulation_test, łódź and legacy,
  // because the empty row and the note take no place; the restore report counts differently. The
  // rectangle starts 0.5 above the text of its line.
  ASSERT_EQ(zebra.size(), 2u);
  EXPECT_NEAR(zebra[0].y, d.cell("simulation_test")->y - 0.5, 1e-6);
  EXPECT_NEAR(zebra[1].y, d.cell("legacy")->y - 0.5, 1e-6);
  // The note appears once: as a footer line, not as a table line.
  int note_cells = 0;
  for (const auto& o : d.of("cell")) note_cells += o.text == "Retencja: usunięto 3 kopie";
  EXPECT_EQ(note_cells, 1);

  const auto footer = d.of("multi_cell");
  ASSERT_FALSE(footer.empty());
  // The report passes the broom sign on as it is. Leaving out characters without a glyph is the
  // work of the real PDF writer.
  EXPECT_EQ(footer.back().text, "🧹 Retencja kopii:\nRetencja: usunięto 3 kopie");
  EXPECT_EQ(footer.back().h, 8);

  const auto closing = d.of("cell").back();
  EXPECT_EQ(closing.text, "Brenmoor – Konsola kopii zapasowych baz danych");
  EXPECT_EQ(closing.align, Align::Right);
  EXPECT_EQ(closing.colour, (Rgb{26, 77, 140}));
  EXPECT_NEAR(closing.x + closing.w, 200, 1e-6);  // ends at the right margin

  ReportPdfSettings off;
  off.layout = J{{"common", {{"show_retention_footer", "no"}}}};
  // Searches every recorded call, whatever its kind, so the note may not slip back into the table
  // once its footer is hidden.
  const auto hidden = backup(base, rows, off);
  for (const auto& o : *hidden.log) EXPECT_EQ(o.text.find("Retencja: usunięto"), std::string::npos) << o.kind;
}

// A report without backups is still a complete document: table header, title and closing line on a
// single page.
TEST(BackupReportPdf, EmptyRowsGiveHeadHeaderAndClosingOnOnePage) {
  BaseDir base;
  const auto d = backup(base, {}, {}, "en");
  EXPECT_EQ(d.header_cells().size(), 7u);
  EXPECT_EQ(d.of("page").size(), 1u);
  EXPECT_EQ(d.of("cell").back().text, "Brenmoor – Database backup console");
  bool title = false;
  // Looks through all multi-line texts, because the console name is drawn above the title and
  // would come first.
  for (const auto& o : d.of("multi_cell")) title = title || o.text == "Database backup report";
  EXPECT_TRUE(title);
}

TEST(ReportPdfs, LayoutPicksFixedWidthColumns) {
  BaseDir base;
  struct Case {
    bool restore;
    J layout;
    std::vector<double> widths;
    std::string first;
  };
  // Columns keep their fixed widths when others are hidden; nothing is stretched to fill the line.
  // Without file and sql_size a backup line is 28 + 4 × 20 = 108 wide. With everything off the
  // first column remains, at its own width of 28.
  const Case cases[] = {
      {false,
       {{"backup",
         {{"database", false},
          {"file", false},
          {"size", false},
          {"dump", false},
          {"compression", false},
          {"duration", false},
          {"sql_size", false}}}},
       {28},
       "Baza danych"},
      {false, {{"backup", {{"file", false}, {"sql_size", "off"}}}}, {28, 20, 20, 20, 20}, "Baza danych"},
      {true,
       {{"restore",
         {{"repository", false},
          {"source_server", false},
          {"target_server", false},
          {"source_database", false},
          {"target_database", false},
          {"file", false},
          {"size", false},
          {"time", false},
          {"tables", false},
          {"rows", false},
          {"status", false}}}},
       {28},
       "Repozytorium"},
      {true, J::object(), {28, 24, 24, 24, 24, 42, 14, 16, 14, 18, 18}, "Repozytorium"},
      {true,
       {{"restore", {{"repository", false}, {"tables", 0}, {"rows", "false"}}}},
       {24, 24, 24, 24, 42, 14, 16, 18},
       "Serwer źródłowy"},
  };
  for (const auto& c : cases) {
    ReportPdfSettings s;
    s.layout = c.layout;
    const auto d = c.restore ? restore(base, {}, s) : backup(base, {}, s);
    const auto head = d.header_cells();
    EXPECT_EQ(widths(head), c.widths) << c.layout.dump();
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(head[0].text, c.first);
    // Whichever column comes first starts at the left margin: hidden columns leave no gap.
    EXPECT_EQ(head[0].x, 10);
  }
}

TEST(RestoreReportPdf, RowShapesStatusColoursAndShadingByPosition) {
  BaseDir base;
  // The length of a row decides its shape. With eleven or more cells, the ninth and tenth are
  // Tables and Rows and the eleventh is the status. With nine or ten, the ninth is the status and
  // a tenth is ignored. Fewer than nine cells are not drawn at all.
  const std::vector<Row> rows = {
      {"repo", "s1", "s2", "eight", "t", "f", 1, "1 s"},  // too short: skipped, still a position
      {"repo", "s1", "s2", "full", "full_t", "full.kvz", 1536, "12 s", 14, 1000, " ok ", "ignored"},
      {"repo", "s1", "s2", "nine", "nine_t", "nine.kvz", 0, "-", "Błąd: brak"},
      {"repo", "s1", "s2", "ten", "ten_t", "ten.kvz", 2, "3 s", "OK", "tenth"},
  };
  const auto d = restore(base, rows);
  EXPECT_FALSE(d.cell("eight"));
  EXPECT_FALSE(d.cell("ignored"));
  EXPECT_FALSE(d.cell("tenth"));
  EXPECT_EQ(d.cell("full")->colour, (Rgb{22, 120, 60}));  // " ok " counts as OK
  // The size cell holds KiB as a number here: 1536 / 1024 = 1.50 MB. In a backup row the size is
  // already text.
  EXPECT_EQ(d.cell("1.50 MB")->align, Align::Right);      // whole KiB, shown with the unit
  EXPECT_EQ(d.cell("nine")->colour, (Rgb{180, 40, 40}));  // a failure in the report's language is red too
  EXPECT_EQ(d.cell("Błąd: brak")->align, Align::Center);
  // The short form shows "-" under Tables and Rows.
  int dashes_on_nine = 0;
  // The recorded position ties a dash to its line, since other lines could hold dashes as well.
  for (const auto& o : d.of("cell"))
    if (o.text == "-" && std::abs(o.y - d.cell("nine")->y) < 1e-6) ++dashes_on_nine;
  EXPECT_EQ(dashes_on_nine, 4);  // Size (not known), Time, Tables, Rows
  // Positions 1 and 3 are shaded: the first drawn line is, the skipped one is not drawn.
  const auto zebra = d.zebra();
  // Counting includes the skipped row at position 0, so full at 1 and ten at 3 are shaded and nine
  // at 2 is not. In the backup report a skipped row takes no place.
  ASSERT_EQ(zebra.size(), 2u);
  EXPECT_NEAR(zebra[0].y, d.cell("full")->y - 0.5, 1e-6);
  EXPECT_NEAR(zebra[1].y, d.cell("ten")->y - 0.5, 1e-6);
  // The shading spans the whole table: the eleven restore widths add up to 246.
  EXPECT_NEAR(zebra[0].w, 246, 1e-6);

  const auto closing = d.of("cell").back();
  EXPECT_EQ(closing.text, "Brenmoor – Konsola kopii zapasowych baz danych");
  EXPECT_EQ(closing.w, 270);
  EXPECT_EQ(closing.align, Align::Right);
}

TEST(ReportPdfs, AccentAndHeaderTextSettings) {
  BaseDir base;
  struct Case {
    std::optional<std::string> accent, header;
    J layout;
    Rgb closing;
    std::optional<std::string> head_text;  // the 13 pt line above the title, nothing when absent
  };
  const Rgb dflt{26, 77, 140};
  const std::string console = "Brenmoor – Konsola kopii zapasowych baz danych";
  // An accent is read as hex with or without "#", trimmed, in three or six digits: "#0f0" is 0,
  // 255, 0 and "336699" is 51, 102, 153. Anything else, such as "blue", gives the default colour.
  // A stock header text, also an older one, is replaced by the console name in the report's
  // language, while a text of the user's own is kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr, dflt, console},
      {"blue", "", nullptr, dflt, console},
      {"#0f0", "Brenmoor – Panel backup (stary)", nullptr, {0, 255, 0}, console},
      {" 336699 ", "Nasza firma – kopie", nullptr, {51, 102, 153}, "Nasza firma – kopie"},
      // The shipped English head over a Polish report reads in Polish.
      {"", "Brenmoor – Database backup console", nullptr, dflt, console},
      {"", "Nasza firma", J{{"common", {{"show_header_text", false}}}}, dflt, std::nullopt},
  };
  for (bool is_restore : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.accent.value_or("-") + " / " + c.header.value_or("-") +
                   (is_restore ? " restore" : " backup"));
      ReportPdfSettings s;
      s.accent_color = c.accent;
      s.header_text = c.header;
      s.layout = c.layout;
      const auto d = is_restore ? restore(base, {}, s) : backup(base, {}, s);
      EXPECT_EQ(d.of("cell").back().colour, c.closing);
      // The bar is the first rectangle drawn and shares its colour with the closing line, so one
      // setting has to reach both.
      EXPECT_EQ(d.of("fill_rect").front().colour, c.closing);  // the accent bar
      const auto multi = d.of("multi_cell");
      ASSERT_FALSE(multi.empty());
      const std::string title =
          is_restore ? "Raport przywracania baz danych" : "Raport kopii zapasowych baz danych";
      // With the header text shown, the title is the second text. When it is hidden the title
      // moves up to first place, and no empty text is drawn instead.
      if (c.head_text) {
        ASSERT_GE(multi.size(), 2u);
        EXPECT_EQ(multi[0].text, *c.head_text);
        EXPECT_EQ(multi[1].text, title);
      } else {
        EXPECT_EQ(multi[0].text, title);
      }
    }
}

TEST(ReportPdfs, LogoOnlyWhenShown) {
  BaseDir base;
  // A real PNG: the first page of a drawn report, small.
  const auto seed = save(base, "seed.pdf", generate_pdf_report({}, "en", settings(base)));
  int rc = 0;
  // With -singlefile the tool appends ".png" to the given name without a page number, which yields
  // static/logo.png, the file used when no logo is set.
  run({"pdftoppm", "-png", "-r", "10", "-singlefile", seed.string(),
       (base.path() / "static" / "logo").string()},
      &rc);
  // The copy below needs this file, so a failed conversion ends the test here.
  ASSERT_EQ(rc, 0);
  fs::create_directories(base.path() / "brand");
  fs::copy_file(base.path() / "static" / "logo.png", base.path() / "brand" / "mark.png");
  struct Case {
    std::optional<std::string> logo;
    J layout;
    std::optional<std::string> drawn;
  };
  // Without a setting static/logo.png is used. A relative path is resolved against the base
  // directory and an absolute one is taken as it stands. A configured file that does not exist
  // gives no logo at all: the default one is there, but is not used in its place.
  const Case cases[] = {
      {std::nullopt, nullptr, (base.path() / "static" / "logo.png").string()},
      {"brand/mark.png", nullptr, (base.path() / "brand" / "mark.png").string()},
      {(base.path() / "brand" / "mark.png").string(), nullptr, (base.path() / "brand" / "mark.png").string()},
      {"brand/mark.png", J{{"common", {{"show_logo", "off"}}}}, std::nullopt},
      {"brand/missing.png", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ReportPdfSettings s;
    s.logo_path = c.logo;
    s.layout = c.layout;
    for (bool is_restore : {false, true}) {
      const auto d = is_restore ? restore(base, {}, s) : backup(base, {}, s);
      const auto images = d.of("image");
      if (!c.drawn) {
        EXPECT_TRUE(images.empty()) << c.logo.value_or("-");
      } else {
        ASSERT_EQ(images.size(), 1u) << c.logo.value_or("-");
        EXPECT_EQ(images[0].text, *c.drawn);
      }
    }
  }
}

// ---- real documents

std::string long_name(int i) {
  return "sprzedaż_hurtowa_oddział_łódź_północ_" + std::to_string(i) + "_archiwum_księgowości";
}

// Every tenth row, starting with index 3, is a failed and empty dump, so red lines are spread
// among the green ones.
std::vector<Row> backup_rows(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({long_name(i), long_name(i) + "_2026-05-01_02-00-00.kvz", i % 10 == 3 ? "0 B" : "12.50 MB",
                    i % 10 == 3 ? "ERROR: zrzut przerwany" : "OK", "71%", "0h 1min 5s", "43.00 MB"});
  return rows;
}

// Full eleven-cell rows with the size as a number of KiB: 12800 is 12.5 MB. Index 4 and every
// seventh after it fail, so the first page already shows a failure.
std::vector<Row> restore_rows(int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({"Repozytorium główne – Kraków", "produkcja-źródło", "zapasowy-cel", long_name(i),
                    long_name(i) + "_kopia", long_name(i) + "_2026-05-01_02-00-00.kvz", 12800, "42 s", 37,
                    1234567, i % 7 == 4 ? "Błąd: połączenie zerwane" : "OK"});
  return rows;
}

// Pages count from 1. Giving the same first and last page limits the output to one page, and the
// final "-" sends the text to standard output.
std::string page_text(const fs::path& file, int page) {
  const auto p = std::to_string(page);
  return run({"pdftotext", "-enc", "UTF-8", "-f", p, "-l", p, file.string(), "-"});
}

TEST(ReportPdfFiles, BackupReportAcrossPagesInPolish) {
  BaseDir base;
  auto rows = backup_rows(100);
  rows.push_back({"Retencja: usunięto 3 kopie starsze niż 30 dni"});
  const auto file = save(base, "backup-report.pdf", generate_pdf_report(rows, "pl", settings(base)));
  const int n = pages(file);
  // At least three pages, so that page 2 read below is neither the first nor the last.
  EXPECT_GE(n, 3);
  const auto first = page_text(file, 1);
  EXPECT_NE(first.find("Raport kopii zapasowych baz danych"), std::string::npos) << first;
  EXPECT_NE(first.find("Plik backupu"), std::string::npos);
  EXPECT_NE(first.find("sprzedaż_hurtowa"), std::string::npos);
  EXPECT_NE(first.find("Wygenerowano:"), std::string::npos);
  // No repeated head or table header on later pages; the closing line follows the last line.
  const auto second = page_text(file, 2);
  EXPECT_EQ(second.find("Plik backupu"), std::string::npos);
  EXPECT_NE(second.find("sprzedaż_hurtowa"), std::string::npos);
  const auto last = page_text(file, n);
  EXPECT_NE(last.find("Brenmoor – Konsola kopii zapasowych baz danych"), std::string::npos);
  EXPECT_NE(last.find("Retencja kopii:"), std::string::npos) << last;
  EXPECT_NE(last.find("usunięto 3 kopie starsze niż 30 dni"), std::string::npos) << last;

  const auto fonts = run({"pdffonts", file.string()});
  // A subset font carries a tag and a plus sign before its name, so the plus shows that only the
  // glyphs in use were embedded. The "yes yes" below comes from the columns for embedded and
  // subset.
  EXPECT_NE(fonts.find("+DejaVuSans"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("yes yes"), std::string::npos) << fonts;
  // A4 in points, width first, therefore portrait. The restore test expects the two numbers the
  // other way round.
  EXPECT_NE(run({"pdfinfo", file.string()}).find("595.276 x 841.89"), std::string::npos);
}

// The texts drawn in the column that starts at `x`, top to bottom, joined by blanks.
std::string column_text(const Drawn& d, double x) {
  std::string out;
  for (const auto& o : d.of("cell"))
    if (!o.border && std::abs(o.x - x) < 1.0 && !o.text.empty()) out += (out.empty() ? "" : " ") + o.text;
  return out;
}

// A plan's backup line names its copy after the file, with "UTC" beside the name itself; a failed
// restore's status is there whole and its size has a unit, in both languages.
TEST(ReportPdfs, PlanCopyNotesAndAFailedRestoreAreShownWhole) {
  BaseDir base;
  const std::string error =
      "Import SQL failed: ERROR: relation \"public.orders\" does not exist at line 4211 of the script; the "
      "existing database was left unchanged";
  const std::string name = "shop_2026-01-02_05-06-07.kvz";
  for (const std::string lang : {"en", "pl"}) {
    SCOPED_TRACE(lang);
    const std::string copied = lang == "pl" ? "skopiowano do Samba share" : "copied into Samba share";
    const auto b = backup(
        base, {{"shop", name + " \u2014 " + copied, "1.50 MB", "OK", "3.5%", "2 s", "40.00 MB"}}, {}, lang);
    // Finds the first piece of the file cell, whose x marks the column. The underscore matters:
    // the database cell holds plain "shop" and must not match.
    const auto first = std::find_if(b.log->begin(), b.log->end(), [](const Op& o) {
      return o.kind == "cell" && o.text.starts_with("shop_");
    });
    ASSERT_NE(first, b.log->end());
    EXPECT_EQ(column_text(b, first->x), name + " UTC \u2014 " + copied);

    // The size is given as the number 2048 and must appear as 2.00 MB, not as a bare figure. The
    // long error sits in a narrow column, so it has to wrap.
    const auto r = restore(
        base, {{"Main", "pg", "pg", "shop", "shop", name, 2048, "-", "-", "-", "Error: " + error}}, {}, lang);
    EXPECT_TRUE(r.cell("2.00 MB")) << "the size with its unit";
    // Matches only the beginning, since the first wrapped piece holds no more than the start of
    // the message. Comparing the joined column with the full text then shows that no word is lost
    // between the pieces.
    const auto status = std::find_if(r.log->begin(), r.log->end(), [](const Op& o) {
      return o.kind == "cell" && o.text.starts_with("Error: ");
    });
    ASSERT_NE(status, r.log->end());
    EXPECT_EQ(column_text(r, status->x), "Error: " + error) << "the whole failure, never cut";
  }
}

TEST(ReportPdfFiles, RestoreReportIsLandscapeAcrossPages) {
  BaseDir base;
  const auto file =
      save(base, "restore-report.pdf", generate_pdf_restore_report(restore_rows(100), "pl", settings(base)));
  // The same A4 numbers as in the backup report but with the wide side first, therefore landscape.
  EXPECT_NE(run({"pdfinfo", file.string()}).find("841.89 x 595.276"), std::string::npos);
  const int n = pages(file);
  EXPECT_GE(n, 3);
  const auto first = page_text(file, 1);
  EXPECT_NE(first.find("Raport przywracania baz danych"), std::string::npos) << first;
  // Long names wrap inside their cells.
  EXPECT_NE(first.find("główne – Kraków"), std::string::npos);
  EXPECT_NE(first.find("Błąd:"), std::string::npos);
  // As in the backup report, the table header is not repeated after the first page.
  EXPECT_EQ(page_text(file, 2).find("Serwer źródłowy"), std::string::npos);
  EXPECT_NE(page_text(file, n).find("Brenmoor – Konsola kopii zapasowych baz danych"), std::string::npos);
  const auto fonts = run({"pdffonts", file.string()});
  EXPECT_NE(fonts.find("+DejaVuSans"), std::string::npos) << fonts;
}

TEST(ReportPdfFiles, WithoutTheFontFilePolishStillRenders) {
  // The flag leaves the font file out of the directory. Both reports must still come out, with
  // their Polish letters readable as text.
  BaseDir base(false);
  const auto file = save(base, "nofont.pdf", generate_pdf_report(backup_rows(2), "pl", settings(base)));
  EXPECT_NE(page_text(file, 1).find("Raport kopii zapasowych baz danych"), std::string::npos);
  const auto file2 =
      save(base, "nofont-r.pdf", generate_pdf_restore_report(restore_rows(2), "pl", settings(base)));
  EXPECT_NE(page_text(file2, 1).find("Kraków"), std::string::npos);
}

TEST(ReportPdfFiles, FontCheckAtStart) {
  // Two kinds of trouble are told apart: no file at the expected path, and a file there that is no
  // font. The damaged directory starts without the font and gets plain text in its place.
  BaseDir good, missing(false), damaged(false);
  damaged.write("static/fonts/DejaVuSans.ttf", "not a font");
  EXPECT_EQ(report_font_problem(good.str()), std::nullopt);
  // An absent problem becomes an empty text here, so the search fails as an ordinary expectation
  // instead of throwing.
  EXPECT_NE(report_font_problem(missing.str()).value_or("").find("missing: "), std::string::npos);
  EXPECT_NE(report_font_problem(damaged.str()).value_or("").find("Cannot load font"), std::string::npos)
      << report_font_problem(damaged.str()).value_or("");
}

TEST(ReportPdfFiles, CharactersWithoutAGlyphAreLeftOut) {
  // DejaVu Sans has no broom sign: it would print as an empty box.
  BaseDir base;
  // The rule must hold for the registered DejaVu font and for the built-in family used without it.
  for (bool registered : {true, false}) {
    auto pdf = make_pdf_writer();
    pdf->add_page();
    if (registered) {
      pdf->add_font("DejaVu", dejavu_font_path(base.str()));
      pdf->set_font("DejaVu", 9);
    } else {
      pdf->set_font(std::string(PdfWriter::BUILTIN_FAMILY), 9);
    }
    EXPECT_EQ(pdf->get_string_width("🧹"), 0) << registered;
    // Only the sign itself is dropped; the blank after it stays and keeps its width. The check
    // below makes sure that Polish letters are not left out along with it.
    EXPECT_NEAR(pdf->get_string_width("🧹 żółw"), pdf->get_string_width(" żółw"), 1e-9) << registered;
    EXPECT_GT(pdf->get_string_width("ż"), 0) << registered;
  }
}

}  // namespace
}  // namespace brenmoor::reports
