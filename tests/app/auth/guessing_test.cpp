// Guessing one account's password through the real front behind the trusted proxy, on the
// throttles' own clock (no test sleeps): from one address, from 40, from 300 and from addresses of
// one IPv6 /64, the guesses the panel checks stay within the promised figure in any hour, while the
// owner's browser with its device cookie signs in at once; a cookie that failed is slowed as an
// unknown client, never locked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <crypt.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/auth/throttle.h"
#include "whole_panel.h"

namespace {

namespace auth = brenmoor::app::auth;
using brenmoor::testing::WholePanel;

//! A bcrypt hash of cost 4: the guessing checks hundreds of passwords, the cost is not what is tested.
std::string cheap_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_TRUE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting));
  crypt_data data{};
  const char* h = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return h ? h : "";
}

class Guessing : public WholePanel {
 protected:
  void SetUp() override {
    env_.set("KELTO_TRUSTED_PROXIES", "127.0.0.1");
    clear();
    WholePanel::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    db_->exec("INSERT INTO users (username, password_hash, role) VALUES ('jan', '" + cheap_hash("Jan-Pass-1!") +
              "', 'admin')");
    for (auto* t : {&auth::login_throttle(), &auth::account_login_throttle()})
      t->set_clock_for_tests([this] { return now_; });
  }
  void TearDown() override {
    for (auto* t : {&auth::login_throttle(), &auth::account_login_throttle()}) t->set_clock_for_tests({});
    clear();
    WholePanel::TearDown();
  }
  static void clear() {
    auth::login_throttle().clear();
    auth::account_login_throttle().clear();
  }
  enum class Seen { signed_in, wrong, slowed, other };
  struct Answer {
    Seen seen = Seen::other;
    std::string body, device;  // the device cookie's name=value when one was given
  };
  Answer post(const std::string& password, const std::string& forwarded, const std::string& cookie = "") {
    auto c = client();
    httplib::Headers h{{"Origin", origin()}, {"X-Forwarded-For", forwarded}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    auto r = c.Post("/", h, httplib::Params{{"username", "jan"}, {"password", password}});
    Answer a;
    if (!r) return a;
    a.body = r->body;
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("signin_device_", 0) == 0) a.device = v.substr(0, v.find(';'));
    if (r->status == 302)
      a.seen = Seen::signed_in;
    else if (r->body.find("Too many failed attempts.") != std::string::npos)
      a.seen = Seen::slowed;
    else if (r->body.find("Wrong username or password.") != std::string::npos)
      a.seen = Seen::wrong;
    return a;
  }
  //! The whole seconds the page says to wait ("Try again in 4min 9s"), -1 when it says none.
  static int said_wait(const std::string& body) {
    const auto at = body.find("Try again in ");
    int m = 0, s = 0;
    if (at == std::string::npos || std::sscanf(body.c_str() + at, "Try again in %dmin %ds", &m, &s) != 2) return -1;
    return m * 60 + s;
  }
  double now_ = 1.9e9;
};

TEST_F(Guessing, TheGuessersRateStaysAtThePromisedFigureWhileTheOwnersBrowserGetsIn) {
  const Answer owner = post("Jan-Pass-1!", "203.0.113.9");
  ASSERT_EQ(owner.seen, Seen::signed_in) << owner.body;
  ASSERT_FALSE(owner.device.empty());
  std::string device = owner.device;

  struct Guesser {
    std::string name;
    std::function<std::string(int)> address;  // of the i-th try
    int least_checked;                         // over the two hours: slowed, not locked out for good
  };
  const auto v6 = [](int i) {
    char a[64];
    std::snprintf(a, sizeof a, "2001:db8:7:9:%x:%x::%x", i % 65536, (i * 7919) % 65536, i + 1);
    return std::string(a);
  };
  const Guesser guessers[] = {
      {"one address", [](int) { return std::string("198.51.100.7"); }, auth::MAX_LOGIN_ATTEMPTS},
      {"40 addresses", [](int i) { return "198.51.100." + std::to_string(1 + i % 40); }, 30},
      {"300 addresses", [](int i) { return "10." + std::to_string(i % 300 / 250) + ".0." + std::to_string(1 + i % 250); },
       30},
      {"addresses of one IPv6 /64", v6, auth::MAX_LOGIN_ATTEMPTS},
      // Text the client writes left of the address the proxy saw counts for nothing.
      {"one address behind a forged chain",
       [](int i) { return "10.0." + std::to_string(i % 250) + ".1, 198.51.100.99"; }, auth::MAX_LOGIN_ATTEMPTS},
  };
  constexpr double kEvery = 15.0, kFor = 2 * 3600.0;
  for (const auto& g : guessers) {
    SCOPED_TRACE(g.name);
    clear();
    const double start = now_;
    std::vector<double> checked;  // when the panel checked a guess against the password
    int i = 0;
    for (double t = 0; t < kFor; t += kEvery, ++i) {
      now_ = start + t;
      const Answer a = post("guess-" + std::to_string(i), g.address(i));
      ASSERT_TRUE(a.seen == Seen::wrong || a.seen == Seen::slowed) << i << ": " << a.body.substr(0, 200);
      if (a.seen == Seen::wrong) checked.push_back(t);
      if (a.seen == Seen::slowed) EXPECT_GT(said_wait(a.body), 0) << "the page says when: " << i;
      if (i == 300) {
        // Meanwhile the owner's browser signs in at once, and the guesser stays slowed after it.
        const Answer in = post("Jan-Pass-1!", "203.0.113.9", device);
        ASSERT_EQ(in.seen, Seen::signed_in) << in.body;
        device = in.device;
        EXPECT_EQ(post("guess-after", g.address(i)).seen, Seen::slowed);
      }
    }
    std::deque<double> hour;
    std::size_t most = 0;
    for (double t : checked) {
      hour.push_back(t);
      while (t - hour.front() >= 3600.0) hour.pop_front();
      most = std::max(most, hour.size());
    }
    EXPECT_LE(most, static_cast<std::size_t>(auth::ACCOUNT_GUESSES_PER_HOUR)) << "checked guesses in one hour";
    EXPECT_GE(static_cast<int>(checked.size()), g.least_checked) << "checked guesses in two hours";
    now_ = start + kFor + 7200.0;
  }
}

// Five addresses of one /64 are one client: the sixth waits the address's own wait while the
// account is still under its free failures, and an address of another /64 does not.
TEST_F(Guessing, AddressesOfOneIpv6Slash64CountAsOne) {
  for (int i = 1; i <= auth::MAX_LOGIN_ATTEMPTS; ++i)
    ASSERT_EQ(post("bad", "2001:db8:5:6::" + std::to_string(i)).seen, Seen::wrong) << i;
  const Answer same = post("Jan-Pass-1!", "2001:db8:5:6:ffff:1:2:3");
  EXPECT_EQ(same.seen, Seen::slowed) << same.body;
  EXPECT_EQ(said_wait(same.body), 300) << same.body;
  EXPECT_EQ(post("Jan-Pass-1!", "2001:db8:5:7::1").seen, Seen::signed_in);
}

// A device cookie that fails loses its own exemption and nothing more: with the account calm its
// right password gets in at once after five wrong ones (no lock); with the account slowed it waits
// the account's wait like an unknown client and then gets in, while the owner's other browser gets
// in at once all along.
TEST_F(Guessing, ACookieThatFailedIsSlowedAsAnUnknownClientNotLocked) {
  const Answer a = post("Jan-Pass-1!", "203.0.113.1"), b = post("Jan-Pass-1!", "203.0.113.2");
  ASSERT_FALSE(a.device.empty());
  ASSERT_FALSE(b.device.empty());
  for (int i = 0; i < auth::MAX_LOGIN_ATTEMPTS; ++i)
    ASSERT_EQ(post("stolen-" + std::to_string(i), "198.51.100.66", a.device).seen, Seen::wrong) << i;
  const Answer calm = post("Jan-Pass-1!", "203.0.113.1", a.device);
  ASSERT_EQ(calm.seen, Seen::signed_in) << "five wrong passwords lock no cookie: " << calm.body;

  // The account slowed by guesses from rotated addresses.
  for (int i = 0; i < auth::MAX_ACCOUNT_ATTEMPTS; ++i) post("guess-" + std::to_string(i), "10.9.0." + std::to_string(i));
  const Answer failed = post("stolen-again", "198.51.100.66", calm.device);
  EXPECT_EQ(failed.seen, Seen::wrong) << "still its own first failure since it signed in";
  const Answer slowed = post("Jan-Pass-1!", "203.0.113.1", calm.device);
  ASSERT_EQ(slowed.seen, Seen::slowed) << slowed.body;
  EXPECT_NE(slowed.body.find("or sign in from a browser that signed in to this account before."), std::string::npos);
  const Answer unknown = post("Jan-Pass-1!", "203.0.113.200");
  EXPECT_EQ(unknown.seen, Seen::slowed);
  EXPECT_EQ(said_wait(slowed.body), said_wait(unknown.body)) << "the same wait as any other client";
  EXPECT_LE(said_wait(slowed.body), static_cast<int>(auth::ACCOUNT_SLOW_DOWN_MAX));
  EXPECT_EQ(post("Jan-Pass-1!", "203.0.113.2", b.device).seen, Seen::signed_in) << "the other browser";
  now_ += said_wait(slowed.body);
  EXPECT_EQ(post("Jan-Pass-1!", "203.0.113.1", calm.device).seen, Seen::signed_in) << "slowed, not locked";
}

// Tries that arrive together are counted before their passwords are checked: 40 guesses at one
// moment from 40 addresses are checked no more than the free failures allow.
TEST_F(Guessing, GuessesAtTheSameMomentCannotAllPassAsFree) {
  std::vector<std::thread> threads;
  std::atomic<int> checked{0};
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&, i] {
      if (post("together-" + std::to_string(i), "198.18.0." + std::to_string(i + 1)).seen == Seen::wrong) ++checked;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), auth::MAX_ACCOUNT_ATTEMPTS);
}

}  // namespace
