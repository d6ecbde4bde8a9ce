#pragma once
// Internals shared by the web layer's sources: the request and application state, text helpers,
// and the pipeline that the HTTP server hands parsed requests to.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/web.h"
#include "util/text.h"

namespace brenmoor::app::core {

class HttpServer;
class TemplateCache;

namespace detail {

using Multi = std::multimap<std::string, std::string>;

std::string json_scalar_text(const Json& v);
bool is_loopback(std::string_view addr);
std::optional<std::string> first_of(const Multi& m, std::string_view name);
std::vector<std::string> all_of(const Multi& m, std::string_view name);

//! Percent-encodes all but ALPHA / DIGIT / "-_.!~*'()".
std::string percent_encode(std::string_view s);
//! Decodes %XX escapes (and '+' as a blank when `plus_is_space`); a bad escape stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space);
//! Parses "a=1&b=2" (application/x-www-form-urlencoded and query strings) into `out`.
void parse_urlencoded(std::string_view text, Multi& out);

//! A relative URL path that stays inside `root`: no "..", no absolute part, no NUL, no backslash.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel);
const char* content_type_for(const std::filesystem::path& p);

//! Whether brackets outside strings nest deeper than `max_depth` (a linear scan, no recursion).
bool json_too_deep(std::string_view text, int max_depth);
//! JSON text parsed with a nesting limit; nullopt when malformed or deeper than `max_depth`.
std::optional<Json> parse_json_bounded(std::string_view text, int max_depth);

//! A streaming multipart/form-data reader: file parts go to temporary files under the upload
//! folder, text fields to memory. Fed with the body in arbitrary pieces.
class MultipartReader {
 public:
  MultipartReader(std::string boundary, std::filesystem::path upload_dir, std::size_t limit,
                  std::vector<UploadedFile>& files, Multi& form);
  ~MultipartReader();
  //! The boundary of a Content-Type header value, or nullopt.
  static std::optional<std::string> boundary_of(std::string_view content_type);
  //! False once the body is malformed, too large or cannot be written; error() says which.
  bool feed(std::string_view data);
  //! Call at the end of the body: false when the closing boundary is missing.
  bool finish();
  //! "too large", "cannot write upload" or "malformed multipart body".
  const std::string& error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::string error_;
};

}  // namespace detail

struct Request::Impl {
  const WebApp* app = nullptr;
  std::string method;
  std::string path;
  std::string endpoint;
  detail::Multi headers;  // lower-cased names
  detail::Multi query;
  detail::Multi form;
  std::map<std::string, std::string> params;
  std::string body;
  mutable std::optional<Json> json_cache;
  mutable bool json_parsed = false;
  std::vector<UploadedFile> files;
  std::string remote_addr;
  Json session = Json::object();
  std::vector<std::function<void()>> after;
};

//! What the connection hands to a worker: the parsed head, and later the body.
struct IncomingHead {
  std::string method;
  std::string target;  // origin-form target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer;
};

//! One request going through the pipeline in up to two steps (uploads are read only after the hooks
//! let them in).
struct Exchange {
  Request req;
  RouteTable::Match match;
  std::string session_before;
  bool hooks_done = false;
  bool hooks_again = false;  // let in on the header pass: run them again when answering
  bool close_connection = false;
  std::optional<Response> early;
};

//! An answer ready for the wire: head fields and either a body text or an open file range.
struct WireAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length included
  std::string body;
  int file_fd = -1;  // owned; streamed from file_offset for file_length bytes
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  bool head_only = false;
  bool close = false;
};

struct WebApp::Impl {
  const WebApp* owner = nullptr;
  WebConfig config;
  RouteTable routes;
  std::vector<BeforeHook> hooks;
  AccessCheck access_check;
  //! Configured host names, lower case, each with its port or without one (any port).
  std::vector<std::pair<std::string, std::optional<int>>> own_hosts;
  std::atomic<int> bound_port{0};
  //! config.trusted_proxies as normal IP address texts.
  std::set<std::string> trusted_proxies;
  bool loopback_proxy_trusted = false;
  ContextProvider context_provider;
  ErrorHandler error_handler;
  Translator translator;
  std::unique_ptr<TemplateCache> templates;
  std::mutex server_mutex;
  std::shared_ptr<HttpServer> server;
  bool stop_requested = false;  // under server_mutex
  std::thread server_thread;

  std::string render(Request& req, std::string_view name, Json ctx) const;
  Response static_file(Request& req) const;

  //! Builds the request from the head and matches its route; nullopt answer when the head itself is bad.
  std::unique_ptr<Exchange> begin(const IncomingHead& head) const;
  //! Runs the hooks (once) and, unless they answered, the handler; then the answer for the wire.
  WireAnswer finish(Exchange& ex) const;
  WireAnswer finish_request(Exchange& ex) const;
  //! Runs the hooks and the route's access rule; true when the request may go on to its body. A
  //! request let in before its body was read has its hooks run again on the worker that answers it
  //! (they set the worker's per-request state); a refusal stands.
  bool run_hooks(Exchange& ex) const;
  //! The answer of a route marked on_event_loop, when `ex` is a bodiless GET or HEAD of one; its
  //! handler runs on the calling (I/O) thread without the hooks.
  std::optional<WireAnswer> answer_on_event_loop(Exchange& ex) const;
  //! Whether `peer` (an IP address text) is one of the trusted proxies.
  bool is_trusted_proxy(const std::string& peer) const;
  //! `text` as a normal IP address text, or nullopt.
  std::optional<std::string> normal_ip(std::string_view text) const;
  //! An answer that did not come through a handler (parse errors, limits), with the common headers.
  WireAnswer plain_answer(int status, std::string_view text, bool close) const;
  WireAnswer to_wire(Exchange& ex, Response resp) const;
};

//! Narrows a file answer to one "bytes=" range of `Range` (206 with Content-Range), answers 416 for
//! a range past the end, and leaves any other Range value alone (the whole file, 200).
void apply_range(const std::optional<std::string>& range, std::uint64_t size, WireAnswer& w);

}  // namespace brenmoor::app::core
