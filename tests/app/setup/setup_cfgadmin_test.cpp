// With an administrator configured in the environment the installation is never "unconfigured":
// an empty metadata server keeps the wizard closed, an unreachable one is an outage.
#include <cstdlib>

#include "setup_fixture.h"

namespace {
const int kConfigured = (setenv("KELTO_USERNAME", "cfgadmin", 1), setenv("KELTO_PASSWORD", "Cfg-Pass-1!", 1), 0);
}

using namespace brenmoor::testing::setup;
namespace setup = brenmoor::app::setup;

TEST_F(SetupPanel, ConfiguredAdministratorKeepsTheWizardClosed) {
  (void)kConfigured;
  EXPECT_EQ(setup::setup_state(), setup::SetupState::ready);  // no metadata database yet
  auto s = settings_of(pg_);
  s.port = 1;
  md::db::set_metadata_server(s);
  EXPECT_EQ(setup::setup_state(), setup::SetupState::unreachable);
  s.password = "unset-pwd";
  md::db::set_metadata_server(s);
  EXPECT_EQ(setup::setup_state(), setup::SetupState::unreachable);
}
