#include "docker/docker_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>

#include "util/environment.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/text.h"

namespace brenmoor::docker {

namespace {

constexpr size_t kMaxAnswer = 64u << 20;  // an engine answer is small text; more is refused
constexpr size_t kPiece = 1u << 20;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool path_exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

struct Collect {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool too_large = false;
};

bool collect_body(Collect& c, std::string_view piece) {
  if (c.body.size() + piece.size() > kMaxAnswer) {
    c.too_large = true;
    return false;
  }
  c.body.append(piece);
  return true;
}

void collect_header(Collect& c, std::string_view line) {
  // A new status line (after an interim 1xx answer) starts the header list again.
  if (starts_with(line, "HTTP/")) c.headers.clear();
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    c.headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
}

// The streamed upload of load_image: the archive is read in 1 MiB pieces, each handed to the
// connection (over as many calls as it asks for) and reported once it is all sent.
struct Upload {
  std::ifstream* file = nullptr;
  long long size = 0;
  long long sent = 0;
  const ProgressCb* progress = nullptr;
  bool read_failed = false;
  std::vector<char> piece = std::vector<char>(kPiece);
  size_t piece_len = 0, piece_off = 0;
};

std::optional<size_t> read_piece(Upload& u, char* buffer, size_t room) {
  if (u.piece_off == u.piece_len) {
    u.file->read(u.piece.data(), static_cast<std::streamsize>(kPiece));
    u.piece_len = static_cast<size_t>(u.file->gcount());
    u.piece_off = 0;
    if (u.piece_len == 0) {
      if (!u.file->eof()) {
        u.read_failed = true;
        return std::nullopt;
      }
      return 0;
    }
  }
  const size_t take = std::min(room, u.piece_len - u.piece_off);
  std::memcpy(buffer, u.piece.data() + u.piece_off, take);
  u.piece_off += take;
  u.sent += static_cast<long long>(take);
  if (u.piece_off == u.piece_len && u.progress && *u.progress && u.size > 0) {
    const int pct = static_cast<int>(std::min<long long>(99, u.sent * 100 / u.size));
    (*u.progress)(pct, "docker load " + std::to_string(pct) + "%");
  }
  return take;
}

// The socket failure as the client reports it: a missing socket, or the operating system's text.
[[noreturn]] void raise_transport(const util::http::Result& r, const std::string& socket_path, bool wrap) {
  using util::http::Failure;
  std::string text;
  if (r.os_errno != 0)
    text = std::strerror(static_cast<int>(r.os_errno));
  else
    text = r.summary;
  const bool missing =
      (r.failure == Failure::couldnt_connect && (r.os_errno == ENOENT || !path_exists(socket_path)));
  if (!wrap) throw std::runtime_error(missing ? "No such file or directory: " + socket_path : text);
  if (missing) throw DockerEngineError("docker.sock missing: " + socket_path);
  if (r.failure == Failure::weird_reply || r.failure == Failure::unsupported_protocol)
    throw std::runtime_error("not an HTTP answer: " + text);
  throw DockerEngineError("docker.sock: " + text);
}

// One request prepared: method, URL below the prefix, the wire headers, the time-outs.
util::http::Request prepare(Collect& got, const std::string& socket_path, std::string_view method,
                            const std::string& path, double timeout, std::string_view content_type) {
  util::http::Request rq;
  rq.method = std::string(method);
  rq.url = "http://localhost" + std::string(API_PREFIX) + path;
  rq.unix_socket = socket_path;
  rq.http_1_1 = true;
  rq.forbid_reuse = true;
  // The time-out bounds each blocking step: the connect, and any stretch without a byte moving.
  rq.connect_timeout_ms = std::max(1L, static_cast<long>(std::ceil(timeout * 1000)));
  rq.low_speed_limit = 1;
  rq.low_speed_time_s = std::max(1L, static_cast<long>(std::ceil(timeout)));
  rq.headers = {"Accept-Encoding: identity", "Accept:", "Expect:"};
  if (!content_type.empty())
    rq.headers.push_back("Content-Type: " + std::string(content_type));
  else
    rq.headers.push_back("Content-Type:");
  rq.on_body = [&got](std::string_view piece) { return collect_body(got, piece); };
  rq.on_header = [&got](std::string_view line) { collect_header(got, line); };
  return rq;
}

// Python's b'...' form of a byte excerpt: printable ASCII as it is, the rest escaped.
std::string bytes_excerpt(std::string_view body) {
  const std::string_view cut = body.substr(0, 400);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "b'";
  for (unsigned char c : cut) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + "'";
}

// The first 400 bytes as UTF-8, every invalid sequence one U+FFFD.
std::string utf8_excerpt(std::string_view body) {
  return util::encode_utf8(util::decode_utf8(body.substr(0, 400)));
}

nlohmann::json parse_strict(const std::string& body) { return nlohmann::json::parse(body); }

std::string text_of(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return "";
  const auto& v = j[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool is_empty_value(const nlohmann::json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

const nlohmann::json& map_or_empty(const nlohmann::json& j, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (j.is_object() && j.contains(key) && j[key].is_object()) return j[key];
  return empty;
}

}  // namespace

std::string docker_socket_path() {
  std::string v = util::trim(util::environment_get("KELTO_DOCKER_SOCK").value_or(""));
  return v.empty() ? std::string(DEFAULT_SOCK) : v;
}

bool docker_socket_usable(const std::optional<std::string>& path) {
  const std::string sock = path && !path->empty() ? *path : docker_socket_path();
  if (sock.empty() || !path_exists(sock)) return false;
  try {
    return DockerEngine(sock, 5).ping();
  } catch (const std::exception& e) {
    spdlog::debug("docker socket ping failed: {}", e.what());
    return false;
  }
}

std::string encode_id(std::string_view name_or_id) { return util::percent_encode(name_or_id, "_.-~"); }

std::string encode_image(std::string_view name) { return util::percent_encode(name, "_.-~/:@"); }

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto enc = [](const std::string& s) {
    std::string e = util::percent_encode(s, "_.-~ ");
    for (auto& c : e)
      if (c == ' ') c = '+';
    return e;
  };
  std::string q;
  for (const auto& [k, v] : pairs) {
    if (!q.empty()) q += '&';
    q += enc(k) + "=" + enc(v);
  }
  return q;
}

EngineResponse DockerEngine::_request(std::string_view method, const std::string& path,
                                      const std::optional<std::string>& body, std::string_view content_type,
                                      std::optional<double> timeout) const {
  const double t = timeout && *timeout != 0 ? *timeout : timeout_;
  Collect got;
  util::http::Request rq = prepare(got, socket_path_, method, path, t, content_type);
  if (body) rq.body = &*body;
  util::http::Result res;
  try {
    util::http::Client client;
    res = client.perform(rq);
  } catch (const std::runtime_error&) {
    throw DockerEngineError("docker.sock: cannot set up the client");
  }
  if (got.too_large) throw DockerEngineError("docker.sock: the engine's answer is too large");
  if (!res.ok()) raise_transport(res, socket_path_, true);
  EngineResponse r;
  r.status = res.status;
  r.headers = std::move(got.headers);
  r.body = std::move(got.body);
  return r;
}

void DockerEngine::_raise_http(long status, std::string_view body, std::string_view what) {
  if (status >= 200 && status <= 299) return;
  throw DockerEngineError(std::string(what) + " HTTP " + std::to_string(status) + ": " + utf8_excerpt(body));
}

bool DockerEngine::ping() const {
  try {
    auto r = _request("GET", "/_ping", std::nullopt, {}, 8.0);
    return r.status == 200 && util::trim(r.body) == "OK";
  } catch (const std::exception&) {
    return false;
  }
}

nlohmann::json DockerEngine::inspect_container(std::string_view name_or_id) const {
  auto r = _request("GET", "/containers/" + encode_id(name_or_id) + "/json");
  if (r.status == 404) throw DockerEngineError("container not found: " + std::string(name_or_id));
  _raise_http(r.status, r.body, "inspect container");
  return parse_strict(r.body);
}

nlohmann::json DockerEngine::inspect_image(std::string_view name) const {
  auto r = _request("GET", "/images/" + encode_image(name) + "/json");
  if (r.status == 404) throw DockerEngineError("image not found: " + std::string(name));
  _raise_http(r.status, r.body, "inspect image");
  return parse_strict(r.body);
}

nlohmann::json DockerEngine::list_containers(bool all_containers) const {
  auto r = _request("GET", "/containers/json?" + form_query({{"all", all_containers ? "1" : "0"}}));
  _raise_http(r.status, r.body, "list containers");
  auto j = parse_strict(r.body);
  return j.is_array() ? j : nlohmann::json::array();
}

void DockerEngine::stop_container(std::string_view name_or_id, double timeout_s) const {
  const long t = static_cast<long>(timeout_s);  // cut toward zero
  auto r = _request(
      "POST", "/containers/" + encode_id(name_or_id) + "/stop?" + form_query({{"t", std::to_string(t)}}),
      std::nullopt, {}, std::max(timeout_, timeout_s + 15));
  if (r.status == 204 || r.status == 304 || r.status == 404) return;
  _raise_http(r.status, r.body, "stop container");
}

void DockerEngine::rename_container(std::string_view name_or_id, std::string_view new_name) const {
  auto r = _request("POST", "/containers/" + encode_id(name_or_id) + "/rename?" +
                                form_query({{"name", std::string(new_name)}}));
  _raise_http(r.status, r.body, "rename container");
}

void DockerEngine::remove_container(std::string_view name_or_id, bool force) const {
  auto r = _request(
      "DELETE", "/containers/" + encode_id(name_or_id) + "?" + form_query({{"force", force ? "1" : "0"}}));
  if (r.status == 204 || r.status == 404) return;
  _raise_http(r.status, r.body, "remove container");
}

void DockerEngine::start_container(std::string_view name_or_id) const {
  auto r = _request("POST", "/containers/" + encode_id(name_or_id) + "/start");
  if (r.status == 204 || r.status == 304) return;
  _raise_http(r.status, r.body, "start container");
}

std::string DockerEngine::create_container(std::string_view name, const nlohmann::ordered_json& spec) const {
  auto r = _request("POST", "/containers/create?" + form_query({{"name", std::string(name)}}), spec.dump(),
                    "application/json");
  _raise_http(r.status, r.body, "create container");
  const auto j = parse_strict(r.body);
  const std::string id = util::trim(text_of(j, "Id"));
  if (id.empty()) throw DockerEngineError("create container: missing Id");
  return id;
}

void DockerEngine::pull_image(std::string_view image, const ProgressCb& progress, double timeout) const {
  const auto [repo, tag] = _split_image(image);
  auto r = _request("POST", "/images/create?" + form_query({{"fromImage", repo}, {"tag", tag}}), std::nullopt,
                    {}, timeout);
  if (r.status != 200 && r.status != 204)
    throw DockerEngineError("docker pull HTTP " + std::to_string(r.status) + ": " + bytes_excerpt(r.body));
  // The engine answers 200 before the pull has run; its failure comes as a line of the stream.
  size_t pos = 0;
  while (pos < r.body.size()) {
    size_t end = r.body.find('\n', pos);
    if (end == std::string::npos) end = r.body.size();
    const std::string line = util::trim(std::string_view(r.body).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    std::string err = text_of(j, "error");
    if (err.empty()) err = text_of(j, "errorDetail");
    if (!err.empty()) throw DockerEngineError("docker pull: " + err);
  }
  if (progress) progress(100, "docker pull " + std::string(image));
}

std::string DockerEngine::load_image(const std::filesystem::path& tar_path, const ProgressCb& progress,
                                     double timeout) const {
  const auto size =
      static_cast<long long>(std::filesystem::file_size(tar_path));  // throws before any connection
  std::ifstream file(tar_path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + tar_path.string());
  Collect got;
  util::http::Request rq = prepare(got, socket_path_, "POST", "/images/load", timeout, "application/x-tar");
  Upload up;
  up.file = &file;
  up.size = size;
  up.progress = &progress;
  rq.body_reader = [&up](char* buf, size_t room) { return read_piece(up, buf, room); };
  rq.body_size = size;
  rq.upload_buffer_size = static_cast<long>(kPiece);
  util::http::Result res;
  {
    std::optional<util::http::Client> client;
    try {
      client.emplace();
    } catch (const std::runtime_error&) {
      throw DockerEngineError("docker.sock: cannot set up the client");
    }
    res = client->perform(rq);
  }
  file.close();
  if (up.read_failed) throw std::runtime_error("cannot read " + tar_path.string());
  if (got.too_large) throw std::runtime_error("docker load: the engine's answer is too large");
  if (!res.ok()) raise_transport(res, socket_path_, false);
  const long status = res.status;
  if (status != 200 && status != 204)
    throw DockerEngineError("docker load HTTP " + std::to_string(status) + ": " + bytes_excerpt(got.body));
  const std::string ref = _parse_loaded_image(util::encode_utf8(util::decode_utf8(got.body)));
  if (progress) progress(100, util::trim("docker load ok " + ref));
  return ref;
}

std::pair<std::string, std::string> _split_image(std::string_view image) {
  const std::string s = util::trim(image);
  if (s.empty()) return {"", "latest"};
  if (s.find("@sha256:") != std::string::npos) return {s, ""};
  const auto slash = s.rfind('/');
  const auto colon = s.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
    return {s.substr(0, colon), s.substr(colon + 1)};
  return {s, "latest"};
}

std::string _parse_loaded_image(std::string_view text) {
  static constexpr std::string_view marker = "Loaded image:";
  std::string result;
  size_t pos = 0;
  auto take = [&](const std::string& s) {
    if (auto at = s.find(marker); at != std::string::npos) result = util::trim(s.substr(at + marker.size()));
  };
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = util::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      take(line);
      continue;
    }
    std::string msg = text_of(j, "stream");
    if (msg.empty()) msg = text_of(j, "status");
    take(msg);
    std::string err = text_of(j, "error");
    if (err.empty()) err = text_of(j, "errorDetail");
    if (!err.empty()) throw DockerEngineError(err);
  }
  return util::trim(result);
}

nlohmann::ordered_json spec_from_inspect(const nlohmann::json& info, std::string_view new_image) {
  static const char* const kKeep[] = {
      "AutoRemove",     "Binds",          "CapAdd",  "CapDrop",      "CgroupnsMode", "CpusetCpus",
      "CpuShares",      "DeviceRequests", "Devices", "Dns",          "DnsOptions",   "DnsSearch",
      "ExtraHosts",     "GroupAdd",       "IpcMode", "LogConfig",    "Memory",       "MemorySwap",
      "Mounts",         "NanoCpus",       "PidMode", "PortBindings", "Privileged",   "PublishAllPorts",
      "ReadonlyRootfs", "RestartPolicy",  "Runtime", "SecurityOpt",  "ShmSize",      "Sysctls",
      "Tmpfs",          "Ulimits",        "UTSMode"};
  const auto& config = map_or_empty(info, "Config");
  const auto& host = map_or_empty(info, "HostConfig");
  const auto& networks = map_or_empty(map_or_empty(info, "NetworkSettings"), "Networks");

  nlohmann::ordered_json host_out = nlohmann::ordered_json::object();
  for (const char* k : kKeep)
    if (host.contains(k) && !is_empty_value(host[k])) host_out[k] = host[k];
  if (host_out.contains("Binds") && host_out.contains("Mounts")) host_out.erase("Mounts");
  const std::string mode = text_of(host, "NetworkMode");
  const bool special = mode == "host" || mode == "none" || starts_with(mode, "container:");
  if (special) host_out["NetworkMode"] = mode;

  auto from_config = [&](const char* key, nlohmann::json fallback) -> nlohmann::json {
    if (config.contains(key) && !is_empty_value(config[key])) return config[key];
    return fallback;
  };
  nlohmann::ordered_json body;
  body["Image"] = std::string(new_image);
  body["Env"] = from_config("Env", nlohmann::json::array());
  body["Cmd"] = config.contains("Cmd") ? config["Cmd"] : nlohmann::json();
  body["Entrypoint"] = config.contains("Entrypoint") ? config["Entrypoint"] : nlohmann::json();
  body["Labels"] = from_config("Labels", nlohmann::json::object());
  body["WorkingDir"] = from_config("WorkingDir", "");
  body["ExposedPorts"] = from_config("ExposedPorts", nlohmann::json::object());
  body["Hostname"] = from_config("Hostname", "");
  // The socket bind gives no reason to run the new container as root: it keeps the old user.
  body["User"] = from_config("User", "");
  body["Tty"] = config.contains("Tty") && config["Tty"].is_boolean() && config["Tty"].get<bool>();
  body["OpenStdin"] =
      config.contains("OpenStdin") && config["OpenStdin"].is_boolean() && config["OpenStdin"].get<bool>();
  body["StopSignal"] = from_config("StopSignal", "SIGTERM");
  body["HostConfig"] = host_out;
  if (!special && !networks.empty()) {
    nlohmann::ordered_json endpoints = nlohmann::ordered_json::object();
    for (auto it = networks.begin(); it != networks.end(); ++it)
      endpoints[it.key()] = nlohmann::ordered_json::object();
    body["NetworkingConfig"] = {{"EndpointsConfig", endpoints}};
  }
  return body;
}

namespace {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Every run of 64 hex digits in the text that follows "/containers/", "docker-" or "/docker/".
void collect_ids(const std::string& text, std::vector<std::string>& ids) {
  static const std::regex re("(?:/containers/|docker-|/docker/)([0-9a-f]{64})(?![0-9a-f])");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    const std::string id = (*it)[1];
    if (is_hex64(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
}

std::string read_or_empty(const std::filesystem::path& p) {
  try {
    return util::read_file(p);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::vector<std::string> own_container_ids(const SelfProbe& probe) {
  std::vector<std::string> ids;
  collect_ids(read_or_empty(probe.mountinfo), ids);
  collect_ids(read_or_empty(probe.cgroup), ids);
  return ids;
}

std::optional<nlohmann::json> find_self_container(const DockerEngine& engine, const SelfProbe& probe) {
  // What the kernel says about this process outranks names: a stale name or host name could point
  // at another container.
  for (const auto& id : own_container_ids(probe)) {
    try {
      return engine.inspect_container(id);
    } catch (const DockerEngineError&) {
    }
  }
  std::vector<std::string> hosts;
  std::string system_host = probe.hostname.value_or("");
  if (!probe.hostname) {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) == 0) system_host = buf;
  }
  for (std::string h : {util::trim(system_host), util::trim(read_or_empty(probe.hostname_file))})
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);

  auto configured = util::environment_get("KELTO_CONTAINER_NAME").value_or("");
  if (configured.empty()) configured = "brenmoor";
  configured = util::trim(configured);
  try {
    return engine.inspect_container(configured);
  } catch (const DockerEngineError&) {
  }
  if (hosts.empty()) return std::nullopt;
  const auto list = engine.list_containers(true);
  for (const auto& host : hosts) {
    for (const auto& entry : list) {
      const std::string id = text_of(entry, "Id");
      const bool id_match = !id.empty() && (starts_with(id, host) || starts_with(host, id.substr(0, 12)));
      if (id_match) {
        try {
          return engine.inspect_container(id);
        } catch (const DockerEngineError&) {
        }
        continue;
      }
      if (!entry.is_object() || !entry.contains("Names") || !entry["Names"].is_array()) continue;
      for (const auto& n : entry["Names"]) {
        std::string name = n.is_string() ? n.get<std::string>() : n.dump();
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        if (name != host) continue;
        try {
          return engine.inspect_container(id);
        } catch (const DockerEngineError&) {
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace brenmoor::docker
