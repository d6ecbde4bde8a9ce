#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "base/fernet.h"
#include "support/test_env.h"
#include "util/files.h"

using namespace brenmoor;
using base::Fernet;
using base::InvalidToken;

namespace {

// The published Fernet test vectors (generate / verify / invalid).
constexpr const char* kSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr int64_t kGenerateNow = 499162800;  // 1985-10-26T01:20:00-07:00
constexpr int64_t kVerifyNow = 499162801;    // 1985-10-26T01:20:01-07:00

std::string iv_0_to_15() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
  return iv;
}

// Runs the system interpreter with the reference library; stdout of the script.
std::string python(const std::string& script) {
  auto file = util::ScopedTempPath::file({}, "fernet-", ".py");
  {
    FILE* f = std::fopen(file.path().c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  std::string cmd = "/usr/bin/python3 " + file.path().string() + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool have_reference() { return python("import cryptography.fernet\nprint('ok')") == "ok"; }

}  // namespace

TEST(Fernet, GenerateAndVerifyVectors) {
  Fernet f(kSecret);
  EXPECT_EQ(f.encrypt_at("hello", kGenerateNow, iv_0_to_15()), kToken);
  EXPECT_EQ(f.decrypt_at(kToken, 60, kVerifyNow), "hello");
  EXPECT_EQ(f.decrypt(kToken), "hello");  // no age limit without a TTL
}

TEST(Fernet, InvalidVectorsAreRefused) {
  struct Case {
    const char* what;
    const char* token;
    int64_t now;
  };
  const Case cases[] = {
      {"incorrect mac",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUFBQUFBQQ==",
       kVerifyNow},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", kVerifyNow},
      {"invalid base64",
       "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%",
       kVerifyNow},
      {"payload size not multiple of block size",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_v7mrfyudzUm",
       kVerifyNow},
      {"payload padding error",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbkuKNqOhw==",
       kVerifyNow},
      {"far-future timestamp",
       "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kBd-iX9b_qXQcw==",
       kVerifyNow},
      {"expired TTL",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p1YsUD2Q==",
       499162891},  // 1985-10-26T01:21:31-07:00
      {"incorrect IV",
       "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1TIvcZjK1zQ==",
       kVerifyNow},
      {"empty", "", kVerifyNow},
  };
  Fernet f(kSecret);
  for (const auto& c : cases) EXPECT_THROW(f.decrypt_at(c.token, 60, c.now), InvalidToken) << c.what;
}

TEST(Fernet, KeysAndRoundTrip) {
  for (const char* bad : {"", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4", "c2hvcnQ=", "unset-pwd",
                          " cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="})
    EXPECT_THROW(Fernet{bad}, std::invalid_argument) << bad;
  std::string k = Fernet::generate_key();
  EXPECT_EQ(k.size(), 44u);
  Fernet f(k);
  std::string binary("\0\xff zażółć", 12);
  EXPECT_EQ(f.decrypt(f.encrypt(binary)), binary);
  EXPECT_EQ(f.decrypt(f.encrypt("")), "");
  EXPECT_THROW(Fernet(Fernet::generate_key()).decrypt(f.encrypt("x")), InvalidToken);
  EXPECT_NE(f.encrypt("same"), f.encrypt("same"));  // fresh IV each time
}

TEST(Fernet, InteroperatesWithReferenceBothWays) {
  if (!have_reference()) {
    // The test set-up installs it: when the test servers are required, its absence is a failure.
    if (brenmoor::testing::servers_required()) FAIL() << "python3-cryptography missing for /usr/bin/python3";
    GTEST_SKIP() << "python3-cryptography missing";
  }
  std::string key = Fernet::generate_key();
  Fernet f(key);
  const std::string secret = "hasło zażółć 1234 ' \" \\";
  // ours -> reference
  std::string ours = f.encrypt(secret);
  std::string got = python(
      "from cryptography.fernet import Fernet\nimport sys\n"
      "sys.stdout.buffer.write(Fernet(b'" +
      key + "').decrypt(b'" + ours + "'))\n");
  EXPECT_EQ(got, secret);
  // reference -> ours
  std::string theirs = python(
      "from cryptography.fernet import Fernet\n"
      "print(Fernet(b'" +
      key +
      "').encrypt('"
      "hasło zażółć 1234 \\' \" \\\\"
      "'.encode()).decode())\n");
  EXPECT_EQ(f.decrypt(theirs), secret);
  EXPECT_EQ(f.decrypt(theirs, 600), secret);
  // a key made by the reference works here
  std::string ref_key =
      python("from cryptography.fernet import Fernet\nprint(Fernet.generate_key().decode())");
  Fernet g(ref_key);
  std::string t2 = python("from cryptography.fernet import Fernet\nprint(Fernet(b'" + ref_key +
                          "').encrypt(b'abc').decode())");
  EXPECT_EQ(g.decrypt(t2), "abc");
}
