#include <gtest/gtest.h>

#include "app/auth/device_cookie.h"
#include "app/auth/throttle.h"
#include "app/core/web.h"

namespace auth = brenmoor::app::auth;

TEST(AuthThrottle, SlidingWindow) {
  double now = 1000.0;
  auth::LoginThrottle t([&] { return now; });
  const std::string ip = "10.0.0.9";
  for (double at : {1000.0, 1010.0, 1020.0, 1030.0}) {
    now = at;
    t.record_login_attempt(ip);
  }
  now = 1035.0;
  EXPECT_EQ(t.check_rate_limit(ip), std::make_pair(true, 0)) << "four failures still allow a fifth try";
  now = 1040.0;
  t.record_login_attempt(ip);

  struct Case {
    double at;
    bool allowed;
    int remaining;
  } cases[] = {
      {1060.0, false, 240},  // 4 min 0 s
      {1299.5, false, 0},    // last second of the refusal
      {1300.0, true, 0},     // the first failure is exactly 300 s old: no longer counts
  };
  for (const auto& c : cases) {
    now = c.at;
    EXPECT_EQ(t.check_rate_limit(ip), std::make_pair(c.allowed, c.remaining)) << c.at;
  }
  // One more failure closes the address again until the next oldest ages out.
  t.record_login_attempt(ip);
  EXPECT_EQ(t.check_rate_limit(ip), std::make_pair(false, 10));
  // Other addresses are not affected.
  EXPECT_EQ(t.check_rate_limit("10.0.0.10"), std::make_pair(true, 0));
}

TEST(AuthThrottle, SuccessClearsAddress) {
  double now = 0;
  auth::LoginThrottle t([&] { return now; });
  for (int i = 0; i < 4; ++i) t.record_login_attempt("unknown");
  t.record_login_attempt("unknown", true);
  for (int i = 0; i < 4; ++i) t.record_login_attempt("unknown");
  EXPECT_TRUE(t.check_rate_limit("unknown").first);
  t.record_login_attempt("unknown");
  EXPECT_FALSE(t.check_rate_limit("unknown").first);
}

// The account's slow-down: past the free failures each try waits after the last failure, the wait
// doubling with every further failure up to its bound, and the failures age out of the window.
TEST(AuthThrottle, AnAccountPastItsFreeFailuresIsSlowedNeverLocked) {
  double now = 0;
  auth::LoginThrottle t([&] { return now; }, 10, 3600.0);
  const auto wait = [&] { return t.slow_down("jan", 10, 15.0, 240.0); };
  for (int i = 0; i < 9; ++i, now += 1) t.record_login_attempt("jan");
  EXPECT_EQ(wait(), 0) << "nine failures are free";
  t.record_login_attempt("jan");  // the tenth, at 9 s
  struct Step {
    double at;
    bool fail_first;  // a failure recorded at `at` before the wait is read
    int wait;
  } steps[] = {
      {9.5, false, 15},  {23.9, false, 1},  {24.0, false, 0},   // 15 s after the tenth
      {24.0, true, 30},  {54.0, true, 60},  {114.0, true, 120},  // each further failure doubles it
      {234.0, true, 240}, {474.0, true, 240},                     // up to the bound
      {713.0, false, 1},  {714.0, false, 0},
  };
  for (const auto& s : steps) {
    now = s.at;
    if (s.fail_first) t.record_login_attempt("jan");
    EXPECT_EQ(wait(), s.wait) << "at " << s.at;
  }
  // Failures older than the window no longer count: the account is free again.
  now = 474.0 + 3600.0;
  EXPECT_EQ(wait(), 0);
  EXPECT_EQ(t.slow_down("ola", 10, 15.0, 240.0), 0);
  t.record_login_attempt("jan", true);
  EXPECT_EQ(wait(), 0);
}

// A device cookie counts only as issued: for its own account, with the installation's key, before
// it expires, and never a session cookie signed with the same key.
TEST(AuthDeviceCookie, OnlyAnUnexpiredCookieOfThisInstallationForThisAccountIsADevice) {
  const double at = 1.0e9;
  const std::string key = "installation-key", cookie = auth::issue_device_cookie(key, "root", at);
  const auto id = auth::read_device_cookie(key, cookie, "root", at + 1);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_NE(auth::issue_device_cookie(key, "root", at), cookie) << "each sign-in earns a new device";
  std::string tampered = cookie;
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string key, value, account;
    double now;
  } refused[] = {
      {"another account", key, cookie, "jan", at + 1},
      {"another installation", "other-key", cookie, "root", at + 1},
      {"expired", key, cookie, "root", at + auth::DEVICE_COOKIE_LIFETIME},
      {"tampered", key, tampered, "root", at + 1},
      {"a session cookie of the same key",
       key, brenmoor::app::core::encode_session({{"account", "root"}, {"device", "x"}, {"expires", static_cast<long long>(at) + 100}}, key),
       "root", at + 1},
      {"no key", "", cookie, "root", at + 1},
      {"garbage", key, "not.a.cookie", "root", at + 1},
  };
  for (const auto& c : refused) EXPECT_FALSE(auth::read_device_cookie(c.key, c.value, c.account, c.now)) << c.name;
  EXPECT_NE(auth::device_cookie_name("root"), auth::device_cookie_name("jan"));
}
