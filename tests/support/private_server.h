#pragma once
// A server of the tests' own kind (scripts/test-servers/<kind>) started for one test program, for
// what the shared test servers must not be changed for: a second cluster, a server with its own
// global settings. It is stopped and removed when the program ends.
#include <optional>
#include <string>

#include "support/test_env.h"

namespace brenmoor::testing {

struct PrivateServer {
  std::optional<ServerParams> params;
  std::string dir;
  std::string error;  // why it did not start
};

//! Starts `kind` ("postgres" or "mariadb") in a folder of its own; `tag` names the folder.
PrivateServer start_private_server(const std::string& kind, const std::string& tag);

}  // namespace brenmoor::testing
