#pragma once
// The report finalisers: backup batches, test restores and operations whose table the operation
// builds itself (generic PDF), plus the shared report headers and inventory cells.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/reporting/report_service.h"
#include "metadata/creds.h"

namespace brenmoor::app::reporting {

// ---- generic operation reports ----

//! The PDF maker of a report: backup and restore reports have layouts of their own, any other
//! type the generic one over its result table. Layout, logo, header text and accent are read when
//! it runs.
PdfGenerator _make_generic_pdf_generator(const std::string& title, const std::string& subtitle,
                                         const std::vector<Cell>& headers,
                                         const std::string& operation_type = "");

struct OpsReportOptions {
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string email_subject, email_body;
  std::string filename_stem = "ops";
  nlohmann::ordered_json metadata;
  nlohmann::json server_id, repository_id;
  //! What the run changed in what its file asked for (run_changes.h): listed after the table.
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
};
//! Nothing for an empty table; otherwise the report service's answer.
std::optional<ReportResult> _finalize_ops_report(const std::string& operation_type, const std::string& title,
                                                 const std::string& user, const std::vector<Cell>& headers,
                                                 const std::vector<Row>& rows, const std::string& lang,
                                                 const OpsReportOptions& options = {});

std::vector<Cell> _restore_report_headers(const std::string& lang);
std::vector<Cell> _migration_report_headers(const std::string& lang);
//! (tables, rows) cells of a database, "-" for a count that is not known. Never throws.
std::pair<std::string, std::string> _inventory_report_cells(
    const std::string& engine, const std::optional<metadata::ServerCredentials>& creds,
    const std::string& database);

// ---- backup batch ----

std::vector<Cell> _backup_report_headers(const std::string& lang);
//! The seven cells of one backup result. Throws when a size field is no number.
Row _backup_report_csv_row(const nlohmann::ordered_json& result);
//! "0 B", "<n> B", "<n> KB", "<x.xx> MB", "<x.xx> GB".
std::string _format_byte_size(long long bytes);
//! The same as a reader of `lang` writes it: a decimal comma in Polish ("5,90 MB").
std::string size_text(long long bytes, const std::string& lang);

//! The backup report PDF (A4 portrait) and the restore report PDF (A4 landscape) of (rows, lang).
PdfGenerator backup_report_pdf_generator();
PdfGenerator restore_report_pdf_generator();

struct BackupBatchReport {
  std::vector<nlohmann::ordered_json> backup_results;
  std::string user;
  bool send_email_report = false;
  double elapsed = 0;
  std::string lang;  // not used
  std::string filename_stem;
  std::string title;
  std::string email_subject_key, email_body_key;
  nlohmann::json server_id, repository_id;
  bool send_gotify_report = false;
  std::map<std::string, std::string, std::less<>> email_extra;  // e.g. server, plan_name
};
std::optional<ReportResult> _finalize_backup_batch_report(const BackupBatchReport& report);

// ---- test restore ----

struct TestRestoreReport {
  nlohmann::ordered_json test_results = nlohmann::ordered_json::array();
  std::string user;
  bool send_email_report = false;
  nlohmann::ordered_json elapsed = 0.0;  // seconds; a value that is no number shows its own text
  std::string lang;                      // not used
  std::string plan_name;
  long long plan_id = 0;
  std::string outcome;  // the run's outcome when something cut it ("interrupted"); empty: from the results
  nlohmann::json server_id, repository_id;
  bool send_gotify_report = false;
};
//! The nine cells of one test-restore result in `lang`.
Row _test_restore_report_row(const nlohmann::ordered_json& result, const std::string& lang);
std::optional<ReportResult> _finalize_test_restore_report(const TestRestoreReport& report);

//! Installs the real senders and sinks in the areas that wait for them: the password-reset mail
//! and the job registry's partial test-restore reports.
void install_reporting_services();

}  // namespace brenmoor::app::reporting
