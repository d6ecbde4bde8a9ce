// Copies into SQL Server: PostgreSQL and MySQL sources on the real servers, the target a scripted fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "db_engines/cross_engine/migrate_pairs.h"
#include "db_engines/cross_engine/mssql_side.h"
#include "db_engines/cross_engine/type_maps.h"
#include "db_engines/mssql/mssql_fixture.h"
#include "support/error_of.h"
#include "support/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::db_engines::cross_engine {
namespace {

using brenmoor::testing::FakeStatement;
using brenmoor::testing::ScratchMysqlDatabase;
using brenmoor::testing::ScratchPgDatabase;
using brenmoor::testing::ServerParams;
using odbc::Bytes;
using odbc::Value;
using std::nullopt;

using ::brenmoor::testing::credentials_of;

// The variant's index goes in front of the text, so two values that print alike but differ in
// type, such as the number 1 and the string "1", can be told apart in a failure message.
std::string show(const Value& v) { return std::to_string(v.index()) + ":" + odbc::to_text(v); }

using ::brenmoor::testing::error_of;

// Searching backwards from position 0 can match only at the start of the string, so this is a
// prefix test that never scans further. An empty head matches every string.
bool starts(const std::string& s, std::string_view head) { return s.rfind(head, 0) == 0; }

// An SQL Server target that answers by rule: catalogue checks (answered with `conflicts`), DDL,
// identity switches and inserts succeed; counts give the rows the inserts sent to that table.
struct FakeTarget {
  // Declared before the adapter because members are initialised in declaration order and the
  // adapter's initialiser calls into this one.
  brenmoor::testing::MssqlFake fake;
  // Read anew for each check, so a test may change it between two migrations on the same target.
  // Empty means that nothing stands in the way.
  std::vector<odbc::Row> conflicts;  // what the check before writing finds, for every table
  // Written with its brackets, exactly as it appears in the INSERT. Empty switches the failure
  // rule off.
  std::string failing_table;         // inserts into this [schema].[table] fail
  MssqlAdapter adapter = fake.adapter();

  // The responder captures this object's address, so a FakeTarget has to stay where it was built:
  // a copy or a move would leave the lambda reading the members of the old object.
  FakeTarget() {
    // The rules are tried from top to bottom and the first match answers, so a narrow rule has to
    // stand above a wider one that would match the same statement.
    fake.server->responder = [this](const std::string& sql,
                                    const std::vector<Value>&) -> std::optional<FakeStatement> {
      FakeStatement st;
      st.sql = sql;
      // The comma expression first fills the statement and then returns it. The same form is used
      // by the failure and no-rows rules below.
      if (starts(sql, "SELECT N'object'")) return st.rows(conflicts), st;
      // The prefix is 21 characters long, so what follows it must be the bare [schema].[table].
      // Anything after the name would become part of it, no recorded insert would match, and the
      // count would be 0.
      if (starts(sql, "SELECT COUNT(*) FROM ")) {
        // The count is worked out from the recorded parameter arrays, not from a stored number. If
        // the copy left out a batch, the target count would come out lower than the source count.
        st.rows({{Value(static_cast<long long>(rows_of(sql.substr(21)).size()))}});
        return st;
      }
      // This has to come before the general INSERT rule, which would otherwise report success for
      // the failing table too. The space after the name makes the whole identifier match, not just
      // a beginning of it.
      if (starts(sql, "INSERT INTO ") && !failing_table.empty() && starts(sql, "INSERT INTO " + failing_table + " "))
        return st.fails(brenmoor::testing::sql_error("22003", 8115, "Arithmetic overflow error")), st;
      if (starts(sql, "INSERT INTO ") || starts(sql, "IF ") || starts(sql, "CREATE TABLE ") ||
          starts(sql, "SET IDENTITY_INSERT "))
        return st.no_rows(), st;
      // No rule knows this statement, so it is handed back without an answer instead of being made
      // to look successful.
      return nullopt;
    };
  }

  // Gives one number for each parameter array sent to the table. Sorting makes the result
  // independent of the order in which the batches were recorded: 4001 rows give {1, 2000, 2000}
  // whichever batch came first.
  std::vector<std::size_t> batch_sizes(const std::string& ident) const {
    std::vector<std::size_t> out;
    // The prefix ends with the opening bracket of the column list, so the identifier is compared
    // as a whole.
    for (const auto& a : fake.server->param_arrays())
      if (starts(a.sql, "INSERT INTO " + ident + " (")) out.push_back(a.rows.size());
    std::sort(out.begin(), out.end());
    return out;
  }
  //! Every row sent to the table, ordered by their first value's text.
  std::vector<odbc::Row> rows_of(const std::string& ident) const {
    std::vector<odbc::Row> out;
    for (const auto& a : fake.server->param_arrays())
      if (starts(a.sql, "INSERT INTO " + ident + " (")) out.insert(out.end(), a.rows.begin(), a.rows.end());
    // The order is that of text, not of numbers: "10" comes before "2". Rows with the same first
    // value may come out in any order, so tests that index into the result need distinct first
    // values. Each row must have at least one value.
    std::sort(out.begin(), out.end(),
              [](const odbc::Row& a, const odbc::Row& b) { return odbc::to_text(a[0]) < odbc::to_text(b[0]); });
    return out;
  }
  // The whole log line has to be equal, so callers include the leading "execute " for SQL
  // statements. Events that are not SQL, such as "commit", are counted under their own text.
  std::size_t log_count(const std::string& line) const {
    // The log is held in one local so that begin and end surely belong to the same container.
    const auto log = fake.server->log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
  }
  // Gives the SQL of the executed statements that begin with the head, in log order. The 8
  // characters cut off are "execute ", so results compare directly with plain SQL, unlike the
  // lines given to log_count.
  std::vector<std::string> executed(std::string_view head) const {
    std::vector<std::string> out;
    for (const auto& l : fake.server->log())
      if (starts(l, "execute " + std::string(head))) out.push_back(l.substr(8));
    return out;
  }
  // Zero is the strongest evidence that a refusal came early: the target was not even contacted.
  std::size_t connects() const { return fake.server->connects().size(); }
};

// Collects what the copy reports. The callback takes the lock because reports may come from
// several threads. The search below and the tests' direct reads of the list do not, so they belong
// after the migration has returned.
struct Progress {
  std::mutex mu;
  std::vector<std::pair<double, std::string>> calls;
  // The returned callback points back to this object, which therefore has to outlive the migration
  // that uses it.
  CrossProgressFn fn() {
    return [this](double p, const std::string& m) {
      // Appending may move the vector's storage, so two reports must not do it at once.
      std::lock_guard lk(mu);
      calls.emplace_back(p, m);
    };
  }
  // Compares the whole message, so the counters and the row totals in it are checked as well.
  bool has(const std::string& m) {
    return std::any_of(calls.begin(), calls.end(), [&](const auto& c) { return c.second == m; });
  }
};

// ---- pure maps -----------------------------------------------------------------------------------

TEST(IntoMssqlMaps, PostgresColumnTypes) {
  // An empty optional stands for a limit the column does not declare. For an array the data type
  // says only ARRAY, and the udt name carries the element type behind an underscore, as in _int4.
  struct Case {
    const char* data_type;
    std::optional<long long> max_len, precision, scale;
    bool identity;
    const char* udt;
    const char* expected;
  };
  // Two numeric rows need arithmetic. numeric(5,-2) rounds to hundreds and so reaches 5 + 2 = 7
  // digits before the point, giving DECIMAL(7,0). numeric(2,5) has a scale above its precision,
  // which SQL Server does not allow, so the precision is raised to 5.
  const Case cases[] = {
      {"integer", nullopt, 32, 0, true, "int4", "INT IDENTITY(1,1)"},
      {"bigint", nullopt, 64, 0, true, "int8", "BIGINT IDENTITY(1,1)"},
      {"smallint", nullopt, 16, 0, false, "int2", "SMALLINT"},
      {"boolean", nullopt, nullopt, nullopt, false, "bool", "BIT"},
      {"character varying", 100, nullopt, nullopt, false, "varchar", "NVARCHAR(100)"},
      {"character varying", 4000, nullopt, nullopt, false, "varchar", "NVARCHAR(4000)"},
      // Longer than NVARCHAR(4000): the MAX type, so no value is cut.
      {"character varying", 4001, nullopt, nullopt, false, "varchar", "NVARCHAR(MAX)"},
      {"character varying", 10000, nullopt, nullopt, false, "varchar", "NVARCHAR(MAX)"},
      {"character varying", nullopt, nullopt, nullopt, false, "varchar", "NVARCHAR(MAX)"},
      {"character", 1, nullopt, nullopt, false, "bpchar", "NCHAR(1)"},
      {"character", nullopt, nullopt, nullopt, false, "bpchar", "NCHAR(1)"},
      {"character", 9000, nullopt, nullopt, false, "bpchar", "NVARCHAR(MAX)"},
      {"text", nullopt, nullopt, nullopt, false, "text", "NVARCHAR(MAX)"},
      {"uuid", nullopt, nullopt, nullopt, false, "uuid", "UNIQUEIDENTIFIER"},
      {"timestamp without time zone", nullopt, nullopt, nullopt, false, "timestamp", "DATETIME2"},
      {"timestamp with time zone", nullopt, nullopt, nullopt, false, "timestamptz", "DATETIMEOFFSET"},
      {"date", nullopt, nullopt, nullopt, false, "date", "DATE"},
      {"time without time zone", nullopt, nullopt, nullopt, false, "time", "TIME"},
      {"time with time zone", nullopt, nullopt, nullopt, false, "timetz", "NVARCHAR(MAX)"},
      {"numeric", nullopt, 12, 3, false, "numeric", "DECIMAL(12,3)"},
      {"numeric", nullopt, 38, 10, false, "numeric", "DECIMAL(38,10)"},
      // Kept as declared: the copy refuses it with the column named.
      {"numeric", nullopt, 50, 10, false, "numeric", "DECIMAL(50,10)"},
      // Unconstrained: widened by the copy to the scale of the data.
      {"numeric", nullopt, nullopt, nullopt, false, "numeric", "DECIMAL(38,0)"},
      {"numeric", nullopt, 5, -2, false, "numeric", "DECIMAL(7,0)"},
      {"numeric", nullopt, 2, 5, false, "numeric", "DECIMAL(5,5)"},
      {"double precision", nullopt, 53, nullopt, false, "float8", "FLOAT"},
      {"real", nullopt, 24, nullopt, false, "float4", "REAL"},
      {"bytea", nullopt, nullopt, nullopt, false, "bytea", "VARBINARY(MAX)"},
      {"jsonb", nullopt, nullopt, nullopt, false, "jsonb", "NVARCHAR(MAX)"},
      {"money", nullopt, nullopt, nullopt, false, "money", "MONEY"},
      {"ARRAY", nullopt, nullopt, nullopt, true, "_text", "NVARCHAR(MAX)"},
      {"ARRAY", nullopt, nullopt, nullopt, false, "_int4", "NVARCHAR(MAX)"},
      {"int4range", nullopt, nullopt, nullopt, false, "int4range", "NVARCHAR(128)"},
      {"interval", nullopt, nullopt, nullopt, false, "interval", "NVARCHAR(MAX)"},
      {"USER-DEFINED", nullopt, nullopt, nullopt, false, "citext", "NVARCHAR(MAX)"},
      {"USER-DEFINED", nullopt, nullopt, nullopt, false, "", "NVARCHAR(MAX)"},
      // SQL Server numbers only integer columns: identity on other bases is dropped, values stay.
      {"text", nullopt, nullopt, nullopt, true, "text", "NVARCHAR(MAX)"},
      {"numeric", nullopt, 10, 0, true, "numeric", "DECIMAL(10,0)"},
      {"double precision", nullopt, 53, nullopt, true, "float8", "FLOAT"},
  };
  // The type and udt are added to the message because many rows expect the same NVARCHAR(MAX), and
  // the expected text alone would not tell which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(_pg_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity, c.udt), c.expected)
        << c.data_type << " " << c.udt;
}

// Only public, in any letter case and with blanks around it, is renamed to dbo. Other names are
// trimmed and keep their case. The empty name gives dbo too, while a name made of blanks alone is
// trimmed to an empty one.
TEST(IntoMssqlMaps, TargetSchemas) {
  const std::pair<const char*, const char*> cases[] = {
      {"public", "dbo"}, {"  Public ", "dbo"}, {"", "dbo"}, {" Sales ", "Sales"}, {"DBO", "DBO"}, {"   ", ""},
  };
  // The quotes in the message make leading and trailing blanks visible.
  for (const auto& [in, out] : cases) EXPECT_EQ(_mssql_target_schema(in), out) << "'" << in << "'";
}

// The plain data type hides what matters here: "unsigned" and the display width stand only in the
// column type. An unsigned int reaches 4294967295, above INT's 2147483647, so it becomes BIGINT.
// An unsigned bigint has up to 20 digits and fits only DECIMAL(20,0), which then carries no
// identity.
TEST(IntoMssqlMaps, MysqlColumnsThatNeedTheirColumnType) {
  struct Case {
    const char* data_type;
    std::optional<long long> max_len, precision, scale;
    bool identity;
    const char* column_type;
    const char* expected;
  };
  // A bit field wider than one bit becomes whole bytes, rounded up: 10 bits need 2 bytes and 64
  // bits need 8. decimal(65,30) passes through unchanged, because refusing it is left to the
  // planning step, which can name the column.
  const Case cases[] = {
      {"int", nullopt, 10, 0, true, "int(10) unsigned", "BIGINT IDENTITY(1,1)"},
      {"int", nullopt, 10, 0, true, "int(11)", "INT IDENTITY(1,1)"},
      {"bigint", nullopt, 20, 0, false, "bigint(20) unsigned", "DECIMAL(20,0)"},
      {"bigint", nullopt, 20, 0, true, "bigint(20) unsigned", "DECIMAL(20,0)"},
      {"smallint", nullopt, 5, 0, false, "smallint(5) unsigned", "INT"},
      {"tinyint", nullopt, 3, 0, false, "tinyint(3) unsigned", "SMALLINT"},
      {"mediumint", nullopt, 8, 0, false, "mediumint(8) unsigned", "INT"},
      {"bit", nullopt, 1, nullopt, false, "bit(1)", "BIT"},
      {"bit", nullopt, 10, nullopt, false, "bit(10)", "BINARY(2)"},
      {"bit", nullopt, 64, nullopt, false, "bit(64)", "BINARY(8)"},
      {"geometry", nullopt, nullopt, nullopt, false, "geometry", "VARBINARY(MAX)"},
      {"decimal", nullopt, 65, 30, false, "decimal(65,30)", "DECIMAL(65,30)"},
      {"varchar", 4001, nullopt, nullopt, false, "varchar(4001)", "NVARCHAR(MAX)"},
      {"float", nullopt, 12, nullopt, true, "float", "FLOAT"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_mysql_column_to_mssql_type(c.data_type, c.max_len, c.precision, c.scale, c.identity, c.column_type),
              c.expected)
        << c.column_type;
}

Value norm(MsIn kind, std::optional<std::string> text) {
  // NULL goes in as a null pointer and an empty string as a real pointer with length 0, which
  // keeps the two apart: empty bytes come out as empty Bytes, not as NULL. The explicit length
  // lets text with a zero byte in it through whole. The label is what the refusal messages must
  // start with.
  return _normalize_pg_value(text ? text->data() : nullptr, text ? text->size() : 0, {kind, "Tabela t, kolumna c"});
}

// Variants are equal only when both type and value agree, so these cases fix the C++ type bound
// for each kind of column as well as its content.
TEST(IntoMssqlValues, PreparedForTheirColumns) {
  struct Case {
    MsIn kind;
    std::optional<std::string> in;
    Value expected;
  };
  // Strings with a zero byte are built with an explicit length, since a plain literal would end at
  // that byte. The smallest 64-bit integer is written as a subtraction because its digits without
  // the sign do not fit in long long. Booleans are accepted both as the letters t and f and as a
  // raw byte of 1 or 0.
  const Case cases[] = {
      {MsIn::text, nullopt, std::monostate{}},
      {MsIn::integer, nullopt, std::monostate{}},
      {MsIn::text, "zażółć \t\n gęś", std::string("zażółć \t\n gęś")},
      {MsIn::text, std::string("a\0b", 3), std::string("a\0b", 3)},
      {MsIn::text, "{\"k\": \"ł\", \"n\": [1, 2]}", std::string("{\"k\": \"ł\", \"n\": [1, 2]}")},
      {MsIn::integer, "-9223372036854775808", -9223372036854775807LL - 1},
      {MsIn::integer, "0", 0LL},
      {MsIn::real, "1.5e+300", 1.5e300},
      {MsIn::real, "-0.25", -0.25},
      // Exact decimals keep every digit.
      {MsIn::decimal, "12345678901234567890123456.789012345678", std::string("12345678901234567890123456.789012345678")},
      {MsIn::decimal, "18446744073709551615", std::string("18446744073709551615")},
      {MsIn::boolean, "t", 1LL},
      {MsIn::boolean, "f", 0LL},
      {MsIn::boolean, std::string("\x01", 1), 1LL},
      {MsIn::boolean, std::string("\0", 1), 0LL},
      {MsIn::bytes, std::string("\x00\xff\x10", 3), Bytes{0x00, 0xff, 0x10}},
      {MsIn::bytes, "", Bytes{}},
      // A date goes as that day's midnight.
      {MsIn::date, "2024-02-29", std::string("2024-02-29 00:00:00")},
      {MsIn::date, "0001-01-01", std::string("0001-01-01 00:00:00")},
      {MsIn::timestamp, "2024-02-29 23:59:59.123456", std::string("2024-02-29 23:59:59.123456")},
      {MsIn::timestamp, "9999-12-31 23:59:59.999999", std::string("9999-12-31 23:59:59.999999")},
      {MsIn::timestamptz, "2024-05-01 10:00:00+00", std::string("2024-05-01 10:00:00+00:00")},
      {MsIn::timestamptz, "2024-05-01 10:00:00.5+00", std::string("2024-05-01 10:00:00.5+00:00")},
      {MsIn::timestamptz, "2024-05-01 10:00:00+05:30", std::string("2024-05-01 10:00:00+05:30")},
      {MsIn::time, "23:59:59.999999", std::string("23:59:59.999999")},
      {MsIn::time, "00:00:00", std::string("00:00:00")},
  };
  for (const auto& c : cases) {
    const Value got = norm(c.kind, c.in);
    // Compared inside EXPECT_TRUE so that the message can go through show, which prints the type
    // along with the text.
    EXPECT_TRUE(got == c.expected) << c.in.value_or("NULL") << " gave " << show(got) << ", not " << show(c.expected);
  }
}

// The limits are those of the target types. FLOAT has no NaN or infinity, BIGINT ends at
// 9223372036854775807, dates run from year 1 to 9999, and TIME stays below 24 hours. PostgreSQL's
// 24:00:00 and MySQL's 838:59:59 or negative times are legal at the source and still have to be
// refused.
TEST(IntoMssqlValues, WhatSqlServerCannotHoldIsRefusedNamingTheColumn) {
  const std::pair<MsIn, const char*> cases[] = {
      {MsIn::real, "NaN"},
      {MsIn::real, "Infinity"},
      {MsIn::real, "-Infinity"},
      {MsIn::decimal, "NaN"},
      {MsIn::decimal, "Infinity"},
      {MsIn::integer, "18446744073709551615"},
      {MsIn::date, "infinity"},
      {MsIn::date, "0044-03-15 BC"},
      {MsIn::date, "10000-01-01"},
      {MsIn::date, "0000-00-00"},
      {MsIn::date, "2024-00-10"},
      {MsIn::timestamp, "-infinity"},
      {MsIn::timestamp, "0000-00-00 00:00:00"},
      {MsIn::timestamptz, "infinity"},
      {MsIn::time, "24:00:00"},
      {MsIn::time, "838:59:59"},
      {MsIn::time, "-01:00:00"},
  };
  // Only the label is compared, not the reason after it. A value that was wrongly accepted also
  // fails, because error_of then returns "(no error)", which does not start with the label.
  for (const auto& [kind, in] : cases)
    EXPECT_TRUE(starts(error_of([&] { norm(kind, std::string(in)); }), "Tabela t, kolumna c: ")) << in;
}

// SQL Server allows one identity column in a table and none that is nullable. The first NOT NULL
// candidate keeps the property; later ones keep their integer type and lose only the IDENTITY
// part.
TEST(IntoMssqlPlan, OneNotNullIntegerIdentityPerTable) {
  // The key names the source table in messages, while the identifier is the quoted target name
  // that goes into the SQL.
  MssqlTablePlan p;
  p.key = "public.t";
  p.schema = "dbo";
  p.table = "t";
  p.ident = "[dbo].[t]";
  // Each column is given as name, target type and whether it may be NULL. The last name holds a
  // closing bracket, which has to be doubled to stay inside the quoted identifier.
  plan_mssql_table(p, {{"id", "INT IDENTITY(1,1)", false},
                       {"second", "BIGINT IDENTITY(1,1)", false},
                       {"loose", "INT IDENTITY(1,1)", true},
                       {"na]me", "NVARCHAR(MAX)", true}});
  EXPECT_TRUE(p.has_identity);
  EXPECT_EQ(p.create_sql,
            "CREATE TABLE [dbo].[t] (\n"
            "    [id] INT IDENTITY(1,1) NOT NULL,\n"
            "    [second] BIGINT NOT NULL,\n"
            "    [loose] INT NULL,\n"
            "    [na]]me] NVARCHAR(MAX) NULL\n"
            ")");
  // Every column is listed, the identity one too, with one marker each in the same order. A row's
  // values can therefore be bound by position.
  EXPECT_EQ(p.insert_sql, "INSERT INTO [dbo].[t] ([id], [second], [loose], [na]]me]) VALUES (?, ?, ?, ?)");

  // Bytes are cast: a batch whose bytes are all NULL sends them as text parameters.
  MssqlTablePlan b = p;
  // The kinds have to be in place before planning, because the planner reads them to choose
  // between a plain marker and the cast. They stand in column order, one for each column.
  b.writes = {{MsIn::integer, ""}, {MsIn::bytes, ""}};
  plan_mssql_table(b, {{"id", "INT", false}, {"blob", "VARBINARY(MAX)", true}});
  EXPECT_EQ(b.insert_sql, "INSERT INTO [dbo].[t] ([id], [blob]) VALUES (?, CAST(? AS VARBINARY(MAX)))");

  // A nullable serial cannot be an SQL Server identity (its NULLs would be lost): a plain column.
  MssqlTablePlan q = p;
  plan_mssql_table(q, {{"id", "INT IDENTITY(1,1)", true}});
  // The plan was copied from one whose flag was already true, so this also shows that planning
  // again clears the flag and does not just leave it alone.
  EXPECT_FALSE(q.has_identity);
  EXPECT_EQ(q.create_sql, "CREATE TABLE [dbo].[t] (\n    [id] INT NULL\n)");
}

// These checks need no server: they run on the plan alone, before a statement exists that could be
// sent.
TEST(IntoMssqlPlan, RefusesWideDecimalsAndCollidingColumns) {
  MssqlTablePlan p;
  p.key = "public.t";
  p.ident = "[dbo].[t]";
  EXPECT_EQ(error_of([&] { plan_mssql_table(p, {{"amount", "DECIMAL(39,2)", true}}); }),
            "Table public.t, column amount: DECIMAL(39,2) has more than the 38 digits SQL Server accepts; "
            "the migration wrote nothing.");
  // One digit fewer is accepted, which places the limit between 38 and 39. "(no error)" is what
  // error_of returns when the call does not throw.
  EXPECT_EQ(error_of([&] { plan_mssql_table(p, {{"amount", "DECIMAL(38,2)", true}}); }), "(no error)");
  // PostgreSQL keeps "Id" and "id" apart, but the planner compares column names without letter
  // case and refuses the pair.
  EXPECT_NE(error_of([&] { plan_mssql_table(p, {{"Id", "INT", true}, {"id", "INT", true}}); }).find("public.t.Id"),
            std::string::npos);
  // SQL Server identifiers hold at most 128 characters, so a name of 129 is the shortest one too
  // long.
  EXPECT_NE(error_of([&] { plan_mssql_table(p, {{std::string(129, 'c'), "INT", true}}); }).find("128"),
            std::string::npos);
}

// ---- PostgreSQL -> SQL Server ----------------------------------------------------------------------

void make_pg_shop(const ScratchPgDatabase& src) {
  // Each table covers one risk. customers has text longer than NVARCHAR(4000) can hold, orders has
  // one column for nearly every type and a second row left mostly NULL, and sales."Order" has one
  // row more than two batches. O'Brien needs quoting, empty has nothing to send, and the view must
  // not be copied as a table.
  src.exec(
      "CREATE SCHEMA sales;"
      "CREATE TABLE public.customers (id serial PRIMARY KEY, name varchar(100) NOT NULL, email text, "
      "note varchar(5000), country char(2));"
      "INSERT INTO public.customers (name, email, note, country) VALUES "
      "('Zażółć Gęślą', 'a@example.com', NULL, 'PL'), ('O''Neil', NULL, repeat('x', 4500), 'IE');"
      "CREATE TABLE public.orders (id bigint GENERATED ALWAYS AS IDENTITY, customer_id int NOT NULL, "
      "total numeric(12,2), amount numeric, placed date, paid boolean, paid_at timestamptz, made timestamp, "
      "at_time time, blob bytea, meta jsonb, tags text[], uid uuid, price money, ratio double precision, "
      "r real, span interval, rng int4range);"
      "INSERT INTO public.orders (customer_id, total, amount, placed, paid, paid_at, made, at_time, blob, meta, "
      "tags, uid, price, ratio, r, span, rng) VALUES (1, 1234.5, 12345.6789, '2024-02-29', true, "
      "'2024-05-01 12:00:00+02', '2024-02-29 23:59:59.123456', '23:59:59.5', '\\x00ff10', "
      "'{\"n\": [1, 2], \"k\": \"ł\"}', ARRAY['a', 'b,c'], 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 12.34, "
      "1.5e300, 0.25, '1 day 2 hours', '[1,10)');"
      "INSERT INTO public.orders (customer_id) VALUES (2);"
      "CREATE TABLE sales.\"Order\" (n int);"
      "INSERT INTO sales.\"Order\" SELECT g FROM generate_series(1, 4001) g;"
      "CREATE TABLE public.\"O'Brien\" (id int);"
      "INSERT INTO public.\"O'Brien\" VALUES (7);"
      "CREATE TABLE public.empty (id int);"
      "CREATE VIEW public.v AS SELECT * FROM public.customers;");
}

// Follows one complete copy from both ends: the returned counts, the SQL in the order it ran, the
// batches and commits, the bound values and the progress messages.
TEST(PostgresToMssql, ShopArrivesAsCreatedTablesAndParameterArrays) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase src(pg);
  make_pg_shop(src);
  FakeTarget tgt;
  Progress progress;

  const RowCounts got =
      migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop", progress.fn());
  // Checked first and fatally, since a problem seen by the fake would make the later comparisons
  // hard to read. The text after << is evaluated only on failure, so front() is not called on an
  // empty list.
  ASSERT_TRUE(tgt.fake.server->problems().empty()) << tgt.fake.server->problems().front();

  // Capitals sort before small letters here, so O'Brien comes ahead of customers. The tables are
  // created in this order too, which the indexes into the CREATE statements below rely on. The
  // view is not among them.
  const std::pair<const char*, long long> expected_counts[] = {
      {"public.O'Brien", 1}, {"public.customers", 2}, {"public.empty", 0}, {"public.orders", 2}, {"sales.Order", 4001}};
  ASSERT_EQ(got.size(), std::size(expected_counts));
  for (const auto& [key, n] : expected_counts) {
    EXPECT_EQ(got.at(key).source_rows, n) << key;
    EXPECT_EQ(got.at(key).target_rows, n) << key;
  }

  const auto creates = tgt.executed("CREATE TABLE ");
  ASSERT_EQ(creates.size(), 5u);
  // note is declared as varchar(5000), above the 4000 limit, and so becomes NVARCHAR(MAX), while
  // name keeps its length of 100.
  EXPECT_EQ(creates[1],
            "CREATE TABLE [dbo].[customers] (\n"
            "    [id] INT IDENTITY(1,1) NOT NULL,\n"
            "    [name] NVARCHAR(100) NOT NULL,\n"
            "    [email] NVARCHAR(MAX) NULL,\n"
            "    [note] NVARCHAR(MAX) NULL,\n"
            "    [country] NCHAR(2) NULL\n"
            ")");
  // amount is a numeric without limits. Its only value, 12345.6789, has 4 digits after the point,
  // so the type starts as DECIMAL(38,0) and is widened to DECIMAL(38,4).
  EXPECT_EQ(creates[3],
            "CREATE TABLE [dbo].[orders] (\n"
            "    [id] BIGINT IDENTITY(1,1) NOT NULL,\n"
            "    [customer_id] INT NOT NULL,\n"
            "    [total] DECIMAL(12,2) NULL,\n"
            "    [amount] DECIMAL(38,4) NULL,\n"
            "    [placed] DATE NULL,\n"
            "    [paid] BIT NULL,\n"
            "    [paid_at] DATETIMEOFFSET NULL,\n"
            "    [made] DATETIME2 NULL,\n"
            "    [at_time] TIME NULL,\n"
            "    [blob] VARBINARY(MAX) NULL,\n"
            "    [meta] NVARCHAR(MAX) NULL,\n"
            "    [tags] NVARCHAR(MAX) NULL,\n"
            "    [uid] UNIQUEIDENTIFIER NULL,\n"
            "    [price] MONEY NULL,\n"
            "    [ratio] FLOAT NULL,\n"
            "    [r] REAL NULL,\n"
            "    [span] NVARCHAR(MAX) NULL,\n"
            "    [rng] NVARCHAR(128) NULL\n"
            ")");
  EXPECT_EQ(creates[4], "CREATE TABLE [sales].[Order] (\n    [n] INT NULL\n)");

  // The schema is made when missing; names inside literals have their quotes doubled.
  const auto ifs = tgt.executed("IF ");
  // Each table is dropped, if present, before it is created again. The sales schema has to exist
  // before its first table, so its check comes just ahead of that table's drop. dbo gets no such
  // check.
  const std::vector<std::string> expected_ifs = {
      "IF OBJECT_ID(N'[dbo].[O''Brien]', N'U') IS NOT NULL DROP TABLE [dbo].[O'Brien]",
      "IF OBJECT_ID(N'[dbo].[customers]', N'U') IS NOT NULL DROP TABLE [dbo].[customers]",
      "IF OBJECT_ID(N'[dbo].[empty]', N'U') IS NOT NULL DROP TABLE [dbo].[empty]",
      "IF OBJECT_ID(N'[dbo].[orders]', N'U') IS NOT NULL DROP TABLE [dbo].[orders]",
      "IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'sales') EXEC('CREATE SCHEMA [sales]')",
      "IF OBJECT_ID(N'[sales].[Order]', N'U') IS NOT NULL DROP TABLE [sales].[Order]",
  };
  // The lists are compared in order, so a schema statement that moved behind its table would fail
  // here.
  EXPECT_EQ(ifs, expected_ifs);

  // 4001 rows: two full batches and one of a single row; each batch one parameter array.
  EXPECT_EQ(tgt.batch_sizes("[sales].[Order]"), (std::vector<std::size_t>{1, 2000, 2000}));
  // The empty table is created but gets no INSERT, not even one with an empty parameter array.
  EXPECT_TRUE(tgt.batch_sizes("[dbo].[empty]").empty());
  // Identity values are inserted as they are: the switch goes on and off around each batch.
  EXPECT_EQ(tgt.log_count("execute SET IDENTITY_INSERT [dbo].[orders] ON"), 1u);
  EXPECT_EQ(tgt.log_count("execute SET IDENTITY_INSERT [dbo].[orders] OFF"), 1u);
  EXPECT_EQ(tgt.log_count("execute SET IDENTITY_INSERT [dbo].[customers] ON"), 1u);
  // Two tables with an identity, customers and orders, times two switches. The other three must
  // not be switched, because SQL Server rejects the statement for a table without an identity
  // column.
  EXPECT_EQ(tgt.executed("SET IDENTITY_INSERT ").size(), 4u);
  // One commit for the schema, one per table definition, one per batch.
  EXPECT_EQ(tgt.log_count("commit"), 1u + 5u + 6u);
  // Every writing connection may run its statements for 600 s.
  EXPECT_EQ(tgt.log_count("query timeout 600"), static_cast<std::size_t>(PARALLEL_TABLES) + 1);

  // The ids are 1 and 2, so ordering by text gives the rows in a fixed order.
  const auto orders = tgt.rows_of("[dbo].[orders]");
  ASSERT_EQ(orders.size(), 2u);
  // Several values change form on the way. 12:00 at +02 arrives as 10:00 at +00:00, and 1234.5
  // gains a zero from its scale of 2. jsonb returns its keys in its own order, with k before n,
  // and the text array becomes JSON, which keeps the comma inside "b,c" apart from the separator.
  const std::vector<Value> first = {
      1LL,
      1LL,
      std::string("1234.50"),
      std::string("12345.6789"),
      std::string("2024-02-29 00:00:00"),
      1LL,
      std::string("2024-05-01 10:00:00+00:00"),
      std::string("2024-02-29 23:59:59.123456"),
      std::string("23:59:59.5"),
      Bytes{0x00, 0xff, 0x10},
      std::string("{\"k\": \"ł\", \"n\": [1, 2]}"),
      std::string("[\"a\", \"b,c\"]"),
      std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
      std::string("12.34"),
      1.5e300,
      0.25,
      std::string("1 day 02:00:00"),
      std::string("[1,10)"),
  };
  // Fatal, because the loop below indexes both rows up to this size.
  ASSERT_EQ(orders[0].size(), first.size());
  for (std::size_t k = 0; k < first.size(); ++k)
    EXPECT_TRUE(orders[0][k] == first[k]) << k << ": " << show(orders[0][k]) << " vs " << show(first[k]);
  EXPECT_TRUE(orders[1][0] == Value(2LL));
  // Starts at 2 because the first two columns, the identity and customer_id, are the only ones
  // filled in that row.
  for (std::size_t k = 2; k < first.size(); ++k) EXPECT_TRUE(odbc::is_null(orders[1][k])) << k;

  const auto customers = tgt.rows_of("[dbo].[customers]");
  ASSERT_EQ(customers.size(), 2u);
  EXPECT_TRUE(customers[0][1] == Value(std::string("Zażółć Gęślą")));
  // 4500 characters arrive whole, although NVARCHAR(n) would end at 4000.
  EXPECT_TRUE(customers[1][3] == Value(std::string(4500, 'x')));

  // The total of 5 counts every table of the copy, the empty one included. Finished tables report
  // their rows with a comma between thousands.
  EXPECT_TRUE(progress.has("PostgreSQL → MS SQL: public.O'Brien (1/5)"));
  EXPECT_TRUE(progress.has("PostgreSQL → MS SQL: sales.Order OK (4,001 rows)"));
  EXPECT_TRUE(progress.has("PostgreSQL → MS SQL: public.empty OK (0 rows)"));
  EXPECT_EQ(progress.calls.back().first, 100.0);
}

// Each name holds a character with a meaning in some quoting rule: an apostrophe for literals, a
// closing bracket for identifiers, a double quote for PostgreSQL and a dot between schema and
// table.
TEST(PostgresToMssql, HostileNamesPartitionsAndTablesWithoutColumns) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase src(pg);
  src.exec(
      "CREATE SCHEMA \"o'x\"; CREATE TABLE \"o'x\".\"t]x\" (\"we\"\"ird\" int); INSERT INTO \"o'x\".\"t]x\" VALUES (1);"
      "CREATE TABLE public.\"a.b\" (n int); INSERT INTO public.\"a.b\" VALUES (2);"
      "CREATE TABLE public.m (n int) PARTITION BY RANGE (n);"
      "CREATE TABLE public.m1 PARTITION OF public.m FOR VALUES FROM (0) TO (10);"
      "CREATE TABLE public.m2 PARTITION OF public.m FOR VALUES FROM (10) TO (20);"
      "INSERT INTO public.m VALUES (1), (11), (12);"
      "CREATE TABLE public.nocols ();");
  FakeTarget tgt;
  Progress progress;
  const RowCounts got = migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop", progress.fn());
  ASSERT_TRUE(tgt.fake.server->problems().empty()) << tgt.fake.server->problems().front();

  // Partitions are read once, through their parent; a table without columns is announced and skipped.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got.at("public.nocols").skipped);
  // The parent returns all three rows: 1 from the first partition, 11 and 12 from the second. Had
  // the partitions been copied as well, they would appear as extra keys in the result.
  EXPECT_EQ(got.at("public.m").target_rows, 3);
  // The key joins schema and table with a dot, so one whose table name has a dot of its own cannot
  // be split back reliably.
  EXPECT_EQ(got.at("public.a.b").target_rows, 1);
  EXPECT_EQ(got.at("o'x.t]x").target_rows, 1);
  // The skipped table still takes its place in the numbering, so the count reaches 4 of 4.
  EXPECT_TRUE(progress.has("PostgreSQL → MS SQL: public.nocols (4/4)"));
  EXPECT_TRUE(tgt.executed("CREATE TABLE [dbo].[nocols]").empty());

  const std::vector<std::string> expected_ifs = {
      // A dot in a name stays inside the brackets, also inside OBJECT_ID.
      "IF OBJECT_ID(N'[o''x].[t]]x]', N'U') IS NOT NULL DROP TABLE [o'x].[t]]x]",
      "IF NOT EXISTS (SELECT 1 FROM sys.schemas WHERE name = N'o''x') EXEC('CREATE SCHEMA [o''x]')",
      "IF OBJECT_ID(N'[dbo].[a.b]', N'U') IS NOT NULL DROP TABLE [dbo].[a.b]",
      "IF OBJECT_ID(N'[dbo].[m]', N'U') IS NOT NULL DROP TABLE [dbo].[m]",
  };
  auto ifs = tgt.executed("IF ");
  // Both lists are sorted, because this test is about the quoting and not about the order of the
  // tables.
  std::sort(ifs.begin(), ifs.end());
  auto sorted = expected_ifs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ifs, sorted);
  // Inside brackets only the closing bracket is doubled. The double quote in the column name goes
  // through unchanged.
  EXPECT_EQ(tgt.executed("CREATE TABLE [o'x]")[0], "CREATE TABLE [o'x].[t]]x] (\n    [we\"ird] INT NULL\n)");
  EXPECT_EQ(tgt.batch_sizes("[dbo].[m]"), (std::vector<std::size_t>{3}));
}

// Everything here is decided from the source alone, the collision of names and the range of the
// data included, so a refused copy leaves an existing target as it was.
TEST(PostgresToMssql, RefusalsBeforeAnythingIsWritten) {
  BRENMOOR_REQUIRE_PG(pg);
  struct Case {
    const char* setup;
    const char* error_part;
  };
  // In the first case public turns into dbo, so public.orders and dbo."ORDERS" meet once letter
  // case is ignored. In the fourth, 37 digits before the point plus 2 after make 39, one more than
  // DECIMAL can hold, although no single declared type was too wide.
  const Case cases[] = {
      {"CREATE SCHEMA dbo; CREATE TABLE public.orders (id int); CREATE TABLE dbo.\"ORDERS\" (id int)",
       "would land in one table „dbo.orders”"},
      {"CREATE TABLE t (\"Id\" int, id int)", "public.t.id"},
      {"CREATE TABLE t (amount numeric(50,10))", "Table public.t, column amount: DECIMAL(50,10)"},
      {"CREATE TABLE t (amount numeric); INSERT INTO t VALUES (1234567890123456789012345678901234567.89)",
       "Table public.t, column amount: the numbers (up to 37 digits before and 2 after the point"},
      {"CREATE TABLE t (amount numeric); INSERT INTO t VALUES ('NaN')", "Table public.t, column amount:"},
      {"CREATE VIEW only_a_view AS SELECT 1 AS one", "The source PostgreSQL database holds no user tables."},
  };
  for (const auto& c : cases) {
    // A new database for each case, since several of them create a table with the same name.
    ScratchPgDatabase src(pg);
    src.exec(c.setup);
    FakeTarget tgt;
    const std::string err = error_of([&] { migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop"); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.setup << "\n" << err;
    EXPECT_EQ(tgt.connects(), 0u) << c.setup;
  }
}

// SQL Server refuses to drop a table that a foreign key refers to. The check therefore runs for
// the targets first, and a finding stops the copy before any drop or create.
TEST(PostgresToMssql, ReferencedTargetTablesAreNotDropped) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase src(pg);
  src.exec("CREATE TABLE orders (id int)");
  FakeTarget tgt;
  // A finding is a pair of kind and name, and the message repeats both after the target's
  // identifier.
  tgt.conflicts = {{Value(std::string("foreign key")), Value(std::string("dbo.lines (fk_lines_orders)"))}};
  const std::string err = error_of([&] { migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop"); });
  EXPECT_NE(err.find("[dbo].[orders]: foreign key dbo.lines (fk_lines_orders)"), std::string::npos) << err;
  // The target was contacted for the check, so the connection count proves nothing here. The
  // absence of IF and CREATE statements shows that nothing was changed.
  EXPECT_TRUE(tgt.executed("IF ").empty());
  EXPECT_TRUE(tgt.executed("CREATE ").empty());

  // The second run uses the same target with a new answer. This kind has its own wording, so the
  // name may stay empty.
  tgt.conflicts = {{Value(std::string("object")), Value(std::string(""))}};
  EXPECT_NE(error_of([&] { migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop"); })
                .find("[dbo].[orders]: exists and is not a table"),
            std::string::npos);
}

// One table fails between two that would succeed. The caller must get the server's own error, and
// the failed table must not be reported as finished.
TEST(PostgresToMssql, AFailingBatchEndsTheCopyWithItsError) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase src(pg);
  src.exec(
      "CREATE TABLE a (n int); INSERT INTO a VALUES (1);"
      "CREATE TABLE b (n int); INSERT INTO b SELECT generate_series(1, 5000);"
      "CREATE TABLE c (n int); INSERT INTO c VALUES (1);");
  FakeTarget tgt;
  tgt.failing_table = "[dbo].[b]";
  Progress progress;
  const std::string err =
      error_of([&] { migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop", progress.fn()); });
  EXPECT_NE(err.find("Arithmetic overflow error"), std::string::npos) << err;
  EXPECT_TRUE(progress.has("PostgreSQL → MS SQL: public.a OK (1 rows)"));
  // The announcement of the table may well be there, so the search is for its name followed by OK.
  // Nothing is expected of table c, whose progress depends on when the failure came.
  for (const auto& [percent, message] : progress.calls) EXPECT_EQ(message.find("public.b OK"), std::string::npos);
}

TEST(PostgresToMssql, TheDispatcherRoutesToTheCopy) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase src(pg);
  src.exec("CREATE TABLE a (n int); INSERT INTO a VALUES (1), (2)");
  FakeTarget tgt;
  MssqlAdapter::Runtime rt;
  // The dispatcher makes its own adapter from the credentials, so the fake can reach it only
  // through the default runtime. The lambda keeps its own copy of the server handle.
  rt.driver_manager = [s = tgt.fake.server] { return s->manager(); };
  MssqlAdapter::set_default_runtime_for_tests(rt);
  // Wrapping the call keeps an exception from leaving the test early, which would skip the reset
  // below and let later tests run against this fake. A missing key in the counts is caught the
  // same way.
  const std::string err = error_of([&] {
    const RowCounts got =
        migrate_cross_engine("Postgres", "MSSQL", credentials_of(pg), brenmoor::testing::mssql_creds(), src.name(), "shop");
    EXPECT_EQ(got.at("public.a").target_rows, 2);
  });
  // An empty runtime takes the fake out again before anything is compared.
  MssqlAdapter::set_default_runtime_for_tests({});
  EXPECT_EQ(err, "(no error)");
  EXPECT_EQ(tgt.batch_sizes("[dbo].[a]"), (std::vector<std::size_t>{2}));
}

TEST(PostgresToMssql, AStopEndsTheCopy) {
  BRENMOOR_REQUIRE_PG(pg);
  ScratchPgDatabase src(pg);
  src.exec("CREATE TABLE big (n int); INSERT INTO big SELECT generate_series(1, 100000); CREATE TABLE later (n int)");
  FakeTarget tgt;
  // Turns true as soon as one batch has been recorded, so the stop falls in the middle of the
  // first table and not before the copy has begun.
  const CancelFn stop = [&] { return !tgt.fake.server->param_arrays().empty(); };
  const std::string err =
      error_of([&] { migrate_postgres_to_mssql(credentials_of(pg), src.name(), tgt.adapter, "shop", {}, stop); });
  // A stop is reported as an error with this exact text, not as a normal return with partial
  // counts.
  EXPECT_EQ(err, "CANCELLED");
  // At most what was queued when the stop came: far from the table's 50 batches.
  EXPECT_LT(tgt.fake.server->param_arrays().size(), 25u);
  // The second table's definition was not run either, which shows that tables are not all created
  // up front.
  EXPECT_EQ(tgt.executed("CREATE TABLE [dbo].[later]").size(), 0u);
}

// ---- MySQL -> SQL Server ---------------------------------------------------------------------------

TEST(MysqlToMssql, ShopArrivesAsCreatedTablesAndParameterArrays) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  // One column for each type that needs care. The unsigned and bit columns are those whose target
  // type cannot be told from the data type alone.
  src.exec(
      "CREATE TABLE customers (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, name varchar(100) NOT NULL, "
      "big bigint unsigned, flag bit(1), bits bit(10), price decimal(10,2), score double, born date, "
      "seen datetime(6), at time, photo blob, doc json, yr year, kind enum('a','b'), note text) "
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // The bit value 1000000101 is 517, or 0x0205, and is expected as the two bytes 02 05. The
  // unsigned maximum is above BIGINT's range and has to travel as decimal text.
  src.exec(
      "INSERT INTO customers VALUES (5, 'Zażółć', 18446744073709551615, b'1', b'1000000101', 12.50, 1.5, "
      "'2024-02-29', '2024-02-29 23:59:59.123456', '23:59:59', X'00FF', '{\"k\": \"ł\"}', 2024, 'b', NULL)");
  // Filling only the required columns leaves a row of NULLs next to the full one. The explicit ids
  // 5 and 9 leave a gap that a freshly numbered target would not have.
  src.exec("INSERT INTO customers (id, name) VALUES (9, 'x')");
  src.exec("CREATE TABLE `O'Hara` (v varchar(10)) ENGINE=InnoDB");
  // seq_1_to_2001 is a table that MariaDB's sequence engine generates on the fly. It gives one row
  // more than a full batch.
  src.exec(
      "INSERT INTO `O'Hara` SELECT seq FROM seq_1_to_2001");
  src.exec("CREATE TABLE empty_t (id int) ENGINE=InnoDB");
  FakeTarget tgt;
  Progress progress;

  const RowCounts got = migrate_mysql_to_mssql(credentials_of(my), src.name(), tgt.adapter, "shop", progress.fn());
  ASSERT_TRUE(tgt.fake.server->problems().empty()) << tgt.fake.server->problems().front();
  ASSERT_EQ(got.size(), 3u);
  // For MySQL the database name takes the schema's place in the key, while the target tables still
  // go into dbo.
  EXPECT_EQ(got.at(src.name() + ".customers").target_rows, 2);
  EXPECT_EQ(got.at(src.name() + ".O'Hara").source_rows, 2001);
  EXPECT_EQ(got.at(src.name() + ".O'Hara").target_rows, 2001);
  EXPECT_EQ(got.at(src.name() + ".empty_t").target_rows, 0);

  const auto creates = tgt.executed("CREATE TABLE ");
  ASSERT_EQ(creates.size(), 3u);
  // MySQL lists tables in its collation's order, without letter case.
  EXPECT_EQ(creates[2], "CREATE TABLE [dbo].[O'Hara] (\n    [v] NVARCHAR(10) NULL\n)");
  EXPECT_EQ(creates[0],
            "CREATE TABLE [dbo].[customers] (\n"
            "    [id] BIGINT IDENTITY(1,1) NOT NULL,\n"
            "    [name] NVARCHAR(100) NOT NULL,\n"
            "    [big] DECIMAL(20,0) NULL,\n"
            "    [flag] BIT NULL,\n"
            "    [bits] BINARY(2) NULL,\n"
            "    [price] DECIMAL(10,2) NULL,\n"
            "    [score] FLOAT NULL,\n"
            "    [born] DATE NULL,\n"
            "    [seen] DATETIME2 NULL,\n"
            "    [at] TIME NULL,\n"
            "    [photo] VARBINARY(MAX) NULL,\n"
            "    [doc] NVARCHAR(MAX) NULL,\n"
            "    [yr] NVARCHAR(MAX) NULL,\n"
            "    [kind] NVARCHAR(MAX) NULL,\n"
            "    [note] NVARCHAR(MAX) NULL\n"
            ")");
  // The third IF is the third table's drop: with everything in dbo, no schema statement comes in
  // between.
  EXPECT_EQ(tgt.executed("IF ")[2], "IF OBJECT_ID(N'[dbo].[O''Hara]', N'U') IS NOT NULL DROP TABLE [dbo].[O'Hara]");
  EXPECT_EQ(tgt.batch_sizes("[dbo].[O'Hara]"), (std::vector<std::size_t>{1, 2000}));
  EXPECT_EQ(tgt.log_count("execute SET IDENTITY_INSERT [dbo].[customers] ON"), 1u);
  // Only customers has an identity column, so there is one ON and one OFF in the whole copy.
  EXPECT_EQ(tgt.executed("SET IDENTITY_INSERT ").size(), 2u);

  const auto rows = tgt.rows_of("[dbo].[customers]");
  ASSERT_EQ(rows.size(), 2u);
  const std::vector<Value> first = {
      5LL,
      std::string("Zażółć"),
      std::string("18446744073709551615"),
      1LL,
      Bytes{0x02, 0x05},
      std::string("12.50"),
      1.5,
      std::string("2024-02-29 00:00:00"),
      std::string("2024-02-29 23:59:59.123456"),
      std::string("23:59:59"),
      Bytes{0x00, 0xff},
      std::string("{\"k\": \"ł\"}"),
      std::string("2024"),
      std::string("b"),
      std::monostate{},
  };
  // Fatal for the same reason as in the PostgreSQL test: the loop indexes both rows.
  ASSERT_EQ(rows[0].size(), first.size());
  for (std::size_t k = 0; k < first.size(); ++k)
    EXPECT_TRUE(rows[0][k] == first[k]) << k << ": " << show(rows[0][k]) << " vs " << show(first[k]);
  EXPECT_TRUE(progress.has("MySQL → MS SQL: " + src.name() + ".O'Hara OK (2,001 rows)"));
}

// SQL Server gets a system-versioned table as an ordinary one with its current rows; MariaDB's
// sequences it does not get, and the summary names them with the column that loses its default.
TEST(MysqlToMssql, VersionedTablesArriveAndSequencesAreNamed) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  src.exec("CREATE TABLE ver (id INT NOT NULL, v VARCHAR(5)) WITH SYSTEM VERSIONING");
  // Row 1 is changed and row 2 deleted, so the table has a history of old versions but only one
  // current row. A copy that read the history as well would count more than 1.
  src.exec("INSERT INTO ver VALUES (1, 'a'), (2, 'b'); UPDATE ver SET v = 'c' WHERE id = 1; DELETE FROM ver WHERE id = 2");
  // The default ties the column to the sequence, so leaving the sequence behind also costs the
  // column its default.
  src.exec("CREATE SEQUENCE ticket; CREATE TABLE uses (t BIGINT DEFAULT NEXTVAL(ticket))");
  src.exec("INSERT INTO uses VALUES (DEFAULT)");
  FakeTarget tgt;
  const RowCounts got = migrate_mysql_to_mssql(credentials_of(my), src.name(), tgt.adapter, "shop");
  ASSERT_TRUE(tgt.fake.server->problems().empty()) << tgt.fake.server->problems().front();
  // Only the two tables are counted. The sequence must not show up as a third.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(src.name() + ".ver").source_rows, 1);
  EXPECT_EQ(got.at(src.name() + ".ver").target_rows, 1);
  EXPECT_EQ(tgt.executed("CREATE TABLE ").size(), 2u);
  EXPECT_TRUE(tgt.executed("CREATE SEQUENCE").empty());

  // The summary is a separate call that takes the source's credentials and the target engine's
  // name, not the result of the copy.
  const auto left = count_not_carried("mysql", credentials_of(my), src.name(), "mssql");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->versioned, std::vector<std::string>{"ver"});
  EXPECT_EQ(left->sequences, std::vector<std::string>{"ticket"});
  // Named as table and column, without the database.
  EXPECT_EQ(left->lost_defaults, std::vector<std::string>{"uses.t"});
}

// MySQL allows decimals of up to 65 digits, so a type that is valid at the source can be too wide
// for the target. 39 digits is the first width refused, whatever the scale.
TEST(MysqlToMssql, RefusalsBeforeAnythingIsWritten) {
  BRENMOOR_REQUIRE_MYSQL(my);
  struct Case {
    const char* setup;
    const char* error_part;
  };
  const Case cases[] = {
      {"CREATE TABLE t (amount decimal(65,30))", ", column amount: DECIMAL(65,30) has more than the 38 digits"},
      {"CREATE TABLE t (amount decimal(39,0))", ", column amount: DECIMAL(39,0) has more than the 38 digits"},
  };
  for (const auto& c : cases) {
    ScratchMysqlDatabase src(my);
    src.exec(c.setup);
    FakeTarget tgt;
    const std::string err = error_of([&] { migrate_mysql_to_mssql(credentials_of(my), src.name(), tgt.adapter, "shop"); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.setup << "\n" << err;
  }
  // A database without tables is an error, not a successful copy of nothing.
  ScratchMysqlDatabase empty(my);
  FakeTarget tgt;
  EXPECT_EQ(error_of([&] { migrate_mysql_to_mssql(credentials_of(my), empty.name(), tgt.adapter, "shop"); }),
            "The source MySQL database holds no user tables.");
  EXPECT_EQ(tgt.connects(), 0u);
}

TEST(MysqlToMssql, ZeroDatesAreRefusedNotGarbled) {
  BRENMOOR_REQUIRE_MYSQL(my);
  ScratchMysqlDatabase src(my);
  // The mode is cleared in the same call that inserts, as it holds only for that session. A strict
  // mode may reject the zero date before there is anything to copy.
  src.exec("SET SESSION sql_mode = ''; CREATE TABLE t (d date); INSERT INTO t VALUES ('0000-00-00')");
  FakeTarget tgt;
  const std::string err = error_of([&] { migrate_mysql_to_mssql(credentials_of(my), src.name(), tgt.adapter, "shop"); });
  EXPECT_NE(err.find("Table " + src.name() + ".t, column d: a date outside 0001–9999"), std::string::npos) << err;
  // The bad value is found while its batch is being prepared, so no parameter array reaches the
  // target.
  EXPECT_TRUE(tgt.fake.server->param_arrays().empty());
}

}  // namespace
}  // namespace brenmoor::db_engines::cross_engine
