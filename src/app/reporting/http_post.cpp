#include "app/reporting/http_post.h"

#include <atomic>
#include <chrono>

#include "util/http_client.h"

namespace brenmoor::app::reporting {

namespace {

std::atomic<long> g_answer_timeout{5};

}  // namespace

void set_http_answer_timeout_for_tests(long seconds) { g_answer_timeout.store(seconds); }

HttpAnswer post_json(const std::string& url, const std::string& json_body,
                     const std::vector<std::pair<std::string, std::string>>& headers, long timeout_seconds) {
  HttpAnswer answer;
  util::http::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.body = &json_body;
  rq.headers.push_back("Content-Type: application/json");
  for (const auto& [k, v] : headers) rq.headers.push_back(k + ": " + v);
  // A Expect: 100-continue round trip would only add a second of waiting on large bodies.
  rq.headers.push_back("Expect:");
  rq.connect_timeout_ms = (timeout_seconds > 0 ? timeout_seconds : 5L) * 1000;
  rq.timeout_s = 60;
  rq.follow_redirects = false;

  // Ends the request when no answer began within the answer time-out after the body went out.
  const long answer_timeout = timeout_seconds > 0 ? timeout_seconds : g_answer_timeout.load();
  bool answered = false;
  bool timed_out = false;
  std::chrono::steady_clock::time_point sent{};
  rq.on_header = [&](std::string_view) { answered = true; };
  rq.on_progress = [&](long long, long long, long long ultotal, long long ulnow) {
    if (answered || ulnow < ultotal || ultotal == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (sent == std::chrono::steady_clock::time_point{}) sent = now;
    if (now - sent > std::chrono::seconds(answer_timeout)) {
      timed_out = true;
      return false;
    }
    return true;
  };
  rq.on_body = [&](std::string_view piece) {
    if (answer.body.size() < 1 << 20) answer.body.append(piece);  // an error page is read only so far
    return true;
  };
  util::http::Result r;
  try {
    util::http::Client client;
    r = client.perform(rq);
  } catch (const std::exception& e) {
    answer.error = e.what();
    return answer;
  }
  if (!r.ok() && timed_out) {
    answer.error = "no answer within " + std::to_string(answer_timeout) + " s (read timed out)";
  } else if (!r.ok()) {
    answer.error = r.message();
  } else {
    answer.status = r.status;
  }
  return answer;
}

}  // namespace brenmoor::app::reporting
