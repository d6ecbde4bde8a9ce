/*
 * Brings backup-size points, given as records or sequences, to one record shape and flags sizes
 * that are zero or fall sharply. The size, date and instant readers all go through the same
 * normaliser, so an unusable size throws from each of them, even when only the date is asked for.
 * Annotation normalises first and then compares each point with the last positive size before it,
 * so input order matters. Apart from that, the file holds one process-wide set of repository
 * callbacks behind a mutex.
 */
#include "app/reporting/chart_series.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "app/reporting/text_util.h"
#include "metadata/runtime_settings.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

std::mutex g_scan_mutex;
ChartFileScan g_scan;

// Whole number of a size value: reals truncated, texts must spell a whole number.
long long whole_size(const nlohmann::json& v) {
  // Null and an empty text count as 0 rather than as errors.
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // NaN and infinities must be refused before the cast, which has no defined result for them. A
    // finite 1536.9 gives 1536.
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float to integer");
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    if (auto n = text::parse_whole(s)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
  }
  throw std::invalid_argument("size is not a number: " + v.dump());
}

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Reached only from the sequence form, since the record form turns a null date into ""
  // beforehand.
  if (v.is_null()) return "None";
  return v.dump();
}

// Rounded to one decimal, ties to even on the exact binary value (as printf does).
double round1(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::optional<nlohmann::json> _normalize_chart_entry(const nlohmann::json& entry) {
  if (entry.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    auto d = entry.find("date");
    out["date"] = (d == entry.end() || d->is_null() || (d->is_string() && d->get<std::string>().empty()))
                      ? std::string()
                      : text_of(*d);
    auto s = entry.find("size_kb");
    out["size_kb"] = s == entry.end() ? 0 : whole_size(*s);
    auto dur = entry.find("duration_sec");
    out["duration_sec"] = dur == entry.end() ? nlohmann::json(nullptr) : *dur;
    // Flags already on a record are carried over, or set to null when absent; the sequence form
    // gets no such keys.
    for (const char* k : {"anomaly", "anomaly_reason", "drop_percent"}) {
      auto it = entry.find(k);
      out[k] = it == entry.end() ? nlohmann::json(nullptr) : *it;
    }
    if (auto at = entry.find("at"); at != entry.end() && at->is_string() && !at->get_ref<const std::string&>().empty())
      out["at"] = *at;
    return out;
  }
  if (entry.is_array() && entry.size() >= 2) {
    nlohmann::json out = nlohmann::json::object();
    out["date"] = text_of(entry[0]);
    out["size_kb"] = whole_size(entry[1]);
    out["duration_sec"] = entry.size() > 2 ? entry[2] : nlohmann::json(nullptr);
    return out;
  }
  return std::nullopt;
}

long long _chart_entry_size(const nlohmann::json& entry) {
  auto p = _normalize_chart_entry(entry);
  return p ? (*p)["size_kb"].get<long long>() : 0;
}

std::string _chart_entry_date(const nlohmann::json& entry) {
  auto p = _normalize_chart_entry(entry);
  return p ? (*p)["date"].get<std::string>() : "";
}

std::string _chart_entry_instant(const nlohmann::json& entry) {
  auto p = _normalize_chart_entry(entry);
  // The normaliser stores "at" only as non-empty text, so the default covers just the missing key.
  return p ? p->value("at", "") : "";
}

nlohmann::json _annotate_chart_anomalies(const nlohmann::json& entries) {
  nlohmann::json out = nlohmann::json::array();
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    auto p = _normalize_chart_entry(e);
    if (!p || (*p)["date"].get<std::string>().empty()) continue;
    out.push_back(std::move(*p));
  }
  if (out.empty()) return out;

  const std::string hl = util::lower_ascii(metadata::_opt("chart_anomaly_highlight").value_or("true"));
  const bool highlight = hl == "true" || hl == "1" || hl == "yes" || hl == "on";
  // An unreadable setting falls back to 50 and the rest is held to 1-99: "abc" gives 50, "0" gives
  // 1, "250" gives 99.
  long long threshold =
      text::parse_whole(metadata::_opt("chart_anomaly_drop_percent").value_or("50")).value_or(50);
  threshold = std::clamp<long long>(threshold, 1, 99);

  std::optional<long long> prev;
  for (auto& p : out) {
    // Old flags go first, even with highlighting off, so none survive from an earlier run with
    // other settings.
    p.erase("anomaly");
    p.erase("anomaly_reason");
    p.erase("drop_percent");
    const long long size = p["size_kb"].get<long long>();
    if (highlight) {
      if (size <= 0) {
        p["anomaly"] = true;
        p["anomaly_reason"] = "zero";
      } else if (prev) {
        // prev is positive whenever it is set, so the division is defined. With a threshold of 50,
        // 1000 to 400 is a 60 percent drop and is flagged; 1000 to 500 is exactly 50 and is not.
        const double drop = static_cast<double>(*prev - size) / static_cast<double>(*prev) * 100.0;
        if (drop > static_cast<double>(threshold)) {
          p["anomaly"] = true;
          p["anomaly_reason"] = "drop";
          p["drop_percent"] = round1(drop);
        }
      }
    }
    // A zero size never becomes the reference: in 1000, 0, 900 the last point is measured against
    // 1000, a 10 percent drop.
    if (size > 0) prev = size;
  }
  return out;
}

void set_chart_file_scan(ChartFileScan scan) {
  std::lock_guard g(g_scan_mutex);
  g_scan = std::move(scan);
}

ChartFileScan _chart_file_scan() {
  std::lock_guard g(g_scan_mutex);
  // Returning a copy lets callers run the callbacks without holding the lock.
  return g_scan;
}

}  // namespace brenmoor::app::reporting
