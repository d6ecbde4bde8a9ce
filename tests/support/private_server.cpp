/*
 * Runs a test-server script for one test program and takes the server's port and password from the
 * text it prints. Each start is noted in a list, guarded by a mutex, which an exit handler walks
 * to stop the servers and remove their folders. A failed start comes back as error text, with
 * params left empty.
 */
#include "support/private_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <vector>

namespace brenmoor::testing {

namespace {

struct Started {
  std::string script;
  std::string dir;
};

std::mutex started_mutex;
std::vector<Started>& started() {
  static std::vector<Started> s;
  return s;
}

void stop_all() {
  std::lock_guard lock(started_mutex);
  for (const auto& s : started())
    (void)std::system((s.script + " stop " + s.dir + " >/dev/null 2>&1; rm -rf " + s.dir).c_str());
}

}  // namespace

PrivateServer start_private_server(const std::string& kind, const std::string& tag) {
  PrivateServer c;
  c.dir = "/tmp/brenmoor-" + tag + "-" + std::to_string(::getpid());
  const std::string script = (source_dir() / "scripts" / "test-servers" / kind).string();
  FILE* p = ::popen((script + " start " + c.dir + " 2>&1").c_str(), "r");
  if (!p) {
    c.error = "cannot run " + script;
    return c;
  }
  {
    std::lock_guard lock(started_mutex);
    // The empty() call builds the static list before atexit registers stop_all, so at exit the
    // handler runs before the list is destroyed. Noting the server before its outcome is known
    // means a start that fails halfway is cleaned up too.
    if (started().empty()) std::atexit(stop_all);
    started().push_back({script, c.dir});
  }
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  const std::string prefix = kind == "postgres" ? "BRENMOOR_TEST_PG_" : "BRENMOOR_TEST_MYSQL_";
  std::smatch m;
  ServerParams s;
  s.host = "127.0.0.1";
  s.user = kind == "postgres" ? "postgres" : "root";
  if (rc == 0 && std::regex_search(out, m, std::regex(prefix + "PORT=(\\d+)"))) s.port = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex(prefix + "PASSWORD=(\\S+)"))) s.password = m[1];
  if (s.port == 0 || s.password.empty()) {
    c.error = kind + " did not start: " + out;
    return c;
  }
  c.params = s;
  return c;
}

}  // namespace brenmoor::testing
