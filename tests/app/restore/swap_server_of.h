#pragma once
// The test server `p` as the swap and the journal take a server: its engine and its login.
#include <string>

#include "app/restore/scratch_swap.h"
#include "support/server_credentials.h"

namespace brenmoor::testing {

inline app::restore::SwapServer swap_server_of(const std::string& engine, const ServerParams& p) {
  app::restore::SwapServer s;
  s.engine = engine;
  s.conn = credentials_of(p);
  return s;
}

}  // namespace brenmoor::testing
