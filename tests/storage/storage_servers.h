/*
 * Describes the two servers as plain structs, with getters that return nothing when a server is
 * not configured and a macro that gives a test its server or ends it.
 */
#pragma once
// The Samba and S3 test servers started by scripts/test-servers (BRENMOOR_TEST_SMB_*, _S3_*).
#include <optional>
#include <string>

#include "storage/repo_s3.h"
#include "support/test_env.h"

namespace brenmoor::testing {

struct SmbServer {
  std::string host, share, user, password, dir;
  int port = 0;
  std::string root() const { return "\\\\" + host + "\\" + share; }
};
struct S3Server {
  std::string endpoint, bucket, access_key, secret_key;
  storage::S3Config config() const;
};
std::optional<SmbServer> smb_server();
std::optional<S3Server> s3_server();

}  // namespace brenmoor::testing

// For use directly in a test body: FAIL and GTEST_SKIP return from the enclosing function, which
// must return void. var refers into var_opt, so both share one scope.
#define BRENMOOR_REQUIRE_SERVER(var, getter, label)                                   \
  auto var##_opt = ::brenmoor::testing::getter();                                    \
  if (!var##_opt) {                                                                  \
    if (::brenmoor::testing::servers_required()) FAIL() << label " test server missing"; \
    GTEST_SKIP() << "no " label " test server";                                       \
  }                                                                                  \
  const auto& var = *var##_opt
