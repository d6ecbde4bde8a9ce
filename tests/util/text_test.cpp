// The whole-number reader every form, setting and port reader goes through, and the byte reader of
// the logo check.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "util/text.h"

namespace util = brenmoor::util;

namespace {

TEST(TextWhole, ExactValuesOrNothing) {
  constexpr auto kMax = std::numeric_limits<long long>::max();
  constexpr auto kMin = std::numeric_limits<long long>::min();
  struct Case {
    const char* text;
    std::optional<long long> expected;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12abc", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_whole(c.text), c.expected) << '"' << c.text << '"';
  // Blanks are the caller's to cut, the same cut as trim.
  EXPECT_EQ(util::parse_whole(util::trim_view(" \t42\r\n")), 42);
  EXPECT_EQ(util::trim_view(" \f\v "), "");
}

TEST(TextBytes, TakesWholeRunsOrNothing) {
  const std::string data = "abcdef";
  std::size_t pos = 0;
  unsigned char out[8] = {};
  EXPECT_TRUE(util::take_bytes(data, pos, out, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
  EXPECT_EQ(pos, 4u);
  EXPECT_FALSE(util::take_bytes(data, pos, out, 3)) << "only two are left";
  EXPECT_EQ(pos, 4u);
  EXPECT_TRUE(util::take_bytes(data, pos, out, 2));
  EXPECT_EQ(pos, 6u);
  EXPECT_TRUE(util::take_bytes(data, pos, out, 0));
  pos = 100;
  EXPECT_FALSE(util::take_bytes(data, pos, out, 1));
  pos = 1;
  EXPECT_FALSE(util::take_bytes(data, pos, out, std::numeric_limits<std::size_t>::max())) << "no wrap-around";
}

}  // namespace

// Text from a request is stored as valid UTF-8: every byte that starts no whole, shortest sequence
// of a scalar value becomes U+FFFD, and good text stays as it is.
TEST(TextUtf8, BadBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"zażółć \xE2\x80\xAE", "zażółć \xE2\x80\xAE"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\x80z", "a" + r + "z"},
      {"\xC3", r},                          // cut short
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(util::valid_utf8(c.in), c.out) << c.in;
}
