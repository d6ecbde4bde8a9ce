/*
 * Files one finished operation as a report: makes the PDF, writes it with the CSV, sends the mail
 * and the push message, and stores the report's row. The order matters, because a missing PDF
 * changes the attachments, the mail text and the row, the mail attaches the CSV just written, and
 * the row records whether the mail went. A failed PDF or layout filter only makes the report
 * poorer, while other exceptions are logged and end it without a result. The helpers above read
 * loosely typed metadata and ids, so that odd values give a defined answer instead of an
 * exception.
 */
#include "app/reporting/report_service.h"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "app/core/state.h"
#include "app/jobs/task_status.h"
#include "app/reporting/gotify.h"
#include "app/reporting/report_settings.h"
#include "app/reporting/smtp.h"
#include "app/reporting/text_util.h"
#include "base/config.h"
#include "base/translations.h"
#include "metadata/settings_store.h"
#include "reports/report_registry.h"
#include "util/files.h"
#include "util/text.h"
#include "util/zone.h"

namespace fs = std::filesystem;

namespace brenmoor::app::reporting {

namespace {

// Tests for emptiness, not meaning: null, false, zero, empty text and empty containers are false,
// while any other text is true, "false" and "0" included.
bool truthy(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // arrays and objects
}

// Strings lose their JSON quotes, so an id stored as "12" passes the digit test of
// _report_id_value just as the number 12 does.
std::string json_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

reports::Layout _get_report_layout() {
  try {
    return reports::normalize_report_layout(
        std::string_view(metadata::get_setting("app", "report_content_json").value_or("")));
  } catch (...) {
    // A settings store that cannot be read, or a layout that cannot be parsed, gives the same
    // layout as an unset one, so a report is still drawn.
    return reports::normalize_report_layout(std::string_view(""));
  }
}

// "errors" may be a list, a number or text. A list of 3 gives 3, "2" gives 2, and text that is no
// number, such as "disk full", gives 1, because something was reported. A negative number is
// returned as it is and counts as no error in _metadata_is_error.
long long _metadata_error_count(const nlohmann::ordered_json& metadata) {
  if (!metadata.is_object()) return 0;
  auto it = metadata.find("errors");
  if (it == metadata.end()) return 0;
  const auto& v = *it;
  if (v.is_array()) return static_cast<long long>(v.size());
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity and NaN have no integer value and casting them is undefined, so they count as one
    // error.
    return std::isfinite(d) ? static_cast<long long>(std::trunc(d)) : 1;
  }
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return 0;
    return text::parse_whole(v.get_ref<const std::string&>()).value_or(1);
  }
  return truthy(v) ? 1 : 0;
}

// Either field is enough: {"error": "timeout"} and {"errors": 2} are both errors, {"error": "",
// "errors": 0} is not.
bool _metadata_is_error(const nlohmann::ordered_json& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("error");
    if (it != metadata.end() && truthy(*it)) return true;
  }
  return _metadata_error_count(metadata) > 0;
}

std::optional<int> _report_id_value(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
  if ((value.is_number_integer() || value.is_number_unsigned()) && value.get<long long>() == 0)
    return std::nullopt;
  if (value.is_number_float() && value.get<double>() == 0.0) return std::nullopt;
  const std::string t = util::trim(json_text(value));
  // Nine digits at most keeps stoi in range, as 999999999 fits an int. A minus sign, a decimal
  // point or a word fails the digit test and gives no id instead of an exception.
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(t);
}

std::string _plain_file_name(const std::string& stem) {
  std::string out = stem;
  for (auto& c : out) {
    // Bytes of UTF-8 letters are negative where char is signed and would pass for control
    // characters. As unsigned values they stay, so Polish letters survive, while "a/b:c" becomes
    // "a_b_c".
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

std::optional<ReportResult> finalize_operation_report(const std::string& operation_type,
                                                      const std::string& title, const std::string& user,
                                                      const std::vector<Cell>& csv_headers,
                                                      const std::vector<Row>& csv_rows,
                                                      const PdfGenerator& pdf_generator,
                                                      const ReportOptions& options) {
  const std::string lang = _get_report_language();
  // Only a report with neither rows nor a title is dropped; an empty table with a title is still
  // filed.
  if (csv_rows.empty() && title.empty()) return std::nullopt;
  try {
    const std::string report_dir = _reports_directory();
    // A report is never lost for its PDF: without one the CSV, the row and the mail still go.
    std::optional<std::string> pdf;
    try {
      if (!pdf_generator) throw std::runtime_error("no PDF generator");
      pdf = pdf_generator(csv_rows, lang, options.closing);
      // An empty answer is treated like a thrown error, so both take the same way out.
      if (pdf->empty()) throw std::runtime_error("the PDF generator returned no PDF");
    } catch (const std::exception& e) {
      spdlog::error("finalize_operation_report({}): {}", operation_type, e.what());
      // After an empty answer `pdf` still holds a value; without the reset the later tests of it
      // would attach and record an empty file.
      pdf.reset();
    }

    std::vector<Cell> headers = csv_headers;
    std::vector<Row> rows = csv_rows;
    try {
      auto table =
          reports::filter_table_by_layout(operation_type, csv_headers, csv_rows, _get_report_layout());
      headers.assign(table.headers.begin(), table.headers.end());
      rows = std::move(table.rows);
    } catch (const std::exception& e) {
      // Headers may already be replaced when the filter step fails, so both are set back together
      // and the columns still fit the cells.
      spdlog::warn("report layout CSV filter: {}", e.what());
      headers = csv_headers;
      rows = csv_rows;
    }

    // Added after the layout filter, which works on table columns and would take these one-cell
    // rows for data. The empty row sets them apart from the table.
    if (!options.closing.lines.empty()) {
      rows.push_back(Row{});
      rows.push_back(Row{Cell(options.closing.heading)});
      for (const auto& line : options.closing.lines) rows.push_back(Row{Cell(line)});
    }
    const std::string stem = _plain_file_name("raport_" + operation_type + "_" + options.filename_stem);
    // Taken once, so the file names and the last-report entry carry the same stamp.
    const std::string stamp = report_timestamp();
    const auto paths = reports::write_report_files(
        report_dir, stem, headers, rows, pdf ? std::optional<std::string_view>(*pdf) : std::nullopt, stamp);

    core::set_last_report_files(
        {{"csv", paths.csv_path},
         {"pdf", paths.pdf_path},
         {"timestamp", stamp},
         {"filed_at", util::Zone().at(util::system_now()).iso()}});  // the instant, for the mails

    bool email_sent = false;
    // A copy for the row, which may gain "email_not_sent". The push message below judges the
    // original metadata, so an unsent mail does not turn the operation into an error.
    nlohmann::ordered_json metadata = options.metadata;
    // A mail that cannot go is said once on the monitor and in the report's row, with why; the
    // application log says it once, not as an error of every operation.
    const std::string unready =
        options.send_email_report && !options.email_subject.empty() ? mail_unready_reason() : std::string();
    if (!unready.empty()) {
      // Setting a key on a text, number or array would throw and lose the report, so such metadata
      // gives way to an object.
      if (!metadata.is_object()) metadata = nlohmann::ordered_json::object();
      metadata["email_not_sent"] = base::get_text(lang, "The report was not e-mailed: {reason}.",
                                                  {{"reason", base::get_text(lang, unready)}});
      jobs::_append_task_log("✉️ " + jobs::_task_msg("The report was not e-mailed: {reason}.",
                                                     {{"reason", jobs::_task_msg(unready, {})}}));
      // Shared by all reports of the process, hence the lock. insert reports false for a reason
      // already in the set, so each one is logged once until the next start.
      static std::mutex said_lock;
      static std::set<std::string> said;
      std::lock_guard lk(said_lock);
      if (said.insert(unready).second) spdlog::warn("Report mails are not sent: {}", unready);
    } else if (options.send_email_report && !options.email_subject.empty()) {
      std::vector<MailAttachment> att;
      att.push_back(
          {fs::path(paths.csv_path).filename().string(), util::read_file(paths.csv_path), "text", "csv"});
      std::string body = options.email_body;
      if (!options.closing.lines.empty()) {
        // The blank line is put in only when there is text before it, so a mail without a body
        // does not open with empty lines.
        body += (body.empty() ? "" : "\n\n") + options.closing.heading;
        for (const auto& line : options.closing.lines) body += "\n- " + line;
      }
      if (pdf)
        att.push_back({fs::path(paths.pdf_path).filename().string(), *pdf, "application", "pdf"});
      else
        body += (body.empty() ? "" : "\n\n") +
                base::get_text(lang, "Note: the PDF report could not be created; only the CSV report is attached.");
      email_sent = send_error_email(options.email_subject, body, att);
      if (!email_sent) {
        if (!metadata.is_object()) metadata = nlohmann::ordered_json::object();
        metadata["email_not_sent"] =
            base::get_text(lang, "The report was not e-mailed: {reason}.",
                           {{"reason", base::get_text(lang, "the mail server refused it or could not be reached (see the error log)")}});
      }
    }

    // Independent of the mail: it goes out also when the mail was refused, and its outcome is not
    // kept in the row.
    if (options.send_gotify_report) {
      const nlohmann::ordered_json meta =
          options.metadata.is_object() ? options.metadata : nlohmann::ordered_json::object();
      const bool is_error = _metadata_is_error(meta);
      std::string message = util::trim(!options.email_body.empty() ? options.email_body : title);
      // A body of blanks alone passes the test above but trims to nothing, so the title is used
      // then too.
      if (message.empty()) message = title;
      send_gotify_notification(_gotify_title_for_operation(operation_type, is_error), message,
                               is_error ? nlohmann::json(8) : nlohmann::json(nullptr));
    }

    const auto& cfg = base::base_config();
    reports::NewOperationReport row;
    row.operation_type = operation_type;
    row.user_name = user;
    row.title = title;
    row.csv_path = paths.csv_path;
    // Set only when a PDF was made, so the row does not name a file that was not written.
    if (pdf) row.pdf_path = paths.pdf_path;
    row.email_sent = email_sent;
    row.server_id = _report_id_value(options.server_id);
    row.repository_id = _report_id_value(options.repository_id);
    row.metadata = metadata;
    // Last, since the row needs the file paths, the mail's outcome and the completed metadata.
    const auto id = reports::insert_operation_report(cfg.SERVER, cfg.PGPASSWORD, row);
    return ReportResult{id, paths.csv_path, paths.pdf_path, email_sent};
  } catch (const std::exception& e) {
    // Reached also after the files were written or the mail was sent, for example when the insert
    // throws. An empty answer therefore means that no report id exists, not that nothing was done.
    spdlog::error("finalize_operation_report({}): {}", operation_type, e.what());
    return std::nullopt;
  }
}

}  // namespace brenmoor::app::reporting
