/*
 * Supplies the archive module with message texts, the choice of backup format and the folder for
 * temporary files. A text comes from the translations, and when that lookup throws, the English
 * key itself is filled in by a local formatter. The staging folder is shared state behind a mutex,
 * so one thread can set it while another reads it.
 */
#include "archive/kvz_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/served_text.h"
#include "base/translations.h"
#include "util/text.h"

namespace brenmoor::archive {

namespace {

// Fills {name} fields; nullopt when a field has no value.
std::optional<std::string> fill(std::string_view text, const TextValues& values) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '{') {
      auto close = text.find('}', i);
      if (close != std::string_view::npos) {
        auto name = text.substr(i + 1, close - i - 1);
        // Braces around anything but letters, digits and underscores are copied as plain text.
        bool is_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
        if (is_name) {
          auto it = values.find(name);
          if (it == values.end()) return std::nullopt;
          out += it->second;
          // Scanning resumes after the closing brace, so braces inside an inserted value are not
          // expanded: {done}/{total} with 2 and 5 gives 2/5.
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string _kvz_get_text(std::string_view lang, std::string_view key, const TextValues& values) {
  try {
    return base::get_text(lang, key, values);
  } catch (...) {
    // The lookup failed: the English key itself, filled when every field has a value.
    if (values.empty()) return std::string(key);
    auto filled = fill(key, values);
    return filled ? *filled : std::string(key);
  }
}

std::pair<std::string, std::string> _backup_compression_plan(const std::optional<std::string>& key_in_force,
                                                             const std::optional<std::string>& master_key) {
  // A setting of blanks only trims to empty and falls back to the master key.
  std::string key = util::trim(key_in_force.value_or(""));
  if (key.empty()) key = master_key.value_or("");
  if (key.empty())
    throw std::runtime_error(base::served_text(
        "The .kvz format is required. Set the encryption key in Settings or finish the /setup wizard."));
  return {"kvz", ".kvz"};
}

namespace {
std::mutex staging_mu;
std::filesystem::path staging;
}  // namespace

void set_staging_folder(const std::filesystem::path& folder) {
  std::lock_guard lk(staging_mu);
  staging = folder;
}

std::filesystem::path staging_folder() {
  {
    std::lock_guard lk(staging_mu);
    // Returned by value: the copy is made while the lock is still held.
    if (!staging.empty()) return staging;
  }
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp");
}

}  // namespace brenmoor::archive
