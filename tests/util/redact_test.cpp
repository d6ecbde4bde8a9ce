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
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brenmoor::util
