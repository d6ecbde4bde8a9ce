/*
 * Checks how single values change form between MySQL and PostgreSQL's COPY text. One direction
 * turns raw MySQL bytes into escaped fields or refuses them; the other splits a COPY line,
 * unescapes it and converts each field by its column's kind into a FieldBatch. The escaping tests
 * join the two by sending values out and reading them back.
 */
#include <gtest/gtest.h>

#include <string>

#include "db_engines/cross_engine/values.h"

namespace brenmoor::db_engines::cross_engine {
namespace {

// Passes pointer and length, so NUL bytes inside a value survive. The last text is the label that
// a refusal has to repeat.
std::string field(std::string_view value, MyOut kind, int bits = 0) {
  std::string out;
  append_copy_field(out, value.data(), value.size(), MyColumnWrite{kind, bits, "Tabela shop.t, kolumna c"});
  return out;
}

TEST(MysqlToCopyText, ValuesBecomeFieldsPostgresqlReadsBack) {
  struct Case {
    std::string value;
    MyOut kind;
    int bits;
    std::string expected;
  };
  // For bytea the doubled backslash is COPY's escape; once read it leaves \x00ff10, PostgreSQL's
  // hex form. Bit strings keep the lowest bits: 02 05 is 0000001000000101, whose last ten are
  // 1000000101. The time 24:00:00 is the upper bound and still accepted.
  const Case cases[] = {
      {"a\tb\nc\\d\re", MyOut::text, 0, "a\\tb\\nc\\\\d\\re"},
      {"zażółć", MyOut::text, 0, "zażółć"},
      {std::string("\x00\xff\x10", 3), MyOut::bytea, 0, "\\\\x00ff10"},
      {std::string(1, '\x01'), MyOut::bit1, 0, "t"},
      {std::string(1, '\x00'), MyOut::bit1, 0, "f"},
      // bit(10) b'1000000101' arrives as two big-endian bytes.
      {std::string("\x02\x05", 2), MyOut::bitn, 10, "1000000101"},
      {std::string(1, '\x05'), MyOut::bitn, 3, "101"},
      {"2024-02-29", MyOut::date, 0, "2024-02-29"},
      {"2024-02-29 23:59:59.123456", MyOut::datetime, 0, "2024-02-29 23:59:59.123456"},
      {"23:59:59.5", MyOut::time, 0, "23:59:59.5"},
      {"24:00:00", MyOut::time, 0, "24:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.value, c.kind, c.bits), c.expected) << c.expected;
  std::string null_out;
  // A null pointer, not a length of zero, marks NULL.
  append_copy_field(null_out, nullptr, 0, MyColumnWrite{});
  EXPECT_EQ(null_out, "\\N");
}

TEST(MysqlToCopyText, ValuesPostgresqlCannotHoldAreRefusedNamingTheColumn) {
  struct Case {
    std::string value;
    MyOut kind;
  };
  // A zero month or day is no PostgreSQL date, and a MySQL time may be negative or run to
  // 838:59:59, far outside a day.
  const Case cases[] = {
      {"0000-00-00", MyOut::date},
      {"2024-00-10", MyOut::date},
      {"2024-05-00 10:00:00", MyOut::datetime},
      {"0000-00-00 00:00:00", MyOut::datetime},
      {"25:00:00", MyOut::time},
      {"838:59:59", MyOut::time},
      {"24:00:01", MyOut::time},
      {"-01:00:00", MyOut::time},
      {std::string("a\0b", 3), MyOut::text},
  };
  for (const auto& c : cases) {
    try {
      field(c.value, c.kind);
      ADD_FAILURE() << c.value;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Tabela shop.t, kolumna c"), std::string::npos) << e.what();
    }
  }
}

TEST(CopyTextToMysql, RowsAreUnescapedAndConvertedByColumn) {
  const std::vector<PgColumnRead> cols = {{"", PgOut::text}, {"", PgOut::boolean},     {"", PgOut::bytea},
                                          {"", PgOut::text}, {"", PgOut::timestamptz}, {"", PgOut::boolean}};
  FieldBatch b;
  // Splitting comes first, then unescaping, then conversion: the third field is unescaped to
  // \x00ff and only then decoded to two bytes. The offset +00 is dropped from the timestamp.
  append_copy_row("a\\tb\\\\c\\nd\tt\t\\\\x00ff\t\\N\t2024-05-01 10:00:00.5+00\tf\n", cols, b);
  ASSERT_EQ(b.rows, 1u);
  ASSERT_EQ(b.fields.size(), 6u);
  // All values share one buffer, and a field is just an offset and a length into it.
  auto text = [&](int i) { return b.data.substr(b.fields[i].off, b.fields[i].len); };
  EXPECT_EQ(text(0), "a\tb\\c\nd");
  EXPECT_EQ(text(1), "1");
  EXPECT_EQ(text(2), std::string("\x00\xff", 2));
  EXPECT_TRUE(b.fields[3].null);
  EXPECT_EQ(text(4), "2024-05-01 10:00:00.5");
  EXPECT_EQ(text(5), "0");
  // Two fields for six columns must throw, or values would shift into the wrong columns.
  EXPECT_THROW(append_copy_row("only\ttwo\n", cols, b), std::runtime_error);
}

TEST(EscapedText, OneEscapeServesCopyTextAndLoadData) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    bool escape_nul;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ąę", false, "plain ąę"},
      {"a\\b\tc\nd\re", false, "a\\\\b\\tc\\nd\\re"},
      {"a\\b\tc\nd\re", true, "a\\\\b\\tc\\nd\\re"},
      // LOAD DATA reads \0 back as NUL; COPY text never gets one (the caller refuses it first).
      {"x\0y"s, true, "x\\0y"},
      {"x\0y"s, false, "x\0y"s},
      {"", true, ""},
      {"\\N", false, "\\\\N"},
  };
  for (const auto& c : cases) {
    // The prefix proves that the function appends and leaves earlier content alone.
    std::string out = "head:";
    append_escaped_text(out, c.value.data(), c.value.size(), c.escape_nul);
    EXPECT_EQ(out, "head:" + c.expected) << c.value;
  }
  // What COPY text gets back is what went in, a literal \N included.
  for (const std::string value : {"a\\b\tc\nd\re", "\\N", "\\", "end\\"}) {
    std::string line;
    append_escaped_text(line, value.data(), value.size(), false);
    FieldBatch b;
    append_copy_row(line + "\n", {PgColumnRead{"c", PgOut::text}}, b);
    ASSERT_EQ(b.fields.size(), 1u);
    EXPECT_FALSE(b.fields[0].null);
    EXPECT_EQ(b.data.substr(b.fields[0].off, b.fields[0].len), value);
  }
  std::string hex;
  // 80 and ff lie above 7f, where a signed char turns negative and careless shifting would give
  // wrong digits.
  const std::string bytes = "\x00\x7f\x80\xff"s;
  append_hex(hex, bytes.data(), bytes.size());
  EXPECT_EQ(hex, "007f80ff");
}

}  // namespace
}  // namespace brenmoor::db_engines::cross_engine
