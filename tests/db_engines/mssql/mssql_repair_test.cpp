// Statement splitting and the date-literal repairs: whole literals only, every other text kept.
#include <gtest/gtest.h>

#include "db_engines/mssql.h"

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
      {"'2021-03-04 05:06:07.1234567'", "'2021-03-04T05:06:07.123'"},
      {"'2021-03-04 05:06:07.5'", "'2021-03-04T05:06:07.5'"},
      {"N'2021-03-04 05:06'", "'2021-03-04T05:06:00'"},
      {"'04.03.2021'", "'2021-03-04T00:00:00'"},
      {"'04/03/2021'", "'2021-03-04T00:00:00'"},
      {"'04.03.2021 05:06'", "'2021-03-04T05:06:00'"},
      {"'04-03-2021'", "'2021-03-04'"},
      {"'04-03-2021 05:06'", "'2021-03-04T05:06:00'"},
      {"'04-03-2021T05:06:07.5'", "'2021-03-04T05:06:07.5'"},
      {"'31.02.2021'", "'2021-02-31T00:00:00'"},
      {"'12/31/2020'", "'2020-31-12T00:00:00'"},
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

}  // namespace
}  // namespace brenmoor::testing
