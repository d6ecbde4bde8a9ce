// The direct copy between two SQL Servers, both scripted: the source answers its catalogue and rows
// by rule, the target records every statement and parameter array it receives.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_engines/mssql/mssql_copy_fake.h"
#include "db_engines/preflight.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
using odbc::Value;
using namespace copy_fake;

// Two separate fake servers, each with its own log, so a test can check what one side saw without
// the other's statements mixed in. The progress list gathers every report of the run in order.
struct Copy {
  MssqlFake source, target;
  std::vector<std::pair<int, std::string>> progress;

  // The source record says db1, so another host keeps the comparison of the two records from
  // taking them for one server; the copy then has to ask the target who it is.
  Credentials target_creds() const {
    Credentials c = mssql_creds();
    c.host = "db2";
    return c;
  }
  // An empty cancel function means the copy is not asked to stop. Errors pass straight through,
  // and the progress gathered up to then stays readable afterwards.
  void run(const std::string& src_db, const std::string& tgt_db, const CancelFn& cancel = {}) {
    auto src = source.adapter();
    const auto tgt = target.adapter(target_creds());
    src.copy_database_to(
        src_db, tgt, tgt_db, [this](int p, const std::string& m) { progress.emplace_back(p, m); }, cancel);
  }
};

// These texts carry the "execute " prefix of the fake's log because they are compared with what
// work() returns.
const std::string kDrop1 =
    "execute IF DB_ID(N'shop_copy') IS NOT NULL ALTER DATABASE [shop_copy] SET SINGLE_USER "
    "WITH ROLLBACK IMMEDIATE";
const std::string kDrop2 = "execute IF DB_ID(N'shop_copy') IS NOT NULL DROP DATABASE [shop_copy]";
const std::string kCreate = "execute IF DB_ID(N'shop_copy') IS NULL CREATE DATABASE [shop_copy]";
// The log line shows the statement without its bound value, so this constant serves for any target
// name.
const std::string kOnline = "execute SELECT state_desc FROM sys.databases WHERE name = ?";
// Server name, database id and creation time are the same three facts the source gives about
// itself. The question has to come before the first ALTER, since a match means the copy would drop
// its own source.
const std::string kTargetIdentity =
    "execute SELECT CONVERT(nvarchar(256), SERVERPROPERTY('ServerName')), d.database_id, "
    "CONVERT(varchar(23), d.create_date, 126) FROM sys.databases d WHERE d.name = ?";

// Each table takes a different path: plain rows, no rows, no columns, special columns, and nothing
// but computed or rowversion columns. The rows follow the select list and not the column list, so
// those of items hold four values for six columns: total and ver are left out.
Source shop() {
  Source s;
  s.tables = {
      {"Sales",
       "Order Lines",
       {col("line_no", "int", "NO", null, n(10), n(0)), col("amount", "decimal", "YES", null, n(12), n(2)),
        col("at", "datetime2", "YES", null, null, n(7))},
       {{n(1), t("12.50"), t("2024-01-02 03:04:05.1234567")}, {n(2), null, null}}},
      {"Sales", "empty", {col("x", "nvarchar", "YES", n(-1))}, {}},
      {"dbo", "ghost", {}, {}},
      {"dbo",
       "items",
       {col("id", "int", "NO", null, n(10), n(0), 1), col("name", "nvarchar", "YES", n(50)),
        col("photo", "varbinary", "YES", n(-1)), col("total", "int", "NO", null, n(10), n(0), 0, 1),
        col("ver", "timestamp", "NO"), col("place", "geography", "YES")},
       {{n(1), t("zażółć 😀"), Value(odbc::Bytes{0x00, 0xff, 0x0a}), Value(odbc::Bytes{0xe6, 0x10})},
        {n(2), null, null, null},
        {n(3), t("O'Brien\nGO\n"), Value(odbc::Bytes{}), null}}},
      {"dbo",
       "only_computed",
       {col("c", "int", "YES", null, n(10), n(0), 0, 1), col("v", "rowversion", "NO")},
       {}},
  };
  return s;
}

TEST(MssqlDirectCopy, TargetReceivesTablesAndRowsAsTheSourceHasThem) {
  Copy c;
  const Source src = shop();
  serve_source(*c.source.server, src);
  // No identity is given, so the target's identity query returns no row, as for a database that
  // does not exist yet.
  serve_target(*c.target.server);

  c.run("shop", "shop_copy");

  EXPECT_TRUE(c.source.server->problems().empty());
  EXPECT_TRUE(c.target.server->problems().empty());
  // The whole sequence is compared, so order counts as much as content. One batch shows as two
  // lines, an executemany with its row count and an execute of the same text. SET DATEFORMAT comes
  // before any table because dates travel as text, and the login's language must not decide how
  // they are read.
  const std::vector<std::string> want = {
      kTargetIdentity, kDrop1, kDrop2, kCreate, kOnline, "execute SET DATEFORMAT ymd",
      // Sales.Order Lines: the schema made when missing, then the table, then its one batch
      "execute IF SCHEMA_ID(N'Sales') IS NULL EXEC(N'CREATE SCHEMA [Sales]')", "commit",
      "execute IF OBJECT_ID(N'[Sales].[Order Lines]', N'U') IS NULL\nBEGIN\n    CREATE TABLE [Sales].[Order "
      "Lines] (\n"
      "        [line_no] int NOT NULL,\n        [amount] decimal(12,2) NULL,\n        [at] datetime2(7) "
      "NULL\n    );\nEND",
      "commit",
      "executemany INSERT INTO [Sales].[Order Lines] ([line_no], [amount], [at]) VALUES (?, ?, ?) x2",
      "execute INSERT INTO [Sales].[Order Lines] ([line_no], [amount], [at]) VALUES (?, ?, ?)", "commit",
      "execute SELECT COUNT_BIG(*) FROM [Sales].[Order Lines]", "commit",
      // Sales.empty: created, read once, nothing inserted
      "execute IF SCHEMA_ID(N'Sales') IS NULL EXEC(N'CREATE SCHEMA [Sales]')", "commit",
      "execute IF OBJECT_ID(N'[Sales].[empty]', N'U') IS NULL\nBEGIN\n    CREATE TABLE [Sales].[empty] (\n"
      "        [x] nvarchar(max) NULL\n    );\nEND",
      "commit", "execute SELECT COUNT_BIG(*) FROM [Sales].[empty]", "commit",
      // dbo.ghost has no columns: nothing. dbo.items: identity inserts around the batch; the
      // computed column declared NULL and, like the rowversion one, given no values
      "execute IF OBJECT_ID(N'[dbo].[items]', N'U') IS NULL\nBEGIN\n    CREATE TABLE [dbo].[items] (\n"
      "        [id] int IDENTITY(1,1) NOT NULL,\n        [name] nvarchar(50) NULL,\n        [photo] "
      "varbinary(max) NULL,\n"
      "        [total] int NULL,\n        [ver] timestamp NOT NULL,\n        [place] geography NULL\n    "
      ");\nEND",
      "commit", "execute SET IDENTITY_INSERT [dbo].[items] ON",
      "executemany INSERT INTO [dbo].[items] ([id], [name], [photo], [place]) VALUES (?, ?, CAST(? AS "
      "varbinary(max)), CAST(? AS geography)) x3",
      "execute INSERT INTO [dbo].[items] ([id], [name], [photo], [place]) VALUES (?, ?, CAST(? AS "
      "varbinary(max)), CAST(? AS geography))",
      "execute SET IDENTITY_INSERT [dbo].[items] OFF", "commit",
      "execute SELECT COUNT_BIG(*) FROM [dbo].[items]", "commit",
      // dbo.only_computed: created, never read
      "execute IF OBJECT_ID(N'[dbo].[only_computed]', N'U') IS NULL\nBEGIN\n    CREATE TABLE "
      "[dbo].[only_computed] (\n"
      "        [c] int NULL,\n        [v] rowversion NOT NULL\n    );\nEND",
      "commit"};
  EXPECT_EQ(work(*c.target.server), want);

  // Values go across exactly as fetched: Unicode, bytes (empty too), NULLs, decimal and date texts.
  const auto arrays = c.target.server->param_arrays();
  // Five tables give two arrays: just Order Lines and items have rows to insert. That is why the
  // second array is compared with table 3 of the source.
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(arrays[0].rows, src.tables[0].rows);
  EXPECT_EQ(arrays[1].rows, src.tables[3].rows);

  // The source: one snapshot, the catalogue read whole before the target was touched, computed
  // and rowversion columns never selected, the geography column in its binary form.
  const auto src_work = work(*c.source.server);
  // Data reads start with a bracketed column or a CAST, which keeps the identity and catalogue
  // queries out of this list. The tables ghost and only_computed must not appear in it, since they
  // have no column to read.
  std::vector<std::string> selects;
  for (const auto& l : src_work)
    if (starts(l, "execute SELECT [") || starts(l, "execute SELECT CAST")) selects.push_back(l);
  EXPECT_EQ(selects,
            (std::vector<std::string>{
                "execute SELECT [line_no], [amount], [at] FROM [Sales].[Order Lines]",
                "execute SELECT [x] FROM [Sales].[empty]",
                "execute SELECT [id], [name], [photo], CAST([place] AS varbinary(max)) FROM [dbo].[items]"}));
  ASSERT_GE(src_work.size(), 3u);
  // Entry 0 is the identity query, which opens a transaction. It has to end before the next line,
  // because SQL Server does not let a transaction begun at another isolation level change to
  // SNAPSHOT.
  EXPECT_EQ(src_work[1], "rollback");
  // SNAPSHOT is chosen because the fourth identity value of the source is 1; with 0 the copy uses
  // REPEATABLE READ.
  EXPECT_EQ(src_work[2], "execute SET TRANSACTION ISOLATION LEVEL SNAPSHOT");
  EXPECT_EQ(src_work.back(), "rollback");  // read only: never committed
  const auto src_log = c.source.server->log();
  EXPECT_EQ(src_log.back(), "close");

  // Each of the five tables is worth 20 percent, reported once at its start and again with OK. A
  // table without a column to copy gets no OK line but still counts: ghost starts at 40 and items
  // at 60. As the last table is such a one, the list ends at 80.
  const std::vector<std::pair<int, std::string>> want_progress = {
      {0, "MS SQL direct copy: Sales.Order Lines"}, {20, "MS SQL direct copy: Sales.Order Lines OK"},
      {20, "MS SQL direct copy: Sales.empty"},      {40, "MS SQL direct copy: Sales.empty OK"},
      {40, "MS SQL direct copy: dbo.ghost"},        {60, "MS SQL direct copy: dbo.items"},
      {80, "MS SQL direct copy: dbo.items OK"},     {80, "MS SQL direct copy: dbo.only_computed"}};
  EXPECT_EQ(c.progress, want_progress);
  // Every session closed; the data session with a 300 s statement limit.
  const auto tlog = c.target.server->log();
  // The four sessions are the identity question, the drop, the create with its polls, and the data
  // session.
  EXPECT_EQ(std::count(tlog.begin(), tlog.end(), "close"), 4);
  EXPECT_NE(std::find(tlog.begin(), tlog.end(), "query timeout 300"), tlog.end());
}

// Sizes on and just past the limit show that no empty batch follows a full one: 1000 rows give one
// batch, 1001 give a second of a single row.
TEST(MssqlDirectCopy, BatchesOfAThousandRowsEachCommitted) {
  struct Case {
    std::size_t rows;
    std::vector<std::size_t> batches;
  } cases[] = {{1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rows);
    Copy c;
    Source src;
    // The fourth identity value is the snapshot flag. Clearing it leads to the REPEATABLE READ
    // statement checked at the end of the loop.
    src.identity[3] = n(0);  // no snapshot reads in this database
    std::vector<odbc::Row> rows;
    for (std::size_t i = 0; i < k.rows; ++i) rows.push_back({n(static_cast<long long>(i + 1))});
    // The column is an identity column, so explicit ids are accepted just while IDENTITY_INSERT is
    // on for the table.
    src.tables = {{"dbo", "big", {col("id", "bigint", "NO", null, n(19), n(0), 1)}, rows}};
    serve_source(*c.source.server, src);
    serve_target(*c.target.server);
    c.run("shop", "shop_copy");

    std::vector<std::size_t> sizes;
    for (const auto& a : c.target.server->param_arrays()) sizes.push_back(a.rows.size());
    EXPECT_EQ(sizes, k.batches);
    // For 2500 rows this holds three ON, three OFF and five commits. A dbo table gets no schema
    // statement and so no commit for one.
    const auto w = work(*c.target.server);
    EXPECT_EQ(std::count(w.begin(), w.end(), "execute SET IDENTITY_INSERT [dbo].[big] ON"),
              static_cast<long>(k.batches.size()));
    EXPECT_EQ(std::count(w.begin(), w.end(), "execute SET IDENTITY_INSERT [dbo].[big] OFF"),
              static_cast<long>(k.batches.size()));
    // create table, each batch, the count
    EXPECT_EQ(std::count(w.begin(), w.end(), "commit"), static_cast<long>(k.batches.size() + 2));
    const auto s = work(*c.source.server);
    EXPECT_NE(std::find(s.begin(), s.end(), "execute SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"),
              s.end());
    // A single table goes from 0 straight to 100, however many batches it took.
    EXPECT_EQ(c.progress.back(), (std::pair<int, std::string>{100, "MS SQL direct copy: dbo.big OK"}));
  }
}

// The schema Q'x and the table a]b need different quoting by place. As identifiers they become
// [Q'x] and [a]]b]; where that identifier sits inside an N'...' literal, as in OBJECT_ID, its
// quote is doubled on top: [Q''x].[a]]b].
TEST(MssqlDirectCopy, NamesWithQuotesAndBracketsAddressTheirOwnObjects) {
  Copy c;
  Source src;
  // The upper-case DBO is there for the schema check below: it has to be recognised as the
  // built-in schema although the case differs.
  src.tables = {{"Q'x", "a]b", {col("it's", "int")}, {{n(1)}}}, {"DBO", "plain", {col("id", "int")}, {}}};
  serve_source(*c.source.server, src);
  serve_target(*c.target.server);
  c.run("shop", "it's]db");
  const auto w = work(*c.target.server);
  const std::vector<std::string> want_head = {
      "execute SELECT CONVERT(nvarchar(256), SERVERPROPERTY('ServerName')), d.database_id, "
      "CONVERT(varchar(23), d.create_date, 126) FROM sys.databases d WHERE d.name = ?",
      "execute IF DB_ID(N'it''s]db') IS NOT NULL ALTER DATABASE [it's]]db] SET SINGLE_USER WITH ROLLBACK "
      "IMMEDIATE",
      "execute IF DB_ID(N'it''s]db') IS NOT NULL DROP DATABASE [it's]]db]",
      "execute IF DB_ID(N'it''s]db') IS NULL CREATE DATABASE [it's]]db]",
      kOnline,
      "execute SET DATEFORMAT ymd",
      "execute IF SCHEMA_ID(N'Q''x') IS NULL EXEC(N'CREATE SCHEMA [Q''x]')",
      "commit",
      "execute IF OBJECT_ID(N'[Q''x].[a]]b]', N'U') IS NULL\nBEGIN\n    CREATE TABLE [Q'x].[a]]b] (\n"
      "        [it's] int NULL\n    );\nEND",
      "commit",
      "executemany INSERT INTO [Q'x].[a]]b] ([it's]) VALUES (?) x1"};
  ASSERT_GE(w.size(), want_head.size());
  // The comparison stops at the first batch; the size check before it keeps the end iterator
  // inside the log.
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + static_cast<long>(want_head.size())), want_head);
  // dbo in any case gets no schema statement
  for (const auto& l : w) EXPECT_EQ(l.find("SCHEMA_ID(N'DBO')"), std::string::npos) << l;
  // Progress messages carry the plain names, without the quoting used in statements.
  EXPECT_EQ(c.progress.front().second, "MS SQL direct copy: Q'x.a]b");
}

// Having no tables is not an error: the target is still dropped and created anew, so whatever it
// held before is gone.
TEST(MssqlDirectCopy, ASourceWithoutTablesGivesAnEmptyTarget) {
  Copy c;
  serve_source(*c.source.server, Source{});
  serve_target(*c.target.server);
  c.run("shop", "shop_copy");
  EXPECT_EQ(work(*c.target.server), (std::vector<std::string>{kTargetIdentity, kDrop1, kDrop2, kCreate,
                                                              kOnline, "execute SET DATEFORMAT ymd"}));
  EXPECT_TRUE(c.progress.empty());
}

TEST(MssqlDirectCopy, RefusedBeforeTheTargetIsTouched) {
  struct Case {
    // Also used further down to choose the source's credentials, so the text of the loopback case
    // has to stay the same in both places.
    std::string what;
    Credentials target;
    std::string source_db, target_db;
    std::optional<odbc::Row> target_identity;  // what the target says of the database it would drop
    // The message has to begin with this. An empty text matches any message, so for the protected
    // target just the exception type is checked.
    std::string error_start;
    bool source_read;  // the source was connected to
  };
  Credentials same = mssql_creds();
  Credentials loop_a = mssql_creds(), loop_b = mssql_creds();
  loop_a.host = "localhost";
  loop_b.host = "127.0.0.1";
  loop_b.port = 0;  // the default port
  Credentials other = mssql_creds();
  // Here the records give no hint, so the refusal has to come from what the servers answer.
  other.host = "10.0.0.9";  // another name of the same server
  // These equal the first three values of the default Source identity; the snapshot flag is not
  // part of the target's answer.
  const odbc::Row source_itself = {t("SQLA"), n(7), t("2024-03-01T10:00:00.000")};
  const Case cases[] = {
      {"same record and name", same, "shop", "shop", std::nullopt,
       "MS SQL direct copy: refused: the target database [shop] is the source database itself.", false},
      {"same server, name in another case", same, "shop", "SHOP", std::nullopt, "MS SQL direct copy: refused",
       false},
      {"two loopback names of one server", loop_b, "shop", "shop", std::nullopt,
       "MS SQL direct copy: refused", false},
      {"protected target", other, "shop", "master", std::nullopt, "", false},
      {"the target server says it is the source", other, "shop", "shop", source_itself,
       "MS SQL direct copy: refused: the target database [shop] is the source database itself.", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MssqlFake source, target;
    serve_source(*source.server, shop());
    serve_target(*target.server, k.target_identity);
    auto src = source.adapter(k.what == "two loopback names of one server" ? loop_a : mssql_creds());
    try {
      // Neither a progress nor a cancel function is passed, so the refusal must not depend on
      // having them.
      src.copy_database_to(k.source_db, target.adapter(k.target), k.target_db);
      ADD_FAILURE() << "not refused";
    } catch (const PreflightError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(k.error_start, 0), 0u) << e.what();
    }
    // The first four refusals need nothing but the records and names. The last needs the source's
    // own identity to compare with, so there the source has been connected to.
    EXPECT_EQ(source.server->connects().empty(), !k.source_read);
    // The target may have been asked for its identity, so its work can hold a line; what must be
    // absent is the drop and the create.
    for (const auto& l : work(*target.server)) {
      EXPECT_EQ(l.find("DROP"), std::string::npos) << l;
      EXPECT_EQ(l.find("CREATE"), std::string::npos) << l;
    }
  }
}

TEST(MssqlDirectCopy, ASourceThatCannotBeReadLeavesTheTargetAlone) {
  Copy c;
  Source src = shop();
  // The list of tables is still answered and the column query is refused, so the failure comes in
  // the middle of reading the catalogue.
  src.failing = {"SELECT c.COLUMN_NAME"};
  serve_source(*c.source.server, src);
  serve_target(*c.target.server);
  EXPECT_THROW(c.run("shop", "shop_copy"), odbc::OdbcError);
  // Not even the identity question has been sent: the catalogue is read to the end before the
  // first connection to the target.
  EXPECT_TRUE(c.target.server->connects().empty());
  EXPECT_EQ(c.source.server->log().back(), "close");
}

TEST(MssqlDirectCopy, AFailingBatchEndsTheCopyWithTheServersError) {
  Copy c;
  Source src;
  std::vector<odbc::Row> rows;
  // 1500 rows make a batch of 1000 and one of 500, so there is a committed batch before the one
  // that fails.
  for (int i = 0; i < 1500; ++i) rows.push_back({n(i), t("v")});
  src.tables = {{"dbo", "a", {col("id", "int"), col("v", "nvarchar", "YES", n(10))}, rows},
                {"dbo", "b", {col("id", "int")}, {{n(1)}}}};
  serve_source(*c.source.server, src);
  int inserts = 0;
  serve_target(*c.target.server, std::nullopt, [&](const std::string& sql) -> std::optional<FakeStatement> {
    // The counter moves just for inserts into dbo.a, because the first condition ends the test for
    // other statements. The first batch gives 1 and falls through to the usual rules; the second
    // gives 2 and gets the error.
    if (!starts(sql, "INSERT INTO [dbo].[a]") || ++inserts < 2) return std::nullopt;
    FakeStatement st;
    st.sql = sql;
    st.fails(sql_error("22001", 8152, "String or binary data would be truncated. (parameter row 7)"));
    return st;
  });
  try {
    c.run("shop", "shop_copy");
    ADD_FAILURE() << "no error";
  } catch (const odbc::OdbcError& e) {
    EXPECT_NE(std::string(e.what()).find("String or binary data would be truncated"), std::string::npos);
  }
  const auto w = work(*c.target.server);
  // The first batch stays committed, the failed one is rolled back, nothing further is sent.
  const std::vector<std::string> tail = {"executemany INSERT INTO [dbo].[a] ([id], [v]) VALUES (?, ?) x1000",
                                         "execute INSERT INTO [dbo].[a] ([id], [v]) VALUES (?, ?)",
                                         "commit",
                                         "executemany INSERT INTO [dbo].[a] ([id], [v]) VALUES (?, ?) x500",
                                         "execute INSERT INTO [dbo].[a] ([id], [v]) VALUES (?, ?)",
                                         "rollback"};
  ASSERT_GE(w.size(), tail.size());
  // Comparing the end of the log also shows that dbo.b was not begun, since nothing follows the
  // rollback.
  EXPECT_EQ(std::vector<std::string>(w.end() - static_cast<long>(tail.size()), w.end()), tail);
  // The last report is the start of dbo.a, without OK.
  EXPECT_EQ(c.progress.back().second, "MS SQL direct copy: dbo.a");
  const auto tlog = c.target.server->log();
  EXPECT_EQ(tlog.back(), "close");
}

TEST(MssqlDirectCopy, RowsMissingOnTheTargetFailTheCopy) {
  Copy c;
  Source src;
  src.tables = {{"dbo", "a", {col("id", "int")}, {{n(1)}, {n(2)}}}};
  serve_source(*c.source.server, src);
  // A driver that took the array but stored one row.
  serve_target(*c.target.server, std::nullopt, [](const std::string& sql) -> std::optional<FakeStatement> {
    if (!starts(sql, "SELECT COUNT_BIG(*)")) return std::nullopt;
    FakeStatement st;
    st.sql = sql;
    // The usual rule would count the two rows of the parameter array. This answer replaces it with
    // 1, so the count after the inserts is what reveals the loss.
    st.rows({{n(1)}});
    return st;
  });
  try {
    c.run("shop", "shop_copy");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "MS SQL direct copy: table dbo.a holds 1 rows on the target after 2 were copied.");
  }
  // OK is reported after the count has matched, so a table that fell short keeps its start message
  // as the last one.
  EXPECT_EQ(c.progress.back().second, "MS SQL direct copy: dbo.a");
}

TEST(MssqlDirectCopy, AStopEndsTheCopyBetweenBatches) {
  struct Case {
    std::string what;
    // A negative number asks for the stop at the first check. With 2, the commits are that of the
    // CREATE TABLE and that of the first batch, as a dbo table has no schema commit before them.
    int commits_before_stop;  // the stop comes once the target has committed this many units
    bool target_touched;
  } cases[] = {{"before the target is touched", -1, false}, {"after the first batch", 2, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Copy c;
    Source src;
    std::vector<odbc::Row> rows;
    // 2500 rows would need three batches, which leaves two unsent when the stop comes after the
    // first.
    for (int i = 0; i < 2500; ++i) rows.push_back({n(i)});
    src.tables = {{"dbo", "a", {col("id", "int")}, rows}, {"dbo", "b", {col("id", "int")}, {{n(1)}}}};
    serve_source(*c.source.server, src);
    serve_target(*c.target.server);
    auto* target = c.target.server.get();
    auto cancel = [&] {
      if (k.commits_before_stop < 0) return true;
      const auto l = target->log();
      // The log is read anew at each call, so the answer changes to true while the copy is
      // running. At least, rather than exactly, keeps it true from then on.
      return std::count(l.begin(), l.end(), "commit") >= k.commits_before_stop;
    };
    try {
      c.run("shop", "shop_copy", cancel);
      ADD_FAILURE() << "not stopped";
    } catch (const std::runtime_error& e) {
      // The stop reaches the caller as an exception with this exact text, not as a normal return.
      EXPECT_STREQ(e.what(), "CANCELLED");
    }
    const auto w = work(*c.target.server);
    // The DROP marks the point from which the old target is gone; a stop before it leaves that
    // database as it was.
    EXPECT_EQ(std::find(w.begin(), w.end(), kDrop2) != w.end(), k.target_touched);
    std::vector<std::size_t> sizes;
    for (const auto& a : c.target.server->param_arrays()) sizes.push_back(a.rows.size());
    // One array of 1000 rows shows that the batch under way was finished and the next not sent;
    // dbo.b was not reached either.
    EXPECT_EQ(sizes, k.target_touched ? std::vector<std::size_t>{1000} : std::vector<std::size_t>{});
    // The source session was opened in both cases, even when the target was not touched, and it
    // has to be closed on the way out.
    EXPECT_EQ(c.source.server->log().back(), "close");
  }
}

}  // namespace
}  // namespace brenmoor::testing
