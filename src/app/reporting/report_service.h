#pragma once
// The one way a finished operation files its outcome: CSV and PDF in the report folder, the newest
// report record, mail and Gotify as asked, and the operation_reports row.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reports/pdf_report_util.h"
#include "reports/report_layout.h"

namespace brenmoor::app::reporting {

using reports::Cell;
using reports::Row;

//! Builds the PDF bytes from the rows (all of them, all columns) in a language. May throw.
//! `closing` is drawn after the table (see ReportOptions::closing).
using PdfGenerator = std::function<std::string(const std::vector<Row>& rows, const std::string& lang,
                                               const reports::ReportSection& closing)>;

struct ReportOptions {
  std::string lang = "en";   // accepted and not used: reports use _get_report_language()
  nlohmann::json server_id;  // stored when it reads as a whole number
  nlohmann::json repository_id;
  bool send_email_report = false;
  bool send_gotify_report = false;
  std::string email_subject;        // empty: no mail
  std::string email_body;           // also the Gotify message
  nlohmann::ordered_json metadata;  // its "errors" / "error" mark a failed run for Gotify
  std::string filename_stem = "raport";
  //! Lines after the table (what the run changed in what its file asked for), in the report's
  //! language: below the CSV's rows, after the PDF's table and at the end of the mail.
  reports::ReportSection closing;
};

struct ReportResult {
  std::optional<int> id;  // nothing when the registry could not store the row
  std::string csv_path;
  std::string pdf_path;
  bool email_sent = false;
};

//! Files one report; nothing when there was nothing to file (no rows and no title) or the filing
//! failed (logged). A PDF that cannot be drawn is logged and left out: the CSV, the row and the
//! mail (with a note) still go, and `pdf_path` is empty. Runs on the caller's thread, waits for
//! mail and Gotify; never throws.
std::optional<ReportResult> finalize_operation_report(const std::string& operation_type,
                                                      const std::string& title, const std::string& user,
                                                      const std::vector<Cell>& csv_headers,
                                                      const std::vector<Row>& csv_rows,
                                                      const PdfGenerator& pdf_generator,
                                                      const ReportOptions& options = {});

//! The stored report layout ("app", report_content_json), normalised; the default on any failure.
reports::Layout _get_report_layout();

//! The errors count of a run's metadata for the Gotify flag (see the report service rules).
long long _metadata_error_count(const nlohmann::ordered_json& metadata);
//! True when the metadata marks a failed run.
bool _metadata_is_error(const nlohmann::ordered_json& metadata);
//! The id as a whole number when its trimmed text is digits only (not "", not the number 0).
std::optional<int> _report_id_value(const nlohmann::json& value);
//! Every character a file name may not hold (either path separator included) as "_".
std::string _plain_file_name(const std::string& stem);

}  // namespace brenmoor::app::reporting
