/*
 * Finds the tests' container engine through environment variables, makes containers and images on
 * it, and plays an engine of its own on a UNIX socket. The helpers act through the DockerEngine
 * the caller passes in, and containers whose names went into a ContainerSweep are removed when it
 * is destroyed. FakeEngine serves its answers from one background thread; that thread and the test
 * share the recorded requests under mu_, and the destructor ends the thread before it closes the
 * socket the thread uses.
 */
#include "docker_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace brenmoor::testing {

namespace {
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}
}  // namespace

std::optional<std::string> docker_test_socket() {
  const std::string s = env("BRENMOOR_TEST_DOCKER_SOCK");
  if (s.empty()) return std::nullopt;
  return s;
}

std::string docker_test_image() {
  const std::string s = env("BRENMOOR_TEST_DOCKER_IMAGE");
  return s.empty() ? "brenmoor-test/busybox:1" : s;
}

std::string docker_test_registry() {
  const std::string s = env("BRENMOOR_TEST_DOCKER_REGISTRY");
  return s.empty() ? "127.0.0.1:5000" : s;
}

// The process id keeps parallel test processes apart and the counter keeps calls of one process
// apart; the random part covers containers left by an earlier process with the same id. The first
// call with "calls" in process 812 may give "calls-812-0-4711".
std::string unique_container_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() % 100000);
}

ContainerSweep::~ContainerSweep() {
  for (const auto& n : names_) {
    // For "a" this removes "a", "a-prebackupmount" and "a-backup-rebind". Each has its own try, so
    // one failure does not spare the others, and no such exception leaves the destructor, which
    // would end the program.
    for (const std::string& name : {n, n + "-prebackupmount", n + "-backup-rebind"}) {
      try {
        engine_.remove_container(name, true);
      } catch (const std::exception&) {
      }
    }
  }
}

std::string create_sleeper(const docker::DockerEngine& e, const std::string& name,
                           nlohmann::ordered_json host_config, const std::vector<std::string>& env_list,
                           const std::string& image) {
  if (!host_config.contains("NetworkMode")) host_config["NetworkMode"] = "none";
  // Created but not started. A sleep running as process 1 ignores SIGTERM, so the stop signal is
  // SIGKILL; otherwise a stop would wait out its whole grace period.
  nlohmann::ordered_json body = {{"Image", image.empty() ? docker_test_image() : image},
                                 {"Entrypoint", {"/bin/sleep"}},
                                 {"Cmd", {"100000"}},
                                 {"Env", env_list},
                                 {"StopSignal", "SIGKILL"},
                                 {"HostConfig", host_config}};
  return e.create_container(name, body);
}

std::optional<int> wait_exit(const docker::DockerEngine& e, const std::string& name, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    const auto info = e.inspect_container(name);
    const auto& st = info["State"];
    if (st.value("Status", "") == "exited" || st.value("Status", "") == "dead")
      return st.value("ExitCode", -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

std::string panel_image(const docker::DockerEngine& e, const std::string& sock) {
  const std::filesystem::path bin = brenmoor_binary();
  struct stat st {};
  if (::stat(bin.c_str(), &st) != 0) throw std::runtime_error("no built program at " + bin.string());
  // Size and modification time form the tag, so a rebuilt program gets a new image and an
  // unchanged one reuses the old: 5000 bytes changed at 1700000000 give "5000-1700000000".
  const std::string ref = "brenmoor-test/panel:" + std::to_string(st.st_size) + "-" +
                          std::to_string(static_cast<long long>(st.st_mtime));
  try {
    e.inspect_image(ref);
    return ref;
  } catch (const docker::DockerEngineError&) {
  }
  const std::string cmd = (source_dir() / "tests/docker/panel_image.sh").string() + " '" + sock + "' '" +
                          bin.string() + "' '" + ref + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot build the panel image");
  return ref;
}

std::string container_logs(const docker::DockerEngine& e, const std::string& name) {
  try {
    auto r = e._request("GET", "/containers/" + docker::encode_id(name) + "/logs?stdout=1&stderr=1");
    // Frames: 8-byte header (stream, 0, 0, 0, size) then the text.
    std::string out;
    size_t pos = 0;
    while (pos + 8 <= r.body.size()) {
      const auto* h = reinterpret_cast<const unsigned char*>(r.body.data() + pos);
      // The size is big-endian: bytes 0, 0, 1, 4 mean 260. If the last frame is cut short, append
      // takes what is left and pos passes the end, which ends the loop.
      const size_t len = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | size_t(h[7]);
      out.append(r.body, pos + 8, len);
      pos += 8 + len;
    }
    return out;
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

FakeEngine::FakeEngine(std::vector<Answer> answers) : answers_(std::move(answers)) {
  char tmpl[] = "/tmp/fake-engine-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  path_ = dir_ + "/docker.sock";
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
    throw std::runtime_error("fake engine: cannot listen on " + path_);
  thread_ = std::thread([this] {
    for (const auto& a : answers_) {
      int c = -1;
      // Polling in steps of 100 ms lets the thread see stop_ when no client comes; a blocking
      // accept would hang the destructor's join.
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          c = ::accept(fd_, nullptr, nullptr);
          break;
        }
      }
      if (c < 0) return;
      // The request: headers, then a body as long as Content-Length says.
      std::string req;
      char buf[65536];
      size_t want = std::string::npos;
      while (true) {
        const auto head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos && want == std::string::npos) {
          want = head_end + 4;
          const auto cl = req.find("Content-Length: ");
          // A header part of 120 bytes including its blank line and a Content-Length of 30 give
          // want = 150. The cl < head_end test keeps the same words in a body from counting.
          if (cl != std::string::npos && cl < head_end) want += std::stoul(req.substr(cl + 16));
        }
        if (want != std::string::npos && req.size() >= want) break;
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the delay, so a test whose client gave up waiting still finds its
        // request.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
      size_t off = 0;
      while (off < a.raw.size()) {
        // MSG_NOSIGNAL turns a client that has gone into a failed send instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(c, a.raw.data() + off, a.raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  });
}

FakeEngine::~FakeEngine() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  std::filesystem::remove_all(dir_);
}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace brenmoor::testing
