#pragma once
// Drawing of the PDF reports: font, colours and the common report head; cell text fitting,
// wrapping and column widths; table header and rows; the legacy backup report rows.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reports/pdf_writer.h"

namespace brenmoor::reports {

using RgbColor = Rgb;
inline constexpr RgbColor DEFAULT_ACCENT_RGB{26, 77, 140};
inline constexpr std::string_view DEFAULT_ACCENT_HEX = "#1a4d8c";
inline constexpr std::string_view REPORT_FONT_FAMILY = "DejaVu";

//! Lines drawn after a report's table under a heading of their own (what a run changed in what
//! its file asked for); nothing is drawn for no lines.
struct ReportSection {
  std::string heading;
  std::vector<std::string> lines;
};

//! Draws `section` from the current position, `width` wide, each line wrapped whole (never cut),
//! pages broken as needed.
void draw_report_section(PdfWriter& pdf, const ReportSection& section, double width);

// --- fonts, colours, head ---

//! base_dir/static/fonts/DejaVuSans.ttf
std::string dejavu_font_path(const std::string& base_dir);
//! Registers and selects "DejaVu" at `size` when the font file exists (true); else selects the
//! built-in family (false). A file that exists but cannot be loaded is logged and served by the
//! built-in face under the name "DejaVu", so a report is never lost to its font.
bool register_dejavu(PdfWriter& pdf, const std::string& base_dir, double size = 10);
//! "DejaVu" when the font file exists, else "Helvetica".
std::string pdf_font_name(const std::string& base_dir);
//! "#RGB" / "#RRGGBB" (the "#" optional, blanks around allowed); anything else gives `dflt`.
RgbColor parse_hex_rgb(const nlohmann::ordered_json& value, RgbColor dflt = DEFAULT_ACCENT_RGB);
//! Each channel moved towards 255 by `factor` (clamped to 0..1), rounded half to even.
RgbColor lighten_rgb(RgbColor rgb, double factor = 0.82);
//! Grey, green, red or amber for a status text.
RgbColor status_rgb(const nlohmann::ordered_json& status_text);
//! Page width less both margins.
double page_content_width(const PdfWriter& pdf);
//! A filled bar over the content width at the current position; moves down by height + 3 mm.
void draw_accent_bar(PdfWriter& pdf, RgbColor accent_rgb, double height = 2.4);

struct ReportChrome {
  std::string base_dir{};
  std::string title{};
  std::string subtitle{};
  std::string header_text{};
  std::string logo_path{};
  bool show_logo = true;
  bool show_generated_at = true;
  std::string generated_label = "Generated:";
  std::string lang = "en";  // the generated-at time is written in its format
  RgbColor accent_rgb = DEFAULT_ACCENT_RGB;
  std::optional<double> content_width{};
};

//! The panel's own name for its reports in `lang`, the head's text when none of the user's is set.
std::string console_title(const std::string& lang);
//! The head's text of a report in `lang`: a header the panel shipped (in any language, or an older
//! one) reads as console_title(lang); a header the user wrote stays as written.
std::string report_header_in(std::string_view stored, const std::string& lang);

//! The report head from the current position down; ends at the left margin below it. A missing or
//! unreadable logo is drawn as no logo.
void draw_report_chrome(PdfWriter& pdf, const ReportChrome& chrome);

// --- cell text ---

//! Width in the writer's current font; 2.2 mm per character when the writer cannot measure.
double _string_width(PdfWriter& pdf, std::string_view text);
//! One line that fits `max_width_mm` less 0.5 mm, shortened with "…" when needed.
std::string fit_cell_text(PdfWriter& pdf, const nlohmann::ordered_json& text, double max_width_mm);
//! Between 1 and max(1, max_lines) lines that fit the width (only the first word is split).
std::vector<std::string> wrap_cell_lines(PdfWriter& pdf, const nlohmann::ordered_json& text, double max_width_mm,
                                         int max_lines = 4);
//! `widths` with each column made wide enough for its widest word (a file name counts in pieces cut
//! after its separators) in the headers and rows, in the current font, taking the room from the
//! columns that have some; the total stays. Where room runs short, the narrow columns get a share.
std::vector<double> fit_widths_to_words(PdfWriter& pdf, const std::vector<nlohmann::ordered_json>& headers,
                                        const std::vector<std::vector<nlohmann::ordered_json>>& rows,
                                        std::vector<double> widths);
//! Column widths from header keywords, at least 14 mm each, the last column taking the drift.
std::vector<double> suggest_col_widths(const std::vector<nlohmann::ordered_json>& headers, double usable = 190.0);

// --- table ---

struct TableRowStyle {
  double line_height = 5;
  double min_row_height = 7;
  int max_lines_per_cell = 4;
  std::optional<std::vector<std::string>> alignments{};  // "R", "C", else left
  std::optional<RgbColor> text_rgb{};
  std::optional<int> status_col_index{};
  std::optional<RgbColor> zebra_fill{};
};

//! One line of filled, framed, centred header cells; ends at the left margin below it.
void draw_table_header(PdfWriter& pdf, const std::vector<nlohmann::ordered_json>& headers,
                       const std::vector<double>& widths, double line_height = 7,
                       std::optional<RgbColor> fill_rgb = std::nullopt);
//! One data row; moves whole to a new page when it would cross the page-break threshold (280 mm
//! when the writer has none). Ends at the row's left edge directly below it.
void draw_table_row(PdfWriter& pdf, const std::vector<nlohmann::ordered_json>& cells,
                    const std::vector<double>& widths, const TableRowStyle& style = {});
//! Index of the first header that is "status" or "dump" or begins with "status" (trimmed,
//! lower-cased), or nothing.
std::optional<int> find_status_column_index(const std::vector<nlohmann::ordered_json>& headers);

// --- legacy backup rows ---

//! (dump status, compression) from a combined text such as "OK (kompresja: 42.5%)".
std::pair<std::string, std::string> parse_backup_status_columns(const nlohmann::ordered_json& status_str);
//! db, file, size, dump status, compression, duration, SQL size from a row of any older shape (an
//! array, or a lone value).
std::array<std::string, 7> normalize_backup_report_row(const nlohmann::ordered_json& row);

}  // namespace brenmoor::reports
