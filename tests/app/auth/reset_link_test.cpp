/*
 * Checks which base address a password reset link gets, with a running WebApp deciding which
 * request hosts are the panel's own. The fixture starts the app first, then hands its is_own_host
 * to every input built by in(). A configured address wins, then the request's own host, then the
 * listening address.
 */
#include <gtest/gtest.h>

#include "app/auth/reset_link.h"
#include "app/core/web.h"
#include "support/look_alike_hosts.h"

namespace auth = brenmoor::app::auth;
namespace core = brenmoor::app::core;

namespace {

// A panel listening on loopback with "panel.corp" among its hosts; its own-host decision.
class OwnHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    core::WebConfig cfg;
    cfg.session_key = "k";
    cfg.allowed_hosts = {"panel.corp"};
    app_ = std::make_unique<core::WebApp>(cfg);
    port_ = app_->serve_in_background("127.0.0.1", 1);
  }
  void TearDown() override { app_->stop(); }
  auth::ResetLinkInputs in(std::optional<std::string> base, std::string host,
                           std::string listen_host = "127.0.0.1", std::string proto = "",
                           std::string machine = "") {
    // Filled by position, so the order of the fields in ResetLinkInputs matters here. Port 8444
    // shows up only in results built from the listening address.
    auth::ResetLinkInputs i{base, std::move(host),   std::move(listen_host), "8444", std::move(proto),
                            "",   std::move(machine)};
    // Captures the fixture, so the inputs must not be used after app_ is gone.
    i.is_own_host = [this](std::string_view a, int default_port) {
      return app_->is_own_host(a, default_port);
    };
    return i;
  }
  std::unique_ptr<core::WebApp> app_;
  int port_ = 0;
};

}  // namespace

TEST_F(OwnHosts, ResetLinkBaseAddressTable) {
  const std::string p = std::to_string(port_);
  struct Case {
    auth::ResetLinkInputs in;
    std::string expected;
  } cases[] = {
      // app_base_url wins, trimmed.
      {in(" https://panel.example.com/// ", "127.0.0.1:" + p), "https://panel.example.com"},
      // The request's own address, when it is one of the panel's own.
      {in("   ", "127.0.0.1:" + p), "http://127.0.0.1:" + p},
      {in(std::nullopt, "localhost:" + p, "0.0.0.0"), "http://localhost:" + p},
      {in(std::nullopt, "[::1]:" + p, "::1"), "http://[::1]:" + p},
      {in(std::nullopt, "panel.corp:9000"), "http://panel.corp:9000"},
      {in(std::nullopt, "127.0.0.1:" + p, "127.0.0.1", "https"), "https://127.0.0.1:" + p},
      // Anything else gives way to the listening address.
      {in(std::nullopt, "evil.example.net:" + p), "http://127.0.0.1:8444"},
      {in(std::nullopt, "evil.example.net", "0.0.0.0", "", "panel"), "http://panel:8444"},
      {in(std::nullopt, "127.0.0.1:99999999", "::1"), "http://[::1]:8444"},
      {in(std::nullopt, "", "0.0.0.0"), "http://127.0.0.1:8444"},
      {in(std::nullopt, "backup-host:" + p, "0.0.0.0", "", "Backup-Host"), "http://Backup-Host:8444"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::reset_link_base(c.in), c.expected) << c.in.request_host;
  // Without an own-host decision no request host is taken.
  auth::ResetLinkInputs bare{std::nullopt, "127.0.0.1:" + p, "127.0.0.1", "8444", "", "", ""};
  // The same host and port are accepted in the table above; only the missing callback makes the
  // difference.
  EXPECT_EQ(auth::reset_link_base(bare), "http://127.0.0.1:8444");
}

TEST_F(OwnHosts, ResetLinksNeverFollowALookAlikeHost) {
  for (const auto& v : brenmoor::testing::look_alike_hosts(port_))
    EXPECT_EQ(auth::reset_link_base(in(std::nullopt, v)), "http://127.0.0.1:8444") << v;
}
