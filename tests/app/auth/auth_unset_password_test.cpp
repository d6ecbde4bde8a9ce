#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/setup_gate.h"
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

// Without a users row for an administrator and without a configured password, nobody can sign in:
// only the first-run setup can help.
TEST(AuthUnsetPassword, InstallationWithoutAnyAdministratorNeedsSetup) {
  BRENMOOR_REQUIRE_PG(pg);
  Panel panel(pg);
  EXPECT_EQ(brenmoor::app::core::setup_state(), brenmoor::app::core::SetupState::needed);
}
