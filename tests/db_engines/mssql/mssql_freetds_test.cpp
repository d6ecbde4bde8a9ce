// The connection search through a real driver: FreeTDS registered under the names the search looks
// for, aimed at loopback listeners that refuse, accept and stay silent, or close at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db_engines/mssql/mssql.h"
#include "db_engines/odbc/odbc_test_env.h"
#include "support/test_env.h"

namespace brenmoor::testing {
namespace {

using namespace db_engines;
using Clock = std::chrono::steady_clock;

// A loopback listener: silent holds every connection open without a byte, closing drops it at once.
class Listener {
 public:
  enum class Mode { silent, closing };
  explicit Listener(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        if (mode_ == Mode::closing)
          ::close(c);
        else
          held_.push_back(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  Mode mode_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A port nobody listens on.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class MssqlFreeTds : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string lib = debian_odbc_driver("libtdsodbc.so");
    if (lib.empty()) {
      if (servers_required()) FAIL() << "libtdsodbc.so missing (scripts/packages.txt: tdsodbc)";
      GTEST_SKIP() << "FreeTDS not installed";
    }
    use_private_odbcinst({{"ODBC Driver 18 for SQL Server", lib}, {"SQL Server", lib}});
  }

  static Credentials creds(int port, bool allow_legacy = false) {
    Credentials c;
    c.host = "127.0.0.1";
    c.port = port;
    c.username = "panel";
    c.password = "pa;ss}word";
    c.allow_unencrypted_driver = allow_legacy;
    return c;
  }

  // Runs the search; its failure text and how long it took.
  static std::pair<std::string, double> attempt(const Credentials& c, int timeout, bool quick) {
    const auto t0 = Clock::now();
    std::string text;
    try {
      MssqlAdapter(c)._connect(std::nullopt, timeout, quick);
      text = "connected";
    } catch (const std::exception& e) {
      text = e.what();
    }
    return {text, std::chrono::duration<double>(Clock::now() - t0).count()};
  }
};

TEST_F(MssqlFreeTds, RefusedPortFailsFastWithTheFixedText) {
  const auto [text, secs] = attempt(creds(refused_port()), 5, true);
  const std::string head =
      "MS SQL connection failed for server '127.0.0.1'. Tried drivers: ODBC Driver 18 for SQL Server. Installed ODBC "
      "drivers: ODBC Driver 18 for SQL Server, SQL Server; error: [";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_LT(secs, 4.0);
  EXPECT_EQ(text.find("pa;ss"), std::string::npos) << "the password reached the message";
}

TEST_F(MssqlFreeTds, ClosingListenerIsTriedOnEveryExplicitPortEndpoint) {
  Listener l(Listener::Mode::closing);
  const auto [text, secs] = attempt(creds(l.port(), true), 2, false);
  EXPECT_EQ(text.rfind("MS SQL connection failed for server '127.0.0.1'. Tried drivers: ODBC Driver 18 for SQL "
                       "Server, SQL Server. Installed ODBC drivers: ODBC Driver 18 for SQL Server, SQL Server; error: ",
                       0),
            0u)
      << text;
  EXPECT_LT(secs, 15.0);
  // Both drivers reached the listener through the endpoints with the port.
  EXPECT_GE(l.accepted(), 2) << text;
}

TEST_F(MssqlFreeTds, SilentListenerEndsAtTheLoginTimeout) {
  Listener l(Listener::Mode::silent);
  const auto [text, secs] = attempt(creds(l.port()), 1, true);
  EXPECT_EQ(text.rfind("MS SQL connection failed for server '127.0.0.1'.", 0), 0u) << text;
  EXPECT_GE(l.accepted(), 1) << text;
  // Two endpoints with the port, each given its second and a second of grace.
  EXPECT_GE(secs, 0.9);
  EXPECT_LT(secs, 6.0);
  // The first real failure is reported: FreeTDS does not know the "tcp:" form of the first endpoint.
  EXPECT_NE(text.find("; error: [08S01] [FreeTDS]"), std::string::npos) << text;
}

TEST_F(MssqlFreeTds, QuickDeadlineBoundsASilentServer) {
  Listener l(Listener::Mode::silent);
  // A long timeout: each login timeout is cut to the seconds left of the 8-second deadline.
  const auto [text, secs] = attempt(creds(l.port()), 60, true);
  EXPECT_EQ(text.rfind("MS SQL connection failed for server '127.0.0.1'.", 0), 0u) << text;
  EXPECT_LT(secs, 10.5) << text;
  const auto r = MssqlAdapter(creds(refused_port())).test_connection(true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("MS SQL connection failed for server '127.0.0.1'.", 0), 0u);
}

}  // namespace
}  // namespace brenmoor::testing
