#pragma once
// Read-side pages and APIs: the operations page and its history API, the history log views, the
// stored-report list, preview and download, and the newest-report download and resend.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/web.h"

namespace brenmoor::app::reporting {

//! CSV records of `text` (comma, double-quote quoting, quoted line breaks kept). Bad UTF-8 is
//! repaired (U+FFFD), a leading byte-order mark dropped; a blank line gives an empty record.
//! At most `max_records` records are returned (0: no cap). Never throws.
std::vector<std::vector<std::string>> parse_csv_records(std::string_view text, std::size_t max_records = 0);
//! `value` with CR, LF and double quotes removed, for a quoted header parameter.
std::string header_safe_name(std::string_view value);
//! "'" put before a cell a spreadsheet would run as a formula (=, +, - or @ first).
std::string guard_formula_cell(const std::string& value);
//! The time in a history line's first cell: "%Y-%m-%d %H:%M:%S" on the first 19 characters, else
//! the date of the first 10 at midnight; nothing for anything else. Seconds since the epoch, local.
std::optional<long long> _parse_history_date(const std::optional<std::string>& value);
//! `path` when it is a regular file inside one of `roots` (both resolved, links followed).
std::optional<std::filesystem::path> confined_report_file(const std::string& path,
                                                          const std::vector<std::filesystem::path>& roots);
//! The folders report files are served from.
std::vector<std::filesystem::path> report_roots();

core::Response operations(core::Request& req);
core::Response api_operations_history(core::Request& req);
core::Response api_operations_history_detail(core::Request& req);
core::Response history(core::Request& req);
core::Response history_html(core::Request& req);
core::Response reports_page(core::Request& req);
core::Response api_reports_list(core::Request& req);
core::Response api_reports_download(core::Request& req);
core::Response api_reports_preview(core::Request& req);
core::Response last_report_csv(core::Request& req);
core::Response last_report_pdf(core::Request& req);
core::Response resend_report(core::Request& req);

void register_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::reporting
