#include <gtest/gtest.h>

#include "app/auth/reset_link.h"

namespace auth = brenmoor::app::auth;

TEST(AuthResetLink, BaseAddressTable) {
  struct Case {
    auth::ResetLinkInputs in;
    std::string expected;
  } cases[] = {
      {{" https://panel.example.com/// ", "9443", "127.0.0.1", "", ""}, "https://panel.example.com"},
      {{"   ", "8445", "127.0.0.1", "", ""}, "https://127.0.0.1:8445"},
      {{std::nullopt, std::nullopt, "10.1.2.3", "", ""}, "https://10.1.2.3:8445"},
      {{std::nullopt, " 443 ", "127.0.0.1", "", ""}, "https://127.0.0.1:443"},
      {{std::nullopt, "9443", "127.0.0.1", "", ""}, "http://127.0.0.1:9443"},
      {{std::nullopt, "9443", "127.0.0.1", "https", ""}, "https://127.0.0.1:9443"},
      {{std::nullopt, "9443", "127.0.0.1", "", "on"}, "https://127.0.0.1:9443"},
      {{std::nullopt, "9443", "::1", "", ""}, "http://[::1]:9443"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::reset_link_base(c.in), c.expected) << c.expected;
}
