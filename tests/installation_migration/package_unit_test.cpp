/*
 * Tests the steps of an import that need no database: loading the zip bytes, decoding cells,
 * collecting encrypted samples, proving the source key on them and resealing a secret. Packages
 * are built in memory, most of them through zip_of. message_of and prove_message turn an outcome
 * into text, so that one table of cases can hold accepted and refused input side by side.
 */
#include <gtest/gtest.h>

#include "base/fernet.h"
#include "installation_migration/installation_migration.h"
#include "installation_migration/internal.h"
#include "util/crypto.h"

namespace brenmoor::installation_migration {
namespace {

constexpr const char* kKeyA = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kKeyB = "rOVzTu9Y9sa4Ol6FzVC0Zk2tYJgqt9L0oWk3xb2Fm1Q=";

std::string zip_of(const std::string& json, const std::string& member = "package.json") {
  return zip_single_member(member, json, 0);
}

// A MigrationError is compared word for word. Any other standard exception becomes one fixed text,
// so those cases check only which kind was thrown.
std::string message_of(const std::string& data) {
  try {
    load_package_bytes(data);
    return "accepted";
  } catch (const MigrationError& e) {
    return e.what();
  } catch (const std::exception&) {
    return "general error";
  }
}

TEST(LoadPackageBytes, RefusesWhatIsNoPackage) {
  const std::string good = zip_of(R"({"format": "brenmoor.migration", "package_version": 1, "tables": {}})");
  const std::string not_zip = "Not a valid Brenmoor migration package (.zip)";
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x5A;  // inside the deflated member: checksum or stream fails
  struct Case {
    std::string name, data, expected;
  };
  // A wrong member name means no package at all, and is noticed before the content: "{}" under
  // "Package.json" gets the zip message, not the format one. Under the right name, unreadable text
  // is a corrupt package, and so is well-formed JSON nested 100 deep. Version 1.9 does not count
  // as newer than 1, the string " 2 " is trimmed and read as 2, and a missing version passes.
  const std::vector<Case> cases = {
      {"text file", "hello", not_zip},
      {"empty", "", not_zip},
      {"truncated", good.substr(0, good.size() - 10), not_zip},
      {"tampered", damaged, not_zip},
      {"capital P", zip_of("{}", "Package.json"), not_zip},
      {"in a folder", zip_of("{}", "x/package.json"), not_zip},
      {"not UTF-8", zip_of("{\"format\": \"\xff\"}"), "Corrupt package.json"},
      {"BOM", zip_of("\xEF\xBB\xBF{}"), "Corrupt package.json"},
      {"cut off", zip_of(R"({"format": "brenmoor.mig)"), "Corrupt package.json"},
      {"too deep", zip_of(std::string(100, '[') + std::string(100, ']')), "Corrupt package.json"},
      {"format with blank", zip_of(R"({"format": "brenmoor.migration "})"), "Unsupported package format"},
      {"no format", zip_of(R"({"package_version": 1})"), "Unsupported package format"},
      {"version 2", zip_of(R"({"format": "brenmoor.migration", "package_version": 2})"),
       "Package is newer than this Brenmoor build — update the app first"},
      {"version \"2\"", zip_of(R"({"format": "brenmoor.migration", "package_version": " 2 "})"),
       "Package is newer than this Brenmoor build — update the app first"},
      {"version 1.9", zip_of(R"({"format": "brenmoor.migration", "package_version": 1.9})"), "accepted"},
      {"version missing", zip_of(R"({"format": "brenmoor.migration", "extra": [1]})"), "accepted"},
      {"version abc", zip_of(R"({"format": "brenmoor.migration", "package_version": "abc"})"),
       "general error"},
      {"array", zip_of("[]"), "general error"},
      {"good", good, "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.data), c.expected) << c.name;
}

// A version no whole number can hold is refused by name, never cast or wrapped into an older one.
TEST(LoadPackageBytes, AVersionOutsideTheRangeIsRefused) {
  struct Case {
    std::string version, expected;
  };
  // The edge is the signed 64-bit maximum: 9223372036854775807 still gets the ordinary "newer"
  // message, one more is out of range. 1e3 is read as the whole number 1000. The message repeats
  // the value as JSON writes it, so 1e300 reads 1e+300 and a string keeps its quotes.
  const Case cases[] = {
      {"1e300", "package_version is out of range: 1e+300"},
      {"-1e300", "package_version is out of range: -1e+300"},
      {"18446744073709551615", "package_version is out of range: 18446744073709551615"},
      {"9223372036854775808", "package_version is out of range: 9223372036854775808"},
      {"9.3e18", "package_version is out of range: 9.3e+18"},
      {"\"18446744073709551615\"", "package_version is out of range: \"18446744073709551615\""},
      {"\"-99999999999999999999\"", "package_version is out of range: \"-99999999999999999999\""},
      {"9223372036854775807", "Package is newer than this Brenmoor build — update the app first"},
      {"1e3", "Package is newer than this Brenmoor build — update the app first"},
      {"1", "accepted"},
  };
  for (const auto& c : cases) {
    std::string got = "accepted";
    // message_of would turn an exception that is no MigrationError into "general error"; here the
    // wording itself is checked, whatever the type.
    try {
      load_package_bytes(zip_of(R"({"format": "brenmoor.migration", "package_version": )" + c.version + "}"));
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.version;
  }
}

TEST(LoadPackageBytes, RefusesAZipBombBeforeHoldingIt) {
  // ~260 MiB of blanks deflate to well under a megabyte.
  std::string json = R"({"format": "brenmoor.migration", "pad": ")";
  // The blanks alone are 4 MiB over the limit for unpacked JSON.
  json.append(MAX_PACKAGE_JSON_BYTES + (4u << 20), ' ');
  json += "\"}";
  const std::string bomb = zip_of(json);
  // clear() keeps the capacity; the shrink asks for it to be given back, so the source text need
  // not sit in memory beside whatever the load allocates.
  json.clear();
  json.shrink_to_fit();
  // The archive has to be far below the 64 MiB limit for packed bytes, or the next check would
  // meet the other size message.
  ASSERT_LT(bomb.size(), 2u << 20);
  EXPECT_NE(message_of(bomb).find("larger than 256 MiB once unpacked"), std::string::npos);
  // One byte over the packed limit. The bytes are no zip either, so getting the size message shows
  // that the length is checked first.
  EXPECT_NE(message_of(std::string(MAX_PACKAGE_BYTES + 1, 'x')).find("larger than 64 MiB"),
            std::string::npos);
}

TEST(CellDecoding, Base64AndJsonWrappers) {
  // A __b64__ object is decoded even with another key beside it (c), while __json__ is unwrapped
  // only when it stands alone (d) and is otherwise left as it was (e). Null stays null, and blanks
  // and line breaks inside base64 are skipped: "a\nG k=" reads as "aGk=", which is "hi".
  Json row =
      Json::parse(R"({"a": {"__b64__": "aGk="}, "b": {"__b64__": null}, "c": {"__b64__": "aGk=", "x": 1},
      "d": {"__json__": [1, 2]}, "e": {"__json__": 1, "x": 2}, "f": "2025-01-31T13:05:09", "g": {"__b64__": ""},
      "h": {"__b64__": "a\nG k="}})");
  Json d = _decode_row(row);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(binary_bytes(d["a"]), "hi");
  EXPECT_TRUE(d["b"].is_null());
  EXPECT_EQ(binary_bytes(d["c"]), "hi");
  EXPECT_EQ(d["d"], Json::parse("[1, 2]"));
  EXPECT_EQ(d["e"], row["e"]);
  EXPECT_EQ(d["f"], "2025-01-31T13:05:09");
  EXPECT_EQ(binary_bytes(d["g"]), "");
  EXPECT_EQ(binary_bytes(d["h"]), "hi");
  // All three are valid JSON, so the exception comes from the cell decoder: missing padding, a
  // number instead of a string, and a letter outside ASCII.
  for (const char* bad :
       {R"({"x": {"__b64__": "aGk"}})", R"({"x": {"__b64__": 5}})", "{\"x\": {\"__b64__\": \"\xc5\x82\"}}"})
    EXPECT_THROW(_decode_row(Json::parse(bad)), std::invalid_argument) << bad;
  // The length is passed because the literal starts with a zero byte, at which a plain conversion
  // would stop and give an empty string.
  EXPECT_EQ(_b64(std::string("\x00\xff", 2)), "AP8=");
  EXPECT_EQ(_b64(std::nullopt), std::nullopt);
}

// Both arguments are Json, not narrower types, so a test can pass null or a malformed cell.
Json package_with(const Json& proof, const Json& tables) {
  return Json{
      {"format", PACKAGE_FORMAT}, {"package_version", 1}, {"fernet_proof", proof}, {"tables", tables}};
}
Json cell(const std::string& bytes) { return Json{{"__b64__", util::base64_encode(bytes)}}; }

TEST(KeySamples, ProofFirstThenDistinctSecretsOverTwentyBytes) {
  const std::string shared = std::string(30, 's'), repo = std::string(21, 'r');
  // Expected are the proof, then server passwords, repository passwords and settings. The shared
  // password counts once, null is skipped, and the limit is strict: 21 bytes are taken, 20 are
  // not.
  Json pkg = package_with(
      cell("proof-token"),
      {{"settings", {{{"value", cell("v-value-longer-than-20")}}}},
       {"db_servers", {{{"password", cell(shared)}}, {{"password", cell(shared)}}, {{"password", nullptr}}}},
       {"repositories", {{{"password", cell(repo)}}, {{"password", cell(std::string(20, 'x'))}}}}});
  EXPECT_EQ(collect_fernet_samples(pkg),
            (std::vector<std::string>{"proof-token", shared, repo, "v-value-longer-than-20"}));
  // A proof that cannot be decoded is passed over, not refused, and the table secrets still count.
  // A null where the tables belong does throw.
  EXPECT_EQ(collect_fernet_samples(package_with(Json{{"__b64__", "%%"}}, Json::object())),
            std::vector<std::string>{});
  EXPECT_EQ(collect_fernet_samples(
                package_with(Json{{"__b64__", 7}}, {{"repositories", {{{"password", cell(repo)}}}}})),
            std::vector<std::string>{repo});
  EXPECT_THROW(collect_fernet_samples(package_with(nullptr, nullptr)), std::runtime_error);
}

// Only MigrationError is turned into text; any other exception escapes and fails the test.
std::string prove_message(const std::string& key, const std::vector<std::string>& samples) {
  try {
    prove_fernet_key(key, samples);
    return "proven";
  } catch (const MigrationError& e) {
    return e.what();
  }
}

TEST(ProveFernetKey, KeyChecksFirstThenSamples) {
  base::Fernet a(kKeyA), b(kKeyB);
  const std::string token_a = a.encrypt("x"), token_b = b.encrypt("x");
  const std::string old_a = a.encrypt_at("x", 946684800, std::string(16, '\x01'));  // made in 2000
  struct Case {
    std::string name, key;
    std::vector<std::string> samples;
    std::string expected;
  };
  // The first two keys are refused for themselves although there are no samples, so the key is
  // checked before them. substr(0, 43) drops just the closing "=" of the 44-character key. One
  // sample that opens is enough: token_b fails under key A, token_a opens, and the key is proven.
  // The token from 2000 passes, so age does not count.
  const std::vector<Case> cases = {
      {"empty key", "  ", {}, "Source Fernet key is required"},
      {"malformed key", "abc", {}, "Invalid Fernet key format"},
      {"no padding", std::string(kKeyA).substr(0, 43), {token_a}, "Invalid Fernet key format"},
      {"no samples", kKeyA, {}, "Package has no encrypted secrets to verify the Fernet key"},
      {"other key", kKeyB, {token_a, "junk"}, _FERNET_UNLOCK_HINT},
      {"blanks around", std::string(" ") + kKeyA + "\n", {token_a}, "proven"},
      {"proof of another key, secret of this one", kKeyA, {token_b, token_a}, "proven"},
      {"old token", kKeyA, {old_a}, "proven"},
  };
  for (const auto& c : cases) EXPECT_EQ(prove_message(c.key, c.samples), c.expected) << c.name;
}

// The two empty-looking results differ: an empty blob gives an empty string, while nullopt means
// the old key could not open it. A caller must not treat them alike.
TEST(ReencryptBlob, ResealsOrTellsItCannotOpen) {
  base::Fernet a(kKeyA), b(kKeyB), c(base::Fernet::generate_key());
  const std::string token = a.encrypt("secret");
  auto fresh = reencrypt_blob(token, a, b);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, token);
  EXPECT_EQ(b.decrypt(*fresh), "secret");
  EXPECT_EQ(reencrypt_blob("", a, b), std::string());
  EXPECT_EQ(reencrypt_blob(c.encrypt("x"), a, b), std::nullopt);
  EXPECT_EQ(reencrypt_blob("plain bytes", a, b), std::nullopt);
}

}  // namespace
}  // namespace brenmoor::installation_migration
