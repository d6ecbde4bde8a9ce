#include <gtest/gtest.h>

#include "util/redact.h"

namespace brenmoor::util {
namespace {

TEST(Redact, SecretsLeaveNoTrace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"pg_dump: error: password authentication failed for user \"ola\"",
       "pg_dump: error: password authentication failed for user \"ola\""},
      {"connect host=db password=hunter2 port=5432", "connect host=db password=*** port=5432"},
      {"PGPASSWORD: s3cr3t, then", "PGPASSWORD: ***, then"},
      {"{\"secret_key\": \"abc def\", \"bucket\": \"b\"}", "{\"secret_key\": \"***\", \"bucket\": \"b\"}"},
      {"postgresql://ola:hunter2@db.example:5432/shop failed",
       "postgresql://ola:***@db.example:5432/shop failed"},
      {"GET https://s3.example/b/k.kvz?X-Amz-Algorithm=AWS4&X-Amz-Signature=deadbeef 403",
       "GET https://s3.example/b/k.kvz?*** 403"},
      {"token=abc&x=1", "token=***&x=1"},
      {"api_key='k1' and apikey=k2", "api_key='***' and apikey=***"},
      {"plain text, 100% done (no key here)", "plain text, 100% done (no key here)"},
      {"", ""},
      {"\"password\" : 'x y', PASSWD=\"open", "\"password\" : '***', PASSWD=\"***\""},
      {"ftp://u:p:q@h and x://nouser@h", "ftp://u:***@h and x://nouser@h"},
      {"http://h/k?a=1 plain", "http://h/k?a=1 plain"},
      {"my-Secret-Key: v1;pwd=;token=t", "my-Secret-Key: ***;pwd=;token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// A long message (a server's echo of a huge line) is cut before it is read: no stack overflow, and
// nothing past the cut leaves the panel.
TEST(Redact, LongTextsAreCutBeforeTheyAreRead) {
  const std::string letters(300000, 'a');
  const std::string out = redact_secrets(letters + " password=hunter2");
  EXPECT_EQ(out.size(), 8192u + std::string(" …").size());
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  const std::string head = "password=hunter2 " + std::string(20000, 'b');
  EXPECT_EQ(redact_secrets(head).rfind("password=*** ", 0), 0u);
  // A cut never splits a character.
  const std::string polish = std::string(8191, 'x') + "ł" + std::string(100, 'y');
  EXPECT_EQ(redact_secrets(polish), std::string(8191, 'x') + " …");
}

// A run of name characters is read once, not once per start inside it (that was quadratic, and
// overflowed the stack under the sanitizers).
TEST(Redact, LongRunsOfNameCharactersAreReadOnce) {
  const std::string run(3000, 'a');
  EXPECT_EQ(redact_secrets(run + "password=hunter2"), run + "password=***");
  EXPECT_EQ(redact_secrets(run + "=x"), run + "=x");
  EXPECT_EQ(redact_secrets("s3://" + run + ":" + run + "@host"), "s3://" + run + ":***@host");
  const std::string url = "https://h/" + std::string(8000, 'k') + "?sig=1";
  EXPECT_EQ(redact_secrets(url), "https://h/" + std::string(8000, 'k') + "?***");
  EXPECT_EQ(redact_secrets(std::string(8150, 'p') + "assword=x"), std::string(8150, 'p') + "assword=***");
}

TEST(Redact, PathsGiveWayToAnEllipsis) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"cannot open /srv/backups/x.kvz: denied", "cannot open …: denied"},
      {"share \\\\nas\\b\\x.kvz, then", "share …, then"},
      {"a / b and 'quoted/x'", "a / b and 'quoted…'"},
      {"no path here", "no path here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_paths(c.in), c.out) << c.in;
  EXPECT_EQ(redact_paths(std::string(9000, '/')), "… …") << "long texts are cut first";
}

}  // namespace
}  // namespace brenmoor::util
