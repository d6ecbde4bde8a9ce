#pragma once
// The real container engine of the tests (scripts/test-servers/docker) and a scripted stand-in
// engine on a UNIX socket for what the real one never sends (wire checks, close-delimited bodies).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "docker/docker_engine.h"
#include "support/test_env.h"

namespace brenmoor::testing {

//! BRENMOOR_TEST_DOCKER_SOCK, or nullopt.
std::optional<std::string> docker_test_socket();
//! The locally made busybox image (BRENMOOR_TEST_DOCKER_IMAGE).
std::string docker_test_image();
//! "127.0.0.1:5000" (BRENMOOR_TEST_DOCKER_REGISTRY).
std::string docker_test_registry();
//! A container name no other test uses.
std::string unique_container_name(const std::string& prefix);

//! Containers removed (forced) when the test ends, whatever it left.
class ContainerSweep {
 public:
  explicit ContainerSweep(const docker::DockerEngine& e) : engine_(e) {}
  ~ContainerSweep();
  const std::string& add(const std::string& name) { return names_.emplace_back(name); }

 private:
  const docker::DockerEngine& engine_;
  std::vector<std::string> names_;
};

//! Creates a busybox container that sleeps (killed at once on stop), without a network.
std::string create_sleeper(const docker::DockerEngine& e, const std::string& name,
                           nlohmann::ordered_json host_config = nlohmann::ordered_json::object(),
                           const std::vector<std::string>& env = {}, const std::string& image = {});

//! Waits until the container has ended; its exit code, or nullopt on time-out.
std::optional<int> wait_exit(const docker::DockerEngine& e, const std::string& name, int seconds);
//! An image holding busybox and the built panel program at /app/brenmoor, its entrypoint (made
//! once per build of the program).
std::string panel_image(const docker::DockerEngine& e, const std::string& socket);
//! The container's output (stdout and stderr), for failure messages.
std::string container_logs(const docker::DockerEngine& e, const std::string& name);

//! One scripted answer per connection, in order; every request is recorded raw.
class FakeEngine {
 public:
  struct Answer {
    std::string raw;   // bytes written back
    int delay_ms = 0;  // before the answer
  };
  explicit FakeEngine(std::vector<Answer> answers);
  ~FakeEngine();
  const std::string& socket_path() const { return path_; }
  std::vector<std::string> requests() const;

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::vector<Answer> answers_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace brenmoor::testing

// Gives `var` a client of the test engine, or skips (fails when servers are required).
#define BRENMOOR_REQUIRE_DOCKER(var)                                                               \
  auto var##_sock = ::brenmoor::testing::docker_test_socket();                                     \
  if (!var##_sock) {                                                                               \
    if (::brenmoor::testing::servers_required()) FAIL() << "container engine test server missing"; \
    GTEST_SKIP() << "no container engine (BRENMOOR_TEST_DOCKER_SOCK)";                             \
  }                                                                                                \
  const ::brenmoor::docker::DockerEngine var(*var##_sock, 60)
