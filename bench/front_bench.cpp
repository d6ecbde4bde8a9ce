// The panel's front under a mixed load: the real application over a scratch metadata database,
// its threads pinned to one core, driven from other cores by N keep-alive signed-in clients on
// signed-in pages, slow-loris clients that never finish a head, and /healthz probes.
//   front_bench [--clients N] [--slow N] [--seconds S] [--pages /a,/b] [--panel-cpu C] [--dump DIR]
// --dump writes each page as the signed-in administrator sees it, in English and Polish, to DIR
// (to compare two builds byte for byte) and ends there.
// KELTO_WAITRESS_THREADS (default 8) sets the workers. Figures are printed, nothing is asserted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.h"
#include "app/auth/sessions.h"
#include "app/core/application.h"
#include "app/core/state.h"
#include "base/env.h"
#include "base/fernet.h"
#include "metadata/master_key.h"
#include "metadata/metadata_db.h"
#include "metadata/schema.h"
#include "support/test_env.h"
#include "util/files.h"

namespace core = brenmoor::app::core;
namespace md = brenmoor::metadata;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench_socket::connect_to;
using bench_socket::read_answer;
using bench_socket::send_all;
using bench_socket::Figures;
using bench_socket::keep_alive_client;
using bench_socket::print;
using bench_socket::request_for;

void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) std::perror("pthread_setaffinity_np");
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds of this process's threads bound to `cpu` alone (the panel's), from /proc.
double panel_cpu_seconds(int cpu) {
  double total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (auto* e = ::readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1 || !CPU_ISSET(cpu, &set)) continue;
    std::FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (!f) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const char* p = std::strrchr(buf, ')');
    if (!p) continue;
    unsigned long long ut = 0, st = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      total += static_cast<double>(ut + st) / tick;
  }
  ::closedir(d);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 50, slow = 64, seconds = 10, panel_cpu = -1;
  std::string pages_arg = "/dashboard,/plans,/settings,/operations";
  std::string dump_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--clients") clients = std::atoi(v.c_str());
    if (a == "--slow") slow = std::atoi(v.c_str());
    if (a == "--seconds") seconds = std::atoi(v.c_str());
    if (a == "--pages") pages_arg = v;
    if (a == "--panel-cpu") panel_cpu = std::atoi(v.c_str());
    if (a == "--dump") dump_dir = v;
  }
  std::vector<std::string> pages;
  {
    std::stringstream ss(pages_arg);
    for (std::string p; std::getline(ss, p, ',');)
      if (!p.empty()) pages.push_back(p);
  }
  auto pg = brenmoor::testing::pg_server();
  if (!pg) {
    std::cerr << "no PostgreSQL test server (BRENMOOR_TEST_PG_*)\n";
    return 77;
  }
  auto cpus = allowed_cpus();
  if (cpus.size() < 2) {
    std::cerr << "needs two cores: one for the panel, the rest for the load\n";
    return 1;
  }
  if (panel_cpu < 0) panel_cpu = cpus.front();
  std::vector<int> load_cpus;
  for (int c : cpus)
    if (c != panel_cpu) load_cpus.push_back(c);
  const char* t = std::getenv("KELTO_WAITRESS_THREADS");
  const int workers = t ? std::max(1, std::atoi(t)) : 8;

  brenmoor::base::env_set("KELTO_SERVER", pg->host);
  brenmoor::base::env_set("KELTO_PG_PORT", std::to_string(pg->port));
  brenmoor::base::env_set("KELTO_PGPASSWORD", pg->password);
  auto work = brenmoor::util::ScopedTempPath::folder({}, "front-bench-");
  auto db = std::make_unique<brenmoor::testing::ScratchPgDatabase>(*pg);
  md::db::set_metadata_database_name_for_tests(db->name());
  md::db::set_metadata_server(
      brenmoor::base::MetadataConnectionSettings{pg->host, pg->port, pg->user, pg->password, db->name()});
  md::set_process_master_key(brenmoor::base::Fernet::generate_key());
  spdlog::set_level(spdlog::level::err);
  if (!md::ensure_application_schema(true)) return 1;
  db->exec("INSERT INTO users (username, password_hash, role) VALUES ('admin', 'x', 'admin')");
  db->exec("INSERT INTO repositories (id, name, path) VALUES (1, 'Local', '" + (work.path() / "repo").string() + "')");
  fs::create_directories(work.path() / "repo");
  const std::string uid = db->scalar("SELECT id FROM users WHERE username = 'admin'");

  // Every thread of the panel is made from here on, on the panel's core.
  pin_this_thread({panel_cpu});
  auto cfg = core::web_config_for("front-bench-session-key", false);
  cfg.templates_dir = brenmoor::testing::source_dir() / "templates";
  cfg.static_dir = brenmoor::testing::source_dir() / "static";
  cfg.vendor_dir = brenmoor::testing::source_dir() / "node_modules";
  core::set_base_dir_for_tests(work.path());
  fs::create_directories(core::log_dir());
  fs::create_directories(core::report_dir());
  auto app = core::build_application(cfg, false);
  // A real, revocable session of the administrator, as a sign-in makes it.
  app->routes().add("/_bench/sign_in", {"GET"}, "_bench_sign_in", [uid](core::Request& req) {
    auto& s = req.session();
    s["user"] = "admin";
    s["role"] = "admin";
    s["user_id"] = std::stoll(uid);
    s["lang"] = req.query("lang").value_or("en") == "pl" ? "pl" : "en";
    brenmoor::app::auth::start_session(s, "admin", std::stoll(uid), "127.0.0.1");
    return core::text("ok");
  });
  const int port = app->serve_in_background("127.0.0.1", workers);
  pin_this_thread(load_cpus);

  // The whole answer of one request on a connection of its own.
  auto fetch = [port](const std::string& path, const std::string& cookie) {
    int fd = connect_to(port, 10);
    std::string carry;
    send_all(fd, request_for(path, cookie, false));
    char buf[8192];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      carry.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return carry;
  };
  auto sign_in = [&](const std::string& lang) -> std::string {
    const std::string carry = fetch("/_bench/sign_in?lang=" + lang, "");
    auto at = carry.find("Set-Cookie: session=");
    if (at == std::string::npos) return "";
    return carry.substr(at + 12, carry.find(';', at) - at - 12);
  };
  const std::string cookie = sign_in("en");
  if (cookie.empty()) {
    std::cerr << "sign-in gave no session cookie\n";
    return 1;
  }
  if (!dump_dir.empty()) {
    fs::create_directories(dump_dir);
    for (const std::string lang : {"en", "pl"}) {
      const std::string c = sign_in(lang);
      for (const auto& p : pages) {
        std::string answer = fetch(p, c);
        auto body = answer.find("\r\n\r\n");
        std::string name = lang + p;
        std::replace(name.begin(), name.end(), '/', '_');
        std::ofstream(fs::path(dump_dir) / (name + ".html"), std::ios::binary)
            << (body == std::string::npos ? answer : answer.substr(body + 4));
      }
    }
    app->stop();
    return 0;
  }
  for (const auto& p : pages) {
    int fd = connect_to(port, 30);
    std::string carry;
    const int st = send_all(fd, request_for(p, cookie, false)) ? read_answer(fd, carry) : -1;
    ::close(fd);
    if (st != 200) std::printf("warning: %s answers %d to the signed-in client\n", p.c_str(), st);
  }
  std::printf("panel on cpu %d (%d workers), load on %zu other cpus; %d keep-alive clients on %s, %d slow-loris, "
              "%d s\n",
              panel_cpu, workers, load_cpus.size(), clients, pages_arg.c_str(), slow, seconds);
  std::printf("load average before: ");
  std::fflush(stdout);
  if (std::system("cat /proc/loadavg") != 0) std::printf("\n");

  // Slow-loris: each sends a head one byte a second and never ends it.
  std::vector<int> slow_fds;
  for (int i = 0; i < slow; ++i) {
    int fd = connect_to(port, 5);
    if (fd < 0) break;
    send_all(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    slow_fds.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      for (int fd : slow_fds) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  Figures page_all, health;
  std::mutex mu;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const double cpu0 = cpu_seconds();
  const double panel0 = panel_cpu_seconds(panel_cpu);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::size_t k = static_cast<std::size_t>(c);
      const Figures mine = keep_alive_client(port, [&]() -> std::optional<std::string> {
        if (Clock::now() >= end) return std::nullopt;
        return request_for(pages[k++ % pages.size()], cookie, true);
      });
      std::lock_guard lock(mu);
      page_all.ms.insert(page_all.ms.end(), mine.ms.begin(), mine.ms.end());
      page_all.failed += mine.failed;
    });
  // Probes: a new connection each, ten a second, as a container's health check would.
  std::thread prober([&] {
    while (Clock::now() < end) {
      auto s = Clock::now();
      int fd = connect_to(port, 5);
      std::string carry;
      const int st = fd >= 0 && send_all(fd, request_for("/healthz", "", false)) ? read_answer(fd, carry) : -1;
      if (fd >= 0) ::close(fd);
      if (st == 200)
        health.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      else
        ++health.failed;
      std::this_thread::sleep_until(s + std::chrono::milliseconds(100));
    }
  });
  for (auto& th : threads) th.join();
  prober.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const double panel = panel_cpu_seconds(panel_cpu) - panel0;
  done = true;
  dribble.join();
  for (int fd : slow_fds) ::close(fd);

  print("signed-in pages", page_all, wall);
  print("/healthz probes", health, wall);
  std::printf("process CPU %.1f s over %.1f s (panel and load generator together)\n", cpu, wall);
  std::printf("panel's threads: %.1f CPU s (%.0f %% of its core), %.2f ms CPU per signed-in page\n", panel,
              100.0 * panel / wall, page_all.ms.empty() ? 0.0 : 1000.0 * panel / static_cast<double>(page_all.ms.size()));
  std::printf("shared machine: other builds and tests run beside this one; see the load average above\n");
  app->stop();
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(work.path(), ec);
  db.reset();
  return 0;
}
