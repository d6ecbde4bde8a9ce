#include <gtest/gtest.h>

#include <cstdlib>

#include "auth_http_support.h"

using namespace brenmoor::testing::auth;

namespace {
// PASSWORD left at its placeholder.
const bool kEnv = [] {
  setenv("KELTO_USERNAME", "admin", 1);
  unsetenv("KELTO_PASSWORD");
  return true;
}();
}  // namespace

TEST(AuthUnsetPassword, PlaceholderNeverSignsIn) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  for (const char* pw : {"unset-pwd", "", "admin"}) {
    Browser b(panel.port());
    EXPECT_FALSE(b.sign_in("admin", pw)) << pw;
    EXPECT_FALSE(b.session().contains("user")) << pw;
  }
}
