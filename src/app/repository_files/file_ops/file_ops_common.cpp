/*
 * Gives the file routes their shared checks, value conversions and staging folders, and keeps no
 * state of its own. The returned optionals read in two ways: from api_denied and bad_name_text a
 * value is the finished refusal and nothing means go on, while from json_repository_id nothing
 * means the id is unusable. A folder from make_staging_folder belongs to the caller until it is
 * passed to remove_staging_folder.
 */
#include "app/repository_files/file_ops/file_ops_common.h"

#include "util/redact.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <system_error>

#include "app/core/answer_text.h"
#include "app/auth/access.h"
#include "app/auth/audit.h"
#include "app/core/state.h"
#include "app/jobs/task_status.h"
#include "app/repository_files/prepared_downloads.h"
#include "base/translations.h"
#include "db_engines/preflight.h"
#include "util/crypto.h"
#include "util/files.h"
#include "app/core/request_ids.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace brenmoor::app::repository_files {

std::optional<core::Response> api_denied(core::Request& req, std::string_view section, std::string_view also) {
  const auto user = auth::session_user(req.session());
  if (!user) {
    auth::log_audit(std::nullopt, "access_denied", "Access denied: not signed in (" + req.path() + ")", false);
    return core::json_error(401, core::ui_text("Not signed in."));
  }
  // `also` is asked only when it is given, so an omitted second section can never grant access.
  if (auth::can_access_section(req, section) || (!also.empty() && auth::can_access_section(req, also)))
    return std::nullopt;
  auth::log_audit(user, "access_denied", "Access denied: " + std::string(section) + " (" + req.path() + ")", false);
  return core::json_error(403, core::ui_text("Access denied."));
}

std::optional<std::string> bad_name_text(const std::string& name, const std::string& lang) {
  if (name.size() > MAX_FILE_NAME_BYTES)
    return base::get_text(lang, "The name is too long (at most {max} bytes).",
                          {{"max", std::to_string(MAX_FILE_NAME_BYTES)}});
  bool control = false;
  // The bytes are read as unsigned: as signed char, every byte from 0x80 up would be negative,
  // fall below 0x20 and refuse all non-ASCII names.
  for (const unsigned char c : name) control = control || c < 0x20 || c == 0x7F;
  // Bytes that are no UTF-8, and characters that turn the text around on screen ("…exe.sql" shown
  // for "…lqs.exe"), make a name no one can read for what it is.
  const auto points = util::decode_utf8(name);
  control = control || util::encode_utf8(points) != name;
  for (const char32_t cp : points)
    control = control || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  try {
    if (!control) {
      db_engines::assert_safe_filename(name);
      return std::nullopt;
    }
  } catch (const db_engines::PreflightError&) {
  }
  // Reached for the characters refused above and for a PreflightError alike, so the user sees one
  // text whatever the cause.
  return base::get_text(lang, "Invalid name: only a plain file or folder name is accepted.");
}

std::string acting_user(const core::Request& req) { return auth::session_user(req.session()).value_or("system"); }

// Text is false-like only when it has no characters: "0" and " " both count as values.
bool json_false_like(const core::Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::string json_text(const core::Json& v) {
  if (json_false_like(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  return v.dump();
}

std::optional<long long> json_repository_id(const core::Json& v) { return core::parse_id(v); }

bool json_confirmed(const core::Json& body) {
  // The key must be known to exist before it is read, because operator[] on a const object does
  // not add a missing key.
  if (!body.is_object() || !body.contains("confirm")) return false;
  const auto& c = body["confirm"];
  if (c.is_boolean()) return c.get<bool>();
  if (c.is_number_integer()) return c.get<long long>() == 1;
  if (c.is_string()) {
    const std::string t = util::lower_ascii(util::trim(c.get<std::string>()));
    return t == "yes" || t == "true" || t == "1";
  }
  return false;
}

// Skipping the leading dots keeps ".sql" whole: `first` is 1 and the last dot is at 0, so there is
// no extension. In "db.sql.gz" the last dot is at 6, which gives "db.sql" and ".gz".
std::pair<std::string, std::string> split_extension(const std::string& name) {
  std::size_t first = 0;
  while (first < name.size() && name[first] == '.') ++first;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot < first) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string sql_name_for(const std::string& file) { return split_extension(file).first + ".sql"; }

fs::path make_staging_folder(std::string_view prefix) {
  fs::path root = core::_APP_TEMP_ROOT();
  if (root.empty()) root = fs::temp_directory_path();
  fs::create_directories(root);
  auto folder = util::ScopedTempPath::folder(root, prefix);
  ::chmod(folder.path().c_str(), 0700);
  return folder.release();
}

void remove_staging_folder(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link standing where the folder should be is left
  // alone together with its target.
  if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) return;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // Works one level deep: a subfolder that still has entries cannot be removed this way, and the
    // staging folder then stays too.
    fs::remove(it->path(), ignored);
  }
  std::error_code ignored;
  fs::remove(folder, ignored);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) {
    // A separator follows only text already written: "a", "", "b" with ", " give "a, , b", but a
    // leading "" adds nothing.
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

std::string without_paths(const std::string& text) { return util::redact_paths(text); }

std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[n] is the first byte left out; while it is a continuation byte the cut would split a
  // character. With "abcé" (5 bytes) and a limit of 4, n steps back from 4 to 3 and "abc" remains.
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

void run_prepare_with_monitor(const std::string& job_id, const std::string& file_path, const std::string& sql_path,
                              const std::string& sql_filename, const std::string& user,
                              const PrepareJobOptions& options) {
  _run_prepare_kvz_sql_job(job_id, file_path, sql_path, sql_filename, user, options);
  // The outcome is known only from the job record, so it is read after the worker has returned.
  // Any status but "ready" is shown as a failure, and a record that is gone as "?".
  const auto r = peek_prepare_job(job_id);
  if (r && r->status == "ready")
    jobs::task_status_set({{"progress", 100},
                           {"message", "✅ " + jobs::_task_msg("File prepared for download: {file}",
                                                              {{"file", sql_filename}})},
                           {"error", false}});
  else
    jobs::task_status_set({{"progress", 0}, {"message", "❌ " + (r ? r->error : std::string("?"))}, {"error", true}});
}

std::string ns_stamp() {
  using namespace std::chrono;
  return std::to_string(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

std::string uuid4_hex() {
  std::string b = util::random_bytes(16);
  // Sets the version and variant bits and leaves the rest random: 0xAB in byte 6 becomes 0x4B,
  // 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return util::hex_encode(b);
}

}  // namespace brenmoor::app::repository_files
