#include "util/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/http_listen.h"

namespace brenmoor::util::http {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such page", "text/plain");
    });
    server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("secret stack trace", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("X-Probe") + " " + req.body, "text/plain");
    };
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = testing::listen_in_background(server_);
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A port nobody listens on: bound once, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(HttpClientTest, AnswersAndFailuresByCase) {
  static const std::string post_body = "{\"a\":1}";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::function<void(Request&)> adjust;
    Failure failure;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", "/ok", {}, Failure::none, 200, "hello"},
      {"error status is an answer", "GET", "/missing", {}, Failure::none, 404, "no such page"},
      {"fail on error reads no body", "GET", "/broken", [](Request& r) { r.fail_on_error = true; },
       Failure::http_error, 500, ""},
      {"transfer time-out", "GET", "/slow", [](Request& r) { r.timeout_s = 1; }, Failure::timed_out, 0, ""},
      {"redirect not followed by default", "GET", "/moved", {}, Failure::none, 302, ""},
      {"redirect followed when asked", "GET", "/moved", [](Request& r) { r.follow_redirects = true; },
       Failure::none, 200, "hello"},
      {"redirect to a refused scheme", "GET", "/to-ftp",
       [](Request& r) {
         r.follow_redirects = true;
         r.redirect_protocols = "http,https";
       },
       Failure::unsupported_protocol, 302, ""},
      {"redirect loop ends", "GET", "/loop",
       [](Request& r) {
         r.follow_redirects = true;
         r.max_redirects = 2;
       },
       Failure::too_many_redirects, 302, ""},
      {"POST body and header", "POST", "/echo",
       [](Request& r) {
         r.body = &post_body;
         r.headers = {"X-Probe: p1", "Expect:"};
       },
       Failure::none, 200, "POST p1 {\"a\":1}"},
      {"POST without a body", "POST", "/echo", {}, Failure::none, 200, "POST  "},
      {"PUT streamed body", "PUT", "/echo",
       [](Request& r) {
         auto left = std::make_shared<std::string>("streamed bytes");
         r.body_size = static_cast<long long>(left->size());
         r.body_reader = [left](char* buf, size_t n) -> std::optional<size_t> {
           const size_t k = std::min(n, left->size());
           std::copy_n(left->data(), k, buf);
           left->erase(0, k);
           return k;
         };
       },
       Failure::none, 200, "PUT  streamed bytes"},
      {"PUT body from memory", "PUT", "/echo", [](Request& r) { r.body = &post_body; }, Failure::none, 200,
       "PUT  {\"a\":1}"},
      {"other verb", "DELETE", "/echo", {}, Failure::none, 200, "DELETE  "},
      {"body callback stops the transfer", "GET", "/ok", [](Request& r) {
         r.on_body = [](std::string_view) { return false; };
       },
       Failure::aborted, 200, ""},
      {"scheme outside the allowed ones", "GET", "/ok", [](Request& r) { r.protocols = "https"; },
       Failure::unsupported_protocol, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    Request rq;
    rq.method = c.method;
    rq.url = url(c.path);
    rq.connect_timeout_ms = 2000;
    std::string body;
    rq.on_body = [&body](std::string_view piece) {
      body.append(piece);
      return true;
    };
    if (c.adjust) c.adjust(rq);
    const Result r = client.perform(rq);
    EXPECT_EQ(r.failure, c.failure) << r.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(r.ok(), c.failure == Failure::none);
    if (!r.ok()) EXPECT_FALSE(r.message().empty());
    EXPECT_EQ(r.message().find("secret"), std::string::npos);
  }
}

TEST_F(HttpClientTest, RefusedConnectionSaysSo) {
  Client client;
  Request rq;
  rq.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  rq.connect_timeout_ms = 2000;
  const Result r = client.perform(rq);
  EXPECT_EQ(r.failure, Failure::couldnt_connect);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.summary.empty());
}

TEST_F(HttpClientTest, ClientIsReusableAndSeesTheStatusInsideCallbacks) {
  Client client;
  for (const auto& [path, status] : std::vector<std::pair<std::string, long>>{{"/ok", 200}, {"/missing", 404}, {"/ok", 200}}) {
    Request rq;
    rq.url = url(path);
    long seen = 0;
    long long length = -2;
    rq.on_body = [&](std::string_view) {
      seen = client.response_status();
      length = client.response_content_length();
      return true;
    };
    const Result r = client.perform(rq);
    EXPECT_TRUE(r.ok()) << path;
    EXPECT_EQ(seen, status) << path;
    EXPECT_GT(length, 0) << path;
  }
}

TEST_F(HttpClientTest, CallbackExceptionIsRethrown) {
  Client client;
  Request rq;
  rq.url = url("/ok");
  rq.on_body = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  EXPECT_THROW(
      {
        try {
          client.perform(rq);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(HttpClientTest, UnixSocketRefusedWhenMissing) {
  Client client;
  Request rq;
  rq.url = "http://localhost/_ping";
  rq.unix_socket = "/nonexistent/brenmoor-test.sock";
  rq.connect_timeout_ms = 1000;
  const Result r = client.perform(rq);
  EXPECT_EQ(r.failure, Failure::couldnt_connect);
  EXPECT_EQ(r.os_errno, ENOENT);
}

}  // namespace
}  // namespace brenmoor::util::http
