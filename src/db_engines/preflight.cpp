/*
 * Checks a restore before it starts: the target database name, the archive's file name and
 * extension, the path built from them, the file on disk and the encryption key. Each failed check
 * throws a PreflightError with a short code and a translated message, and a passed check hands
 * back the value to use from then on. assert_restore_preconditions runs the checks in order, names
 * first, so the disk is touched only after the text has passed. Paths are compared as text, split
 * into a prefix and parts under Windows or POSIX rules. The only shared state is the application
 * database name, kept behind a mutex.
 */
#include "db_engines/preflight.h"
#include "db_engines/engine_text.h"
#include "util/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>

namespace brenmoor::db_engines {

namespace {

// Held for every read and write of g_app_metadata_db; callers get a copy made under the lock, so
// no reference to the shared string leaves this file.
std::mutex g_meta_mutex;
std::string g_app_metadata_db = "Brenmoor";

// One decoded character: its code point, or the raw byte of an invalid sequence.
struct Unit {
  // For an invalid sequence this holds the byte's own value, 0x80 to 0xFF, so raw_byte must be
  // tested before cp is read as a character.
  char32_t cp;
  bool raw_byte;
  std::size_t len;
};

// Decodes the UTF-8 character at s[i]; the caller keeps i below s.size(). An invalid sequence
// gives up only its first byte, with len 1, so a scan always moves forward and tries again at the
// next byte.
Unit next_unit(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return {c, false, 1};
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which have
  // a one-byte form.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)), false, 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Refuses overlong forms and UTF-16 surrogates. E0 80 AF has the right shape but decodes to
    // 0x2F, a slash, so it falls through and comes back as the raw byte E0.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, false, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp =
        ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, false, 4};
  }
  return {c, true, 1};
}

// Takes in the separators 0x1C to 0x1F and the wide Unicode blanks, but not zero-width characters
// such as U+200B: trimming leaves those in the name, and quoted_form shows them as escapes.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decides what quoted_form may copy as it is. Blanks other than the plain space, zero-width and
// direction marks, and private-use characters count as unprintable, so that a message shows them
// instead of hiding them.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF || cp >= 0xF0000)
    return false;
  return true;
}

// UTF-8 cannot be stepped backwards with next_unit, so the end is found in one forward pass:
// last_end moves past each character that is not a blank. For "  ab c " b is 2 and last_end stops
// at 6, giving "ab c". Invalid bytes count as text and stay; input of blanks alone gives "".
std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    Unit u = next_unit(s, b);
    if (u.raw_byte || !is_unicode_space(u.cp)) break;
    b += u.len;
  }
  std::size_t e = b, last_end = b;
  while (e < s.size()) {
    Unit u = next_unit(s, e);
    e += u.len;
    if (u.raw_byte || !is_unicode_space(u.cp)) last_end = e;
  }
  return std::string(s.substr(b, last_end - b));
}

std::string ascii_lower(std::string_view s) { return util::lower_ascii(s); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_sep(char c, PathRules r) { return c == '/' || (r == PathRules::Windows && c == '\\'); }

// ---- lexical paths ----

struct SplitPath {
  // Ends with a separator when the path is rooted; "C:" without one is a path relative to that
  // drive. split_path and join_split both rely on this.
  std::string prefix;  // "/" (POSIX root), or Windows drive/share plus root
  std::vector<std::string> parts;
};

// Normalises a path as text, without looking at the disk: "." and empty pieces vanish, ".."
// removes the piece before it. Under Windows rules "C:/a/./b/../c" becomes prefix "C:\" with parts
// "a" and "c".
SplitPath split_path(const std::string& in, PathRules rules) {
  SplitPath sp;
  std::string p = in;
  std::size_t i = 0;
  if (rules == PathRules::Windows) {
    std::replace(p.begin(), p.end(), '/', '\\');
    if (p.size() >= 2 && p[1] == ':') {
      sp.prefix = p.substr(0, 2);
      i = 2;
    } else if (p.rfind("\\\\", 0) == 0) {
      // \\server\share
      std::size_t s1 = p.find('\\', 2);
      std::size_t s2 = s1 == std::string::npos ? std::string::npos : p.find('\\', s1 + 1);
      // The server and share together form the prefix, so ".." can never climb from one share to
      // another. With no share after the server name s2 is npos, and the whole text becomes the
      // prefix.
      sp.prefix = p.substr(0, s2);
      i = s2 == std::string::npos ? p.size() : s2;
    }
    if (i < p.size() && p[i] == '\\') {
      sp.prefix += '\\';
      while (i < p.size() && p[i] == '\\') ++i;
    }
  } else if (!p.empty() && p[0] == '/') {
    sp.prefix = "/";
    while (i < p.size() && p[i] == '/') ++i;
  }
  const char sep = rules == PathRules::Windows ? '\\' : '/';
  std::vector<std::string> parts;
  // The bound includes p.size() so that a last piece is read even when no separator follows it; at
  // the very end the piece is empty, is skipped, and i moves past the size.
  while (i <= p.size()) {
    std::size_t j = p.find(sep, i);
    if (j == std::string::npos) j = p.size();
    std::string piece = p.substr(i, j - i);
    if (piece.empty() || piece == ".") {
    } else if (piece == "..") {
      // A ".." with nothing left to remove is kept in a relative path and dropped at a root:
      // "a/../../b" gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (sp.prefix.empty() || (sp.prefix.back() != '\\' && sp.prefix.back() != '/'))
        parts.push_back(piece);
    } else {
      parts.push_back(piece);
    }
    i = j + 1;
  }
  sp.parts = std::move(parts);
  return sp;
}

// Puts no separator after the prefix, which carries its own when it has a root; adding one would
// turn the drive-relative "C:a" into "C:\a". An empty relative path is written as ".".
std::string join_split(const SplitPath& sp, PathRules rules) {
  const char sep = rules == PathRules::Windows ? '\\' : '/';
  std::string out = sp.prefix;
  for (std::size_t k = 0; k < sp.parts.size(); ++k) {
    if (k > 0) out += sep;
    out += sp.parts[k];
  }
  return out.empty() ? "." : out;
}

// Under Windows rules only a drive with a root ("C:\x") or a share counts. "C:x" and "\x" do not,
// so safe_join_within tests for those forms itself.
bool is_absolute(const std::string& p, PathRules rules) {
  if (rules == PathRules::Posix) return !p.empty() && p[0] == '/';
  if (p.size() >= 3 && p[1] == ':' && is_sep(p[2], rules)) return true;
  return p.size() >= 2 && is_sep(p[0], rules) && is_sep(p[1], rules);  // a share
}

// Puts the current directory in front of a relative path, so that two paths can be compared from
// their roots. With the current directory /srv, "repo" gives the parts "srv" and "repo".
SplitPath absolute_split(const std::string& normalised, PathRules rules) {
  if (is_absolute(normalised, rules)) return split_path(normalised, rules);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  const char sep = rules == PathRules::Windows ? '\\' : '/';
  return split_path(cwd + sep + normalised, rules);
}

// Windows names are compared without regard to case, but only for ASCII letters; POSIX names must
// match byte for byte.
bool same_component(const std::string& a, const std::string& b, PathRules rules) {
  return rules == PathRules::Windows ? ascii_lower(a) == ascii_lower(b) : a == b;
}

}  // namespace

std::string APP_METADATA_DB() {
  std::lock_guard lock(g_meta_mutex);
  return g_app_metadata_db;
}

void set_app_metadata_db(const std::string& name) {
  // A blank name is ignored and the earlier one stays in force, so the application database does
  // not drop out of the protected set. The name is stored as given; protected_db_names trims and
  // folds it.
  if (trim_unicode(name).empty()) return;
  std::lock_guard lock(g_meta_mutex);
  g_app_metadata_db = name;
}

PathRules host_path_rules() {
#ifdef _WIN32
  return PathRules::Windows;
#else
  return PathRules::Posix;
#endif
}

// Puts text from outside into a message in quotes, with control and invisible characters escaped,
// so it cannot break the line or pass for something else.
std::string quoted_form(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one: it's becomes
  // "it's" with nothing to escape. When both occur, single quotes enclose the text and those
  // inside get a backslash.
  const char q = (has_single && !has_double) ? '"' : '\'';
  static const char* hex = "0123456789abcdef";
  std::string out(1, q);
  for (std::size_t i = 0; i < text.size();) {
    Unit u = next_unit(text, i);
    i += u.len;
    const char32_t cp = u.cp;
    if (u.raw_byte) {
      out += "\\x";
      out += hex[(cp >> 4) & 0xF];
      out += hex[cp & 0xF];
    } else if (cp == '\\' || cp == static_cast<char32_t>(q)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
      out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
      for (int d = digits - 1; d >= 0; --d) out += hex[(cp >> (4 * d)) & 0xF];
    } else {
      out.append(text.substr(i - u.len, u.len));
    }
  }
  out += q;
  return out;
}

std::set<std::string> protected_db_names(const std::optional<std::string>& app_metadata_db) {
  std::set<std::string> names;
  for (const auto& n : _PROTECTED_DB_NAMES) names.insert(ascii_lower(n));
  // A name passed in replaces the configured one for this call; it is not added to it.
  const std::string meta = app_metadata_db ? *app_metadata_db : APP_METADATA_DB();
  if (!meta.empty()) {
    const std::string t = ascii_lower(trim_unicode(meta));
    if (!t.empty()) names.insert(t);
  }
  return names;
}

bool is_protected_db(std::string_view name, const std::optional<std::string>& app_metadata_db) {
  // Trimmed and folded the same way as the set's entries, so " BRENMOOR " matches the default
  // application database.
  return protected_db_names(app_metadata_db).count(ascii_lower(trim_unicode(name))) > 0;
}

std::string assert_not_protected_db(std::string_view name,
                                    const std::optional<std::string>& app_metadata_db) {
  const std::string t = trim_unicode(name);
  if (t.empty()) throw PreflightError("empty_db_name", etext("The target database name must not be empty."));
  if (protected_db_names(app_metadata_db).count(ascii_lower(t))) {
    throw PreflightError("protected_db",
                         etext("Operation blocked: database '{db}' is a system database or the Brenmoor "
                               "application database and cannot be the target of a restore or migration "
                               "(protection against data loss).",
                               {{"db", t}}));
  }
  // The trimmed name with its case kept; callers must go on with this value, since it is the one
  // that was checked.
  return t;
}

std::string assert_valid_db_identifier(std::string_view name) {
  // One first character plus up to 62 more makes the limit of 63. The pattern is compiled once, on
  // the first call.
  static const std::regex re("^[A-Za-z_][A-Za-z0-9_-]{0,62}$");
  const std::string t = trim_unicode(name);
  if (!std::regex_match(t, re)) {
    throw PreflightError(
        "invalid_db_name",
        etext("Invalid database name: letters, digits, underscore and hyphen are allowed, the first "
              "character must not be a digit, at most 63 characters."));
  }
  return t;
}

std::string assert_restore_target_allowed(std::string_view name,
                                          const std::optional<std::string>& app_metadata_db) {
  // The form is checked first, so an empty name is reported here as invalid_db_name, not as
  // empty_db_name.
  return assert_not_protected_db(assert_valid_db_identifier(name), app_metadata_db);
}

std::string assert_safe_filename(std::string_view file_name, PathRules rules) {
  const std::string name(file_name);
  if (name.empty()) throw PreflightError("empty_filename", etext("The backup file name is missing."));
  if (name.find('\0') != std::string::npos)
    throw PreflightError("null_byte", etext("A NUL character is not allowed in the file name."));
  const std::string path_msg =
      etext("Backup file name not allowed (separators/path): {name}.", {{"name", quoted_form(name)}});
  bool path_bad = name == "." || name == ".." || name.find('/') != std::string::npos;
  if (rules == PathRules::Windows)
    path_bad = path_bad || name.find('\\') != std::string::npos || (name.size() >= 2 && name[1] == ':');
  if (path_bad) throw PreflightError("bad_filename", path_msg);
  // Also refuses a drive prefix such as "C:x.dump" under POSIX rules, where the test above lets
  // the colon through.
  if ((name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') || name[0] == '\\' || name[0] == '/')
    throw PreflightError("bad_filename",
                         etext("A path is not allowed in the file name: {name}.", {{"name", quoted_form(name)}}));
  // A backslash separates folders on SMB shares and Windows: refused on every platform.
  if (name.find('\\') != std::string::npos) throw PreflightError("bad_filename", path_msg);
  return name;
}

std::string assert_backup_extension(std::string_view file_name) {
  const std::string lower = ascii_lower(std::string(file_name));
  for (const auto& ext : _ALLOWED_BACKUP_EXT) {
    // Compares the end of the lower-cased name with each entry as it is written, so entries in
    // _ALLOWED_BACKUP_EXT must be in lower case to match. The size test keeps the subtraction from
    // wrapping round.
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return std::string(file_name);
  }
  std::string list;
  for (const auto& ext : _ALLOWED_BACKUP_EXT) list += (list.empty() ? "" : ", ") + ext;
  throw PreflightError("bad_extension", etext("Unsupported backup file extension: {name}. Allowed: {list}.",
                                              {{"name", quoted_form(file_name)}, {"list", list}}));
}

// Joins the parts to the base folder and returns the normalised path, still relative if the base
// was. Each part may hold several folders; it is checked alone first, and then the joined result
// is compared with the base.
std::string safe_join_within(std::string_view base_dir, const std::vector<std::string>& parts,
                             PathRules rules) {
  if (base_dir.empty())
    throw PreflightError("bad_base_dir", etext("No base folder for file operations."));
  const char sep = rules == PathRules::Windows ? '\\' : '/';
  std::string joined(base_dir);
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == "..")
      throw PreflightError("path_component",
                           etext("Path element not allowed: {part}.", {{"part", quoted_form(part)}}));
    if (part.find('\0') != std::string::npos)
      throw PreflightError("null_byte", etext("A NUL character is not allowed in the path."));
    bool absolute = is_absolute(part, rules) || part[0] == '\\' || part[0] == '/' ||
                    (part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':');
    if (rules == PathRules::Windows && part.size() >= 3 && part[1] == ':' && is_sep(part[2], rules))
      absolute = true;
    if (absolute)
      throw PreflightError("absolute_path", etext("An absolute path is not allowed in the argument: {part}.",
                                                  {{"part", quoted_form(part)}}));
    std::size_t start = 0;
    // Looks at each piece between separators of either kind, under both rule sets: "a/../b" is
    // refused, while "a..b" passes because the dots are not a whole piece.
    while (start <= part.size()) {
      std::size_t j = part.find_first_of("\\/", start);
      if (j == std::string::npos) j = part.size();
      if (part.compare(start, j - start, "..") == 0 && j - start == 2)
        throw PreflightError("path_traversal", etext("Path traversal attempt detected in the argument: {part}.",
                                                     {{"part", quoted_form(part)}}));
      start = j + 1;
    }
    // On POSIX a backslash is an ordinary character locally but a separator on SMB shares.
    if (rules == PathRules::Posix && part.find('\\') != std::string::npos)
      throw PreflightError("path_component",
                           etext("Path element not allowed: {part}.", {{"part", quoted_form(part)}}));
    joined += sep;
    joined += part;
  }
  const std::string candidate = join_split(split_path(joined, rules), rules);
  const std::string base_norm = join_split(split_path(std::string(base_dir), rules), rules);
  const SplitPath abs_cand = absolute_split(candidate, rules);
  const SplitPath abs_base = absolute_split(base_norm, rules);
  const std::string escape_msg = etext("The resulting path leaves the repository folder.");
  if (!same_component(abs_cand.prefix, abs_base.prefix, rules))
    throw PreflightError("path_escape", escape_msg);
  // Must come before the loop below, which indexes the candidate's parts by the base's count.
  if (abs_cand.parts.size() < abs_base.parts.size()) throw PreflightError("path_escape", escape_msg);
  for (std::size_t k = 0; k < abs_base.parts.size(); ++k) {
    // Comparing whole parts keeps neighbours apart: /srv/repo2/x begins with the text /srv/repo,
    // but "repo2" is not "repo".
    if (!same_component(abs_cand.parts[k], abs_base.parts[k], rules))
      throw PreflightError("path_escape", escape_msg);
  }
  return candidate;
}

std::uintmax_t assert_backup_file_present(std::string_view archive_path, long long min_bytes) {
  const std::string path(archive_path);
  std::error_code ec;
  auto st = path.empty() ? std::filesystem::file_status{} : std::filesystem::status(path, ec);
  if (path.empty() || ec || !std::filesystem::exists(st))
    throw PreflightError("file_missing", etext("The archive file does not exist: {path}", {{"path", path}}));
  if (!std::filesystem::is_regular_file(st))
    throw PreflightError("not_a_file", etext("The archive path does not name a file: {path}", {{"path", path}}));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    throw PreflightError("file_unreadable",
                         etext("The archive size cannot be read: {details}", {{"details", ec.message()}}));
  // Even a min_bytes of zero or less demands one byte, so an empty archive never passes.
  const long long need = std::max<long long>(1, min_bytes);
  if (static_cast<long long>(size) < need) {
    throw PreflightError("file_empty", etext("The archive file is empty or damaged (size {size} B): {path}",
                                             {{"size", std::to_string(size)}, {"path", path}}));
  }
  // Metadata can be readable when the content is not, so the file is opened and one byte is read
  // to find that out before the restore begins.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw PreflightError("file_unreadable",
                         etext("The archive cannot be read: {details}", {{"details", std::strerror(errno)}}));
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0)
    throw PreflightError("file_unreadable",
                         etext("The archive cannot be read: {details}", {{"details", std::strerror(err)}}));
  return size;
}

std::pair<std::string, std::string> assert_restore_preconditions(const RestorePreconditions& a) {
  const std::string target = assert_restore_target_allowed(a.target_db, a.app_metadata_db);
  assert_safe_filename(a.file_name);
  assert_backup_extension(a.file_name);
  std::vector<std::string> parts = a.relative_parts;
  // The file name joins as the last part, so it goes through the path checks as well as its own.
  parts.push_back(a.file_name);
  const std::string path = safe_join_within(a.base_dir, parts);
  assert_backup_file_present(path, a.min_bytes);
  // A key of blanks alone counts as missing. This comes last, so a bad name or file is reported
  // before a missing key.
  if (a.requires_encryption_key && (!a.encryption_key || trim_unicode(*a.encryption_key).empty())) {
    throw PreflightError("missing_key",
                         etext("Restoring a .kvz archive needs the encryption key set in the Settings."));
  }
  return {target, path};
}

}  // namespace brenmoor::db_engines
