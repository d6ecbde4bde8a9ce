// Statement splitting and the date-literal repairs: whole literals only, every other text kept.
#include <gtest/gtest.h>

#include <map>

#include "db_engines/mssql/mssql.h"

namespace brenmoor::testing {
namespace {

using A = db_engines::MssqlAdapter;
using V = std::vector<std::string>;

TEST(MssqlRepair, SplitsAtSemicolonsOutsideLiterals) {
  struct Case {
    std::string sql;
    V want;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (N'a;b'); INSERT INTO t VALUES (2)", {"INSERT INTO t VALUES (N'a;b')", "INSERT INTO t VALUES (2)"}},
      {"SELECT 'it''s; fine'", {"SELECT 'it''s; fine'"}},
      {"SELECT 1;; ; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {" ; ;\n; ", {}},
      {"", {}},
      {"  SELECT 1\n  FROM t  ", {"SELECT 1\n  FROM t"}},
      {"SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
      {"SELECT 1 -- note; x\nFROM [a;b]", {"SELECT 1 -- note", "x\nFROM [a", "b]"}},
      // The apostrophe opens a literal that the next quote closes.
      {"SELECT 1 -- don't; x\n; SELECT 'y; SELECT 3", {"SELECT 1 -- don't; x\n; SELECT 'y", "SELECT 3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(A::_split_sql_statements_safe(c.sql), c.want) << c.sql;
}

TEST(MssqlRepair, NormalisesDayFirstAndBlankSeparatedDates) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Every digit the newest types hold stays; the older ones are cut where the column is known.
      {"'2021-03-04 05:06:07.1234567'", "'2021-03-04T05:06:07.1234567'"},
      {"'2021-03-04 05:06:07.5'", "'2021-03-04T05:06:07.5'"},
      {"N'2021-03-04 05:06'", "'2021-03-04T05:06:00'"},
      {"'04.03.2021'", "'2021-03-04T00:00:00'"},
      // A slash date that reads either way is left to the server; one that reads one way only is turned.
      {"'04/03/2021'", "'04/03/2021'"},
      {"'14/03/2021'", "'2021-03-14T00:00:00'"},
      {"'04.03.2021 05:06'", "'2021-03-04T05:06:00'"},
      {"'04-03-2021'", "'2021-03-04'"},
      {"'04-03-2021 05:06'", "'2021-03-04T05:06:00'"},
      {"'04-03-2021T05:06:07.5'", "'2021-03-04T05:06:07.5'"},
      {"'31.02.2021'", "'2021-02-31T00:00:00'"},
      {"'12/31/2020'", "'2020-12-31T00:00:00'"},
      {"'2021-03-04'", "'2021-03-04'"},
      {"'2021-03-04T05:06:07'", "'2021-03-04T05:06:07'"},
      {"'2021-03-04 05:06:07+01:00'", "'2021-03-04 05:06:07+01:00'"},
      {"'born ''04.03.2021'' here'", "'born ''04.03.2021'' here'"},
      {"'04.03.2021 trailing'", "'04.03.2021 trailing'"},
      {"x'04.03.2021'", "x'2021-03-04T00:00:00'"},
      {"INSERT INTO t VALUES (1, N'04.03.2021', 'a', '2021-03-04 05:06:07')",
       "INSERT INTO t VALUES (1, '2021-03-04T00:00:00', 'a', '2021-03-04T05:06:07')"},
      {"SELECT '04.03.2021", "SELECT '04.03.2021"},  // never closed
  };
  for (const auto& c : cases) EXPECT_EQ(A::_normalize_datetime_literals_in_sql(c.in), c.out) << c.in;
}

TEST(MssqlRepair, NullifiesBlankAndZeroDates) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"CONVERT(date, N'', 23)", "NULL"},
      {"convert( DATETIME2 ,  ' '  , 121 )", "NULL"},
      {"CONVERT(datetime, '0000-00-00 00:00:00', 120)", "NULL"},
      {"VALUES (N'', ' ', '0000-00-00', '0000-00-00 00:00:00.000', '0000-00-00t00:00')",
       "VALUES (NULL, NULL, NULL, NULL, NULL)"},
      {"VALUES (n'0000-00-00', n'')", "VALUES (NULL, nNULL)"},
      {"'O''Brien'", "'O''Brien'"},
      {"'0000-00-01'", "'0000-00-01'"},
      {"'0000-00-00 00'", "'0000-00-00 00'"},
      {"'see ''0000-00-00'' here'", "'see ''0000-00-00'' here'"},
      {"CONVERT(int, '', 1)", "CONVERT(int, NULL, 1)"},
      {"CONVERT(date, '2021-01-01', 23)", "CONVERT(date, '2021-01-01', 23)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(A::_nullify_bad_date_literals_in_sql(c.in), c.out) << c.in;
}


// The repairs of a rejected INSERT reach only values that go into date and time columns: a blank
// or a date-like text in a text column is data and stays.
TEST(MssqlRepair, RewritesOnlyValuesOfDateColumns) {
  const std::map<std::pair<std::string, std::string>, db_engines::MssqlColumnTypes> tables = {
      {{"dbo", "t"}, {{"id", "int"}, {"d", "date"}, {"s", "nvarchar"}, {"ts", "DateTime2"}}},
      {{"", "plain"}, {{"note", "varchar"}, {"at", "smalldatetime"}}},
      {{"sales", "a]b"}, {{"x y", "datetime"}, {"t", "text"}}},
  };
  std::vector<std::pair<std::string, std::string>> asked;
  const A::ColumnTypesOf types_of = [&](const std::optional<std::string>& schema,
                                        const std::string& table) -> const db_engines::MssqlColumnTypes* {
    asked.emplace_back(schema.value_or("-"), table);
    auto it = tables.find({schema.value_or(""), table});
    return it == tables.end() ? nullptr : &it->second;
  };
  auto norm = [](std::string_view v) { return A::_normalize_datetime_literals_in_sql(v); };
  auto null = [](std::string_view v) { return A::_nullify_bad_date_literals_in_sql(v); };
  struct Case {
    std::string in;
    bool nullify;
    std::string out;
    std::size_t lookups;
  };
  const Case cases[] = {
      // Column list: by name (any case), the text column's date-like value untouched.
      {"INSERT INTO [dbo].[t] ([id], [D], [s]) VALUES (1, N'04.03.2021', N'04.03.2021')", false,
       "INSERT INTO [dbo].[t] ([id], [D], [s]) VALUES (1, '2021-03-04T00:00:00', N'04.03.2021')", 1},
      // No column list: by position; several rows; a comma and a parenthesis inside a literal.
      {"INSERT INTO dbo.t VALUES (1, '31.12.2020', N'a, (b', '2021-03-04 05:06'),\n(2, NULL, N'04.03.2021', "
       "CONVERT(datetime2, '01.02.2021', 126))",
       false,
       "INSERT INTO dbo.t VALUES (1, '2020-12-31T00:00:00', N'a, (b', '2021-03-04T05:06:00'),\n(2, NULL, "
       "N'04.03.2021', CONVERT(datetime2, '2021-02-01T00:00:00', 126))",
       1},
      // Blanks: NULL in the date columns only; the blank text stays.
      {"INSERT INTO [dbo].[t] ([s], [d], [ts]) VALUES (N'', N'', CONVERT(datetime2, N'', 126))", true,
       "INSERT INTO [dbo].[t] ([s], [d], [ts]) VALUES (N'', NULL, NULL)", 1},
      {"INSERT INTO [dbo].[t] ([id], [s]) VALUES (1, '')", true, "INSERT INTO [dbo].[t] ([id], [s]) VALUES (1, '')", 1},
      // Every statement of a batch on its own; the text between them stays byte for byte.
      {"SET IDENTITY_INSERT [dbo].[t] ON;\nINSERT INTO [dbo].[t] ([id], [d]) VALUES (1, '0000-00-00');\n"
       "INSERT INTO plain VALUES ('', '');\nSET IDENTITY_INSERT [dbo].[t] OFF;",
       true,
       "SET IDENTITY_INSERT [dbo].[t] ON;\nINSERT INTO [dbo].[t] ([id], [d]) VALUES (1, NULL);\n"
       "INSERT INTO plain VALUES ('', NULL);\nSET IDENTITY_INSERT [dbo].[t] OFF;",
       2},
      // Quoted names with the closing bracket doubled.
      {"insert  into [sales].[a]]b] ([x y], [t]) values ('14/03/2021', '14/03/2021')", false,
       "insert  into [sales].[a]]b] ([x y], [t]) values ('2021-03-14T00:00:00', '14/03/2021')", 1},
      // A datetime column takes milliseconds; a datetime2 column keeps every digit it was given.
      {"INSERT INTO [dbo].[t] ([d], [ts]) VALUES ('2021-03-04 05:06:07.1234567', '2021-03-04 05:06:07.1234567')",
       false,
       "INSERT INTO [dbo].[t] ([d], [ts]) VALUES ('2021-03-04T05:06:07.1234567', '2021-03-04T05:06:07.1234567')", 1},
      {"INSERT INTO [sales].[a]]b] ([x y]) VALUES ('2021-03-04 05:06:07.1234567')", false,
       "INSERT INTO [sales].[a]]b] ([x y]) VALUES ('2021-03-04T05:06:07.123')", 1},
      // Nothing to change: the table is not asked for.
      {"INSERT INTO [dbo].[t] ([id]) VALUES (1), (2)", false, "INSERT INTO [dbo].[t] ([id]) VALUES (1), (2)", 0},
      // An unknown table, another database, or a shape other than VALUES: left as it is.
      {"INSERT INTO [dbo].[gone] ([d]) VALUES ('04.03.2021')", false,
       "INSERT INTO [dbo].[gone] ([d]) VALUES ('04.03.2021')", 1},
      {"INSERT INTO [other].[dbo].[t] ([d]) VALUES ('04.03.2021')", false,
       "INSERT INTO [other].[dbo].[t] ([d]) VALUES ('04.03.2021')", 0},
      {"INSERT INTO [dbo].[t] ([d]) SELECT '04.03.2021'", false, "INSERT INTO [dbo].[t] ([d]) SELECT '04.03.2021'", 0},
      {"UPDATE [dbo].[t] SET [d] = '04.03.2021'", false, "UPDATE [dbo].[t] SET [d] = '04.03.2021'", 0},
      // More values than columns in the list: the extra one has no column and stays.
      {"INSERT INTO [dbo].[t] ([d]) VALUES ('04.03.2021', '04.03.2021')", false,
       "INSERT INTO [dbo].[t] ([d]) VALUES ('2021-03-04T00:00:00', '04.03.2021')", 1},
  };
  for (const auto& c : cases) {
    asked.clear();
    if (c.nullify)
      EXPECT_EQ(A::_rewrite_date_column_values(c.in, null, types_of), c.out) << c.in;
    else
      EXPECT_EQ(A::_rewrite_date_column_values(c.in, norm, types_of), c.out) << c.in;
    EXPECT_EQ(asked.size(), c.lookups) << c.in;
  }
  // A lookup names the schema when the statement does, nothing when it does not.
  asked.clear();
  A::_rewrite_date_column_values("INSERT INTO plain VALUES ('x', '')", null, types_of);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"-", "plain"}));
}

// Under DATEFORMAT dmy the server reads "yyyy-mm-dd" for datetime and smalldatetime as year, day,
// month: such a text forbids the dmy retry; the newer types and the "T" form read the same always.
TEST(MssqlRepair, TellsWhatDmyWouldMisread) {
  const db_engines::MssqlColumnTypes cols = {
      {"dt", "datetime"}, {"sd", "smalldatetime"}, {"d", "date"}, {"d2", "datetime2"}, {"s", "nvarchar"}};
  const A::ColumnTypesOf types_of = [&](const std::optional<std::string>&, const std::string& table) {
    return table == "t" ? &cols : nullptr;
  };
  struct Case {
    std::string sql;
    bool misread;
  };
  const Case cases[] = {
      {"INSERT INTO t ([dt]) VALUES ('2021-03-04')", true},
      {"INSERT INTO t ([sd]) VALUES (N'2021-03-04 05:06:07')", true},
      {"INSERT INTO t ([dt]) VALUES ('2021-03-04T05:06:07')", false},
      {"INSERT INTO t ([dt]) VALUES (CONVERT(datetime, '2021-03-04', 120))", false},
      {"INSERT INTO t ([d], [d2]) VALUES ('2021-03-04', '2021-03-04')", false},
      {"INSERT INTO t ([s]) VALUES ('2021-03-04')", false},
      {"INSERT INTO t ([dt], [d]) VALUES ('04.03.2021', '2021-03-04'), ('2021-03-05', NULL)", true},
      {"INSERT INTO other ([dt]) VALUES ('2021-03-04')", false},
  };
  for (const auto& c : cases) EXPECT_EQ(A::_misread_under_dmy(c.sql, types_of), c.misread) << c.sql;
}

}  // namespace
}  // namespace brenmoor::testing
