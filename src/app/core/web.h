#pragma once
// The web request layer: requests, answers, the signed session, one-time notices, templates, the
// route table and the application object that serves them over HTTP (Boost.Beast; no Beast type
// leaks out).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::app::core {

using Json = nlohmann::json;

//! Deepest JSON nesting a request body (or the session record) may have; deeper is refused.
inline constexpr int kJsonDepthLimit = 64;
//! Longest session cookie value that is read at all.
inline constexpr std::size_t kSessionCookieLimit = 8192;

class WebApp;

//! One uploaded file of a multipart body, streamed to a temporary file on disk. The file is
//! removed when the request ends unless the handler moved it away (util::move_file).
struct UploadedFile {
  std::string field;     // form field name
  std::string filename;  // as the browser sent it (untrusted: never use it as a path)
  std::string content_type;
  std::filesystem::path path;  // temporary file holding the content
  std::uintmax_t size = 0;
};

//! A one-time notice shown by the next rendered page.
struct Flash {
  std::string category;  // "success", "warning", "error" (or "info")
  std::string message;
};

class Request {
 public:
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const;
  //! Decoded path without the query string.
  const std::string& path() const;
  //! Endpoint of the matched rule; empty when no rule matched (404/405 pending).
  const std::string& endpoint() const;

  //! Header value (case-insensitive name), or nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  //! Every line of a header, in arrival order.
  std::vector<std::string> header_list(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;

  //! Path placeholder value (`<x>`, `<int:x>`, `<path:x>`), or nullopt.
  std::optional<std::string> param(std::string_view name) const;
  //! An `<int:x>` placeholder value (always set for such rules).
  std::optional<long long> param_int(std::string_view name) const;

  //! First query-string value.
  std::optional<std::string> query(std::string_view name) const;
  std::vector<std::string> query_list(std::string_view name) const;
  //! Query value read strictly as a whole decimal number (optional sign, no blanks, no junk).
  std::optional<long long> query_int(std::string_view name) const;

  //! First form value: url-encoded body or the text fields of a multipart body.
  std::optional<std::string> form(std::string_view name) const;
  std::vector<std::string> form_list(std::string_view name) const;
  std::optional<long long> form_int(std::string_view name) const;
  //! Form value, else query value (like a merged view of both).
  std::optional<std::string> value(std::string_view name) const;

  //! The parsed JSON body, or nullptr when the body is not valid JSON or nests deeper than
  //! kJsonDepthLimit (a JSON body that fails so is answered 400 before any handler runs).
  const Json* json() const;
  //! The raw body (empty for multipart bodies, whose parts are in form()/files()).
  const std::string& body() const;
  const std::vector<UploadedFile>& files() const;
  //! First upload of a field, or nullptr.
  const UploadedFile* file(std::string_view field) const;

  //! Address of the TCP peer.
  const std::string& remote_addr() const;
  //! The client address: from a trusted proxy (WebConfig::trusted_proxies) the nearest
  //! X-Forwarded-For entry that is no trusted proxy itself, else the peer address.
  std::string client_address() const;
  //! True when a trusted proxy says the client reached it over https (X-Forwarded-Proto "https" or
  //! X-Forwarded-Ssl "on"); the same headers from any other peer count for nothing.
  bool forwarded_https() const;
  //! True when the client is this machine: a loopback client address that no untrusted peer says
  //! it forwarded for someone else (X-Forwarded-For).
  bool local_client() const;
  //! Host (and port unless the scheme's default) of the Host header, lower-cased; "" when absent.
  std::string host() const;
  //! True when X-Requested-With is "XMLHttpRequest" or Accept names "application/json".
  bool wants_json() const;

  //! The session map (a JSON object) of this request; changes are written back on the answer.
  Json& session();
  const Json& session() const;
  //! Session language ("en"/"pl"), else "en".
  std::string lang() const;
  //! Translates an English key in the session language; `{name}` placeholders filled from values.
  std::string t(std::string_view key, const Json& values = Json::object()) const;

  //! Queues a one-time notice (kept in the session).
  void flash(std::string message, std::string category = "info");
  //! Takes the queued notices out of the session.
  std::vector<Flash> take_flashes();

  //! Runs `fn` once the answer has been produced (e.g. to delete a served temporary file).
  void after_answer(std::function<void()> fn);

  const WebApp& app() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  //! client_address(); `unread` tells that the walk stopped at an entry that is no address.
  std::string forwarded_client(bool& unread) const;
  std::unique_ptr<Impl> impl_;
};

//! The answer of a handler or hook.
struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  //! When set, this file is streamed from disk as the body (body is ignored).
  std::optional<std::filesystem::path> file;

  void set_header(std::string name, std::string value);
  //! Adds a Set-Cookie header (Path=/, SameSite=`same_site`, HttpOnly unless `http_only` is false).
  void set_cookie(std::string_view name, std::string_view value, bool http_only = true, bool secure = false,
                  std::optional<long long> max_age = std::nullopt, std::string_view same_site = "Lax");
};

Response html(std::string body, int status = 200);
Response text(std::string body, int status = 200);
Response json(const Json& value, int status = 200);
//! The same for a record whose keys keep their order on the wire.
Response json_ordered(const nlohmann::ordered_json& value, int status = 200);
//! {"error": text} with the status.
Response json_error(int status, std::string_view text);
Response redirect(std::string url, int status = 302);
//! Streams `path` from disk; `download_name` set gives Content-Disposition: attachment.
//! A missing or unreadable file gives 404.
Response send_file(const std::filesystem::path& path, std::string_view download_name = {},
                   std::string content_type = "application/octet-stream");

//! Renders templates/<name> with the context provider's values and the handler's `context` over
//! them (the handler wins), plus `trans` (a section lambda: {{#trans}}English key{{/trans}}, escaped),
//! `flashes` (the queued notices {category, message, css, error_role}, taken out of the session),
//! `has_flashes`, `session_user` (the signed-in user name or false), `lang`, `lang_en`, `lang_pl`.
//! {{x}} is HTML-escaped; {{{x}}} only for markup the handler built. A page template that is not a
//! whole document (does not start with <!DOCTYPE or <html) is placed into templates/layout.html as
//! {{{content}}}. Partials come from templates/partials/<name>.html as {{> name}}; a partial whose
//! name equals a context value is not offered. Throws std::runtime_error when the template is
//! missing or malformed (answered 500).
Response render_template(Request& req, std::string_view name, Json context = Json::object(),
                         int status = 200);
//! The same for the request being served on this thread.
Response render_template(std::string_view name, Json context = Json::object(), int status = 200);
//! The request being served on this thread, or nullptr.
Request* current_request();

using Handler = std::function<Response(Request&)>;
//! A before-request hook: nullopt lets the request go on; an answer ends it.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using ContextProvider = std::function<Json(Request&)>;
//! Handler for uncaught errors: receives the request and the error's text and trace-like detail.
using ErrorHandler = std::function<Response(Request&, const std::exception_ptr&)>;
//! get_text(lang, key, values) as the translation table provides it.
using Translator =
    std::function<std::string(std::string_view lang, std::string_view key, const Json& values)>;

//! Largest multipart body of an upload route that names no limit of its own.
inline constexpr std::uintmax_t kDefaultUploadLimit = 8u << 20;

//! Who may send a route a request. Decided from the headers, after the before-request hooks and
//! before any body is read; a refusal ends the request and closes the connection.
struct RouteAccess {
  enum Need { anyone, signed_in, section_right, administrator };
  Need need = anyone;
  std::string section;  // the section right (a key of the permission sections) for section_right
  std::string audit_action = "access_denied";  // action_type of the audit row of a denial

  //! The same rule, audited under `action`.
  RouteAccess audited_as(std::string action) const {
    RouteAccess a = *this;
    a.audit_action = std::move(action);
    return a;
  }

  static RouteAccess any() { return {}; }
  static RouteAccess user() { return make(signed_in, {}); }
  static RouteAccess in_section(std::string key) { return make(section_right, std::move(key)); }
  static RouteAccess admin() { return make(administrator, {}); }

 private:
  static RouteAccess make(Need n, std::string key) {
    RouteAccess a;
    a.need = n;
    a.section = std::move(key);
    return a;
  }
};

struct RouteOptions {
  //! Multipart bodies stream to disk; other routes refuse bodies over the body cap.
  bool uploads = false;
  //! Largest multipart body of an upload route in bytes, read per request (unset or 0:
  //! kDefaultUploadLimit); a bigger body is refused with 413 before or while it streams.
  std::function<std::uintmax_t()> upload_limit{};
  //! The route's access rule (the handler still checks servers and databases itself).
  RouteAccess access{};
  //! A bodiless GET or HEAD is answered on the connection's I/O thread, without the hooks and
  //! without a worker, so it answers while every worker is busy. Only for a public handler that
  //! never blocks and reads nothing but the request (a health probe).
  bool on_event_loop = false;
};

//! Decides a route's access rule for a request: nullopt lets it in, else the refusal answer. The
//! check audits its own denials.
using AccessCheck = std::function<std::optional<Response>(Request&, const RouteAccess&)>;

//! URL rules: exact literal segments and `<x>`, `<int:x>`, `<path:x>` placeholders; GET when
//! `methods` is empty; HEAD wherever GET is accepted; OPTIONS answered on every rule.
class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  //! Registers a rule. A second, different endpoint for the same path and method, or an endpoint
  //! name reused with another handler object, throws std::logic_error.
  void add(std::string_view rule, std::vector<std::string> methods, std::string endpoint, Handler handler,
           RouteOptions options = {});
  bool has_endpoint(std::string_view endpoint) const;

  //! Path of the endpoint's rule with its placeholders filled from `params`; params that are no
  //! placeholder go to the query string. Throws std::invalid_argument for an unknown endpoint or a
  //! missing placeholder.
  std::string url_for(std::string_view endpoint, const Json& params = Json::object()) const;

  struct Match {
    enum Kind { found, not_found, method_not_allowed } kind = not_found;
    std::string endpoint;
    std::vector<std::string> allowed;  // for 405 and OPTIONS
    std::map<std::string, std::string> params;
    const Handler* handler = nullptr;
    RouteOptions options;
  };
  //! Matches a decoded path and method (HEAD counts as GET; OPTIONS matches any rule of the path).
  Match match(std::string_view method, std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct WebConfig {
  std::string session_key;     // signs the "session" cookie (HMAC-SHA256)
  bool secure_cookie = false;  // Secure flag on the session cookie
  std::filesystem::path templates_dir;
  std::filesystem::path static_dir;  // served under /static/
  std::filesystem::path vendor_dir;  // node_modules, served under /static/vendor/
  std::filesystem::path upload_dir;  // where multipart file parts are streamed (system temp when empty)
  std::size_t body_limit = 4 * 1024 * 1024;  // non-upload routes
  int io_threads = 2;                         // connection reading and writing
  //! Bytes that uploads in flight and the unpacking of uploads may hold in staging at once (the
  //! process's one staging budget; a user holds at most half).
  std::uintmax_t staging_limit = std::uintmax_t{4} << 30;
  //! Host names (or name:port) the panel is reached under, besides the loopback names on its own
  //! port and the KELTO_WAITRESS_HOST / KELTO_ALLOWED_HOSTS of the environment. Origin, Referer
  //! and, while setup is open, Host are compared with this list.
  std::vector<std::string> allowed_hosts;
  //! IP addresses of the proxies whose X-Forwarded-For and X-Forwarded-Proto are believed
  //! (KELTO_TRUSTED_PROXIES); empty: none, the peer address is the client's.
  std::vector<std::string> trusted_proxies;
  //! The HTTPS port of the local TLS front proxy, read when a host is checked (unset or 0: none).
  //! Loopback names on it are the panel's own only while a loopback address is a trusted proxy.
  std::function<int()> front_proxy_port;
};

//! The application object: configuration, route table, hooks, context provider, 500 handler.
//! Configure it fully before serve(); afterwards it is read-only.
class WebApp {
 public:
  explicit WebApp(WebConfig config);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  RouteTable& routes();
  const RouteTable& routes() const;
  const WebConfig& config() const;

  void add_before_request(BeforeHook hook);
  //! The check of the routes' access rules (the users area sets it). Without one, "signed in" asks
  //! for a user in the session and the section and administrator rules refuse (fail closed).
  void set_access_check(AccessCheck check);
  //! Whether a Host header value or an Origin/Referer authority is one the panel is reached under.
  //! The whole text must be "name[:port]" (no userinfo, no percent-encoding, no empty port); without
  //! a port it means `default_port`. Own are: "localhost", "[::1]" and exact 127.x.y.z addresses on
  //! the bound port (or the trusted front proxy's), and entries of the configured host list compared
  //! as whole names (an entry without a port allows any port of that name).
  bool is_own_host(std::string_view authority, int default_port = 80) const;
  void set_context_provider(ContextProvider provider);
  void set_error_handler(ErrorHandler handler);
  void set_translator(Translator translator);
  std::string translate(std::string_view lang, std::string_view key,
                        const Json& values = Json::object()) const;
  std::string url_for(std::string_view endpoint, const Json& params = Json::object()) const;

  //! Binds and serves until stop(): connections are read by a few I/O threads with deadlines, and
  //! only complete requests go to the `threads` workers. Throws std::runtime_error when it cannot
  //! bind. `on_listening` (optional) is called once the socket listens, with the bound port.
  void serve(const std::string& host, int port, int threads, std::function<void(int)> on_listening = {});
  //! Binds to a free port on `host` and serves on a background thread; returns the port.
  int serve_in_background(const std::string& host, int threads);
  //! Stops accepting, closes connections and returns once serve() has returned. Safe from any thread.
  void stop();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

//! Session cookie codec: base64url(JSON) "." base64url(HMAC-SHA256(key, payload)), unpadded.
//! Throws std::invalid_argument for an empty key.
std::string encode_session(const Json& session, std::string_view key);
//! The session map, or an empty object when the value is malformed, its signature fails (in any
//! other encoding too) or the key is empty.
Json decode_session(std::string_view cookie_value, std::string_view key);

//! get_text fallback: returns the key with `{name}` placeholders filled from values.
std::string fill_placeholders(std::string_view text, const Json& values);

//! The boolean rule of settings and variables: "1", "true", "yes", "on" in any case, trimmed.
bool is_true_value(std::string_view text);

}  // namespace brenmoor::app::core
