/*
 * Builds the backup and restore reports as PDF bytes from rows of JSON cells. Both go through
 * open_document for the writer, font and branded head, then choose columns with table_columns,
 * widen them to fit their words and draw the table row by row. Cells must be prepared for all rows
 * before the header is drawn, because the final widths depend on them. The colour of a row comes
 * from its status and, for backups, its size, even when those columns are hidden. The remaining
 * functions check the report font and turn size texts into KiB.
 */
#include "reports/operation_report_pdf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/translations.h"
#include "reports/text_util.h"
#include "util/text.h"

namespace brenmoor::reports {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr RgbColor kZebra{245, 248, 252};

struct Column {
  double width;
  const char* align;  // "L", "C", "R"
};
// Widths in mm, in the order of REPORT_COLUMNS; never stretched, so a narrower layout stays narrow.
const Column kBackupColumns[] = {{28, "L"}, {62, "L"}, {20, "R"}, {20, "C"}, {20, "C"}, {20, "R"}, {20, "R"}};
// As listed these add up to 246 mm, which leaves room within the 270 mm content width of the
// restore report.
const Column kRestoreColumns[] = {{28, "L"}, {24, "L"}, {24, "L"}, {24, "L"}, {24, "L"}, {42, "L"},
                                  {14, "R"}, {16, "R"}, {14, "R"}, {18, "R"}, {18, "C"}};

std::string t(const std::string& lang, std::string_view key) { return base::get_text(lang, key); }

std::string setting(const std::optional<std::string>& v) { return v.value_or(""); }

// The columns of an operation type the layout keeps: positions, headers, widths, alignments.
struct Table {
  // Positions in the full column list. The other three vectors run parallel to this one, so entry
  // i of each describes the same shown column.
  std::vector<std::size_t> indices;
  std::vector<ordered_json> headers;
  std::vector<double> widths;
  std::vector<std::string> alignments;
};

// N is taken from the width array, so the loop stops at the shorter of that array and the column
// list and cannot index past either.
template <std::size_t N>
Table table_columns(std::string_view operation_type, const Layout& layout, const std::string& lang,
                    const Column (&columns)[N]) {
  const auto* all = report_columns_for(operation_type);
  const auto enabled = enabled_column_keys(layout, operation_type);
  Table tb;
  // The outer loop walks the full list, so columns keep their report order whatever order the
  // enabled keys have.
  for (std::size_t i = 0; all && i < all->size() && i < N; ++i)
    for (const auto& k : enabled)
      if (k == (*all)[i].key) tb.indices.push_back(i);
  // A layout that enables no known column still shows the first one, so the table is not left
  // without columns.
  if (tb.indices.empty()) tb.indices.push_back(0);
  for (auto i : tb.indices) {
    tb.headers.emplace_back(t(lang, all ? (*all)[i].label : std::string_view()));
    tb.widths.push_back(columns[i].width);
    tb.alignments.emplace_back(columns[i].align);
  }
  return tb;
}

// A flag is on unless it is stored as boolean false: a missing name or a value of another type
// counts as true.
bool flag(const ordered_json& flags, const char* name) {
  auto it = flags.find(name);
  return it == flags.end() || !it->is_boolean() || it->get<bool>();
}

// The document, its font and the branded head drawn; the accent colour for the closing line.
struct Head {
  std::unique_ptr<PdfWriter> pdf;
  RgbColor accent;
  RgbColor header_fill;
  std::string font;
  std::string console_title;
  ordered_json flags;
};

// Does everything that comes before the table. The page and font are set up before the head is
// drawn, and the returned Head owns the writer that the caller goes on drawing with.
Head open_document(const ReportPdfSettings& s, const std::string& lang, bool landscape, double break_margin,
                   double font_size, std::string_view title_key, std::optional<double> content_width) {
  Head h;
  h.flags = common_flags(s.layout);
  std::string accent = detail::strip(setting(s.accent_color));
  // An accent that is missing or only whitespace falls back to the default colour before parsing.
  h.accent = parse_hex_rgb(ordered_json(accent.empty() ? std::string(DEFAULT_ACCENT_HEX) : accent));
  h.header_fill = lighten_rgb(h.accent, 0.78);
  h.console_title = console_title(lang);

  // A writer factory in the settings takes the place of the standard writer.
  h.pdf = s.make_writer ? s.make_writer(landscape) : make_pdf_writer(landscape);
  h.pdf->add_page();
  h.pdf->set_auto_page_break(true, break_margin);
  register_dejavu(*h.pdf, s.base_dir, font_size);
  h.font = pdf_font_name(s.base_dir);

  const bool show_logo = flag(h.flags, "show_logo");
  std::string logo;
  if (show_logo) {
    logo = setting(s.logo_path);
    fs::path p = logo.empty() ? fs::path(s.base_dir) / "static" / "logo.png" : fs::path(logo);
    // A relative logo path from the settings is resolved against `base_dir` and not the working
    // directory: "img/a.png" becomes `base_dir`/img/a.png, while an absolute path is kept.
    if (p.is_relative()) p = fs::path(s.base_dir) / p;
    logo = p.string();
  }
  std::string header;
  if (flag(h.flags, "show_header_text")) {
    header = setting(s.header_text);
    // An empty header setting shows the console title. With the flag off the text stays empty.
    if (header.empty()) header = h.console_title;
  }
  ReportChrome c;
  c.base_dir = s.base_dir;
  c.title = t(lang, title_key);
  c.header_text = header;
  c.logo_path = logo;
  c.show_logo = show_logo;
  c.show_generated_at = flag(h.flags, "show_generated_at");
  c.generated_label = t(lang, "Generated:");
  c.lang = lang;
  c.accent_rgb = h.accent;
  c.content_width = content_width;
  draw_report_chrome(*h.pdf, c);
  return h;
}

// Draws the console title at the right edge of the given width in the accent colour, then sets the
// text colour back to black.
void closing_line(Head& h, double width) {
  h.pdf->set_text_color(h.accent.r, h.accent.g, h.accent.b);
  h.pdf->set_font(h.font, 9);
  h.pdf->cell(width, 10, h.console_title, false, 1, Align::Right);
  h.pdf->set_text_color(0, 0, 0);
}

std::vector<ordered_json> pick(const std::vector<ordered_json>& cells,
                               const std::vector<std::size_t>& indices) {
  std::vector<ordered_json> out;
  // A cell the row does not have becomes an empty text, so the values stay under their headers:
  // positions 0 and 2 of a two-cell row give the first cell and "".
  for (auto i : indices) out.push_back(i < cells.size() ? cells[i] : ordered_json(""));
  return out;
}

// A note of the retention run rather than a backup: its first cell says so and it has no size.
// A backup always carries a size text, so a database named like a note stays in the table.
bool is_retention_note(const Row& row) {
  // Needs a row with at least one cell; generate_pdf_report skips empty rows before asking.
  const std::string first = detail::text_form(row[0]);
  bool named = false;
  for (const char* w : {"Retencja", "symulacji", "Retention", "simulation"})
    named = named || first.find(w) != std::string::npos;
  return named && (row.size() < 3 || detail::strip(detail::text_form(row[2])).empty());
}

}  // namespace

// Tries the font on a throwaway document and returns the first problem as text, or nullopt when
// the font loads and gives the sample a width.
std::optional<std::string> report_font_problem(const std::string& base_dir) {
  const std::string path = dejavu_font_path(base_dir);
  // With the error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return "missing: " + path;
  try {
    auto pdf = make_pdf_writer();
    pdf->add_page();
    pdf->add_font(std::string(REPORT_FONT_FAMILY), path);
    pdf->set_font(std::string(REPORT_FONT_FAMILY), 9);
    // The sample uses Polish letters, so the test covers more than plain ASCII.
    if (pdf->get_string_width("Zażółć") <= 0) return "no glyphs: " + path;
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

// Turns a size text into whole KiB, dropping any fraction: "1,5 MB" gives 1536 and "500 B" gives
// 1. Texts it cannot read give 0, the same as an empty size, and backup_line_rgb colours both red.
long long backup_size_kib(std::string_view size_text) {
  const std::string s = util::upper_ascii(detail::strip(size_text));
  if (s.empty() || s.starts_with("0 ")) return 0;
  std::vector<std::string> parts;
  {
    // Works on code points, so a space that takes several bytes in UTF-8 is still seen as one
    // separator.
    const auto u = detail::to_u32(s);
    std::u32string cur;
    for (char32_t c : u) {
      if (detail::is_unicode_space(c)) {
        if (!cur.empty()) parts.push_back(detail::to_utf8(cur));
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) parts.push_back(detail::to_utf8(cur));
  }
  if (parts.empty()) return 0;
  std::string num = parts[0];
  // A decimal comma is read as a point. Thousands separators are not supported: "1,234.5" becomes
  // "1.234.5", which fails the full-parse check below and gives 0.
  for (auto& c : num)
    if (c == ',') c = '.';
  char* end = nullptr;
  const double n = std::strtod(num.c_str(), &end);
  if (end == num.c_str() || *end != '\0' || !std::isfinite(n)) return 0;
  // A number with no unit is taken as KB.
  const std::string unit = parts.size() > 1 ? parts[1] : "KB";
  // GB and MB are scaled up to KiB. Bytes are divided by 1024 but kept at 1 or more when positive,
  // so a tiny file is not mistaken for an empty one.
  double v = 0;
  if (unit.starts_with("GB"))
    v = n * 1024 * 1024;
  else if (unit.starts_with("MB"))
    v = n * 1024;
  else if (unit.starts_with("KB"))
    v = n;
  else if (unit.starts_with("B"))
    v = n <= 0 ? 0 : std::max(1.0, std::trunc(n / 1024));
  else
    return 0;
  // Converting a double outside the range of long long is undefined, so such sizes are turned away
  // before the cast.
  if (std::fabs(v) > 9e18) return 0;
  return static_cast<long long>(std::trunc(v));
}

RgbColor backup_line_rgb(long long size_kib, std::string_view dump_status) {
  // Tested first, so an error or a zero size is red whatever else the row says.
  if (size_kib == 0 || util::upper_ascii(dump_status).starts_with("ERROR")) return {180, 0, 0};
  // A small backup is orange even when its status is good: 99 KiB with "OK" is orange, 100 KiB
  // takes the colour of its status.
  if (size_kib < 100) return {200, 100, 0};
  return status_rgb(ordered_json(std::string(dump_status)));
}

// Splits the rows into backups and retention notes, draws the backups as a table, and puts the
// notes under it as text. It returns the finished document as bytes.
std::string generate_pdf_report(const std::vector<Row>& rows, const std::string& lang,
                                const ReportPdfSettings& s) {
  Head h = open_document(s, lang, false, 15, 9, "Database backup report", std::nullopt);
  PdfWriter& pdf = *h.pdf;

  std::vector<const Row*> lines;
  std::string retention;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    if (!is_retention_note(row)) {
      // Only a pointer is kept, which is valid because `rows` outlives this call and is not
      // changed.
      lines.push_back(&row);
      continue;
    }
    std::string joined;
    for (const auto& cell : row) {
      // Cells with nothing to show are skipped, so a note is not padded with extra spaces.
      if (!detail::truthy(cell)) continue;
      if (!joined.empty()) joined += ' ';
      joined += detail::text_form(cell);
    }
    retention += detail::strip(joined) + "\n";
  }

  Table tb = table_columns("backup", s.layout, lang, kBackupColumns);
  pdf.set_font(h.font, 8);
  std::vector<std::array<std::string, 7>> normalised;
  std::vector<std::vector<ordered_json>> shown;
  for (const Row* line : lines) {
    // The full seven cells are kept beside the shown ones, because the row colour below needs the
    // size and status even when the layout hides those columns.
    normalised.push_back(normalize_backup_report_row(ordered_json(*line)));
    std::vector<ordered_json> cells(normalised.back().begin(), normalised.back().end());
    mark_utc_names("backup", cells);
    shown.push_back(pick(cells, tb.indices));
  }
  // Words are never cut: a column gets the room its widest word needs.
  tb.widths = fit_widths_to_words(pdf, tb.headers, shown, tb.widths);
  draw_table_header(pdf, tb.headers, tb.widths, 7, h.header_fill);
  for (std::size_t ri = 0; ri < lines.size(); ++ri) {
    const auto& cells7 = normalised[ri];
    TableRowStyle st;
    st.line_height = 5;
    st.min_row_height = 7;
    st.max_lines_per_cell = 3;
    st.alignments = tb.alignments;
    st.text_rgb = backup_line_rgb(backup_size_kib(cells7[2]), cells7[3]);
    // Counts only the drawn backups, so a retention note between two of them does not disturb the
    // alternation.
    if (ri % 2 == 1) st.zebra_fill = kZebra;
    draw_table_row(pdf, shown[ri], tb.widths, st);
  }
  // Row colours would otherwise carry over into the text that follows the table.
  pdf.set_text_color(0, 0, 0);
  pdf.ln(10);

  if (!retention.empty() && flag(h.flags, "show_retention_footer")) {
    pdf.set_font(h.font, 9);
    pdf.multi_cell(0, 8, "🧹 " + t(lang, "Backup retention:") + "\n" + detail::strip(retention));
    pdf.ln(5);
  }
  // Ends at the right margin: a line beyond it would be cut off by most printers.
  closing_line(h, page_content_width(pdf));
  return pdf.output();
}

namespace {
// A cell holding a whole number (a number or its digits), or nothing.
std::optional<long long> whole_kib(const ordered_json& cell) {
  if (cell.is_number_integer()) return cell.get<long long>();
  if (!cell.is_string()) return std::nullopt;
  const std::string t = detail::strip(cell.get<std::string>());
  // At most 15 digits are accepted, which keeps both std::stoll and the later multiplication by
  // 1024 within range. Signs and fractions such as "-3" or "12.5" give nullopt, and the cell is
  // then shown as it came.
  if (t.empty() || t.size() > 15 ||
      !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoll(t);
}
}  // namespace

// Draws the restore table on a landscape page, then the closing section and the closing line. Rows
// come in a short and a long form and are brought to eleven cells before columns are chosen.
std::string generate_pdf_restore_report(const std::vector<Row>& rows, const std::string& lang,
                                        const ReportPdfSettings& s) {
  constexpr double kContentWidth = 270;
  Head h = open_document(s, lang, true, 12, 8, "Database restore report", kContentWidth);
  PdfWriter& pdf = *h.pdf;

  Table tb = table_columns("restore", s.layout, lang, kRestoreColumns);
  struct Line {
    std::vector<ordered_json> cells;
    bool ok;
    std::string status;
    std::size_t position;  // in the rows given: the shading follows it, skipped rows included
  };
  std::vector<Line> table;
  for (std::size_t position = 0; position < rows.size(); ++position) {
    const Row& row = rows[position];
    // The short form needs nine cells for its status, so anything shorter is left out of the
    // table.
    if (row.size() < 9) continue;
    // The status is the eleventh cell of a long row and the ninth of a short one.
    const std::size_t status_at = row.size() >= 11 ? 10 : 8;
    const std::string status = detail::text_form(row[status_at]);
    const bool ok = util::upper_ascii(detail::strip(status)) == "OK";
    std::vector<ordered_json> cells;
    if (row.size() >= 11) {
      cells.assign(row.begin(), row.begin() + 11);
    } else {
      cells.assign(row.begin(), row.begin() + 8);
      // A nine-cell row keeps its first eight cells, gets "-" in the two it lacks, and has its
      // status moved to the end: 8 + 2 + 1 makes 11.
      cells.insert(cells.end(), {ordered_json("-"), ordered_json("-"), row[8]});
    }
    // Done before pick, while the cell positions still match the full column list.
    mark_utc_names("restore", cells);
    // The size comes as whole KiB: it is shown with its unit, and as not known while it is 0.
    if (const auto kib = whole_kib(cells[6]))
      cells[6] = *kib > 0 ? util::format_byte_size(*kib * 1024) : std::string("-");
    table.push_back({pick(cells, tb.indices), ok, status, position});
  }
  std::vector<std::vector<ordered_json>> shown;
  for (const auto& l : table) shown.push_back(l.cells);
  // Words are never cut: a column gets the room its widest word needs.
  tb.widths = fit_widths_to_words(pdf, tb.headers, shown, tb.widths);
  draw_table_header(pdf, tb.headers, tb.widths, 7, h.header_fill);
  for (std::size_t ri = 0; ri < table.size(); ++ri) {
    const bool ok = table[ri].ok;
    TableRowStyle st;
    st.line_height = 5;
    st.min_row_height = 7;
    // A failure's status says why it failed: it is shown whole, never cut.
    st.max_lines_per_cell = ok ? 3 : 40;
    st.alignments = tb.alignments;
    // An accepted status is passed as a plain "OK", so " ok " gets the same colour; a failure
    // passes its own text.
    st.text_rgb = status_rgb(ordered_json(ok ? std::string("OK") : table[ri].status));
    // With three rows given and the middle one skipped, the two drawn have positions 0 and 2, so
    // both stay unshaded.
    if (table[ri].position % 2 == 1) st.zebra_fill = kZebra;
    draw_table_row(pdf, table[ri].cells, tb.widths, st);
  }

  draw_report_section(pdf, s.closing, kContentWidth);
  pdf.set_text_color(h.accent.r, h.accent.g, h.accent.b);
  pdf.ln(8);
  closing_line(h, kContentWidth);
  return pdf.output();
}

}  // namespace brenmoor::reports
