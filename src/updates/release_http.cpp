/*
 * Runs HTTP GETs for the updater, passing the body on piece by piece or gathering it into one
 * string. http_get_stream checks the address, then builds a request whose callbacks share its
 * local variables: the body callback notes the status and the time of the last data, the progress
 * callback reads that time, and the code after perform turns what they left into an exception or a
 * normal return. http_get_text is a thin layer over it. The CA path is process-wide state, read
 * and set under its mutex.
 */
#include "updates/release_http.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/version_info.h"
#include "util/http_client.h"
#include "util/text.h"

namespace brenmoor::updates {

namespace {

std::mutex g_ca_mutex;
std::string g_ca_file;

std::string ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

}  // namespace

bool _update_url_allowed(const std::string& url) {
  const std::string l = util::lower_ascii(util::trim(url));
  if (l.rfind("https://", 0) == 0) return l.size() > 8;
  if (l.rfind("http://", 0) != 0) return false;
  std::string rest = l.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  // Without this test "localhost:1@other" would be cut at its colon below and pass as localhost,
  // although the text before the @ is user information and the host is "other".
  if (host.find('@') != std::string::npos) return false;
  // The IPv6 loopback holds colons itself, so it must be matched before the port is cut off at the
  // first colon. After its 5 characters only the end or a port may follow.
  if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

void _set_ca_file_for_tests(const std::string& path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = path;
}

void http_get_stream(const std::string& url, const HttpGetOptions& options,
                     const std::function<void(std::uint64_t)>& on_length,
                     const std::function<void(const char*, size_t)>& sink) {
  if (!_update_url_allowed(url)) throw std::runtime_error("only https addresses are accepted");
  std::optional<util::http::Client> client;
  try {
    client.emplace();
  } catch (const std::exception&) {
    throw std::runtime_error("cannot start the HTTP client");
  }
  util::http::Request rq;
  rq.url = url;
  // Redirects stay on https (or loopback http): a redirect cannot downgrade the transfer.
  rq.protocols = "http,https";
  rq.redirect_protocols = url.rfind("http://", 0) == 0 ? "http,https" : "https";
  rq.follow_redirects = true;
  rq.max_redirects = 5;
  rq.user_agent = std::string("Brenmoor/") + base::APP_VERSION;
  rq.connect_timeout_ms = options.connect_timeout_s * 1000;
  rq.timeout_s = options.timeout_s;
  rq.ca_file = ca_file();

  long status = 0;
  bool started = false;
  std::string error;
  // The idle clock starts before the transfer, so time spent connecting counts towards the limit
  // too.
  auto last_data = std::chrono::steady_clock::now();
  // The read time-out: no byte for `low_speed_time_s` seconds ends the transfer, however long it runs;
  // a process stop ends it at once.
  if (options.low_speed_time_s > 0 || options.stop) {
    const long idle_limit_s = options.low_speed_time_s;
    rq.on_progress = [&, idle_limit_s](long long, long long, long long, long long) {
      if (options.stop && options.stop()) {
        error = "stopped";
        return false;
      }
      if (idle_limit_s > 0 && std::chrono::steady_clock::now() - last_data > std::chrono::seconds(idle_limit_s)) {
        error = "no data for " + std::to_string(idle_limit_s) + " s";
        return false;
      }
      return true;
    };
  }
  rq.on_body = [&](std::string_view piece) {
    last_data = std::chrono::steady_clock::now();
    if (!started) {
      status = client->response_status();
      if (status >= 400) return false;  // nothing of an error page reaches the file
      started = true;
      const long long cl = client->response_content_length();
      if (on_length) on_length(cl > 0 ? static_cast<std::uint64_t>(cl) : 0);
    }
    if (piece.empty()) return false;
    try {
      // An exception from the sink is kept as text and ends the transfer through the return value,
      // so it does not unwind through the client; it is thrown again after perform.
      sink(piece.data(), piece.size());
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    return true;
  };
  const util::http::Result r = client->perform(rq);
  if (status == 0) status = r.status;
  // The order of these tests picks the message: a callback that refused the body also makes the
  // result fail, so the HTTP status and the callback's own text go before the client's general
  // description.
  if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status));
  if (!error.empty()) throw std::runtime_error(error);
  if (!r.ok()) throw std::runtime_error(r.message());
  // An empty body never reaches on_body, so the length is reported here.
  if (!started) {
    if (on_length) on_length(0);
  }
}

std::string http_get_text(const std::string& url, const HttpGetOptions& options) {
  std::string body;
  http_get_stream(url, options, {}, [&](const char* d, size_t n) {
    // The limit is 8388608 bytes and is tested before the append, so the string never grows past
    // it. The throw comes back to the caller as a std::runtime_error with the same text.
    if (body.size() + n > (8u << 20)) throw std::runtime_error("answer too large");
    body.append(d, n);
  });
  return body;
}

}  // namespace brenmoor::updates
