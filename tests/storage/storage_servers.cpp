/*
 * Reads the test servers' settings from the environment and returns them as a struct, or nullopt
 * when a needed variable is unset or empty.
 */
#include "storage_servers.h"

#include <cstdlib>

#include "storage/smb_client.h"

namespace brenmoor::testing {

namespace {
// Unset and empty read alike, as a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

storage::S3Config S3Server::config() const {
  storage::S3Config c;
  c.present = true;
  c.endpoint = endpoint;
  c.bucket = bucket;
  return c;
}

std::optional<SmbServer> smb_server() {
  SmbServer s{env("BRENMOOR_TEST_SMB_HOST"), env("BRENMOOR_TEST_SMB_SHARE"), env("BRENMOOR_TEST_SMB_USER"),
              env("BRENMOOR_TEST_SMB_PASSWORD"), env("BRENMOOR_TEST_SMB_DIR")};
  if (s.host.empty() || env("BRENMOOR_TEST_SMB_PORT").empty()) return std::nullopt;
  s.port = std::atoi(env("BRENMOOR_TEST_SMB_PORT").c_str());
  // The UNC root has no place for a port, so it is set for the SMB client here, before a test
  // opens a path.
  storage::smb::set_port(s.port);
  return s;
}

std::optional<S3Server> s3_server() {
  S3Server s{env("BRENMOOR_TEST_S3_ENDPOINT"), env("BRENMOOR_TEST_S3_BUCKET"), env("BRENMOOR_TEST_S3_ACCESS_KEY"),
             env("BRENMOOR_TEST_S3_SECRET_KEY")};
  if (s.endpoint.empty() || s.bucket.empty()) return std::nullopt;
  return s;
}

}  // namespace brenmoor::testing
