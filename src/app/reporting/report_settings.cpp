/*
 * Resolves what reports share: their language and folder, the notification title, yes/no flags,
 * and duration and time texts. Both language functions read the same stored setting and differ in
 * what they fall back to. Flags from a given object, a JSON body or a form all end in one
 * coercion, so a value means the same whichever way it arrives. Settings are read anew on each
 * call, so a changed one takes effect at once.
 */
#include "app/reporting/report_settings.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "app/core/web.h"
#include "app/reporting/text_util.h"
#include "base/config.h"
#include "metadata/app_zone.h"
#include "metadata/test_hooks.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "util/text.h"

namespace brenmoor::app::reporting {

namespace {

using text::lower_trim;

// Any other word is false, so "no", "2" and a misspelt "ture" all read alike.
bool truth_word(std::string_view s) {
  const std::string t = lower_trim(s);
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

// The stored ("app", report_language) when it names a language.
std::optional<std::string> stored_report_language() {
  // A failed settings read ends like an unset or unknown language: nothing is returned, and each
  // caller applies its own fallback.
  try {
    const std::string v = lower_trim(metadata::get_setting("app", "report_language").value_or(""));
    if (v == "pl" || v == "en") return v;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string _operation_report_language() { return stored_report_language().value_or("pl"); }

std::string _get_report_language() {
  if (auto v = stored_report_language()) return *v;
  try {
    if (auto* req = core::current_request()) {
      const auto& s = req->session();
      auto it = s.find("lang");
      if (it != s.end() && it->is_string()) {
        const std::string v = lower_trim(it->get<std::string>());
        if (v == "pl" || v == "en") return v;
      }
    }
  } catch (...) {
  }
  return "pl";
}

std::string _reports_directory() {
  // An empty `backup_dir` counts as unset, so the result can't become a bare relative "_raporty"
  // through it.
  std::string dir = metadata::_opt("backup_dir").value_or("");
  if (dir.empty()) dir = base::base_config().BACKUP_DIR;
  return (std::filesystem::path(dir) / "_raporty").string();
}

std::string _gotify_title_for_operation(std::string_view operation_type, bool is_error) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"backup", "Backup"}, {"restore", "Restore"}, {"migration", "Migration"},
      {"upload", "Upload"}, {"decrypt", "Decrypt"}, {"test_restore", "Test Restore"}};
  auto it = labels.find(lower_trim(operation_type));
  std::string title = "Brenmoor – " + (it == labels.end() ? std::string("Operation") : it->second);
  if (is_error) title += " ERROR";
  return title;
}

bool _coerce_bool_flag(const nlohmann::json& value, bool def) {
  if (value.is_null()) return def;
  // Just the truly empty string takes `def`; one made of blanks goes on to truth_word and is
  // false, even when `def` is true.
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return def;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return truth_word(value.get_ref<const std::string&>());
  // Arrays and objects end here; their text starts with a bracket or brace, matches no true word
  // and gives false.
  return truth_word(value.dump());
}

bool _request_bool_flag(std::string_view name, bool def, const nlohmann::json* data) {
  try {
    // With `data` given the request is never touched, so this branch also works off a request
    // thread.
    if (data) {
      if (!data->is_object()) return def;
      auto it = data->find(std::string(name));
      return it == data->end() ? def : _coerce_bool_flag(*it, def);
    }
    auto* req = core::current_request();
    if (!req) return def;
    const auto ctype = lower_trim(req->header("Content-Type").value_or(""));
    // A prefix match, so "application/json; charset=utf-8" counts as JSON too.
    if (ctype.rfind("application/json", 0) == 0) {
      if (const auto* body = req->json(); body && !body->is_null()) {
        // A JSON array or scalar gives `def` straight away; an absent or null body falls through
        // to the form.
        if (!body->is_object()) return def;
        auto it = body->find(std::string(name));
        return it == body->end() ? def : _coerce_bool_flag(*it, def);
      }
    }
    auto v = req->form(name);
    return v ? _coerce_bool_flag(nlohmann::json(*v), def) : def;
  } catch (...) {
    return def;
  }
}

std::string format_seconds(double sec) {
  // The total is rounded before it is split, so 59.7 gives "0h 1min 0s" and not 60 seconds; 3725.5
  // becomes 3726, "1h 2min 6s".
  const long long total = static_cast<long long>(std::nearbyint(sec));  // default mode: half to even
  const long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  return std::to_string(h) + "h " + std::to_string(m) + "min " + std::to_string(s) + "s";
}

// In the panel's zone, as the pages show times, through the wall clock the printed times use; no
// character a file name would trip on.
std::string report_timestamp() {
  const auto micros = std::chrono::microseconds(std::llround(metadata::now_seconds() * 1e6));
  // There are no seconds in the text, so two calls within one minute can return the same name
  // part.
  return metadata::get_app_tz().at(util::SysMicros(micros)).format("%Y-%m-%d_%H-%M");
}

std::string report_time_text(const std::string& lang) { return metadata::app_time_now_text(lang); }

}  // namespace brenmoor::app::reporting
