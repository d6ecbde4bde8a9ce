#include "storage/repo_s3.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "storage/local_writer.h"
#include "storage/uri.h"
#include "util/crypto.h"
#include "util/http_client.h"
#include "util/text.h"

namespace brenmoor::storage {

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
std::atomic<std::int64_t> g_multipart_threshold{8 * MiB};

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Truth as the scripting runtime of the stored data sees it: only false, 0, "", [] and {} are false.
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string as_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::optional<long long> whole_number(const std::string& raw) {
  std::string t = util::trim(raw);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  try {
    return std::stoll(t);
  } catch (...) {
    return std::nullopt;
  }
}

// S3 canonical form: only the unreserved characters stay (and "/" in a key).
std::string uri_encode(const std::string& s, bool keep_slash) {
  return percent_encode(s, keep_slash ? "-_.~/" : "-_.~");
}

std::string md5_base64(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return util::base64_encode(std::string(reinterpret_cast<char*>(md), len));
}

std::string iso_utc(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string cut(const std::string& s, std::size_t n) {
  // By characters (UTF-8 code points), not bytes.
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

std::string status_code_name(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return "NotFound";
    case 409: return "Conflict";
    default: return "HTTP" + std::to_string(status);
  }
}

struct Request {
  std::string method = "GET";
  std::string key;  // empty: the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;
  const std::string* body = nullptr;
  int out_fd = -1;  // stream the answer body here when >= 0
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// Writes the whole piece to the download's file; the first error ends the transfer.
bool write_all(int fd, int& err, std::string_view piece) {
  const char* p = piece.data();
  size_t left = piece.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

void add_header_line(std::map<std::string, std::string>& headers, std::string_view raw) {
  std::string line(raw);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = util::trim(line.substr(colon + 1));
  }
}

[[noreturn]] void throw_from(const Response& r) {
  std::string code, message;
  if (!r.body.empty()) {
    pugi::xml_document doc;
    if (doc.load_string(r.body.c_str())) {
      auto err = doc.child("Error");
      code = err.child_value("Code");
      message = err.child_value("Message");
    }
  }
  if (code.empty()) code = status_code_name(r.status);
  throw S3Error(r.status, code, message);
}

}  // namespace

S3Config normalised(const S3Config& cfg) {
  if (!cfg.present) return cfg;
  return parse_s3_config(nlohmann::json::parse(s3_config_text(cfg)));
}

S3Error::S3Error(long status, std::string code, std::string message)
    : std::runtime_error(code + (message.empty() ? "" : ": " + message) + " (HTTP " + std::to_string(status) + ")"),
      status_(status),
      code_(std::move(code)) {}

nlohmann::ordered_json to_ordered_json(const S3Config& c) {
  if (!c.present) return nlohmann::ordered_json::object();
  nlohmann::ordered_json j;
  j["endpoint"] = c.endpoint;
  j["bucket"] = c.bucket;
  j["prefix"] = c.prefix;
  j["region"] = c.region;
  j["force_path_style"] = c.force_path_style;
  j["object_lock_days"] = c.object_lock_days;
  j["object_lock_mode"] = c.object_lock_mode;
  return j;
}

std::string s3_config_text(const S3Config& cfg) { return to_ordered_json(cfg).dump(); }

S3Config parse_s3_config(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {};
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  if (j.empty()) {  // the text "{}" is a configuration of defaults, unlike an empty map
    S3Config c;
    c.present = true;
    return c;
  }
  return parse_s3_config(j);
}

S3Config parse_s3_config(const nlohmann::json& in) {
  if (!in.is_object() || in.empty()) return {};
  auto get = [&](const char* k) -> nlohmann::json {
    auto it = in.find(k);
    return it == in.end() ? nlohmann::json() : *it;
  };
  auto text_of = [&](const char* k, const char* dflt) {
    auto v = get(k);
    return util::trim(truthy(v) ? as_text(v) : dflt);
  };
  S3Config c;
  c.present = true;
  c.endpoint = text_of("endpoint", "");
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
  c.bucket = text_of("bucket", "");
  c.prefix = strip_slashes(text_of("prefix", ""));
  c.region = text_of("region", "us-east-1");
  if (c.region.empty()) c.region = "us-east-1";
  auto fps = get("force_path_style");
  // A stored text reads as the settings page writes it: "false" and "off" mean no, as the
  // metadata reader takes them.
  if (fps.is_string()) {
    const std::string v = util::lower_ascii(util::trim(fps.get<std::string>()));
    c.force_path_style = v == "1" || v == "true" || v == "yes" || v == "on";
  } else {
    c.force_path_style = fps.is_null() ? true : truthy(fps);
  }
  auto days = get("object_lock_days");
  long long d = 0;
  if (truthy(days)) {
    if (days.is_boolean()) d = 1;
    else if (days.is_number_integer()) d = days.get<long long>();
    else if (days.is_number_unsigned()) d = static_cast<long long>(std::min<unsigned long long>(days.get<unsigned long long>(), 1ULL << 40));
    else if (days.is_number_float()) d = static_cast<long long>(std::trunc(std::clamp(days.get<double>(), -1e12, 1e12)));
    else if (days.is_string()) d = whole_number(days.get<std::string>()).value_or(0);
  }
  c.object_lock_days = d < 0 ? 0 : d;
  std::string mode = text_of("object_lock_mode", "GOVERNANCE");
  for (auto& ch : mode) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.object_lock_mode = (mode == "COMPLIANCE") ? mode : "GOVERNANCE";
  return c;
}

std::string display_s3_path(const S3Config& cfg) {
  std::string bucket = cfg.bucket.empty() ? "bucket" : cfg.bucket;
  return cfg.prefix.empty() ? "s3://" + bucket : "s3://" + bucket + "/" + cfg.prefix;
}

std::string object_key(const S3Config& cfg, const std::vector<std::optional<std::string>>& parts) {
  std::vector<std::string> chunks;
  if (!cfg.prefix.empty()) {
    auto p = strip_slashes(cfg.prefix);
    if (!p.empty()) chunks.push_back(p);
  }
  for (const auto& part : parts) {
    std::string s = part.value_or("");
    std::replace(s.begin(), s.end(), '\\', '/');
    s = strip_slashes(s);
    if (!s.empty()) chunks.push_back(s);
  }
  std::string out;
  for (std::size_t i = 0; i < chunks.size(); ++i) out += (i ? "/" : "") + chunks[i];
  return out;
}

void to_json(nlohmann::json& j, const S3ListEntry& e) {
  j = nlohmann::ordered_json{{"key", e.key}, {"name", e.name}, {"size", e.size}};
}

std::int64_t multipart_part_size(std::int64_t size) {
  std::int64_t part = 8 * MiB;
  std::int64_t needed = (size + 9998) / 9999;  // stays under 10,000 parts
  if (needed > part) part = (needed + MiB - 1) / MiB * MiB;
  return part;
}

void set_multipart_threshold(std::int64_t bytes) { g_multipart_threshold = bytes; }

// ---- client ----

struct S3Client::Impl {
  util::http::Client http;  // one handle: its connection is kept between requests
  std::string access, secret;
  std::string base;  // scheme://host[:port][/bucket] without trailing slash

  Response send(const Request& rq) {
    Response r;
    std::string url = base;
    if (!rq.key.empty()) url += "/" + uri_encode(rq.key, true);
    else url += "/";
    auto q = rq.query;
    std::sort(q.begin(), q.end());
    for (std::size_t i = 0; i < q.size(); ++i)
      url += (i ? "&" : "?") + uri_encode(q[i].first, false) + "=" + uri_encode(q[i].second, false);
    util::http::Request hr;
    hr.method = rq.method;
    hr.url = url;
    hr.protocols = "http,https";
    hr.connect_timeout_ms = 30000;
    hr.low_speed_limit = 1;
    hr.low_speed_time_s = 300;
    hr.aws_sigv4 = "aws:amz:" + region_ + ":s3";
    hr.username = access;
    hr.password = secret;
    hr.headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD", "Expect:"};
    for (const auto& [k, v] : rq.headers) hr.headers.push_back(k + ": " + v);
    hr.body = rq.body;
    hr.on_header = [&r](std::string_view line) { add_header_line(r.headers, line); };
    // An error answer is read into memory even when the body would go to a file.
    const bool to_fd = rq.out_fd >= 0;
    int write_err = 0;
    if (to_fd) {
      hr.fail_on_error = true;
      hr.on_body = [&](std::string_view piece) { return write_all(rq.out_fd, write_err, piece); };
    } else {
      hr.on_body = [&r](std::string_view piece) {
        r.body.append(piece);
        return true;
      };
    }
    const util::http::Result res = http.perform(hr);
    r.status = res.status;
    if (to_fd && write_err) throw std::system_error(write_err, std::generic_category(), "write of the download");
    if (!res.ok() && !(to_fd && res.failure == util::http::Failure::http_error)) {
      throw S3Error(0, "RequestFailed", res.summary + (res.detail.empty() ? "" : ": " + res.detail));
    }
    return r;
  }
  std::string region_;
};

S3Client::S3Client(S3Config cfg, std::string access_key, std::string secret_key)
    : cfg_(std::move(cfg)) {
  try {
    impl_ = std::make_unique<Impl>();
  } catch (const std::runtime_error&) {
    throw std::runtime_error("The S3 client (libcurl) could not be started; install libcurl4.");
  }
  impl_->access = std::move(access_key);
  impl_->secret = std::move(secret_key);
  impl_->region_ = cfg_.region.empty() ? "us-east-1" : cfg_.region;
  std::string endpoint = cfg_.endpoint.empty() ? "https://s3." + impl_->region_ + ".amazonaws.com" : cfg_.endpoint;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (cfg_.force_path_style) {
    impl_->base = endpoint + "/" + uri_encode(cfg_.bucket, false);
  } else {
    auto scheme_end = endpoint.find("://") + 3;
    impl_->base = endpoint.substr(0, scheme_end) + cfg_.bucket + "." + endpoint.substr(scheme_end);
  }
}

S3Client::~S3Client() = default;

void S3Client::head_bucket() {
  Request rq;
  rq.method = "HEAD";
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
}

std::optional<std::int64_t> S3Client::head_object(const std::string& key) {
  Request rq;
  rq.method = "HEAD";
  rq.key = key;
  auto r = impl_->send(rq);
  if (r.status == 404) return std::nullopt;
  if (r.status / 100 != 2) throw_from(r);
  auto it = r.headers.find("content-length");
  return it == r.headers.end() ? 0 : std::stoll(it->second);
}

S3Page S3Client::list_page(const std::string& prefix, const std::string& delimiter, const std::string& token,
                           std::optional<int> max_keys) {
  Request rq;
  rq.query = {{"list-type", "2"}, {"prefix", prefix}};
  if (!delimiter.empty()) rq.query.push_back({"delimiter", delimiter});
  if (!token.empty()) rq.query.push_back({"continuation-token", token});
  if (max_keys) rq.query.push_back({"max-keys", std::to_string(*max_keys)});
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
  pugi::xml_document doc;
  if (!doc.load_string(r.body.c_str())) throw S3Error(r.status, "MalformedXML", "listing answer is not XML");
  auto root = doc.child("ListBucketResult");
  S3Page page;
  for (auto c : root.children("Contents")) {
    S3Object o;
    o.key = c.child_value("Key");
    std::string size = c.child_value("Size");
    o.size = size.empty() ? 0 : std::stoll(size);
    page.contents.push_back(o);
  }
  for (auto c : root.children("CommonPrefixes")) page.common_prefixes.push_back(c.child_value("Prefix"));
  page.truncated = std::string(root.child_value("IsTruncated")) == "true";
  page.next_token = root.child_value("NextContinuationToken");
  return page;
}

void S3Client::probe_list(const std::string& prefix) {
  Request rq;
  rq.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1"}};
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
}

std::string S3Client::get_range(const std::string& key, std::int64_t offset, std::size_t n) {
  Request rq;
  rq.key = key;
  rq.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + static_cast<std::int64_t>(n) - 1);
  auto r = impl_->send(rq);
  if (r.status == 416) return "";
  if (r.status / 100 != 2) throw_from(r);
  return r.body;
}

void S3Client::get_to_fd(const std::string& key, int fd) {
  Request rq;
  rq.key = key;
  rq.out_fd = fd;
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
}

void S3Client::put_object(const std::string& key, const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  Request rq;
  rq.method = "PUT";
  rq.key = key;
  rq.body = &body;
  rq.headers = headers;
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
}

std::string S3Client::create_multipart(const std::string& key, const std::map<std::string, std::string>& headers) {
  Request rq;
  rq.method = "POST";
  rq.key = key;
  rq.query = {{"uploads", ""}};
  rq.headers = headers;
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
  pugi::xml_document doc;
  doc.load_string(r.body.c_str());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) throw S3Error(r.status, "MalformedXML", "no UploadId in the answer");
  return id;
}

std::string S3Client::upload_part(const std::string& key, const std::string& upload_id, int part,
                                  const std::string& body) {
  Request rq;
  rq.method = "PUT";
  rq.key = key;
  rq.query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}};
  rq.body = &body;
  rq.headers["Content-MD5"] = md5_base64(body);
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
  return r.headers["etag"];
}

void S3Client::complete_multipart(const std::string& key, const std::string& upload_id,
                                  const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  Request rq;
  rq.method = "POST";
  rq.key = key;
  rq.query = {{"uploadId", upload_id}};
  rq.body = &xml;
  rq.headers["Content-Type"] = "application/xml";
  auto r = impl_->send(rq);
  // The service may answer 200 with an error document.
  if (r.status / 100 != 2 || r.body.find("<Error>") != std::string::npos) throw_from(r);
}

void S3Client::abort_multipart(const std::string& key, const std::string& upload_id) {
  Request rq;
  rq.method = "DELETE";
  rq.key = key;
  rq.query = {{"uploadId", upload_id}};
  auto r = impl_->send(rq);
  if (r.status / 100 != 2 && r.status != 404) throw_from(r);
}

std::map<std::string, std::string> S3Client::delete_object(const std::string& key, const std::string& version_id) {
  Request rq;
  rq.method = "DELETE";
  rq.key = key;
  if (!version_id.empty()) rq.query = {{"versionId", version_id}};
  auto r = impl_->send(rq);
  if (r.status / 100 != 2) throw_from(r);
  return r.headers;
}

std::vector<S3Version> S3Client::list_versions(const std::string& key) {
  std::vector<S3Version> out;
  std::string key_marker, version_marker;
  for (int guard = 0; guard < 10000; ++guard) {
    Request rq;
    rq.query = {{"versions", ""}, {"prefix", key}};
    if (!key_marker.empty()) rq.query.push_back({"key-marker", key_marker});
    if (!version_marker.empty()) rq.query.push_back({"version-id-marker", version_marker});
    auto r = impl_->send(rq);
    if (r.status / 100 != 2) throw_from(r);
    pugi::xml_document doc;
    if (!doc.load_string(r.body.c_str())) throw S3Error(r.status, "MalformedXML", "version listing is not XML");
    auto root = doc.child("ListVersionsResult");
    for (auto n : root.children()) {
      std::string name = n.name();
      if ((name == "Version" || name == "DeleteMarker") && key == n.child_value("Key"))
        out.push_back({key, n.child_value("VersionId")});
    }
    if (std::string(root.child_value("IsTruncated")) != "true") break;
    std::string nk = root.child_value("NextKeyMarker"), nv = root.child_value("NextVersionIdMarker");
    if (nk.empty() && nv.empty()) break;
    if (nk == key_marker && nv == version_marker) break;
    key_marker = nk;
    version_marker = nv;
  }
  return out;
}

void S3Client::copy_object(const std::string& src_key, const std::string& dst_key) {
  Request rq;
  rq.method = "PUT";
  rq.key = dst_key;
  rq.headers["x-amz-copy-source"] = "/" + uri_encode(cfg_.bucket, false) + "/" + uri_encode(src_key, true);
  auto r = impl_->send(rq);
  if (r.status / 100 != 2 || r.body.find("<Error>") != std::string::npos) throw_from(r);
}

std::unique_ptr<S3Client> _client(const S3Config& cfg, const std::string& access_key,
                                  const std::string& secret_key) {
  return std::make_unique<S3Client>(cfg, access_key, secret_key);
}

// ---- operations ----

std::pair<bool, std::string> test_s3_access(const S3Config& raw, const std::optional<std::string>& access_key,
                                            const std::optional<std::string>& secret_key) {
  const S3Config cfg = normalised(raw);
  if (cfg.bucket.empty()) return {false, "S3 bucket is required."};
  const std::string ak = util::trim(access_key.value_or("")), sk = util::trim(secret_key.value_or(""));
  if (ak.empty() || sk.empty()) return {false, "S3 access key and secret key are required."};
  try {
    auto c = _client(cfg, ak, sk);
    std::string prefix = strip_slashes(cfg.prefix);
    if (!prefix.empty()) prefix += "/";
    try {
      c->head_bucket();
    } catch (const S3Error&) {
      c->probe_list(prefix);  // a HEAD answer has no body: the listing's error names the reason
      throw;
    }
    c->probe_list(prefix);
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, cut(e.what(), 300)};
  }
}

void put_file(const S3Config& raw, const std::string& access_key, const std::string& secret_key,
              const std::string& local_path, const std::string& key) {
  const S3Config cfg = normalised(raw);
  auto c = _client(cfg, access_key, secret_key);
  std::map<std::string, std::string> lock;
  if (cfg.object_lock_days > 0) {
    auto until = std::chrono::system_clock::now() + std::chrono::hours(24) * cfg.object_lock_days;
    lock["x-amz-object-lock-mode"] = cfg.object_lock_mode.empty() ? "GOVERNANCE" : cfg.object_lock_mode;
    lock["x-amz-object-lock-retain-until-date"] = iso_utc(until);
  }
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::filesystem::filesystem_error("open for upload", local_path, std::error_code(errno, std::generic_category()));
  struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
  } guard{fd};
  const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(local_path));
  auto read_chunk = [&](std::string& buf, std::int64_t n) {
    buf.resize(static_cast<std::size_t>(n));
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t k = ::read(fd, buf.data() + got, buf.size() - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw std::filesystem::filesystem_error("read for upload", local_path, std::error_code(errno, std::generic_category()));
      if (k == 0) break;
      got += static_cast<std::size_t>(k);
    }
    buf.resize(got);
  };
  if (size <= g_multipart_threshold.load()) {
    std::string body;
    read_chunk(body, size);
    auto headers = lock;
    headers["Content-MD5"] = md5_base64(body);  // required with Object Lock, a check otherwise
    c->put_object(key, body, headers);
    return;
  }
  const std::int64_t part = multipart_part_size(size);
  std::string upload_id = c->create_multipart(key, lock);
  try {
    std::vector<std::string> etags;
    std::string buf;
    for (std::int64_t off = 0; off < size; off += part) {
      read_chunk(buf, std::min(part, size - off));
      if (buf.empty()) throw std::runtime_error("the file shrank during upload: " + local_path);
      etags.push_back(c->upload_part(key, upload_id, static_cast<int>(etags.size() + 1), buf));
    }
    c->complete_multipart(key, upload_id, etags);
  } catch (...) {
    // No half-uploaded parts are left to cost money or to complete later.
    try {
      c->abort_multipart(key, upload_id);
    } catch (...) {
    }
    throw;
  }
}

void download_file(const S3Config& raw, const std::string& access_key, const std::string& secret_key,
                   const std::string& key, const std::string& local_path) {
  const S3Config cfg = normalised(raw);
  std::filesystem::path target(local_path);
  std::filesystem::create_directories(target.has_parent_path() ? target.parent_path() : ".");
  auto c = _client(cfg, access_key, secret_key);
  LocalWriter w(local_path);
  c->get_to_fd(key, w.fd());
  w.commit();
}

std::vector<S3ListEntry> list_keys(const S3Config& raw, const std::string& access_key,
                                   const std::string& secret_key, const std::string& prefix) {
  const S3Config cfg = normalised(raw);
  auto c = _client(cfg, access_key, secret_key);
  std::string pref = prefix;
  if (!pref.empty() && pref.back() != '/') pref += '/';
  std::vector<S3ListEntry> out;
  std::string token;
  for (;;) {
    auto page = c->list_page(pref, "/", token);
    for (const auto& o : page.contents) {
      std::string name;
      if (o.key.rfind(pref, 0) == 0) {
        name = o.key.substr(pref.size());
      } else {
        auto slash = o.key.find_last_of('/');
        name = slash == std::string::npos ? o.key : o.key.substr(slash + 1);
      }
      if (name.empty() || name.back() == '/') continue;
      out.push_back({o.key, name, o.size});
    }
    if (!page.truncated) break;
    // A truncated page without a (new) token would restart the listing without end.
    if (page.next_token.empty() || page.next_token == token) break;
    token = page.next_token;
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> bucket_object_sizes(const S3Config& raw,
                                                                      const std::string& access_key,
                                                                      const std::string& secret_key) {
  const S3Config cfg = normalised(raw);
  auto c = _client(cfg, access_key, secret_key);
  const std::string pref = cfg.prefix.empty() ? std::string() : cfg.prefix + "/";
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::string token;
  for (;;) {
    auto page = c->list_page(pref, "", token);
    for (const auto& o : page.contents) out.emplace_back(o.key, o.size);
    if (!page.truncated) break;
    // A truncated page without a (new) token would restart the listing without end.
    if (page.next_token.empty() || page.next_token == token) break;
    token = page.next_token;
  }
  return out;
}

std::pair<bool, std::string> delete_key(const S3Config& raw, const std::string& access_key,
                                        const std::string& secret_key, const std::string& key) {
  const S3Config cfg = normalised(raw);
  auto c = _client(cfg, access_key, secret_key);
  auto refusal = [](const std::exception& e) -> std::pair<bool, std::string> {
    std::string msg = e.what();
    std::string upper = msg;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto* s3 = dynamic_cast<const S3Error*>(&e);
    const bool locked = (s3 && (s3->code() == "AccessDenied" || s3->code() == "ObjectLocked")) ||
                        upper.find("WORM") != std::string::npos;
    if (locked) return {false, "Object Lock / access denied: " + cut(msg, 220)};
    return {false, cut(msg, 300)};
  };
  try {
    if (cfg.bucket.empty()) throw S3Error(0, "InvalidBucketName", "S3 bucket is required.");
    auto headers = c->delete_object(key);
    if (headers["x-amz-delete-marker"] != "true") return {true, "OK"};
    // A versioned bucket only hid the object behind a marker: remove every version of this key
    // (the marker included); a locked version refuses and is reported.
    for (const auto& v : c->list_versions(key)) c->delete_object(key, v.version_id);
    if (!c->list_versions(key).empty())
      return {false, "Object Lock / access denied: versions of " + key + " are still kept"};
    return {true, "OK"};
  } catch (const std::exception& e) {
    return refusal(e);
  }
}

}  // namespace brenmoor::storage
