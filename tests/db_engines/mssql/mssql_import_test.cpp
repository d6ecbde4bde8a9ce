// The script import over ODBC: the streaming batch reader against the whole-text splitter, and the
// batch loop over the scripted server (commits, errors at each position, link drops, a stop).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "db_engines/mssql/mssql_fixture.h"
#include "util/files.h"
#include "support/sanitized.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;

// Binary mode keeps CR LF pairs, byte order marks and broken UTF-8 exactly as given. The stream is
// closed before the return, and the caller must hold the returned object for as long as it uses
// the path.
util::ScopedTempPath script_file(const std::string& content) {
  auto p = util::ScopedTempPath::file({}, "mssql-import-", ".sql");
  std::ofstream(p.path(), std::ios::binary) << content;
  return p;
}

// The block argument is how much the reader takes from the file at a time; it must never change
// the batches.
std::vector<std::string> read_all(const std::string& path, bool skip_use, std::size_t block) {
  GoBatchReader r(path, skip_use, block);
  std::vector<std::string> out;
  while (auto b = r.next()) out.push_back(*b);
  return out;
}

// The whole-text splitter is the reference. Tiny blocks make reads end inside a CR LF pair, inside
// the three bytes of U+2028 or between G and O, where a reader that looks at one block alone would
// split differently.
TEST(MssqlBatchReader, GivesWhatTheSplitterGivesAtEveryBlockSize) {
  // The literal is broken after \x1d because the following c is a hex digit and would be taken
  // into the escape. The broken UTF-8 sequences must pass through the reader just as they pass
  // through the splitter.
  const std::string scripts[] = {
      "",
      "GO\nGO\n",
      "SELECT 1\nGO\nSELECT 2\n",
      "SELECT 1\r\nGO\r\nSELECT 2\r\ngo\r\n",
      "SELECT 1\rGO\rSELECT 2",
      "A\n  go  \nB\nGO 5\nC\nGO;\nD",
      "USE [shop];\nSELECT 1\nGO\n  use other\nSELECT 2\nGO",
      "x\xE2\x80\xA8GO\xE2\x80\xA9y\xC2\x85GO\xC2\x85z",
      "a\vGO\fb\x1cGO\x1d" "c\x1eGO",
      "\xE3\x80\x80GO\xE3\x80\x80\nZażółć\nGO\n",  // ideographic spaces around GO
      "bad \xC2\x41 utf8\nGO\n\xE2\x80 cut",
      "SELECT 1\nGO",
      "\n\n\nSELECT 1\n\n\nGO\n\n\n",
  };
  for (const auto& s : scripts)
    for (bool skip : {false, true}) {
      // The expected batches come from the text without a byte order mark, so the reader has to
      // drop the mark itself, even when its three bytes arrive in three reads.
      const auto want = split_go_batches(s, skip);
      for (const std::string& bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
        auto f = script_file(bom + s);
        for (std::size_t block : {1u, 2u, 3u, 4u, 7u, 64u, 1u << 20})
          EXPECT_EQ(read_all(f.path().string(), skip, block), want)
              << "block " << block << " skip " << skip << " bom " << !bom.empty() << ": " << s;
      }
    }
  // A file that cannot be opened fails in the constructor, before any call of next.
  EXPECT_THROW(GoBatchReader("/nonexistent/x.sql", true), std::system_error);
}

// The resident memory of this process in KiB. Cutting six characters removes the label, and stol
// skips the blanks and stops at the unit. Without the file or the line it gives 0, and the growth
// computed from it is then 0 too.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(MssqlBatchReader, LargeScriptStreamsInFlatMemory) {
  auto f = util::ScopedTempPath::file({}, "mssql-import-large-", ".sql");
  // One batch is 2039 bytes, so 40000 of them are far more than the 16 MiB of growth allowed
  // below; a reader that loads the whole file cannot pass.
  const std::string chunk = "INSERT INTO [dbo].[t] ([a]) VALUES\n" + std::string(2000, 'x') + "\nGO\n";
  {
    std::ofstream out(f.path(), std::ios::binary);
    for (int i = 0; i < 40000; ++i) out << chunk;  // about 80 MB
  }
  const long before = rss_kib();
  long peak = before;
  std::size_t count = 0;
  GoBatchReader r(f.path().string(), true);
  while (auto b = r.next()) {
    ++count;
    // One sample for each 1000 batches, about 2 MB of script, keeps reading /proc from slowing the
    // loop.
    if (count % 1000 == 0) peak = std::max(peak, rss_kib());
  }
  EXPECT_EQ(count, 40000u);
  // Sanitizer runtimes hold on to freed memory, so resident size says nothing about the reader
  // there; the batch count is still checked.
  if (!brenmoor::testing::kSanitized) EXPECT_LT(peak - before, 16 * 1024) << "KiB grown while reading";
}

// These go out in this order on each new connection. The date repairs below change DATEFORMAT for
// a while and must return to the ymd set here.
const char* kSettings[] = {"SET NOCOUNT ON", "SET DATEFORMAT ymd", "SET LOCK_TIMEOUT 60000"};

// To be called once for each connection the import is to open, so a test with reconnects calls it
// again for each of them.
void expect_session(FakeServer& s) {
  for (const char* q : kSettings) s.expect(q).no_rows();
}

// Runs one import against the scripted server and keeps what it reported. The error stays empty
// when the import finished; otherwise it holds the exception's text, so a test can go on to check
// the log and the progress after a failure.
struct Import {
  MssqlFake f;
  std::vector<std::pair<int, std::string>> progress;
  std::function<bool()> cancel;
  std::string error;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;  // (sent, size) as told

  // With force set, USE lines are dropped so that the script stays in the database it was given;
  // without it they are sent as part of their batch.
  void run(const std::string& script, bool force = true) {
    auto file = script_file(script);
    auto a = f.adapter();
    a.on_script_bytes = [this](std::uint64_t sent, std::uint64_t size) { bytes.emplace_back(sent, size); };
    try {
      a._execute_sql_file_odbc(
          "shop", file.path().string(), [this](int p, const std::string& m) { progress.emplace_back(p, m); }, force,
          cancel);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Compares whole log lines, so a statement has to be given with its "execute " prefix.
  long count(const std::string& line) const {
    const auto log = f.server->log();
    return std::count(log.begin(), log.end(), line);
  }
};

const std::string kThree = "INSERT INTO t VALUES (1)\nGO\nINSERT INTO t VALUES (2)\nGO\nINSERT INTO t VALUES (3)\nGO\n";

TEST(MssqlImport, EachBatchCommitsOnItsOwn) {
  Import im;
  expect_session(*im.f.server);
  for (int k = 1; k <= 3; ++k) im.f.server->expect("INSERT INTO t VALUES (" + std::to_string(k) + ")").no_rows();
  // The USE batch must vanish before the batches are counted, or the progress would say 1/4. That
  // works only if the byte order mark is removed first, because otherwise the line would not begin
  // with USE.
  im.run("\xEF\xBB\xBFUSE [other];\nGO\n" + kThree);
  EXPECT_EQ(im.error, "");
  EXPECT_TRUE(im.f.server->problems().empty()) << im.f.server->problems().front();
  const auto log = im.f.server->log();
  EXPECT_NE(log.front().find("DATABASE={shop}"), std::string::npos);
  EXPECT_NE(std::find(log.begin(), log.end(), "query timeout 600"), log.end());
  // Autocommit must stay off, or a batch that fails halfway would leave some of its rows behind.
  EXPECT_EQ(std::count(log.begin(), log.end(), "autocommit on"), 0);
  EXPECT_EQ(im.count("commit"), 3);
  EXPECT_EQ(log.back(), "close");
  // The percentage is the number of finished batches times 100 over the total, rounded down: 0,
  // 33, 66, 100. The start of a batch repeats the figure of the one before it, which is why the
  // first batch goes back from 1 to 0.
  EXPECT_EQ(im.progress, (std::vector<std::pair<int, std::string>>{
                             {0, "MS SQL import (ODBC): connecting"},
                             {1, "MS SQL import (ODBC): reading SQL"},
                             {0, "MS SQL import (ODBC) batch 1/3"},
                             {33, "MS SQL import (ODBC) batch 1/3 OK"},
                             {33, "MS SQL import (ODBC) batch 2/3"},
                             {66, "MS SQL import (ODBC) batch 2/3 OK"},
                             {66, "MS SQL import (ODBC) batch 3/3"},
                             {100, "MS SQL import (ODBC) batch 3/3 OK"},
                             {100, "MS SQL import done (ODBC)"},
                         }));
}

// The load tells how far into the script it is after each batch, and the whole size at its end.
TEST(MssqlImport, TheScriptsBytesAreToldAfterEachBatch) {
  Import im;
  expect_session(*im.f.server);
  for (int k = 1; k <= 3; ++k) im.f.server->expect("INSERT INTO t VALUES (" + std::to_string(k) + ")").no_rows();
  im.run(kThree);
  ASSERT_EQ(im.error, "");
  const std::uint64_t batch = std::string("INSERT INTO t VALUES (1)\nGO\n").size(), size = kThree.size();
  // Each batch is 28 bytes with its GO line, and the script has 84. The pairs are therefore 28, 56
  // and 84 of 84, then 84 of 84 once more, because the end of the load is told separately from the
  // last batch.
  EXPECT_EQ(im.bytes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {batch, size}, {2 * batch, size}, {3 * batch, size}, {size, size}}));
}

// The known server errors at the first, middle and last batch of a plain INSERT script: 8106 and
// 1088 need a SET IDENTITY_INSERT to be skipped, so here they fail their batch; 241 ends, after the
// batch-wide tries, in a statement skipped and counted; 701 goes in statement by statement.
TEST(MssqlImport, ServerErrorsAtEachPosition) {
  struct Code {
    const char* state;
    long native;
    const char* text;
  };
  const Code codes[] = {{"22007", 241, "Conversion failed when converting date and/or time from character string."},
                        {"23000", 8106, "Table 't' does not have the identity property."},
                        {"42000", 1088, "Cannot find the object \"t\" because it does not exist."},
                        {"42000", 701, "There is insufficient system memory in resource pool 'default'."}};
  for (const auto& c : codes)
    for (int at = 1; at <= 3; ++at) {
      Import im;
      auto& s = *im.f.server;
      const auto err = [&c] { return sql_error(c.state, c.native, c.text); };
      const std::string bad = "INSERT INTO t VALUES (" + std::to_string(at) + ")";
      expect_session(s);
      // Decides how many batches the server should see. With the error at batch 2, codes 241 and
      // 701 still bring batch 3, while 8106 and 1088 end the import, so batch 3 is not scripted
      // and sending it would count as a problem.
      const bool goes_on = c.native == 241 || c.native == 701;
      for (int k = 1; k <= (goes_on ? 3 : at); ++k) {
        auto& st = s.expect("INSERT INTO t VALUES (" + std::to_string(k) + ")");
        if (k != at) {
          st.no_rows();
          continue;
        }
        st.fails(err());
        if (c.native == 241) {
          // Read as dmy for this batch alone, then statement by statement: the statement under
          // dmy, nothing to nullify, so it is skipped.
          s.expect("SET DATEFORMAT dmy;\n" + bad).fails(err());
          // SET DATEFORMAT lasts for the session and a rollback does not undo it, so ymd has to be
          // set again even though the dmy try failed.
          s.expect("SET DATEFORMAT ymd").no_rows();
          s.expect(bad).fails(err());
          s.expect("SET DATEFORMAT dmy").no_rows();
          s.expect(bad).fails(err());
          s.expect("SET DATEFORMAT ymd").no_rows();
        } else if (c.native == 701) {
          // The batch is a single statement, so its replay sends the same text a second time and
          // this time it works.
          s.expect(bad).no_rows();
        }
      }
      im.run(kThree);
      const std::string label = std::to_string(c.native) + " at " + std::to_string(at);
      EXPECT_TRUE(s.problems().empty()) << label << ": " << s.problems().front();
      EXPECT_EQ(s.log().back(), "close") << label;
      if (c.native == 701) {
        EXPECT_EQ(im.error, "") << label;
        EXPECT_EQ(im.count("commit"), 3) << label;
        EXPECT_NE(std::find(im.progress.begin(), im.progress.end(),
                            std::pair<int, std::string>{at * 100 / 3, "MS SQL import (ODBC) batch " +
                                                                          std::to_string(at) + "/3 OK (701 fallback)"}),
                  im.progress.end())
            << label;
      } else if (c.native == 241) {
        // The rest of the script went in, and the import still fails: one row is missing.
        EXPECT_EQ(im.error, "MS SQL import incomplete: 1 statement(s) with unreadable dates skipped, their rows are "
                            "not in the database (stmt 1/1 of batch " +
                                std::to_string(at) + "/3)")
            << label;
        // The skipped statement was the whole batch, so that batch has nothing to commit.
        EXPECT_EQ(im.count("commit"), 2) << label;
        EXPECT_NE(std::find(im.progress.begin(), im.progress.end(),
                            std::pair<int, std::string>{at * 100 / 3, "Skipped bad datetime row in batch " +
                                                                          std::to_string(at) + "/3, stmt 1/1 (241): " +
                                                                          bad}),
                  im.progress.end())
            << label;
      } else {
        const std::string head = "MS SQL import failed in batch " + std::to_string(at) + "/3: ";
        EXPECT_EQ(im.error.rfind(head, 0), 0u) << im.error;
        EXPECT_NE(im.error.find("(" + std::to_string(c.native) + ")"), std::string::npos) << im.error;
        EXPECT_TRUE(im.error.ends_with("; sql: " + bad)) << im.error;
        // The batches before it stay committed; nothing after it is sent.
        EXPECT_EQ(im.count("commit"), at - 1) << label;
        // Only the failing batch is rolled back; with the error at batch 3 there are two commits
        // before it.
        EXPECT_EQ(im.count("rollback"), 1) << label;
      }
    }
}

// An IDENTITY_INSERT batch the server cannot run, at each position: skipped, the rest imported,
// and the import fails naming it.
TEST(MssqlImport, IdentityInsertSkipAtEachPositionIsAFailure) {
  for (long native : {8106L, 1088L})
    for (int at = 1; at <= 3; ++at) {
      Import im;
      auto& s = *im.f.server;
      expect_session(s);
      std::string script;
      for (int k = 1; k <= 3; ++k) {
        // The error codes are the ones that stop a plain INSERT batch. What makes the import skip
        // the batch here is the SET IDENTITY_INSERT in its text.
        const std::string batch = k == at ? "SET IDENTITY_INSERT [dbo].[t] ON;\nINSERT INTO t VALUES (" +
                                                std::to_string(k) + ");\nSET IDENTITY_INSERT [dbo].[t] OFF;"
                                          : "INSERT INTO t VALUES (" + std::to_string(k) + ")";
        auto& st = s.expect(batch);
        if (k == at)
          st.fails(sql_error("42000", native, "Cannot perform SET operation."));
        else
          st.no_rows();
        script += batch + "\nGO\n";
      }
      im.run(script);
      const std::string label = std::to_string(native) + " at " + std::to_string(at);
      EXPECT_TRUE(s.problems().empty()) << label << ": " << s.problems().front();
      EXPECT_EQ(im.count("commit"), 2) << label;
      EXPECT_EQ(im.error, "MS SQL import incomplete: 1 batch(es) skipped, their rows are not in the database (batches " +
                              std::to_string(at) + "/3)")
          << label;
    }
}

TEST(MssqlImport, IdentityInsertBatchesThatCannotRunAreSkippedAndCounted) {
  const std::string script =
      "set identity_insert [dbo].[a] ON;\nINSERT INTO [dbo].[a] ([id]) VALUES\n(1);\nSET IDENTITY_INSERT [dbo].[a] OFF;\n"
      "GO\nINSERT INTO t VALUES (2)\nGO\nSET IDENTITY_INSERT [dbo].[gone] ON;\nGO\n";
  // The first batch writes the SET in lower case and the third consists of nothing else; both have
  // to be recognised. The final error counts the two and lists their positions.
  Import im;
  expect_session(*im.f.server);
  im.f.server->expect(
          "set identity_insert [dbo].[a] ON;\nINSERT INTO [dbo].[a] ([id]) VALUES\n(1);\nSET IDENTITY_INSERT [dbo].[a] OFF;")
      .fails(sql_error("42000", 8106, "Table 'dbo.a' does not have the identity property. Cannot perform SET operation."));
  im.f.server->expect("INSERT INTO t VALUES (2)").no_rows();
  im.f.server->expect("SET IDENTITY_INSERT [dbo].[gone] ON;")
      .fails(sql_error("42S02", 1088, "Cannot find the object \"dbo.gone\" because it does not exist."));
  im.run(script);
  EXPECT_TRUE(im.f.server->problems().empty()) << im.f.server->problems().front();
  // The rest of the script went in, and the import still fails: rows are missing.
  EXPECT_EQ(im.count("commit"), 1);
  EXPECT_EQ(im.error, "MS SQL import incomplete: 2 batch(es) skipped, their rows are not in the database (batches 1/3, 3/3)");
  auto has = [&im](int p, const std::string& m) {
    return std::find(im.progress.begin(), im.progress.end(), std::pair<int, std::string>{p, m}) != im.progress.end();
  };
  // Each code has its own message: 8106 speaks of an invalid IDENTITY_INSERT, 1088 of a missing
  // table, with the server's text added.
  EXPECT_TRUE(has(33, "Skipped invalid IDENTITY_INSERT in batch 1/3"));
  EXPECT_TRUE(im.progress.back().second.rfind("Skipped IDENTITY_INSERT for missing table in batch 3/3: [42S02]", 0) == 0)
      << im.progress.back().second;
  // The closing line must not appear when rows are missing, so the skip of batch 3 stays the last
  // thing told.
  EXPECT_FALSE(has(100, "MS SQL import done (ODBC)"));
}

// Schema and table are bound, not pasted into the text. A null schema, for a table written without
// one, falls back to the default schema of the connection.
const char* kColumnsQuery =
    "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = COALESCE(?, SCHEMA_NAME()) "
    "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

odbc::OdbcError bad_date() {
  return sql_error("22007", 241, "Conversion failed when converting date and/or time from character string.");
}

// A rejected date: the table's columns are read once (bound names), the date column's literal is
// rewritten and the text column's date-like text is not; the next try reads the batch as dmy and
// the session goes back to ymd after it; the last try goes statement by statement with blanks in
// date columns made NULL.
TEST(MssqlImport, DateRepairsTouchOnlyDateColumns) {
  // Day 31 cannot be a month, so the first date has one reading only. The s column carries a
  // date-like text and a blank, to show that repairs go by column type and not by how a value
  // looks.
  const std::string batch =
      "INSERT INTO [dbo].[t] ([d], [s], [e]) VALUES ('31.12.2020', N'04.03.2021 is text', N''),\n"
      "('01.02.2021', N'', '')";
  // The form with a T is read the same way under any DATEFORMAT, so the rewritten dates also
  // survive the dmy try. Blanks are still left alone at this stage.
  const std::string normalized =
      "INSERT INTO [dbo].[t] ([d], [s], [e]) VALUES ('2020-12-31T00:00:00', N'04.03.2021 is text', N''),\n"
      "('2021-02-01T00:00:00', N'', '')";
  // Blanks become NULL in the datetime column e, with or without the N prefix; the blank in the
  // text column s stays a blank.
  const std::string nulled =
      "INSERT INTO [dbo].[t] ([d], [s], [e]) VALUES ('2020-12-31T00:00:00', N'04.03.2021 is text', NULL),\n"
      "('2021-02-01T00:00:00', N'', NULL)";
  const std::string second = "INSERT INTO [dbo].[t] ([d]) VALUES ('04.03.2021')";
  // How far the repairs have to go before one works; with the last value none does. The order
  // matters because the value is also the index into the ok messages below.
  enum Goes { normalised, dmy, nullified, skipped };
  for (Goes goes : {normalised, dmy, nullified, skipped}) {
    Import im;
    auto& s = *im.f.server;
    expect_session(s);
    s.expect(batch).fails(bad_date());
    s.expect(kColumnsQuery, std::vector<odbc::Value>{std::string("dbo"), std::string("t")})
        .rows({{std::string("d"), std::string("date")},
               {std::string("s"), std::string("nvarchar")},
               {std::string("e"), std::string("datetime")}});
    auto& first = s.expect(normalized);
    if (goes == normalised) {
      first.no_rows();
    } else {
      first.fails(bad_date());
      // The dmy try builds on the rewritten text, not on the original batch.
      auto& as_dmy = s.expect("SET DATEFORMAT dmy;\n" + normalized);
      s.expect("SET DATEFORMAT ymd").no_rows();
      if (goes == dmy) {
        as_dmy.no_rows();
      } else {
        as_dmy.fails(bad_date());
        // The batch is one statement: its replay.
        s.expect(batch).fails(bad_date());
        s.expect(normalized).fails(bad_date());
        // In the replay the format is set by a statement of its own, so it covers both the
        // rewritten statement and the one with NULLs.
        s.expect("SET DATEFORMAT dmy").no_rows();
        s.expect(normalized).fails(bad_date());
        auto& last = s.expect(nulled);
        if (goes == nullified)
          last.no_rows();
        else
          last.fails(bad_date());
        // Sent whether the last try worked or not, so the next batch finds the session as it
        // expects it.
        s.expect("SET DATEFORMAT ymd").no_rows();
      }
    }
    // A second batch on the same table: its columns are not read again.
    s.expect(second).fails(bad_date());
    // Day comes first in the dotted form: 04.03.2021 is 4 March.
    s.expect("INSERT INTO [dbo].[t] ([d]) VALUES ('2021-03-04T00:00:00')").no_rows();
    im.run(batch + "\nGO\n" + second + "\nGO\n");
    const std::string label = std::to_string(goes);
    EXPECT_TRUE(s.problems().empty()) << label << ": " << s.problems().front();
    // One lookup for two batches shows that the columns are remembered for the table, even when
    // the first batch ended in a skip.
    EXPECT_EQ(im.count("execute " + std::string(kColumnsQuery)), 1) << label;
    const char* ok[] = {"MS SQL import (ODBC) batch 1/2 OK (normalized datetime literals)",
                        "MS SQL import (ODBC) batch 1/2 OK (DATEFORMAT dmy)",
                        "MS SQL import (ODBC) batch 1/2 OK (statement fallback)",
                        "MS SQL import (ODBC) batch 1/2 OK (statement fallback)"};
    EXPECT_NE(std::find(im.progress.begin(), im.progress.end(), std::pair<int, std::string>{50, ok[goes]}),
              im.progress.end())
        << label;
    if (goes == skipped) {
      EXPECT_EQ(im.error, "MS SQL import incomplete: 1 statement(s) with unreadable dates skipped, their rows are not "
                          "in the database (stmt 1/1 of batch 1/2)");
      EXPECT_EQ(im.count("commit"), 1);
    } else {
      EXPECT_EQ(im.error, "") << label;
      EXPECT_EQ(im.count("commit"), 2) << label;
    }
  }
}

// A batch whose other rows hold ISO dates for a datetime column is never read as dmy: those
// dates would go in with day and month swapped. The row that cannot be read is skipped and counted.
TEST(MssqlImport, NoDmyRetryWhereItWouldSwapIsoDates) {
  // Under dmy a datetime column would take 2021-03-04 as 3 April. The other literal has a
  // one-digit day and month and is not rewritten, so no normalized text is tried before the
  // replay.
  const std::string batch = "INSERT INTO [dbo].[t] ([d]) VALUES ('2021-03-04'), ('4.3.2021')";
  Import im;
  auto& s = *im.f.server;
  expect_session(s);
  s.expect(batch).fails(bad_date());
  s.expect(kColumnsQuery, std::vector<odbc::Value>{std::string("dbo"), std::string("t")})
      .rows({{std::string("d"), std::string("datetime")}});
  // The replay starts from a known format and, unlike in the test above, stays in ymd.
  s.expect("SET DATEFORMAT ymd").no_rows();
  s.expect(batch).fails(bad_date());
  im.run(batch + "\nGO\n");
  EXPECT_TRUE(s.problems().empty()) << s.problems().front();
  EXPECT_EQ(im.count("execute SET DATEFORMAT dmy"), 0);
  // The dmy setting can also be the first line of a longer batch, which the exact count above
  // would miss, so each log line is searched.
  for (const auto& line : s.log()) EXPECT_EQ(line.find("SET DATEFORMAT dmy"), std::string::npos) << line;
  EXPECT_EQ(im.count("commit"), 0);
  EXPECT_EQ(im.error, "MS SQL import incomplete: 1 statement(s) with unreadable dates skipped, their rows are not in "
                      "the database (stmt 1/1 of batch 1/1)");
}

TEST(MssqlImport, BatchTooLargeForMemoryRunsStatementByStatement) {
  const auto memory = [] { return sql_error("42000", 701, "There is insufficient system memory in resource pool 'default'."); };
  // The semicolon inside the N'a;b' literal must not cut. The pieces are sent without the
  // semicolons that separated them.
  const std::string batch = "INSERT INTO t VALUES (N'a;b');\nINSERT INTO t VALUES (2);\nINSERT INTO t VALUES (3)";
  struct Case {
    int failing;  // the statement that fails in the replay (0: none)
    std::string error;
  };
  const Case cases[] = {
      {0, ""},
      {2, "MS SQL import failed in batch 1/1, stmt 2/3: [23000] [Microsoft][ODBC Driver 18 for SQL Server][SQL Server]"
          "Violation of PRIMARY KEY (2627); sql: INSERT INTO t VALUES (2)"},
  };
  // A link drop during the replay ends the import with the batch's own message.
  {
    Import im;
    expect_session(*im.f.server);
    im.f.server->expect(batch).fails(memory());
    im.f.server->expect("INSERT INTO t VALUES (N'a;b')").no_rows();
    // The first statement is already committed here, so reconnecting and repeating the whole batch
    // would insert its row twice. The import ends instead, with no new connection scripted.
    im.f.server->expect("INSERT INTO t VALUES (2)").fails(sql_error("08S01", 10054, "Communication link failure"));
    im.run(batch + "\nGO\n");
    EXPECT_EQ(im.error, "MS SQL import failed in batch 1/1: [08S01] [Microsoft][ODBC Driver 18 for SQL Server][SQL "
                        "Server]Communication link failure (10054); sql: INSERT INTO t VALUES (N'a;b'); INSERT INTO t "
                        "VALUES (2); INSERT INTO t VALUES (3)");
    EXPECT_EQ(im.count("commit"), 1);
  }
  for (const auto& c : cases) {
    Import im;
    expect_session(*im.f.server);
    im.f.server->expect(batch).fails(memory());
    const char* statements[] = {"INSERT INTO t VALUES (N'a;b')", "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)"};
    for (int j = 1; j <= 3; ++j) {
      auto& st = im.f.server->expect(statements[j - 1]);
      if (j == c.failing) {
        st.fails(sql_error("23000", 2627, "Violation of PRIMARY KEY"));
        // Nothing after the failing statement may be sent, so nothing more is scripted.
        break;
      }
      st.no_rows();
    }
    im.run(batch + "\nGO\n");
    EXPECT_EQ(im.error, c.error);
    EXPECT_TRUE(im.f.server->problems().empty()) << im.f.server->problems().front();
    // The failed batch was rolled back whole before its statements ran: each goes in once.
    EXPECT_EQ(im.count("commit"), c.failing ? c.failing - 1 : 3);
    if (!c.failing) {
      // The last entry is the closing message, so the batch's own line is the one before it.
      EXPECT_EQ(im.progress[im.progress.size() - 2].second, "MS SQL import (ODBC) batch 1/1 OK (701 fallback)");
    }
  }
}

TEST(MssqlImport, LateErrorOfABatchIsAFailure) {
  Import im;
  expect_session(*im.f.server);
  // Execute itself succeeds and the error comes with the later results. The import has to read
  // them all before it commits, or a failed batch would be committed and reported as done.
  im.f.server->expect("INSERT INTO t VALUES (1)").no_rows().late_error(sql_error("23000", 2627, "Violation of PRIMARY KEY"));
  im.run(kThree);
  EXPECT_NE(im.error.find("batch 1/3"), std::string::npos) << im.error;
  EXPECT_NE(im.error.find("(2627)"), std::string::npos) << im.error;
  EXPECT_EQ(im.count("commit"), 0);
}

TEST(MssqlImport, LinkDropsRepeatOnlyTheUncommittedBatch) {
  const auto drop = [] { return sql_error("08S01", 10054, "Communication link failure"); };
  struct Case {
    int drops;  // failures of batch 2 before it works (4: never)
    std::vector<double> sleeps;
    bool ok;
  };
  // The wait grows by two seconds with each reconnect: 2, 4, 6. After the third reconnect the
  // batch has had four attempts and the import gives up.
  const Case cases[] = {{1, {2}, true}, {2, {2, 4}, true}, {4, {2, 4, 6}, false}};
  for (const auto& c : cases) {
    Import im;
    auto& s = *im.f.server;
    expect_session(s);
    s.expect("INSERT INTO t VALUES (1)").no_rows();
    const int attempts = std::min(c.drops, 4);
    for (int k = 0; k < attempts; ++k) {
      // The first attempt uses the connection that is already open; each later one opens a new
      // session, which needs its settings again.
      if (k > 0) expect_session(s);
      s.expect("INSERT INTO t VALUES (2)").fails(drop());
    }
    if (c.ok) {
      expect_session(s);
      s.expect("INSERT INTO t VALUES (2)").no_rows();
      s.expect("INSERT INTO t VALUES (3)").no_rows();
    }
    im.run(kThree);
    // The clock is the fake one, so the waits are recorded and take no real time.
    EXPECT_EQ(im.f.clock->sleeps, c.sleeps) << c.drops;
    EXPECT_TRUE(s.problems().empty()) << c.drops << ": " << s.problems().front();
    // Batch 1 ran once: the repeat starts at the batch that did not commit.
    EXPECT_EQ(im.count("execute INSERT INTO t VALUES (1)"), 1);
    if (c.ok) {
      EXPECT_EQ(im.error, "");
      EXPECT_EQ(im.count("commit"), 3);
      EXPECT_NE(std::find(im.progress.begin(), im.progress.end(),
                          std::pair<int, std::string>{66, "MS SQL import (ODBC) batch 2/3 OK (reconnect)"}),
                im.progress.end());
    } else {
      EXPECT_NE(im.error.find("MS SQL import failed in batch 2/3: "), std::string::npos) << im.error;
      EXPECT_NE(im.error.find("(10054)"), std::string::npos);
      EXPECT_EQ(im.count("commit"), 1);
      EXPECT_NE(std::find(im.progress.begin(), im.progress.end(),
                          std::pair<int, std::string>{33, "MS SQL import (ODBC) batch 2/3: reconnect 3/3 after link drop"}),
                im.progress.end());
    }
  }
}

// When the link drops during a commit, the client cannot know whether the server carried it out,
// and a repeat could insert the rows twice. The error is the same 08S01 that leads to a reconnect
// during execute, but here it must end the import with no wait and no second try.
TEST(MssqlImport, AFailedCommitIsNeverRepeated) {
  Import im;
  expect_session(*im.f.server);
  im.f.server->expect("INSERT INTO t VALUES (1)").no_rows();
  im.f.server->expect("INSERT INTO t VALUES (2)").no_rows();
  // Commits are counted from 1, so batch 1 goes in and the commit of batch 2 fails.
  im.f.server->failing_commit = 2;
  im.f.server->commit_error = sql_error("08S01", 10054, "Communication link failure");
  im.run(kThree);
  EXPECT_NE(im.error.find("MS SQL import failed in batch 2/3: the commit failed"), std::string::npos) << im.error;
  EXPECT_TRUE(im.f.clock->sleeps.empty());
  EXPECT_EQ(im.count("execute INSERT INTO t VALUES (2)"), 1);
  EXPECT_EQ(im.count("execute INSERT INTO t VALUES (3)"), 0);
  EXPECT_TRUE(im.f.server->problems().empty()) << im.f.server->problems().front();
}

TEST(MssqlImport, StopBetweenBatches) {
  Import im;
  expect_session(*im.f.server);
  im.f.server->expect("INSERT INTO t VALUES (1)").no_rows();
  im.f.server->expect("INSERT INTO t VALUES (2)").no_rows();
  // The size is tested first because the import may ask before it has reported any progress, and
  // back() on an empty vector is undefined. The answer turns true once batch 2 is reported as
  // done, which is after its commit, so both commits stand.
  im.cancel = [&im] { return im.progress.size() > 0 && im.progress.back().second == "MS SQL import (ODBC) batch 2/3 OK"; };
  im.run(kThree);
  EXPECT_EQ(im.error, "CANCELLED");
  EXPECT_EQ(im.count("commit"), 2);
  EXPECT_EQ(im.count("execute INSERT INTO t VALUES (3)"), 0);
  EXPECT_EQ(im.f.server->log().back(), "close");
}

TEST(MssqlImport, UseLinesRunWithoutForceDatabase) {
  Import im;
  expect_session(*im.f.server);
  // The USE line stays in the batch and reaches the server together with the SELECT.
  im.f.server->expect("USE [other];\nSELECT 1").no_rows();
  im.run("USE [other];\nSELECT 1\nGO\n", false);
  EXPECT_EQ(im.error, "");
  EXPECT_TRUE(im.f.server->problems().empty()) << im.f.server->problems().front();
}

}  // namespace
}  // namespace brenmoor::testing
