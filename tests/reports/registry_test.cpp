/*
 * Exercises report storage against a PostgreSQL database and temporary folders: the schema step,
 * report rows and their filters, backup metrics, CSV and file writing, and the retention run that
 * deletes old rows with their files. The database tests share a fixture that builds the schema and
 * a fresh report folder, and whose helpers add rows of a chosen age and small files to go with
 * them. The file-writing tests need no database. Failures are mostly checked through captured log
 * lines and empty results, since many of these functions report trouble that way instead of
 * throwing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "metadata/metadata_fixture.h"
#include "reports/report_registry.h"

namespace brenmoor::reports {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using metadata::testing::LogCapture;

class ReportRegistry : public metadata::testing::MetadataDb {
 protected:
  void SetUp() override {
    MetadataDb::SetUp();
    // A skip or failure in the base set-up does not stop this function by itself. Returning here
    // leaves `dir_` empty, which TearDown checks before it deletes anything.
    if (IsSkipped() || HasFailure()) return;
    ensure_reports_schema(pg_.host, pg_.password);
    dir_ = fs::temp_directory_path() / ("brenmoor-reports-" + brenmoor::testing::unique_name("reg"));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so the base tear-down still runs when the folder cannot
    // be fully removed.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    MetadataDb::TearDown();
  }
  // Adds a report through the registry and then overwrites its creation time. `created_at_sql` is
  // pasted in as an SQL expression, so a literal must bring its own quotes, as in "'2024-05-01
  // 00:00:00'", while "now() - interval '40 days'" works as it is.
  int insert(const std::string& type, const std::string& created_at_sql, const std::optional<std::string>& csv = {},
             const std::optional<std::string>& pdf = {}) {
    auto id = insert_operation_report(pg_.host, pg_.password, {.operation_type = type, .user_name = "admin",
                                                              .title = "t", .csv_path = csv, .pdf_path = pdf});
    EXPECT_TRUE(id);
    exec("UPDATE operation_reports SET created_at = " + created_at_sql + " WHERE id = " + std::to_string(*id));
    return *id;
  }
  fs::path file(const std::string& name) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(p) << "x";
    return p;
  }
  fs::path dir_;
};

TEST_F(ReportRegistry, SchemaStepIsIdempotentAndRunsInThePass) {
  // SetUp has already run the step once, so the call below is the second run. Sorting the names
  // inside the aggregate keeps the comparison free of catalogue order.
  const auto catalogue = scalar(
      "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
      "WHERE tablename IN ('operation_reports','backup_metrics')");
  ensure_reports_schema(pg_.host, pg_.password);
  EXPECT_EQ(scalar("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                   "WHERE tablename IN ('operation_reports','backup_metrics')"),
            catalogue);
  EXPECT_NE(catalogue.find("idx_backup_metrics_db"), std::string::npos);
  EXPECT_NE(catalogue.find("idx_operation_reports_created"), std::string::npos);
  EXPECT_NE(catalogue.find("idx_operation_reports_type"), std::string::npos);

  // The pass builds them on its own: no start-up road has to install anything first.
  exec("DROP TABLE operation_reports; DROP TABLE backup_metrics");
  migrate();
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_name IN "
                   "('operation_reports','backup_metrics')"),
            "2");
}

TEST_F(ReportRegistry, SchemaFailureRollsBackLogsAndThrows) {
  // A `backup_metrics` table with the wrong columns is left in place so that the step fails
  // partway.
  exec("DROP TABLE operation_reports; DROP TABLE backup_metrics; CREATE TABLE backup_metrics (x int)");
  LogCapture logs;
  EXPECT_ANY_THROW(ensure_reports_schema(pg_.host, pg_.password));  // the index names a missing column
  EXPECT_EQ(logs.count(spdlog::level::warn, "ensure_reports_schema: "), 1);
  // `operation_reports` was dropped above and must still be absent: whatever the failed step had
  // created is undone with it.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'operation_reports'"), "0");
}

TEST_F(ReportRegistry, ReportRoundTrip) {
  const J meta{{"baza", "sklep_łódź"}, {"errors", 0}};
  auto id = insert_operation_report(pg_.host, pg_.password,
                                    {.operation_type = "backup", .user_name = "admin", .title = "Kopia — sklep",
                                     .csv_path = "/r/a.csv", .pdf_path = "/r/a.pdf", .email_sent = true,
                                     .server_id = 3, .repository_id = std::nullopt, .metadata = meta});
  ASSERT_TRUE(id);
  EXPECT_NE(scalar("SELECT metadata::text FROM operation_reports WHERE id = " + std::to_string(*id)).find("sklep_łódź"),
            std::string::npos);
  auto got = get_operation_report(pg_.host, pg_.password, *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->metadata, J::parse(R"({"baza":"sklep_łódź","errors":0})"));
  EXPECT_EQ(got->server_id, 3);
  EXPECT_FALSE(got->repository_id);
  EXPECT_TRUE(got->email_sent);
  ASSERT_TRUE(got->created_at);
  // The stored text has a blank between date and time; the "T" appears only in the ISO and JSON
  // forms checked further down.
  EXPECT_EQ(got->created_at->text[10], ' ');

  auto bare = insert_operation_report(pg_.host, pg_.password, {.operation_type = "upload", .title = "u"});
  // Sets up two things at once: a NULL `email_sent`, which must read as false, and an old date,
  // which puts this row after the first one in the list.
  exec("UPDATE operation_reports SET email_sent = NULL, created_at = '2024-05-01 13:07:45' WHERE id = " +
       std::to_string(*bare));
  auto b = get_operation_report(pg_.host, pg_.password, *bare);
  // A report saved without metadata reads back as an empty object, not as null.
  EXPECT_EQ(b->metadata, J::object());
  EXPECT_FALSE(b->email_sent);
  auto list = list_operation_reports(pg_.host, pg_.password);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, *id);  // newest first
  J j = list[1];
  EXPECT_EQ(j["created_at"], "2024-05-01T13:07:45");
  EXPECT_EQ(j.dump().rfind("{\"id\":", 0), 0u);
  // A fraction is padded to six digits, so ".5" becomes ".500000".
  EXPECT_EQ((ReportTimestamp{"2024-05-01 13:07:45.5"}.iso()), "2024-05-01T13:07:45.500000");

  LogCapture logs;
  // An unknown id is an ordinary empty answer and logs nothing, unlike the refused insert below,
  // which logs an error.
  EXPECT_FALSE(get_operation_report(pg_.host, pg_.password, 999999));
  EXPECT_EQ(logs.lines().size(), 0u);
  std::string long_title(513, 't');
  EXPECT_FALSE(insert_operation_report(pg_.host, pg_.password, {.operation_type = "backup", .title = long_title}));
  EXPECT_EQ(logs.count(spdlog::level::err, "insert_operation_report: "), 1);
}

TEST_F(ReportRegistry, ListFilters) {
  // The rows sit on the edges of 1 May: its first instant, its last microsecond, the first instant
  // of 2 May and the last microsecond of 30 April.
  insert("backup", "'2024-05-01 00:00:00'");
  insert("backup", "'2024-05-01 23:59:59.999999'");
  insert("restore", "'2024-05-02 00:00:00'");
  insert("backup", "'2024-04-30 23:59:59.999999'");
  exec("UPDATE operation_reports SET user_name = 'ola' WHERE operation_type = 'restore'");
  struct Case {
    ReportListFilter f;
    std::size_t expected;
  };
  // Empty strings filter nothing. `date_to` takes in its whole day: "2024-05-01" keeps
  // 23:59:59.999999 but not the next midnight, so it matches 3 rows, and both dates together match
  // 2. With 4 rows, an offset of 3 leaves 1 even though the limit is 2.
  const Case cases[] = {
      {{}, 4},
      {{.operation_type = "", .user_name = ""}, 4},
      {{.operation_type = "backup"}, 3},
      {{.user_name = "ola"}, 1},
      {{.date_from = "2024-05-01"}, 3},
      {{.date_to = "2024-05-01"}, 3},
      {{.date_from = "2024-05-01", .date_to = "2024-05-01"}, 2},
      {{.limit = 2}, 2},
      {{.limit = 2, .offset = 3}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(list_operation_reports(pg_.host, pg_.password, c.f).size(), c.expected);
  LogCapture logs;
  // Text that is not a date does not throw: the list comes back empty and one error is logged.
  EXPECT_TRUE(list_operation_reports(pg_.host, pg_.password, {.date_from = "1 maja"}).empty());
  EXPECT_EQ(logs.count(spdlog::level::err, "list_operation_reports: "), 1);
  // A value that looks like SQL stays a value.
  EXPECT_TRUE(list_operation_reports(pg_.host, pg_.password, {.operation_type = "x' OR '1'='1"}).empty());
}

TEST_F(ReportRegistry, MetricsUpsertAndSeries) {
  auto up = [&](BackupMetric m) { upsert_backup_metric(pg_.host, pg_.password, m); };
  up({.database_name = "shop", .backup_file = "shop_2024-05-02.kvz", .size_kb = 10, .duration_sec = 1.234,
      .status = "OK", .server_id = 1, .repository_id = 2, .backup_date = "2024-05-02"});
  const auto first_write = scalar("SELECT created_at FROM backup_metrics");
  // Same database, file, server and repository as before, so this must update the first row
  // instead of adding another.
  up({.database_name = "shop", .backup_file = "shop_2024-05-02.kvz", .size_kb = 20, .duration_sec = 2.0,
      .status = "ERROR", .server_id = 1, .repository_id = 2, .backup_date = "2024-05-02"});
  EXPECT_EQ(scalar("SELECT count(*) FROM backup_metrics"), "1");
  // The update also renews `created_at`, so it tells when the row was last written, not first.
  EXPECT_GT(scalar("SELECT created_at FROM backup_metrics"), first_write);
  up({.database_name = "shop", .backup_file = "shop_2024-05-01.kvz", .size_kb = 5, .status = "OK", .server_id = 1,
      .repository_id = 2, .backup_date = "2024-05-01"});
  // This name contains a date but does not begin with one, and no `backup_date` is given, so the
  // entry stays undated.
  up({.database_name = "shop", .backup_file = "db_2024-05-01_0300.kvz", .size_kb = 1, .status = "OK",
      .server_id = 1, .repository_id = 2});
  up({.database_name = "shop", .backup_file = "2024-05-03_shop.kvz", .size_kb = 2, .status = "OK",
      .server_id = 1, .repository_id = 2});
  // Written past the upsert, with size, status and date left out, to see how the series reads a
  // bare row: size 0 and no date.
  exec("INSERT INTO backup_metrics (database_name, server_id, repository_id, backup_file) VALUES "
       "('shop', 1, 2, '')");

  auto s = fetch_backup_metrics_series(pg_.host, pg_.password, "shop", 1, 2);
  // Six writes give five rows, because the second one updated the first.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].date, "2024-05-01");
  EXPECT_EQ(s[1].date, "2024-05-02");
  EXPECT_EQ(s[1].size_kb, 20);
  EXPECT_EQ(s[1].duration_sec, 2.0);
  EXPECT_EQ(s[1].status, "ERROR");
  // Undated rows come last; a file name stands in for the date only when it starts with one.
  EXPECT_FALSE(s[2].date);
  EXPECT_FALSE(s[2].duration_sec);
  // A date taken from the file name does not affect the order: this row has no stored date, so it
  // stays among the undated ones although it shows 2024-05-03.
  EXPECT_EQ(s[3].date, "2024-05-03");
  EXPECT_FALSE(s[4].date);
  EXPECT_EQ(s[4].size_kb, 0);
  J e = s[1];
  EXPECT_EQ(e.dump(), R"({"date":"2024-05-02","size_kb":20,"duration_sec":2.0,"file":"shop_2024-05-02.kvz","status":"ERROR"})");

  // Null ids never conflict, and a null id selects only null rows.
  up({.database_name = "shop", .backup_file = "n.kvz", .size_kb = 1, .status = "OK", .server_id = 1});
  up({.database_name = "shop", .backup_file = "n.kvz", .size_kb = 1, .status = "OK", .server_id = 1});
  // Both identical upserts are kept, since PostgreSQL's unique constraints treat nulls as
  // different from each other. The five rows of repository 2 are not counted.
  EXPECT_EQ(fetch_backup_metrics_series(pg_.host, pg_.password, "shop", 1, std::nullopt).size(), 2u);
  EXPECT_EQ(scalar("SELECT round(duration_sec, 2) FROM backup_metrics WHERE backup_file = 'shop_2024-05-02.kvz'"),
            "2.00");

  // Comes last, as the checks above need the server. A failed read or write of metrics does not
  // throw but leaves one warning, where the report functions log an error.
  take_server_down();
  LogCapture logs;
  EXPECT_TRUE(fetch_backup_metrics_series("127.0.0.1", pg_.password, "shop").empty());
  up({.database_name = "x", .backup_file = "y", .status = "OK"});
  EXPECT_EQ(logs.count(spdlog::level::warn, "fetch_backup_metrics_series: "), 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "upsert_backup_metric: "), 1);
}

// --------------------------------------------------------------------------- files

std::string slurp(const fs::path& p) {
  // Binary mode keeps "\r\n" as it is on disk. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReportFiles, CsvFormatByteForByte) {
  const std::vector<Cell> headers{"Baza", "Plik", "Uwagi"};
  // The rows cover, in turn, a comma and quotes, a line break with a null and a number, one empty
  // text, no cells at all, and texts that a spreadsheet could take for formulas.
  const std::vector<Row> rows{{"zażółć", "a,b", "say \"hi\""},
                              {"line\r\nbreak", nullptr, 42},
                              {""},
                              {},
                              {"=SUM(A1)", "+1", "-", "@x", "-5", 7}};
  // A lone empty text is written as "" so that it differs from a row without cells, which is just
  // a line end; a null among other cells is simply empty. Texts starting with =, + or @ get a
  // leading apostrophe, and so does the text "-5", but a lone "-" and the number 7 do not.
  EXPECT_EQ(report_csv_text(headers, rows),
            "Baza,Plik,Uwagi\r\n"
            "zażółć,\"a,b\",\"say \"\"hi\"\"\"\r\n"
            "\"line\r\nbreak\",,42\r\n"
            "\"\"\r\n"
            "\r\n"
            "'=SUM(A1),'+1,-,'@x,'-5,7\r\n");
  EXPECT_EQ(report_csv_text({"A"}, {}), "A\r\n");
}

TEST(ReportFiles, StemsStampsAndNoOverwrite) {
  // Neither this folder nor its parent exists yet, so the first write has to create both. The
  // unique parent lets the last line remove everything at once.
  const auto dir = fs::temp_directory_path() / ("brenmoor-reports-" + brenmoor::testing::unique_name("files")) / "_raporty";
  // A fixed stamp makes the second write below collide with the first.
  const std::string when = "2024-05-01_13-07";
  auto a = write_report_files(dir.string(), "raport_backup_sales db", {"Baza"}, {{"sklep"}}, "%PDF-1", when);
  EXPECT_EQ(a.csv_path, (dir / "raport_backup_sales_db_2024-05-01_13-07.csv").string());
  EXPECT_EQ(a.pdf_path, (dir / "raport_backup_sales_db_2024-05-01_13-07.pdf").string());
  EXPECT_EQ(slurp(a.pdf_path), "%PDF-1");
  EXPECT_EQ(slurp(a.csv_path), "Baza\r\nsklep\r\n");
  // Same stem and same minute: the new pair gets "_2" after the stamp instead of replacing the
  // first.
  auto b = write_report_files(dir.string(), "raport_backup_sales db", {"Baza"}, {{"inny"}}, "%PDF-2", when);
  EXPECT_EQ(b.csv_path, (dir / "raport_backup_sales_db_2024-05-01_13-07_2.csv").string());
  EXPECT_EQ(slurp(a.pdf_path), "%PDF-1");  // the first report stays
  EXPECT_EQ(slurp(b.pdf_path), "%PDF-2");

  // Each blank becomes its own underscore; two in a row are not merged.
  EXPECT_EQ(safe_report_stem("raport_migration_old  data"), "raport_migration_old__data");
  EXPECT_EQ(safe_report_stem("raport_a/b\\c"), "raport_a_b_c");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "ż";
  // The limit is 80 characters, not bytes. A byte limit could cut a two-byte letter in half and
  // leave an invalid name.
  const auto cut = safe_report_stem(hundred);
  EXPECT_EQ(cut.size(), 160u);  // 80 two-byte letters
  // A slash in the stem would otherwise point into a subfolder, so the parent of the result is
  // checked too.
  auto c = write_report_files(dir.string(), "raport_restore_a/b", {"X"}, {}, "", when);
  EXPECT_EQ(fs::path(c.csv_path).parent_path(), dir);
  EXPECT_EQ(fs::path(c.csv_path).filename(), "raport_restore_a_b_2024-05-01_13-07.csv");

  // A folder that cannot be written: the error reaches the caller and nothing is left.
  if (::geteuid() != 0) {
    // Runs only as an ordinary user, because root may write to a folder whatever its permission
    // bits say.
    const auto ro = dir.parent_path() / "ro";
    fs::create_directories(ro);
    ::chmod(ro.c_str(), 0500);
    EXPECT_ANY_THROW(write_report_files(ro.string(), "raport_x", {"A"}, {}, "%PDF", when));
    ::chmod(ro.c_str(), 0700);
    EXPECT_TRUE(fs::is_empty(ro));
  }
  fs::remove_all(dir.parent_path());
}

// --------------------------------------------------------------------------- retention

TEST_F(ReportRegistry, RetentionTable) {
  // Taken once and also handed to retention as its clock, so that row ages and cut-off come from
  // the same instant and the row exactly 30 days old does not drift past the limit.
  const auto now = std::chrono::system_clock::now();
  // The rows' times are the local wall clock, as the server's CURRENT_TIMESTAMP gives them.
  auto local = [&](long long seconds_back) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Reads the local wall clock as if it were UTC, so that taking off seconds never meets a
    // daylight-saving change: at 14:00, thirty days back is 14:00 too. gmtime_r below turns it
    // back the same way.
    std::time_t naive = timegm(&tm) - seconds_back;
    std::tm out{};
    gmtime_r(&naive, &out);
    char buf[32];
    std::strftime(buf, sizeof buf, "'%Y-%m-%d %H:%M:%S", &out);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char frac[16];
    // `buf` opens the SQL quote and this part closes it. The microseconds are padded to six
    // digits, so 123 becomes ".000123'".
    std::snprintf(frac, sizeof frac, ".%06lld'", static_cast<long long>(micros));
    return std::string(buf) + frac;
  };
  const long long days30 = 30LL * 86400;
  const auto in_a = file("a.csv"), in_b = file("a.pdf"), at_cut = file("cut.csv");
  // A sibling of the report folder, so that a path through ".." can reach it.
  const auto outside_dir = fs::temp_directory_path() / ("brenmoor-outside-" + brenmoor::testing::unique_name("o"));
  fs::create_directories(outside_dir);
  const auto outside = outside_dir / "precious.txt";
  std::ofstream(outside) << "keep me";
  const auto link = dir_ / "link.csv";
  // The link itself lies inside the report folder, but its target does not.
  fs::create_symlink(outside, link);
  const auto locked_dir = dir_ / "locked";
  fs::create_directories(locked_dir);
  const auto locked = locked_dir / "l.pdf";
  std::ofstream(locked) << "x";

  // One second over the limit is expired, while exactly 30 days in the next row is not. The others
  // are well past it, and each has a different problem with its files: none given, outside the
  // folder, reached through a link, already gone, or not removable.
  const int expired = insert("backup", local(days30 + 1), in_a.string(), in_b.string());
  const int exact = insert("backup", local(days30), at_cut.string(), "");
  const int no_paths = insert("restore", local(days30 + 100), std::nullopt, "");
  // The second path begins with the report folder but leaves it through "..", so comparing the
  // start of the text would not be enough to keep the file.
  const int escapes = insert("restore", local(days30 + 100), outside.string(), (dir_ / ".." / outside_dir.filename() / "precious.txt").string());
  const int via_link = insert("restore", local(days30 + 100), link.string(), std::nullopt);
  const int gone = insert("upload", local(days30 + 100), (dir_ / "gone.csv").string(), std::nullopt);
  const int denied = insert("upload", local(days30 + 100), locked.string(), std::nullopt);
  const int fresh = insert("upload", local(10));
  // Done after the file is created, since removing the write permission from a folder stops files
  // being added as well as deleted.
  if (::geteuid() != 0) ::chmod(locked_dir.c_str(), 0500);

  std::vector<std::string> removed;
  std::vector<std::string> audits;
  RetentionOptions opt;
  opt.report_dir = dir_.string();
  opt.now = [&] { return now; };
  // Notes the path before deleting, so `removed` lists attempts, including those that fail.
  opt.remove_file_fn = [&](const std::string& p) {
    removed.push_back(p);
    remove_regular_file(p);
  };
  opt.log_audit_fn = [&](const std::string& u, const std::string& a, const std::string& d, bool ok) {
    audits.push_back(u + "|" + a + "|" + d + "|" + (ok ? "1" : "0"));
  };
  LogCapture logs;
  // The six rows are those listed in the loop below; `exact` and `fresh` stay.
  EXPECT_EQ(run_report_retention(pg_.host, pg_.password, 30, opt), 6);
  // Write permission comes back before the checks, so that TearDown can empty the folder even if
  // one of them fails.
  if (::geteuid() != 0) ::chmod(locked_dir.c_str(), 0700);
  EXPECT_EQ(audits, (std::vector<std::string>{"system|report_retention|Removed 6 report(s) older than 30 days|1"}));
  // The paths outside the folder, the link and the missing file never reach the remover. The
  // locked file does, and its failure must not stop the run.
  EXPECT_EQ(removed, (std::vector<std::string>{in_a.string(), in_b.string(), locked.string()}));
  EXPECT_FALSE(fs::exists(in_a));
  EXPECT_FALSE(fs::exists(in_b));
  EXPECT_TRUE(fs::exists(at_cut));
  EXPECT_EQ(slurp(outside), "keep me");  // outside the folder, directly or through a link
  if (::geteuid() != 0) {
    // The file outlives its row: a report is dropped from the table even when its file could not
    // be deleted.
    EXPECT_TRUE(fs::exists(locked));
  }
  for (int id : {expired, no_paths, escapes, via_link, gone, denied})
    EXPECT_FALSE(get_operation_report(pg_.host, pg_.password, id)) << id;
  EXPECT_TRUE(get_operation_report(pg_.host, pg_.password, exact));
  EXPECT_TRUE(get_operation_report(pg_.host, pg_.password, fresh));
  EXPECT_EQ(logs.count(spdlog::level::err, "run_report_retention"), 0);

  // Nothing expired: no audit.
  audits.clear();
  // The clock is still the fixed `now`, so the row exactly 30 days old has not expired in the
  // meantime.
  EXPECT_EQ(run_report_retention(pg_.host, pg_.password, 30, opt), 0);
  EXPECT_TRUE(audits.empty());
  // Without an audit writer the rows still go.
  insert("backup", local(days30 + 5));
  opt.log_audit_fn = nullptr;
  EXPECT_EQ(run_report_retention(pg_.host, pg_.password, 30, opt), 1);
  // This folder is not under `dir_`, so TearDown would leave it behind.
  fs::remove_all(outside_dir);
}

TEST_F(ReportRegistry, RetentionOffOrServerDown) {
  RetentionOptions opt;
  opt.report_dir = dir_.string();
  int calls = 0;
  opt.log_audit_fn = [&](auto&&...) { ++calls; };
  // With the server down, any attempt to connect would leave an error in the log, so an empty log
  // shows that 0 and negative days return before connecting.
  take_server_down();
  LogCapture logs;
  EXPECT_EQ(run_report_retention(pg_.host, pg_.password, 0, opt), 0);
  EXPECT_EQ(run_report_retention(pg_.host, pg_.password, -3, opt), 0);
  EXPECT_EQ(logs.lines().size(), 0u);  // no connection was tried
  // A positive number of days does try to connect: the failure is logged once, the result is 0 and
  // no audit is written.
  EXPECT_EQ(run_report_retention("127.0.0.1", pg_.password, 30, opt), 0);
  EXPECT_EQ(logs.count(spdlog::level::err, "run_report_retention: "), 1);
  EXPECT_EQ(calls, 0);
}

TEST_F(ReportRegistry, RetentionAbortOnOtherErrorKeepsRows) {
  const auto f = file("x.csv");
  const int id = insert("backup", "now() - interval '40 days'", f.string(), std::nullopt);
  RetentionOptions opt;
  opt.report_dir = dir_.string();
  // Unlike the locked file in RetentionTable, an unexpected exception ends the whole run: the
  // result is 0, the error is logged and the row is still there for a later run.
  opt.remove_file_fn = [](const std::string&) { throw std::logic_error("boom"); };
  LogCapture logs;
  EXPECT_EQ(run_report_retention(pg_.host, pg_.password, 30, opt), 0);
  EXPECT_EQ(logs.count(spdlog::level::err, "run_report_retention: boom"), 1);
  EXPECT_TRUE(get_operation_report(pg_.host, pg_.password, id));
}

}  // namespace
}  // namespace brenmoor::reports
