// The HTTP server: Boost.Beast connections read asynchronously with deadlines on a few I/O threads;
// only a complete, parsed request goes to the fixed pool of workers, so a slow or idle client costs
// a socket, never a worker.
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/core/web_internal.h"
#include "util/staging_budget.h"
#include "util/text.h"

namespace brenmoor::app::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace detail;

namespace {

constexpr auto kHeaderDeadline = 10s;  // request line and headers complete
constexpr auto kIdleDeadline = 5s;     // keep-alive connection without a next request
// A body must keep a minimum rate: every window brings kWindowBytes or the body's end, so a
// client that started fast cannot fall silent on what it already sent.
constexpr auto kRateWindow = 10s;
constexpr std::uint64_t kWindowBytes = 80 * 1024;  // 8 KiB a second
constexpr auto kWriteDeadline = 60s;          // each write of an answer makes progress
// After refusing a body it never read, the server lets the client see the answer before the
// socket goes: a close with unread data would reset the connection and lose it. What arrives
// meanwhile is discarded, never stored, and bounded in time and size.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::uint32_t kHeaderLimit = 32 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::size_t kChunk = 64 * 1024;

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool field_value_ok(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string head_text(const WireAnswer& w, unsigned version, bool keep_alive) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(w.status);
  out += ' ';
  out += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(w.status))));
  out += "\r\n";
  for (const auto& [k, v] : w.headers) {
    // A handler's header that could split the answer is dropped, never sent.
    if (k.empty() || !std::all_of(k.begin(), k.end(), token_char) || !field_value_ok(v)) {
      spdlog::warn("answer header {} dropped: invalid characters", k);
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

bool method_has_no_body(http::verb v) {
  return v == http::verb::get || v == http::verb::head || v == http::verb::options;
}

}  // namespace

class HttpServer {
 public:
  HttpServer(const WebApp::Impl& app, int workers, int io_threads)
      : app_(app), acceptor_(ioc_), pool_(static_cast<std::size_t>(std::max(1, workers))),
        io_threads_(std::max(1, io_threads)) {}
  ~HttpServer() {
    pool_.stop();
    pool_.join();
  }

  int bind(const std::string& host, int port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    tcp::endpoint ep;
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) throw std::runtime_error("cannot resolve " + host);
      ep = *results.begin();
    } else {
      ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    }
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + ec.message());
    return acceptor_.local_endpoint().port();
  }

  //! Serves on the calling thread and io_threads-1 more until stop().
  void run() {
    accept();
    std::vector<std::thread> extra;
    for (int i = 1; i < io_threads_; ++i) extra.emplace_back([this] { run_io(); });
    run_io();
    for (auto& t : extra) t.join();
    // No task of a worker outlives the server; what is still queued is dropped with the I/O context.
    pool_.stop();
    pool_.join();
  }

  void stop() {
    stopping_ = true;
    ioc_.stop();
  }

  bool stopping() const { return stopping_; }
  const WebApp::Impl& app() const { return app_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  void run_io() {
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      spdlog::error("HTTP I/O thread: {}", e.what());
    }
  }
  void accept();

  asio::io_context ioc_;
  const WebApp::Impl& app_;
  tcp::acceptor acceptor_;
  asio::thread_pool pool_;
  int io_threads_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<asio::steady_timer> retry_;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer* server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), chunk_(kChunk) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      peer_ = a.to_string();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~Connection() {
    if (answer_.file_fd >= 0) ::close(answer_.file_fd);
    multipart_.reset();
    end_exchange();
  }

  void start() { next_request(); }

 private:
  const WebApp::Impl& app() const { return server_->app(); }

  //! Ends the request (its upload files go) and gives back its share of the staging bound.
  void end_exchange() {
    ex_.reset();
    if (staged_) util::staging_budget().release(holder_, std::exchange(staged_, 0));
  }

  void next_request() {
    end_exchange();
    multipart_.reset();
    body_.clear();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // limits are ours, per route
    if (!first_ && buffer_.size() == 0) {
      // Idle keep-alive: wait for the first byte of the next request, then give the head its deadline.
      stream_.expires_after(kIdleDeadline);
      stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->read_head();
      });
      return;
    }
    read_head();
  }

  void read_head() {
    stream_.expires_after(kHeaderDeadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  // The request's staging share and upload files go before the answer leaves, so a client that
  // reads the refusal finds the bound free for its next upload.
  void fail(int status, std::string_view text) {
    multipart_.reset();
    end_exchange();
    write(app().plain_answer(status, text, true), 11);
  }

  void on_head(beast::error_code ec) {
    first_ = false;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec == http::error::header_limit) return fail(431, "Request Header Fields Too Large");
    if (ec) return fail(400, "Bad Request");
    auto& msg = parser_->get();
    version_ = msg.version();
    std::size_t fields = 0;
    for (auto it = msg.begin(); it != msg.end(); ++it) ++fields;
    if (fields > kMaxHeaderFields) return fail(431, "Request Header Fields Too Large");
    const bool has_length = msg.find(http::field::content_length) != msg.end();
    const bool has_te = msg.find(http::field::transfer_encoding) != msg.end();
    // Framing that two parties could read differently is refused outright.
    if (has_te && (has_length || beast::iequals(msg[http::field::transfer_encoding], "chunked") == false))
      return fail(400, "Bad Request");
    if (msg.count(http::field::content_length) > 1 || msg.count(http::field::transfer_encoding) > 1)
      return fail(400, "Bad Request");
    if (msg.count(http::field::host) > 1) return fail(400, "Bad Request");
    // HTTP/1.1 makes Host mandatory; the host checks never see a request without one.
    if (version_ >= 11 && msg.count(http::field::host) == 0) return fail(400, "Bad Request");
    const bool has_body = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    if (has_body && method_has_no_body(msg.method())) return fail(400, "Bad Request");
    std::string target(msg.target());
    if (target.empty() || target.front() != '/') return fail(400, "Bad Request");

    IncomingHead head;
    head.method = std::string(msg.method_string());
    head.target = std::move(target);
    head.peer = peer_;
    for (const auto& f : msg) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    try {
      ex_ = app().begin(head);
    } catch (const std::exception& e) {
      spdlog::warn("request not read: {}", e.what());
      return fail(400, "Bad Request");
    }
    if (!has_body) {
      // A health probe is answered here: a front whose workers are all busy still says it lives.
      if (auto w = app().answer_on_event_loop(*ex_)) {
        keep_alive_ = parser_->keep_alive();
        end_exchange();
        return write(std::move(*w), version_);
      }
    }
    if (has_body) {
      // A body is read only once the hooks (cross-site guard, setup gate, session) and the route's
      // access rule let the request in; a refused one is answered from its headers alone.
      asio::post(server_->pool(), [self = shared_from_this()] {
        if (self->app().run_hooks(*self->ex_)) {
          asio::post(self->stream_.get_executor(), [self] { self->start_body(); });
        } else {
          self->ex_->close_connection = true;  // its body is never read
          auto w = self->app().finish(*self->ex_);
          self->end_exchange();
          asio::post(self->stream_.get_executor(), [self, w = std::move(w)]() mutable {
            self->write(std::move(w), self->version_);
          });
        }
      });
      return;
    }
    start_body();
  }

  void start_body() {
    auto& msg = parser_->get();
    const auto& opts = ex_->match.options;
    std::uintmax_t upload_limit = opts.upload_limit ? opts.upload_limit() : 0;
    if (upload_limit == 0) upload_limit = kDefaultUploadLimit;
    limit_ = opts.uploads ? static_cast<std::size_t>(upload_limit) : app().config.body_limit;
    const auto ctype = util::lower_ascii(std::string(msg[http::field::content_type]));
    const bool multipart = ctype.rfind("multipart/form-data", 0) == 0;
    if (!multipart) limit_ = app().config.body_limit;  // a raw body is held in memory: capped on every route
    if (parser_->content_length() && *parser_->content_length() > limit_)
      return fail(413, "Request body too large");
    if (multipart) {
      auto boundary = MultipartReader::boundary_of(msg[http::field::content_type]);
      if (!boundary) return fail(400, "Invalid upload");
      // The announced length is taken from the staging bound before a byte is stored; a chunked
      // body takes its share as it arrives.
      if (parser_->content_length() && *parser_->content_length() > util::staging_budget().share())
        return staging_too_large();
      if (parser_->content_length() && !take_staging(*parser_->content_length())) return staging_full();
      auto& r = ex_->req.impl();
      multipart_ = std::make_unique<MultipartReader>(*boundary, app().config.upload_dir, limit_, r.files, r.form);
    }
    if (!parser_->is_done() && beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(kWriteDeadline);
      asio::async_write(stream_, asio::buffer(*cont), [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->start_window();
        self->read_body();
      });
      return;
    }
    start_window();
    read_body();
  }

  bool take_staging(std::uint64_t bytes) {
    if (staged_ == 0) {
      // The signed-in user, else the client address, holds the share (the hooks have run, so the
      // session's role is the user store's).
      const auto& s = ex_->req.session();
      const auto user = s.find("user");
      const auto role = s.find("role");
      const bool admin =
          role != s.end() && role->is_string() && role->get_ref<const std::string&>() == "admin";
      holder_ = user != s.end() && user->is_string() && !user->get_ref<const std::string&>().empty()
                    ? util::staging_holder_of_user(user->get_ref<const std::string&>(), admin)
                    : "@" + ex_->req.client_address();
    }
    if (!util::staging_budget().reserve(holder_, bytes)) return false;
    staged_ += bytes;
    return true;
  }

  //! An upload no share of the staging bound can ever hold: too large, not "later".
  void staging_too_large() {
    const std::string limit = util::format_byte_size(static_cast<long long>(util::staging_budget().share()));
    spdlog::warn("upload refused: larger than {}, the most one upload may hold in staging", limit);
    const std::string text = app().owner->translate(
        ex_->req.lang(), "Upload too large: one upload may hold at most {limit} in the staging folder.",
        Json{{"limit", limit}});
    multipart_.reset();
    end_exchange();
    write(app().plain_answer(413, text, true), 11);
  }

  void staging_full() {
    spdlog::warn("upload refused: the uploads in progress fill the staging bound");
    multipart_.reset();
    end_exchange();
    auto w = app().plain_answer(503, "Too many uploads in progress; try again later", true);
    w.headers.emplace_back("Retry-After", "60");
    write(std::move(w), 11);
  }

  void start_window() {
    window_start_ = std::chrono::steady_clock::now();
    window_bytes_ = 0;
  }

  void read_body() {
    if (parser_->is_done()) return complete();
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    stream_.expires_at(window_start_ + kRateWindow);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) return fail(408, "Request Timeout");
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      return close();
    if (ec) return fail(400, "Bad Request");
    const std::size_t got = chunk_.size() - parser_->get().body().size;
    received_ += got;
    window_bytes_ += got;
    if (window_bytes_ >= kWindowBytes) start_window();
    std::string_view data(chunk_.data(), got);
    if (multipart_ && !parser_->content_length()) {
      if (staged_ + got > util::staging_budget().share()) return staging_too_large();
      if (!take_staging(got)) return staging_full();
    }
    if (multipart_) {
      if (!multipart_->feed(data)) {
        if (multipart_->error() == "too large") return fail(413, "Request body too large");
        if (multipart_->error() == "cannot write upload") return fail(500, "Internal Server Error");
        return fail(400, "Invalid upload");
      }
    } else {
      if (limit_ && body_.size() + data.size() > limit_) return fail(413, "Request body too large");
      body_.append(data);
    }
    if (parser_->is_done()) return complete();
    read_body();
  }

  void complete() {
    if (multipart_ && !multipart_->finish()) {
      if (multipart_->error() == "too large") return fail(413, "Request body too large");
      return fail(400, "Invalid upload");
    }
    multipart_.reset();
    auto& r = ex_->req.impl();
    if (!body_.empty()) {
      r.body = std::move(body_);
      const auto ctype = util::lower_ascii(r.headers.count("content-type") ? r.headers.find("content-type")->second : "");
      if (ctype.rfind("application/x-www-form-urlencoded", 0) == 0) parse_urlencoded(r.body, r.form);
    }
    keep_alive_ = parser_->keep_alive();
    asio::post(server_->pool(), [self = shared_from_this()] {
      auto w = self->app().finish(*self->ex_);
      self->end_exchange();  // uploads and the request end before the answer leaves
      asio::post(self->stream_.get_executor(), [self, w = std::move(w)]() mutable {
        self->write(std::move(w), self->version_);
      });
    });
  }

  void write(WireAnswer w, unsigned version) {
    if (answer_.file_fd >= 0) ::close(answer_.file_fd);
    answer_ = std::move(w);
    answer_.headers.shrink_to_fit();
    if (answer_.close || !parser_ || !parser_->is_header_done() || server_->stopping()) keep_alive_ = false;
    if (answer_.close) keep_alive_ = false;
    linger_ = !keep_alive_ && parser_ && parser_->is_header_done() && !parser_->is_done();
    out_ = head_text(answer_, version, keep_alive_);
    // The body goes out from where it is, after the head, not copied behind it.
    if (answer_.head_only || answer_.file_fd >= 0) answer_.body.clear();
    remaining_ = answer_.head_only || answer_.file_fd < 0 ? 0 : answer_.file_length;
    stream_.expires_after(kWriteDeadline);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(out_), asio::buffer(answer_.body)};
    asio::async_write(stream_, parts, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->write_file();
    });
  }

  void write_file() {
    if (remaining_ == 0) return done_writing();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_.size()));
    auto n = ::pread(answer_.file_fd, chunk_.data(), want, static_cast<off_t>(answer_.file_offset));
    if (n <= 0) {
      spdlog::warn("download ended early: the file could not be read");
      return close();  // the promised length cannot be met: end the connection
    }
    answer_.file_offset += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    stream_.expires_after(kWriteDeadline);
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->write_file();
                      });
  }

  void done_writing() {
    if (answer_.file_fd >= 0) {
      ::close(answer_.file_fd);
      answer_.file_fd = -1;
    }
    out_.clear();
    out_.shrink_to_fit();
    answer_.body.clear();
    answer_.body.shrink_to_fit();
    if (!keep_alive_) return linger_ ? lingering_close() : close();
    received_ = 0;
    next_request();
  }

  void lingering_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    discard_more();
  }

  void discard_more() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->discarded_ += n;
      if (ec || self->discarded_ >= kLingerBytes) return self->close();
      self->discard_more();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  HttpServer* server_;  // outlives every connection: its I/O context owns them
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit + 8192};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> chunk_;
  std::string peer_;
  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<MultipartReader> multipart_;
  std::string body_;
  std::size_t limit_ = 0;
  std::uint64_t received_ = 0;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  std::uint64_t staged_ = 0;  // share of the staging bound held by this request
  std::string holder_;        // ... and whose share it is
  bool linger_ = false;
  std::size_t discarded_ = 0;
  unsigned version_ = 11;
  bool first_ = true;
  bool keep_alive_ = false;
  WireAnswer answer_;
  std::string out_;
  std::uint64_t remaining_ = 0;
};

}  // namespace

void HttpServer::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [self = this](beast::error_code ec, tcp::socket socket) {
    if (self->stopping_ || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      spdlog::warn("HTTP accept: {}", ec.message());
      self->retry_ = std::make_unique<asio::steady_timer>(self->ioc_, 50ms);
      self->retry_->async_wait([self](beast::error_code) { self->accept(); });
      return;
    }
    std::make_shared<Connection>(self, std::move(socket))->start();
    self->accept();
  });
}

// ---------------------------------------------------------------------------------------------
// WebApp serving

void WebApp::serve(const std::string& host, int port, int threads, std::function<void(int)> on_listening) {
  auto server = std::make_shared<HttpServer>(*impl_, threads, impl_->config.io_threads);
  const int bound = server->bind(host, port);
  impl_->bound_port = bound;
  {
    std::lock_guard lock(impl_->server_mutex);
    impl_->server = server;
    if (impl_->stop_requested) server->stop();
  }
  if (on_listening) on_listening(bound);
  server->run();
  std::lock_guard lock(impl_->server_mutex);
  impl_->server.reset();
}

int WebApp::serve_in_background(const std::string& host, int threads) {
  std::promise<int> ready;
  auto fut = ready.get_future();
  impl_->server_thread = std::thread([this, host, threads, &ready] {
    bool set = false;
    try {
      serve(host, 0, threads, [&](int port) {
        set = true;
        ready.set_value(port);
      });
    } catch (...) {
      if (!set) ready.set_exception(std::current_exception());
    }
  });
  try {
    return fut.get();  // the socket listens: connections queue until the I/O threads take them
  } catch (...) {
    impl_->server_thread.join();
    throw;
  }
}

void WebApp::stop() {
  {
    std::lock_guard lock(impl_->server_mutex);
    impl_->stop_requested = true;
    if (impl_->server) impl_->server->stop();
  }
  if (impl_->server_thread.joinable() && impl_->server_thread.get_id() != std::this_thread::get_id())
    impl_->server_thread.join();
}

}  // namespace brenmoor::app::core
