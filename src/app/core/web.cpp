#include "app/core/web.h"

#include <httplib.h>
#include <spdlog/spdlog.h>
#include <kainjow/mustache.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/crypto.h"
#include "util/files.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace {

thread_local Request* t_current_request = nullptr;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<long long> parse_whole(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  long long v = 0;
  const char* b = digits.data();
  const char* e = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) return std::nullopt;
  return v;
}

std::string json_scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

bool is_loopback(std::string_view addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

using Multi = std::multimap<std::string, std::string>;

std::optional<std::string> first_of(const Multi& m, std::string_view name) {
  auto it = m.find(std::string(name));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> all_of(const Multi& m, std::string_view name) {
  std::vector<std::string> out;
  auto [b, e] = m.equal_range(std::string(name));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

const char* content_type_for(const fs::path& p) {
  static const std::map<std::string, const char*> types = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".csv", "text/csv; charset=utf-8"},
  };
  auto it = types.find(lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// A relative path from a URL that stays inside its root: no "..", no absolute part, no NUL.
std::optional<fs::path> safe_join(const fs::path& root, std::string_view rel) {
  if (root.empty() || rel.empty() || rel.find('\0') != std::string_view::npos || rel.front() == '/')
    return std::nullopt;
  fs::path p;
  std::string part;
  std::stringstream ss{std::string(rel)};
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos) return std::nullopt;
    p /= part;
  }
  if (p.empty()) return std::nullopt;
  return root / p;
}

const std::string kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

bool is_true_value(std::string_view text) {
  auto v = lower(trim_view(text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string fill_placeholders(std::string_view text, const Json& values) {
  if (!values.is_object() || values.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{') {
      auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string name(text.substr(i + 1, close - i - 1));
        auto it = values.find(name);
        if (it == values.end()) return std::string(text);  // a missing value leaves the text unfilled
        out += json_scalar_text(*it);
        i = close + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string encode_session(const Json& session, std::string_view key) {
  std::string payload = util::base64url_encode(session.dump());
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  std::string mac = util::base64url_encode(util::hmac_sha256(key, payload));
  while (!mac.empty() && mac.back() == '=') mac.pop_back();
  return payload + "." + mac;
}

Json decode_session(std::string_view value, std::string_view key) {
  auto dot = value.rfind('.');
  if (dot == std::string_view::npos || key.empty()) return Json::object();
  std::string_view payload = value.substr(0, dot);
  std::string_view mac_text = value.substr(dot + 1);
  auto mac = util::base64_decode(mac_text);
  if (!mac || !util::constant_time_equal(*mac, util::hmac_sha256(key, payload))) return Json::object();
  auto raw = util::base64_decode(payload);
  if (!raw) return Json::object();
  auto parsed = Json::parse(*raw, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Response

void Response::set_header(std::string name, std::string value) {
  auto ln = lower(name);
  headers.erase(
      std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == ln; }),
      headers.end());
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_cookie(std::string_view name, std::string_view value, bool http_only, bool secure,
                          std::optional<long long> max_age) {
  std::string c = std::string(name) + "=" + std::string(value) + "; Path=/";
  if (max_age) {
    c += "; Max-Age=" + std::to_string(*max_age);
    if (*max_age <= 0) c += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  }
  if (http_only) c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  headers.emplace_back("Set-Cookie", std::move(c));
}

Response html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response text(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Response json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.content_type = "application/json";
  return r;
}

Response json_error(int status, std::string_view message) { return json(Json{{"error", message}}, status); }

Response redirect(std::string url, int status) {
  Response r;
  r.status = status;
  r.set_header("Location", std::move(url));
  r.body = "";
  return r;
}

Response send_file(const fs::path& path, std::string_view download_name, std::string content_type) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return text("Not Found", 404);
  Response r;
  r.file = path;
  r.content_type = std::move(content_type);
  if (!download_name.empty()) {
    std::string ascii;
    for (char c : download_name)
      ascii += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    r.set_header("Content-Disposition", "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
                                            httplib::detail::encode_query_param(std::string(download_name)));
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Request

struct Request::Impl {
  const WebApp* app = nullptr;
  std::string method;
  std::string path;
  std::string endpoint;
  Multi headers;  // lower-cased names
  Multi query;
  Multi form;
  std::map<std::string, std::string> params;
  std::set<std::string> int_params;
  std::string body;
  mutable std::optional<Json> json_cache;
  mutable bool json_parsed = false;
  std::vector<UploadedFile> files;
  std::string remote_addr;
  Json session = Json::object();
  std::vector<std::function<void()>> after;
};

Request::Request() : impl_(std::make_unique<Impl>()) {}
Request::~Request() {
  for (const auto& f : impl_->files) {
    std::error_code ec;
    fs::remove(f.path, ec);
  }
}

const std::string& Request::method() const { return impl_->method; }
const std::string& Request::path() const { return impl_->path; }
const std::string& Request::endpoint() const { return impl_->endpoint; }

std::optional<std::string> Request::header(std::string_view name) const {
  return first_of(impl_->headers, lower(name));
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& raw : all_of(impl_->headers, "cookie")) {
    std::string_view rest = raw;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto item = trim_view(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_view(item.substr(0, eq)) == name) {
        auto v = trim_view(item.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  auto it = impl_->params.find(std::string(name));
  if (it == impl_->params.end()) return std::nullopt;
  return it->second;
}

std::optional<long long> Request::param_int(std::string_view name) const {
  auto v = param(name);
  if (!v) return std::nullopt;
  return parse_whole(*v);
}

std::optional<std::string> Request::query(std::string_view name) const {
  return first_of(impl_->query, name);
}
std::vector<std::string> Request::query_list(std::string_view name) const {
  return all_of(impl_->query, name);
}
std::optional<long long> Request::query_int(std::string_view name) const {
  auto v = query(name);
  if (!v) return std::nullopt;
  return parse_whole(*v);
}

std::optional<std::string> Request::form(std::string_view name) const { return first_of(impl_->form, name); }
std::vector<std::string> Request::form_list(std::string_view name) const { return all_of(impl_->form, name); }
std::optional<long long> Request::form_int(std::string_view name) const {
  auto v = form(name);
  if (!v) return std::nullopt;
  return parse_whole(*v);
}
std::optional<std::string> Request::value(std::string_view name) const {
  if (auto f = form(name)) return f;
  return query(name);
}

const Json* Request::json() const {
  if (!impl_->json_parsed) {
    impl_->json_parsed = true;
    if (!impl_->body.empty()) {
      auto parsed = Json::parse(impl_->body, nullptr, false);
      if (!parsed.is_discarded()) impl_->json_cache = std::move(parsed);
    }
  }
  return impl_->json_cache ? &*impl_->json_cache : nullptr;
}

const std::string& Request::body() const { return impl_->body; }
const std::vector<UploadedFile>& Request::files() const { return impl_->files; }
const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : impl_->files)
    if (f.field == field) return &f;
  return nullptr;
}

const std::string& Request::remote_addr() const { return impl_->remote_addr; }

std::string Request::client_address() const {
  if (is_loopback(impl_->remote_addr)) {
    if (auto xff = header("X-Forwarded-For")) {
      std::string_view v = *xff;
      auto comma = v.rfind(',');
      auto last = trim_view(comma == std::string_view::npos ? v : v.substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return impl_->remote_addr;
}

std::string Request::host() const {
  auto h = lower(trim_view(header("Host").value_or("")));
  if (h.size() > 3 && h.compare(h.size() - 3, 3, ":80") == 0) h.resize(h.size() - 3);
  return h;
}

bool Request::wants_json() const {
  if (header("X-Requested-With").value_or("") == "XMLHttpRequest") return true;
  return header("Accept").value_or("").find("application/json") != std::string::npos;
}

Json& Request::session() { return impl_->session; }
const Json& Request::session() const { return impl_->session; }

std::string Request::lang() const {
  auto it = impl_->session.find("lang");
  if (it != impl_->session.end() && it->is_string()) {
    auto v = it->get<std::string>();
    if (v == "en" || v == "pl") return v;
  }
  return "en";
}

std::string Request::t(std::string_view key, const Json& values) const {
  if (!impl_->app) return fill_placeholders(key, values);
  return impl_->app->translate(lang(), key, values);
}

void Request::flash(std::string message, std::string category) {
  auto& list = impl_->session["_flashes"];
  if (!list.is_array()) list = Json::array();
  list.push_back(Json{{"category", std::move(category)}, {"message", std::move(message)}});
}

std::vector<Flash> Request::take_flashes() {
  std::vector<Flash> out;
  auto it = impl_->session.find("_flashes");
  if (it == impl_->session.end()) return out;
  if (it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      out.push_back({f.value("category", std::string("info")), f.value("message", std::string())});
    }
  }
  impl_->session.erase("_flashes");
  return out;
}

void Request::after_answer(std::function<void()> fn) { impl_->after.push_back(std::move(fn)); }

const WebApp& Request::app() const {
  if (!impl_->app) throw std::logic_error("request without application");
  return *impl_->app;
}

Request* current_request() { return t_current_request; }

// ---------------------------------------------------------------------------------------------
// Route table

namespace {

struct Part {
  enum Kind { literal, str, integer, path } kind = literal;
  std::string text;  // literal text or placeholder name
};

struct Rule {
  std::string rule;
  std::vector<Part> parts;
  std::vector<std::string> methods;
  std::string endpoint;
  std::shared_ptr<Handler> handler;
  RouteOptions options;
};

std::vector<Part> parse_rule(std::string_view rule) {
  if (rule.empty() || rule.front() != '/')
    throw std::logic_error("URL rule must start with '/': " + std::string(rule));
  std::vector<Part> parts;
  size_t i = 0;
  std::string lit;
  while (i < rule.size()) {
    if (rule[i] == '<') {
      auto close = rule.find('>', i);
      if (close == std::string_view::npos)
        throw std::logic_error("unclosed placeholder in " + std::string(rule));
      if (!lit.empty()) parts.push_back({Part::literal, std::exchange(lit, {})});
      std::string_view inner = rule.substr(i + 1, close - i - 1);
      Part p;
      auto colon = inner.find(':');
      if (colon == std::string_view::npos) {
        p.kind = Part::str;
        p.text = std::string(inner);
      } else {
        auto conv = inner.substr(0, colon);
        p.text = std::string(inner.substr(colon + 1));
        if (conv == "int")
          p.kind = Part::integer;
        else if (conv == "path")
          p.kind = Part::path;
        else if (conv == "string")
          p.kind = Part::str;
        else
          throw std::logic_error("unknown converter in " + std::string(rule));
      }
      if (p.text.empty()) throw std::logic_error("empty placeholder in " + std::string(rule));
      parts.push_back(std::move(p));
      i = close + 1;
    } else {
      lit += rule[i++];
    }
  }
  if (!lit.empty()) parts.push_back({Part::literal, lit});
  return parts;
}

bool match_parts(const std::vector<Part>& parts, size_t pi, std::string_view path, size_t pos,
                 std::map<std::string, std::string>& out) {
  if (pi == parts.size()) return pos == path.size();
  const Part& p = parts[pi];
  switch (p.kind) {
    case Part::literal:
      if (path.substr(pos, p.text.size()) != p.text) return false;
      return match_parts(parts, pi + 1, path, pos + p.text.size(), out);
    case Part::str: {
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      // try the longest segment first, then shorter ones (a literal may follow inside the segment)
      for (size_t e = end; e > pos; --e) {
        if (match_parts(parts, pi + 1, path, e, out)) {
          out[p.text] = std::string(path.substr(pos, e - pos));
          return true;
        }
      }
      return false;
    }
    case Part::integer: {
      size_t end = pos;
      while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end]))) ++end;
      for (size_t e = end; e > pos; --e) {
        if (match_parts(parts, pi + 1, path, e, out)) {
          out[p.text] = std::string(path.substr(pos, e - pos));
          return true;
        }
      }
      return false;
    }
    case Part::path: {
      for (size_t e = path.size(); e > pos; --e) {
        if (match_parts(parts, pi + 1, path, e, out)) {
          out[p.text] = std::string(path.substr(pos, e - pos));
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

}  // namespace

struct RouteTable::Impl {
  std::vector<Rule> rules;
};

RouteTable::RouteTable() : impl_(std::make_unique<Impl>()) {}
RouteTable::~RouteTable() = default;

void RouteTable::add(std::string_view rule, std::vector<std::string> methods, std::string endpoint,
                     Handler handler, RouteOptions options) {
  if (methods.empty()) methods = {"GET"};
  for (auto& m : methods)
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (endpoint.empty() || !handler) throw std::logic_error("route needs an endpoint and a handler");
  for (const auto& r : impl_->rules) {
    if (r.rule != rule) continue;
    for (const auto& m : methods)
      if (std::find(r.methods.begin(), r.methods.end(), m) != r.methods.end())
        throw std::logic_error("duplicate rule " + std::string(rule) + " " + m);
  }
  Rule r;
  r.rule = std::string(rule);
  r.parts = parse_rule(rule);
  r.methods = std::move(methods);
  r.endpoint = std::move(endpoint);
  r.handler = std::make_shared<Handler>(std::move(handler));
  r.options = options;
  impl_->rules.push_back(std::move(r));
}

bool RouteTable::has_endpoint(std::string_view endpoint) const {
  return std::any_of(impl_->rules.begin(), impl_->rules.end(),
                     [&](const Rule& r) { return r.endpoint == endpoint; });
}

RouteTable::Match RouteTable::match(std::string_view method_in, std::string_view path) const {
  std::string method(method_in);
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string effective = method == "HEAD" ? "GET" : method;
  Match result;
  std::vector<std::string> allowed;
  bool path_known = false;
  for (const auto& r : impl_->rules) {
    std::map<std::string, std::string> params;
    if (!match_parts(r.parts, 0, path, 0, params)) continue;
    path_known = true;
    for (const auto& m : r.methods) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
      if (m == "GET" && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
        allowed.push_back("HEAD");
    }
    if (result.kind != Match::found &&
        std::find(r.methods.begin(), r.methods.end(), effective) != r.methods.end()) {
      result.kind = Match::found;
      result.endpoint = r.endpoint;
      result.params = std::move(params);
      result.handler = r.handler.get();
      result.options = r.options;
    }
  }
  if (path_known && std::find(allowed.begin(), allowed.end(), "OPTIONS") == allowed.end())
    allowed.push_back("OPTIONS");
  result.allowed = allowed;
  if (result.kind == Match::found) return result;
  if (!path_known) return result;  // not_found
  if (method == "OPTIONS") {
    // OPTIONS is answered on every rule of the path without a handler.
    result.kind = Match::found;
    result.handler = nullptr;
    return result;
  }
  result.kind = Match::method_not_allowed;
  return result;
}

std::string RouteTable::url_for(std::string_view endpoint, const Json& params) const {
  bool known = false;
  for (const auto& r : impl_->rules) {
    if (r.endpoint != endpoint) continue;
    known = true;
    bool complete = true;
    for (const auto& p : r.parts)
      if (p.kind != Part::literal && (!params.is_object() || !params.contains(p.text))) complete = false;
    if (!complete) continue;
    std::string url;
    std::set<std::string> used;
    for (const auto& p : r.parts) {
      if (p.kind == Part::literal) {
        url += p.text;
        continue;
      }
      used.insert(p.text);
      std::string v = json_scalar_text(params.at(p.text));
      if (p.kind == Part::integer) {
        auto n = parse_whole(v);
        if (!n || *n < 0) throw std::invalid_argument("url_for: " + p.text + " is no non-negative integer");
        url += std::to_string(*n);
      } else if (p.kind == Part::path) {
        std::string seg;
        for (char c : v) {
          if (c == '/') {
            url += httplib::detail::encode_query_param(seg) + "/";
            seg.clear();
          } else {
            seg += c;
          }
        }
        url += httplib::detail::encode_query_param(seg);
      } else {
        url += httplib::detail::encode_query_param(v);
      }
    }
    std::string query;
    if (params.is_object()) {
      for (auto it = params.begin(); it != params.end(); ++it) {
        if (used.count(it.key()) || it->is_null()) continue;
        auto add = [&](const Json& v) {
          query += query.empty() ? "?" : "&";
          query += httplib::detail::encode_query_param(it.key()) + "=" +
                   httplib::detail::encode_query_param(json_scalar_text(v));
        };
        if (it->is_array())
          for (const auto& v : *it) add(v);
        else
          add(*it);
      }
    }
    return url + query;
  }
  if (!known) throw std::invalid_argument("url_for: unknown endpoint " + std::string(endpoint));
  throw std::invalid_argument("url_for: missing placeholder value for " + std::string(endpoint));
}

// ---------------------------------------------------------------------------------------------
// Templates

namespace {

mustache::data to_data(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      mustache::data d{mustache::data::type::object};
      for (auto it = v.begin(); it != v.end(); ++it) d.set(it.key(), to_data(*it));
      return d;
    }
    case Json::value_t::array: {
      mustache::data d{mustache::data::type::list};
      for (const auto& e : v) d.push_back(to_data(e));
      return d;
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? mustache::data{mustache::data::type::bool_true}
                           : mustache::data{mustache::data::type::bool_false};
    case Json::value_t::null:
      return mustache::data{mustache::data::type::bool_false};
    case Json::value_t::string:
      return mustache::data{v.get<std::string>()};
    default:
      return mustache::data{v.dump()};
  }
}

std::string read_template(const fs::path& dir, std::string_view name) {
  auto p = safe_join(dir, name);
  if (!p) throw std::runtime_error("invalid template name: " + std::string(name));
  std::ifstream in(*p, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + std::string(name));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_whole_document(std::string_view s) {
  auto t = trim_view(s);
  auto head = lower(t.substr(0, 9));
  return head.rfind("<!doctype", 0) == 0 || head.rfind("<html", 0) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Application

struct WebApp::Impl {
  const WebApp* owner = nullptr;
  WebConfig config;
  RouteTable routes;
  std::vector<BeforeHook> hooks;
  ContextProvider context_provider;
  ErrorHandler error_handler;
  Translator translator;
  std::unique_ptr<httplib::Server> server;
  std::thread server_thread;
  std::mutex server_mutex;

  std::string render(Request& req, std::string_view name, const Json& ctx) const;
  Response static_file(Request& req) const;
  void handle(const httplib::Request& hreq, httplib::Response& hres,
              const httplib::ContentReader* reader) const;
};

std::string WebApp::Impl::render(Request& req, std::string_view name, const Json& handler_ctx) const {
  Json ctx = Json::object();
  if (context_provider) {
    Json provided = context_provider(req);
    if (provided.is_object()) ctx = std::move(provided);
  }
  if (handler_ctx.is_object())
    for (auto it = handler_ctx.begin(); it != handler_ctx.end(); ++it) ctx[it.key()] = *it;
  if (!ctx.contains("lang")) ctx["lang"] = req.lang();
  if (!ctx.contains("flashes")) {
    Json flashes = Json::array();
    for (auto& f : req.take_flashes()) {
      std::string css = f.category == "error" ? "danger" : (f.category.empty() ? "info" : f.category);
      const bool urgent = f.category == "error" || f.category == "warning";
      flashes.push_back(
          Json{{"category", f.category}, {"message", f.message}, {"css", css}, {"error_role", urgent}});
    }
    ctx["flashes"] = flashes;
  }
  ctx["has_flashes"] = ctx["flashes"].is_array() && !ctx["flashes"].empty();
  if (!ctx.contains("session_user")) {
    auto u = req.session().find("user");
    ctx["session_user"] =
        (u != req.session().end() && u->is_string() && !u->get<std::string>().empty()) ? *u : Json(false);
  }
  if (ctx["lang"].is_string()) {
    ctx["lang_en"] = ctx["lang"] == "en";
    ctx["lang_pl"] = ctx["lang"] == "pl";
  }

  mustache::data data = to_data(ctx);
  const std::string lang = ctx["lang"].is_string() ? ctx["lang"].get<std::string>() : req.lang();
  const WebApp* app = req.impl().app;
  data.set("trans", mustache::lambda2{[app, lang](const std::string& text, const mustache::renderer&) {
             std::string key(trim_view(text));
             std::string out = app ? app->translate(lang, key) : key;
             return mustache::html_escape(out);
           }});
  std::error_code ec;
  const fs::path partial_dir = config.templates_dir / "partials";
  if (fs::is_directory(partial_dir, ec)) {
    for (const auto& e : fs::directory_iterator(partial_dir, ec)) {
      if (e.path().extension() != ".html") continue;
      const std::string pname = e.path().stem().string();
      if (ctx.contains(pname) || pname == "trans") {
        spdlog::warn("template partial {} is shadowed by a value of the same name", pname);
        continue;
      }
      std::string body = read_template(partial_dir, e.path().filename().string());
      data.set(pname, mustache::partial{[body] { return body; }});
    }
  }

  auto render_one = [&](const std::string& source, std::string_view what) {
    mustache::mustache tmpl{source};
    if (!tmpl.is_valid())
      throw std::runtime_error("template " + std::string(what) + ": " + tmpl.error_message());
    std::string out = tmpl.render(data);
    if (!tmpl.is_valid())
      throw std::runtime_error("template " + std::string(what) + ": " + tmpl.error_message());
    return out;
  };
  std::string page = render_one(read_template(config.templates_dir, name), name);
  if (is_whole_document(page) || name == "layout.html") return page;
  data.set("content", page);
  return render_one(read_template(config.templates_dir, "layout.html"), "layout.html");
}

Response WebApp::Impl::static_file(Request& req) const {
  auto rel = req.param("filename").value_or("");
  std::optional<fs::path> p;
  static const char* vendor_roots[] = {"bootstrap/dist/", "bootstrap-icons/font/", "chart.js/dist/"};
  if (rel.rfind("vendor/", 0) == 0) {
    std::string sub = rel.substr(7);
    bool allowed = std::any_of(std::begin(vendor_roots), std::end(vendor_roots),
                               [&](const char* root) { return sub.rfind(root, 0) == 0; });
    if (allowed) p = safe_join(config.vendor_dir, sub);
  } else {
    p = safe_join(config.static_dir, rel);
  }
  std::error_code ec;
  if (!p || !fs::is_regular_file(*p, ec)) return text("Not Found", 404);
  Response r = send_file(*p, {}, content_type_for(*p));
  r.set_header("Cache-Control", "public, max-age=3600");
  return r;
}

WebApp::WebApp(WebConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->owner = this;
  Impl* impl = impl_.get();
  impl_->routes.add("/static/<path:filename>", {"GET"}, "static",
                    [impl](Request& req) { return impl->static_file(req); });
}

WebApp::~WebApp() { stop(); }

RouteTable& WebApp::routes() { return impl_->routes; }
const RouteTable& WebApp::routes() const { return impl_->routes; }
const WebConfig& WebApp::config() const { return impl_->config; }
void WebApp::add_before_request(BeforeHook hook) { impl_->hooks.push_back(std::move(hook)); }
void WebApp::set_context_provider(ContextProvider provider) { impl_->context_provider = std::move(provider); }
void WebApp::set_error_handler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }
void WebApp::set_translator(Translator translator) { impl_->translator = std::move(translator); }

std::string WebApp::translate(std::string_view lang, std::string_view key, const Json& values) const {
  if (impl_->translator) {
    try {
      return impl_->translator(lang, key, values);
    } catch (const std::exception& e) {
      spdlog::warn("translate: {}", e.what());
    }
  }
  return fill_placeholders(key, values);
}

std::string WebApp::url_for(std::string_view endpoint, const Json& params) const {
  return impl_->routes.url_for(endpoint, params);
}

Response render_template(Request& req, std::string_view name, const Json& context, int status) {
  if (!req.impl().app) throw std::logic_error("render_template outside a request of the application");
  return html(req.impl().app->impl().render(req, name, context), status);
}

Response render_template(std::string_view name, const Json& context, int status) {
  Request* req = current_request();
  if (!req) throw std::logic_error("render_template outside a request");
  return render_template(*req, name, context, status);
}

namespace {

// Reads the body into memory, refusing more than `limit` bytes (0: no limit).
bool read_body(const httplib::ContentReader& reader, std::string& out, size_t limit) {
  bool too_big = false;
  bool ok = reader([&](const char* data, size_t len) {
    if (limit && out.size() + len > limit) {
      too_big = true;
      return false;
    }
    out.append(data, len);
    return true;
  });
  return ok && !too_big;
}

// Streams a multipart body: file parts to temporary files, text fields to memory.
bool read_multipart(const httplib::ContentReader& reader, Request::Impl& r, const fs::path& upload_dir,
                    size_t limit, std::string& error) {
  size_t total = 0;
  std::unique_ptr<std::ofstream> out;
  std::string field_name;
  std::string field_value;
  bool is_file = false;
  auto finish_part = [&]() {
    if (is_file) {
      if (out) out->close();
      if (!r.files.empty()) {
        std::error_code ec;
        r.files.back().size = fs::file_size(r.files.back().path, ec);
      }
    } else if (!field_name.empty()) {
      r.form.emplace(field_name, field_value);
    }
    out.reset();
    field_name.clear();
    field_value.clear();
    is_file = false;
  };
  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        finish_part();
        field_name = part.name;
        is_file = !part.filename.empty();
        if (is_file) {
          auto tmp = util::ScopedTempPath::file(upload_dir, "upload-", ".part");
          UploadedFile f;
          f.field = part.name;
          f.filename = part.filename;
          f.content_type = part.content_type;
          f.path = tmp.release();  // owned by the request from now on
          r.files.push_back(f);
          out = std::make_unique<std::ofstream>(f.path, std::ios::binary | std::ios::trunc);
          if (!*out) {
            error = "cannot write upload";
            return false;
          }
        }
        return true;
      },
      [&](const char* data, size_t len) {
        total += len;
        if (limit && total > limit) {
          error = "too large";
          return false;
        }
        if (is_file) {
          out->write(data, static_cast<std::streamsize>(len));
          if (!*out) {
            error = "cannot write upload";
            return false;
          }
        } else {
          if (field_value.size() + len > 16 * 1024 * 1024) {
            error = "too large";
            return false;
          }
          field_value.append(data, len);
        }
        return true;
      });
  finish_part();
  if (!ok && error.empty()) error = "malformed multipart body";
  return ok && error.empty();
}

void to_httplib(Response& resp, httplib::Response& hres, bool head) {
  hres.status = resp.status;
  for (const auto& [k, v] : resp.headers) {
    if (lower(k) == "set-cookie")
      hres.headers.emplace(k, v);
    else
      hres.set_header(k, v);
  }
  if (resp.file) {
    auto in = std::make_shared<std::ifstream>(*resp.file, std::ios::binary);
    std::error_code ec;
    auto size = fs::file_size(*resp.file, ec);
    if (!*in || ec) {
      hres.status = 404;
      hres.set_content("Not Found", "text/plain; charset=utf-8");
      return;
    }
    if (head) {
      hres.set_header("Content-Length", std::to_string(size));
      hres.set_header("Content-Type", resp.content_type);
      return;
    }
    hres.set_content_provider(static_cast<size_t>(size), resp.content_type,
                              [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                                in->seekg(static_cast<std::streamoff>(offset));
                                in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                auto got = in->gcount();
                                if (got <= 0) return false;
                                return sink.write(buf.data(), static_cast<size_t>(got));
                              });
    return;
  }
  hres.set_content(resp.body, resp.content_type);
}

}  // namespace

void WebApp::Impl::handle(const httplib::Request& hreq, httplib::Response& hres,
                          const httplib::ContentReader* reader) const {
  Request req;
  auto& r = req.impl();
  r.app = owner;
  r.method = hreq.method;
  r.path = hreq.path;
  r.remote_addr = hreq.remote_addr;
  for (const auto& [k, v] : hreq.headers) r.headers.emplace(lower(k), v);
  for (const auto& [k, v] : hreq.params) r.query.emplace(k, v);
  if (auto c = req.cookie("session")) r.session = decode_session(*c, config.session_key);
  const std::string session_before = r.session.dump();

  auto match = routes.match(hreq.method, hreq.path);
  if (match.kind == RouteTable::Match::found) {
    r.endpoint = match.endpoint;
    r.params = match.params;
  }
  t_current_request = &req;
  const bool head = hreq.method == "HEAD";
  const bool has_body =
      reader && (hreq.has_header("Content-Length") ? hreq.get_header_value("Content-Length") != "0"
                                                   : hreq.has_header("Transfer-Encoding"));
  bool body_read = !has_body;
  bool close_connection = false;

  auto read_request_body = [&]() -> std::optional<Response> {
    if (body_read) return std::nullopt;
    body_read = true;
    const size_t limit = match.options.uploads ? 0 : config.body_limit;
    const auto ctype = lower(hreq.get_header_value("Content-Type"));
    if (ctype.rfind("multipart/form-data", 0) == 0) {
      std::string error;
      if (!read_multipart(*reader, r, config.upload_dir, limit, error)) {
        close_connection = true;
        if (error == "too large") return json_error(413, "Request body too large");
        return json_error(400, "Invalid upload");
      }
      return std::nullopt;
    }
    if (!read_body(*reader, r.body, limit)) {
      close_connection = true;
      return json_error(413, "Request body too large");
    }
    if (ctype.rfind("application/x-www-form-urlencoded", 0) == 0) {
      httplib::Params p;
      httplib::detail::parse_query_text(r.body, p);
      for (auto& [k, v] : p) r.form.emplace(k, v);
    }
    return std::nullopt;
  };

  Response resp;
  try {
    std::optional<Response> early;
    // Bodies of ordinary routes are small and read first; uploads only after the hooks let them in.
    if (!match.options.uploads) early = read_request_body();
    if (!early) {
      for (const auto& hook : hooks) {
        early = hook(req);
        if (early) break;
      }
    }
    if (early) {
      resp = std::move(*early);
    } else if (match.kind == RouteTable::Match::not_found) {
      resp = req.wants_json() ? json_error(404, "Not found") : text("Not Found", 404);
    } else if (match.kind == RouteTable::Match::method_not_allowed) {
      resp = req.wants_json() ? json_error(405, "Method not allowed") : text("Method Not Allowed", 405);
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      resp.set_header("Allow", allow);
    } else if (hreq.method == "OPTIONS") {
      resp = text("", 200);
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      resp.set_header("Allow", allow);
    } else if (auto failed = read_request_body()) {
      resp = std::move(*failed);
    } else {
      resp = (*match.handler)(req);
    }
  } catch (...) {
    auto err = std::current_exception();
    try {
      if (error_handler)
        resp = error_handler(req, err);
      else
        resp = text("Internal Server Error", 500);
    } catch (...) {
      resp = text("Internal Server Error", 500);
    }
  }
  if (!body_read) close_connection = true;

  if (r.session.dump() != session_before) {
    if (r.session.empty())
      resp.set_cookie("session", "", true, config.secure_cookie, 0);
    else
      resp.set_cookie("session", encode_session(r.session, config.session_key), true, config.secure_cookie);
  }
  if (std::none_of(resp.headers.begin(), resp.headers.end(),
                   [](const auto& h) { return lower(h.first) == "content-security-policy"; }))
    resp.set_header("Content-Security-Policy", kSecurityPolicy);
  resp.set_header("X-Content-Type-Options", "nosniff");
  resp.set_header("X-Frame-Options", "DENY");
  resp.set_header("Referrer-Policy", "same-origin");
  if (close_connection) resp.set_header("Connection", "close");
  to_httplib(resp, hres, head);
  t_current_request = nullptr;
  for (auto& fn : r.after) {
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::warn("after-answer callback: {}", e.what());
    } catch (...) {
      spdlog::warn("after-answer callback failed");
    }
  }
}

void WebApp::mount(httplib::Server& server_ref) const {
  httplib::Server* server = &server_ref;
  const Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& q, httplib::Response& s) { impl->handle(q, s, nullptr); };
  auto with_reader = [impl](const httplib::Request& q, httplib::Response& s,
                            const httplib::ContentReader& rd) { impl->handle(q, s, &rd); };
  server->Get(".*", plain);
  server->Options(".*", plain);
  server->Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server->Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server->Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server->Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
  server->set_keep_alive_timeout(5);
  server->set_read_timeout(60);
  server->set_write_timeout(300);
}

void WebApp::serve(const std::string& host, int port, int threads, std::function<void(int)> on_listening) {
  auto server = std::make_unique<httplib::Server>();
  const int workers = std::max(1, threads);
  server->new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  mount(*server);
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(host);
    if (bound < 0) throw std::runtime_error("cannot bind " + host);
  } else if (!server->bind_to_port(host, port)) {
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
  }
  httplib::Server* raw = server.get();
  {
    std::lock_guard lock(impl_->server_mutex);
    impl_->server = std::move(server);
  }
  if (on_listening) on_listening(bound);
  raw->listen_after_bind();
}

int WebApp::serve_in_background(const std::string& host, int threads) {
  std::promise<int> ready;
  auto fut = ready.get_future();
  std::atomic<bool> set{false};
  impl_->server_thread = std::thread([this, host, threads, &ready, &set] {
    try {
      serve(host, 0, threads, [&](int port) {
        set = true;
        ready.set_value(port);
      });
    } catch (...) {
      if (!set) ready.set_exception(std::current_exception());
    }
  });
  int port = fut.get();
  // wait until the accept loop runs
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(impl_->server_mutex);
      if (impl_->server && impl_->server->is_running()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return port;
}

void WebApp::stop() {
  {
    std::lock_guard lock(impl_->server_mutex);
    if (impl_->server) impl_->server->stop();
  }
  if (impl_->server_thread.joinable()) impl_->server_thread.join();
}

}  // namespace brenmoor::app::core
