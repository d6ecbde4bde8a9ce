#include "app/reporting/http_post.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <curl/curl.h>

namespace brenmoor::app::reporting {

namespace {

std::atomic<long> g_answer_timeout{5};

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() < 1 << 20) s->append(data, size * n);  // an error page is read only so far
  return size * n;
}

struct Progress {
  bool answered = false;  // a header line of the answer arrived
  std::chrono::steady_clock::time_point sent{};
  bool timed_out = false;
  long answer_timeout = 5;
};

size_t on_header(char*, size_t size, size_t n, void* p) {
  static_cast<Progress*>(p)->answered = true;
  return size * n;
}

// Ends the request when no answer began within the answer time-out after the body went out.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* pr = static_cast<Progress*>(p);
  if (pr->answered || ulnow < ultotal || ultotal == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (pr->sent == std::chrono::steady_clock::time_point{}) pr->sent = now;
  if (now - pr->sent > std::chrono::seconds(pr->answer_timeout)) {
    pr->timed_out = true;
    return 1;
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void set_http_answer_timeout_for_tests(long seconds) { g_answer_timeout.store(seconds); }

HttpAnswer post_json(const std::string& url, const std::string& json_body,
                     const std::vector<std::pair<std::string, std::string>>& headers, long timeout_seconds) {
  global_init();
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_seconds > 0 ? timeout_seconds : 5L);
  Progress progress;
  progress.answer_timeout = timeout_seconds > 0 ? timeout_seconds : g_answer_timeout.load();
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // A Expect: 100-continue round trip would only add a second of waiting on large bodies.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && progress.timed_out) {
    answer.error = "no answer within " + std::to_string(progress.answer_timeout) + " s (read timed out)";
  } else if (rc != CURLE_OK) {
    answer.error = *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace brenmoor::app::reporting
