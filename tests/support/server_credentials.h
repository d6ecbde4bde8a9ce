#pragma once
// A test server's address and login in the form the engine layer and the catalogue take.
#include <string>

#include "base/server_credentials.h"
#include "support/test_env.h"

namespace brenmoor::testing {

//! Host, port, user and password of `s`; `engine` as given.
base::ServerCredentials credentials_of(const ServerParams& s, const std::string& engine = {});

}  // namespace brenmoor::testing
