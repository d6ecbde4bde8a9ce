#pragma once
// The panel's road to the Docker Engine of its host: API 1.41 as HTTP/1.1 over the engine's UNIX
// socket (libcurl), one connection per call, no retries. Also the create body that replays a
// container on another image, image load and pull, and the search for the panel's own container.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::docker {

inline constexpr std::string_view DEFAULT_SOCK = "/var/run/docker.sock";
inline constexpr std::string_view API_PREFIX = "/v1.41";

//! The one error kind of the engine client; the message is one of the fixed texts.
class DockerEngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! (percentage 0..100, message); called on the transfer's own thread.
using ProgressCb = std::function<void(int, const std::string&)>;

struct EngineResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

//! KELTO_DOCKER_SOCK trimmed, else "/var/run/docker.sock".
std::string docker_socket_path();
//! The socket exists and the engine answers the ping. No connection when nothing is at the path.
//! Never throws.
bool docker_socket_usable(const std::optional<std::string>& path = std::nullopt);

class DockerEngine {
 public:
  explicit DockerEngine(std::string socket_path = std::string(DEFAULT_SOCK), double timeout = 120)
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}

  const std::string& socket_path() const { return socket_path_; }
  double timeout() const { return timeout_; }

  //! GET /_ping with its own 8 s time-out: true for 200 and "OK". Never throws.
  bool ping() const;
  //! The inspect record. Throws DockerEngineError ("container not found: NAME" for 404).
  nlohmann::json inspect_container(std::string_view name_or_id) const;
  //! The image object. Throws DockerEngineError ("image not found: NAME" for 404).
  nlohmann::json inspect_image(std::string_view name) const;
  //! One map per container (an answer that is not an array gives none).
  nlohmann::json list_containers(bool all_containers = true) const;
  //! 304 (stopped) and 404 (missing) are no error. Waits up to max(timeout, timeout_s + 15).
  void stop_container(std::string_view name_or_id, double timeout_s = 20) const;
  void rename_container(std::string_view name_or_id, std::string_view new_name) const;
  //! 404 is no error.
  void remove_container(std::string_view name_or_id, bool force = true) const;
  //! 304 (running) is no error.
  void start_container(std::string_view name_or_id) const;
  //! Creates (does not start) a container; returns its id. Throws "create container: missing Id".
  std::string create_container(std::string_view name, const nlohmann::ordered_json& spec) const;
  //! Pulls a fully qualified reference. An error the engine reports inside its progress stream
  //! fails the pull too. One progress report (100) at the end.
  void pull_image(std::string_view image, const ProgressCb& progress = nullptr, double timeout = 1800) const;
  //! Streams an image archive to the engine in 1 MiB pieces; returns the loaded reference ("" when
  //! the answer names none). Socket failures come as std::runtime_error, not DockerEngineError.
  std::string load_image(const std::filesystem::path& tar_path, const ProgressCb& progress = nullptr,
                         double timeout = 1800) const;

  //! One request below API_PREFIX; checks no status. `timeout` 0 or absent: the engine's own.
  EngineResponse _request(std::string_view method, const std::string& path,
                          const std::optional<std::string>& body = std::nullopt,
                          std::string_view content_type = {},
                          std::optional<double> timeout = std::nullopt) const;
  //! Nothing for 2xx; else DockerEngineError "WHAT HTTP STATUS: first 400 bytes of the body".
  static void _raise_http(long status, std::string_view body, std::string_view what);

 private:
  std::string socket_path_;
  double timeout_;
};

//! Percent-encoding of a container id or name (unreserved characters only) and of an image
//! reference ("/", ":" and "@" kept).
std::string encode_id(std::string_view name_or_id);
std::string encode_image(std::string_view name);
//! key=value pairs form-encoded and joined with "&" (space as "+").
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

//! The create body that recreates the inspected container on `new_image` (kept host settings,
//! fresh endpoints on the same networks, the old user).
nlohmann::ordered_json spec_from_inspect(const nlohmann::json& info, std::string_view new_image);
//! (repository, tag): "latest" when none, "" for a digest reference.
std::pair<std::string, std::string> _split_image(std::string_view image);
//! The reference after the last "Loaded image:" of a load answer; throws DockerEngineError with
//! the engine's error text when a line reports one.
std::string _parse_loaded_image(std::string_view text);

//! Where the own container's identity is read from (changed only by tests).
struct SelfProbe {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path cgroup = "/proc/self/cgroup";
  std::filesystem::path hostname_file = "/etc/hostname";
  std::optional<std::string> hostname;  // the system's host name when nullopt
};
//! Container ids (64 hex digits) that the process's mounts and control groups name.
std::vector<std::string> own_container_ids(const SelfProbe& probe = {});
//! The inspect record of the panel's own container, or nullopt: the ids the process's mounts and
//! cgroups name first, then KELTO_CONTAINER_NAME (default "brenmoor"), then the host names
//! (system and /etc/hostname) against ids and names. A failed list reaches the caller.
std::optional<nlohmann::json> find_self_container(const DockerEngine& engine, const SelfProbe& probe = {});

}  // namespace brenmoor::docker
