#pragma once
// The report registry: the operation_reports and backup_metrics tables of the metadata database,
// the report file pair (CSV and PDF) in the report folder with its retention, and the generic
// operation report PDF. Every accessor opens and closes its own connection and never throws.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/metadata_db.h"

#include "reports/pdf_report_util.h"
#include "reports/pdf_writer.h"
#include "reports/report_layout.h"

namespace brenmoor::reports {

//! A timestamp without zone as the metadata server stores it.
struct ReportTimestamp {
  std::string text{};  // the server's text, "YYYY-MM-DD HH:MM:SS[.ffffff]"
  //! YYYY-MM-DDTHH:MM:SS, with .ffffff (six digits) only when the fraction is not zero.
  std::string iso() const;
};

//! One operation_reports row. As JSON (`to_json`) `created_at` is the ISO text.
struct OperationReport {
  int id = 0;
  std::optional<ReportTimestamp> created_at{};
  std::string operation_type{};
  std::optional<std::string> user_name{};
  std::optional<int> server_id{};
  std::optional<int> repository_id{};
  std::string title{};
  std::optional<std::string> csv_path{};
  std::optional<std::string> pdf_path{};
  bool email_sent = false;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};
void to_json(nlohmann::ordered_json& j, const OperationReport& r);

struct NewOperationReport {
  std::string operation_type{};
  std::optional<std::string> user_name{};
  std::string title{};
  std::optional<std::string> csv_path{};
  std::optional<std::string> pdf_path{};
  bool email_sent = false;
  std::optional<int> server_id{};
  std::optional<int> repository_id{};
  nlohmann::ordered_json metadata = nullptr;  // null or {} store the empty object
};

struct ReportListFilter {
  std::optional<std::string> operation_type{};
  std::optional<std::string> user_name{};
  std::optional<std::string> date_from{};  // YYYY-MM-DD, from midnight
  std::optional<std::string> date_to{};    // YYYY-MM-DD, the whole day
  long long limit = 100;
  long long offset = 0;
};

struct BackupMetric {
  std::string database_name{};
  std::string backup_file{};
  long long size_kb = 0;
  std::optional<double> duration_sec{};
  std::string status{};
  std::optional<int> server_id{};
  std::optional<int> repository_id{};
  std::optional<std::string> backup_date{};  // YYYY-MM-DD
};

struct MetricSeriesEntry {
  std::optional<std::string> date{};
  long long size_kb = 0;
  std::optional<double> duration_sec{};
  std::string file{};
  std::optional<std::string> status{};
};
void to_json(nlohmann::ordered_json& j, const MetricSeriesEntry& e);

//! A metadata connection from the pool (user PG_ADMIN_USER, port PG_PORT, the metadata database, a
//! connect time-out) on `pg_host` with `pg_password`. Throws metadata::db::Error; logs nothing.
metadata::db::Conn _pg_conn(const std::string& pg_host, const std::string& pg_password);

//! Both tables and their indexes in one transaction. Logs a warning and throws again on failure.
void ensure_reports_schema(const std::string& pg_host, const std::string& pg_password);

//! The new row's id, or nothing on failure.
std::optional<int> insert_operation_report(const std::string& pg_host, const std::string& pg_password,
                                           const NewOperationReport& report);
//! Newest first; empty on failure.
std::vector<OperationReport> list_operation_reports(const std::string& pg_host, const std::string& pg_password,
                                                    const ReportListFilter& filter = {});
//! The row, or nothing when absent or on failure.
std::optional<OperationReport> get_operation_report(const std::string& pg_host, const std::string& pg_password,
                                                    int report_id);
//! Inserts or replaces the row of (database, server, repository, file). Logs its failure.
void upsert_backup_metric(const std::string& pg_host, const std::string& pg_password, const BackupMetric& metric);
//! The rows of one database, server and repository (null matching null), by date then write time.
std::vector<MetricSeriesEntry> fetch_backup_metrics_series(const std::string& pg_host,
                                                           const std::string& pg_password,
                                                           const std::string& database_name,
                                                           std::optional<int> server_id = std::nullopt,
                                                           std::optional<int> repository_id = std::nullopt);

// --- report files ---

struct ReportPaths {
  std::string csv_path{};
  std::string pdf_path{};
};

//! The stem with blanks, "/" and "\" as "_", cut to 80 code points.
std::string safe_report_stem(std::string_view filename_stem);
//! The CSV text of a report table: minimal quoting, CRLF line ends, no BOM; a text cell that a
//! spreadsheet would run as a formula (beginning with =, +, - or @) gets a leading "'".
std::string report_csv_text(const std::vector<Cell>& headers, const std::vector<Row>& rows);
//! Writes "<safe stem>_<stamp>.csv" and ".pdf" in `report_dir` (created when missing); the stamp is
//! the caller's reading of the time in the panel's zone ("YYYY-MM-DD_HH-MM"). Without PDF bytes only
//! the CSV file, and `pdf_path` stays empty. Never replaces an existing report: a taken name gets
//! "_2", "_3", ... after the stamp. On failure nothing of this call stays and the error is thrown.
ReportPaths write_report_files(const std::string& report_dir, std::string_view filename_stem,
                               const std::vector<Cell>& csv_headers, const std::vector<Row>& csv_rows,
                               std::optional<std::string_view> pdf_bytes, std::string_view stamp);

//! Deletes one file; std::filesystem::filesystem_error / std::system_error count as file-system errors.
using RemoveFileFn = std::function<void(const std::string& path)>;
//! (user, action, details, success).
using RetentionAuditFn =
    std::function<void(const std::string& user, const std::string& action, const std::string& details, bool success)>;

//! The panel's removal: deletes the path only when it is a regular file; otherwise does nothing.
void remove_regular_file(const std::string& path);

struct RetentionOptions {
  //! The report folder: only regular files inside it are ever handed to `remove_file_fn`.
  std::string report_dir{};
  RemoveFileFn remove_file_fn = remove_regular_file;
  RetentionAuditFn log_audit_fn;
  //! The clock; the system clock when unset (tests pin it).
  std::function<std::chrono::system_clock::time_point()> now;
};

//! Removes the reports older than `retention_days` (files, then rows, one commit) and audits the
//! count. Returns the number handled; never throws.
int run_report_retention(const std::string& pg_host, const std::string& pg_password, int retention_days,
                         const RetentionOptions& options);

// --- generic operation report PDF ---

using GetTextFn = std::function<std::string(const std::string& lang, const std::string& key)>;

struct GenericPdfRequest {
  std::string title{};
  std::string subtitle{};
  std::vector<Cell> headers{};
  std::vector<Row> rows{};
  std::string lang = "en";
  GetTextFn get_text;
  std::string base_dir{};
  std::optional<std::string> report_logo_path{};
  std::optional<std::string> report_header_text{};
  std::optional<std::vector<double>> col_widths{};
  bool show_logo = true;
  bool show_generated_at = true;
  std::optional<std::string> accent_color{};
  //! The document's writer; the cairo writer when unset.
  std::function<std::unique_ptr<PdfWriter>()> make_writer;
  ReportSection closing{};  // drawn after the table
};

//! The PDF bytes of one report table on A4 portrait pages. Throws on a drawing error.
std::string generate_generic_operation_pdf(const GenericPdfRequest& request);

}  // namespace brenmoor::reports
