// The HTTP front under slow and idle clients: an in-process panel front (the web layer with a
// signed-in page) is measured from raw loopback sockets. Figures are printed, nothing is asserted.
//   http_bench [--slow N] [--idle N] [--requests N] [--concurrency N] [--probes N]
// KELTO_WAITRESS_THREADS (default 8) sets the workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.h"
#include "app/core/web.h"

namespace core = brenmoor::app::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench_socket::connect_to;
using bench_socket::read_answer;
using bench_socket::send_all;
using bench_socket::Figures;
using bench_socket::keep_alive_client;
using bench_socket::print;

// The panel's session cookie as a Cookie header value.
std::string request_for(const std::string& path, const std::string& cookie, bool keep_alive) {
  return bench_socket::request_for(path, cookie.empty() ? cookie : "session=" + cookie, keep_alive);
}

// Sequential requests, each on a new connection, alternating /healthz and the signed-in page.
void measure_while_loaded(int port, const std::string& cookie, int count, Figures& health, Figures& page) {
  for (int i = 0; i < count; ++i) {
    const bool is_page = i % 2;
    auto t0 = Clock::now();
    int fd = connect_to(port, 5);
    std::string carry;
    int st = fd >= 0 && send_all(fd, request_for(is_page ? "/page" : "/healthz", cookie, false))
                 ? read_answer(fd, carry)
                 : -1;
    if (fd >= 0) ::close(fd);
    auto& f = is_page ? page : health;
    if (st != 200)
      ++f.failed;
    else
      f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int slow = 1000, idle = 200, requests = 2000, concurrency = 50, probes = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--slow") slow = v;
    if (a == "--idle") idle = v;
    if (a == "--requests") requests = v;
    if (a == "--concurrency") concurrency = v;
    if (a == "--probes") probes = v;
  }
  const char* t = std::getenv("KELTO_WAITRESS_THREADS");
  const int workers = t ? std::max(1, std::atoi(t)) : 8;

  auto dir = fs::temp_directory_path() / ("http-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "templates/partials");
  std::ofstream(dir / "templates/layout.html") << "<!DOCTYPE html><html><body>{{> nav}}{{{content}}}</body></html>";
  std::ofstream(dir / "templates/partials/nav.html") << "<nav>{{session_user}}</nav>";
  std::ofstream(dir / "templates/page.html") << "<main>{{#rows}}<p>{{.}}</p>{{/rows}}</main>";
  core::WebConfig cfg;
  cfg.session_key = "bench-key";
  cfg.templates_dir = dir / "templates";
  cfg.static_dir = dir / "static";
  cfg.upload_dir = dir;
  core::WebApp app(cfg);
  app.routes().add("/healthz", {}, "healthz", [](core::Request&) { return core::text("ok"); });
  app.routes().add("/page", {}, "page", [](core::Request& r) {
    if (!r.session().contains("user")) return core::redirect("/");
    core::Json rows = core::Json::array();
    for (int i = 0; i < 50; ++i) rows.push_back("row " + std::to_string(i));
    return core::render_template(r, "page.html", core::Json{{"rows", rows}});
  });
  const int port = app.serve_in_background("127.0.0.1", workers);
  const std::string cookie = core::encode_session(core::Json{{"user", "bench"}, {"role", "admin"}}, "bench-key");
  std::printf("HTTP front: %d workers, port %d\n", workers, port);

  // 1. Ordinary load: requests spread over keep-alive connections.
  {
    Figures all;
    std::mutex mu;
    std::atomic<int> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < concurrency; ++c)
      threads.emplace_back([&, c] {
        const bool is_page = c % 2;
        const Figures mine = keep_alive_client(port, [&]() -> std::optional<std::string> {
          if (next.fetch_add(1) >= requests) return std::nullopt;
          return request_for(is_page ? "/page" : "/healthz", cookie, true);
        });
        std::lock_guard lock(mu);
        all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
        all.failed += mine.failed;
      });
    for (auto& th : threads) th.join();
    print("keep-alive load (healthz + signed-in page)", all,
          std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // 2. Hostile load: slow-header and idle keep-alive connections held open while measuring.
  {
    std::vector<int> slow_fds, idle_fds;
    for (int i = 0; i < slow; ++i) {
      int fd = connect_to(port, 5);
      if (fd < 0) break;
      send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      slow_fds.push_back(fd);
    }
    for (int i = 0; i < idle; ++i) {
      int fd = connect_to(port, 5);
      if (fd < 0) break;
      std::string carry;
      if (send_all(fd, request_for("/healthz", "", true))) {
        // Sent only: the answer is left unread by part of them, the rest read it and go idle.
        if (i % 2) read_answer(fd, carry);
      }
      idle_fds.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
      // One more header byte on each slow connection every second: never a complete head.
      while (!done) {
        for (int fd : slow_fds) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::printf("held open: %zu slow-header, %zu idle keep-alive connections\n", slow_fds.size(), idle_fds.size());
    Figures health, page;
    auto t0 = Clock::now();
    measure_while_loaded(port, cookie, probes, health, page);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    print("  /healthz under slow+idle clients", health, wall / 2);
    print("  signed-in page under slow+idle clients", page, wall / 2);
    done = true;
    dribble.join();
    for (int fd : slow_fds) ::close(fd);
    for (int fd : idle_fds) ::close(fd);
  }
  app.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
