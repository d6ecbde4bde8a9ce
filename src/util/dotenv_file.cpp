/*
 * Edits a .env file by reading its whole text, changing one assignment in memory and writing a
 * full replacement through atomic_write. set_dotenv_value checks the key and formats the value
 * before it takes the lock, then normalises the text and hands it to set_dotenv_text, which works
 * on strings alone. The mutex covers each single call, not the time between an edit and its
 * restore_dotenv_text, so a restore also overwrites edits made in between.
 */
#include "util/dotenv_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "util/files.h"
#include "util/text.h"

namespace brenmoor::util {

namespace {

std::mutex& dotenv_mutex() {
  static std::mutex m;
  return m;
}

// The unsigned parameter matters: std::isalnum is undefined for negative values other than EOF.
bool plain_value_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("_./:@+,=%~-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool line_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

}  // namespace

std::string dotenv_value_field(std::string_view value) {
  bool plain = true;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) throw DotenvError("the value holds a control character");
    // UTF-8 bytes are accepted but force quotes. The loop does not stop here, so that a control
    // character further on is still refused.
    if (c >= 0x80 || !plain_value_char(c)) plain = false;
  }
  // An empty value counts as plain and is written as KEY= with nothing after it.
  if (plain) return std::string(value);
  // The quote is itself not a plain character, so it's is refused here, while a b goes on to
  // become 'a b'.
  if (value.find('\'') != std::string_view::npos)
    throw DotenvError("the value holds a quote together with characters that need quoting");
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.append(1, '\'').append(value).append(1, '\'');
  return quoted;
}

std::string set_dotenv_text(std::string_view text, std::string_view key, std::string_view field) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    size_t indent = 0;
    while (indent < line.size() && line_blank(line[indent])) ++indent;
    const std::string_view rest = line.substr(indent);
    // The '=' must follow the key directly, which rules out longer names: for key AB, the line
    // ABC=1 is passed over. So is #AB=1, since '#' is not a blank.
    if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == '=') {
      out.append(text.substr(0, pos + indent));
      out.append(key).append("=").append(field);
      // Everything between the key and the line break is replaced, a trailing comment included.
      // Returning at the first match leaves later lines with the same key as they are.
      out.append(text.substr(end));
      return out;
    }
    pos = end + 1;
  }
  out.assign(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(key).append("=").append(field).append("\n");
  return out;
}

void set_dotenv_value(const std::filesystem::path& env_path, std::string_view key_in,
                      std::string_view value) {
  const std::string key = trim(key_in);
  if (key.empty()) throw DotenvError("empty env key");
  // Compared after trimming, so that blanks around a protected name do not get it past this check.
  if (std::find(ENV_PROTECTED_KEYS.begin(), ENV_PROTECTED_KEYS.end(), key) != ENV_PROTECTED_KEYS.end())
    throw DotenvError("Refusing to change protected key " + key + " during update.", "update_env_protected");
  const std::string field = dotenv_value_field(value);

  std::lock_guard lock(dotenv_mutex());
  // stat follows a link, so st describes the real file. Its mode and owner are kept for later,
  // because the rename puts a new file in its place.
  struct stat st {};
  if (::stat(env_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw DotenvError("missing .env: " + env_path.string());
  // A linked .env is edited where it really lives; the link stays.
  const std::filesystem::path real = std::filesystem::canonical(env_path);
  std::string text = read_file(real);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (encode_utf8(decode_utf8(text)) != text)
    throw std::runtime_error(env_path.string() + " is not UTF-8 text");
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf += '\n';
      // CR LF counts as one break and a lone CR as a break too, so "A=1\r\nB=2\r" becomes
      // "A=1\nB=2\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf += text[i];
    }
  }
  // A complete copy replaces the file, so a failed write never leaves half a .env (and the master
  // key with it); the copy gets the old file's mode and owner.
  atomic_write(real, set_dotenv_text(lf, key, field), st.st_mode & 07777);
  // The replacement belongs to this process's user until chown runs. A refused chown is an error
  // just for root, as other users normally cannot give files away. The new text is already in
  // place if this throws.
  if (::chmod(real.c_str(), st.st_mode & 07777) != 0 ||
      (::chown(real.c_str(), st.st_uid, st.st_gid) != 0 && ::geteuid() == 0))
    throw std::runtime_error("cannot keep the owner and mode of " + env_path.string());
}

void restore_dotenv_text(const std::filesystem::path& env_path, std::string_view text) {
  std::lock_guard lock(dotenv_mutex());
  struct stat st {};
  if (::stat(env_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw DotenvError("missing .env: " + env_path.string());
  const std::filesystem::path real = std::filesystem::canonical(env_path);
  // The text goes in exactly as given, with no change to line breaks or byte-order mark.
  atomic_write(real, text, st.st_mode & 07777);
  if (::chmod(real.c_str(), st.st_mode & 07777) != 0 ||
      (::chown(real.c_str(), st.st_uid, st.st_gid) != 0 && ::geteuid() == 0))
    throw std::runtime_error("cannot keep the owner and mode of " + env_path.string());
}

}  // namespace brenmoor::util
