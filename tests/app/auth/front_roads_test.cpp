// Roads through the whole panel that must keep the same promise: wrong own passwords are counted
// per account whatever address a trusted proxy says they came from; ids of the query are read by one
// reader; the staging bound keeps room no user without the administrator role can take.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/auth/throttle.h"
#include "support/wait.h"
#include "util/staging_budget.h"
#include "whole_panel.h"

namespace {

using brenmoor::testing::WholePanel;
namespace core = brenmoor::app::core;

class BehindTrustedProxy : public WholePanel {
 protected:
  void SetUp() override {
    env_.set("KELTO_TRUSTED_PROXIES", "127.0.0.1");
    brenmoor::app::auth::password_check_throttle().clear();
    WholePanel::SetUp();
  }
  void TearDown() override {
    brenmoor::app::auth::password_check_throttle().clear();
    WholePanel::TearDown();
  }
};

// A stolen session that changes its address keeps guessing the same account's password: seven wrong
// ones from seven forwarded addresses end in 429 on every own-password road, and the right one then
// opens nothing until the window has passed.
TEST_F(BehindTrustedProxy, WrongOwnPasswordsFromChangingAddressesAreThrottledPerAccount) {
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(root.empty());
  const std::string root_id = db_->scalar("SELECT id FROM users WHERE username = 'root'");
  struct Road {
    std::string path;
    int wrong_status;
    std::function<std::pair<std::string, std::string>(const std::string&)> body;  // (body, content type)
  };
  const auto form = [](const std::string& password) {
    return std::pair<std::string, std::string>{"password=" + password, "application/x-www-form-urlencoded"};
  };
  const Road roads[] = {
      {"/api/get_backup_key", 403, form},
      {"/api/migration/install_fernet", 403, form},
      {"/api/migration/export", 403, form},
      {"/api/change_password", 400,
       [&](const std::string& password) {
         return std::pair<std::string, std::string>{nlohmann::json{{"user_id", std::stoi(root_id)},
                                                                   {"current_password", password},
                                                                   {"new_password", "New-Pass-22!x"},
                                                                   {"new_password_confirm", "New-Pass-22!x"}}
                                                        .dump(),
                                                    "application/json"};
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.path);
    brenmoor::app::auth::password_check_throttle().clear();
    auto post = [&](const std::string& password, int n) {
      auto c = client();
      const auto [body, type] = road.body(password);
      httplib::Headers h{{"Accept", "application/json"},
                         {"Origin", origin()},
                         {"Cookie", root},
                         {"X-Forwarded-For", "198.51.100." + std::to_string(n)}};
      auto r = c.Post(road.path, h, body, type);
      return r ? r->status : 0;
    };
    std::vector<int> got;
    for (int i = 1; i <= 7; ++i) got.push_back(post("guess-" + std::to_string(i), i));
    const int w = road.wrong_status;
    EXPECT_EQ(got, (std::vector<int>{w, w, w, w, w, 429, 429}));
    EXPECT_EQ(post("Root-Pass-1!", 8), 429) << "the right password from an eighth address opens nothing";
  }
}

// Sign-ins through the real front while someone guesses root's password: from one address, from 40
// and from a new address each time, forwarded by a trusted proxy or straight from the peer. The
// browser that signed in before the guessing gets in at once (even at the guesser's own address); an
// address that never failed waits like the guesser once the account is slowed; the guesser's
// addresses stay slowed, the owner's sign-ins notwithstanding, and a slowed try that goes on counts.
class SignInWhileGuessed : public WholePanel, public ::testing::WithParamInterface<bool> {
 protected:
  bool via_proxy() const { return GetParam(); }
  void SetUp() override {
    env_.set("KELTO_TRUSTED_PROXIES", via_proxy() ? "127.0.0.1" : nullptr);
    clear_throttles();
    WholePanel::SetUp();
  }
  void TearDown() override {
    clear_throttles();
    WholePanel::TearDown();
  }
  static void clear_throttles() {
    brenmoor::app::auth::login_throttle().clear();
    brenmoor::app::auth::account_login_throttle().clear();
  }
  //! The n-th address of a client: a forwarded one behind the proxy, else a loopback source address.
  std::string address(int n) const {
    return via_proxy() ? "198.51.100." + std::to_string(n) : "127.0.0." + std::to_string(n + 1);
  }
  struct Answer {
    int status = 0;
    std::string body, device_cookie;  // the device cookie's name=value and its attributes
  };
  Answer post_sign_in(const std::string& user, const std::string& password, int addr,
                      const std::string& cookie = "", httplib::Headers extra = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    c.set_read_timeout(30);
    httplib::Headers h{{"Origin", origin()}};
    if (via_proxy())
      h.emplace("X-Forwarded-For", address(addr));
    else
      c.set_interface(address(addr));
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    for (auto& e : extra) h.insert(e);
    auto r = c.Post("/", h, httplib::Params{{"username", user}, {"password", password}});
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    for (const auto& [k, v] : r->headers)
      if (k == "Set-Cookie" && v.rfind("signin_device_", 0) == 0) a.device_cookie = v;
    return a;
  }
  static std::string name_value(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }
  static bool slowed(const Answer& a) { return a.body.find("Too many failed attempts.") != std::string::npos; }
  std::string last_address() { return db_->scalar("SELECT ip_address FROM audit_log ORDER BY id DESC LIMIT 1"); }
};

TEST_P(SignInWhileGuessed, TheOwnersBrowserGetsInAndEveryOtherClientIsSlowed) {
  // The owner's browser signs in before the guessing starts and keeps its device cookie.
  const Answer earlier = post_sign_in("root", "Root-Pass-1!", 200);
  ASSERT_EQ(earlier.status, 302) << earlier.body;
  ASSERT_FALSE(earlier.device_cookie.empty());
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Max-Age="})
    EXPECT_NE(earlier.device_cookie.find(attr), std::string::npos) << attr << " in " << earlier.device_cookie;
  EXPECT_EQ(earlier.device_cookie.find("; Secure"), std::string::npos) << "plain http";
  const std::string device = name_value(earlier.device_cookie);

  struct Guesser {
    std::string name;
    int tries;
    std::function<int(int)> address_of_try;
    bool meets_refusals;  // an address of its own comes back while the account is slowed
    bool account_slowed;  // its guesses reached the account's free failures (one address is kept out
                          // by its own bound first)
  };
  const Guesser guessers[] = {
      {"one address", 30, [](int) { return 1; }, true, false},
      {"40 addresses", 80, [](int i) { return 1 + i % 40; }, true, true},
      {"a new address each time", 60, [](int i) { return 1 + i; }, false, true},
  };
  int fresh = 150;
  for (const auto& g : guessers) {
    SCOPED_TRACE(g.name);
    clear_throttles();
    int refused = 0;
    for (int i = 0; i < g.tries; ++i) {
      const Answer a = post_sign_in(i % 2 ? "ROOT" : "root", "guess-" + std::to_string(i), g.address_of_try(i));
      ASSERT_EQ(a.status, 200) << i;
      refused += slowed(a);
    }
    EXPECT_EQ(last_address(), address(g.address_of_try(g.tries - 1))) << "the front saw the guesser's address";
    if (g.meets_refusals) EXPECT_GT(refused, 0) << "the guesser was slowed";
    const int guesser = g.address_of_try(g.tries - 1);

    const Answer owner_fresh = post_sign_in("root", "Root-Pass-1!", ++fresh);
    if (g.account_slowed)
      EXPECT_TRUE(slowed(owner_fresh)) << "an address that never failed proves nothing: " << owner_fresh.body;
    else
      EXPECT_EQ(owner_fresh.status, 302) << "the account never reached its bound: " << owner_fresh.body;
    const Answer owner_browser = post_sign_in("root", "Root-Pass-1!", guesser, device);
    EXPECT_EQ(owner_browser.status, 302) << "the browser that signed in before, at the guesser's address: "
                                         << owner_browser.body;
    // The guesser, still slowed at its address: a wrong guess, and the right password there too.
    const Answer again = post_sign_in("root", "guess-again", guesser);
    EXPECT_TRUE(slowed(again)) << again.body;
    const Answer right_there = post_sign_in("root", "Root-Pass-1!", guesser);
    EXPECT_TRUE(slowed(right_there)) << "the address that fails is the one kept out: " << right_there.body;
    // Another account's device cookie, renamed to root's, is no device of root's.
    const Answer nobody = post_sign_in("nobody", "Nobody-Pass-1!", ++fresh);
    ASSERT_EQ(nobody.status, 302);
    const std::string nobody_device = name_value(nobody.device_cookie);
    const std::string borrowed =
        device.substr(0, device.find('=') + 1) + nobody_device.substr(nobody_device.find('=') + 1);
    const Answer with_borrowed = post_sign_in("root", "Root-Pass-1!", guesser, borrowed);
    EXPECT_TRUE(slowed(with_borrowed)) << with_borrowed.body;
  }

  // A slowed try that goes on counts: five failures at 0 s, five slowed tries from 250 s to 290 s;
  // at 301 s the first five have aged out, the slowed ones keep the address out.
  clear_throttles();
  double now = 1.0e9;
  auto& pairs = brenmoor::app::auth::login_throttle();
  pairs.set_clock_for_tests([&now] { return now; });
  struct ClockBack {
    ~ClockBack() { brenmoor::app::auth::login_throttle().set_clock_for_tests({}); }
  } clock_back;
  for (int i = 0; i < brenmoor::app::auth::MAX_LOGIN_ATTEMPTS; ++i) post_sign_in("root", "bad", 90);
  for (double at : {250.0, 260.0, 270.0, 280.0, 290.0}) {
    now = 1.0e9 + at;
    const Answer a = post_sign_in("root", "Root-Pass-1!", 90);
    EXPECT_TRUE(slowed(a)) << at << ": " << a.body;
  }
  now = 1.0e9 + 301.0;
  const Answer later = post_sign_in("root", "Root-Pass-1!", 90);
  EXPECT_TRUE(slowed(later)) << later.body;
  EXPECT_NE(later.body.find("Try again in 4min 9s."), std::string::npos) << "until the 250 s try is 300 s old";
}

// Over TLS at the trusted proxy the device cookie is Secure.
TEST_P(SignInWhileGuessed, TheDeviceCookieIsSecureWhereThePanelIsOnTls) {
  if (!via_proxy()) GTEST_SKIP() << "TLS is told by the trusted proxy";
  const Answer a = post_sign_in("root", "Root-Pass-1!", 7, "", {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(a.status, 302);
  EXPECT_NE(a.device_cookie.find("; Secure"), std::string::npos) << a.device_cookie;
}

INSTANTIATE_TEST_SUITE_P(Front, SignInWhileGuessed, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "BehindTrustedProxy" : "Direct"; });

class WholeFront : public WholePanel {};

// Every GET route that takes a server or repository from its query reads it by one reader: a given
// value that is no id is a 400 naming the parameter, never "none" answered with the active
// server's data; a blank value still means "none".
TEST_F(WholeFront, AnIdThatIsNoIdIsRefusedOnEveryPickerRoute) {
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(root.empty());
  db_->exec(
      "INSERT INTO db_servers (id, name, engine, host, port, username) VALUES (2, 'two', 'postgres', "
      "'127.0.0.1', 1, 'u')");
  const std::string routes[] = {
      "/api/available_dates?",
      "/api/databases_with_backups?",
      "/api/restore_databases_for_date?date=2026-01-01&",
      "/api/backup_files?db=shop&",
      "/api/list_databases?",
      "/api/database_exists?db_name=shop&",
      "/api/restore_leftovers?",
      "/api/native/mssql/artifacts?",
      "/connections?",
      "/api/backup_name_preview?pattern=x&",
      "/api/list_role_dumps?",
      "/multi_ui?",
  };
  const std::string bad[] = {"abc", "-1", "99999999999", "2.0", "%2B2", "0x2", "2abc", "%FF"};
  for (const auto& route : routes) {
    for (const std::string param : {"server_id", "repository_id"}) {
      for (const auto& v : bad) {
        auto r = client().Get(route + param + "=" + v, {{"Accept", "application/json"}, {"Cookie", root}});
        ASSERT_TRUE(r) << route << param << "=" << v;
        EXPECT_EQ(r->status, 400) << route << param << "=" << v << ": " << r->body;
        EXPECT_NE(r->body.find("Invalid " + param + "."), std::string::npos) << route << param << "=" << v;
      }
      // Two values: the second one is read as well.
      auto twice = client().Get(route + param + "=2&" + param + "=abc",
                                {{"Accept", "application/json"}, {"Cookie", root}});
      ASSERT_TRUE(twice);
      EXPECT_EQ(twice->status, 400) << route << param;
    }
  }
  // The pickers take a blank value, and a good one, as before.
  for (const std::string route :
       {"/api/available_dates?", "/api/databases_with_backups?", "/api/backup_files?db=shop&"}) {
    for (const std::string q : {"server_id=", "server_id=2", "server_id=%202%20", "repository_id="}) {
      auto r = client().Get(route + q, {{"Accept", "application/json"}, {"Cookie", root}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << route << q << ": " << r->body;
    }
  }
}

// The staging bound (1 MiB here) with three signed-in users and the administrator: one user keeps at
// most half, the users together at most three quarters, and past its fair part (an eighth) a user
// leaves that part free, so a third user's upload and the administrator's still find room; an upload
// larger than half the bound is too large (413 naming the limit), never "later".
class SmallStagingBound : public WholePanel {
 protected:
  static constexpr std::uint64_t kKiB = 1024;
  void configure(core::WebConfig& cfg) override { cfg.staging_limit = 1024 * kKiB; }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    held_.clear();
    brenmoor::testing::wait_until([] { return brenmoor::util::staging_budget().held() == 0; },
                                  std::chrono::seconds(10));
    WholePanel::TearDown();
    brenmoor::util::staging_budget().set_limit(core::WebConfig{}.staging_limit);
  }
  int connect_raw() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  //! Starts an upload of `length` announced bytes as `cookie` and sends only its first part; the
  //! status line when the panel answered at once, "" while it holds the share.
  std::string start_upload(const std::string& cookie, std::uint64_t length) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string head =
        "POST /api/repository/upload_backup HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin() +
        "\r\nCookie: " + cookie +
        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
        "\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"shop_2026-01-01_10-00-00.sql\"\r\n\r\nSELECT 1;\n";
    const auto before = brenmoor::util::staging_budget().held();
    int fd = connect_raw();
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Either the share is taken (the body is awaited) or the answer comes.
    std::string answer;
    brenmoor::testing::wait_until(
        [&] {
          if (brenmoor::util::staging_budget().held() > before) return true;
          char buf[4096];
          const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
          return answer.find("\r\n\r\n") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    if (answer.empty()) {
      held_.push_back(fd);
      return "";
    }
    ::close(fd);
    return answer;
  }
  std::vector<int> held_;
};

TEST_F(SmallStagingBound, TwoUsersLeaveAThirdAndTheAdministratorRoomAndAnOversizedUploadIsTooLarge) {
  for (const char* u : {"ewa", "jan", "iga"})
    db_->exec(std::string("INSERT INTO users (username, password_hash, role, permissions) VALUES ('") + u +
              "', '" + brenmoor::app::auth::hash_password("User-Pass-1!") +
              "', 'user', '{\"can_backup_restore\": true}')");
  const std::string ewa = sign_in("ewa", "User-Pass-1!"), jan = sign_in("jan", "User-Pass-1!");
  const std::string iga = sign_in("iga", "User-Pass-1!");
  const std::string root = sign_in("root", "Root-Pass-1!");
  ASSERT_FALSE(ewa.empty());
  ASSERT_FALSE(jan.empty());
  ASSERT_FALSE(iga.empty());
  ASSERT_FALSE(root.empty());
  struct Step {
    std::string who, cookie;
    std::uint64_t length;
    std::string answer;  // the status line's start, "" for "held while its body comes"
  };
  const Step steps[] = {
      {"ewa takes her half", ewa, 512 * kKiB, ""},
      {"jan cannot take the other half", jan, 512 * kKiB, "HTTP/1.1 503"},
      {"jan cannot take a third user's fair part", jan, 256 * kKiB, "HTTP/1.1 503"},
      {"jan takes what leaves a fair part free", jan, 128 * kKiB, ""},
      {"ewa has no more share", ewa, 10 * kKiB, "HTTP/1.1 503"},
      {"a third user finds its fair part", iga, 100 * kKiB, ""},
      {"the administrator finds room", root, 100 * kKiB, ""},
      {"an upload larger than half the bound is too large", root, 600 * kKiB, "HTTP/1.1 413"},
      {"for a user too", jan, 513 * kKiB, "HTTP/1.1 413"},
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(k.who);
    const std::string a = start_upload(k.cookie, k.length);
    if (k.answer.empty()) {
      EXPECT_EQ(a, "");
    } else {
      EXPECT_EQ(a.rfind(k.answer, 0), 0u) << a;
    }
    if (k.answer == "HTTP/1.1 413") {
      EXPECT_NE(a.find("Upload too large: one upload may hold at most 512"), std::string::npos) << a;
    }
  }
  EXPECT_EQ(brenmoor::util::staging_budget().held(), (512 + 128 + 100 + 100) * kKiB);
}

}  // namespace
