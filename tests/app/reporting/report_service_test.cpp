// The report service and its finalisers on a scratch metadata database with the report tables,
// a scratch report folder, the SMTP peer and the HTTP receiver; the retention job; metrics and the
// chart series.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/state.h"
#include "app/jobs/task_status.h"
#include "app/reporting/chart_series.h"
#include "app/reporting/report_finalizers.h"
#include "app/reporting/report_service.h"
#include "app/reporting/retention_metrics.h"
#include "app/reporting/smtp.h"
#include "base/env.h"
#include "metadata/runtime_settings.h"
#include "reporting_support.h"
#include "reports/pdf_support.h"
#include "reports/report_registry.h"
#include "util/files.h"
#include "support/scoped_clock.h"

namespace fs = std::filesystem;
namespace reporting = brenmoor::app::reporting;
namespace core = brenmoor::app::core;
using brenmoor::metadata::testing::LogCapture;
using namespace brenmoor::reporting_testing;
using ojson = nlohmann::ordered_json;
using brenmoor::reports::testing::run;

namespace {

// The service hands SERVER / PGPASSWORD of the base configuration to the registry: point them at
// the test server before the configuration is first built.
const bool kConfigured = brenmoor::testing::panel_uses_test_pg();

// Writes the number of rows and the language into the "PDF", so a test can read from the file what
// the generator was handed.
std::string fake_pdf(const std::vector<reporting::Row>& rows, const std::string& lang, const brenmoor::reports::ReportSection& = {}) {
  return "%PDF-1.4 rows=" + std::to_string(rows.size()) + " lang=" + lang;
}

// Splits at CRLF, the line end of the report files, and leaves quoting as it is; it suits rows
// whose cells hold no line breaks.
std::vector<std::string> csv_lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = brenmoor::util::read_file(path);
  size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find("\r\n", pos);
    // A last line without CRLF is kept. pos then lands past the end of the text, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Gives each test the report tables, an empty backup folder and English as the report language.
// Reports land in a subfolder of that backup folder, so the tests can look at exactly what a
// filing left on disk.
class ReportService : public SettingsDb {
 protected:
  void SetUp() override {
    SettingsDb::SetUp();
    // Without this check a skipped or failed base SetUp would run on into the schema call with no
    // usable server.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(kConfigured);
    brenmoor::reports::ensure_reports_schema(pg_.host, pg_.password);
    root_ = brenmoor::util::ScopedTempPath::folder();
    set_app({{"backup_dir", root_.path().string()}, {"report_language", "en"}});
  }
  void TearDown() override {
    core::set_last_report_files(nlohmann::json::object());  // a filing names its files process-wide
    SettingsDb::TearDown();
  }
  fs::path report_dir() const { return root_.path() / "_raporty"; }
  std::vector<fs::path> report_files() const {
    std::vector<fs::path> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception; the folder may be missing when nothing was filed.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(report_dir(), ec)) out.push_back(e.path());
    return out;
  }
  // col goes into the query as it stands, so callers can pass an expression such as "pdf_path IS
  // NULL" or "metadata::text". A NULL reads as "", so that expression is what tells NULL from
  // empty text.
  std::string row_field(const std::string& col, int id) {
    return scalar("SELECT " + col + " FROM operation_reports WHERE id = " + std::to_string(id));
  }
  brenmoor::util::ScopedTempPath root_;
};

TEST_F(ReportService, NothingToFile) {
  core::set_last_report_files(nlohmann::json::object());
  LogCapture logs;
  // No rows means no report: the call returns nothing and leaves no file, no table row, no
  // newest-files record and no log line.
  EXPECT_FALSE(reporting::finalize_operation_report("restore", "", "ola", {"A"}, {}, fake_pdf));
  EXPECT_TRUE(report_files().empty());
  EXPECT_TRUE(core::last_report_files()->empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM operation_reports"), "0");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ReportService, FilesCsvPdfRowAndMailsBothFiles) {
  BRENMOOR_REQUIRE_SMTP(peer);
  // Mails are looked up by this recipient further down, so the test sees its own message alone.
  const std::string to = mail_reports_to(peer, "report");
  reporting::ReportOptions o;
  o.send_email_report = true;
  o.email_subject = "Restore report";
  o.email_body = "Done.";
  // The id may come as text with blanks around it and is stored as 12. The numeric repository id 0
  // below stands for none and becomes NULL.
  o.server_id = " 12 ";
  o.repository_id = 0;
  o.metadata = {{"restored", 2}};
  o.filename_stem = "shop/eu\\x";
  const auto res = reporting::finalize_operation_report(
      "restore", "Restore", "ola", reporting::_restore_report_headers("en"),
      {{"Repo", "s1", "s2", "shop", "shop", "shop.kvz", "1 MB", "0h 0min 5s", "3", "1 234", "OK"}}, fake_pdf,
      o);
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->id);
  EXPECT_TRUE(res->email_sent);
  // The stem's separators became "_": both files lie directly in the report folder.
  EXPECT_EQ(fs::path(res->csv_path).parent_path(), report_dir());
  // rfind with position 0 tests for a prefix; the rest of the name varies.
  EXPECT_EQ(fs::path(res->csv_path).filename().string().rfind("raport_restore_shop_eu_x_", 0), 0u);
  // The text shows that the generator got the one row and the language from the report setting.
  EXPECT_EQ(brenmoor::util::read_file(res->pdf_path), "%PDF-1.4 rows=1 lang=en");
  const auto lines = csv_lines(res->csv_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Repository,Source server,Target server,Source database,Target database,File,Size,Time,Tables,"
            "Rows (approx.),Status");
  const auto last = *core::last_report_files();
  EXPECT_EQ(last["csv"], res->csv_path);
  EXPECT_EQ(last["pdf"], res->pdf_path);
  EXPECT_EQ(last["timestamp"].get<std::string>().size(), 16u);

  EXPECT_EQ(row_field("server_id", *res->id), "12");
  EXPECT_EQ(row_field("repository_id", *res->id), "");
  EXPECT_EQ(row_field("email_sent", *res->id), "t");
  EXPECT_EQ(row_field("user_name", *res->id), "ola");

  const auto got = messages_to(peer, to);
  ASSERT_EQ(got.size(), 1u);
  const auto mime = parse_mime(got[0]["raw"].get<std::string>());
  // The parts come in a fixed order: the text, the CSV, the PDF. Once decoded, the attachments
  // must match the files on disk byte for byte.
  ASSERT_EQ(mime.parts.size(), 3u);
  EXPECT_EQ(mime.parts[1].headers.at("content-type"), "text/csv");
  EXPECT_EQ(mime.parts[1].body, brenmoor::util::read_file(res->csv_path));
  EXPECT_EQ(mime.parts[2].headers.at("content-type"), "application/pdf");
  EXPECT_EQ(mime.parts[2].body, "%PDF-1.4 rows=1 lang=en");
}

TEST_F(ReportService, NoMailWithoutSubjectAndGotifyFlagsFromMetadata) {
  Receiver rx;
  set_app({{"gotify_enabled", "true"},
           {"gotify_url", rx.url()},
           {"gotify_token", "tok"},
           {"gotify_priority", "5"}});
  struct Case {
    ojson metadata;
    bool error;
  };
  // "errors" marks a failure when it is a number above zero, the same number as text, or text that
  // is no number, such as "many". Zero in either form, an empty list and missing metadata do not.
  // A filled "error" text is enough by itself.
  const Case cases[] = {
      {{{"errors", 2}}, true},          {{{"errors", "3"}}, true},
      {{{"errors", "many"}}, true},     {{{"errors", json::array()}}, false},
      {{{"errors", 0}}, false},         {{{"errors", "0"}}, false},
      {{{"error", "disk full"}}, true}, {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    reporting::ReportOptions o;
    o.send_email_report = true;  // but no subject: no mail
    o.send_gotify_report = true;
    o.email_body = "   ";
    o.metadata = c.metadata;
    const auto res = reporting::finalize_operation_report("upload", "Upload of shop", "ola", {"Database"},
                                                          {{"shop"}}, fake_pdf, o);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->email_sent);
    const auto body = json::parse(rx.requests().back().body);
    EXPECT_EQ(body["title"], c.error ? "Brenmoor – Upload ERROR" : "Brenmoor – Upload");
    // The receiver collects the requests of all cases, so back() is the one just sent.
    EXPECT_EQ(body["message"], "Upload of shop");  // a blank body gives the title
    // A report with errors goes out with priority 8 instead of the configured 5.
    EXPECT_EQ(body["priority"], c.error ? 8 : 5);
  }
}

// A report mail that cannot go with the settings is said in the report's row and on the monitor,
// in their languages and with why, and the log gets no error line for it.
TEST_F(ReportService, AMailThatCannotGoIsSaidWithWhyAndLogsNoError) {
  // The task status is shared by the whole process, so its language is kept here and put back at
  // the end.
  const auto saved_lang = brenmoor::app::jobs::task_status_get("lang");
  struct Case {
    std::map<std::string, std::string> settings;
    const char *report_lang, *monitor_lang, *row, *monitor;
  };
  // The first case has neither server nor recipient; the second has both but no login, which gives
  // another reason. The report and monitor languages differ in each, so a text taken from the
  // wrong one would show.
  const Case cases[] = {
      {{{"smtp_server", ""}, {"email_to", ""}}, "en", "pl",
       "The report was not e-mailed: no mail server or recipient is set up (Settings → Application settings → "
       "E-mail reports).",
       "✉️ Raport nie został wysłany e-mailem: nie ustawiono serwera poczty ani odbiorcy (Ustawienia → Ustawienia "
       "aplikacji → Raporty e-mail)."},
      {{{"smtp_server", "127.0.0.1"}, {"email_to", "ops@example.test"}, {"email_from", "panel@example.test"}},
       "pl", "en",
       "Raport nie został wysłany e-mailem: serwer poczty wymaga loginu i hasła, a nie ustawiono ich.",
       "✉️ The report was not e-mailed: the mail server needs a login and password, and none is set up."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto settings = c.settings;
    settings["report_language"] = c.report_lang;
    set_app(settings);
    // Starts each case with an empty monitor log and the language its lines must use.
    brenmoor::app::jobs::task_status_set({{"lang", c.monitor_lang}, {"log", json::array()}});
    LogCapture logs;
    // Files twice, because the two places behave differently: the report's row and the monitor
    // give the reason on each filing, while the log may warn at most once for both.
    for (int run = 0; run < 2; ++run) {
      reporting::ReportOptions o;
      o.send_email_report = true;
      o.email_subject = "Backup report";
      o.email_body = "Done.";
      o.metadata = {{"database", "shop"}};
      const auto res =
          reporting::finalize_operation_report("backup", "Backup", "ola", {"Database"}, {{"shop"}}, fake_pdf, o);
      ASSERT_TRUE(res && res->id);
      EXPECT_FALSE(res->email_sent);
      const auto meta = json::parse(row_field("metadata::text", *res->id));
      // The reason is added to the caller's metadata under its own key; the keys already there,
      // such as "database", must survive.
      EXPECT_EQ(meta["email_not_sent"], c.row);
      EXPECT_EQ(meta["database"], "shop");
      const auto log = brenmoor::app::jobs::task_status_get("log");
      ASSERT_TRUE(log.is_array() && !log.empty());
      EXPECT_EQ(log.back(), c.monitor);
    }
    EXPECT_EQ(logs.count(spdlog::level::err, ""), 0);
    EXPECT_LE(logs.count(spdlog::level::warn, "Report mails are not sent"), 1);
    // Removes this case's mail settings so that they do not carry over into the next case.
    for (const auto& kv : c.settings) clear_app(kv.first);
  }
  brenmoor::app::jobs::task_status_set({{"lang", saved_lang}, {"log", json::array()}});
}

// Makes a generator that fails in one of two ways: with an empty text it returns an empty PDF,
// otherwise it throws that text. The lambda holds its own copy of the text, since it outlives this
// call.
reporting::PdfGenerator failing_pdf(std::string what) {
  return [what](const std::vector<reporting::Row>&, const std::string&, const brenmoor::reports::ReportSection&) -> std::string {
    if (what.empty()) return "";
    throw std::runtime_error(what);
  };
}

TEST_F(ReportService, GeneratorFailureStillFilesCsvAndRowAndUnreachableRegistryKeepsTheFiles) {
  // A generator that throws, returns nothing, or is missing: the CSV and the row are filed.
  struct Case {
    reporting::PdfGenerator generator;
    std::string logged;
  };
  // The three failures end alike, with one error line naming the operation and the cause; nullptr
  // stands for a report that has no generator.
  const Case cases[] = {{failing_pdf("boom"), "finalize_operation_report(backup): boom"},
                        {failing_pdf(""), "finalize_operation_report(backup): the PDF generator returned no PDF"},
                        {nullptr, "finalize_operation_report(backup): no PDF generator"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture logs;
    const auto res = reporting::finalize_operation_report("backup", "t", "ola", {"Database"}, {{"shop"}}, c.generator);
    ASSERT_TRUE(res);
    EXPECT_EQ(logs.count(spdlog::level::err, c.logged), 1);
    ASSERT_TRUE(res->id);
    EXPECT_TRUE(res->pdf_path.empty());
    EXPECT_EQ(csv_lines(res->csv_path), (std::vector<std::string>{"Database", "shop"}));
    EXPECT_EQ(row_field("pdf_path", *res->id), "");
    // The row holds NULL, not empty text, while the result and the newest-files record carry an
    // empty string.
    EXPECT_EQ(row_field("pdf_path IS NULL", *res->id), "t");
    EXPECT_EQ((*core::last_report_files())["pdf"], "");
    // Looks through the whole folder, so a PDF file left behind by a failed attempt would be found
    // too.
    for (const auto& f : report_files()) EXPECT_NE(f.extension(), ".pdf") << f;
  }

  // Comes last because the checks above read the table. From here the registry cannot be reached:
  // the report still counts as filed, with both files on disk, but has no id.
  take_server_down();
  const auto res =
      reporting::finalize_operation_report("backup", "t", "ola", {"Database"}, {{"shop"}}, fake_pdf);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->id);
  EXPECT_TRUE(fs::exists(res->csv_path));
  EXPECT_TRUE(fs::exists(res->pdf_path));
}

TEST_F(ReportService, GeneratorFailureMailsTheCsvWithANote) {
  BRENMOOR_REQUIRE_SMTP(peer);
  const std::string to = mail_reports_to(peer, "nopdf");
  // Changes the report language alone; the mail settings made just before stay. The note about the
  // missing PDF must then come in Polish.
  set_app({{"report_language", "pl"}});
  reporting::ReportOptions o;
  o.send_email_report = true;
  o.email_subject = "Raport backupu";
  o.email_body = "Gotowe.";
  const auto res = reporting::finalize_operation_report("backup", "Backup", "ola", {"Baza"}, {{"sklep"}},
                                                        failing_pdf("font"), o);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->email_sent);
  const auto got = messages_to(peer, to);
  ASSERT_EQ(got.size(), 1u);
  const auto mime = parse_mime(got[0]["raw"].get<std::string>());
  // Two parts instead of three: the text and the CSV, with no empty PDF attached.
  ASSERT_EQ(mime.parts.size(), 2u);
  // The caller's own text stays first and the note follows it.
  EXPECT_EQ(mime.parts[0].body.rfind("Gotowe.", 0), 0u);
  EXPECT_NE(mime.parts[0].body.find("nie udało się utworzyć raportu PDF"), std::string::npos) << mime.parts[0].body;
  EXPECT_EQ(mime.parts[1].headers.at("content-type"), "text/csv");
  EXPECT_EQ(mime.parts[1].body, brenmoor::util::read_file(res->csv_path));
}

// The newest-files record is shared by all filings and must be replaced as a whole. If its paths
// were set one by one, the CSV of one job could stand beside the PDF of another.
TEST_F(ReportService, ConcurrentFilingsLeaveOneWholeNewestRecord) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move under them.
  std::vector<std::optional<reporting::ReportResult>> results(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      reporting::ReportOptions o;
      // A stem of its own for each job keeps the file names apart, so a match below points to one
      // filing.
      o.filename_stem = "job" + std::to_string(i);
      results[i] =
          reporting::finalize_operation_report("decrypt", "t", "ola", {"Database"}, {{"db"}}, fake_pdf, o);
    });
  for (auto& t : threads) t.join();
  const auto last = *core::last_report_files();
  int matches = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    if (last["csv"] == r->csv_path && last["pdf"] == r->pdf_path) ++matches;
  }
  // A record mixed from two filings matches none of the results and would give 0.
  EXPECT_EQ(matches, 1);
}

TEST(ReportServiceRules, IdValues) {
  struct Case {
    json value;
    std::optional<int> id;
  };
  // The number 0 means no id, while the text "0" is read as the id 0. Text is trimmed first; a
  // negative or non-numeric text gives no id.
  const Case cases[] = {{" 12 ", 12}, {"abc", std::nullopt}, {0, std::nullopt},       {"0", 0},
                        {7, 7},       {"", std::nullopt},    {nullptr, std::nullopt}, {"-3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(reporting::_report_id_value(c.value), c.id) << c.value.dump();
  // Slashes, backslashes and colons each become "_", so the name cannot lead into another folder.
  EXPECT_EQ(reporting::_plain_file_name("raport_backup_a/b\\c:d"), "raport_backup_a_b_c_d");
}

TEST(BackupReportRows, CellsFromResults) {
  struct Case {
    ojson result;
    std::vector<std::string> cells;
  };
  // 1536 bytes print as "1 KB", since kilobytes are cut to whole numbers, while megabytes keep two
  // decimals. size_kb stands in when size_bytes is missing, and a blank one counts as 0. The
  // percentage can come from either wording of compression_info. A duration that is no number is
  // shown as it came.
  const Case cases[] = {
      {{{"db", "shop"},
        {"file", "shop.kvz"},
        {"size_bytes", 1536},
        {"status", "OK"},
        {"compression_pct", "37.5%"},
        {"duration_sec", 75},
        {"sql_size_bytes", 5 * 1048576}},
       {"shop", "shop.kvz", "1 KB", "OK", "37.5%", "0h 1min 15s", "5.00 MB"}},
      {{{"db", "crm"}, {"size_kb", 2048}, {"compression_info", "OK (kompresja: 41%)"}},
       {"crm", "", "2.00 MB", "OK", "41%", "-", "-"}},
      {{{"db", "hr"},
        {"status", "OK"},
        {"compression_info", "Backup OK, Compression: 12%"},
        {"duration_sec", "n/a"}},
       {"hr", "", "0 B", "OK", "12%", "n/a", "-"}},
      {{{"db", "x"}, {"status", "ERROR"}}, {"x", "", "0 B", "ERROR", "-", "-", "-"}},
      {{{"db", "y"}, {"status", "SKIPPED"}, {"size_kb", ""}}, {"y", "", "0 B", "SKIPPED", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    const auto row = reporting::_backup_report_csv_row(c.result);
    std::vector<std::string> got;
    // get<std::string> throws on anything but text, so this also checks that the row holds no bare
    // numbers or nulls.
    for (const auto& cell : row) got.push_back(cell.get<std::string>());
    EXPECT_EQ(got, c.cells) << c.result.dump();
  }
}

TEST_F(ReportService, BackupBatchReportInTheReportLanguage) {
  // Blanks and capitals in the setting are ignored. The setting also wins over the batch's own
  // language, set to "en" below: the headers come out in Polish.
  set_app({{"report_language", " PL "}});
  reporting::BackupBatchReport b;
  b.backup_results = {{{"db", "a"}, {"status", "OK"}},
                      {{"db", "b"}, {"status", "OK"}},
                      {{"db", "c"}, {"status", "ERROR"}},
                      {{"db", "d"}}};
  b.user = "ola";
  b.elapsed = 3725.4;
  b.lang = "en";
  b.filename_stem = "backup_server_3";
  b.title = "Raport backupu: serwer main";
  b.email_subject_key = "Report subject backup server";
  b.email_body_key = "Report body backup server";
  b.email_extra = {{"server", "main"}};
  const auto res = reporting::_finalize_backup_batch_report(b);
  ASSERT_TRUE(res);
  const auto lines = csv_lines(res->csv_path);
  EXPECT_EQ(lines[0], "Baza danych,Rozmiar,Dump");  // the all-blank columns dropped
  EXPECT_EQ(lines[4], "d,0 B,OK");                  // no status shows OK, but counts as an error
  const auto meta = json::parse(row_field("metadata", *res->id));
  EXPECT_EQ(meta["databases"], json::array({"a", "b", "c", "d"}));
  // Success counts the results whose status is exactly "OK", here a and b; the other two, with
  // "ERROR" and with no status at all, are errors.
  EXPECT_EQ(meta["success"], 2);
  EXPECT_EQ(meta["errors"], 2);
  EXPECT_EQ(fs::path(res->csv_path).filename().string().rfind("raport_backup_backup_server_3_", 0), 0u);
  // The backup report's own layout, in the report language, with every database.
  const auto text = run({"pdftotext", "-enc", "UTF-8", res->pdf_path, "-"});
  EXPECT_NE(text.find("Raport kopii zapasowych baz danych"), std::string::npos) << text;
  EXPECT_NE(text.find("Plik backupu"), std::string::npos) << text;

  // A batch without results files nothing and returns no report.
  b.backup_results.clear();
  EXPECT_FALSE(reporting::_finalize_backup_batch_report(b));
}

// A report prints its time in the application zone and the report language's format, as the pages
// show times; the backup file name keeps its UTC time and says so beside it in the PDF, never in
// the CSV. The mail's subject names the same time.
TEST_F(ReportService, ReportTimesAreInTheApplicationZoneInBothLanguages) {
  BRENMOOR_REQUIRE_SMTP(peer);
  // Replaces the clock for this test, so the time of filing is known to the second.
  brenmoor::testing::ScopedClock clock;
  // The two autumn instants are 3600 seconds apart and both read 02:30 in Warsaw. The two spring
  // ones are also an hour apart but read 01:30 and 03:30. A fixed offset for the zone would fail
  // at least one case of each pair.
  struct Case {
    const char* zone;
    const char* lang;
    double at;             // the instant the report is filed
    const char* expected;  // as the report prints it
  } cases[] = {
      {"Europe/Warsaw", "en", 1782900000, "01/07/2026, 12:00:00"},  // 10:00 UTC in summer time
      {"Europe/Warsaw", "pl", 1782900000, "01.07.2026, 12:00:00"},
      {"Europe/Warsaw", "en", 1774744200, "29/03/2026, 01:30:00"},  // the spring change: before
      {"Europe/Warsaw", "pl", 1774747800, "29.03.2026, 03:30:00"},  // and an hour later
      {"Europe/Warsaw", "en", 1792888200, "25/10/2026, 02:30:00"},  // the autumn change: summer time
      {"Europe/Warsaw", "pl", 1792891800, "25.10.2026, 02:30:00"},  // the same reading in winter time
      {"America/New_York", "pl", 1767582300, "04.01.2026, 22:05:00"},  // the day before UTC's
      {"Asia/Kathmandu", "en", 1798450550, "28/12/2026, 15:20:50"},    // +05:45
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.lang + " " + c.expected);
    set_app({{"timezone", c.zone}, {"report_language", c.lang}});
    // Must come before the report is filed, since the time printed is the one the clock gives at
    // that point.
    clock.set(c.at);
    // A new recipient for each case, so that exactly one message is found for it below.
    const std::string to = mail_reports_to(peer, "zone" + std::to_string(++n));
    reporting::BackupBatchReport b;
    // The time in the file name is 10:00 UTC in every case and must not follow the zone; just the
    // printed time of filing changes.
    b.backup_results = {{{"db", "shop"}, {"file", "shop_2026-07-01_10-00-00.kvz"}, {"status", "OK"}, {"size_bytes", 204800}}};
    b.user = "ola";
    b.elapsed = 5;
    b.send_email_report = true;
    b.filename_stem = "backup_zone";
    b.title = "Backup";
    b.email_subject_key = "Report subject backup server";
    b.email_body_key = "Report body backup server";
    b.email_extra = {{"server", "main"}};
    const auto res = reporting::_finalize_backup_batch_report(b);
    ASSERT_TRUE(res);
    const std::string label = std::string(c.lang) == "pl" ? "Wygenerowano: " : "Generated: ";
    const auto text = run({"pdftotext", "-enc", "UTF-8", res->pdf_path, "-"});
    EXPECT_NE(text.find(label + c.expected), std::string::npos) << text;
    // The marker stands directly after the file's extension, so it reads as part of the name's
    // time and not of the report's own.
    EXPECT_NE(text.find("kvz UTC"), std::string::npos) << text;
    EXPECT_EQ(brenmoor::util::read_file(res->csv_path).find("UTC"), std::string::npos) << "the CSV keeps the name";
    const auto got = messages_to(peer, to);
    ASSERT_EQ(got.size(), 1u);
    const auto mime = parse_mime(got[0]["raw"].get<std::string>());
    // The subject holds a dash outside ASCII and so travels encoded; it has to be decoded before
    // it can be searched.
    const std::string subject = decode_header(mime.headers.at("subject"));
    EXPECT_NE(subject.find(std::string("main – ") + c.expected), std::string::npos) << subject;
  }
}

TEST_F(ReportService, RestoreReportsUseTheLandscapeLayout) {
  const auto headers = reporting::_restore_report_headers("en");
  const auto res = reporting::finalize_operation_report(
      "restore", "Restore", "ola", headers,
      {{"Repo", "s1", "s2", "shop", "shop_copy", "shop_2026-07-01_10-00-00.kvz", 1536, "5 s", 3, 1234, "OK"}},
      reporting::_make_generic_pdf_generator("Restore", "", headers, "restore"));
  ASSERT_TRUE(res);
  // 841.89 x 595.276 points is A4 turned on its side; an upright page would print the two numbers
  // the other way round.
  EXPECT_NE(run({"pdfinfo", res->pdf_path}).find("841.89 x 595.276"), std::string::npos);
  const auto text = run({"pdftotext", "-enc", "UTF-8", res->pdf_path, "-"});
  EXPECT_NE(text.find("Database restore report"), std::string::npos) << text;
  EXPECT_NE(text.find("shop_copy"), std::string::npos) << text;
  EXPECT_NE(text.find("00.kvz UTC"), std::string::npos) << "the name's time is UTC: " << text;
}

TEST_F(ReportService, TestRestoreReport) {
  reporting::TestRestoreReport t;
  t.user = "system";
  t.plan_name = "nightly (interrupted)";
  t.plan_id = 7;
  t.elapsed = 90.5;
  // Unlike a backup batch, a test restore without results is still filed, with one placeholder row
  // that says so and has the status SKIPPED.
  const auto empty = reporting::_finalize_test_restore_report(t);
  ASSERT_TRUE(empty);
  auto lines = csv_lines(empty->csv_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("No databases in plan scope,", 0), 0u);
  EXPECT_NE(lines[1].find("SKIPPED"), std::string::npos);
  // The first part of the name is the operation type and the second the stem, which ends in the
  // plan id 7.
  EXPECT_EQ(fs::path(empty->csv_path).filename().string().rfind("raport_test_restore_test_restore_7_", 0),
            0u);
  EXPECT_EQ(row_field("title", *empty->id), "Backup verification: nightly (interrupted)");

  struct Case {
    ojson result;
    std::vector<std::string> cells;
  };
  // A count of 0 is shown as "0", while a blank or missing one gives "-". Large numbers are
  // grouped, so 1234567 reads "1 234 567". A detail of blanks alone becomes a dash, and a missing
  // cleaned_up counts as kept. A status of OK with entries in "changes" is shown as "with
  // changes".
  const Case cases[] = {
      {{{"db", "shop"},
        {"target_db", "shop_t"},
        {"file", "shop.kvz"},
        {"status", "OK"},
        {"detail", "  fine  "},
        {"cleaned_up", true},
        {"tables", 1234567},
        {"rows", "12"},
        {"elapsed", 75}},
       {"shop", "shop_t", "shop.kvz", "OK", "fine", "Cleaned up", "1 234 567", "12", "0h 1min 15s"}},
      {{{"db", "crm"}, {"status", "NO_BACKUP"}, {"detail", "   "}, {"tables", 0}, {"rows", ""}},
       {"crm", "", "-", "No backup", "\u2014", "Kept", "0", "-", "-"}},
      {{{"db", "shop"}, {"status", "OK"}, {"detail", "With 1 change to what the file asked for"},
        {"changes", ojson::array({{{"object", "VIEW v"}, {"text", "made INVOKER"}}})}},
       {"shop", "", "-", "⚠️ with changes", "With 1 change to what the file asked for", "Kept", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    const auto row = reporting::_test_restore_report_row(c.result, "en");
    std::vector<std::string> got;
    for (const auto& cell : row) got.push_back(cell.get<std::string>());
    EXPECT_EQ(got, c.cells);
  }
  // In the report's language.
  EXPECT_EQ(reporting::_test_restore_report_row(cases[2].result, "pl")[3], "⚠️ ze zmianami");
  EXPECT_EQ(reporting::_test_restore_report_row(cases[1].result, "pl")[3], "Brak kopii");
  // Reuses the same report object, now with results. Only OK counts as success, so the missing
  // backup and the cancelled test make two errors.
  t.test_results = ojson::array({{{"db", "a"}, {"status", "OK"}},
                                 {{"db", "b"}, {"status", "NO_BACKUP"}},
                                 {{"db", "c"}, {"status", "CANCELLED"}}});
  const auto res = reporting::_finalize_test_restore_report(t);
  ASSERT_TRUE(res);
  const auto meta = json::parse(row_field("metadata", *res->id));
  EXPECT_EQ(meta["success"], 1);
  EXPECT_EQ(meta["errors"], 2);
  EXPECT_EQ(meta["plan_id"], 7);
  EXPECT_EQ(csv_lines(res->csv_path)[0], "Database,Status,Verification");  // the all-blank columns dropped
}

TEST_F(ReportService, GenericReportFollowsTheLayout) {
  // The migration column "Time" switched off; a real PDF through the registry's writer.
  set_app({{"report_content_json", R"({"migration": {"time": false}})"}});
  const auto headers = reporting::_migration_report_headers("en");
  // The headers come back complete even with "Time" switched off: it still sits at index 4, which
  // puts the row count at 6. The layout is applied when the report is filed, so callers pass full
  // rows.
  EXPECT_EQ(headers.at(6), "Rows (approx.)");
  // As with the finaliser itself, no rows means no report.
  EXPECT_FALSE(reporting::_finalize_ops_report("migration", "t", "ola", headers, {}, "en"));
  const auto res =
      reporting::_finalize_ops_report("migration", "Migration", "ola", headers,
                                      {{"s1", "shop", "s2", "shop", "0h 0min 3s", "4", "10", "-"}}, "en");
  ASSERT_TRUE(res);
  EXPECT_EQ(csv_lines(res->csv_path)[0],
            "Source server,Source database,Target server,Target database,Tables,"
            "Rows (approx.)");  // Time off, all-dash Status dropped
  // This path runs the real PDF writer, not the fake one, so the file's signature is checked.
  EXPECT_EQ(brenmoor::util::read_file(res->pdf_path).rfind("%PDF", 0), 0u);
  EXPECT_EQ(reporting::_inventory_report_cells("oracle", std::nullopt, "x"),
            std::make_pair(std::string("-"), std::string("-")));
}

TEST_F(ReportService, RetentionJob) {
  // Three kinds of path are set up: a file that exists, a file that is already gone, and a folder
  // whose name ends in .pdf. Neither of the last two may stop the job.
  const auto old_csv = report_dir() / "old.csv";
  fs::create_directories(report_dir());
  std::ofstream(old_csv) << "x";
  fs::create_directories(report_dir() / "a_folder.pdf");
  // Two reports are 40 days old and one is new, so a limit of 30 days takes exactly two.
  exec(
      "INSERT INTO operation_reports (operation_type, title, csv_path, pdf_path, created_at) VALUES "
      "('backup', 'old', '" +
      old_csv.string() + "', '" + (report_dir() / "gone.pdf").string() +
      "', now() - interval '40 days'), "
      "('backup', 'old2', '', '" +
      (report_dir() / "a_folder.pdf").string() +
      "', now() - interval '40 days'), "
      "('backup', 'new', '', '', now())");
  // The job leaves an audit entry, so this table has to exist before it runs.
  exec(
      "CREATE TABLE IF NOT EXISTS audit_log (id SERIAL PRIMARY KEY, timestamp TIMESTAMP DEFAULT "
      "CURRENT_TIMESTAMP, "
      "user_name VARCHAR(255), ip_address VARCHAR(45), action_type VARCHAR(100) NOT NULL, details TEXT, "
      "success BOOLEAN DEFAULT true)");
  // Each of these values switches the job off. With the old rows already in place, reading "3.5"
  // as 3 would delete two reports and show up here.
  for (const char* off : {"", "abc", "3.5", "-3"}) {
    set_app({{"report_retention_days", off}});
    EXPECT_EQ(reporting::run_report_retention_job(), 0) << off;
  }
  set_app({{"report_retention_days", " 30 "}});
  // Counts the reports removed from the table, not the files: just one of the paths was a file
  // that could be deleted.
  EXPECT_EQ(reporting::run_report_retention_job(), 2);
  EXPECT_FALSE(fs::exists(old_csv));
  // A folder under a stored path is left alone, although its report row is gone.
  EXPECT_TRUE(fs::is_directory(report_dir() / "a_folder.pdf"));
  EXPECT_EQ(scalar("SELECT string_agg(title, ',') FROM operation_reports"), "new");
  EXPECT_EQ(scalar("SELECT details FROM audit_log WHERE action_type = 'report_retention'"),
            "Removed 2 report(s) older than 30 days");
  EXPECT_EQ(reporting::run_report_retention_job(), 0);
  // Still the one entry from the run that removed something; runs that remove nothing write none.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_log"), "1");
}

TEST_F(ReportService, MetricsGiveOnePointPerDate) {
  // The backup's date and time are taken from the file name. The ids come as text, and " 7 " is
  // stored as 7, which is why the query with "7" below finds the row.
  reporting::_save_backup_metric("shop", "shop_2024-05-01_10-00-00.kvz", 1000, 12.5, "OK", " 7 ", "3");
  // Written ahead of the rows for 2 May, so the chart must sort by date and not by the order of
  // writing.
  reporting::_save_backup_metric("shop", "shop_2024-05-03_10-00-00.kvz", 400, 10, "OK", " 7 ", "3");
  reporting::_save_backup_metric("shop", "shop_2024-05-02_10-00-00.kvz", 900, 11, "OK", " 7 ", "3");
  reporting::_save_backup_metric("shop", "shop_2024-05-02_22-00-00.kvz", 950, 11, "OK", " 7 ", "3");
  // This name holds no date and "abc" is no id, yet the row is still stored, with NULL in those
  // columns.
  reporting::_save_backup_metric("shop", "notes.kvz", 5, 1, "OK", "abc", nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics WHERE server_id IS NULL AND backup_date IS NULL"),
            "1");
  const auto pts = reporting::_chart_entries_for_database("shop", "7", "3");
  // Four dated rows give three points, because the two backups of 2 May share one.
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0]["date"], "2024-05-01");
  EXPECT_EQ(pts[1]["date"], "2024-05-02");
  EXPECT_EQ(pts[1]["size_kb"], 950);  // the row written last of that date
  EXPECT_EQ(pts[1]["at"], "2024-05-02T22:00:00Z");  // the time in its name, for the dashboard
  EXPECT_EQ(pts[2]["anomaly_reason"], "drop");
  // Measured against the point before it: from 950 to 400 is a fall of 550 / 950, or 57.9 percent.
  EXPECT_DOUBLE_EQ(pts[2]["drop_percent"].get<double>(), 57.9);
}

TEST_F(ReportService, FileScanWhenNoMetrics) {
  const auto repo = root_.path() / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "shop_2024-05-01_10-00-00.kvz") << std::string(4096, 'x');
  std::ofstream(repo / "shop_2024-05-01_22-00-00.kvz") << std::string(8192, 'x');
  std::ofstream(repo / "shop_2024-05-02_10-00-00.kvz") << std::string(1024, 'x');
  std::ofstream(repo / "notes.kvz") << "x";
  // With no metrics stored, the chart is built from the backup files through these three
  // callbacks: access to the server, the list of names, and the size of each file.
  reporting::ChartFileScan scan;
  // Captured by reference, so switching it off later makes the already installed callback refuse
  // access.
  bool usable = true;
  scan.access = [&](std::optional<int>) -> std::optional<std::pair<std::string, std::string>> {
    if (!usable) return std::nullopt;
    return std::make_pair(std::string("u"), std::string("p"));
  };
  scan.list_backups = [&](const std::string&, const std::optional<std::string>&, std::optional<int>) {
    std::vector<std::string> names = {"shop_2024-05-03_10-00-00.kvz"};  // listed, size unreadable
    for (const auto& e : fs::directory_iterator(repo)) names.push_back(e.path().filename().string());
    // Sorting through reverse iterators gives descending order, so the newest name comes first.
    std::sort(names.rbegin(), names.rend());
    return names;
  };
  scan.file_size = [&](const std::string&, const std::string& file, const std::optional<std::string>&,
                       std::optional<int>, const std::string&, const std::string&) {
    return static_cast<long long>(fs::file_size(repo / file));  // throws for the missing one
  };
  reporting::set_chart_file_scan(scan);
  const auto pts = reporting::_chart_entries_for_database("shop");
  usable = false;
  const auto none = reporting::_chart_entries_for_database("shop");
  // The scan is set process-wide and its lambdas refer to locals of this test, so it must be taken
  // out before the test ends. It comes before the assertions because a failed ASSERT returns at
  // once.
  reporting::set_chart_file_scan({});
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0]["date"], "2024-05-01");
  // 8192 bytes make 8 KB; the morning's 4096-byte file of the same day gives no point of its own.
  EXPECT_EQ(pts[0]["size_kb"], 8);  // the day's newest file is its point, as with the metrics
  EXPECT_EQ(pts[0]["at"], "2024-05-01T22:00:00Z");
  EXPECT_TRUE(pts[0]["duration_sec"].is_null());
  EXPECT_EQ(pts[1]["date"], "2024-05-02");
  EXPECT_EQ(pts[1]["anomaly_reason"], "drop");  // 8 -> 1 KiB; the unreadable 05-03 file is no zero point
  // Without access to the server the chart is empty, and no error is thrown.
  EXPECT_TRUE(none.empty());
}

TEST_F(ReportService, WebhookPayloadFormats) {
  Receiver rx;
  set_app({{"alert_webhook_enabled", "true"},
           {"alert_webhook_url", rx.url("/hook")},
           {"alert_webhook_format", " SLACK "}});
  // The format setting is read without regard to blanks or capitals, so " SLACK " gives the Slack
  // layout with "attachments".
  ASSERT_TRUE(reporting::send_webhook_alert("high", "Recovery Score 40/100 (critical)", {"stale", "drop"}));
  auto body = json::parse(rx.requests().back().body);
  EXPECT_TRUE(body.contains("attachments")) << body.dump();
  // Moves the stored time far back. The "high" alert just sent would otherwise hold back the one
  // below, which has no level.
  brenmoor::metadata::set_setting("alerts", "last_alert_sent_at", "2000-01-01T00:00:00");
  set_app({{"alert_webhook_format", "other"}});
  // An unknown format falls back to the generic body. The blank level is sent as "info", and the
  // items left out of the call arrive as an empty list, not as null.
  ASSERT_TRUE(reporting::send_webhook_alert("", "s"));
  body = json::parse(rx.requests().back().body);
  EXPECT_EQ(body["level"], "info");
  EXPECT_EQ(body["items"], json::array());
  EXPECT_EQ(body["source"], "Brenmoor");
  EXPECT_EQ(body["timestamp"].get<std::string>().back(), 'Z');
}

}  // namespace
