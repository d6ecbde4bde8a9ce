/*
 * Checks how a stored settings value becomes an S3Config, and how such a config turns into text, a
 * display path, object keys and multipart part sizes. No server is involved: a case feeds in a
 * JSON text, a parsed JSON value or a hand-filled S3Config and compares the result. The tables pin
 * the fallback for bad input.
 */
#include <gtest/gtest.h>

#include "storage/repo_s3.h"

namespace brenmoor::storage {
namespace {

// Null, arrays, numbers, broken text and a missing value leave present false and do not throw. The
// text "{}" yields a config that writes out its seven defaults in fixed key order, while an
// already parsed empty object counts as not present.
TEST(S3Config, EmptyAndUnreadableInputs) {
  for (std::optional<std::string> raw : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("null"), std::optional<std::string>("[1, 2]"),
                                         std::optional<std::string>("42"), std::optional<std::string>("{not json")})
    EXPECT_FALSE(parse_s3_config(raw).present) << raw.value_or("<none>");
  EXPECT_FALSE(parse_s3_config(nlohmann::json::object()).present);
  auto defaults = parse_s3_config(std::optional<std::string>("{}"));
  EXPECT_EQ(s3_config_text(defaults),
            R"({"endpoint":"","bucket":"","prefix":"","region":"us-east-1","force_path_style":true,)"
            R"("object_lock_days":0,"object_lock_mode":"GOVERNANCE"})");
  EXPECT_EQ(s3_config_text(S3Config{}), "{}");
}

// A row sets one key and expects the defaults elsewhere. A null flag keeps the default true, but
// 0, "" and an empty array turn it off. The number 7.9 is cut to 7 days, while the text "7.5" is
// no whole number and gives 0.
TEST(S3Config, TruthinessTable) {
  using J = nlohmann::json;
  struct Case {
    J in;
    bool path_style;
    long long days;
    std::string mode;
  };
  const Case cases[] = {
      {J{{"bucket", "b"}}, true, 0, "GOVERNANCE"},
      {J{{"force_path_style", nullptr}}, true, 0, "GOVERNANCE"},
      {J{{"force_path_style", false}}, false, 0, "GOVERNANCE"},
      {J{{"force_path_style", "false"}}, false, 0, "GOVERNANCE"},  // as the metadata reader takes it
      {J{{"force_path_style", " On "}}, true, 0, "GOVERNANCE"},
      {J{{"force_path_style", 0}}, false, 0, "GOVERNANCE"},
      {J{{"force_path_style", ""}}, false, 0, "GOVERNANCE"},
      {J{{"force_path_style", J::array()}}, false, 0, "GOVERNANCE"},
      {J{{"object_lock_days", "30"}}, true, 30, "GOVERNANCE"},
      {J{{"object_lock_days", 7.9}}, true, 7, "GOVERNANCE"},
      {J{{"object_lock_days", -5}}, true, 0, "GOVERNANCE"},
      {J{{"object_lock_days", "-5"}}, true, 0, "GOVERNANCE"},
      {J{{"object_lock_days", "7.5"}}, true, 0, "GOVERNANCE"},
      {J{{"object_lock_days", " 12 "}}, true, 12, "GOVERNANCE"},
      {J{{"object_lock_days", true}}, true, 1, "GOVERNANCE"},
      {J{{"object_lock_days", J::array({1})}}, true, 0, "GOVERNANCE"},
      {J{{"object_lock_mode", " compliance "}}, true, 0, "COMPLIANCE"},
      {J{{"object_lock_mode", "strict"}}, true, 0, "GOVERNANCE"},
  };
  for (const auto& c : cases) {
    auto cfg = parse_s3_config(c.in);
    EXPECT_TRUE(cfg.present) << c.in;
    EXPECT_EQ(cfg.force_path_style, c.path_style) << c.in;
    EXPECT_EQ(cfg.object_lock_days, c.days) << c.in;
    EXPECT_EQ(cfg.object_lock_mode, c.mode) << c.in;
  }
}

TEST(S3Config, TextFieldsAndExtraKeys) {
  auto cfg = parse_s3_config(std::optional<std::string>(
      R"({"endpoint":"  http://minio:9000// ","bucket":" b ","prefix":"/site/daily/","region":"   ","extra":1})"));
  EXPECT_EQ(cfg.endpoint, "http://minio:9000");
  EXPECT_EQ(cfg.bucket, "b");
  EXPECT_EQ(cfg.prefix, "site/daily");
  EXPECT_EQ(cfg.region, "us-east-1");
  // The unknown key "extra" is dropped, so the seven known keys remain.
  EXPECT_EQ(to_ordered_json(cfg).size(), 7u);
  EXPECT_EQ(to_ordered_json(cfg).begin().key(), "endpoint");
}

TEST(S3Config, DisplayAndKeys) {
  S3Config c;
  EXPECT_EQ(display_s3_path(c), "s3://bucket");
  c.present = true;
  c.bucket = "backups";
  EXPECT_EQ(display_s3_path(c), "s3://backups");
  c.prefix = "site/daily";
  EXPECT_EQ(display_s3_path(c), "s3://backups/site/daily");
  c.prefix = "backups";
  // Empty and absent parts are skipped, backslashes become slashes and the outer slashes of a part
  // go.
  EXPECT_EQ(object_key(c, {"server_1", "", std::nullopt, "db\\x", "/file/"}), "backups/server_1/db/x/file");
  EXPECT_EQ(object_key(S3Config{}, {}), "");
  // Spaces and inner double slashes stay, since S3 compares keys exactly.
  EXPECT_EQ(object_key(S3Config{}, {" a ", "b//c"}), " a /b//c");
}

TEST(S3Multipart, PartSizesStayWithinTheLimits) {
  const std::int64_t MiB = 1 << 20;
  EXPECT_EQ(multipart_part_size(100 * MiB), 8 * MiB);
  // 80 GiB is 81920 MiB: 8 MiB parts would make 10240 of them, over S3's limit of 10000, while 9
  // MiB parts make 9103.
  EXPECT_EQ(multipart_part_size(80LL * 1024 * MiB), 9 * MiB);
  for (std::int64_t size : std::vector<std::int64_t>{1LL << 30, 80LL << 30, 500LL << 30, 5LL << 40}) {
    auto part = multipart_part_size(size);
    EXPECT_GE(part, 8 * MiB);
    EXPECT_EQ(part % MiB, 0);
    EXPECT_LT((size + part - 1) / part, 10000) << size;
  }
}

}  // namespace
}  // namespace brenmoor::storage
