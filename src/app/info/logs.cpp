// The log and audit viewer.
#include <spdlog/spdlog.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/auth/access.h"
#include "app/core/state.h"
#include "app/info/info_routes.h"
#include "archive/backup_naming.h"
#include "metadata/metadata_db.h"
#include "util/text.h"

namespace brenmoor::app::info {

namespace fs = std::filesystem;

namespace {

// An entry's details in pieces: a backup file name carries its time in UTC while the Time column is
// in the panel's zone, so it gets the UTC mark the other pages give it. The stored text is unchanged.
core::Json detail_parts(const std::string& details) {
  // Splits at single spaces and puts the text back together, so the pieces joined give the stored
  // details unchanged. If the parser finds a time in x_1.bak, "file x_1.bak, ok" becomes "file
  // x_1.bak" with utc true and ", ok" with utc false. A marked piece ends with the file name, so
  // the mark can stand right after it.
  core::Json parts = core::Json::array();
  std::string plain;
  std::size_t at = 0;
  while (at < details.size()) {
    std::size_t end = details.find(' ', at);
    if (end == std::string::npos) end = details.size();
    std::string word = details.substr(at, end - at);
    std::size_t cut = word.size();
    while (cut > 0 && std::string_view(",;:)").find(word[cut - 1]) != std::string_view::npos) --cut;
    // A file name with a stamp in it; a bare date (a plan's name) is no time of day.
    const std::string name = word.substr(0, cut);
    if (name.find('.') != std::string::npos && name.find('_') != std::string::npos &&
        archive::parse_backup_datetime(name)) {
      parts.push_back({{"text", plain + name}, {"utc", true}});
      // The punctuation stripped from the name starts the next piece, which keeps it out of the
      // marked text.
      plain = word.substr(cut);
    } else {
      plain += word;
    }
    if (end < details.size()) plain += ' ';
    at = end + 1;
  }
  // What is left after the last file name, or the whole text when there was none; empty details
  // give an empty array.
  if (!plain.empty()) parts.push_back({{"text", plain}, {"utc", false}});
  return parts;
}

// Table keys: the page shows them in the session's language.
const char* const kNoErrorEntries =
    "No entries. In normal operation only errors and warnings are written.\n"
    "Turn on \"Verbose logging\" in the Settings to see more.";
const char* const kNoAppEntries =
    "No entries in the file. In normal operation only warnings and errors are written.\n"
    "Turn on \"Verbose logging (debug)\" in Settings → Application settings to see more.\n\n"
    "After the application starts the file should hold at least the start line (START - Brenmoor "
    "application started).";

// Reads the last `max_bytes` of a file; nullopt when it cannot be opened or read.
std::optional<std::string> read_end(const fs::path& file, std::uintmax_t max_bytes, bool& cut) {
  // Binary mode keeps the offsets in bytes and leaves CR LF for clean_text to turn into LF.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 when the seek failed or the file has no position to report.
  if (size < 0) return std::nullopt;
  // A file of 1,500,000 bytes read with a limit of 1,048,576 starts at byte 451,424. A file within
  // the limit starts at 0 and leaves `cut` false.
  const std::streamoff start = size > static_cast<std::streamoff>(max_bytes) ? size - static_cast<std::streamoff>(max_bytes) : 0;
  cut = start > 0;
  in.seekg(start);
  std::string data(static_cast<std::size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::nullopt;
  // A file that became shorter since its size was taken gives fewer bytes. That is not a bad
  // stream, so the read still counts, and the unused zero bytes at the end are dropped here.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// UTF-8 decoded with undecodable bytes dropped and CR LF / CR turned into LF.
std::u32string clean_text(const std::string& bytes) {
  std::u32string in = util::decode_utf8(bytes), out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // U+FFFD stands for bytes that could not be decoded; one that was really written in the file
    // is dropped along with them.
    if (c == 0xFFFD) continue;
    if (c == U'\r') {
      // The CR of a CR LF is skipped and its LF is copied in the next round, while a lone CR
      // becomes LF: "a\r\nb\rc" gives "a\nb\nc".
      if (i + 1 < in.size() && in[i + 1] == U'\n') continue;
      c = U'\n';
    }
    out.push_back(c);
  }
  return out;
}

bool blank(const std::string& s) { return util::trim(s).empty(); }

}  // namespace

std::optional<std::string> tail_chars(const fs::path& file, std::size_t max_chars) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::string();
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  if (size == 0) return std::string();
  bool cut = false;
  // Four bytes per character at most, plus a partial sequence at the cut.
  auto data = read_end(file, max_chars * 4 + 4, cut);
  if (!data) return std::nullopt;
  std::u32string text = clean_text(*data);
  // Trims from the front, so the newest text stays. With one byte per character the read may hold
  // 20,004 characters, of which the last 5000 are kept.
  if (text.size() > max_chars) text.erase(0, text.size() - max_chars);
  return util::encode_utf8(text);
}

std::optional<std::string> tail_lines(const fs::path& file, std::size_t max_lines) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::string();
  bool cut = false;
  auto data = read_end(file, kAppLogTailBytes, cut);
  if (!data) return std::nullopt;
  const std::u32string text = clean_text(*data);
  std::vector<std::u32string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(U'\n', begin);
    // The end is placed after the LF so that each line keeps it; a last line without one runs to
    // the end of the text.
    end = end == std::u32string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  // The first line of a cut read is usually a fragment.
  if (cut && lines.size() > 1) lines.erase(lines.begin());
  // With 250 lines and a limit of 200, output starts at index 50. With fewer lines than the limit
  // it starts at 0, which also avoids an unsigned underflow.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::u32string line = lines[i];
    // The line end is taken off before measuring and put back after the cut. Otherwise a shortened
    // line would lose its LF and run into the next one.
    const bool ends = !line.empty() && line.back() == U'\n';
    if (ends) line.pop_back();
    if (line.size() > kLogLineChars) line = line.substr(0, kLogLineChars) + U"…";
    if (ends) line.push_back(U'\n');
    out += util::encode_utf8(line);
  }
  return out;
}

core::Response logs(core::Request& req) {
  if (auto denied = auth::require_section(req, "can_logs")) return *denied;

  // The two results differ on purpose: nullopt gives the "could not be read" message here, while
  // an empty or missing file gives "" and gets the "No entries" hint below.
  std::string error_content = tail_chars(core::log_dir() / "restore_error.log", kErrorLogChars)
                                  .value_or(req.t("restore_error.log could not be read"));
  std::string app_content =
      tail_lines(core::log_dir() / "app.log", kAppLogLines).value_or(req.t("app.log could not be read"));
  if (blank(error_content)) error_content = req.t(kNoErrorEntries);
  if (blank(app_content)) app_content = req.t(kNoAppEntries);

  // A parameter that is missing or only spaces becomes "", which means no filter on that field.
  auto q = [&](const char* name) { return util::trim(req.query(name).value_or("")); };
  const std::string user = q("user"), action = q("action"), success = q("success"), from = q("from"), to = q("to");

  core::Json audit_rows = core::Json::array(), audit_users = core::Json::array(), audit_actions = core::Json::array();
  try {
    auto conn = metadata::db::Conn::open();
    // The choices for the user and action filters come from the whole table, not from the filtered
    // rows, so that picking one value does not hide the others.
    for (const auto& r : conn.exec("SELECT DISTINCT user_name FROM audit_log WHERE user_name IS NOT NULL ORDER BY user_name"))
      if (r[0] && !r[0]->empty()) audit_users.push_back(*r[0]);
    for (const auto& r : conn.exec("SELECT DISTINCT action_type FROM audit_log ORDER BY action_type"))
      if (r[0] && !r[0]->empty()) audit_actions.push_back(*r[0]);
    std::vector<std::string> where;
    std::vector<metadata::db::Param> params;
    auto add = [&](const std::string& condition, const std::string& value) {
      // The value is stored first, so the size of `params` is already its placeholder number. With
      // a user and a start date the conditions are "user_name = $1" and "timestamp >=
      // $2::timestamp". Only fixed text goes into the SQL; what the user typed goes in as
      // parameters.
      params.push_back(metadata::db::txt(value));
      where.push_back(condition + "$" + std::to_string(params.size()) + (condition.find("timestamp") == 0 ? "::timestamp" : ""));
    };
    if (!user.empty()) add("user_name = ", user);
    if (!action.empty()) add("action_type = ", action);
    // Any value other than "1" or "0" adds no condition, and success_any in the context uses the
    // same test.
    if (success == "1" || success == "0") add("success = ", success == "1" ? "true" : "false");
    // The filters carry dates only, so the time of day is added here: the range runs from the
    // start of the first day into the last second of the last one.
    if (!from.empty()) add("timestamp >= ", from + " 00:00:00");
    if (!to.empty()) add("timestamp <= ", to + " 23:59:59");
    // The row loop below reads the columns by position, r[0] to r[6], so the order here and there
    // must change together.
    std::string sql =
        "SELECT to_char(timestamp, 'YYYY-MM-DD HH24:MI:SS'), user_name, ip_address, action_type, details, success, "
        // Written as the server's wall clock (CURRENT_TIMESTAMP): the instant in UTC for the page.
        "to_char((timestamp AT TIME ZONE current_setting('TimeZone')) AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM audit_log";
    for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
    sql += " ORDER BY timestamp DESC LIMIT " + std::to_string(kAuditRows);
    for (const auto& r : conn.exec(sql, params)) {
      // A null column is shown as "". A null success counts as succeeded, since the fallback is
      // "t", the form in which PostgreSQL sends true.
      audit_rows.push_back(core::Json{{"timestamp", r[0].value_or("")},
                                      {"user_name", r[1].value_or("")},
                                      {"ip_address", r[2].value_or("")},
                                      {"action_type", r[3].value_or("")},
                                      {"details", r[4].value_or("")},
                                      {"detail_parts", detail_parts(r[4].value_or(""))},
                                      {"success", r[5].value_or("t") == "t"},
                                      {"iso", r[6].value_or("")}});
    }
  } catch (const std::exception& e) {
    spdlog::warn("logs: błąd odczytu audit_log: {}", e.what());
    // Rows gathered before the error are dropped so that no partial list is shown. The two log
    // files were read earlier, so they still appear when the database is down.
    audit_rows = core::Json::array();
  }

  // Marks the entry equal to the current filter; a filter value that is not in the list leaves no
  // entry marked.
  auto options = [](const core::Json& values, const std::string& chosen) {
    core::Json out = core::Json::array();
    for (const auto& v : values) out.push_back({{"value", v}, {"selected", v == chosen}});
    return out;
  };
  core::Json ctx = {
      {"title", req.t("Logs")},
      {"error_content", error_content},
      {"app_content", app_content},
      {"audit_rows", audit_rows},
      {"has_audit_rows", !audit_rows.empty()},
      {"audit_users", options(audit_users, user)},
      {"audit_actions", options(audit_actions, action)},
      {"audit_filters", {{"user", user}, {"action", action}, {"success", success}, {"from", from}, {"to", to}}},
      {"success_any", success != "1" && success != "0"},
      {"success_ok", success == "1"},
      {"success_failed", success == "0"},
  };
  return core::render_template(req, "logs.html", ctx);
}

}  // namespace brenmoor::app::info
