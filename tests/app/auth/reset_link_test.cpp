#include <gtest/gtest.h>

#include "app/auth/reset_link.h"

namespace auth = brenmoor::app::auth;

TEST(AuthResetLink, BaseAddressTable) {
  struct Case {
    auth::ResetLinkInputs in;
    std::string expected;
  } cases[] = {
      // app_base_url wins, trimmed.
      {{" https://panel.example.com/// ", "127.0.0.1:8444", "127.0.0.1", "8444", "", "", ""}, "https://panel.example.com"},
      // The request's own address on this machine.
      {{"   ", "127.0.0.1:8444", "127.0.0.1", "8444", "", "", ""}, "http://127.0.0.1:8444"},
      {{std::nullopt, "localhost:9000", "0.0.0.0", "9000", "", "", ""}, "http://localhost:9000"},
      {{std::nullopt, "127.0.0.1:8445", "127.0.0.1", "8444", "https", "", ""}, "https://127.0.0.1:8445"},
      {{std::nullopt, "127.0.0.1", "127.0.0.1", "8444", "", "on", ""}, "https://127.0.0.1"},
      {{std::nullopt, "[::1]:8444", "::1", "8444", "", "", ""}, "http://[::1]:8444"},
      {{std::nullopt, "backup-host:8444", "0.0.0.0", "8444", "", "", "Backup-Host"}, "http://backup-host:8444"},
      {{std::nullopt, "10.1.2.3:8444", "10.1.2.3", "8444", "", "", ""}, "http://10.1.2.3:8444"},
      // Another machine's name, or a malformed Host, gives way to the listening address.
      {{std::nullopt, "evil.example.net:8444", "127.0.0.1", "8444", "", "", "panel"}, "http://127.0.0.1:8444"},
      {{std::nullopt, "evil.example.net", "0.0.0.0", "8444", "", "", "panel"}, "http://panel:8444"},
      {{std::nullopt, "127.0.0.1:80@evil", "127.0.0.1", "8444", "", "", ""}, "http://127.0.0.1:8444"},
      {{std::nullopt, "127.0.0.1:99999999", "::1", "8444", "", "", ""}, "http://[::1]:8444"},
      {{std::nullopt, "", "0.0.0.0", "8444", "", "", ""}, "http://127.0.0.1:8444"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::reset_link_base(c.in), c.expected) << c.in.request_host;
}
