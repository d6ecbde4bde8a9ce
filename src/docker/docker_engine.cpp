#include "docker/docker_engine.h"

#include <curl/curl.h>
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

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Collect {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  const size_t len = size * n;
  if (c->body.size() + len > kMaxAnswer) {
    c->too_large = true;
    return 0;
  }
  c->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::string_view line(data, size * n);
  // A new status line (after an interim 1xx answer) starts the header list again.
  if (starts_with(line, "HTTP/")) c->headers.clear();
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    c->headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
  return size * n;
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

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  if (u->piece_off == u->piece_len) {
    u->file->read(u->piece.data(), static_cast<std::streamsize>(kPiece));
    u->piece_len = static_cast<size_t>(u->file->gcount());
    u->piece_off = 0;
    if (u->piece_len == 0) {
      if (!u->file->eof()) {
        u->read_failed = true;
        return CURL_READFUNC_ABORT;
      }
      return 0;
    }
  }
  const size_t take = std::min(size * n, u->piece_len - u->piece_off);
  std::memcpy(buffer, u->piece.data() + u->piece_off, take);
  u->piece_off += take;
  u->sent += static_cast<long long>(take);
  if (u->piece_off == u->piece_len && u->progress && *u->progress && u->size > 0) {
    const int pct = static_cast<int>(std::min<long long>(99, u->sent * 100 / u->size));
    (*u->progress)(pct, "docker load " + std::to_string(pct) + "%");
  }
  return take;
}

// The socket failure as the client reports it: a missing socket, or the operating system's text.
[[noreturn]] void raise_transport(CURLcode rc, long os_errno, const std::string& socket_path, bool wrap) {
  std::string text;
  if (os_errno != 0)
    text = std::strerror(static_cast<int>(os_errno));
  else
    text = curl_easy_strerror(rc);
  const bool missing = (rc == CURLE_COULDNT_CONNECT && (os_errno == ENOENT || !path_exists(socket_path)));
  if (!wrap) throw std::runtime_error(missing ? "No such file or directory: " + socket_path : text);
  if (missing) throw DockerEngineError("docker.sock missing: " + socket_path);
  if (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL)
    throw std::runtime_error("not an HTTP answer: " + text);
  throw DockerEngineError("docker.sock: " + text);
}

struct Call {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Collect got;
  char error[CURL_ERROR_SIZE] = {0};
};

// One request prepared: method, URL below the prefix, the wire headers, the time-outs.
void prepare(Call& c, const std::string& socket_path, std::string_view method, const std::string& path,
             double timeout, std::string_view content_type) {
  curl_once();
  c.curl.reset(curl_easy_init());
  if (!c.curl) throw DockerEngineError("docker.sock: cannot set up the client");
  CURL* h = c.curl.get();
  const std::string url = "http://localhost" + std::string(API_PREFIX) + path;
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.error);
  // The time-out bounds each blocking step: the connect, and any stretch without a byte moving.
  const long ms = std::max(1L, static_cast<long>(std::ceil(timeout * 1000)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Accept-Encoding: identity");
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!content_type.empty())
    list = curl_slist_append(list, ("Content-Type: " + std::string(content_type)).c_str());
  else
    list = curl_slist_append(list, "Content-Type:");
  c.headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c.got);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c.got);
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
  Call c;
  prepare(c, socket_path_, method, path, t, content_type);
  CURL* h = c.curl.get();
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  const CURLcode rc = curl_easy_perform(h);
  if (c.got.too_large) throw DockerEngineError("docker.sock: the engine's answer is too large");
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    raise_transport(rc, os_errno, socket_path_, true);
  }
  EngineResponse r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.headers = std::move(c.got.headers);
  r.body = std::move(c.got.body);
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
  Call c;
  prepare(c, socket_path_, "POST", "/images/load", timeout, "application/x-tar");
  CURL* h = c.curl.get();
  Upload up;
  up.file = &file;
  up.size = size;
  up.progress = &progress;
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPiece));
  const CURLcode rc = curl_easy_perform(h);
  file.close();
  if (up.read_failed) throw std::runtime_error("cannot read " + tar_path.string());
  if (c.got.too_large) throw std::runtime_error("docker load: the engine's answer is too large");
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    raise_transport(rc, os_errno, socket_path_, false);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 && status != 204)
    throw DockerEngineError("docker load HTTP " + std::to_string(status) + ": " + bytes_excerpt(c.got.body));
  const std::string ref = _parse_loaded_image(util::encode_utf8(util::decode_utf8(c.got.body)));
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
