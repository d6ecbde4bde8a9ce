#include "support/server_credentials.h"

namespace brenmoor::testing {

base::ServerCredentials credentials_of(const ServerParams& s, const std::string& engine) {
  base::ServerCredentials c;
  c.host = s.host;
  c.port = s.port;
  c.username = s.user;
  c.password = s.password;
  c.engine = engine;
  return c;
}

}  // namespace brenmoor::testing
