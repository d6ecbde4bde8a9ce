#pragma once
// The PDF documents of the backup report (A4 portrait) and of the restore report (A4 landscape):
// the branded head, one table line per database with fixed column widths, and a closing brand line.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/pdf_report_util.h"
#include "reports/report_layout.h"

namespace brenmoor::reports {

//! What a report document reads besides its rows: the program folder (font, default logo), the
//! stored layout and the three branding settings as the runtime settings give them (nothing or ""
//! when unset).
struct ReportPdfSettings {
  std::string base_dir{};
  Layout layout = nullptr;
  std::optional<std::string> accent_color{};
  std::optional<std::string> header_text{};
  std::optional<std::string> logo_path{};
  //! The document's writer; the cairo writer when unset.
  std::function<std::unique_ptr<PdfWriter>(bool landscape)> make_writer{};
  //! Drawn after the table (none: nothing).
  ReportSection closing{};
};

//! The backup report. Rows are the seven backup cells (older, shorter shapes are normalised); a row
//! whose first cell names a retention note and that carries no size goes to the footer. Throws on a
//! drawing error.
std::string generate_pdf_report(const std::vector<Row>& rows, const std::string& lang,
                                const ReportPdfSettings& settings);
//! The restore report. Rows of 11 cells, or 9-10 cells without table and row counts (status in the
//! ninth); shorter rows are skipped. Throws on a drawing error.
std::string generate_pdf_restore_report(const std::vector<Row>& rows, const std::string& lang,
                                        const ReportPdfSettings& settings);

//! What is wrong with the report font beside the program (missing, unreadable, no font), or
//! nothing when a document can use it. Reports still render without it, in the system sans face.
std::optional<std::string> report_font_problem(const std::string& base_dir);

//! The size of a backup size text ("512 B", "99.99 KB", "1,5 GB", "250") in whole KiB; 0 for
//! anything unreadable.
long long backup_size_kib(std::string_view size_text);
//! The text colour of a backup line: red for an empty backup or an ERROR status, amber below
//! 100 KiB, else the status colour.
RgbColor backup_line_rgb(long long size_kib, std::string_view dump_status);

}  // namespace brenmoor::reports
