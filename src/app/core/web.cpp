// The application object and its request pipeline: hooks, routing, handlers, the common answer
// headers. The HTTP server (web_server.cpp) hands it complete, parsed requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "app/core/web_internal.h"
#include "app/core/request_ids.h"
#include "app/core/web_templates.h"
#include "base/request_scope.h"
#include "util/staging_budget.h"

namespace brenmoor::app::core {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Set around hooks and handlers by run_hooks and finish_request, one value per thread;
// answer_on_event_loop does not set it.
thread_local Request* t_current_request = nullptr;

const std::string kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; img-src 'self' "
    "data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// `name` must be given in lower case, since only the stored header names are lowered for the
// comparison.
bool has_header(const Response& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return util::lower_ascii(h.first) == name; });
}

// A missing, empty or non-string "user" counts as signed out.
bool signed_in(const Json& session) {
  auto it = session.find("user");
  return it != session.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A substring test, so "application/problem+json" counts as well as "application/json;
// charset=utf-8".
bool json_content(const Request& req) {
  return util::lower_ascii(req.header("Content-Type").value_or("")).find("json") != std::string::npos;
}

// "name[:port]" or "[v6][:port]" read whole into the lower-case name and the port (nullopt: none
// given); nullopt for anything else: userinfo, percent-encoding, an empty or out-of-range port,
// brackets or colons around a name, text after the port.
std::optional<std::pair<std::string, std::optional<int>>> split_authority(std::string_view text) {
  std::string a = util::lower_ascii(util::trim_view(text));
  if (a.empty() || a.size() > 300) return std::nullopt;
  std::string name;
  std::string_view rest;
  if (a.front() == '[') {
    const auto close = a.find(']');
    // At least two characters must stand between the brackets: "[::]" has its bracket at index 3
    // and passes, "[:]" does not.
    if (close == std::string::npos || close < 3) return std::nullopt;
    for (char c : std::string_view(a).substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    // The brackets stay part of the name, which is why loopback_name compares with "[::1]".
    name = a.substr(0, close + 1);
    rest = std::string_view(a).substr(close + 1);
  } else {
    // The split is at the first colon, so an unbracketed IPv6 address fails: "::1" leaves an empty
    // name, and "fe80::1" leaves "::1", whose second colon is no digit.
    const auto colon = a.find(':');
    name = a.substr(0, colon);
    rest = colon == std::string::npos ? std::string_view{} : std::string_view(a).substr(colon);
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
        return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  if (rest.empty()) return std::make_pair(name, std::optional<int>{});
  // `rest` still includes the colon, so 2 to 6 characters mean one to five digits; the sum stays
  // at or below 99999 and cannot overflow.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  int port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return std::make_pair(name, std::optional<int>(port));
}

// "localhost", "[::1]" or four decimal octets 127.x.y.z without leading zeros; "127.1", "0x7f.1",
// "127.0.0.1." and names that merely begin with "127." are something else.
bool loopback_name(std::string_view name) {
  if (name == "localhost" || name == "[::1]") return true;
  int parts = 0;
  while (true) {
    const auto dot = name.find('.');
    const auto octet = name.substr(0, dot);
    // An empty octet catches a trailing dot or two dots in a row; the limit of three digits keeps
    // v at 999 or less.
    if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return false;
    int v = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    name = name.substr(dot + 1);
  }
  return parts == 4;
}

// An IP address in its one text form (IPv4-mapped IPv6 as IPv4); nullopt when it is none.
std::optional<std::string> normal_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(util::trim_view(text)), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Entries of KELTO_WAITRESS_HOST (unless it listens everywhere) and KELTO_ALLOWED_HOSTS (blanks or
// commas between entries; a scheme and a path around an entry are dropped).
std::vector<std::string> hosts_from_environment() {
  std::vector<std::string> out;
  if (const char* h = std::getenv("KELTO_WAITRESS_HOST")) {
    std::string v = util::lower_ascii(util::trim_view(h));
    // A wildcard address names no host that a browser would send, so it adds nothing to the list.
    if (!v.empty() && v != "0.0.0.0" && v != "::" && v != "[::]" && v != "*") {
      if (v.find(':') != std::string::npos && v.front() != '[') v = "[" + v + "]";  // a bare IPv6 address
      out.push_back(v);
    }
  }
  if (const char* list = std::getenv("KELTO_ALLOWED_HOSTS")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto cut = rest.find_first_of(", \t");
      std::string_view item = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      if (auto scheme = item.find("://"); scheme != std::string_view::npos) item = item.substr(scheme + 3);
      item = item.substr(0, item.find('/'));
      if (!item.empty()) out.emplace_back(item);
    }
  }
  return out;
}

}  // namespace

Request* current_request() { return t_current_request; }

// ---------------------------------------------------------------------------------------------
// Small helpers

std::optional<long long> parse_id(std::string_view text, bool allow_zero) {
  const auto t = util::trim_view(text);
  // Ten digits always fit a long long, so the loop cannot overflow before the range test below.
  // Leading zeros count towards the ten: "007" gives 7, while eleven digits are refused whatever
  // their value.
  if (t.empty() || t.size() > 10) return std::nullopt;
  long long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 2147483647LL || (v == 0 && !allow_zero)) return std::nullopt;
  return v;
}

std::optional<long long> parse_id(const std::string& text, bool allow_zero) {
  return parse_id(std::string_view(text), allow_zero);
}
std::optional<long long> parse_id(const char* text, bool allow_zero) {
  // A null pointer is read as empty text and so gives nullopt.
  return parse_id(std::string_view(text ? text : ""), allow_zero);
}
std::optional<long long> parse_id(const std::optional<std::string>& text, bool allow_zero) {
  return text ? parse_id(std::string_view(*text), allow_zero) : std::nullopt;
}

std::optional<long long> parse_id(const Json& value, bool allow_zero) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    // Compared while still unsigned, so a huge value is refused before the cast could turn it
    // negative.
    if (value.is_number_unsigned() ? value.get<unsigned long long>() > 2147483647ULL : false) return std::nullopt;
    const long long v = value.is_number_unsigned() ? static_cast<long long>(value.get<unsigned long long>())
                                                   : value.get<long long>();
    if (v < (allow_zero ? 0 : 1) || v > 2147483647LL) return std::nullopt;
    return v;
  }
  if (value.is_string()) return parse_id(std::string_view(value.get_ref<const std::string&>()), allow_zero);
  // Fractional numbers, booleans, null, arrays and objects are no ids; even 1.0 is refused,
  // because it is stored as a float.
  return std::nullopt;
}

bool is_true_value(std::string_view text) {
  auto v = util::lower_ascii(util::trim_view(text));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Replaces {name} by the value of that name: "{n} of {total}" with n 3 and total 7 gives "3 of 7".
// Filled-in values are not scanned again, so braces inside them stay as they are. An opening brace
// without a closing one is copied as text.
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

// ---------------------------------------------------------------------------------------------
// Response

void Response::set_header(std::string name, std::string value) {
  // Removes earlier headers of the same name in whatever case, so a name set here occurs once.
  // Using it for Set-Cookie would drop the cookies already added.
  auto ln = util::lower_ascii(name);
  headers.erase(
      std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return util::lower_ascii(h.first) == ln; }),
      headers.end());
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_cookie(std::string_view name, std::string_view value, bool http_only, bool secure,
                          std::optional<long long> max_age, std::string_view same_site) {
  std::string c = std::string(name) + "=" + std::string(value) + "; Path=/";
  if (max_age) {
    c += "; Max-Age=" + std::to_string(*max_age);
    // A zero or negative age deletes the cookie; the past date says the same to clients that go by
    // Expires.
    if (*max_age <= 0) c += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  }
  if (http_only) c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=" + std::string(same_site);
  // Appended rather than replaced, because one answer may carry several cookies.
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
  // Bytes that are no valid UTF-8 are replaced; with the default setting dump would throw.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.content_type = "application/json";
  return r;
}

// Like json, but the keys keep the order in which they were inserted.
Response json_ordered(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

WebApp::WebApp(WebConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->owner = this;
  util::staging_budget().set_limit(impl_->config.staging_limit);
  impl_->templates = std::make_unique<TemplateCache>(impl_->config.templates_dir);
  Impl* impl = impl_.get();
  auto hosts = impl_->config.allowed_hosts;
  // Hosts from the configuration and the environment go through the same parser; a bad entry costs
  // a warning and does not stop the start.
  for (auto& h : hosts_from_environment()) hosts.push_back(std::move(h));
  for (const auto& h : hosts) {
    if (auto parsed = split_authority(h))
      impl_->own_hosts.push_back(std::move(*parsed));
    else
      spdlog::warn("allowed host {} ignored: not a host name or name:port", h);
  }
  for (const auto& p : impl_->config.trusted_proxies) {
    if (auto a = normal_address(p)) {
      // is_own_host reads this flag before it accepts the front proxy's port on a loopback name.
      if (detail::is_loopback(*a)) impl_->loopback_proxy_trusted = true;
      impl_->trusted_proxies.insert(std::move(*a));
    } else {
      spdlog::warn("trusted proxy {} ignored: not an IP address", p);
    }
  }
  // The handler keeps a bare pointer to the Impl that owns the route table, so the pointer stays
  // valid as long as the route does.
  impl_->routes.add("/static/<path:filename>", {"GET"}, "static",
                    [impl](Request& req) { return impl->static_file(req); });
}

// Runs stop while impl_ still exists; members are destroyed after this body.
WebApp::~WebApp() { stop(); }

RouteTable& WebApp::routes() { return impl_->routes; }
const RouteTable& WebApp::routes() const { return impl_->routes; }
const WebConfig& WebApp::config() const { return impl_->config; }
// Hooks run in the order they were added. The list has no lock, so it must be complete before
// requests are served.
void WebApp::add_before_request(BeforeHook hook) { impl_->hooks.push_back(std::move(hook)); }
void WebApp::set_access_check(AccessCheck check) { impl_->access_check = std::move(check); }

// Whether a "host[:port]" text names this application; `default_port` stands in for a missing
// port. Loopback names are tied to the listening port or the front proxy's. Other names must be in
// own_hosts, where an entry without a port matches whatever port is given: "panel" accepts
// "panel:8443", but "panel:443" accepts a bare "panel" only if the default is 443.
bool WebApp::is_own_host(std::string_view authority, int default_port) const {
  auto parsed = split_authority(authority);
  if (!parsed) return false;
  const auto& [name, given] = *parsed;
  const int port = given.value_or(default_port);
  if (loopback_name(name)) {
    if (port == impl_->bound_port.load()) return true;
    // The local TLS front proxy serves the panel only when it is a trusted proxy.
    const int proxy = impl_->loopback_proxy_trusted && impl_->config.front_proxy_port
                          ? impl_->config.front_proxy_port()
                          : 0;
    // A port of 0 means there is no front proxy to accept.
    return proxy > 0 && port == proxy;
  }
  for (const auto& [own, own_port] : impl_->own_hosts)
    if (own == name && (!own_port || *own_port == port)) return true;
  return false;
}

bool WebApp::Impl::is_trusted_proxy(const std::string& peer) const {
  if (trusted_proxies.empty()) return false;
  // The peer is brought to the same text form as the configured proxies before the lookup; a text
  // that is no address is not trusted.
  auto a = normal_address(peer);
  return a && trusted_proxies.count(*a) > 0;
}

std::optional<std::string> WebApp::Impl::normal_ip(std::string_view text) const {
  return normal_address(text);
}

void WebApp::set_context_provider(ContextProvider provider) { impl_->context_provider = std::move(provider); }
void WebApp::set_error_handler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }
void WebApp::set_translator(Translator translator) {
  impl_->translator = std::move(translator);
  if (impl_->templates) impl_->templates->forget_expanded();  // they hold the old one's texts
}

// Without a translator, or when it throws a standard exception, the key itself is the text with
// its placeholders filled, so a page still renders.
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

// ---------------------------------------------------------------------------------------------
// Pipeline

std::unique_ptr<Exchange> WebApp::Impl::begin(const IncomingHead& head) const {
  // Works from the request's head alone: path, query, headers, session and route are settled here,
  // before hooks run, so hooks can already read the endpoint and its parameters.
  auto ex = std::make_unique<Exchange>();
  auto& r = ex->req.impl();
  r.app = owner;
  r.method = head.method;
  std::string_view target = head.target;
  auto q = target.find('?');
  // The query is split off before decoding, so an encoded "%3F" stays part of the path.
  r.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) parse_urlencoded(target.substr(q + 1), r.query);
  r.remote_addr = head.peer;
  for (const auto& [k, v] : head.headers) r.headers.emplace(util::lower_ascii(k), v);
  if (auto c = ex->req.cookie("session")) r.session = decode_session(*c, config.session_key);
  // to_wire compares the session with this text to decide whether a cookie must be written, so
  // both dumps need the same arguments.
  ex->session_before = r.session.dump(-1, ' ', false, Json::error_handler_t::replace);
  ex->match = routes.match(r.method, r.path);
  if (ex->match.kind == RouteTable::Match::found) {
    r.endpoint = ex->match.endpoint;
    r.params = ex->match.params;
  }
  return ex;
}

// Returns whether the request may go on; a refusal is left in ex.early. The hooks run at most
// twice per exchange. The first call finds both flags false and leaves both true; the second
// clears hooks_again and runs the hooks once more; a third returns the stored result. A hook must
// therefore bear being run twice for one request.
bool WebApp::Impl::run_hooks(Exchange& ex) const {
  if (ex.hooks_done && !ex.hooks_again) return !ex.early;
  if (ex.early) return false;  // a refusal of the header pass stands
  ex.hooks_again = ex.hooks_done ? false : true;  // ... and a request let in is checked once more
  ex.hooks_done = true;
  t_current_request = &ex.req;
  try {
    for (const auto& hook : hooks) {
      ex.early = hook(ex.req);
      // The first hook to answer wins; later hooks and the access rule below are skipped.
      if (ex.early) break;
    }
    const auto& rule = ex.match.options.access;
    if (!ex.early && ex.match.kind == RouteTable::Match::found && ex.match.handler &&
        rule.need != RouteAccess::anyone) {
      // An installed access_check decides alone. Without one, a signed-in session satisfies just
      // the signed_in rule, and stricter rules are refused for everybody.
      if (access_check) {
        ex.early = access_check(ex.req, rule);
      } else if (rule.need != RouteAccess::signed_in || !signed_in(ex.req.session())) {
        // A signed-out visitor to a signed_in page is sent to "/". A JSON client, or a stricter
        // rule, gets a status instead: 401 when signed out, 403 when signed in.
        ex.early = ex.req.wants_json() || rule.need != RouteAccess::signed_in
                       ? json_error(signed_in(ex.req.session()) ? 403 : 401, ex.req.t("Access denied"))
                       : redirect("/");
      }
    }
  } catch (...) {
    // A hook or check that throws ends as an answer in ex.early, so a failure refuses the request.
    auto err = std::current_exception();
    try {
      ex.early = error_handler ? error_handler(ex.req, err) : text("Internal Server Error", 500);
    } catch (...) {
      ex.early = text("Internal Server Error", 500);
    }
  }
  t_current_request = nullptr;
  return !ex.early;
}

WireAnswer WebApp::Impl::finish(Exchange& ex) const {
  // One request never ends the process: whatever escapes the pipeline is a plain 500.
  try {
    return finish_request(ex);
  } catch (const std::exception& e) {
    spdlog::error("500 Internal Server Error: {}", e.what());
  } catch (...) {
    spdlog::error("500 Internal Server Error: unknown error");
  }
  // finish_request clears the pointer only on its normal way out, so after an exception it must be
  // cleared here, or the thread would keep pointing at a finished request.
  t_current_request = nullptr;
  try {
    return plain_answer(500, "Internal Server Error", true);
  } catch (...) {
    // The last resort when even the plain answer throws: a bare status without a body that closes
    // the connection.
    WireAnswer w;
    w.status = 500;
    w.close = true;
    w.headers.emplace_back("Content-Length", "0");
    return w;
  }
}

WireAnswer WebApp::Impl::finish_request(Exchange& ex) const {
  Request& req = ex.req;
  auto& match = ex.match;
  Response resp;
  // A body nested deeper than the limit is refused before any hook or handler sees it.
  if (!req.body().empty() && json_content(req) && json_too_deep(req.body(), kJsonDepthLimit))
    return to_wire(ex, json_error(400, "Invalid JSON"));
  // The result can be ignored, because a refusal is found in ex.early below.
  run_hooks(ex);
  // run_hooks has reset the pointer, so it is set again for the handler.
  t_current_request = &req;
  try {
    if (ex.early) {
      resp = std::move(*ex.early);
    } else if (match.kind == RouteTable::Match::not_found) {
      // A signed-in user gets the page inside the layout, in their language, with a way back.
      resp = req.wants_json()            ? json_error(404, "Not found")
             : signed_in(req.session()) ? render_template(req, "404.html", Json::object(), 404)
                                        : text("Not Found", 404);
    } else if (match.kind == RouteTable::Match::method_not_allowed) {
      resp = req.wants_json() ? json_error(405, "Method not allowed") : text("Method Not Allowed", 405);
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      resp.set_header("Allow", allow);
    } else if (req.method() == "OPTIONS") {
      // OPTIONS on a known path is answered here from the route's methods, without calling a
      // handler.
      resp = text("", 200);
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      resp.set_header("Allow", allow);
    } else if (req.method() == "GET" || req.method() == "HEAD") {
      // Lives until the handler returns or throws, so it covers GET and HEAD handlers and not the
      // other methods.
      base::ReadOnlyRequestScope page_view;
      resp = (*match.handler)(req);
    } else {
      resp = (*match.handler)(req);
    }
  } catch (...) {
    // By now the handler may have changed the session; to_wire still writes that change with the
    // error answer.
    auto err = std::current_exception();
    try {
      resp = error_handler ? error_handler(req, err) : text("Internal Server Error", 500);
    } catch (...) {
      resp = text("Internal Server Error", 500);
    }
  }
  // Called while the pointer is still set, so the after-answer callbacks can use current_request.
  auto wire = to_wire(ex, std::move(resp));
  t_current_request = nullptr;
  return wire;
}

// Answers flagged GET and HEAD routes directly on the calling thread; nullopt sends the request
// down the normal path. Hooks, the access rule, current_request and the error handler play no part
// here, so a flagged route must not depend on them.
std::optional<WireAnswer> WebApp::Impl::answer_on_event_loop(Exchange& ex) const {
  const auto& m = ex.match;
  const auto& method = ex.req.impl().method;
  if (m.kind != RouteTable::Match::found || !m.handler || !m.options.on_event_loop) return std::nullopt;
  if (method != "GET" && method != "HEAD") return std::nullopt;
  Response resp;
  try {
    resp = (*m.handler)(ex.req);
  } catch (...) {
    resp = text("Internal Server Error", 500);
  }
  return to_wire(ex, std::move(resp));
}

WireAnswer WebApp::Impl::plain_answer(int status, std::string_view message, bool close) const {
  Exchange ex;
  // Taken from the fresh request's own session, so to_wire sees no change and writes no cookie.
  ex.session_before = ex.req.session().dump(-1, ' ', false, Json::error_handler_t::replace);
  ex.close_connection = close;
  return to_wire(ex, text(std::string(message), status));
}

// Turns a response into what the server sends, in a fixed order: session cookie, common headers,
// body or open file, length, then the callbacks.
WireAnswer WebApp::Impl::to_wire(Exchange& ex, Response resp) const {
  Request& req = ex.req;
  auto& r = req.impl();
  // The state at arrival counts too, so the answer to a sign-out is also kept from caches. Text
  // that does not parse counts as signed out.
  const bool was_signed_in = signed_in(Json::parse(ex.session_before, nullptr, false));
  // Behind a trusted proxy that says https the browser holds the cookie for https alone.
  const bool secure = config.secure_cookie || req.forwarded_https();
  try {
    // A text that is no UTF-8 (a posted name quoted in a notice) is stored with its bad bytes replaced.
    const std::string now = r.session.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (now != ex.session_before) {
      // Read back from the cleaned text, so the cookie holds exactly what was compared.
      r.session = Json::parse(now);
      if (config.session_key.empty()) {
        spdlog::error("session not written: the signing key is empty");
      } else if (r.session.empty()) {
        // An emptied session deletes the browser's cookie through a Max-Age of 0.
        resp.set_cookie("session", "", true, secure, 0);
      } else {
        resp.set_cookie("session", encode_session(r.session, config.session_key), true, secure);
      }
    }
  } catch (const std::exception& e) {
    // The answer still goes out, only without the new cookie.
    spdlog::error("session not written: {}", e.what());
  }
  // A handler may bring its own policy; the three headers after it are overwritten whatever it
  // set.
  if (!has_header(resp, "content-security-policy")) resp.set_header("Content-Security-Policy", kSecurityPolicy);
  resp.set_header("X-Content-Type-Options", "nosniff");
  resp.set_header("X-Frame-Options", "DENY");
  resp.set_header("Referrer-Policy", "same-origin");
  // Pages and data of a signed-in user never stay in a shared or back-button cache.
  if ((was_signed_in || signed_in(r.session)) && r.endpoint != "static") resp.set_header("Cache-Control", "no-store");

  WireAnswer w;
  w.status = resp.status;
  w.close = ex.close_connection;
  w.head_only = r.method == "HEAD";
  for (auto& h : resp.headers) {
    const auto ln = util::lower_ascii(h.first);
    // These describe the transfer itself. The length is worked out below and closing is carried by
    // w.close, so a handler's values could contradict them.
    if (ln == "content-length" || ln == "transfer-encoding" || ln == "connection") continue;
    w.headers.push_back(std::move(h));
  }
  if (resp.file) {
    const int fd = ::open(resp.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A folder can be opened for reading too, so the type test is what turns it into a 404.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      w.status = 404;
      w.body = "Not Found";
      // Headers meant for the download would make the browser save or cache the error text.
      w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                     [](const auto& h) {
                                       auto l = util::lower_ascii(h.first);
                                       return l == "content-disposition" || l == "cache-control";
                                     }),
                      w.headers.end());
      w.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    } else {
      // From here the descriptor belongs to the answer and is not closed in this function.
      w.file_fd = fd;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      w.file_length = size;
      w.headers.emplace_back("Content-Type", resp.content_type);
      // Done before the length is read below, so Content-Length follows what the range leaves in
      // w.
      if (w.status == 200) apply_range(req.header("Range"), size, w);
    }
  } else {
    w.body = std::move(resp.body);
    w.headers.emplace_back("Content-Type", resp.content_type);
  }
  const auto length = w.file_fd >= 0 ? w.file_length : w.body.size();
  w.headers.emplace_back("Content-Length", std::to_string(length));
  // Cleared after the length was taken, so HEAD reports the size that GET would send.
  if (w.head_only) w.body.clear();
  // The open file keeps its data readable, so callbacks may remove it before it is sent.
  for (auto& fn : r.after) {
    try {
      fn();
    } catch (const std::exception& e) {
      // A failing callback is logged and the remaining ones still run.
      spdlog::warn("after-answer callback: {}", e.what());
    } catch (...) {
      spdlog::warn("after-answer callback failed");
    }
  }
  r.after.clear();
  return w;
}

}  // namespace brenmoor::app::core
