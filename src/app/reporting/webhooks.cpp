/*
 * Delivers one alert to the configured webhook and suppresses repeats. The send reads its switch
 * and address from the settings, ranks the level, then takes a process-wide lock. Under that lock
 * it compares the alert with the last delivered level and time, has the caller's builder make the
 * body, and posts it. Only a delivered alert updates the stored pair, which the next send reads
 * back through the date-time parser.
 */
#include "app/reporting/webhooks.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/reporting/http_post.h"
#include "app/reporting/text_util.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "metadata/test_hooks.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

// Serialises check, send and store, so two simultaneous alerts of one level cannot both pass the
// repeat rule. Sends run off request threads, so holding it over the POST blocks no page.
std::mutex g_alert_mutex;

constexpr double kQuietSeconds = 3600.0;

// The address is erased before the cut to 200: cutting first could leave part of it at the end,
// which would no longer match.
std::string error_text(std::string text, const std::string& url) {
  // Slack, Teams and Discord keep the endpoint's secret in the address: never log it.
  return text::utf8_prefix(text::erase_all(std::move(text), url), 200);
}

}  // namespace

int _alert_severity(const std::string& level, bool stored) {
  const std::string l = text::lower_trim(level);
  if (l == "low" || l == "info") return 1;
  if (l == "medium" || l == "warning") return 2;
  if (l == "high" || l == "critical") return 3;
  // An unknown stored level ranks 0, below every new alert, so it never holds one back.
  return stored ? 0 : 1;
}

std::string _iso_utc(double epoch_seconds) {
  return text::time_with_micros(epoch_seconds, "%Y-%m-%dT%H:%M:%S", true);
}

// Works as a cursor over the trimmed text: both lambdas advance `pos` only on a match. A date
// alone means midnight, and seconds and fraction are optional.
std::optional<double> _parse_iso_naive_utc(const std::string& text) {
  const std::string s = util::trim(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  size_t pos = 0;
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
  double fraction = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!digits(2, h) || !lit(':') || !digits(2, mi)) return std::nullopt;
    if (lit(':')) {
      if (!digits(2, sec)) return std::nullopt;
      if (lit('.')) {
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        const size_t n = pos - start;
        if (n == 0 || n > 6) return std::nullopt;
        fraction = std::stod("0." + s.substr(start, n));
      }
    }
    if (pos != s.size()) return std::nullopt;  // a zone or anything else
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm normalises impossible days instead of failing: 31 February 2024 becomes 2 March, so the
  // day read back is 2, not 31, and the text is refused.
  const std::time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != d || back.tm_mon != mo - 1) return std::nullopt;  // 2024-02-31 and the like
  return static_cast<double>(t) + fraction;
}

bool _send_webhook_alert_body(const std::string& level_arg, const WebhookBodyBuilder& build) {
  // Declared outside the try so that the handler below can strip it from the exception text.
  std::string url;
  try {
    if (!metadata::_opt_bool("alert_webhook_enabled", false)) return false;
    url = util::trim(metadata::_opt("alert_webhook_url").value_or(""));
    if (url.empty()) return false;
    const std::string level = util::lower_ascii(text::lower_trim(level_arg).empty() ? "info" : level_arg);
    const int new_severity = _alert_severity(level, false);

    std::lock_guard<std::mutex> serial(g_alert_mutex);
    std::string stored_level, stored_at;
    try {
      const auto l = metadata::get_setting_checked("alerts", "last_alert_level");
      const auto t = metadata::get_setting_checked("alerts", "last_alert_sent_at");
      // If either value cannot be read, both are dropped and the repeat rule is skipped: the alert
      // goes out rather than being lost.
      if (l.state == metadata::SettingRead::failed || t.state == metadata::SettingRead::failed) {
        stored_level.clear();
        stored_at.clear();
      } else {
        stored_level = l.value;
        stored_at = t.value;
      }
    } catch (...) {
      stored_level.clear();
      stored_at.clear();
    }
    const int stored_severity = stored_level.empty() ? 0 : _alert_severity(stored_level, true);
    if (!stored_at.empty()) {
      if (auto at = _parse_iso_naive_utc(stored_at)) {
        const double elapsed = metadata::now_seconds() - *at;
        // After a "warning" (2) sent 600 s ago, another "medium" (2) is dropped, while a
        // "critical" (3) passes.
        if (elapsed < kQuietSeconds && new_severity <= stored_severity) return false;
      }
    }
    const std::string format = metadata::_opt("alert_webhook_format").value_or("generic");
    const std::string timestamp = _iso_utc(metadata::now_seconds()) + "Z";
    const nlohmann::ordered_json payload = build(format, level, timestamp);
    // Invalid UTF-8 in the body is replaced; the default handler would throw and the alert would
    // not be sent.
    const auto answer =
        post_json(url, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (answer.error) {
      spdlog::warn("Webhook: połączenie: {}", error_text(*answer.error, url));
      return false;
    }
    // Redirects count as undelivered too; the stored state stays as it was, so a retry is not
    // silenced by this attempt.
    if (answer.status >= 300) {
      spdlog::warn("Webhook: odpowiedź {}: {}", answer.status, error_text(answer.body, url));
      return false;
    }
    try {
      metadata::set_setting("alerts", "last_alert_level", level);
      // Stored without the "Z" the payload carries, because the parser refuses a zone suffix and
      // the quiet period would then not apply.
      metadata::set_setting("alerts", "last_alert_sent_at", _iso_utc(metadata::now_seconds()));
    } catch (const std::exception& e) {
      // The alert is already delivered here, so a failed write is only logged and the result stays
      // true.
      spdlog::warn("Webhook: nie udało się zapisać stanu alertu: {}", text::erase_all(e.what(), url));
    }
    spdlog::info("✅ Webhook alert został wysłany.");
    return true;
  } catch (const std::exception& e) {
    spdlog::warn("Webhook: wyjątek podczas wysyłania alertu: {}",
                 url.empty() ? e.what() : text::erase_all(e.what(), url));
    return false;
  }
}

}  // namespace brenmoor::app::reporting
