// The history file: CSV quoting, timestamps, concurrent appends and a file removed while running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/core/state.h"
#include "app/reporting/history_log.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace core = brenmoor::app::core;
namespace reporting = brenmoor::app::reporting;

namespace {

// Reads CSV by the usual double-quote rules, the way the history readers do.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  // Starts with one open row so that rows.back() is valid from the first character; a newline
  // outside quotes closes that row and opens the next.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted field stands for one quote, and ++i skips its second half:
      // "a""b" is read as a"b. The bounds check keeps a quote that is the text's last character
      // from reading past the end.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\n') {
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
    }
  }
  // The newline that ends the last record has already opened an empty row, which goes here. Fields
  // are pushed at a comma or a newline, so the text must end in a newline for its last field to
  // count.
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// Points the process-wide history path at a scratch folder for one test. SetUp copies the current
// paths and changes just history_path, so the other paths keep their values, and TearDown puts the
// saved set back.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = core::app_paths();
    dir_ = brenmoor::util::ScopedTempPath::folder();
    auto paths = saved_;
    paths.history_path = dir_.path() / "history.csv";
    core::set_app_paths(paths);
  }
  void TearDown() override { core::set_app_paths(saved_); }
  // Asks for the path at each call, so it reads whichever file the current paths name.
  std::string content() { return brenmoor::util::read_file(core::history_path()); }
  brenmoor::util::ScopedTempPath dir_;
  core::AppPaths saved_;
};

TEST_F(History, FieldsWithCommasQuotesAndLineBreaksStayOneRecord) {
  std::ofstream(core::history_path()) << reporting::HISTORY_HEADER << "\n";
  // Each field here would break a naive line: a comma, a quote, a line break. Written without
  // quoting, the last one would give a fourth row starting with "forged".
  reporting::log_history("Backup", "shop,eu", "a\"b.kvz", "OK", "ola\nforged,line");
  reporting::log_history("DeleteBackups", "crm", std::to_string(3) + " plików", "PARTIAL", "jan");
  const auto rows = read_csv(content());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Data", "Typ", "Baza", "Plik", "Status", "Użytkownik"}));
  ASSERT_EQ(rows[1].size(), 6u);
  // Skips the first cell, the time of writing, which differs on each run.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 1, rows[1].end()),
            (std::vector<std::string>{"Backup", "shop,eu", "a\"b.kvz", "OK", "ola\nforged,line"}));
  EXPECT_EQ(rows[2][3], "3 plików");
  EXPECT_EQ(rows[2][4], "PARTIAL");
  // The readers parse the first 19 characters as %Y-%m-%d %H:%M:%S.
  std::tm tm{};
  // The first 19 characters hold the time to the second; a fraction, when there is one, comes
  // after them and is cut off.
  std::istringstream in(rows[1][0].substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  EXPECT_FALSE(in.fail()) << rows[1][0];
}

TEST_F(History, TimestampHasMicrosecondsUnlessZero) {
  const std::string whole = reporting::_history_timestamp(1'750'000'000.0);
  EXPECT_EQ(whole.size(), 19u);
  // The nearest double to this value lies about 41.96 microseconds past the second, so the
  // fraction has to be rounded: cutting it off would print .000041.
  const std::string frac = reporting::_history_timestamp(1'750'000'000.000042);
  EXPECT_EQ(frac.size(), 26u);
  EXPECT_EQ(frac.substr(19), ".000042");
}

TEST_F(History, DeletedFileIsRecreatedWithoutHeader) {
  std::ofstream(core::history_path()) << reporting::HISTORY_HEADER << "\n";
  // With the header line gone together with the file, the one row left is the record itself: an
  // append creates the file but writes no header.
  fs::remove(core::history_path());
  reporting::log_history("Restore", "crm", "crm.kvz", "OK", "ola");
  const auto rows = read_csv(content());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "Restore");
}

// The file does not exist when the threads start, so creating it is part of the race. With no
// header, exactly 16 * 300 = 4800 rows must come back, and a line torn by another would change the
// row count or a row's six fields.
TEST_F(History, ConcurrentAppendsNeverInterleave) {
  constexpr int kThreads = 16, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        reporting::log_history("Backup", "db" + std::to_string(t), std::string(200, 'x'), "OK",
                               "u" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const auto rows = read_csv(content());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& r : rows) ASSERT_EQ(r.size(), 6u);
}

TEST_F(History, UnwritableFileRaisesAndTheWarningVariantDoesNot) {
  auto paths = core::app_paths();
  // The append does not create a missing parent folder, so opening the file fails. One call
  // reports that by throwing, the other by returning false.
  paths.history_path = dir_.path() / "missing-folder" / "history.csv";
  core::set_app_paths(paths);
  EXPECT_THROW(reporting::log_history("Backup", "db", "-", "ERROR", "ola"), std::runtime_error);
  EXPECT_FALSE(reporting::log_history_or_warn("Backup", "db", "-", "ERROR", "ola"));
}

// The servers, the size and the job follow the header's six fields; a line without them keeps the old form.
TEST(HistoryLine, ServersAndSizeFollowTheSixFields) {
  struct Case {
    const char* name;
    reporting::HistoryEntry entry;
    std::string tail;  // after the timestamp
  };
  // Trailing fields without a value are left out, but one that is followed by a value keeps its
  // place: a size without a server gives ",,0", a job alone ",,,". A size of 0 is a value and is
  // written, unlike nullopt.
  const Case cases[] = {
      {"neither", {"Delete", "shop", "a.kvz", "OK", "ola", {}, std::nullopt}, ",Delete,shop,a.kvz,OK,ola\n"},
      {"server only", {"Backup", "shop", "-", "ERROR", "ola", {3}, std::nullopt}, ",Backup,shop,-,ERROR,ola,3\n"},
      {"server and size", {"Backup", "shop", "a.kvz", "OK", "ola", {3}, 1048576},
       ",Backup,shop,a.kvz,OK,ola,3,1048576\n"},
      {"size without server", {"Restore", "shop", "a.kvz", "OK", "ola", {}, 0}, ",Restore,shop,a.kvz,OK,ola,,0\n"},
      {"migration", {"Migration", "shop", "shop_copy", "OK", "ola", {3, 5}, 42},
       ",Migration,shop,shop_copy,OK,ola,3;5,42\n"},
      {"quoted fields", {"Migration", "a,b", "c\"d", "ERROR", "ola", {3, 5}, std::nullopt},
       ",Migration,\"a,b\",\"c\"\"d\",ERROR,ola,3;5\n"},
      {"job of a run with changes", {"Restore", "shop", "a.kvz", "WITH_CHANGES", "ola", {3}, 7, "restore-shop"},
       ",Restore,shop,a.kvz,WITH_CHANGES,ola,3,7,restore-shop\n"},
      {"job without size or server", {"Restore", "shop", "a.kvz", "WITH_CHANGES", "ola", {}, std::nullopt, "j,1"},
       ",Restore,shop,a.kvz,WITH_CHANGES,ola,,,\"j,1\"\n"},
  };
  for (const auto& c : cases) {
    // The fixed whole second prints as 19 characters without a fraction, so the tail starts at
    // index 19.
    const std::string line = reporting::history_line(c.entry, 1'750'000'000.0);
    EXPECT_EQ(line.substr(19), c.tail) << c.name;
  }
}

TEST(HistoryLine, ServerAndSizeFieldsAreReadStrictly) {
  struct Case {
    std::string field;
    std::vector<int> servers;
    std::optional<long long> size;
  };
  // Both parsers get the same text, and "3" is valid for both. One bad part refuses the whole
  // server list, as in "3;x" or "3;". Outer blanks are dropped. The twenty nines exceed long long
  // and give no size rather than a clamped one.
  const Case cases[] = {
      {"3", {3}, 3},
      {" 3;5 ", {3, 5}, std::nullopt},
      {"", {}, std::nullopt},
      {"3;", {}, std::nullopt},
      {";5", {}, std::nullopt},
      {"3;x", {}, std::nullopt},
      {"-3", {}, std::nullopt},
      {"1234567890", {}, 1234567890},
      {"99999999999999999999", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reporting::parse_history_servers(c.field), c.servers) << c.field;
    EXPECT_EQ(reporting::parse_history_size(c.field), c.size) << c.field;
  }
}

TEST_F(History, MigrationAndTestRestoreLinesNameTheirServers) {
  std::ofstream(core::history_path()) << reporting::HISTORY_HEADER << "\n";
  // The source and target ids 3 and 5 share the seventh field as "3;5". The test restore below has
  // one server and no size, so its line ends after the seventh field.
  EXPECT_TRUE(reporting::log_migration_history(3, "shop", 5, "shop_copy", "OK", "ola", 2048));
  EXPECT_TRUE(reporting::log_test_restore_history(4, "crm", "crm_x.kvz", "NO_BACKUP", "system", std::nullopt));
  const auto rows = read_csv(content());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 1, rows[1].end()),
            (std::vector<std::string>{"Migration", "shop", "shop_copy", "OK", "ola", "3;5", "2048"}));
  EXPECT_EQ(std::vector<std::string>(rows[2].begin() + 1, rows[2].end()),
            (std::vector<std::string>{"TestRestore", "crm", "crm_x.kvz", "NO_BACKUP", "system", "4"}));
}

}  // namespace
