#include "updates/release_http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/version_info.h"
#include "util/text.h"

namespace brenmoor::updates {

namespace {

std::mutex g_ca_mutex;
std::string g_ca_file;

std::string ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

struct Transfer {
  const std::function<void(std::uint64_t)>* on_length = nullptr;
  const std::function<void(const char*, size_t)>* sink = nullptr;
  long status = 0;
  bool started = false;
  CURL* curl = nullptr;
  std::string error;
  long idle_limit_s = 0;
  const std::function<bool()>* stop = nullptr;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// The read time-out: no byte for `idle_limit_s` seconds ends the transfer, however long it runs.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop && *t->stop && (*t->stop)()) {
    t->error = "stopped";
    return 1;
  }
  if (t->idle_limit_s > 0 &&
      std::chrono::steady_clock::now() - t->last_data > std::chrono::seconds(t->idle_limit_s)) {
    t->error = "no data for " + std::to_string(t->idle_limit_s) + " s";
    return 1;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_data = std::chrono::steady_clock::now();
  if (!t->started) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status >= 400) return 0;  // nothing of an error page reaches the file
    t->started = true;
    curl_off_t cl = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (*t->on_length) (*t->on_length)(cl > 0 ? static_cast<std::uint64_t>(cl) : 0);
  }
  if (len == 0) return 0;
  try {
    (*t->sink)(data, len);
  } catch (const std::exception& e) {
    t->error = e.what();
    return 0;
  }
  return len;
}

}  // namespace

bool _update_url_allowed(const std::string& url) {
  const std::string l = util::lower_ascii(util::trim(url));
  if (l.rfind("https://", 0) == 0) return l.size() > 8;
  if (l.rfind("http://", 0) != 0) return false;
  std::string rest = l.substr(7);
  const size_t end = rest.find_first_of("/?#");
  std::string host = rest.substr(0, end);
  if (host.find('@') != std::string::npos) return false;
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
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start the HTTP client");
  Transfer t;
  t.on_length = &on_length;
  t.sink = &sink;
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string agent = std::string("Brenmoor/") + base::APP_VERSION;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Redirects stay on https (or loopback http): a redirect cannot downgrade the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.rfind("http://", 0) == 0 ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  if (options.timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_s);
  if (options.low_speed_time_s > 0 || options.stop) {
    t.idle_limit_s = options.low_speed_time_s;
    t.stop = &options.stop;
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = ca_file();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (t.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status >= 400) throw std::runtime_error("HTTP " + std::to_string(t.status));
  if (!t.error.empty()) throw std::runtime_error(t.error);
  if (rc != CURLE_OK) throw std::runtime_error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (!t.started) {
    if (on_length) on_length(0);
  }
}

std::string http_get_text(const std::string& url, const HttpGetOptions& options) {
  std::string body;
  http_get_stream(url, options, {}, [&](const char* d, size_t n) {
    if (body.size() + n > (8u << 20)) throw std::runtime_error("answer too large");
    body.append(d, n);
  });
  return body;
}

}  // namespace brenmoor::updates
