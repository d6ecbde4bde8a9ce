#pragma once
// Report columns of every operation type, the installation's report layout (setting
// "report_content_json") and the cutting of report tables to the columns a layout keeps.
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::reports {

//! One report cell: a text, a number or null.
using Cell = nlohmann::ordered_json;
using Row = std::vector<Cell>;
//! A report layout map (or any value handed to the readers below).
using Layout = nlohmann::ordered_json;

struct ReportColumn {
  std::string_view key;
  std::string_view label;  // the English header text
};

struct OperationColumns {
  std::string_view operation_type;
  std::vector<ReportColumn> columns;
};

//! Every operation type in order ("backup", "restore", "test_restore", "migration", "upload",
//! "decrypt") with its full column order.
extern const std::vector<OperationColumns> REPORT_COLUMNS;
//! The branding flags and their defaults, in order.
extern const std::vector<std::pair<std::string_view, bool>> COMMON_DEFAULTS;
//! The column list of an operation type (exact name), or nullptr.
const std::vector<ReportColumn>* report_columns_for(std::string_view operation_type);

//! Reading of one switch value; unknown words give `dflt`.
bool _as_bool(const nlohmann::ordered_json& value, bool dflt = true);

//! Every branding flag and column switch on.
Layout default_report_layout();
//! A complete layout from anything: a JSON value, a layout document's text (a JSON string value is
//! decoded), null. Never throws.
Layout normalize_report_layout(const nlohmann::ordered_json& raw);
Layout normalize_report_layout(std::string_view document_text);
//! The switched-on column keys of a type (trimmed, lower-cased), in column order; never empty for a
//! known type, empty for an unknown one.
std::vector<std::string> enabled_column_keys(const Layout& layout, std::string_view operation_type);
//! The four branding flags in order, as an ordered map of booleans.
nlohmann::ordered_json common_flags(const Layout& layout = nullptr);

inline const std::set<std::string, std::less<>> BLANK_CELL_TOKENS = {"", "-", "\u2013", "\u2014", "\u2212"};

struct ReportTable {
  std::vector<std::string> headers;
  std::vector<Row> rows;
};

//! Keeps the columns the layout switches on for the type (by position in REPORT_COLUMNS), then
//! unless `drop_all_blank` is false drops the columns blank in every row.
ReportTable filter_table_by_layout(std::string_view operation_type, const std::vector<Cell>& headers,
                                   const std::vector<Row>& rows, const Layout& layout = nullptr,
                                   bool drop_all_blank = true);
//! A document's row of the type with "UTC" beside each backup file name that carries a date: the
//! names are written in UTC, the document's own times in the application zone. The CSV keeps the
//! names as they are.
void mark_utc_names(std::string_view operation_type, Row& row);
//! What separates a file cell's name from the notes after it.
inline constexpr std::string_view kFileNoteSeparator = " \u2014 ";

//! Drops the columns whose every cell is one of `blank_tokens`; never drops them all.
ReportTable drop_blank_columns(const std::vector<Cell>& headers, const std::vector<Row>& rows,
                               const std::set<std::string, std::less<>>& blank_tokens = BLANK_CELL_TOKENS);

}  // namespace brenmoor::reports
