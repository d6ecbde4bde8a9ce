/*
 * Feeds short config sources to parse_config_local and checks the assignments it returns, or the
 * text of the ConfigLocalError it throws. The helpers build expected ConfigValue objects field by
 * field, and only_value reduces a one-assignment source to its value, so the tables can pair
 * source text with a result. Accepted forms, order and line numbers, refusals and oversized input
 * each have their own test. The last test covers conversions and mostly builds its values without
 * the parser.
 */
#include <gtest/gtest.h>

#include "base/config_local.h"

using namespace brenmoor::base;
using K = ConfigValue::Kind;

namespace {

ConfigValue text(std::string s) {
  ConfigValue v;
  v.kind = K::text;
  v.s = std::move(s);
  return v;
}
ConfigValue integer(long long i) {
  ConfigValue v;
  v.kind = K::integer;
  v.i = i;
  return v;
}
ConfigValue real(double d) {
  ConfigValue v;
  v.kind = K::real;
  v.d = d;
  return v;
}
// A dict is stored flat in items as key, value, key, value, so {'k': 3, 'j': 2} is passed here as
// four items in that order. Tuples, lists and sets hold one item per element.
ConfigValue of(K kind, std::vector<ConfigValue> items) {
  ConfigValue v;
  v.kind = kind;
  v.items = std::move(items);
  return v;
}
// The size check is non-fatal, so a source that yields no assignment still reaches the return. The
// empty test is needed there because back() on an empty vector is undefined; the caller then
// compares against a default value and fails normally.
ConfigValue only_value(const std::string& src) {
  auto a = parse_config_local(src, "/x/config_local.py");
  EXPECT_EQ(a.size(), 1u) << src;
  return a.empty() ? ConfigValue{} : a.back().value;
}

}  // namespace

TEST(ConfigLocal, LiteralFormsGiveTheirValues) {
  struct Case {
    const char* src;
    ConfigValue want;
  };
  ConfigValue bytes_v;
  bytes_v.kind = K::bytes;
  bytes_v.s = std::string("a\x01\\u", 4);
  const Case cases[] = {
      {"A = 'x'", text("x")},
      {"A = \"x\"  # comment", text("x")},
      {"A = 'a' \"b\" '''c'''", text("abc")},
      {"A = '''l1\nl2'''", text("l1\nl2")},
      {"A = 'q\\'\\\"\\\\'", text("q'\"\\")},
      {"A = '\\a\\b\\f\\n\\r\\t\\v'", text("\a\b\f\n\r\t\v")},
      {"A = '\\101\\x42\\u0043\\U00000044'", text("ABCD")},
      {"A = '\\u0142\\xf3d\\u017a'", text("łódź")},
      {"A = 'a\\qb'", text("a\\qb")},
      {"A = 'a\\\nb'", text("ab")},
      {"A = r'C:\\new\\dir'", text("C:\\new\\dir")},
      {"A = R\"\\x\"", text("\\x")},
      {"A = U'x'", text("x")},
      {"A = b'a\\x01\\u'", bytes_v},
      {"A = 'hasło#ąę'", text("hasło#ąę")},
      {"A = 5432", integer(5432)},
      {"A = 0", integer(0)},
      {"A = 00", integer(0)},
      {"A = 1_000", integer(1000)},
      {"A = 0x1F", integer(31)},
      {"A = 0o17", integer(15)},
      {"A = 0b101", integer(5)},
      {"A = -7", integer(-7)},
      {"A = +7", integer(7)},
      {"A = (5432)", integer(5432)},
      // Python's number grammar: an exponent makes a float, whatever the leading digit.
      {"A = 0e5", real(0.0)},
      {"A = 0e10", real(0.0)},
      {"A = 0e+1010100111000", real(0.0)},
      {"A = 00.5", real(0.5)},
      {"A = 01e3", real(1000.0)},
      {"A = 1.e2", real(100.0)},
      {"A = 1_0.2_5e1_0", real(10.25e10)},
      {"A = 0_0", integer(0)},
      {"A = 0x_1f", integer(31)},
      {"A = 0B1_0", integer(2)},
      {"A = 0O7_7", integer(63)},
      {"A = 9223372036854775807", integer(9223372036854775807LL)},
      {"A = -9223372036854775808", integer(-9223372036854775807LL - 1)},
      {"A = -0x8000000000000000", integer(-9223372036854775807LL - 1)},
      // A repeated key keeps its place and takes the last value; 1, 1.0 and True are one key.
      {"A = {'k': 1, 'j': 2, 'k': 3}", of(K::dict, {text("k"), integer(3), text("j"), integer(2)})},
      {"A = {1: 'a', True: 'b', 1.0: 'c'}", of(K::dict, {integer(1), text("c")})},
      {"A = {(1, 'x'): 1, (1.0, 'x'): 2}", of(K::dict, {of(K::tuple, {integer(1), text("x")}), integer(2)})},
      {"A = {1, True, 1.0, 2, 'x', b'x', 'x'}", of(K::set, {integer(1), integer(2), text("x"),
                                                            [] {
                                                              // Bytes and text with the same content are different
                                                              // set members because their kinds differ. The source
                                                              // set therefore shrinks from seven entries to four:
                                                              // 1 absorbs True and 1.0, the second 'x' disappears,
                                                              // and b'x' stays.
                                                              ConfigValue b;
                                                              b.kind = K::bytes;
                                                              b.s = "x";
                                                              return b;
                                                            }()})},
      {"A = 1;", integer(1)},
      {"A = \\\n  7", integer(7)},
  };
  for (const auto& c : cases) EXPECT_EQ(only_value(c.src), c.want) << c.src;

  EXPECT_DOUBLE_EQ(only_value("A = 1.5e3").d, 1500.0);
  EXPECT_EQ(only_value("A = .5").kind, K::real);
  EXPECT_DOUBLE_EQ(only_value("A = -2.5").d, -2.5);
  EXPECT_EQ(only_value("A = True").kind, K::boolean);
  EXPECT_TRUE(only_value("A = True").b);
  EXPECT_EQ(only_value("A = None").kind, K::none);
  // Empty braces mean a dict, so an empty set has to be written as the call set(). The bare name
  // set is still refused as unknown in the refusal table.
  EXPECT_EQ(only_value("A = set()").kind, K::set);

  // A top-level comma alone makes a tuple; no parentheses are needed.
  auto tup = only_value("A = 1, 'b'");
  ASSERT_EQ(tup.kind, K::tuple);
  EXPECT_EQ(tup.items, (std::vector<ConfigValue>{integer(1), text("b")}));
  // The trailing comma is what makes a tuple of one: (1,) has one item, while (5432) in the table
  // above is a plain integer.
  EXPECT_EQ(only_value("A = (1,)").items.size(), 1u);
  EXPECT_EQ(only_value("A = ()").kind, K::tuple);
  // A newline inside brackets does not end the statement, and the trailing comma adds no element:
  // 1, [2, 3] and 'x' make three.
  auto lst = only_value("A = [1, [2, 3],\n     'x',]");
  ASSERT_EQ(lst.kind, K::list);
  EXPECT_EQ(lst.items.size(), 3u);
  auto d = only_value("A = {'k': 1, 2: (3, 4)}");
  ASSERT_EQ(d.kind, K::dict);
  // Two pairs give four items, because keys and values alternate in the same vector.
  EXPECT_EQ(d.items.size(), 4u);
  EXPECT_EQ(only_value("A = {1, 2}").kind, K::set);
  EXPECT_EQ(only_value("A = {}").kind, K::dict);
}

TEST(ConfigLocal, AcceptedFileKeepsOrderTypesAndLines) {
  auto a = parse_config_local(
      "# -*- coding: latin-1 -*-\n"
      "\"\"\"Written by the setup wizard.\"\"\"\n"
      "42\n"
      "SERVER = 'db1'; PG_PORT = \"5433\"\r\n"
      "COPY = SERVER\n"
      "SERVER = 'db2'\n"
      "LONG = ('a',\n"
      "        'b')\n"
      "CONT = \\\n"
      "  7\n",
      "p");
  // The docstring and the bare 42 are accepted but produce no entry, and both assignments to
  // SERVER are kept. That leaves SERVER, PG_PORT, COPY, SERVER, LONG and CONT. The check is fatal
  // because the lines below index into the vector.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].name, "SERVER");
  EXPECT_EQ(a[1].value, text("5433"));  // a quoted port stays text
  EXPECT_EQ(a[1].line, 4);
  EXPECT_EQ(a[2].value, text("db1"));  // the value at that point of the file
  EXPECT_EQ(a[3].value, text("db2"));
  EXPECT_EQ(a[4].line, 7);
  EXPECT_EQ(a[5].value, integer(7));
  EXPECT_EQ(a[5].line, 9);
}

TEST(ConfigLocal, RefusalsNameFileAndLine) {
  struct Case {
    const char* src;
    // Matched as a substring. Rows that give only "P: line N" fix the position and leave the
    // wording open.
    const char* message_part;
  };
  // An unassigned bare name as the whole value is an unknown name, but the same name inside a list
  // is not a literal. The range check has to take the sign into account: 9223372036854775808 is
  // refused bare or with a plus, although the accepted forms above include it with a minus.
  const Case cases[] = {
      {"A = 1\nB = A = 2", "Unsupported config statement in P: line 2"},
      {"A = 1\nA += 1", "Unsupported config statement in P: line 2"},
      {"A: int = 1", "Unsupported config statement in P: line 1"},
      {"A, B = 1, 2", "Unsupported config statement in P: line 1"},
      {"\nimport os", "Unsupported config statement in P: line 2"},
      {"print('x')", "Unsupported config statement in P: line 1"},
      {"x.y = 1", "Unsupported config statement in P: line 1"},
      {"if True:\n    A = 1", "Unsupported config statement in P: line 1"},
      {"def f():\n    pass", "Unsupported config statement in P: line 1"},
      {"-1", "Unsupported config statement in P: line 1"},
      {"A = 1\nB = SERVER", "Unknown name 'SERVER' in P: line 2"},
      {"A = true", "Unknown name 'true' in P: line 1"},
      {"A = set", "Unknown name 'set' in P: line 1"},
      {"B = A\nA = 1", "Unknown name 'A' in P: line 1"},
      {"A = [B]", "not a literal in P: line 1"},
      {"A = 2*3", "not a literal in P: line 1"},
      {"A = 1 + 2", "not a literal in P: line 1"},
      {"A = f()", "not a literal in P: line 1"},
      {"A = 'a' b'b'", "not a literal in P: line 1"},
      {"A = f'x'", "P: line 1"},
      {"A = 0123", "P: line 1"},
      {" A = 1", "P: line 1"},
      {"A = 1\n  B = 2", "P: line 2"},
      {"\xEF\xBB\xBF"
       "A = 1",
       "P: line 1"},
      {"A = 'open", "P: line 1"},
      {"A = [1,\n2", "P: line 2"},
      {"A = '\\x4'", "P: line 1"},
      {"A = 1j", "P: line 1"},
      {"A = $", "P: line 1"},
      {"True = 1", "P: line 1"},
      // Python's refusals.
      {"A = 1;;B = 2", "P: line 1 (invalid syntax)"},
      {";A = 1", "P: line 1 (invalid syntax)"},
      {"A = 1\n\\\n  B = 2", "P: line 3 (unexpected indent)"},
      {"\\\n  A = 1", "P: line 2 (unexpected indent)"},
      {" \\\nA = 1", "P: line 2 (unexpected indent)"},
      {"A = 1__0", "P: line 1"},
      {"A = 1_", "P: line 1"},
      {"A = 1_e5", "P: line 1"},
      {"A = 0_7", "P: line 1"},
      {"A = 0b12", "P: line 1"},
      {"A = 0x", "P: line 1"},
      {"A = 1e", "P: line 1"},
      {"A = 9223372036854775808", "P: line 1 (integer literal too large)"},
      {"A = +9223372036854775808", "P: line 1 (integer literal too large)"},
      {"A = 18446744073709551616", "P: line 1 (integer literal too large)"},
      {"A = 18446744073709551615", "P: line 1 (integer literal too large)"},
      {"A = 0x1_0000_0000_0000_0000", "P: line 1 (integer literal too large)"},
      {"A = -9223372036854775809", "P: line 1 (integer literal too large)"},
  };
  for (const auto& c : cases) {
    try {
      parse_config_local(c.src, "P");
      // Reached only when the parser did not throw, so an accepted source counts as a failure.
      ADD_FAILURE() << "accepted: " << c.src;
    } catch (const ConfigLocalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.src << " -> " << e.what();
    }
  }
}

TEST(ConfigLocal, InvalidUtf8IsRefused) {
  EXPECT_THROW(parse_config_local("A = '\xff'", "P"), ConfigLocalError);
}

// Hostile files: refused with the file and line, never a crash or memory beyond the file's size.
TEST(ConfigLocal, HostileFilesAreRefusedWithFileAndLine) {
  auto nested = [](int depth) {
    return "A = 1\nB = " + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "\n";
  };
  std::string big_list = "A = [";
  for (int i = 0; i < 20000; ++i) big_list += "'xxxxxxxx',";
  big_list += "]\n";
  // Adds 200 short assignments that each repeat the large list. The source grows by only 1690
  // bytes, while expanding every copy would mean 200 times 20000 items, which is what the size
  // limit has to stop.
  std::string copies = big_list;
  for (int i = 0; i < 200; ++i) copies += "B" + std::to_string(i) + " = A\n";
  struct Case {
    const char* what;
    std::string src;
    std::string message_part;  // empty: accepted
  };
  // The first two rows sit on both sides of the nesting limit: 200 levels pass and 201 do not.
  // Sources with a raw NUL are built with an explicit length, since a std::string made from a
  // plain C string would end at the NUL.
  const Case cases[] = {
      {"200 levels", nested(200), ""},
      {"201 levels", nested(201), "P: line 2 (too many nested parentheses)"},
      {"12031 levels", nested(12031), "P: line 2 (too many nested parentheses)"},
      {"nested braces", "A = " + std::string(5000, '{'), "P: line 1 (too many nested parentheses)"},
      {"raw NUL in a text", std::string("A = 1\nB = 'a\0b'\n", 17),
       "P: line 2 (source code cannot contain null bytes)"},
      {"raw NUL in a comment", std::string("# \0\n", 4), "P: line 1 (source code cannot contain null bytes)"},
      {"one copy of a large value", big_list + "B = A\nC = B\n", ""},
      {"copies beyond the file's size", copies, "Values too large in P: line "},
  };
  for (const auto& c : cases) {
    try {
      parse_config_local(c.src, "P");
      EXPECT_TRUE(c.message_part.empty()) << c.what << ": accepted";
    } catch (const ConfigLocalError& e) {
      // Needed before the substring check: find("") returns 0, so a row that should have been
      // accepted would otherwise pass even though the parser threw.
      EXPECT_NE(c.message_part, "") << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.what << " -> " << e.what();
    }
  }
}

// Blanks around a number are ignored, but trailing letters make the conversion give nullopt
// instead of a partial 54. A list has no text form.
TEST(ConfigLocal, ValueConversions) {
  EXPECT_EQ(text(" 5433 ").as_integer(), 5433);
  EXPECT_EQ(text("54x").as_integer(), std::nullopt);
  EXPECT_EQ(integer(7).as_text(), "7");
  EXPECT_EQ(only_value("A = [1]").as_text(), std::nullopt);
}
