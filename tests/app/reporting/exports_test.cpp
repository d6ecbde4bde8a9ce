// The repository walk, the size text, the name dates and the summary PDF (read back with pdftotext).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/reporting/exports.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace rep = brenmoor::app::reporting;

namespace {

// The temporary stream closes at the end of the statement, so the full size is on disk before a
// scan reads it.
void put(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Entries are kept in the order the walk reports them, so comparing the vectors checks the order
// as well.
std::vector<std::string> scan(const fs::path& root) {
  std::vector<std::string> out;
  rep::_scan_repo_files(root.string(), [&](const rep::BackupFileEntry& e) {
    out.push_back(e.db + "|" + e.filename + "|" + std::to_string(e.size_kb));
  });
  return out;
}

}  // namespace

TEST(Exports, ScanFindsBackupFilesOnly) {
  auto tmp = brenmoor::util::ScopedTempPath::folder();
  const fs::path r = tmp.path();
  // Below server_1_main the database is the inner folder; for beta and Alpha it is the top one.
  // Sizes are whole KB, cut down: 5000 bytes give 4, 1023 give 0.
  put(r / "server_1_main/sales/sales_2024-03-05_10-00-00.kvz", 5000);
  put(r / "server_1_main/sales/x.KVZ", 10);
  put(r / "server_1_main/sales/x.sql", 10);
  put(r / "server_1_main/sales/x.bak", 10);
  put(r / "server_1_main/sales/native/y.bak.qzenc", 10);
  put(r / "server_1_main/_tmp/x.kvz", 10);
  put(r / "server_1_main/roles_archive/x.kvz", 10);
  put(r / "Roles/x.kvz", 10);
  put(r / "_raporty/x.kvz", 10);
  put(r / "beta/old.sql.gz", 1024);
  put(r / "Alpha/a.7z", 1023);
  put(r / "Server_1/sales/x.kvz", 10);
  put(r / "top.kvz", 10);
  // A folder with a backup extension must not be reported as a file.
  fs::create_directories(r / "beta/dir.kvz");
  EXPECT_EQ(scan(r), (std::vector<std::string>{"Alpha|a.7z|0", "beta|old.sql.gz|1",
                                               "sales|sales_2024-03-05_10-00-00.kvz|4"}));
  // A missing root yields no entries and does not throw.
  EXPECT_TRUE(scan(r / "missing").empty());
}

TEST(Exports, SizeTexts) {
  struct Case {
    double kb;
    const char* text;
  };
  // The unit is chosen before rounding, so 1048575 KB, just under 1 GB, reads 1024.00 MB. Negative
  // sizes read as 0 KB, and a whole number of KB has no decimals.
  const Case cases[] = {{0, "0 KB"},          {-5, "0 KB"},           {1, "1 KB"},
                        {1023, "1023 KB"},    {512.5, "512.5 KB"},    {1024, "1.00 MB"},
                        {1536, "1.50 MB"},    {10000, "9.77 MB"},     {1048575, "1024.00 MB"},
                        {1048576, "1.00 GB"}, {5242880, "5.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(rep::_format_size_kb(c.kb), c.text) << c.kb;
}

TEST(Exports, NameDates) {
  // Days count from 1970-01-01 as 0. With two dates in a name the first one is used, and
  // impossible dates, year 0000 included, give no value.
  EXPECT_EQ(rep::name_date_days("db_1970-01-02_x.kvz"), 1);
  EXPECT_EQ(rep::name_date_days("db_2020-01-01_2024-05-06.kvz"), rep::name_date_days("_2020-01-01"));
  EXPECT_FALSE(rep::name_date_days("db_2024-13-40.kvz"));
  EXPECT_FALSE(rep::name_date_days("db_2023-02-29.kvz"));
  EXPECT_FALSE(rep::name_date_days("db_0000-01-01.kvz"));
  EXPECT_FALSE(rep::name_date_days("db.kvz"));
}

TEST(Exports, SummaryPdfReadsBack) {
  rep::BackupSummary s;
  // Indexing alone creates a repository without databases, which must still appear in the PDF.
  s["Zeta repo"];
  s["alpha"]["sklep_żółć"] = {3, 1536, rep::name_date_days("_2024-03-05")};
  s["alpha"][std::string(29, 'd')] = {1, 10, std::nullopt};
  s[std::string(33, 'L')]["x"] = {1, 1, std::nullopt};
  // Sixty rows overflow one page. Numbering from 100 keeps the names equally long, so db159 sorts
  // last, and finding it shows that rows after the page break are kept.
  for (int i = 0; i < 60; ++i) s["many"]["db" + std::to_string(100 + i)] = {1, 1, std::nullopt};
  const std::string pdf = rep::_generate_backups_summary_pdf(s, "pl");
  ASSERT_TRUE(pdf.starts_with("%PDF"));
  auto tmp = brenmoor::util::ScopedTempPath::folder();
  const fs::path in = tmp.path() / "s.pdf", out = tmp.path() / "s.txt";
  std::ofstream(in, std::ios::binary) << pdf;
  // Needs pdftotext on the PATH. A failure stops here, since the text file read next would not
  // exist.
  ASSERT_EQ(std::system(("pdftotext -layout " + in.string() + " " + out.string()).c_str()), 0);
  std::ifstream f(out);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::vector<std::string> wanted = {"Repozytorium", "sklep_żółć", "2024-03-05", "1.50 MB", "Zeta repo",
                                           "0 KB", std::string(29, 'L') + "\u2026", "db159"};
  for (const auto& want : wanted)
    EXPECT_NE(text.find(want), std::string::npos) << want;
  // The 29-letter database name is shortened with an ellipsis after 25 letters, as the long
  // repository name is above.
  EXPECT_NE(text.find(std::string(25, 'd') + "\u2026"), std::string::npos);
  EXPECT_NE(text.find('\f'), std::string::npos);  // a second page
}
