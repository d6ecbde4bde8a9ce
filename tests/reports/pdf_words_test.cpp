// Words in report tables are broken only between words: a column too narrow for its widest word
// takes room from its neighbours, so what pdftotext reads back has every word whole.
#include <gtest/gtest.h>

#include <sstream>

#include "pdf_support.h"
#include "reports/operation_report_pdf.h"
#include "reports/pdf_report_util.h"
#include "reports/report_registry.h"

namespace brenmoor::reports {
namespace {

using J = nlohmann::ordered_json;
using testing::BaseDir;
using testing::run;
using testing::save;

// Returns what pdftotext reads back from the given PDF bytes, after saving them under `base`. The
// final "-" sends the text to standard output, and UTF-8 is asked for so that Polish letters match
// the literals in the tests byte for byte.
std::string text_of(const BaseDir& base, const std::string& name, const std::string& pdf) {
  const auto file = save(base, name, pdf);
  return run({"pdftotext", "-enc", "UTF-8", file.string(), "-"});
}

// Every blank-separated word of `cells` is found whole in the document's text.
void expect_words_whole(const std::string& text, const std::vector<std::string>& cells) {
  // Cells are split at blanks, so one that wraps between words still passes; a word broken over
  // two lines is no longer found and fails.
  for (const auto& cell : cells) {
    std::istringstream words(cell);
    for (std::string w; words >> w;)
      EXPECT_NE(text.find(w), std::string::npos) << "“" << w << "” is cut in:\n" << text;
  }
}

TEST(PdfWords, NarrowColumnsTakeRoomForTheirWidestWord) {
  // The version output names the tool when it is installed. Without it there is nothing to read
  // the PDF back with, so the test skips instead of failing.
  if (run({"pdftotext", "-v"}).find("pdftotext") == std::string::npos) GTEST_SKIP() << "no poppler-utils";
  BaseDir base;
  // The test-restore report's nine columns in Polish: "Wyczyszczono" is wider than its share.
  const std::vector<std::string> headers = {"Baza danych", "Baza docelowa", "Plik",    "Status",      "Wynik",
                                            "Weryfikacja", "Tabele",        "Wiersze", "Czas trwania"};
  const std::vector<std::string> row = {"sklep",
                                        "sklep_test",
                                        "sklep_2026-05-01_02-00-00.kvz",
                                        "OK",
                                        "Przywrócono i sprawdzono",
                                        "Wyczyszczono",
                                        "12",
                                        "1 234",
                                        "0h 0min 3s"};
  GenericPdfRequest q;
  q.title = "Raport testowego odtworzenia";
  q.lang = "pl";
  q.base_dir = base.str();
  for (const auto& h : headers) q.headers.emplace_back(h);
  q.rows.push_back({});
  for (const auto& c : row) q.rows.back().emplace_back(c);
  const auto text = text_of(base, "test-restore.pdf", generate_generic_operation_pdf(q));
  expect_words_whole(text, headers);
  // Of the row, the long words are checked one by one; the file name, 29 characters without a
  // blank, is left out of the list.
  expect_words_whole(text, {"Przywrócono", "sprawdzono", "Wyczyszczono"});
}

TEST(PdfWords, AFailedRestoreStatusIsWrappedBetweenWords) {
  if (run({"pdftotext", "-v"}).find("pdftotext") == std::string::npos) GTEST_SKIP() << "no poppler-utils";
  BaseDir base;
  ReportPdfSettings s;
  s.base_dir = base.str();
  const std::string status =
      "Błąd: Nieprawidłowy klucz lub uszkodzony plik .kvz. Istniejąca baza danych sklep pozostała "
      "niezmieniona.";
  // The cells are positional, eleven to a row, with the long status last.
  const std::vector<Row> rows = {{"Główne repozytorium", "produkcja", "produkcja", "sklep", "sklep",
                                  "sklep_2026-05-01_02-00-00.kvz", 2048, "-", "-", "-", status}};
  const auto text = text_of(base, "failed-restore.pdf", generate_pdf_restore_report(rows, "pl", s));
  // These phrases are split into words again, so the status may wrap at any blank but not inside a
  // word.
  expect_words_whole(text, {"Nieprawidłowy klucz lub uszkodzony plik",
                            "Istniejąca baza danych sklep pozostała", "niezmieniona.", "repozytorium"});
}

TEST(PdfWords, FittedWidthsKeepTheirTotal) {
  BaseDir base;
  // The page and the font are set up first, because the fitting, `_string_width` and
  // `wrap_cell_lines` below all measure with this writer.
  auto pdf = make_pdf_writer(false);
  pdf->add_page();
  register_dejavu(*pdf, base.str(), 8);
  struct Case {
    std::vector<std::string> cells;
    std::vector<double> widths;
    bool changed;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {20, 20, 20}, false},                                   // every word fits
      {{"Wyczyszczono", "x", "y"}, {10, 40, 40}, true},                         // a neighbour gives room
      {{"Wyczyszczono", "Wyczyszczono", "Wyczyszczono"}, {10, 10, 10}, false},  // no room anywhere
  };
  for (const auto& c : cases) {
    // Blank headers ask for no room, so the outcome depends on the row's words and the starting
    // widths.
    std::vector<J> headers(c.cells.size(), J(""));
    std::vector<std::vector<J>> rows(1);
    for (const auto& cell : c.cells) rows[0].emplace_back(cell);
    const auto got = fit_widths_to_words(*pdf, headers, rows, c.widths);
    double before = 0, after = 0;
    for (double w : c.widths) before += w;
    for (double w : got) after += w;
    // Room is moved, not added: in the second case 10 + 40 + 40 must still come to 90. The
    // tolerance covers floating-point rounding.
    EXPECT_NEAR(before, after, 1e-9);
    EXPECT_EQ(got != c.widths, c.changed) << c.cells[0];
    if (c.changed) {
      // The fitted column holds the word plus 2.5, and the wrap check below takes off 2, which
      // leaves 0.5 to spare before the word would be cut.
      EXPECT_GE(got[0], _string_width(*pdf, "Wyczyszczono") + 2.5);
      // The row now wraps the word whole.
      EXPECT_EQ(wrap_cell_lines(*pdf, J("Wyczyszczono"), got[0] - 2).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace brenmoor::reports
